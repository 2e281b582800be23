#pragma once
// The device manager: the saved device list with its status probe, the network scan and its
// results window, manual add, rename and delete, and keeping config.json in step.
#include "config/config_file.hpp"
#include "config/credentials.hpp"
#include "devices/tapo_discovery.hpp"

#include <QPointer>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QTreeWidget;

namespace lumora {

class LumoraGUI;

// Where the manager reads and writes, and what it contacts. Defaults are the program's own;
// tests point them at a temporary folder and at loopback.
struct DeviceManagerOptions {
    std::string config_path;        // empty: get_config_path()
    std::string saved_devices_path; // empty: get_saved_devices_path()
    DiscoverySettings discovery_settings;
    std::uint16_t status_port = 80;
    std::chrono::milliseconds status_timeout{1000};
};

// The window of one scan's findings; the records are ticked in the "Select" column.
class DiscoveryResultsWindow : public QWidget {
public:
    DiscoveryResultsWindow(QWidget* parent, std::vector<DiscoveredDevice> devices);

    void toggle_first_selected();
    void select_all();
    std::vector<DiscoveredDevice> ticked_devices() const;

    std::vector<DiscoveredDevice> devices;
    QPointer<QLabel> title_label;
    QPointer<QTreeWidget> tree;
    QPointer<QPushButton> select_all_btn;
    QPointer<QPushButton> add_selected_btn;
    QPointer<QPushButton> cancel_btn;
};

class DeviceManagerWindow : public QWidget {
public:
    DeviceManagerWindow(QWidget* parent_window, Credentials credentials,
                        std::function<void()> on_close_callback = {},
                        DeviceManagerOptions options = {});
    ~DeviceManagerWindow() override;

    void refresh_device_list();
    std::string _check_device_status(const std::string& ip) const;

    void start_discovery();
    void _update_progress(int current, int total, double percentage, const std::string& message);
    void _discovery_completed(const std::vector<DiscoveredDevice>& devices);
    void _discovery_error(const std::string& error_msg);
    void show_discovery_results(const std::vector<DiscoveredDevice>& devices);
    void add_selected_devices();

    void manual_add_device();
    void show_context_menu(const QPoint& global_pos);
    void test_selected_device();
    void edit_selected_device();
    void delete_selected_device();
    void _on_window_close();

    void _add_to_main_config(const std::vector<Json>& devices);
    void _remove_from_main_config(const Json& device);
    void sync_with_main_config();
    void sync_and_refresh();
    void _refresh_parent_gui();

    bool is_scanning() const { return scanning_; }
    bool is_closing() const { return closing_; }
    const std::filesystem::path& config_path() const { return config_path_; }

    QWidget* parent_window = nullptr;
    Credentials credentials;
    std::function<void()> on_close_callback;
    QPointer<LumoraGUI> parent_gui;
    std::filesystem::path devices_storage_file;
    std::vector<Json> saved_devices;

    QPointer<DiscoveryResultsWindow> discovery_results_window;
    QPointer<QPushButton> discover_btn;
    QPointer<QPushButton> manual_add_btn;
    QPointer<QPushButton> sync_btn;
    QPointer<QPushButton> refresh_btn;
    QPointer<QPushButton> close_btn;
    QPointer<QLabel> progress_label;
    QPointer<QProgressBar> progress_bar;
    QPointer<QLabel> progress_detail;
    QPointer<QTreeWidget> device_tree;
    QPointer<QMenu> context_menu;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void set_window_icon_logged();
    void build_layout();
    void end_scan_display();
    int first_selected_row() const;
    void save_list();

    DeviceManagerOptions options_;
    std::filesystem::path config_path_;
    bool scanning_ = false;
    bool closing_ = false;
};

// The scan worker's body, on the worker's thread: "smart", and when that fails "full" with the
// same discovery object and callback; the list goes to `complete`, a second failure to `fail`.
void scan_with_fallback(const TapoDiscovery& discovery, const ProgressCallback& progress,
                        const std::function<void(std::vector<DiscoveredDevice>)>& complete,
                        const std::function<void(const std::string&)>& fail);

// Opens the manager as a child window of `parent_window` and shows it. `parent_gui` (optional)
// is told to reload after each change; `on_close_callback` runs when the window closes.
DeviceManagerWindow* open_device_manager(QWidget* parent_window, const Credentials& credentials,
                                         LumoraGUI* parent_gui = nullptr,
                                         std::function<void()> on_close_callback = {},
                                         DeviceManagerOptions options = {});

} // namespace lumora
