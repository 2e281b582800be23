#pragma once
// The one owner of config.json (and of the JSON file form shared with saved_devices.json):
// strict reading, and atomic read-modify-write that keeps member order and unknown members.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumora {

using Json = nlohmann::ordered_json;

// A file that is missing, unreadable or malformed; what() is the reason shown as {e}.
class ConfigError : public std::runtime_error {
public:
    enum class Kind { missing, unreadable, malformed };
    ConfigError(Kind kind, const std::string& reason) : std::runtime_error(reason), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// Reads a UTF-8 JSON file whose top level must be an object. Throws ConfigError when the file
// is missing, unreadable, begins with a byte-order mark, is not JSON or is not an object.
Json read_json_object(const std::filesystem::path& path);

// Reads any JSON value (saved_devices.json may hold a bare list). Same errors, minus the
// object check.
Json read_json_file(const std::filesystem::path& path);

// The written form: two-space indentation, one member or element per line, non-ASCII as is,
// no line break after the final brace.
std::string to_file_text(const Json& value);

// Writes atomically: a temporary file in the same folder, flushed, then renamed over the
// target. Throws ConfigError(unreadable, reason) on failure.
void write_json_file(const std::filesystem::path& path, const Json& value);

// Read-modify-write of an existing config.json: reads the whole object (throws as
// read_json_object), lets `change` edit it, writes it back atomically.
void update_json_object(const std::filesystem::path& path, const std::function<void(Json&)>& change);

// Typed, lenient accessors for readers: a missing or wrong-typed member gives the fallback.
std::vector<std::string> string_list(const Json& object, const char* key);

} // namespace lumora
