#pragma once
// LumoraGUI: the main window. One class; its facets live in one source file each (shell,
// preferences, background loop, selection, device loading, control panel, mini mode, update
// dialog).
#include "config/config_file.hpp"
#include "devices/lumora_controller.hpp"
#include "ui/async_task.hpp"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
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
class QWidget;

namespace lumora {

class DeviceCard;
class UpdateDialog;
struct ReleaseInfo;

struct Rgb {
    int red = 0;
    int green = 0;
    int blue = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// One colour-temperature preset of the control panel.
struct KelvinPreset {
    int kelvin;
    const char* name;
    Rgb rgb;
};

// Makes the controller for a window (and again on every forced reload).
using ControllerFactory = std::function<std::shared_ptr<LumoraController>()>;

struct LumoraGUIOptions {
    ControllerFactory make_controller; // default: a controller on the default config file
    std::string config_path;           // default: get_config_path()
    std::chrono::milliseconds first_loading_delay{1000};
};

class LumoraGUI : public QObject {
public:
    LumoraGUI(QWidget* root, DiscoveryResults discovery_results = {},
              LumoraGUIOptions options = {});
    ~LumoraGUI() override;
    LumoraGUI(const LumoraGUI&) = delete;
    LumoraGUI& operator=(const LumoraGUI&) = delete;

    // Where device work runs (with run_then), and the controller it goes to.
    boost::asio::any_io_executor background_executor() const;
    std::shared_ptr<LumoraController> current_controller() const { return controller; }

    // Preferences and placement.
    void load_user_preferences();
    void save_user_preferences();
    void update_brightness_preference(int brightness);
    void load_window_position();
    void save_window_position();
    void on_window_close();

    // Building the window.
    void setup_ui();
    QWidget* create_header(QWidget* parent);
    QWidget* create_devices_area(QWidget* parent);
    void set_category_filter(const std::string& category);
    void run();

    // Device loading.
    void initialize_controller();
    void refresh_devices(bool preserve_selections = false);
    void force_refresh_from_config();
    void _delayed_initialize();
    static boost::asio::awaitable<bool>
    _reinitialize_controller(std::shared_ptr<LumoraController> current);
    void open_device_manager();
    void _on_device_manager_closed();
    bool should_show_device(const DeviceStatus& status) const;
    std::map<std::string, bool> store_selections() const;
    void restore_selections(const std::map<std::string, bool>& selections);

    // Selection bookkeeping (the select-all button of the status row).
    void on_device_selection_change();
    void update_selection_count();
    void toggle_all_selection();
    std::vector<DeviceCard*> get_selected_cards() const;

    DeviceCard* card_for(const std::string& ip) const;
    void set_status(const QString& text, const QString& role);

    // Control panel and bulk commands.
    static const std::array<KelvinPreset, 9> KELVIN_TO_RGB;
    static Rgb kelvin_to_rgb(int kelvin);
    static std::string darken_color(const std::string& hex_color);
    QWidget* create_control_panel(QWidget* parent);
    QWidget* create_kelvin_color_panel(QWidget* parent);
    void add_kelvin_hover_effect(QPushButton* button);
    void update_brightness_label();
    void turn_selected_on();
    void turn_selected_off();
    void apply_brightness();
    void apply_kelvin_color(int kelvin, const std::string& name);
    void choose_custom_color();

    // Mini mode: entering puts a MiniMode panel ("miniPanel") over the hidden normal layout,
    // leaving destroys it and builds the normal layout anew.
    void toggle_mini_mode();
    void switch_to_mini_mode();
    void switch_to_normal_mode();

    // Update notification.
    void show_update_notification(const ReleaseInfo& update_info);
    UpdateDialog* _create_update_dialog(const ReleaseInfo& update_info);
    void _center_dialog(QWidget* dialog, int width, int height);
    void _handle_update_download(QDialog* dialog, const std::string& download_url);

    // State (names as the rest of the program refers to them).
    QPointer<QWidget> root;
    std::shared_ptr<LumoraController> controller;
    std::vector<std::pair<std::string, std::unique_ptr<DeviceCard>>> device_cards;
    bool mini_mode = false;
    std::string normal_size = "1400x900";
    bool devices_loaded = false;
    DiscoveryResults discovery_results;
    std::string config_path;
    std::string current_category = "All";
    QPointer<QWidget> device_manager_window;
    int last_brightness = 75;
    Json window_prefs = Json::object();

    // Widgets kept for later updates.
    QPointer<QWidget> main_frame;
    QPointer<QLabel> status_label;
    QPointer<QPushButton> select_toggle_btn;
    QPointer<QPushButton> mini_btn;
    QPointer<QPushButton> device_manager_btn;
    QPointer<QPushButton> refresh_btn;
    std::map<std::string, QPointer<QPushButton>> category_buttons;
    QPointer<QScrollArea> cards_canvas;
    QPointer<QFrame> cards_container;
    // The right-hand column of the content area, where the control panel sits.
    QPointer<QBoxLayout> control_panel_column;

    // Control panel.
    QPointer<QLabel> brightness_value_label;
    QPointer<QSlider> brightness_scale;
    QPointer<QPushButton> turn_on_btn;
    QPointer<QPushButton> turn_off_btn;
    QPointer<QPushButton> apply_brightness_btn;
    QPointer<QPushButton> custom_color_btn;
    std::map<int, QPointer<QPushButton>> kelvin_buttons;

    // Update notification. Hands the download address to the desktop; replaceable in tests,
    // where no browser may start.
    std::function<bool(const QUrl&)> open_url_in_browser;
    QPointer<UpdateDialog> update_dialog;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct BulkCommand;
    struct BulkRun;
    void switch_selected(bool on);
    void run_bulk(BulkCommand command);
    void finish_bulk(const std::shared_ptr<BulkRun>& run);
    void set_commands_busy(QPushButton* started_by, const QString& busy_text);

    // Cards that follow the devices.
    void watch_connections(const std::shared_ptr<LumoraController>& target);
    void on_device_connected(const std::shared_ptr<LumoraController>& source,
                             const std::string& ip);
    void update_card_from_device(const std::string& ip);
    void schedule_refresh();
    void show_devices(const StatusMap& status_map, bool preserve_selections,
                      std::uint64_t read_started);
    void show_device_counts();
    void after_initialization(const QString& text, const QString& role);
    void on_card_power_request(DeviceCard* card, bool on);
    DeviceCard* add_card(const std::string& ip, const DeviceStatus& status, bool online);
    void apply_styles();
    void style_category_buttons();
    void clear_cards();
    QGridLayout* cards_grid() const;
    bool handle_wheel(QObject* watched, QEvent* event);
    std::shared_ptr<LumoraController> make_controller() const;

    LumoraGUIOptions options_;
    std::unique_ptr<BackgroundLoop> background_;
    const QEvent* last_wheel_event_ = nullptr;
    // Orders status readings: a reading older than what a card already shows is not shown.
    std::uint64_t reading_clock_ = 0;
    std::uint64_t last_map_started_ = 0;
    std::map<std::string, std::uint64_t> card_read_at_;
    StatusMap last_status_map_;
    bool refresh_scheduled_ = false;
    // Devices that connected before the grid existed: read again once it does.
    std::vector<std::string> connected_before_grid_;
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
