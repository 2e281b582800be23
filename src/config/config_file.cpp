/*
 * Reads JSON files strictly, replaces them atomically, and interprets the extra_networks member of
 * config.json. An update takes the in-process mutex, then a lock file beside the target, and
 * inside both it reads, lets a callback edit the object and writes the result. The write goes to a
 * temporary file in the target's folder that is renamed over the target, with one implementation
 * for Windows and one for POSIX. Failures to read, parse or write surface as ConfigError, and its
 * kind decides whether an absent file may start as an empty object. The accessors after that are
 * lenient and take no lock. The extra_networks functions sit on top: text is parsed to a masked
 * network and duplicates are dropped by comparing the masked form.
 */
#include "config/config_file.hpp"

#include "tapo/json_parse.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <spdlog/spdlog.h>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace lumora {
namespace fs = std::filesystem;

namespace {

// Serialises read-modify-write cycles inside this process, so two writers never lose each
// other's change.
std::mutex& update_mutex() {
    // A function-local static is built on first use and thread-safely, so callers need not care
    // about initialisation order. The mutex is not recursive: a thread that already holds it must
    // not take it again.
    static std::mutex m;
    return m;
}

std::string display(const fs::path& path);

// Another Lumora may run on the same folder: its read-modify-write cycles must not interleave
// with ours. An advisory lock on a file beside the target (the target itself is replaced by each
// write, so a lock on it would guard the old copy).
class CrossProcessLock {
public:
    // Blocks until the lock is held, and the destructor gives it back, so the object has to
    // outlive the whole read-modify-write cycle.
    explicit CrossProcessLock(const fs::path& target) {
#ifdef _WIN32
        // The Windows build keeps the in-process lock only (LockFileEx on the same lock file
        // would be the equivalent); two copies on one folder are not a Windows use case yet.
        (void)target;
#else
        // A bare file name has an empty parent path, so "config.json" gets its lock at
        // "./.config.json.lock".
        const auto folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
        const auto name = folder / ("." + target.filename().string() + ".lock");
        // O_CREAT makes the lock file on first use, and it stays in place after the unlock:
        // deleting it could leave two processes holding locks on two different files of the same
        // name. O_CLOEXEC keeps a started program from inheriting the descriptor and with it the
        // lock.
        fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // Without a lock file (a read-only folder) the write that follows fails on its own.
        if (fd_ < 0)
            return;
        // flock waits for the other holder; a signal can interrupt that wait, which is not a
        // failure, so it is asked again.
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
#endif
    }
    ~CrossProcessLock() {
#ifndef _WIN32
        if (fd_ >= 0)
            ::close(fd_); // releases the lock
#endif
    }
    CrossProcessLock(const CrossProcessLock&) = delete;
    CrossProcessLock& operator=(const CrossProcessLock&) = delete;

private:
    int fd_ = -1;
};

// Gives the path as UTF-8 on every platform. u8string() yields char8_t elements, which are copied
// one by one into a plain string for messages.
std::string display(const fs::path& path) {
    auto text = path.u8string();
    return {text.begin(), text.end()};
}

// For errno values. The Windows branch takes its codes from GetLastError, which belong to
// system_category instead.
std::string system_reason(int error) {
    return std::generic_category().message(error);
}

// Keeps "missing" apart from "unreadable", because update_or_create_json_object starts a new file
// on the first and must stop on the second.
std::string read_bytes(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (!fs::exists(status))
        throw ConfigError(ConfigError::Kind::missing, "File not found: " + display(path));
    // On POSIX a folder can be opened for reading and fail later, so it is refused here with a
    // clear reason.
    if (fs::is_directory(status))
        throw ConfigError(ConfigError::Kind::unreadable, display(path) + " is a folder");
    // Cleared so that the reason in the message cannot be left over from an earlier, unrelated
    // call.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ConfigError(ConfigError::Kind::unreadable,
                          "Cannot open " + display(path) + ": " + system_reason(errno));
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad())
        throw ConfigError(ConfigError::Kind::unreadable, "Cannot read " + display(path));
    return bytes;
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is readable.
std::string without_exception_tag(const std::string& what) {
    const auto end = what.find("] ");
    return what.rfind("[json.exception.", 0) == 0 && end != std::string::npos ? what.substr(end + 2)
                                                                              : what;
}

// Turns the library's parse error into a ConfigError that names the file, so callers handle one
// exception type for bad content.
Json parse_text(const std::string& bytes, const fs::path& path) {
    // nlohmann skips a byte-order mark silently; the file form has none, so it is malformed.
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0)
        throw ConfigError(ConfigError::Kind::malformed,
                          display(path) + " begins with a byte-order mark");
    try {
        return tapo::parse_json(bytes);
    } catch (const Json::parse_error& e) {
        throw ConfigError(ConfigError::Kind::malformed,
                          display(path) + " is not valid JSON: " + without_exception_tag(e.what()));
    }
}

#ifdef _WIN32
// Process and thread id in the name keep two writers from sharing a temporary file, for example
// "config.json.tmp1234_5678". Any change to this form must be made in is_temp_name_of too, or
// leftovers are no longer recognised.
fs::path temp_path_for(const fs::path& target) {
    fs::path temp = target;
    temp += L".tmp" + std::to_wstring(GetCurrentProcessId()) + L"_" +
            std::to_wstring(GetCurrentThreadId());
    return temp;
}

// target + ".tmp<process>_<thread>", as temp_path_for names them.
bool is_temp_name_of(const std::string& name, const std::string& target) {
    // "config.json.tmp1234_5678" passes; "config.json.tmp" fails for having no tail, and
    // "config.json.tmp12" for having no underscore.
    const std::string head = target + ".tmp";
    if (!name.starts_with(head) || name.size() == head.size())
        return false;
    const auto tail = std::string_view(name).substr(head.size());
    return tail.find_first_not_of("0123456789_") == std::string_view::npos &&
           std::count(tail.begin(), tail.end(), '_') == 1;
}

void write_file_atomically(const fs::path& target, const std::string& text) {
    const fs::path temp = temp_path_for(target);
    // Share mode 0 keeps others from opening the half-written file, and CREATE_ALWAYS empties a
    // leftover of the same name.
    HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw ConfigError(ConfigError::Kind::unreadable,
                          "Cannot create " + display(temp) + ": " +
                              std::system_category().message(static_cast<int>(GetLastError())));
    DWORD written = 0;
    // A short write counts as a failure. The flush has to come before the move, or the target's
    // name could end up on content that has not reached the disk.
    const BOOL ok =
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
        written == text.size() && FlushFileBuffers(file);
    // Fetched before CloseHandle and DeleteFileW, since either may overwrite the thread's last
    // error.
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (!ok) {
        DeleteFileW(temp.c_str());
        throw ConfigError(ConfigError::Kind::unreadable,
                          "Cannot write " + display(temp) + ": " +
                              std::system_category().message(static_cast<int>(error)));
    }
    // Up to this call the old target is untouched; on failure the temporary file is deleted and
    // the old content stays.
    if (!MoveFileExW(temp.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD move_error = GetLastError();
        DeleteFileW(temp.c_str());
        throw ConfigError(ConfigError::Kind::unreadable,
                          "Cannot replace " + display(target) + ": " +
                              std::system_category().message(static_cast<int>(move_error)));
    }
}
#else
constexpr std::string_view temp_suffix = "XXXXXX"; // mkstemp's template

// "." + target + "." + six characters of mkstemp's alphabet.
bool is_temp_name_of(const std::string& name, const std::string& target) {
    // ".config.json.aB3xYz" passes. ".config.json.lock" does not, as "lock" has four characters
    // rather than six, so the cleanup leaves the lock file alone.
    const std::string head = "." + target + ".";
    if (!name.starts_with(head) || name.size() != head.size() + temp_suffix.size())
        return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(head.size()), name.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

// Owns the temporary file's descriptor and name. Unless rename_to succeeded, the destructor
// removes the file, so an exception at any step leaves no debris and the target as it was. The
// steps must run in the order used by write_file_atomically: once flush_and_close has run, the
// descriptor is gone.
class TempFile {
public:
    explicit TempFile(const fs::path& target) {
        // Placed in the target's own folder because rename cannot cross file systems.
        name_ = (target.parent_path() /
                 ("." + target.filename().string() + "." + std::string(temp_suffix)))
                    .string();
        // mkstemp replaces the six X characters in name_ itself, so name_ holds the real name
        // afterwards. If it fails, the constructor throws and the destructor does not run, and
        // there is nothing to remove.
        fd_ = ::mkstemp(name_.data());
        if (fd_ < 0)
            throw ConfigError(ConfigError::Kind::unreadable, "Cannot create a file in " +
                                                                 display(target.parent_path()) +
                                                                 ": " + system_reason(errno));
    }
    ~TempFile() {
        if (fd_ >= 0)
            ::close(fd_);
        if (!renamed_)
            ::unlink(name_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // write may accept fewer bytes than asked: if it takes 4096 of 10000, the loop goes on at
    // offset 4096 with 5904 left. An interrupted call is repeated from the same place.
    void write_all(const std::string& text) {
        const char* data = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            const auto n = ::write(fd_, data, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                fail("Cannot write");
            data += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    // mkstemp creates the file readable and writable by the owner alone. Without this step a
    // target with mode 0644 would turn into 0600 on its first save. A target that does not exist
    // yet leaves the 0600 in place.
    void copy_mode_from(const fs::path& target) {
        struct stat st {};
        // The mask drops the file-type bits of st_mode and keeps the permission bits.
        if (::stat(target.c_str(), &st) == 0)
            ::fchmod(fd_, st.st_mode & 07777);
    }
    // The data must be on disk before the rename; otherwise a crash could leave the target's name
    // on an empty or partial file.
    void flush_and_close() {
        if (::fsync(fd_) != 0)
            fail("Cannot flush");
        // The member is reset before close, so the destructor does not close the same number again
        // when close reports an error. By then that number could belong to another file.
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0)
            fail("Cannot write");
    }
    // rename swaps the file in one step: a reader sees the old content or the new, not a mixture.
    void rename_to(const fs::path& target) {
        if (::rename(name_.c_str(), target.c_str()) != 0)
            throw ConfigError(ConfigError::Kind::unreadable,
                              "Cannot replace " + display(target) + ": " + system_reason(errno));
        // Set after success alone; from here on the destructor must not unlink the temporary name.
        renamed_ = true;
    }

private:
    // Uses the current errno, so call it directly after the failing system call.
    [[noreturn]] void fail(const char* what) {
        throw ConfigError(ConfigError::Kind::unreadable,
                          std::string(what) + " " + name_ + ": " + system_reason(errno));
    }
    std::string name_;
    int fd_ = -1;
    bool renamed_ = false;
};

// Content and mode are complete before the rename makes them visible, and an exception from any
// step lets TempFile clean up.
void write_file_atomically(const fs::path& target, const std::string& text) {
    TempFile temp(target);
    temp.write_all(text);
    temp.copy_mode_from(target);
    temp.flush_and_close();
    temp.rename_to(target);
}
#endif

// Writing through a symbolic link keeps the link and replaces the file it points to.
fs::path resolved_target(const fs::path& path) {
    // symlink_status looks at the link itself, whereas status would follow it and report the file
    // behind it. If resolving fails, the path is used as given.
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
        auto target = fs::weakly_canonical(path, ec);
        if (!ec)
            return target;
    }
    return path;
}

// A shared constant, so that both branches of object_member's conditional are a const Json&.
const Json& empty_object() {
    static const Json empty = Json::object();
    return empty;
}

// The pointer refers into `object` and is valid as long as that is alive and unmodified. Null
// covers both an absent key and a value that is not an object, which is what makes the accessors
// lenient.
const Json* find_member(const Json& object, const char* key) {
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

} // namespace

Json read_json_file(const fs::path& path) {
    return parse_text(read_bytes(path), path);
}

// A file holding [1, 2] is valid JSON but is refused here, so the change callbacks can rely on
// getting an object.
Json read_json_object(const fs::path& path) {
    Json value = read_json_file(path);
    if (!value.is_object())
        throw ConfigError(ConfigError::Kind::malformed,
                          display(path) + ": the top level is not a JSON object");
    return value;
}

std::string to_file_text(const Json& value) {
    // Invalid UTF-8 (say, from a device's name) becomes U+FFFD rather than failing the save.
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Takes no lock itself, which is why the update functions can call it while holding theirs. A
// read-modify-write cycle belongs in with_file_lock.
void write_json_file(const fs::path& path, const Json& value) {
    const auto text = to_file_text(value);
    const auto target = resolved_target(path);
    // A bare file name has no folder to create. An existing folder is no error for
    // create_directories.
    if (target.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec)
            throw ConfigError(ConfigError::Kind::unreadable, "Cannot create " +
                                                                 display(target.parent_path()) +
                                                                 ": " + ec.message());
    }
    write_file_atomically(target, text);
}

void remove_leftover_temporaries(const fs::path& path) {
    // Resolved as in write_json_file: with a symbolic link the temporaries lie beside the file it
    // points to, not beside the link.
    const auto target = resolved_target(path);
    const auto folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const auto target_name = target.filename().string();
    std::error_code ec;
    // The error_code forms keep a missing or unreadable folder from throwing; the loop ends at the
    // first listing error.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        std::error_code kind_error;
        // is_regular_file follows links, so a link whose name happens to match is excluded by the
        // second test.
        if (is_temp_name_of(name, target_name) && it->is_regular_file(kind_error) &&
            !it->is_symlink(kind_error))
            fs::remove(it->path(), kind_error);
    }
}

// The mutex is taken first and released last, so the threads of this process queue there before
// one of them waits for another process. One mutex serves all paths: an update started from inside
// `work`, even of a different file, would wait for the lock its own thread holds.
void with_file_lock(const fs::path& path, const std::function<void()>& work) {
    std::lock_guard lock(update_mutex());
    // Locks the resolved target, so a process that uses a symbolic link and one that uses the real
    // path meet at the same lock file.
    const CrossProcessLock across(resolved_target(path));
    work();
}

// When `change` returns false its edits to the in-memory object are dropped and the file is not
// replaced. An exception from reading, `change` or writing passes through, with both locks
// released.
bool update_json_object_if(const fs::path& path, const std::function<bool(Json&)>& change) {
    bool changed = false;
    with_file_lock(path, [&] {
        Json object = read_json_object(path);
        changed = change(object);
        if (changed)
            write_json_file(path, object);
    });
    return changed;
}

void update_json_object(const fs::path& path, const std::function<void(Json&)>& change) {
    update_json_object_if(path, [&](Json& object) {
        change(object);
        return true;
    });
}

// Takes the same two locks in the same order as with_file_lock, and reads inside them, so the
// object handed to `change` is current.
void update_or_create_json_object(const fs::path& path, const std::function<void(Json&)>& change) {
    std::lock_guard lock(update_mutex());
    const CrossProcessLock across(resolved_target(path));
    Json object = Json::object();
    try {
        object = read_json_object(path);
    } catch (const ConfigError& e) {
        // Only an absent file may begin as an empty object; rethrowing the other kinds keeps a
        // damaged file from being replaced by a nearly empty one.
        if (e.kind() != ConfigError::Kind::missing)
            throw;
    }
    change(object);
    write_json_file(path, object);
}

// An absent member is not a problem, just an empty list. ["a", 5, "b"] gives "a", "", "b", with
// `problem` set by the first wrong element; later ones do not change it.
std::vector<std::string> string_list(const Json& object, const char* key, std::string& problem) {
    problem.clear();
    std::vector<std::string> result;
    const Json* list = find_member(object, key);
    if (!list)
        return result;
    if (!list->is_array()) {
        problem = std::string(key) + " is not a list";
        return result;
    }
    result.reserve(list->size());
    for (const auto& element : *list) {
        if (element.is_string()) {
            result.push_back(element.get<std::string>());
        } else {
            result.emplace_back();
            if (problem.empty())
                problem = std::string(key) + " holds a value that is not a string";
        }
    }
    return result;
}

std::vector<std::string> string_list(const Json& object, const char* key) {
    std::string ignored;
    return string_list(object, key, ignored);
}

// Keeps positions as string_list does: ["x", null, 7] gives "x" and two absent entries, so an
// index still matches the parallel lists.
std::vector<std::optional<std::string>> optional_string_list(const Json& object, const char* key) {
    std::vector<std::optional<std::string>> result;
    const Json* list = find_member(object, key);
    if (!list || !list->is_array())
        return result;
    for (const auto& element : *list)
        result.push_back(element.is_string() ? std::optional(element.get<std::string>())
                                             : std::nullopt);
    return result;
}

std::string string_member(const Json& object, const char* key, const std::string& fallback) {
    const Json* member = find_member(object, key);
    return member && member->is_string() ? member->get<std::string>() : fallback;
}

// Returns a copy, so editing it does not change `object`.
Json object_member(const Json& object, const char* key) {
    const Json* member = find_member(object, key);
    return member && member->is_object() ? *member : empty_object();
}

std::optional<long long> integer_member(const Json& object, const char* key) {
    const Json* member = find_member(object, key);
    if (!member)
        return std::nullopt;
    // is_number_integer() is also true for unsigned values, so those come first.
    if (member->is_number_unsigned()) {
        // Values above LLONG_MAX would not survive the conversion to a signed type, so they count
        // as absent.
        const auto value = member->get<unsigned long long>();
        return value <= static_cast<unsigned long long>(LLONG_MAX)
                   ? std::optional(static_cast<long long>(value))
                   : std::nullopt;
    }
    if (member->is_number_integer())
        return member->get<long long>();
    if (member->is_number_float()) {
        const double value = member->get<double>();
        // 3.0 gives 3, while 3.5 is absent. The bound of 9.0e18 lies below the long long limit of
        // about 9.22e18, since casting a double outside that range is undefined.
        if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9.0e18)
            return static_cast<long long>(value);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- extra_networks

namespace {

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    std::uint32_t address = 0;
    for (int octet = 0; octet < 4; ++octet) {
        if (octet > 0) {
            if (text.empty() || text.front() != '.')
                return std::nullopt;
            text.remove_prefix(1);
        }
        std::size_t digits = 0;
        unsigned value = 0;
        while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) {
            value = value * 10 + static_cast<unsigned>(text[digits] - '0');
            // Stopping at a fourth digit also keeps `value` from overflowing on a long run of
            // digits.
            if (++digits > 3)
                return std::nullopt;
        }
        // "0" is fine but "010" is refused, because some programs read a leading zero as octal and
        // would see another address.
        if (digits == 0 || value > 255 || (digits > 1 && text.front() == '0'))
            return std::nullopt;
        address = address << 8 | value;
        text.remove_prefix(digits);
    }
    // Catches anything after the fourth octet, such as "10.0.0.1.5" or a trailing space.
    if (!text.empty())
        return std::nullopt;
    return address;
}

std::string ipv4_text(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xFF) + "." +
           std::to_string(address >> 8 & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Shifting a 32-bit value by 32 is undefined, hence the separate case for 0. A prefix of 24 shifts
// by 8 and gives 0xFFFFFF00.
std::uint32_t mask_of(int prefix_length) {
    return prefix_length == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix_length);
}

// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16: the ranges a home or office network uses.
bool inside_private_range(std::uint32_t network, int prefix_length) {
    const struct {
        std::uint32_t network;
        int prefix_length;
    } ranges[] = {{0x0A000000, 8}, {0xAC100000, 12}, {0xC0A80000, 16}};
    for (const auto& range : ranges)
        if (prefix_length >= range.prefix_length &&
            (network & mask_of(range.prefix_length)) == range.network)
            return true;
    return false;
}

} // namespace

// The form can be read back by parse_extra_network, which takes an address without a slash as a
// /32.
std::string ExtraNetwork::text() const {
    const auto address = ipv4_text(network);
    return prefix_length == 32 ? address : address + "/" + std::to_string(prefix_length);
}

std::vector<std::string> ExtraNetwork::addresses() const {
    // Computed in 64 bits because a prefix of 0 would give 2^32, which 32 bits cannot hold.
    const std::uint64_t size = std::uint64_t{1} << (32 - prefix_length);
    // A /31 or /32 has no network or broadcast address of its own.
    const std::uint64_t skip = size > 2 ? 1 : 0;
    std::vector<std::string> ips;
    // A /24 has size 256 and skip 1, so hosts 1 to 254 are listed; a /31 lists both of its
    // addresses and a /32 its single one.
    for (std::uint64_t host = skip; host < size - skip; ++host)
        ips.push_back(ipv4_text(network + static_cast<std::uint32_t>(host)));
    return ips;
}

std::variant<ExtraNetwork, std::string> parse_extra_network(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    const auto slash = text.find('/');
    // Without a slash `slash` is npos, and substr then takes the whole text.
    const auto address = parse_ipv4(text.substr(0, slash));
    if (!address)
        return std::string("not an IPv4 address or network");
    int prefix_length = 32;
    if (slash != std::string_view::npos) {
        const auto digits = text.substr(slash + 1);
        // One or two digits and nothing else, so std::stoi below can neither throw nor overflow,
        // and signs as in "/+24" are refused.
        if (digits.empty() || digits.size() > 2 ||
            !std::all_of(digits.begin(), digits.end(),
                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            return std::string("not an IPv4 address or network");
        prefix_length = std::stoi(std::string(digits));
        if (prefix_length > 32)
            return std::string("not an IPv4 address or network");
    }
    // A smaller prefix means a larger network: /22 with its 1024 addresses is the widest accepted,
    // and /16 is refused.
    if (prefix_length < widest_extra_network)
        return "wider than a /" + std::to_string(widest_extra_network);
    const std::uint32_t network = *address & mask_of(prefix_length);
    if (!inside_private_range(network, prefix_length))
        return std::string("not a private network (10.x, 172.16-31.x, 192.168.x)");
    return ExtraNetwork{network, prefix_length};
}

// One bad entry costs just itself, unlike parse_extra_network_lines, which gives up at the first.
std::vector<ExtraNetwork> extra_networks_of(const Json& config) {
    std::vector<ExtraNetwork> networks;
    const Json* member = find_member(config, "extra_networks");
    if (!member)
        return networks;
    if (!member->is_array()) {
        spdlog::warn("config.json: extra_networks is not a list; ignored");
        return networks;
    }
    for (const auto& entry : *member) {
        if (!entry.is_string()) {
            spdlog::warn("config.json: extra_networks entry {} is not text; ignored", entry.dump());
            continue;
        }
        auto parsed = parse_extra_network(entry.get<std::string>());
        if (auto* reason = std::get_if<std::string>(&parsed)) {
            spdlog::warn("config.json: extra_networks entry \"{}\" ignored: {}",
                         entry.get<std::string>(), *reason);
            continue;
        }
        const auto& network = std::get<ExtraNetwork>(parsed);
        if (std::find(networks.begin(), networks.end(), network) == networks.end())
            networks.push_back(network);
    }
    return networks;
}

std::vector<ExtraNetwork> read_extra_networks(const std::filesystem::path& path) {
    try {
        return extra_networks_of(read_json_object(path));
    } catch (const std::exception&) {
        return {}; // the program's other readers report an unreadable file
    }
}

// Either the full list or one reason with the offending line quoted, so a caller cannot mistake a
// partial list for the user's input.
std::variant<std::vector<ExtraNetwork>, std::string>
parse_extra_network_lines(const std::vector<std::string>& lines) {
    std::vector<ExtraNetwork> networks;
    for (const auto& line : lines) {
        // all_of is true for an empty range, so an empty line is skipped just like one of spaces.
        if (std::all_of(line.begin(), line.end(),
                        [](char c) { return std::isspace(static_cast<unsigned char>(c)); }))
            continue;
        auto parsed = parse_extra_network(line);
        if (auto* reason = std::get_if<std::string>(&parsed))
            return "\"" + line + "\": " + *reason;
        const auto& network = std::get<ExtraNetwork>(parsed);
        if (std::find(networks.begin(), networks.end(), network) == networks.end())
            networks.push_back(network);
    }
    return networks;
}

// The whole list is replaced, not merged, so pass the entries to keep as well. The edit runs under
// the file's lock and sees the members as they are on disk at that moment.
void write_extra_networks(const std::filesystem::path& path,
                          const std::vector<ExtraNetwork>& networks) {
    update_or_create_json_object(path, [&networks](Json& config) {
        if (networks.empty()) {
            config.erase("extra_networks");
            return;
        }
        Json list = Json::array();
        for (const auto& network : networks)
            list.push_back(network.text());
        // With ordered_json an existing member keeps its place in the file, and a new one is added
        // at the end.
        config["extra_networks"] = std::move(list);
    });
}

} // namespace lumora
