#include "log/console.hpp"

#include "log/logging.hpp"

#include <cstdio>
#include <mutex>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace lumora {

void prepare_console() {
#ifdef _WIN32
    static std::once_flag once;
    std::call_once(once, [] { SetConsoleOutputCP(CP_UTF8); });
#endif
}

void console_line(std::string_view line) {
    static std::mutex mutex;
    prepare_console();
    // Lines quote device names and network answers: escaped as the log escapes them, they
    // cannot drive the terminal or forge a line.
    const std::string text = escaped_for_log(line);
    std::lock_guard lock(mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace lumora
