#pragma once
// StartupScreen: the borderless splash window. A worker on a loop of its own checks for a newer
// release, runs a quick discovery and brings the configured device list up to date while the
// window shows progress; the result goes to a completion callback on the UI thread.
#include "config/config_file.hpp"
#include "config/credentials.hpp"
#include "devices/lumora_controller.hpp"
#include "devices/tapo_discovery.hpp"
#include "ui/async_task.hpp"
#include "update/update_checker.hpp"

#include <QPointer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QCloseEvent;
class QEventLoop;
class QLabel;
class QProgressBar;
class QTimer;

namespace lumora {

using StartupCompletion = std::function<void(bool update_available, const ReleaseInfo& update_info,
                                             const DiscoveryResults& discovery_results)>;

// (update_available, release_info); reports its progress as messages.
using UpdateCheck =
    std::function<std::pair<bool, ReleaseInfo>(const UpdateChecker::ProgressCallback& progress)>;

// Runs the quick discovery with the account to its end on the calling thread; the configured
// addresses are checked besides the neighbour table's.
using StartupDiscovery = std::function<std::vector<DiscoveredDevice>(
    const Credentials& account, const std::vector<std::string>& configured_ips,
    const ProgressCallback& progress)>;

// The pauses, files and collaborators of the start-up work. The defaults are the real ones;
// tests shorten the pauses and point the collaborators at local services.
struct StartupScreenSettings {
    std::chrono::milliseconds initializing_pause{500};
    std::chrono::milliseconds checking_pause{300};
    std::chrono::milliseconds update_result_pause{300};
    std::chrono::milliseconds discovery_end_pause{500};
    std::chrono::milliseconds controller_pause{300};
    std::chrono::milliseconds ready_pause{500};
    std::chrono::milliseconds error_pause{1000};
    std::chrono::milliseconds update_message_hold{2000};
    std::chrono::milliseconds dot_interval{500};

    std::string config_path;                           // default: get_config_path()
    std::shared_ptr<CredentialStore> credential_store; // default: the system's store
    UpdateCheck check_for_updates;                     // default: the shared update checker
    DiscoverySettings discovery_settings;              // used by the default discovery
    StartupDiscovery run_discovery;                    // default: TapoDiscovery, mode "quick"
};

struct StartupResult {
    bool update_available = false;
    ReleaseInfo update_info;
    DiscoveryResults discovery_results;
};

// Shared between the window and its worker; the worker posts through it and never touches the
// window once the window is gone.
class StartupUiChannel;

class StartupScreen : public QWidget {
public:
    // Builds the window and starts the work; the result is left in callback_info.
    explicit StartupScreen(StartupScreenSettings settings = {});
    ~StartupScreen() override;
    StartupScreen(const StartupScreen&) = delete;
    StartupScreen& operator=(const StartupScreen&) = delete;

    // Shows the window and runs its event loop until completion.
    void show();

    // UI-thread updates (the worker posts these).
    void update_progress(double value, const std::string& message);
    void update_message(const std::string& message);
    void animate_dots();
    void complete_loading();
    // The worker's last step: takes its result, then completes (after the hold when a newer
    // release is announced).
    void _finish(StartupResult result, bool hold_update_message);

    // Brings config.json's device list (and the saved records beside it) up to date with the
    // devices found; prints what changed. True when config.json was written.
    static bool _update_config_with_discoveries(const std::string& config_path,
                                                const std::vector<DiscoveredDevice>& found);

    // State.
    bool update_available = false;
    ReleaseInfo update_info;
    DiscoveryResults discovery_results;
    std::string progress_message = "Initializing...";
    double progress_value = 0;
    int dot_counter = 0;
    bool stop_flag = false;
    std::optional<StartupResult> callback_info;

    QPointer<QLabel> title_label;
    QPointer<QProgressBar> progress_bar;
    QPointer<QLabel> message_label;
    QPointer<QLabel> dots_label;
    QPointer<QLabel> footer_label;
    QPointer<QLabel> version_label;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    friend class StartupUiChannel;
    void set_window_icon();
    void build_widgets();
    void start_loading_worker();
    void _store_window_position();

    StartupScreenSettings settings_;
    std::shared_ptr<StartupUiChannel> channel_;
    // The worker's loop of its own: it blocks there (update check, pauses), never on this thread.
    std::unique_ptr<BackgroundLoop> worker_loop_;
    QPointer<QTimer> dot_timer_;
    QEventLoop* loop_ = nullptr;
    bool completing_ = false;
};

// Shows the startup screen, runs its loop, destroys it, then calls `completion_callback` once
// on this thread with the result (or with defaults when the screen produced none).
void show_startup_screen(const StartupCompletion& completion_callback,
                         StartupScreenSettings settings = {});

// The program's runtime as the start-up log names it ("Qt 6.4.2, GCC 12.2.0").
std::string runtime_version();

// The update info record holds nothing (no release, no failure).
bool is_empty_release_info(const ReleaseInfo& info);

} // namespace lumora
