// Entry point. Answers --help and --version, then sets up the log before anything else can log
// and runs the start-up sequence: startup screen, credentials check, main window.
#include "app/launcher.hpp"
#include "config/utils.hpp"
#include "log/console.hpp"
#include "log/logging.hpp"
#include "update/version_manager.hpp"

#include <QApplication>
#include <QString>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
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

std::string as_utf8(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return {text.begin(), text.end()};
}

void print_help() {
    std::cout
        << "Usage: lumora [--no-splash]\n"
           "       lumora --help | --version\n"
           "\n"
           "Lumora switches, dims and colours Tapo bulbs and smart plugs on the local network.\n"
           "\n"
           "Options:\n"
           "  --no-splash    open the main window at once: no startup screen, update check,\n"
           "                 device discovery or account check\n"
           "  -h, --help     show this help and exit\n"
           "  --version      show the version and exit\n"
           "\n"
           "Environment:\n"
           "  LUMORA_NO_SPLASH=1    the same as --no-splash\n"
           "  LUMORA_APP_DIR        folder of config.json and saved_devices.json instead of\n"
           "                        the one named below\n"
           "  LUMORA_EXTRA_CA_FILE  PEM file of certificate authorities the update check\n"
           "                        trusts besides the system's (a company's update mirror)\n"
           "\n"
           "Files:\n"
           "  config.json         settings, devices, account e-mail, window placement\n"
           "                      here: "
        << lumora::get_config_path()
        << "\n"
           "  saved_devices.json  the device manager's device list\n"
           "                      here: "
        << lumora::get_saved_devices_path()
        << "\n"
           "  lumora.log          the program's log, in the working directory\n"
           "  version.json        this build's version, read only\n"
           "                      here: "
        << as_utf8(lumora::VersionManager().version_file())
        << "\n"
           "The account password is kept in the system keyring (service \"lumora\"), never\n"
           "in a file.\n";
}

// --help and --version are answered before the log and the window system start: they work
// without a display (over SSH, in scripts) and leave no lumora.log behind.
std::optional<int> answer_information_option(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--help" || args[i] == "-h") {
            lumora::prepare_console(); // the paths may hold any letters
            print_help();
            return 0;
        }
        if (args[i] == "--version") {
            std::cout << "Lumora " << lumora::VersionManager().get_current_version() << "\n";
            return 0;
        }
    }
    return std::nullopt;
}

int run(const std::vector<std::string>& args, int argc, char** argv) {
    try {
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
    const std::vector<std::string> args(argv, argv + argc);
    if (const auto answered = answer_information_option(args))
        return *answered;
    lumora::setup_logging();
    const int status = run(args, argc, argv);
    // A device operation that outlived its wait may still be running on the window's background
    // thread; tearing down globals (the logger among them) under it could crash a clean exit.
    // Flush what was logged and end the process with the status instead.
    end_program(status);
}
