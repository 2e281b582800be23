#pragma once
// UpdateChecker: asks the update service over HTTPS whether a newer release exists and opens
// release pages in the desktop's web browser. Never throws to its caller; blocks while it waits
// for the service (at most total_timeout per request), so callers run it off the user-interface
// thread.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumora {

class VersionManager;

// The service the program asks unless config.json's `update_service_url` names another.
inline constexpr const char* default_update_service_url = "https://updates.lumora-app.net";

struct ExeDownload {
    std::string name;
    std::string download_url;
};

// The update info record. A check that got an answer fills every field but `error`; a failed
// check sets only `error`, plus `offline` for network trouble.
struct ReleaseInfo {
    std::string version;
    std::string name;
    std::string notes;
    std::string release_date;
    std::string download_url;
    std::string build;
    std::vector<std::string> features;
    std::string comparison;
    std::string current_version;
    std::vector<ExeDownload> exe_downloads;

    std::optional<std::string> error;
    bool offline = false;

    // The record as a JSON object with exactly the members of its shape (answer or failure).
    nlohmann::ordered_json to_json() const;
};

struct UpdateCheckerSettings {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    // Longest wait for the next bytes of an answer once connected.
    std::chrono::milliseconds data_timeout{std::chrono::seconds(10)};
    // Longest a whole request may take, however steadily a slow answer trickles in.
    std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};
    // Most bytes an answer may hold, headers included; the service's answers are a few KiB.
    std::size_t max_answer_size = 1024 * 1024;
    // A PEM file of extra trust anchors beside the system's (tests use it for their own CA).
    std::filesystem::path extra_ca_file;
};

// Hands an address to the desktop. Returns false or throws (what() is the reason) on failure.
using UrlOpener = std::function<bool(const std::string& url)>;

// The desktop's default browser: xdg-open on Linux (started without a shell), ShellExecuteW on
// Windows.
bool open_in_default_browser(const std::string& url);

// `update_service_url` of the config.json at `config_path` when it is an https address,
// otherwise the default service (also when the file is missing or unreadable).
std::string configured_update_service_url(const std::filesystem::path& config_path);

class UpdateChecker {
public:
    using ProgressCallback = std::function<void(const std::string& message)>;

    // Without `api_base_url` the address comes from configured_update_service_url of
    // get_config_path(). `version_manager` must outlive the checker.
    explicit UpdateChecker(const VersionManager& version_manager,
                           std::optional<std::string> api_base_url = std::nullopt,
                           UpdateCheckerSettings settings = {},
                           UrlOpener opener = open_in_default_browser);

    // (update_available, release_info)
    std::pair<bool, ReleaseInfo> check_for_updates(const ProgressCallback& progress_callback = {});

    std::optional<nlohmann::ordered_json> get_changelog() const;
    std::optional<nlohmann::ordered_json> get_app_info() const;

    // Opens `release_url`, or the service's address when none is given.
    bool open_release_page(const std::optional<std::string>& release_url = std::nullopt) const;
    bool download_release(const std::string& download_url) const;

    const std::string& api_base_url() const { return api_base_url_; }
    const std::string& user_agent() const { return user_agent_; }

private:
    std::optional<nlohmann::ordered_json> _get_json(const std::string& endpoint,
                                                    const char* what) const;
    bool _open(const std::string& url, const char* error_prefix) const;

    const VersionManager& version_manager_;
    std::string api_base_url_;
    std::string latest_endpoint_;
    std::string info_endpoint_;
    std::string changelog_endpoint_;
    std::string user_agent_;
    UpdateCheckerSettings settings_;
    UrlOpener opener_;
};

// The service's latest-release answer (the body of a 200 answer) as a release record compared
// with the running version: (update_available, release_info). Throws std::exception with a
// readable reason when the answer is not a JSON object or a member has the wrong type.
std::pair<bool, ReleaseInfo>
read_release_answer(const std::string& body, const VersionManager& version_manager,
                    const UpdateChecker::ProgressCallback& progress = {});

} // namespace lumora
