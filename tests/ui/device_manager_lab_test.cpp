// The device manager's scan in an isolated 192.168.0.0/24 network lab (support/network_lab.hpp):
// the window's own worker, the real client, the system's route and neighbour table inside the
// lab, simulated devices on the far side of a veth pair.
#include "config/config_file.hpp"
#include "config/saved_devices.hpp"
#include "device_manager_test_support.hpp"
#include "support/lab_test.hpp"
#include "support/modal_box.hpp"
#include "ui/device_manager_window.hpp"
#include "ui_fixture.hpp"

#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <set>

namespace lumora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::NetworkLab;

QString status_of(QTreeWidget* tree, const QString& ip) {
    for (int row = 0; row < tree->topLevelItemCount(); ++row)
        if (tree->topLevelItem(row)->text(3) == ip)
            return tree->topLevelItem(row)->text(4);
    return "no row";
}

class DeviceManagerLab : public test::LabTest {
protected:
    void SetUp() override {
        test::qt_app();
        LabTest::SetUp();
    }
    void TearDown() override {
        if (window_)
            delete window_.data();
        LabTest::TearDown();
    }

    // A manager signed in with the lab's account over this test's files; the sweep's limits are
    // shortened for the silent addresses, with room for devices answering in up to 300 ms.
    void open_scanning_manager() {
        const fs::path dir = fs::path(app_dir_.config_path()).parent_path();
        DeviceManagerOptions options;
        options.config_path = app_dir_.config_path();
        options.saved_devices_path = (dir / "saved_devices.json").string();
        options.discovery_settings.handle_timeout = 1000ms;
        options.discovery_settings.info_timeout = 700ms;
        options.discovery_settings.recheck_handle_timeout = 1000ms;
        window_ = new DeviceManagerWindow(
            nullptr, {NetworkLab::account.username, NetworkLab::account.password}, {}, options);
        window_->show();
    }

    test::AppDir app_dir_;
    QPointer<DeviceManagerWindow> window_;
};

TEST_F(DeviceManagerLab, ScanFindsTheDevicesAndListsThemInTheResultsWindow) {
    lab_->start_devices({{"192.168.0.11", "L530", "Salon"},
                         {"192.168.0.37", "P110", "Kettle"},
                         {"192.168.0.120", "L510", "Hall"}});
    app_dir_.write_config(Json::object());
    // The network base and the neighbour table come from the system, that is from the lab.
    open_scanning_manager();

    test::ModalBoxAnswerer answer; // a scan that finds nothing must fail the test, not hang it
    window_->discover_btn->click();
    ASSERT_TRUE(test::wait_until([&] { return !window_->is_scanning(); }, 150s));
    auto* results = window_->discovery_results_window.data();
    ASSERT_NE(results, nullptr) << "no results window";
    EXPECT_TRUE(results->isVisible());
    EXPECT_EQ(results->title_label->text(), "🎉 3 Tapo Devices Found!");
    std::map<std::string, QStringList> rows; // ip -> name, model, state
    for (int row = 0; row < results->tree->topLevelItemCount(); ++row) {
        const auto* item = results->tree->topLevelItem(row);
        rows[item->text(4).toStdString()] = {item->text(2), item->text(3), item->text(5)};
    }
    const std::map<std::string, QStringList> expected{
        {"192.168.0.11", {"Salon", "L530", "Off"}},
        {"192.168.0.37", {"Kettle", "P110", "Off"}},
        {"192.168.0.120", {"Hall", "L510", "Off"}},
    };
    EXPECT_EQ(rows, expected);
    EXPECT_TRUE(window_->discover_btn->isEnabled());
}

// What a scan shows the user at once, and what only the user may decide: a plug that announced
// the legacy login is listed from its answer and gets the password only once the user ticks it
// and adds it; one set up without the user's account is listed as such. Neither is ticked by
// "Select All". The window keeps ticking throughout.
TEST_F(DeviceManagerLab, ScanLeavesOldFirmwareAndForeignDevicesToTheUser) {
    const auto latency = test::home_network_latency;
    lab_->start_devices({{"192.168.0.11", "L530", "Salon"},
                         {"192.168.0.37", "P110", "Fresh", latency, "klap", true, false, "blank"},
                         {"192.168.0.41", "P100", "Old", latency, "passthrough"}});
    app_dir_.write_config(Json::object());
    open_scanning_manager();
    const auto logins_at = [&](const char* ip) {
        const auto& simulator = lab_->simulator();
        int logins = 0;
        for (const auto& request : simulator.requests(*simulator.find(ip)))
            logins += request.method == "login_device" ? 1 : 0;
        return logins;
    };

    test::UiHeartbeat heartbeat;
    test::ModalBoxAnswerer answer;
    window_->discover_btn->click();
    // The devices that answered the probe are listed while the sweep goes on.
    ASSERT_TRUE(test::wait_until(
        [&] {
            return window_->discovery_results_window &&
                   window_->discovery_results_window->tree->topLevelItemCount() == 3;
        },
        5s));
    EXPECT_TRUE(window_->is_scanning());
    ASSERT_TRUE(test::wait_until([&] { return !window_->is_scanning(); }, 150s));
    auto* results = window_->discovery_results_window.data();
    ASSERT_NE(results, nullptr);
    EXPECT_EQ(results->title_label->text(), "🎉 3 Tapo Devices Found!");
    std::map<std::string, int> row_of;
    std::map<std::string, QString> state;
    for (int row = 0; row < results->tree->topLevelItemCount(); ++row) {
        const auto* item = results->tree->topLevelItem(row);
        row_of[item->text(4).toStdString()] = row;
        state[item->text(4).toStdString()] = item->text(5);
    }
    EXPECT_EQ(state, (std::map<std::string, QString>{
                         {"192.168.0.11", "Off"},
                         {"192.168.0.37", "not set up with your account"},
                         {"192.168.0.41", "needs your confirmation: old firmware"}}));
    EXPECT_EQ(logins_at("192.168.0.41"), 0) << "the scan handed the password over";
    // The scan's device work never held the window. (Adding writes config.json on the UI
    // thread, whose flush to disk alone can pass the limit on a busy machine.)
    EXPECT_LE(heartbeat.longest_stall(), test::ui_stall_limit);

    results->select_all();
    const auto tick_of = [&](const char* ip) {
        return results->tree->topLevelItem(row_of[ip])->text(DiscoveryResultsWindow::tick_column);
    };
    EXPECT_EQ(tick_of("192.168.0.11"), "☑");
    EXPECT_EQ(tick_of("192.168.0.37"), "☐");
    EXPECT_EQ(tick_of("192.168.0.41"), "☐");

    // The user's say: tick the old plug and add.
    results->toggle_tick(results->tree->topLevelItem(row_of["192.168.0.41"]));
    results->add_selected_btn->click();
    ASSERT_TRUE(test::wait_until([&] { return !answer.boxes().empty(); }, 15s));
    EXPECT_EQ(answer.boxes().back().title, "Success") << answer.boxes().back().text.toStdString();
    EXPECT_EQ(logins_at("192.168.0.41"), 1);
    const auto ips = string_list(read_json_object(app_dir_.config_path()), "device_ips");
    EXPECT_EQ(std::set<std::string>(ips.begin(), ips.end()),
              (std::set<std::string>{"192.168.0.11", "192.168.0.41"}));
}

// Older plugs that keep quiet on the probe and want the legacy login, configured (one saved
// too; the window keeps only saved records the main app holds). The scan asks both by address
// (the password goes to them as before), beside a device that announced itself.
TEST_F(DeviceManagerLab, ScanChecksTheConfiguredAndSavedAddresses) {
    const auto latency = test::home_network_latency;
    lab_->start_devices({{"192.168.0.11", "L530", "Salon"},
                         {"192.168.0.40", "P100", "Configured", latency, "passthrough", false},
                         {"192.168.0.41", "P100", "Saved", latency, "passthrough", false}});
    app_dir_.write_config(Json{{"device_ips", {"192.168.0.40", "192.168.0.41"}}});
    const fs::path dir = fs::path(app_dir_.config_path()).parent_path();
    ASSERT_TRUE(merge_saved_devices({Json{{"ip", "192.168.0.41"}, {"nickname", "Saved"}}},
                                    dir / "saved_devices.json"));
    open_scanning_manager();

    test::ModalBoxAnswerer answer;
    window_->discover_btn->click();
    ASSERT_TRUE(test::wait_until([&] { return !window_->is_scanning(); }, 60s));
    auto* results = window_->discovery_results_window.data();
    ASSERT_NE(results, nullptr) << "no results window";
    std::set<std::string> ips;
    for (int row = 0; row < results->tree->topLevelItemCount(); ++row)
        ips.insert(results->tree->topLevelItem(row)->text(4).toStdString());
    EXPECT_EQ(ips, (std::set<std::string>{"192.168.0.11", "192.168.0.40", "192.168.0.41"}));
}

// A home network: devices answer in 80-300 ms and one saved address has nobody behind it (its
// SYNs go unanswered). The window keeps ticking while it opens and while "🔍 Test" runs.
TEST_F(DeviceManagerLab, SilentAndSlowDevicesNeverStallTheWindow) {
    lab_->start_devices({{"192.168.0.11", "L530", "Salon"}, {"192.168.0.21", "P110", "Kettle"}});
    const fs::path dir = fs::path(app_dir_.config_path()).parent_path();
    DeviceManagerOptions options;
    options.config_path = app_dir_.config_path();
    options.saved_devices_path = (dir / "saved_devices.json").string();

    // In the program the main window is up first: Qt's one-time set-up is paid before.
    app_dir_.write_config(Json::object());
    window_ = new DeviceManagerWindow(nullptr, {}, {}, options);
    window_->show();
    delete window_.data();

    app_dir_.write_config(
        Json{{"device_ips", {"192.168.0.50", "192.168.0.11", "192.168.0.21"}},
             {"device_names", {"Unplugged (L530)", "Salon (L530)", "Kettle (P110)"}}});

    test::UiHeartbeat heartbeat;
    const auto start = std::chrono::steady_clock::now();
    window_ = new DeviceManagerWindow(
        nullptr, {NetworkLab::account.username, NetworkLab::account.password}, {}, options);
    window_->show();
    auto* tree = window_->device_tree.data();
    ASSERT_TRUE(test::wait_until([&] { return window_->pending_probes() == 0; }, 5s));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LE(heartbeat.longest_stall(), test::ui_stall_limit);
    EXPECT_GE(took, 950ms) << "the silent address answered?";
    EXPECT_LE(took, 1500ms) << "probes ran one after another";
    EXPECT_EQ(status_of(tree, "192.168.0.50"), "Connection Error");
    EXPECT_EQ(status_of(tree, "192.168.0.11"), "Connected");
    EXPECT_EQ(status_of(tree, "192.168.0.21"), "Connected");

    tree->topLevelItem(2)->setSelected(true); // the kettle
    test::ModalBoxAnswerer answer;
    test::UiHeartbeat during_test;
    window_->test_selected_device();
    ASSERT_TRUE(test::wait_until([&] { return answer.boxes().size() == 2; }, 15s));
    EXPECT_LE(during_test.longest_stall(), test::ui_stall_limit);
    EXPECT_EQ(answer.boxes()[1].text, "✅ P110 - Kettle (192.168.0.21)");
}

} // namespace
} // namespace lumora
