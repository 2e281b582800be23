#pragma once
// The start-up sequence: start options, the startup screen, the credentials check and the main
// window, each run to its end on the main thread before the next begins.
#include "app/startup_screen.hpp"
#include "devices/lumora_controller.hpp"
#include "update/update_checker.hpp"

#include <optional>
#include <string>
#include <vector>

namespace lumora {

// Ends the program with `status` at once; only the launcher's entry catches it.
struct ProgramExit {
    int status = 0;
};

struct LauncherSettings {
    StartupScreenSettings startup;
};

// True when the startup screen is skipped: "--no-splash" anywhere among the arguments, or
// LUMORA_NO_SPLASH set to exactly "1" (`no_splash_env` is its value, null when unset).
bool startup_screen_skipped(const std::vector<std::string>& args, const char* no_splash_env);

// The whole start-up after logging is set up; needs a QApplication. Returns the exit status.
int run_launcher(const std::vector<std::string>& args, const char* no_splash_env,
                 const LauncherSettings& settings = {});

// The first lines of the log ("LUMORA starting...", runtime, executable, working directory).
// The program writes them before the window system starts, so they are there when it cannot.
void log_program_start();
// run_launcher after log_program_start.
int run_start_up(const std::vector<std::string>& args, const char* no_splash_env,
                 const LauncherSettings& settings = {});

void on_startup_complete(bool update_available, const ReleaseInfo& update_info,
                         const DiscoveryResults& discovery_results);
bool check_and_setup_credentials();
bool show_credentials_setup_window();
// Throws ProgramExit{1} when the main window cannot be created or started.
void launch_main_gui(bool update_available = false,
                     const std::optional<ReleaseInfo>& update_info = std::nullopt,
                     const std::optional<DiscoveryResults>& discovery_results = std::nullopt);

// Ctrl+C from the console: logs "Application interrupted by user" and ends with status 0.
// Call once on the main thread after the QApplication exists.
void install_interrupt_handler();

} // namespace lumora
