// Draws the device manager with saved devices and the results window after a scan of the
// network lab (simulated devices on a private 192.168.0.0/24 that exists only inside this
// process's own network namespaces), and saves both as PNG files for the README:
//   device_manager_screenshots <output folder>
// Run as root under Xvfb (QT_QPA_PLATFORM=xcb) or offscreen. The display connection is opened
// before the lab, so it keeps working from inside the namespace.
#include "config/config_file.hpp"
#include "config/saved_devices.hpp"
#include "support/network_lab.hpp"
#include "ui/device_manager_window.hpp"
#include "ui/theme.hpp"
#include "ui_fixture.hpp"

#include <QApplication>
#include <QPixmap>
#include <QTreeWidget>
#include <filesystem>
#include <iostream>

namespace fs = std::filesystem;
using namespace lumora;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: device_manager_screenshots <output folder>\n";
        return 2;
    }
    const fs::path out = argv[1];
    QApplication& app = test::qt_app();
    apply_dark_theme(app);

    std::unique_ptr<test::NetworkLab> lab;
    try {
        lab = std::make_unique<test::NetworkLab>();
    } catch (const test::LabUnavailable& e) {
        std::cerr << "network lab unavailable: " << e.what() << "\n";
        return 1;
    }
    lab->start_devices({{"192.168.0.11", "L530", "Salon Lambası"},
                        {"192.168.0.12", "L630", "Desk Strip"},
                        {"192.168.0.21", "P110", "Kettle"},
                        {"192.168.0.45", "L510", "Hall Light"}});
    lab->simulator().set_state(2, {{"device_on", true}});
    test::AppDir app_dir;
    const fs::path dir = fs::path(app_dir.config_path()).parent_path();
    write_json_file(
        app_dir.config_path(),
        Json{{"device_ips", {"192.168.0.11", "192.168.0.21", "192.168.0.55"}},
             {"device_names", {"Salon Lambası (L530)", "Kettle (P110)", "Balkon (L530)"}},
             {"device_macs", {"5C-E9-31-00-00-0B", "5C-E9-31-00-00-15", nullptr}}});
    save_saved_devices(dir / "saved_devices.json", {Json{{"ip", "192.168.0.11"},
                                                         {"model", "L530"},
                                                         {"nickname", "Salon Lambası"},
                                                         {"type", "L530"},
                                                         {"supports_color", true},
                                                         {"device_on", false}},
                                                    Json{{"ip", "192.168.0.21"},
                                                         {"model", "P110"},
                                                         {"nickname", "Kettle"},
                                                         {"type", "L530"},
                                                         {"supports_color", false},
                                                         {"device_on", true}}});

    DeviceManagerOptions options;
    options.config_path = app_dir.config_path();
    options.saved_devices_path = (dir / "saved_devices.json").string();
    // Shortened limits for the silent addresses of the sweep; everything else as in the program.
    options.discovery_settings.handle_timeout = 200ms;
    options.discovery_settings.info_timeout = 300ms;
    options.discovery_settings.recheck_handle_timeout = 200ms;
    auto* manager = new DeviceManagerWindow(
        nullptr, {test::NetworkLab::account.username, test::NetworkLab::account.password}, {},
        options);
    manager->show();
    test::wait_until([&] { return manager->pending_probes() == 0; }, 5s); // the status probes
    manager->grab().save(QString::fromStdString((out / "device-manager.png").string()));

    manager->start_discovery();
    test::wait_until([&] { return !manager->is_scanning(); }, 150s);
    auto* results = manager->discovery_results_window.data();
    if (!results) {
        std::cerr << "the scan found nothing\n";
        return 1;
    }
    results->tree->topLevelItem(1)->setText(1, "☑");
    results->tree->topLevelItem(3)->setText(1, "☑");
    results->raise();
    test::wait_until([] { return false; }, 300ms);
    results->grab().save(QString::fromStdString((out / "scan-results.png").string()));
    delete manager;
    return 0;
}
