// Entry point. Sets up the log first, before anything else can log, then runs the start-up
// sequence: startup screen, credentials check, main window.
#include "app/launcher.hpp"
#include "log/console.hpp"
#include "log/logging.hpp"

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <spdlog/spdlog.h>
#include <string>
#include <vector>

namespace {

int run(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv, argv + argc);
        QApplication app(argc, argv);
        lumora::install_interrupt_handler();
        return lumora::run_launcher(args, std::getenv("LUMORA_NO_SPLASH"));
    } catch (const std::exception& e) {
        spdlog::error("Fatal error: {}", e.what());
        lumora::console_line(std::string("Fatal error: ") + e.what());
        return 1;
    }
}

} // namespace

int main(int argc, char** argv) {
    lumora::setup_logging();
    const int status = run(argc, argv);
    // A device operation that outlived its wait may still be running on the window's background
    // thread; tearing down globals (the logger among them) under it could crash a clean exit.
    // Flush what was logged and end the process with the status instead.
    spdlog::default_logger()->flush();
    std::fflush(nullptr);
    std::_Exit(status);
}
