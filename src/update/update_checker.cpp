/*
 * Asks a web service over HTTPS for the newest release, compares it with the running version and
 * opens release addresses in the desktop's browser. A check goes through https_get, which drives
 * one libcurl transfer under size and time limits, then read_release_answer turns the JSON body
 * into a ReleaseInfo. The curl callbacks and the waiting loop share one Transfer record through
 * which the limits are enforced. Lower layers throw, and the UpdateChecker methods turn that into
 * a failed ReleaseInfo, nullopt or false. The service address comes from the caller, config.json
 * or a default.
 */
#include "update/update_checker.hpp"

#include "config/config_file.hpp"
#include "config/utils.hpp"
#include "tapo/json_parse.hpp"
#include "update/version_manager.hpp"

#include <algorithm>
#include <array>
#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <spdlog/spdlog.h>
#include <stdexcept>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <shellapi.h>
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// POSIX leaves this declaration to the program; posix_spawnp gets it so that the browser opener
// inherits our environment.
extern char** environ;
#endif

namespace lumora {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr const char* timeout_text = "Connection timeout - working offline";
constexpr const char* connection_text = "Connection error - working offline";

// ---- HTTPS GET over libcurl -------------------------------------------------------------------

enum class FetchFailure { timeout, connection, other };

// Carries the kind of failure next to the text, so that check_for_updates can tell being offline
// from a real error without parsing messages.
class FetchError : public std::runtime_error {
public:
    FetchError(FetchFailure kind, const std::string& what)
        : std::runtime_error(what), kind_(kind) {}
    FetchFailure kind() const { return kind_; }

private:
    FetchFailure kind_;
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

// State of one transfer, written by the curl callbacks and read by HttpsGet. The callbacks run
// inside curl_multi_perform on the calling thread, so no lock is needed.
struct Transfer {
    std::string body;
    std::size_t received = 0; // headers and body of every answer, redirects included
    std::size_t max_size = 0;
    bool too_large = false;
    bool connected = false;
    Clock::time_point started = Clock::now();
    Clock::time_point last_data = started;

    // Counts bytes as they arrive; false once the answer outgrows its cap.
    bool accept(size_t bytes) {
        // Headers count as data too, so a server that is still sending them does not run into the
        // idle limit.
        last_data = Clock::now();
        received += bytes;
        // Once set, the flag stays set. With a cap of 1000, 600 bytes of headers and 400 of body
        // still pass; one byte more does not.
        too_large = too_large || received > max_size;
        return !too_large;
    }
};

void init_curl_once() {
    // curl_global_init must have finished before any handle is made. call_once also makes other
    // threads wait until the first caller is through.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Returning fewer bytes than given makes curl stop the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    // Checked before appending, so the body kept in memory does not grow past the cap.
    if (!transfer->accept(size * count)) {
        return 0;
    }
    transfer->body.append(data, size * count);
    return size * count;
}

size_t on_header(char*, size_t size, size_t count, void* user) {
    // The header text is dropped and only its size counts. Returning 0 stops the transfer just as
    // it does in on_body.
    return static_cast<Transfer*>(user)->accept(size * count) ? size * count : 0;
}

// Called once the connection (TLS included) stands: from here on the data limit applies.
int on_connected(void* user, char*, char*, int, int) {
    auto* transfer = static_cast<Transfer*>(user);
    transfer->connected = true;
    // Restarts the idle clock, so that time spent on name lookup and the TLS handshake is not
    // charged to the data limit.
    transfer->last_data = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// Adds the extra trust anchors to the store curl has already filled with the system's.
CURLcode add_extra_anchors(CURL*, void* ssl_ctx, void* user) {
    // This is the pointer to settings_.extra_ca_file set in configure(), so the settings must
    // still be alive during the handshake.
    const auto* file = static_cast<const std::filesystem::path*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (store == nullptr || X509_STORE_load_file(store, file->c_str()) != 1) {
        // An unreadable anchor file fails the transfer. classify() puts this code under other, so
        // the user sees an error and not the offline text.
        return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
}

// Sorts curl's codes by what the user is told: timeout and connection become the offline messages,
// and everything else is shown as a failed check with curl's own text.
FetchFailure classify(CURLcode code) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return FetchFailure::timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_INTERFACE_FAILED:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    // Certificate and TLS failures count as connection trouble, so the interface shows the offline
    // text for them; the exact cause goes to the debug log.
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return FetchFailure::connection;
    default:
        return FetchFailure::other;
    }
}

// These deleters let unique_ptr release the curl objects with curl's own functions, also when the
// HttpsGet constructor throws halfway.
struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One object performs one GET. The easy handle keeps raw pointers to transfer_, error_, headers_
// and the extra CA path, so the object must not move after configure() and the caller's settings
// must outlive it.
class HttpsGet {
public:
    HttpsGet(const std::string& url, const std::string& user_agent,
             const UpdateCheckerSettings& settings)
        : settings_(settings), easy_(curl_easy_init()), multi_(curl_multi_init()) {
        if (!easy_ || !multi_) {
            throw FetchError(FetchFailure::other, "cannot set up the HTTP client");
        }
        headers_.reset(curl_slist_append(nullptr, "Accept: application/json"));
        transfer_.max_size = settings_.max_answer_size;
        configure(url, user_agent);
    }

    HttpResponse run() {
        // Both clocks start here and not at construction, so the time spent on setup does not
        // count against the limits.
        transfer_.started = transfer_.last_data = Clock::now();
        curl_multi_add_handle(multi_.get(), easy_.get());
        CURLcode code = CURLE_OK;
        // The easy handle must leave the multi handle on the error path as well, before the
        // destructors clean either of them up.
        try {
            code = wait_for_completion();
        } catch (...) {
            curl_multi_remove_handle(multi_.get(), easy_.get());
            throw;
        }
        curl_multi_remove_handle(multi_.get(), easy_.get());
        // This comes before the general code check: stopping from a callback surfaces as a plain
        // write error, and only the flag tells that size was the reason. The second condition
        // covers an announced length over the cap, where no callback had to refuse anything.
        if (transfer_.too_large || code == CURLE_FILESIZE_EXCEEDED) {
            throw FetchError(FetchFailure::other, "the answer is larger than " +
                                                      std::to_string(settings_.max_answer_size) +
                                                      " bytes");
        }
        // A code of CURLE_OK only means that an answer arrived. HTTP errors such as 404 are
        // returned as a status for the caller to judge.
        if (code != CURLE_OK) {
            throw FetchError(classify(code), describe(code));
        }
        HttpResponse response;
        curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &response.status);
        response.body = std::move(transfer_.body);
        return response;
    }

private:
    template <typename T>
    void set(CURLoption option, T value) {
        // curl_easy_setopt is variadic and does not convert its argument, so T must be exactly the
        // type the option expects. That is why configure() writes 1L and casts its numbers.
        if (const auto code = curl_easy_setopt(easy_.get(), option, value); code != CURLE_OK) {
            throw FetchError(FetchFailure::other, curl_easy_strerror(code));
        }
    }

    // Sets everything before the transfer starts; the first option curl refuses throws out of the
    // constructor. Only the connection timeout is given to curl, while the data and total limits
    // are kept by wait_for_completion().
    void configure(const std::string& url, const std::string& user_agent) {
        set(CURLOPT_URL, url.c_str());
        set(CURLOPT_HTTPGET, 1L);
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_ERRORBUFFER, error_.data());
        set(CURLOPT_HTTPHEADER, headers_.get());
        set(CURLOPT_USERAGENT, user_agent.c_str());
        // HTTPS only, redirects included: a redirect must not downgrade to plain HTTP.
        set(CURLOPT_PROTOCOLS_STR, "https");
        set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
        set(CURLOPT_FOLLOWLOCATION, 1L);
        set(CURLOPT_MAXREDIRS, 10L);
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
        // An announced length over the cap fails before any of the body is read.
        set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings_.max_answer_size));
        set(CURLOPT_WRITEFUNCTION, on_body);
        set(CURLOPT_WRITEDATA, &transfer_);
        set(CURLOPT_HEADERFUNCTION, on_header);
        set(CURLOPT_HEADERDATA, &transfer_);
        set(CURLOPT_PREREQFUNCTION, on_connected);
        set(CURLOPT_PREREQDATA, &transfer_);
        // Without an extra file, curl's default trust store and its caching are left as they are.
        if (!settings_.extra_ca_file.empty()) {
            // A cached store would carry the extra anchors into later transfers.
            set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
            set(CURLOPT_SSL_CTX_FUNCTION, add_extra_anchors);
            set(CURLOPT_SSL_CTX_DATA, &settings_.extra_ca_file);
        }
    }

    // Drives the transfer to its end on the calling thread and returns curl's result. The limits
    // are checked after each round of work, so an answer completed in that round still counts even
    // if a limit has just passed.
    CURLcode wait_for_completion() {
        int running = 1;
        while (running > 0) {
            if (const auto mc = curl_multi_perform(multi_.get(), &running); mc != CURLM_OK) {
                throw FetchError(FetchFailure::other, curl_multi_strerror(mc));
            }
            if (running == 0) {
                break;
            }
            const auto now = Clock::now();
            const auto idle = now - transfer_.last_data;
            // Before the connection stands, only curl's connect timeout and the total limit apply.
            // Afterwards each arriving piece of data restarts this one.
            if (transfer_.connected && idle >= settings_.data_timeout) {
                throw FetchError(FetchFailure::timeout,
                                 "no data from the server for " +
                                     std::to_string(settings_.data_timeout.count()) + " ms");
            }
            // Catches a server that keeps sending a little at a time and so stays clear of the
            // idle limit.
            if (now - transfer_.started >= settings_.total_timeout) {
                throw FetchError(FetchFailure::timeout,
                                 "no complete answer within " +
                                     std::to_string(settings_.total_timeout.count()) + " ms");
            }
            // Returns early when there is socket activity; otherwise it sleeps for at most
            // poll_ms(), after which the limits are checked again.
            curl_multi_poll(multi_.get(), nullptr, 0, poll_ms(now), nullptr);
        }
        // The result of the transfer is not given by curl_multi_perform; it has to be fetched from
        // the message queue once nothing is running.
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
            if (msg->msg == CURLMSG_DONE) {
                return msg->data.result;
            }
        }
        return CURLE_OK;
    }

    // Wake up in time to notice either limit, and often enough to notice the connection.
    int poll_ms(Clock::time_point now) const {
        using std::chrono::duration_cast;
        using std::chrono::milliseconds;
        // Upper bound for one sleep, in milliseconds.
        constexpr long long step = 100;
        long long left =
            duration_cast<milliseconds>(transfer_.started + settings_.total_timeout - now).count();
        if (transfer_.connected) {
            left = std::min<long long>(left, duration_cast<milliseconds>(
                                                 transfer_.last_data + settings_.data_timeout - now)
                                                 .count());
        }
        // The cast cuts off fractions, so one millisecond is added to wake after the limit and not
        // just before it. With 250 left the result is 100, with 30 left it is 31, and with nothing
        // left it is 1, which avoids a busy loop.
        return static_cast<int>(std::clamp<long long>(left + 1, 1, step));
    }

    std::string describe(CURLcode code) const {
        std::string text = curl_easy_strerror(code);
        // The buffer starts zeroed, so an empty string means that curl had no detail to add to its
        // general text.
        if (error_[0] != '\0') {
            text += std::string(": ") + error_.data();
        }
        return text;
    }

    const UpdateCheckerSettings& settings_;
    Transfer transfer_;
    // Declared before easy_ and therefore destroyed after it, because curl may write into this
    // buffer for as long as the handle exists.
    std::array<char, CURL_ERROR_SIZE + 1> error_{};
    std::unique_ptr<CURL, EasyDeleter> easy_;
    std::unique_ptr<CURLM, MultiDeleter> multi_;
    std::unique_ptr<curl_slist, ListDeleter> headers_;
};

HttpResponse https_get(const std::string& url, const std::string& user_agent,
                       const UpdateCheckerSettings& settings) {
    // Has to come first, since the HttpsGet constructor already creates handles.
    init_curl_once();
    return HttpsGet(url, user_agent, settings).run();
}

// ---- The latest-release answer -----------------------------------------------------------------

std::string answer_string(const Json& answer, const char* key) {
    // A missing key and a null are the same to callers: both give an empty string. Any other type
    // that is not a string rejects the whole answer.
    const auto it = answer.find(key);
    if (it == answer.end() || it->is_null()) {
        return "";
    }
    if (!it->is_string()) {
        throw std::runtime_error(std::string("'") + key + "' is not a string");
    }
    return it->get<std::string>();
}

std::vector<std::string> answer_string_list(const Json& answer, const char* key) {
    const auto it = answer.find(key);
    if (it == answer.end() || it->is_null()) {
        return {};
    }
    // Built ahead because two places throw it: a value that is no array, and a single item that is
    // no string. One bad item rejects the whole list.
    const auto invalid = std::runtime_error(std::string("'") + key + "' is not a list of strings");
    if (!it->is_array()) {
        throw invalid;
    }
    std::vector<std::string> out;
    for (const auto& item : *it) {
        if (!item.is_string()) {
            throw invalid;
        }
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::string format_notes(const std::vector<std::string>& release_notes) {
    if (release_notes.empty()) {
        return "No release notes available";
    }
    std::string notes;
    for (const auto& note : release_notes) {
        // Puts the line break between notes only: the list A, B becomes "• A", a break, then "•
        // B". The bullet makes notes non-empty after the first round, even for an empty note.
        if (!notes.empty()) {
            notes += '\n';
        }
        notes += "• " + note;
    }
    return notes;
}

// Builds the record for a check that gave no release. Setting error is what switches to_json() to
// its short form.
ReleaseInfo failure(std::string error, bool offline) {
    ReleaseInfo info;
    info.error = std::move(error);
    info.offline = offline;
    return info;
}

void report(const UpdateChecker::ProgressCallback& progress, const std::string& message) {
    // Callers may pass no callback, and calling an empty std::function would throw.
    if (progress) {
        progress(message);
    }
}

std::string without_trailing_slashes(std::string url) {
    // The endpoints are formed by appending a path that begins with a slash, so one left here
    // would be doubled.
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

bool starts_with_ignoring_case(const std::string& text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char c) {
        return p == ((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
    });
}

bool is_https_address(const std::string& url) {
    // The prefix is 8 characters long, so at least one more must follow it.
    return starts_with_ignoring_case(url, "https://") && url.size() > 8;
}

// Only web addresses reach the desktop: the address comes from the network, and another scheme
// (file:, a custom handler) or an option-like text would make the opener do something else.
bool is_web_address(const std::string& url) {
    const bool web = (starts_with_ignoring_case(url, "https://") && url.size() > 8) ||
                     (starts_with_ignoring_case(url, "http://") && url.size() > 7);
    const bool printable = std::none_of(url.begin(), url.end(), [](char c) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be -61 and count as a control
        // character. The cast keeps it at 195, so non-ASCII addresses pass while line breaks and
        // DEL are refused.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
    return web && printable;
}

std::string service_url_from_config() {
    // Runs while UpdateChecker is being constructed, so a failure to find the configuration path
    // falls back to the default and does not stop construction.
    try {
        return configured_update_service_url(path_from_utf8(get_config_path()));
    } catch (const std::exception&) {
        return default_update_service_url;
    }
}

} // namespace

// ---- ReleaseInfo -------------------------------------------------------------------------------

nlohmann::ordered_json ReleaseInfo::to_json() const {
    // The two forms exclude each other: a failed check yields error alone, plus offline when true,
    // and readers must look for error before expecting version or the other keys.
    if (error) {
        Json out{{"error", *error}};
        if (offline) {
            out["offline"] = true;
        }
        return out;
    }
    Json downloads = Json::array();
    for (const auto& d : exe_downloads) {
        downloads.push_back(Json{{"name", d.name}, {"download_url", d.download_url}});
    }
    return Json{{"version", version},
                {"name", name},
                {"notes", notes},
                {"release_date", release_date},
                {"download_url", download_url},
                {"build", build},
                {"features", features},
                {"comparison", comparison},
                {"current_version", current_version},
                {"exe_downloads", downloads}};
}

// ---- Opening addresses -------------------------------------------------------------------------

#ifdef _WIN32
bool open_in_default_browser(const std::string& url) {
    // With -1 as the input length the count includes the terminating null, so "abc" gives 4. The
    // first call only measures and the second one fills the buffer.
    const int length = MultiByteToWideChar(CP_UTF8, 0, url.c_str(), -1, nullptr, 0);
    if (length <= 0) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "address is not valid UTF-8");
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, url.c_str(), -1, wide.data(), length);
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW returns a number above 32 on success; lower values are error codes.
    if (result <= 32) {
        throw std::runtime_error("ShellExecute failed with code " + std::to_string(result));
    }
    return true;
}
#else
bool open_in_default_browser(const std::string& url) {
    // No shell: the address is one argument whatever characters it holds.
    std::string program = "xdg-open";
    // argv needs writable char pointers, so the address is copied into a local string that lives
    // through the spawn call.
    std::string address = url;
    char* argv[] = {program.data(), address.data(), nullptr};
    pid_t pid = 0;
    // posix_spawnp returns its error number directly, which is why rc and not errno goes into the
    // exception.
    if (const int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ); rc != 0) {
        throw std::system_error(rc, std::generic_category(), "cannot start xdg-open");
    }
    // xdg-open normally hands over and exits at once; its exit status tells whether a browser
    // took the address. Some fallbacks keep running with the browser, so don't wait for long.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    int status = 0;
    while (Clock::now() < deadline) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        // A result of 0 means the child is still running, and the loop goes on. The caller can be
        // held here for about two seconds, polling every 20 ms.
        if (done == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                return true;
            }
            // A child ended by a signal has no exit status and is reported as -1.
            throw std::runtime_error("xdg-open failed with status " +
                                     std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
        }
        if (done < 0) {
            throw std::system_error(errno, std::generic_category(), "waitpid");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Still running after the deadline counts as success. The thread waits for the child to end so
    // that it does not stay behind as a zombie; it captures pid by value because this function
    // returns first.
    std::thread([pid] {
        int ignored = 0;
        waitpid(pid, &ignored, 0);
    }).detach();
    return true;
}
#endif

// ---- UpdateChecker -----------------------------------------------------------------------------

std::string configured_update_service_url(const std::filesystem::path& config_path) {
    try {
        // With an error code, exists() reports trouble by returning false, so a path that cannot
        // be examined is treated like a missing file.
        std::error_code ec;
        if (!std::filesystem::exists(config_path, ec)) {
            return default_update_service_url;
        }
        const auto config = read_json_object(config_path);
        const auto it = config.find("update_service_url");
        if (it == config.end()) {
            return default_update_service_url;
        }
        // A value of the wrong type or scheme is logged and replaced by the default. A missing
        // file or key gives the default silently, since that is the normal case.
        if (it->is_string() && is_https_address(it->get<std::string>())) {
            return without_trailing_slashes(it->get<std::string>());
        }
        spdlog::warn("Ignoring update_service_url in config.json: not an https:// address");
    } catch (const std::exception&) {
        // An unreadable config.json is reported by its other readers.
    }
    return default_update_service_url;
}

// An address passed in wins, and config.json is then not consulted. The endpoints are built from
// api_base_url_, and members are initialised in declaration order, so it has to stay declared
// ahead of them.
UpdateChecker::UpdateChecker(const VersionManager& version_manager,
                             std::optional<std::string> api_base_url,
                             UpdateCheckerSettings settings, UrlOpener opener)
    : version_manager_(version_manager),
      api_base_url_(
          without_trailing_slashes(api_base_url ? *api_base_url : service_url_from_config())),
      latest_endpoint_(api_base_url_ + "/api/latest"), info_endpoint_(api_base_url_ + "/api/info"),
      changelog_endpoint_(api_base_url_ + "/api/changelog"),
      user_agent_("LUMORA/" + version_manager.get_current_version()),
      settings_(std::move(settings)), opener_(std::move(opener)) {}

// Turns the body of a successful answer into a record and says whether it is newer. Bad JSON, a
// body that is no object or a field of the wrong type throws; check_for_updates turns that into a
// failed check.
std::pair<bool, ReleaseInfo> read_release_answer(const std::string& body,
                                                 const VersionManager& version_manager,
                                                 const UpdateChecker::ProgressCallback& progress) {
    const auto answer = tapo::parse_json(body);
    report(progress, "Comparing versions...");
    if (!answer.is_object()) {
        throw std::runtime_error("the answer is not a JSON object");
    }

    ReleaseInfo info;
    info.version = answer_string(answer, "latest_version");
    info.release_date = answer_string(answer, "release_date");
    info.download_url = answer_string(answer, "download_url");
    info.build = answer_string(answer, "build");
    info.features = answer_string_list(answer, "features");
    info.notes = format_notes(answer_string_list(answer, "release_notes"));
    info.name = "LUMORA v" + info.version;
    info.current_version = version_manager.get_current_version();
    // Without an address exe_downloads stays empty, so no entry lacks a target. Version 2.1.0
    // gives the file name LUMORA-v2.1.0.exe.
    if (!info.download_url.empty()) {
        info.exe_downloads.push_back({"LUMORA-v" + info.version + ".exe", info.download_url});
    }
    const auto [update_available, comparison] = version_manager.compare_versions(info.version);
    info.comparison = comparison;

    report(progress,
           update_available ? "Update available: v" + info.version : "You're up to date!");
    return {update_available, info};
}

// Runs one whole check on the calling thread and blocks until it ends. The bool is true only if a
// newer release was found; on failure it is false and the record's error says why. Exceptions from
// the progress callback are caught here as well.
std::pair<bool, ReleaseInfo>
UpdateChecker::check_for_updates(const ProgressCallback& progress_callback) {
    try {
        report(progress_callback, "Checking for updates...");
        const auto response = https_get(latest_endpoint_, user_agent_, settings_);
        if (response.status == 404) {
            return {false, failure("Update API not found", false)};
        }
        if (response.status != 200) {
            return {false, failure("API error: " + std::to_string(response.status), false)};
        }
        // offline is left unset for bad statuses, because the service did answer.
        return read_release_answer(response.body, version_manager_, progress_callback);
    } catch (const FetchError& e) {
        // FetchError derives from std::runtime_error, so its handler must stay ahead of the
        // std::exception one, or the offline case would be lost. Being offline is logged as a
        // warning, other failures as errors.
        if (e.kind() != FetchFailure::other) {
            const auto* text = e.kind() == FetchFailure::timeout ? timeout_text : connection_text;
            spdlog::warn(text);
            spdlog::debug("Update service unreachable: {}", e.what());
            return {false, failure(text, true)};
        }
        spdlog::error("Update check failed: {}", e.what());
        return {false, failure(std::string("Update check failed: ") + e.what(), false)};
    } catch (const std::exception& e) {
        spdlog::error("Update check failed: {}", e.what());
        return {false, failure(std::string("Update check failed: ") + e.what(), false)};
    } catch (...) {
        spdlog::error("Update check failed: unknown error");
        return {false, failure("Update check failed: unknown error", false)};
    }
}

// Shared by get_changelog and get_app_info. Any status but 200, a failed transfer and bad JSON all
// end as nullopt, with the cause only in the log. The shape of the JSON is not checked, so callers
// must do that.
std::optional<nlohmann::ordered_json> UpdateChecker::_get_json(const std::string& endpoint,
                                                               const char* what) const {
    try {
        const auto response = https_get(endpoint, user_agent_, settings_);
        if (response.status != 200) {
            spdlog::error("Failed to get {}: {}", what, response.status);
            return std::nullopt;
        }
        return tapo::parse_json(response.body);
    } catch (const std::exception& e) {
        spdlog::error("Error getting {}: {}", what, e.what());
        return std::nullopt;
    }
}

std::optional<nlohmann::ordered_json> UpdateChecker::get_changelog() const {
    return _get_json(changelog_endpoint_, "changelog");
}

std::optional<nlohmann::ordered_json> UpdateChecker::get_app_info() const {
    return _get_json(info_endpoint_, "app info");
}

// Checks the address before the opener sees it. A missing opener or one that returns false is
// thrown as an exception too, so that every failure is logged in the handlers below and ends in
// false.
bool UpdateChecker::_open(const std::string& url, const char* error_prefix) const {
    try {
        if (!is_web_address(url)) {
            throw std::invalid_argument("not a web address: '" + url + "'");
        }
        if (!opener_ || !opener_(url)) {
            throw std::runtime_error("the desktop could not open " + url);
        }
        return true;
    } catch (const std::exception& e) {
        spdlog::error("{}: {}", error_prefix, e.what());
    } catch (...) {
        spdlog::error("{}: unknown error", error_prefix);
    }
    return false;
}

bool UpdateChecker::open_release_page(const std::optional<std::string>& release_url) const {
    // A missing or empty address falls back to the service's own base address.
    const auto& url = (release_url && !release_url->empty()) ? *release_url : api_base_url_;
    return _open(url, "Error opening release page");
}

bool UpdateChecker::download_release(const std::string& download_url) const {
    // There is no fallback here: an empty address fails the check in _open and gives false.
    return _open(download_url, "Error opening download URL");
}

} // namespace lumora
