#pragma once
// The device manager: the saved device list with its status probe, the network scan and its
// results window, manual add, rename and delete, and keeping config.json in step.
#include "config/config_file.hpp"
#include "config/credentials.hpp"
#include "config/device_list.hpp"
#include "devices/tapo_discovery.hpp"
#include "ui/manual_add_dialog.hpp"

#include <QPointer>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace lumora {

class BackgroundLoop;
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

    static constexpr int tick_column = 1;   // "Select": ☐ or ☑
    static constexpr int status_column = 5; // "Durum": On, Off, or why the device is not ready

    // A device the scan established after the window opened; one row per address.
    void add_device(const DiscoveredDevice& device);
    void toggle_first_selected();
    void toggle_tick(QTreeWidgetItem* item);
    // Ticks every ready device; one that needs the user's confirmation or is not set up with the
    // account is ticked only on its own.
    void select_all();
    std::vector<DiscoveredDevice> ticked_devices() const;
    // While the picked old-firmware devices are being logged in to.
    void set_confirming(bool confirming);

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

    // Rebuilds the rows at once; each row's status follows when its probe answers (all saved
    // devices are probed at the same time, off the UI thread).
    void refresh_device_list();

    void start_discovery();
    void _update_progress(int current, int total, double percentage, const std::string& message);
    void _discovery_completed(const std::vector<DiscoveredDevice>& devices);
    void _discovery_error(const std::string& error_msg);
    void show_discovery_results(const std::vector<DiscoveredDevice>& devices);
    // A device the running scan established: shown at once, before the scan ends.
    void _device_found(const DiscoveredDevice& device);
    // Logs in first to the ticked devices the scan could not log in to; then adds.
    void add_selected_devices();
    // The extra networks of config.json: a dialog that shows, checks and saves them.
    void edit_extra_networks();

    void manual_add_device();
    void show_context_menu(const QPoint& global_pos);
    void test_selected_device();
    void edit_selected_device();
    void delete_selected_device();
    void _on_window_close();

    ConfigUpdate _add_to_main_config(const std::vector<Json>& devices);
    ConfigUpdate _remove_from_main_config(const Json& device);
    // Gives the reason when the synchronised list could not be written.
    std::optional<std::string> sync_with_main_config();
    void sync_and_refresh();
    void _refresh_parent_gui();

    bool is_scanning() const { return scanning_; }
    // Status probes and device tests still on their way.
    int pending_probes() const { return pending_probes_; }
    int running_tests() const { return running_tests_; }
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
    QPointer<QPushButton> networks_btn;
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
    // Takes the saved records as a change left them; gives the reason the file was not written.
    std::optional<std::string> take(SavedUpdate update);
    // Placeholder records of these found devices become the devices' own records.
    void show_identified(const std::vector<Json>& records);
    void probe_row(int row, const std::string& ip);
    void set_status_of(const std::string& ip, const QString& status);
    QString row_status(const std::string& ip, const std::string& probed) const;
    void show_test_result(const std::string& ip, const std::string& nickname,
                          const DeviceCheck& check);
    void confirm_or_report(const ConfigUpdate& update, const std::optional<std::string>& save_error,
                           const char* config_error_prefix, const QString& success_text);
    void add_devices(const std::vector<DiscoveredDevice>& devices, std::size_t ticked,
                     const QStringList& refused);
    std::vector<std::string> scan_addresses() const;
    void show_scan_outcome(const std::vector<DiscoveredDevice>& devices);

    DeviceManagerOptions options_;
    std::filesystem::path config_path_;
    // Scans, probes and tests run here; the loop outlives the window for what is still running.
    std::unique_ptr<BackgroundLoop> loop_;
    bool scanning_ = false;
    bool closing_ = false;
    unsigned probe_generation_ = 0; // results of an earlier list refresh are dropped
    int pending_probes_ = 0;
    int running_tests_ = 0;
    // The addresses this scan's results windows have shown, and whether one was opened.
    std::set<std::string> shown_in_results_;
    bool results_opened_ = false;
};

// The status probe: "Connected" when a Tapo device answers a plain protocol question on `port`
// within `limit` (answers_as_tapo_device), "Connection Error" otherwise (refused, silent, not a
// Tapo device, unparsable), "No IP" without an address.
boost::asio::awaitable<std::string> check_device_status(std::string ip, std::uint16_t port,
                                                        std::chrono::milliseconds limit);

// The scan: "smart", and when that fails "full" with the same discovery object and callback.
// `known_ips` (the configured and saved addresses) are checked too, whatever the network shows.
// Throws the second failure.
boost::asio::awaitable<std::vector<DiscoveredDevice>>
scan_with_fallback(const TapoDiscovery& discovery, ProgressCallback progress,
                   std::vector<std::string> known_ips = {}, FoundCallback on_found = {});

// Opens the manager as a child window of `parent_window` and shows it. `parent_gui` (optional)
// is told to reload after each change; `on_close_callback` runs when the window closes.
DeviceManagerWindow* open_device_manager(QWidget* parent_window, const Credentials& credentials,
                                         LumoraGUI* parent_gui = nullptr,
                                         std::function<void()> on_close_callback = {},
                                         DeviceManagerOptions options = {});

} // namespace lumora
