// Entry point. Sets up the log first, before anything else can log, then reports where and
// what is running.
#include "config/utils.hpp"
#include "log/console.hpp"
#include "log/logging.hpp"
#include "update/version_manager.hpp"

#include <exception>
#include <filesystem>
#include <spdlog/spdlog.h>
#include <string>

namespace {

std::string runtime_description() {
#if defined(__clang__)
    std::string compiler = "Clang " __clang_version__;
#elif defined(__GNUC__)
    std::string compiler = "GCC " __VERSION__;
#elif defined(_MSC_VER)
    std::string compiler = "MSVC " + std::to_string(_MSC_VER);
#else
    std::string compiler = "unknown compiler";
#endif
    return compiler + ", C++ " + std::to_string(__cplusplus);
}

std::string utf8(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return {text.begin(), text.end()};
}

} // namespace

int main() {
    lumora::setup_logging();
    try {
        spdlog::info("LUMORA starting...");
        spdlog::info("Runtime: {}", runtime_description());
        spdlog::info("Executable: {}", utf8(lumora::get_executable_path()));
        spdlog::info("Working directory: {}", utf8(std::filesystem::current_path()));
        spdlog::info("Checking startup parameters...");
        lumora::console_line(lumora::VersionManager().get_version_info_formatted());
        return 0;
    } catch (const std::exception& e) {
        spdlog::error("Fatal error: {}", e.what());
        lumora::console_line(std::string("Fatal error: ") + e.what());
        return 1;
    }
}
