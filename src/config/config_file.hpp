#pragma once
// The one owner of config.json (and of the JSON file form shared with saved_devices.json):
// strict reading, and atomic read-modify-write that keeps member order and unknown members.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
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

// One entry of config.json's `extra_networks`: a network the broadcast does not reach (another
// VLAN or subnet behind a router), given as CIDR ("192.168.20.0/24") or as one address
// ("10.0.5.17"). Only private ranges, at most a /22 each: discovery probes every address.
struct ExtraNetwork {
    std::uint32_t network = 0; // host byte order, host bits cleared
    int prefix_length = 32;

    // "192.168.20.0/24"; a single address without its "/32".
    std::string text() const;
    // The addresses discovery asks: without the network and broadcast addresses where the
    // network has them.
    std::vector<std::string> addresses() const;
    bool operator==(const ExtraNetwork&) const = default;
};

inline constexpr int widest_extra_network = 22;

// Reads one entry; the reason it is refused otherwise. Host bits given with a prefix are
// cleared ("192.168.20.7/24" is 192.168.20.0/24).
std::variant<ExtraNetwork, std::string> parse_extra_network(std::string_view text);
// The accepted entries of the object's `extra_networks`, in order, each once; every refused one
// (and a member that is not a list of strings) is logged as a warning and left out.
std::vector<ExtraNetwork> extra_networks_of(const Json& config);
// The same, read from the config.json at `path`; empty when it cannot be read.
std::vector<ExtraNetwork> read_extra_networks(const std::filesystem::path& path);
// Entries as the user typed them, one per line (blank lines skipped): all of them, or the
// reason the first refused one is refused.
std::variant<std::vector<ExtraNetwork>, std::string>
parse_extra_network_lines(const std::vector<std::string>& lines);
// Replaces config.json's extra_networks (removed when empty), keeping every other member; a
// missing file is created. Throws ConfigError as update_or_create_json_object.
void write_extra_networks(const std::filesystem::path& path,
                          const std::vector<ExtraNetwork>& networks);

} // namespace lumora
