// Draws the device manager with saved devices and the results window after a loopback scan
// against simulated devices, and saves both as PNG files for the README:
//   device_manager_screenshots <output folder>
// Run under Xvfb (QT_QPA_PLATFORM=xcb) or offscreen; everything it contacts is on loopback.
#include "config/config_file.hpp"
#include "config/saved_devices.hpp"
#include "device_manager_test_support.hpp"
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

    test::SimFixture sim({test::SimDevice("127.0.0.11", "L530").with_nickname("Salon Lambası"),
                          test::SimDevice("127.0.0.12", "L630").with_nickname("Desk Strip"),
                          test::SimDevice("127.0.0.21", "P110")
                              .with_nickname("Kettle")
                              .with_state({{"device_on", true}}),
                          test::SimDevice("127.0.0.22", "L510").with_nickname("Hall Light")});
    test::AppDir app_dir;
    const fs::path dir = fs::path(app_dir.config_path()).parent_path();
    write_json_file(
        app_dir.config_path(),
        Json{{"device_ips", {"127.0.0.11", "127.0.0.21", "127.0.0.55"}},
             {"device_names", {"Salon Lambası (L530)", "Kettle (P110)", "Balkon (L530)"}},
             {"device_macs", {"50-91-E3-00-00-11", "50-91-E3-00-00-21", nullptr}}});
    save_saved_devices(dir / "saved_devices.json", {Json{{"ip", "127.0.0.11"},
                                                         {"model", "L530"},
                                                         {"nickname", "Salon Lambası"},
                                                         {"type", "L530"},
                                                         {"supports_color", true},
                                                         {"device_on", false}},
                                                    Json{{"ip", "127.0.0.21"},
                                                         {"model", "P110"},
                                                         {"nickname", "Kettle"},
                                                         {"type", "L530"},
                                                         {"supports_color", false},
                                                         {"device_on", true}}});

    DeviceManagerOptions options;
    options.config_path = app_dir.config_path();
    options.saved_devices_path = (dir / "saved_devices.json").string();
    options.discovery_settings = test::loopback_discovery(sim);
    options.status_port = sim.port();
    auto* manager = new DeviceManagerWindow(
        nullptr, {test::test_account.username, test::test_account.password}, {}, options);
    manager->show();
    test::wait_until([] { return false; }, 300ms);
    manager->grab().save(QString::fromStdString((out / "device-manager.png").string()));

    manager->start_discovery();
    test::wait_until([&] { return !manager->is_scanning(); }, 60s);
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
