/*
 * Takes the program from its first log lines to the end of the main window. run_launcher() logs
 * the environment, then run_start_up() clears leftovers and either opens the main window directly
 * or shows the startup screen, whose callback checks the credentials before opening that same
 * window. A failed window launch, or a keyring the user gives up on, travels as ProgramExit to
 * run_start_up(), which turns it into the exit status. The platform code at the end passes an
 * interrupt to the UI thread, which ends the process.
 */
#include "app/launcher.hpp"

#include "app/credentials_setup.hpp"
#include "app/shared_instances.hpp"
#include "config/config_file.hpp"
#include "config/credentials.hpp"
#include "config/utils.hpp"
#include "log/console.hpp"
#include "log/logging.hpp"
#include "ui/lumora_gui/lumora_gui.hpp"
#include "ui/theme.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace lumora {
namespace {

// For "  ab " the first kept index is 2 and the last is 3, so 3 - 2 + 1 = 2 characters remain.
// Text that is all white space returns early, since substr() would throw when given npos as its
// start.
std::string trimmed(const std::string& text) {
    const auto* space = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// In C++20 u8string() yields char8_t, so the bytes are copied into a plain string. path.string()
// would use the native code page on Windows instead of UTF-8.
std::string utf8_text(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return {text.begin(), text.end()};
}

QString keyring_advice(CredentialStoreError::Kind kind) {
    using Kind = CredentialStoreError::Kind;
    switch (kind) {
    case Kind::locked:
        return "Unlock the keyring when it asks for its password, then choose Retry.";
    case Kind::no_session:
        return "LUMORA reaches the keyring through the desktop session's D-Bus; start it from "
               "your desktop session.";
    case Kind::not_running:
    case Kind::not_answering:
        return "Start the keyring service of your desktop, then choose Retry.";
    case Kind::failed:
        break;
    }
    return "Choose Retry to try again.";
}

// True when the user wants the keyring asked again.
bool ask_retry_keyring(const CredentialStoreError& e) {
    // The two-argument arg() replaces both markers in one pass, so a "%2" inside the error text is
    // left as it is.
    const auto text = QString("LUMORA cannot read the stored Tapo password.\n\n%1\n\n%2")
                          .arg(QString::fromUtf8(e.what()), keyring_advice(e.kind()));
    const auto answer = QMessageBox::warning(
        nullptr, "Error", text, QMessageBox::Retry | QMessageBox::Close, QMessageBox::Retry);
    return answer == QMessageBox::Retry;
}

[[noreturn]] void end_after_interrupt() {
    spdlog::info("Application interrupted by user");
    // _Exit() runs no destructors or exit handlers and need not flush open streams, so the log and
    // stdout are flushed by hand first.
    spdlog::default_logger()->flush();
    std::fflush(stdout);
    // Worker and background threads end with the process, as daemon threads do.
    std::_Exit(0);
}

} // namespace

// Either source is enough. The variable counts only when it is exactly "1", so "0" or "true" does
// not skip the screen. The null test has to come first, because building a std::string from a null
// pointer is undefined.
bool startup_screen_skipped(const std::vector<std::string>& args, const char* no_splash_env) {
    const bool flag = std::find(args.begin(), args.end(), "--no-splash") != args.end();
    const bool env = no_splash_env != nullptr && std::string(no_splash_env) == "1";
    return flag || env;
}

// Works in two stages that fail differently. If the window cannot be built, it is deleted and
// ProgramExit{1} is thrown. An exception from the running window is only logged and the function
// returns normally, so run_start_up() still reports 0.
void launch_main_gui(bool update_available, const std::optional<ReleaseInfo>& update_info,
                     const std::optional<DiscoveryResults>& discovery_results) {
    spdlog::info("Starting launch_main_gui...");
    QWidget* root = nullptr;
    LumoraGUI* gui = nullptr;
    try {
        spdlog::info("Launching LUMORA v{}", shared_version_manager().get_current_version());
        // Has its own handler because a missing theme is not fatal: the window opens without it.
        try {
            apply_dark_theme(*qApp);
        } catch (const std::exception& e) {
            spdlog::error("ERROR: Dark theme unavailable, using a plain window: {}", e.what());
        }
        root = new QWidget;
        spdlog::info("Creating LumoraGUI instance...");
        try {
            LumoraGUIOptions options;
            // A lambda is needed because a function pointer does not carry the default for the
            // second parameter.
            options.ask_for_credentials = [](const std::string& reason) {
                return ask_for_credentials_again(reason);
            };
            options.follow_moved_devices = DiscoverySettings{}; // the host's own networks
            gui = new LumoraGUI(root, discovery_results.value_or(DiscoveryResults{}),
                                std::move(options));
        } catch (const std::exception& e) {
            spdlog::error("ERROR: Failed to create LumoraGUI: {}", e.what());
            log_failure_details("LumoraGUI creation error:", e);
            // Goes on to the outer handler, which deletes the window and ends the launch.
            throw;
        }
        spdlog::info("Checking for update notifications...");
        // The optional alone does not prove there is a release to show: on_startup_complete()
        // passes its ReleaseInfo on even when it is empty.
        if (update_available && update_info && !is_empty_release_info(*update_info)) {
            gui->show_update_notification(*update_info);
            spdlog::info("Update notification shown");
        }
    } catch (const std::exception& e) {
        // root is declared outside the try block so that it can be reached here. It is still null
        // if the failure came before the window was created, and deleting null does nothing.
        delete root; // takes a half-built window with it
        spdlog::error("ERROR: Error launching main GUI: {}", e.what());
        log_failure_details("Main GUI launch exception details:", e);
        console_line(fmt::format("Error: {}", e.what()));
        throw ProgramExit{1};
    }

    spdlog::info("Starting main application loop...");
    try {
        // Neither root nor gui may be used after this call.
        gui->run(); // deletes the window (and the LumoraGUI it owns) when the loop ends
        spdlog::info("Main application ended normally");
    } catch (const std::exception& e) {
        spdlog::error("ERROR: Main application crashed: {}", e.what());
        log_failure_details("Main application exception details:", e);
    }
}

// An exception is shown to the user and then counts as a cancelled setup, so callers have only
// true and false to handle.
bool show_credentials_setup_window() {
    spdlog::info("Launching credentials setup window...");
    try {
        const auto [success, credentials] = show_credentials_setup();
        if (success && credentials) {
            spdlog::info("Credentials setup completed successfully");
            return true;
        }
        spdlog::info("Credentials setup cancelled by user");
        return false;
    } catch (const std::exception& e) {
        spdlog::error("ERROR: Credentials setup error: {}", e.what());
        QMessageBox::critical(
            nullptr, "Error",
            QString::fromStdString(fmt::format("Credentials setup failed: {}", e.what())));
        return false;
    }
}

// Returns true when start-up may go on and false when the setup window yielded no credentials. It
// throws ProgramExit{1} when the keyring cannot be read and the user does not choose Retry.
bool check_and_setup_credentials() {
    spdlog::info("Checking Tapo credentials...");
    try {
        const auto config_path = path_from_utf8(get_config_path());
        std::error_code ec;
        // With the error_code overload a lookup that fails gives false, so an unreachable file is
        // treated like a missing one.
        if (!std::filesystem::exists(config_path, ec)) {
            spdlog::warn("Config file not found, credentials setup required");
            return show_credentials_setup_window();
        }
        Credentials stored;
        // The lambda fills a local by reference, which holds because the call returns only after
        // the background work has ended.
        run_credential_store_call([&] { stored = load_credentials(config_path); });
        // Trimming serves this test only. A password of nothing but spaces counts as missing, as
        // it does in the setup window.
        if (trimmed(stored.username).empty() || trimmed(stored.password).empty()) {
            spdlog::info("Credentials are missing, showing setup window...");
            return show_credentials_setup_window();
        }
        spdlog::info("Credentials found, continuing...");
        return true;
    } catch (const CredentialStoreError& e) {
        // The password may well be stored: the credentials window would only ask for it again
        // and meet the same keyring.
        spdlog::error("ERROR: Stored credentials unavailable: {}", e.what());
        // A retry runs the whole check again, starting from the config file, one call deeper each
        // time.
        if (ask_retry_keyring(e))
            return check_and_setup_credentials();
        spdlog::info("System keyring unavailable - exiting application");
        // Thrown inside a handler, so the std::exception handler of this same try block cannot
        // catch it and it reaches the caller.
        throw ProgramExit{1};
    } catch (const std::exception& e) {
        spdlog::error("ERROR: Error checking credentials: {}", e.what());
        return show_credentials_setup_window();
    }
}

// Update errors and discovery counts are only logged; the credentials check alone decides whether
// the main window opens.
void on_startup_complete(bool update_available, const ReleaseInfo& update_info,
                         const DiscoveryResults& discovery_results) {
    spdlog::info("Startup screen completed");
    if (update_info.error) {
        if (update_info.offline)
            spdlog::info("Running in offline mode - update check unavailable");
        else
            spdlog::warn("Update check error: {}", *update_info.error);
    }
    if (!discovery_results.empty()) {
        const auto online = std::count_if(discovery_results.begin(), discovery_results.end(),
                                          [](const auto& entry) { return entry.second; });
        // count_if() gives a signed number and size() an unsigned one, hence the cast. With 5
        // devices of which 3 answer true, 2 are offline.
        const auto offline = static_cast<long>(discovery_results.size()) - online;
        spdlog::info("Device discovery: {} online, {} offline", online, offline);
    }
    if (!check_and_setup_credentials()) {
        spdlog::info("User cancelled credentials setup - exiting application");
        // A plain return, not ProgramExit: a cancelled setup is a normal end with status 0.
        return;
    }
    launch_main_gui(update_available, update_info, discovery_results);
}

void log_program_start() {
    spdlog::info("LUMORA starting...");
    spdlog::info("Runtime version: {}", runtime_version());
    spdlog::info("Executable: {}", utf8_text(get_executable_path()));
    // This overload of current_path() throws, for instance when the directory no longer exists;
    // run_launcher() then reports it and returns 1.
    spdlog::info("Working directory: {}", utf8_text(std::filesystem::current_path()));
}

int run_launcher(const std::vector<std::string>& args, const char* no_splash_env,
                 const LauncherSettings& settings) {
    try {
        log_program_start();
    } catch (const std::exception& e) {
        spdlog::error("Fatal error: {}", e.what());
        console_line(fmt::format("Fatal error: {}", e.what()));
        return 1;
    }
    return run_start_up(args, no_splash_env, settings);
}

// Turns each outcome into an exit status: 0 for a normal end, the carried status for ProgramExit
// and 1 for another exception.
int run_start_up(const std::vector<std::string>& args, const char* no_splash_env,
                 const LauncherSettings& settings) {
    try {
        // Before anything writes: what an interrupted write left beside the two files.
        remove_leftover_temporaries(get_config_path());
        remove_leftover_temporaries(get_saved_devices_path());
        spdlog::info("Checking startup parameters...");

        if (startup_screen_skipped(args, no_splash_env)) {
            spdlog::info("Skipping startup screen");
            // This path does not run check_and_setup_credentials(), which is called from the
            // startup screen's callback.
            launch_main_gui();
            return 0;
        }

        spdlog::info("Launching startup screen...");
        try {
            show_startup_screen(on_startup_complete, settings.startup);
        } catch (const ProgramExit&) {
            // Passed on unlogged, because the places that throw it have already logged the
            // failure.
            throw;
        } catch (const std::exception& e) {
            spdlog::error("ERROR: Failed to launch application: {}", e.what());
            log_failure_details("Application error:", e);
            throw;
        }
        spdlog::info("Application completed");
        return 0;
    } catch (const ProgramExit& exit) {
        return exit.status;
    } catch (const std::exception& e) {
        spdlog::error("Fatal error: {}", e.what());
        console_line(fmt::format("Fatal error: {}", e.what()));
        return 1;
    }
}

#if defined(_WIN32)

namespace {
BOOL WINAPI on_console_control(DWORD type) {
    // FALSE hands other events, such as closing the console, to the next handler.
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT)
        return FALSE;
    // Windows calls this handler on a thread of its own, so the ending is queued to the UI thread.
    // Returning TRUE keeps the default handler from ending the process before that.
    QMetaObject::invokeMethod(
        qApp, [] { end_after_interrupt(); }, Qt::QueuedConnection);
    return TRUE;
}
} // namespace

void install_interrupt_handler() {
    SetConsoleCtrlHandler(on_console_control, TRUE);
}

#else

namespace {
// Signal handler to UI thread: on_sigint() writes to [1] and the notifier watches [0]. A value of
// -1 means not installed yet.
int interrupt_pipe[2] = {-1, -1};

void on_sigint(int) {
    // Only async-signal-safe work here; the UI thread does the rest.
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(interrupt_pipe[1], &byte, 1);
}
} // namespace

void install_interrupt_handler() {
    // A second call changes nothing, so there is one notifier and one pair of sockets.
    if (interrupt_pipe[0] >= 0)
        return;
    // On failure no handler is installed and Ctrl+C keeps its default effect. SOCK_CLOEXEC keeps
    // the sockets from programs started later.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, interrupt_pipe) != 0)
        return;
    // Needs the QApplication to exist, as it becomes the notifier's parent. The sockets and the
    // notifier are ready before sigaction() below, so the first signal already has somewhere to
    // write. The byte is not read back, because end_after_interrupt() does not return.
    auto* notifier = new QSocketNotifier(interrupt_pipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, [] { end_after_interrupt(); });
    struct sigaction action {};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    // Lets restartable system calls resume after the signal instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
}

#endif

} // namespace lumora
