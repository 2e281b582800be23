#pragma once
// VersionManager: the version, build and release date of the running build (version.json), and
// the ordering of version numbers used to compare it with what the update service reports.
#include <compare>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumora {

// A parsed version number: optional "v", dotted release numbers, then optional pre-release
// (a/b/rc N), post-release (.postN), development (.devN) and local label (+label) tags.
// Letters are case-insensitive. Numbers keep their digits (leading zeros removed) so that
// arbitrarily long numbers compare correctly.
struct VersionNumber {
    enum class PreKind { a = 0, b = 1, rc = 2 };

    std::vector<std::string> release;
    std::optional<std::pair<PreKind, std::string>> pre;
    std::optional<std::string> post;
    std::optional<std::string> dev;
    std::optional<std::vector<std::string>> local; // lower-case segments

    // Absent when the text is not a valid version number.
    static std::optional<VersionNumber> parse(const std::string& text);
};

std::strong_ordering operator<=>(const VersionNumber& a, const VersionNumber& b);
bool operator==(const VersionNumber& a, const VersionNumber& b);

class VersionManager {
public:
    // A relative file name is looked up in the resource directory; an absolute path is used as is.
    explicit VersionManager(const std::string& version_file = "version.json");

    std::string get_current_version() const;
    std::string get_current_build() const;
    std::string get_release_date() const;
    std::vector<std::string> get_features() const;
    // The change log entry of `version_str`, or of the running version when none is given.
    std::vector<std::string>
    get_changelog(const std::optional<std::string>& version_str = {}) const;

    // (newer available, result text); never throws.
    std::pair<bool, std::string> compare_versions(const std::string& remote_version) const;

    // Replaces version.json with `new_version_data` and loads it again.
    bool update_version_info(const nlohmann::ordered_json& new_version_data);

    // "LUMORA v{version} ({build}) - {release_date}"
    std::string get_version_info_formatted() const;

    static bool is_valid_version(const std::string& version_str);

    const std::filesystem::path& version_file() const { return version_file_; }

private:
    void _load_version_info();
    std::string _string_member(const char* key, const char* fallback) const;

    std::filesystem::path version_file_;
    mutable std::mutex mutex_; // update_version_info may run while other threads read
    nlohmann::ordered_json version_data_;
};

} // namespace lumora
