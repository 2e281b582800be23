// Entry point. Sets up the log first, before anything else can log, then runs the start-up
// sequence: startup screen, credentials check, main window.
#include "app/launcher.hpp"
#include "log/console.hpp"
#include "log/logging.hpp"

#include <QApplication>
#include <QString>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <spdlog/spdlog.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void end_program(int status) {
    spdlog::default_logger()->flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

[[noreturn]] void end_with_fatal_error(const std::string& error) {
    spdlog::error("Fatal error: {}", error);
    lumora::console_line("Fatal error: " + error);
    end_program(1);
}

// While the window system starts, Qt reports a platform it cannot open (no display, a missing
// plugin) with qFatal, which aborts the process and leaves a core dump. Its message is turned
// into the program's own fatal error and exit status instead.
class WindowSystemStart {
public:
    WindowSystemStart() { previous_ = qInstallMessageHandler(&WindowSystemStart::on_message); }
    ~WindowSystemStart() { qInstallMessageHandler(previous_); }
    WindowSystemStart(const WindowSystemStart&) = delete;
    WindowSystemStart& operator=(const WindowSystemStart&) = delete;

private:
    static void on_message(QtMsgType type, const QMessageLogContext& context,
                           const QString& message) {
        if (type == QtFatalMsg)
            end_with_fatal_error(describe(message));
        // The platform layer says why before it gives up ("could not connect to display").
        if (type == QtWarningMsg && context.category &&
            std::string_view(context.category).starts_with("qt.qpa"))
            platform_warning_ = message.trimmed().toStdString();
        if (previous_)
            previous_(type, context, message);
    }

    // The fatal message's first line, after the platform's own reason when it gave one.
    static std::string describe(const QString& fatal) {
        const auto first_line = fatal.trimmed().section('\n', 0, 0).toStdString();
        return platform_warning_.empty() ? first_line : platform_warning_ + ": " + first_line;
    }

    static inline QtMessageHandler previous_ = nullptr;
    static inline std::string platform_warning_;
};

int run(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv, argv + argc);
        lumora::log_program_start();
        std::unique_ptr<QApplication> app;
        {
            WindowSystemStart guard;
            app = std::make_unique<QApplication>(argc, argv);
        }
        lumora::install_interrupt_handler();
        return lumora::run_start_up(args, std::getenv("LUMORA_NO_SPLASH"));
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
    end_program(status);
}
