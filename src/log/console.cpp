#include "log/console.hpp"

#include <cstdio>
#include <mutex>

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
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace lumora
