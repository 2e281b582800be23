#pragma once
// LumoraGUI: the main window. One class; its facets live in one source file each (shell,
// preferences, background loop, selection, device loading, control panel, mini mode, update
// dialog).
#include "config/config_file.hpp"
#include "devices/lumora_controller.hpp"
#include "devices/tapo_discovery.hpp"
#include "ui/async_task.hpp"
#include "ui/latest_value_sender.hpp"
#include "ui/lumora_gui/device_liveness.hpp"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QBoxLayout;
class QDialog;
class QFrame;
class QGridLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QSlider;
class QTimer;

namespace lumora {

struct Credentials;
class ControlPanel;
class DeviceCard;
class DeviceGrid;
class UpdateDialog;
struct ReleaseInfo;

// Makes the controller for a window (and again on every forced reload).
using ControllerFactory = std::function<std::shared_ptr<LumoraController>()>;

struct LumoraGUIOptions {
    ControllerFactory make_controller; // default: a controller on the default config file
    std::string config_path;           // default: get_config_path()
    std::chrono::milliseconds first_loading_delay{1000};
    // A device not reached this long into the first loading is shown offline (the bound of one
    // device's status read); it turns real if it connects later.
    std::chrono::milliseconds connect_wait{1500};
    // Trying absent devices again and reading the devices' state while the window is shown.
    LivenessSettings liveness;
    // Where the window looks for a configured device that answers at a new address (the host's
    // own networks in the program). Absent: it does not look.
    std::optional<DiscoverySettings> follow_moved_devices;
    // Asks the user for the account again, saying why; true once new credentials are stored.
    // Called when every device that answered rejected the stored password. Absent: not asked.
    std::function<bool(const std::string& reason)> ask_for_credentials;
};

// The window: a header with the status line, the category bar, the device grid and the control
// panel, or the mini-mode panel in their place. It owns the controller and the background loop
// and connects its parts' requests to them.
class LumoraGUI : public QObject {
public:
    LumoraGUI(QWidget* root, DiscoveryResults discovery_results = {},
              LumoraGUIOptions options = {});
    ~LumoraGUI() override;
    LumoraGUI(const LumoraGUI&) = delete;
    LumoraGUI& operator=(const LumoraGUI&) = delete;

    // Where device work runs (with run_then), and the controller it goes to.
    boost::asio::any_io_executor background_executor() const;
    std::shared_ptr<LumoraController> current_controller() const { return m_controller; }
    QWidget* root_window() const { return m_root; }
    const std::string& config_path() const { return m_config_path; }
    int last_brightness() const { return m_last_brightness; }
    bool is_mini_mode() const { return m_mini_mode; }

    // Preferences and placement.
    void load_user_preferences();
    void save_user_preferences();
    // Takes the value at once; the file is written off the UI thread, the newest value last.
    void update_brightness_preference(int brightness);
    void load_window_position();
    void save_window_position();
    void on_window_close();

    void set_category_filter(const std::string& category);
    void run();

    // Device loading.
    void initialize_controller();
    // Points the window at another controller as it stands, without initialising it.
    void replace_controller(std::shared_ptr<LumoraController> controller);
    void refresh_devices(bool preserve_selections = false);
    // user_asked: the Refresh button, the user's own act (devices that refused the sign-in are
    // asked once more); the device manager's change notices leave it false.
    void force_refresh_from_config(bool user_asked = false);
    void open_device_manager();
    QWidget* device_manager() const { return m_device_manager_window; }

    // Mini mode: entering puts a MiniMode panel ("miniPanel") over the hidden normal layout,
    // leaving destroys it and builds the normal layout anew.
    void toggle_mini_mode();

    // Update notification. The opener hands the download address to the desktop; tests
    // replace it, as no browser may start there.
    void show_update_notification(const ReleaseInfo& update_info);
    void set_url_opener(std::function<bool(const QUrl&)> opener);
    UpdateDialog* update_dialog() const;
    // Centres a dialog of the given size on its screen.
    void _center_dialog(QWidget* dialog, int width, int height);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Building the window.
    void setup_ui();
    QWidget* create_header(QWidget* parent);
    QWidget* create_devices_area(QWidget* parent);
    QWidget* create_control_panel(QWidget* parent);
    void apply_styles();
    // The default size, fitted to the screen: the fallback for a placement that cannot be read.
    void fit_default_size();
    void style_category_buttons();
    void set_status(const QString& text, const QString& role);
    void update_selection_count();

    // Device loading.
    void _delayed_initialize(bool user_asked = false);
    static boost::asio::awaitable<bool>
    _reinitialize_controller(std::shared_ptr<LumoraController> current, bool user_asked = false);
    void _on_device_manager_closed();
    void show_device_manager(const Credentials& credentials);
    void watch_connections(const std::shared_ptr<LumoraController>& target);
    void on_device_connected(const std::shared_ptr<LumoraController>& source,
                             const std::string& ip);
    void update_card_from_device(const std::string& ip);
    void identify_saved_record(const std::string& ip);
    // A configured device the window cannot reach may answer at a new address: a search, and a
    // reload when an entry moved.
    void find_moved_devices(std::function<void()> done);
    void schedule_refresh();
    // Reads the status map into the grid; `done` runs when the read has ended, whatever came.
    void read_status_map(bool preserve_selections, std::function<void(bool missing)> done);
    // The periodic read: the grid's cards, or mini mode's rows.
    void read_devices_quietly(std::function<void(bool missing)> done);
    // Hands the controller to the liveness watch once its initialisation has really ended (the
    // window stops waiting for it after two seconds; it may go on much longer).
    template <class T>
    boost::asio::awaitable<T> watch_when_done(std::shared_ptr<LumoraController> target,
                                              boost::asio::awaitable<T> initialisation);
    void on_devices_shown();
    void show_cards_while_connecting();
    void end_connecting();
    void after_initialization(const QString& text, const QString& role);
    // After a loading: asks for the account when every device that answered rejected the
    // password, and tells once per start which devices have third-party access off.
    void check_sign_in();
    void on_card_power_request(const std::string& ip, bool on);
    std::shared_ptr<LumoraController> make_controller() const;

    // Mini mode.
    void switch_to_mini_mode();
    void switch_to_normal_mode();
    // The open panel reads the current controller's devices again (nothing without a panel).
    void refresh_mini_panel();

    // Update notification.
    UpdateDialog* _create_update_dialog(const ReleaseInfo& update_info);
    void _handle_update_download(QDialog* dialog, const std::string& download_url);
    void _skip_version(QDialog* dialog, const std::string& version);
    bool _version_skipped(const std::string& version) const;

    QPointer<QWidget> m_root;
    std::shared_ptr<LumoraController> m_controller;
    bool m_mini_mode = false;
    std::string m_normal_size = "1400x900";
    DiscoveryResults m_discovery_results;
    std::string m_config_path;
    QPointer<QWidget> m_device_manager_window;
    bool m_reading_manager_credentials = false;
    int m_last_brightness = 75;
    Json m_window_prefs = Json::object();
    // The normal window's position and size while mini mode shows the small panel instead.
    QRect m_normal_placement;
    // Closing runs once: quitting the application offers the window a close event again.
    bool m_closed = false;

    QPointer<QWidget> m_main_frame;
    QPointer<QLabel> m_status_label;
    QPointer<QPushButton> m_select_toggle_btn;
    QPointer<QPushButton> m_mini_btn;
    QPointer<QPushButton> m_device_manager_btn;
    QPointer<QPushButton> m_refresh_btn;
    std::map<std::string, QPointer<QPushButton>> m_category_buttons;
    // The grid's category; it outlives the grid, which leaving mini mode builds anew.
    std::string m_category = "All";
    QPointer<DeviceGrid> m_grid;
    QPointer<ControlPanel> m_control_panel;
    // The right-hand column of the content area, where the control panel sits.
    QPointer<QBoxLayout> m_control_panel_column;

    std::function<bool(const QUrl&)> m_open_url_in_browser;
    QPointer<UpdateDialog> m_update_dialog;

    LumoraGUIOptions m_options;
    std::unique_ptr<BackgroundLoop> m_background;
    // Sliders' brightness: one command per device at a time, the newest value next.
    std::shared_ptr<LatestValueSender<CommandResult>> m_brightness_sender;
    // Preference writes wait for no device, and no device for them.
    std::unique_ptr<BackgroundLoop> m_file_loop;
    std::unique_ptr<LatestValueSender<void>> m_preference_writer;
    QPointer<DeviceLiveness> m_liveness;
    bool m_devices_loaded = false;
    std::uint64_t m_loading_round = 0;
    // The first loading runs: every configured device has its card before it answers.
    bool m_refresh_scheduled = false;
    // A loading ended: its first reading decides whether to ask for the account again.
    bool m_sign_in_check_due = false;
    bool m_asking_for_credentials = false;
    bool m_told_access_off = false;
    // Devices that connected before the grid showed any: read again once it does.
    std::vector<std::string> m_connected_before_grid;
    // The forced reload that runs, from its start until its initialisation has ended (past the
    // window's wait too); the number tells a later reload's end from its own.
    struct Reload {
        std::uint64_t number = 0;
        bool running = false;
        bool user_asked = false;
        bool initialising = false;
    } m_reload;
};

// Keeps the controller alive for as long as one of its operations runs: a forced reload may
// drop the window's reference while an operation that outlived its wait is still running.
template <class T>
boost::asio::awaitable<T> keep_alive(std::shared_ptr<LumoraController> owner,
                                     boost::asio::awaitable<T> operation) {
    (void)owner;
    co_return co_await std::move(operation);
}

} // namespace lumora
