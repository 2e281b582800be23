/*
 * Shows a frameless start-up window while a coroutine on a background thread checks for updates
 * and looks for the configured devices, then passes the combined result to a completion callback.
 * The coroutine touches no widget itself: it posts progress through a shared channel that queues
 * each call onto the UI thread. Its outcome reaches the window through _finish and
 * complete_loading, which fill callback_info and then quit the nested event loop that show() is
 * blocked in. show_startup_screen destroys the window before it calls the callback. Failures along
 * the way become log lines and empty or partial results, so start-up can go on.
 */
#include "app/startup_screen.hpp"

#include "app/shared_instances.hpp"
#include "config/device_list.hpp"
#include "config/utils.hpp"
#include "log/console.hpp"
#include "log/logging.hpp"
#include "ui/theme.hpp"

#include <QCloseEvent>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <spdlog/spdlog.h>

namespace lumora {

// The worker's link to the window. The worker's coroutine and its progress callbacks share
// ownership of it, so it can outlive the screen; once detached, further posts do nothing.
class StartupUiChannel {
public:
    explicit StartupUiChannel(StartupScreen* screen) : screen_(screen) {}

    // Runs `fn` on the UI thread unless the window is gone by then. A failure inside ends the
    // window's loop, as a failure inside the event loop would.
    void post(std::function<void(StartupScreen&)> fn) {
        // Held until the call is queued, so detach() cannot return, and the screen cannot be
        // destroyed, between the null check and invokeMethod.
        std::lock_guard lock(mutex_);
        if (!screen_)
            return;
        // The queued call runs later without the lock, so it uses this copy and not screen_. Qt
        // drops calls still queued for an object when that object is destroyed, which keeps the
        // raw pointer valid whenever the call runs.
        StartupScreen* screen = screen_;
        QMetaObject::invokeMethod(
            screen,
            [screen, fn = std::move(fn)] {
                try {
                    fn(*screen);
                } catch (const std::exception& e) {
                    console_line(fmt::format("Startup screen error: {}", e.what()));
                    // stop_flag halts the dot animation. Quitting without callback_info being set
                    // makes show_startup_screen fall back to its default results.
                    screen->stop_flag = true;
                    if (screen->loop_)
                        screen->loop_->quit();
                }
            },
            Qt::QueuedConnection);
    }

    // Must run on the UI thread before the screen goes away. It waits for a post in progress, and
    // later ones see null.
    void detach() {
        std::lock_guard lock(mutex_);
        screen_ = nullptr;
    }

private:
    std::mutex mutex_;
    // Not owned; null after detach(). Read and written under mutex_ once the worker has started.
    StartupScreen* screen_;
};

namespace {

constexpr int window_width = 500;
constexpr int window_height = 350;

using Progress = std::function<void(double value, const std::string& message)>;
namespace asio = boost::asio;

// A real wait, on the worker's own loop.
asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    // A zero or negative setting skips the timer altogether, so the phases follow each other
    // without delay.
    if (duration.count() <= 0)
        co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

std::string lower_case(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char holding a UTF-8 byte may have.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string update_result_text(const ReleaseInfo& info) {
    if (!info.error)
        return "Update check complete";
    // The error is matched as text, so case is folded first: "Connection refused" contains
    // "connection" and gives the offline message, while "HTTP 500" matches neither word and gives
    // the general failure message.
    const auto error = lower_case(*info.error);
    if (error.find("timeout") != std::string::npos || error.find("connection") != std::string::npos)
        return "Offline mode - using local version";
    return "Update check failed - continuing offline";
}

void warn_and_print(const std::string& line) {
    spdlog::warn("{}", line);
    console_line(line);
}

// The devices found, and the configured addresses whose device answered but refused the sign-in:
// those count as online, so the main window connects to them and says why they refuse.
struct QuickDiscovery {
    std::vector<DiscoveredDevice> found;
    std::vector<std::string> refused;
};

// Parameters are taken by value because a coroutine keeps its own copies in its frame; references
// could dangle once the caller's objects are gone while the scan is suspended.
asio::awaitable<QuickDiscovery> quick_discovery(StartupScreenSettings settings, Credentials account,
                                                std::vector<std::string> configured_ips,
                                                ProgressCallback progress) {
    // A supplied run_discovery replaces the network scan entirely, and its outcome carries no
    // refused addresses.
    if (settings.run_discovery)
        co_return QuickDiscovery{settings.run_discovery(account, configured_ips, progress), {}};
    // Networks the broadcast does not reach are probed too.
    for (auto& network : read_extra_networks(path_from_utf8(settings.config_path)))
        settings.discovery_settings.extra_networks.push_back(network);
    const TapoDiscovery discovery(account.username, account.password, settings.discovery_settings);
    QuickDiscovery outcome;
    outcome.found = co_await discovery.discover_devices("quick", progress, configured_ips);
    // Read after the scan has finished, from the same discovery object. Only the address is kept
    // here; the reason for the refusal is dropped.
    for (const auto& [ip, problem] : discovery.sign_in_refusals())
        outcome.refused.push_back(ip);
    co_return outcome;
}

// Maps each address to whether a device answered there. A missing config file, missing credentials
// or an empty device list gives an empty map, which differs from a map of false entries: nothing
// was scanned. Exceptions are caught here, so a failed scan does not stop the worker's later
// phases.
asio::awaitable<DiscoveryResults> discover_on_startup(StartupScreenSettings settings,
                                                      Progress progress) {
    DiscoveryResults results;
    try {
        const auto config_path = path_from_utf8(settings.config_path);
        Json config;
        try {
            config = read_json_object(config_path);
        } catch (const ConfigError& e) {
            // Only an absent file is an ordinary case. Other config errors go on to the outer
            // handler, which logs them as a discovery failure.
            if (e.kind() != ConfigError::Kind::missing)
                throw;
            warn_and_print("WARNING: Config.json not found - skipping device discovery");
            co_return DiscoveryResults{};
        }
        const auto account = load_credentials(config_path, settings.credential_store);
        if (account.username.empty() || account.password.empty()) {
            warn_and_print("WARNING: No Tapo credentials - skipping device discovery");
            co_return DiscoveryResults{};
        }
        // Taken before the config is rewritten below, so for a device that changed address the old
        // one is still in this list and is reported as false, unless it refused the sign-in, next
        // to the new one as true.
        const auto current_ips = configured_ips(config);
        if (current_ips.empty()) {
            warn_and_print("WARNING: No devices in config - skipping discovery");
            co_return DiscoveryResults{};
        }

        progress(75, "Starting device discovery...");
        spdlog::info("Starting discovery for {} IPs", current_ips.size());
        const ProgressCallback on_progress = [progress](int current, int total, double percentage,
                                                        const std::string& status) {
            spdlog::info("Discovery progress: {}/{} ({:.1f}%) - {}", current, total, percentage,
                         status);
            // Maps the scan's 0 to 100 percent onto the bar's stretch from 75 to 90: 40 percent
            // gives 75 + 6 = 81, and 100 percent gives 90, where the next phase carries on.
            progress(75 + percentage * 0.15, progress_text(current, total, status));
        };
        auto discovery = quick_discovery(settings, account, current_ips, on_progress);
        const auto [found, refused] = co_await std::move(discovery);
        spdlog::info("Discovery completed, found {} devices", found.size());

        if (!found.empty()) {
            progress(90, fmt::format("Discovery complete: {} devices found", found.size()));
            StartupScreen::_update_config_with_discoveries(settings.config_path, found);
            console_line(fmt::format("Found {} devices during startup", found.size()));
            for (const auto& device : found)
                results[device.ip] = true;
        } else {
            progress(90, "Discovery complete: No devices found");
            console_line("WARNING: No devices found during startup discovery");
        }
        // Refusals count only for configured addresses; a refusing device elsewhere on the network
        // is left out of the results.
        for (const auto& ip : refused)
            if (std::find(current_ips.begin(), current_ips.end(), ip) != current_ips.end())
                results[ip] = true;
        // try_emplace leaves existing entries alone, so it must come after the true entries. With
        // configured addresses A, B and C, A found and B refusing, the map ends as A true, B true,
        // C false.
        for (const auto& ip : current_ips)
            results.try_emplace(ip, false);
    } catch (const std::exception& e) {
        spdlog::error("ERROR: Startup device discovery error: {}", e.what());
        log_failure_details("Discovery exception details:", e);
        console_line(fmt::format("WARNING: Startup device discovery error: {}", e.what()));
        // Results gathered before the failure are discarded, so the caller gets either a full map
        // or an empty one.
        co_return DiscoveryResults{};
    }
    co_await pause(settings.discovery_end_pause);
    co_return results;
}

// What the worker hands to the screen: its result, and whether to hold the update message.
struct WorkerOutcome {
    StartupResult result;
    bool hold_update_message = false;
};

// Runs the phases in order on the background thread, moving the bar through 10, 30, 70, 75, 90 and
// 100. Settings are copied and the channel is shared, so the coroutine does not depend on the
// screen's lifetime.
asio::awaitable<WorkerOutcome> loading_worker(StartupScreenSettings settings,
                                              std::shared_ptr<StartupUiChannel> ui) {
    const Progress progress = [ui](double value, const std::string& message) {
        ui->post(
            [value, message](StartupScreen& screen) { screen.update_progress(value, message); });
    };
    WorkerOutcome outcome;
    std::string failure;
    try {
        spdlog::info("Loading worker started");
        spdlog::info("Phase 1: Initializing...");
        progress(10, "Initializing LUMORA...");
        co_await pause(settings.initializing_pause);

        spdlog::info("Phase 2: Checking for updates...");
        progress(30, "Checking for updates...");
        co_await pause(settings.checking_pause);
        const UpdateChecker::ProgressCallback message = [ui](const std::string& text) {
            ui->post([text](StartupScreen& screen) { screen.update_message(text); });
        };
        // Blocks this loop's thread, which is the worker's alone.
        auto [available, info] = settings.check_for_updates(message);
        // Stored as soon as it is known: if a later phase throws, the outcome returned after the
        // error message still carries the update result.
        outcome.result.update_available = available;
        outcome.result.update_info = std::move(info);
        progress(70, update_result_text(outcome.result.update_info));
        co_await pause(settings.update_result_pause);

        spdlog::info("Phase 3: Starting device discovery phase...");
        progress(75, "Scanning network for devices...");
        outcome.result.discovery_results = co_await discover_on_startup(settings, progress);
        spdlog::info("Phase 3: Device discovery phase completed");

        spdlog::info("Phase 4: Loading components...");
        progress(90, "Loading device controller...");
        co_await pause(settings.controller_pause);
        progress(100, "Ready to launch!");
        co_await pause(settings.ready_pause);

        // The update message is held only for an update that was found without an error; otherwise
        // the screen closes straight after the ready pause.
        outcome.hold_update_message =
            outcome.result.update_available && !outcome.result.update_info.error;
        co_return outcome;
    } catch (const std::exception& e) {
        spdlog::error("ERROR: Loading worker error: {}", e.what());
        log_failure_details("Loading worker exception details:", e);
        // The text is copied because the exception ends with this handler, while the message is
        // shown after it.
        failure = e.what();
    }
    // co_await is not allowed inside a handler.
    progress(100, fmt::format("Error: {}", failure));
    co_await pause(settings.error_pause);
    outcome.hold_update_message = false;
    co_return outcome;
}

// Fills only what the caller left unset, so a supplied path or update check is kept. It runs
// before the worker copies the settings, which is why loading_worker can call check_for_updates
// without testing it.
StartupScreenSettings with_defaults(StartupScreenSettings settings) {
    if (settings.config_path.empty())
        settings.config_path = get_config_path();
    if (!settings.check_for_updates) {
        settings.check_for_updates = [](const UpdateChecker::ProgressCallback& progress) {
            return shared_update_checker().check_for_updates(progress);
        };
    }
    return settings;
}

// The tone picks the label's colour in the window's sheet: white unless "accent" or "muted".
QLabel* make_label(const QString& text, int point_size, bool bold, const char* tone,
                   QWidget* parent) {
    // The parent owns the label and deletes it, so callers keep plain pointers.
    auto* label = new QLabel(text, parent);
    label->setFont(ui_font(point_size, bold));
    label->setProperty("tone", tone);
    return label;
}

} // namespace

// The order counts: the channel must exist before the worker that receives it, and the widgets are
// in place before progress can arrive. An exception is logged and passed on to
// show_startup_screen.
StartupScreen::StartupScreen(StartupScreenSettings settings)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      settings_(with_defaults(std::move(settings))) {
    try {
        setWindowTitle("LUMORA");
        set_window_icon();
        setObjectName("startupScreen");
        setAttribute(Qt::WA_StyledBackground, true);
        setStyleSheet(light_window_style_sheet());

        const auto screen = QGuiApplication::primaryScreen()->geometry();
        setFixedSize(window_width, window_height);
        // Centres the window by its fixed size: on a 1920 by 1080 screen it lands at (1920 - 500)
        // / 2 = 710 and (1080 - 350) / 2 = 365.
        move((screen.width() - window_width) / 2, (screen.height() - window_height) / 2);

        build_widgets();
        channel_ = std::make_shared<StartupUiChannel>(this);
        start_loading_worker();

        dot_timer_ = new QTimer(this);
        connect(dot_timer_, &QTimer::timeout, this, [this] { animate_dots(); });
        dot_timer_->start(settings_.dot_interval);
    } catch (const std::exception& e) {
        spdlog::error("ERROR: StartupScreen initialization failed: {}", e.what());
        log_failure_details("StartupScreen init exception:", e);
        // The destructor does not run when a constructor throws, so the worker, if already
        // started, must be cut off from the half-built screen here.
        if (channel_)
            channel_->detach();
        throw;
    }
}

// Detaches first, while the object is still whole; members and the QWidget base are destroyed only
// after this body.
StartupScreen::~StartupScreen() {
    if (channel_)
        channel_->detach();
}

// The icon is optional: each failure logs a warning and leaves the window without it. The
// error_code overload keeps the file test from throwing.
void StartupScreen::set_window_icon() {
    const auto icon_path = get_icon_path();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path_from_utf8(icon_path), ec)) {
        spdlog::warn("⚠️ Startup screen: Icon file not found");
        return;
    }
    const QIcon icon = window_icon();
    if (icon.isNull()) {
        spdlog::warn("⚠️ Failed to set startup screen icon: cannot read {}", icon_path);
        return;
    }
    setWindowIcon(icon);
    spdlog::info("🎨 Startup screen icon set: {}", icon_path);
}

void StartupScreen::build_widgets() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(0);

    title_label = make_label("LUMORA", 32, true, "plain", this);
    title_label->setAlignment(Qt::AlignCenter);
    layout->addWidget(title_label);
    layout->addSpacing(30);

    progress_bar = new QProgressBar(this);
    progress_bar->setRange(0, 100);
    progress_bar->setValue(0);
    progress_bar->setTextVisible(false);
    progress_bar->setFixedSize(450, 18);
    layout->addWidget(progress_bar, 0, Qt::AlignHCenter);
    layout->addSpacing(15);

    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    row->addStretch(1);
    message_label = make_label(QString::fromStdString(progress_message), 12, false, "plain", this);
    row->addWidget(message_label);
    dots_label = make_label("", 12, true, "accent", this);
    // Room for three dots, so the message does not shift as they come and go.
    dots_label->setMinimumWidth(dots_label->fontMetrics().horizontalAdvance("...") + 2);
    row->addWidget(dots_label);
    row->addStretch(1);
    layout->addLayout(row);
    layout->addSpacing(20);
    layout->addStretch(1);

    footer_label =
        make_label("Made with love for Windows + Tapo community", 8, false, "muted", this);
    footer_label->setAlignment(Qt::AlignCenter);
    layout->addWidget(footer_label);
    layout->addSpacing(5);
    version_label =
        make_label(QString::fromStdString(shared_version_manager().get_version_info_formatted()), 9,
                   true, "accent", this);
    version_label->setAlignment(Qt::AlignCenter);
    layout->addWidget(version_label);
}

void StartupScreen::start_loading_worker() {
    // The loop's thread is detached: a slow update check must never keep the program alive.
    worker_loop_ = std::make_unique<BackgroundLoop>();
    // The completion handler calls _finish whether or not the worker succeeded. With a failed
    // outcome it passes an empty result, so the screen still completes instead of waiting forever.
    run_then(
        this, worker_loop_->executor(), loading_worker(settings_, channel_),
        [this](AsyncOutcome<WorkerOutcome> outcome) {
            if (outcome.ok())
                _finish(std::move(outcome.value().result), outcome.value().hold_update_message);
            else
                _finish(StartupResult{}, false);
        },
        std::chrono::milliseconds(0));
}

// Blocks the caller until the loading ends, by running a nested event loop that delivers the
// queued progress calls and timers. If a result is already stored, it returns at once, since
// nothing would be left to quit the loop.
void StartupScreen::show() {
    QWidget::show();
    raise();
    if (callback_info)
        return;
    QEventLoop loop;
    loop_ = &loop;
    loop.exec();
    // Cleared because the loop is a local object; complete_loading and the channel test this
    // pointer before they call quit().
    loop_ = nullptr;
}

void StartupScreen::update_progress(double value, const std::string& message) {
    progress_value = value;
    progress_message = message;
    // The bar takes whole numbers, so the fraction is cut off: 78.9 shows as 78, while
    // progress_value keeps the exact figure.
    if (progress_bar)
        progress_bar->setValue(static_cast<int>(value));
    if (message_label)
        message_label->setText(QString::fromStdString(message));
}

// Changes the text and leaves the bar where it is, for the update checker's own messages during
// the check.
void StartupScreen::update_message(const std::string& message) {
    progress_message = message;
    if (message_label)
        message_label->setText(QString::fromStdString(message));
}

void StartupScreen::animate_dots() {
    if (stop_flag) {
        if (dot_timer_)
            dot_timer_->stop();
        return;
    }
    // The counter modulo 4 gives the number of dots, so the label cycles through none, one, two
    // and three and then starts again.
    if (dots_label)
        dots_label->setText(QString(dot_counter % 4, QChar('.')));
    ++dot_counter;
}

// Takes over the worker's outcome and either completes at once or first shows the new version for
// update_message_hold. The event loop keeps running during the hold, so the window stays
// responsive.
void StartupScreen::_finish(StartupResult result, bool hold_update_message) {
    update_available = result.update_available;
    update_info = std::move(result.update_info);
    discovery_results = std::move(result.discovery_results);
    if (!hold_update_message) {
        complete_loading();
        return;
    }
    const auto version = update_info.version.empty() ? "Unknown" : update_info.version;
    update_progress(100, "Update available: v" + version);
    // Precise: a coarse timer may end the announced two seconds up to 5 % early.
    QTimer::singleShot(settings_.update_message_hold, Qt::PreciseTimer, this,
                       [this] { complete_loading(); });
}

// Saves the position under user_preferences.startup_window in the config. A failure is only
// printed, because a lost position must not stop the start-up.
void StartupScreen::_store_window_position() {
    try {
        const int x = pos().x();
        const int y = pos().y();
        update_json_object(path_from_utf8(settings_.config_path), [x, y](Json& config) {
            // Indexing creates a missing key as null, and a value of another type, such as a
            // number, cannot take named members. Both are replaced with an empty object; an
            // existing object keeps its other keys.
            auto& preferences = config["user_preferences"];
            if (!preferences.is_object())
                preferences = Json::object();
            auto& startup_window = preferences["startup_window"];
            if (!startup_window.is_object())
                startup_window = Json::object();
            startup_window["x"] = x;
            startup_window["y"] = y;
        });
    } catch (const std::exception& e) {
        console_line(fmt::format("Failed to save startup window position: {}", e.what()));
    }
}

// Ends the screen from the UI thread. The result is stored before the loop is told to quit,
// because show_startup_screen reads callback_info as soon as show() returns.
void StartupScreen::complete_loading() {
    stop_flag = true;
    _store_window_position();
    try {
        callback_info = StartupResult{update_available, update_info, discovery_results};
        // From here on closeEvent accepts a close request; until then a user's attempt to close
        // the window is ignored.
        completing_ = true;
        hide();
    } catch (const std::exception& e) {
        console_line(fmt::format("Error completing startup: {}", e.what()));
        stop_flag = true;
    }
    if (loop_)
        loop_->quit();
}

void StartupScreen::closeEvent(QCloseEvent* event) {
    // Only completion ends the screen.
    if (completing_)
        event->accept();
    else
        event->ignore();
}

// Merges the scan's finds into the config and the saved_devices.json beside it, and prints each
// change. Returns true only when the merge wrote something; a failure is printed and gives false,
// so discovery results survive a config that cannot be updated. The start-up scan calls it on the
// worker's thread, so it must not touch widgets.
bool StartupScreen::_update_config_with_discoveries(const std::string& config_path,
                                                    const std::vector<DiscoveredDevice>& found) {
    try {
        std::vector<FoundDevice> devices;
        // The flag is true only for a device whose proof is of the account kind; other kinds of
        // proof are passed to the merge as false.
        for (const auto& device : found)
            devices.push_back({to_json(device), device.proof == tapo::AccountProof::account});
        const auto path = path_from_utf8(config_path);
        const auto merge =
            merge_found_devices(path, path.parent_path() / "saved_devices.json", devices);
        for (const auto& change : merge.changes) {
            switch (change.kind) {
            case ListChange::Kind::moved:
                console_line(fmt::format("Device IP changed: {} {} -> {}", change.name,
                                         change.old_ip, change.ip));
                break;
            case ListChange::Kind::added:
                console_line(fmt::format("New device found: {} ({})", change.name, change.ip));
                break;
            case ListChange::Kind::dropped:
                console_line(fmt::format("Second entry of a device removed: {} ({})", change.name,
                                         change.ip));
                break;
            }
        }
        if (merge.written)
            console_line("Config updated with device changes");
        return merge.written;
    } catch (const std::exception& e) {
        console_line(fmt::format("ERROR: Config update error: {}", e.what()));
        return false;
    }
}

// Calls the callback once, with the screen's result or with defaults if the screen failed or ended
// without one. It returns only after the callback has returned.
void show_startup_screen(const StartupCompletion& completion_callback,
                         StartupScreenSettings settings) {
    bool called = false;
    try {
        spdlog::info("🚀 Creating StartupScreen instance...");
        spdlog::info("Runtime version: {}", runtime_version());
        auto screen = std::make_unique<StartupScreen>(std::move(settings));
        spdlog::info("✅ StartupScreen created, showing window...");
        screen->show();
        spdlog::info("✅ StartupScreen mainloop ended");
        // Copied, because the screen that holds it is destroyed before the callback runs.
        const auto info = screen->callback_info;
        try {
            screen.reset();
        } catch (...) {
            // The result is what matters now.
        }
        // Set before the callback, so an exception from the callback itself is passed on. Without
        // it, the handler below would take it for a screen failure and call the callback a second
        // time.
        called = true;
        if (info) {
            completion_callback(info->update_available, info->update_info, info->discovery_results);
        } else {
            spdlog::warn("No callback info found, using defaults");
            completion_callback(false, ReleaseInfo{}, DiscoveryResults{});
        }
    } catch (const std::exception& e) {
        if (called)
            throw;
        spdlog::error("❌ Failed to show startup screen: {}", e.what());
        log_failure_details("Startup screen exception:", e);
        console_line(fmt::format("Failed to show startup screen: {}", e.what()));
        completion_callback(false, ReleaseInfo{}, DiscoveryResults{});
    }
}

std::string runtime_version() {
    // qVersion() gives the Qt library loaded at run time, while the compiler part is fixed when
    // the program is built. Clang is tested first because it also defines __GNUC__.
    std::string text = std::string("Qt ") + qVersion();
#if defined(__clang__)
    text += ", Clang " __clang_version__;
#elif defined(__GNUC__)
    text += ", GCC " __VERSION__;
#elif defined(_MSC_VER)
    text += ", MSVC " + std::to_string(_MSC_VER);
#endif
    return text;
}

// True for a ReleaseInfo with nothing filled in, such as the default one passed on when the screen
// fails. One that holds only an error is not empty.
bool is_empty_release_info(const ReleaseInfo& info) {
    return !info.error && info.version.empty() && info.name.empty() && info.download_url.empty() &&
           info.notes.empty() && info.release_date.empty() && info.build.empty();
}

} // namespace lumora
