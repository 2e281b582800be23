#pragma once
// The one owner of config.json (and of the JSON file form shared with saved_devices.json):
// strict reading, and atomic read-modify-write that keeps member order and unknown members.
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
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

// Removes the temporary files an interrupted write_json_file left beside `path` (on POSIX
// ".config.json.XXXXXX"). Run at start, before anything writes; failures are ignored.
void remove_leftover_temporaries(const std::filesystem::path& path);

// Read-modify-write of an existing config.json: reads the whole object (throws as
// read_json_object), lets `change` edit it, writes it back atomically. Updates run one at a
// time, within the process and across processes (with_file_lock), so `change` must not update a
// file itself.
void update_json_object(const std::filesystem::path& path,
                        const std::function<void(Json&)>& change);

// As update_json_object, but the file is written only when `change` returns true (it changed
// something).
bool update_json_object_if(const std::filesystem::path& path,
                           const std::function<bool(Json&)>& change);

// Runs `work` holding the lock of `path` that every update of that file takes: one update at a
// time within this process, and an advisory lock (a hidden ".NAME.lock" beside the file) shared
// with other processes. `work` must not update the same file through another call.
void with_file_lock(const std::filesystem::path& path, const std::function<void()>& work);

// As update_json_object, but a missing file starts as an empty object (and its folder is
// created). An existing file that cannot be read or parsed is never overwritten.
void update_or_create_json_object(const std::filesystem::path& path,
                                  const std::function<void(Json&)>& change);

// Typed, lenient accessors for readers: a missing or wrong-typed member gives the fallback.
// `object` itself may be any value; a non-object counts as an empty object.
// string_list: a non-list gives an empty list; a non-string element becomes "" so that the
// parallel lists keep their positions.
std::vector<std::string> string_list(const Json& object, const char* key);
// Same, and `problem` receives a readable reason when something was wrong-typed ("" otherwise).
std::vector<std::string> string_list(const Json& object, const char* key, std::string& problem);
// For lists that may hold nulls (device_macs): null and non-string elements are absent.
std::vector<std::optional<std::string>> optional_string_list(const Json& object, const char* key);
std::string string_member(const Json& object, const char* key, const std::string& fallback = "");
// The member when it is an object, otherwise an empty object.
Json object_member(const Json& object, const char* key);
// An integer member (a float with an integral value counts); absent otherwise.
std::optional<long long> integer_member(const Json& object, const char* key);

} // namespace lumora
