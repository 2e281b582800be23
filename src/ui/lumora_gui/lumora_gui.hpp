#pragma once
// LumoraGUI: the main window. One class; its facets live in one source file each (shell,
// preferences, background loop, selection, device loading).
#include "config/config_file.hpp"
#include "devices/lumora_controller.hpp"

#include <QObject>
#include <QPointer>
#include <QString>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QBoxLayout;
class QFrame;
class QGridLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QWidget;

namespace lumora {

class DeviceCard;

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

    // Runs the operation on the background loop and waits at most async_wait_limit for it:
    // its result, its error rethrown, or nothing (logged) while it runs on.
    template <class T>
    std::optional<T> run_async(boost::asio::awaitable<T> operation);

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

    // State (names as the rest of the program refers to them).
    QPointer<QWidget> root;
    std::shared_ptr<LumoraController> controller;
    std::vector<std::pair<std::string, std::unique_ptr<DeviceCard>>> device_cards;
    bool mini_mode = false;
    std::string normal_size = "1400x900";
    int mini_base_height = 80;
    int mini_width = 320;
    bool devices_loaded = false;
    DiscoveryResults discovery_results;
    std::string config_path;
    std::string current_category = "All";
    QPointer<QWidget> device_manager_window;
    int last_brightness = 75;
    Json window_prefs = Json::object();
    std::shared_ptr<boost::asio::io_context> loop;
    std::chrono::milliseconds async_wait_limit{2000};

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

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    static void _run_async_loop(std::shared_ptr<boost::asio::io_context> loop);
    void start_background_loop();
    void apply_styles();
    void style_category_buttons();
    void clear_cards();
    QGridLayout* cards_grid() const;
    bool handle_wheel(QObject* watched, QEvent* event);
    std::shared_ptr<LumoraController> make_controller() const;

    LumoraGUIOptions options_;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    const QEvent* last_wheel_event_ = nullptr;
};

// Keeps the controller alive for as long as one of its operations runs: a forced reload may
// drop the window's reference while an operation that outlived its wait is still running.
template <class T>
boost::asio::awaitable<T> keep_alive(std::shared_ptr<LumoraController> owner,
                                     boost::asio::awaitable<T> operation) {
    (void)owner;
    co_return co_await std::move(operation);
}

void log_async_timeout();

template <class T>
std::optional<T> LumoraGUI::run_async(boost::asio::awaitable<T> operation) {
    auto future = boost::asio::co_spawn(*loop, std::move(operation), boost::asio::use_future);
    if (future.wait_for(async_wait_limit) != std::future_status::ready) {
        log_async_timeout();
        return std::nullopt;
    }
    return future.get();
}

} // namespace lumora
