/*
 * Works out where the program's settings and its read-only resources lie, and gives most of the
 * results as UTF-8 text. For settings an environment override wins, then the per-user folder of an
 * installed layout, then the executable's folder; resources follow the executable alone. Nothing
 * is cached, so each call asks the system again, and no folder is created here.
 */
#include "config/utils.hpp"

#include <cstdlib>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace lumora {
namespace fs = std::filesystem;

namespace {

constexpr const char* icon_file_name = "lumora_ico.ico";

std::string utf8(const fs::path& path) {
    const auto text = path.u8string();
    return {text.begin(), text.end()};
}

fs::path executable_path_of_process() {
#ifdef _WIN32
    // GetModuleFileNameW returns the full buffer size when it had to cut the path, so a result
    // equal to the size means too small. The buffer then doubles, from 260 to 520 to 1040, until
    // the path fits.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0)
            return {};
        if (n < buffer.size()) {
            buffer.resize(n);
            return fs::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
#else
    // The error-code form turns a failed read into an empty path instead of an exception;
    // executable_dir then falls back to the working directory.
    std::error_code ec;
    auto path = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : path;
#endif
}

fs::path executable_dir() {
    const auto exe = executable_path_of_process();
    if (exe.empty()) {
        std::error_code ec;
        return fs::current_path(ec);
    }
    return exe.parent_path();
}

// <prefix>/share/lumora for an executable in <prefix>/bin; empty when that layout is absent.
fs::path installed_share_dir() {
#ifdef _WIN32
    return {};
#else
    const auto dir = executable_dir();
    // An executable in /usr/bin with a folder /usr/share/lumora gives that folder. A parent folder
    // of another name ends the search at once.
    if (dir.filename() != "bin")
        return {};
    auto share = dir.parent_path() / "share" / "lumora";
    std::error_code ec;
    return fs::is_directory(share, ec) ? share : fs::path();
#endif
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

fs::path user_config_dir() {
    // XDG: a relative XDG_CONFIG_HOME is invalid and ignored.
    const fs::path xdg = environment("XDG_CONFIG_HOME");
    if (!xdg.empty() && xdg.is_absolute())
        return xdg / "lumora";
    return fs::path(environment("HOME")) / ".config" / "lumora";
}

fs::path app_dir() {
    const auto overridden = environment("LUMORA_APP_DIR");
    if (!overridden.empty())
        return path_from_utf8(overridden);
    if (is_packaged_run())
        return user_config_dir();
    return executable_dir();
}

} // namespace

fs::path path_from_utf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

fs::path get_executable_path() {
    return executable_path_of_process();
}

bool is_packaged_run() {
    return !installed_share_dir().empty();
}

fs::path get_resource_dir() {
    auto share = installed_share_dir();
    return share.empty() ? executable_dir() : share;
}

std::string get_app_path(const std::string& filename) {
    const auto dir = app_dir();
    // An empty name is handled apart, because joining an empty path would add a trailing separator
    // to the folder.
    return utf8(filename.empty() ? dir : dir / path_from_utf8(filename));
}

std::string get_config_path() {
    return get_app_path("config.json");
}

std::string get_saved_devices_path() {
    return get_app_path("saved_devices.json");
}

std::string get_icon_path() {
    std::error_code ec;
    // Just this first candidate is checked for existence. The later ones are returned untested,
    // the last as a bare name relative to the working directory.
    const auto shipped = get_resource_dir() / icon_file_name;
    if (fs::is_regular_file(shipped, ec))
        return utf8(shipped);
    if (is_packaged_run())
        return get_app_path(icon_file_name);
    return icon_file_name;
}

} // namespace lumora
