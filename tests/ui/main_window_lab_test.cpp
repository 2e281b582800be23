// The main window in the network lab (support/network_lab.hpp): the real controller and client,
// the lab's own networks for the window's search, simulated devices at Wi-Fi latency.
#include "config/credentials.hpp"
#include "support/lab_test.hpp"
#include "support/ui_heartbeat.hpp"
#include "ui/device_card.hpp"
#include "ui_fixture.hpp"

#include <QLabel>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>

namespace lumora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::NetworkLab;

constexpr const char* desk_mac = "5C-E9-31-A8-00-77";

class MainWindowLab : public test::LabTest {
protected:
    void SetUp() override {
        test::qt_app();
        LabTest::SetUp();
    }

    std::string state_of(const std::string& ip) {
        const DeviceCard* card = test::card_of(window_->root(), ip);
        return card ? card->property("deviceState").toString().toStdString() : "no card";
    }

    test::AppDir app_dir_;
    std::unique_ptr<test::Window> window_;
};

struct MoveCase {
    const char* name;
    bool seen_at_old_address; // connected there first, then gone; else away from the start
};

void PrintTo(const MoveCase& c, std::ostream* os) {
    *os << c.name;
}

class DeviceMoved : public MainWindowLab, public ::testing::WithParamInterface<MoveCase> {};

// The router gives the desk lamp a new address: whether it fell silent while the window runs or
// was away when the window opened, the window finds it by its MAC at the new address with the
// account proved, moves its entry there under the user's name and shows its card there; the
// plug the user never added does not join.
TEST_P(DeviceMoved, ItsEntryAndCardFollowItToTheNewAddress) {
    const MoveCase& c = GetParam();
    const auto latency = test::home_network_latency;
    const test::LabDevice at_new{"192.168.0.31", "L510", "Desk", latency, "klap",
                                 true,           false,  "",     desk_mac};
    std::vector<test::LabDevice> devices{
        {"192.168.0.11", "L530", "Salon"}, at_new, {"192.168.0.60", "P110", "Stranger"}};
    if (c.seen_at_old_address) {
        auto at_old = at_new;
        at_old.ip = "192.168.0.35";
        devices.push_back(at_old); // the same lamp, not asked there before it falls silent
    }
    lab_->start_devices(devices);
    app_dir_.write_config(Json{{"device_ips", {"192.168.0.11", "192.168.0.35"}},
                               {"device_names", {"Salon (L530)", "Masa (L510)"}},
                               {"device_macs", {nullptr, desk_mac}}});
    save_credentials(NetworkLab::account.username, NetworkLab::account.password,
                     app_dir_.config_path());

    auto options = test::window_options(app_dir_.config_path());
    options.liveness.retry_first = 400ms;
    options.liveness.retry_max = 1600ms;
    options.liveness.refresh_period = 1000ms;
    options.liveness.move_search_period = 5s;
    DiscoverySettings lab_network; // the system's networks and neighbour table: the lab's
    lab_network.handle_timeout = 1000ms;
    lab_network.info_timeout = 700ms;
    options.follow_moved_devices = lab_network;
    window_ = std::make_unique<test::Window>(options);
    window_->root()->show();
    test::ConsoleCapture console;
    test::UiHeartbeat heartbeat;
    ASSERT_TRUE(test::load_devices(window_->gui()));
    if (c.seen_at_old_address) {
        ASSERT_TRUE(test::wait_until([&] { return state_of("192.168.0.35") == "off"; }, 5s));
        lab_->simulator().set_fault(3, "refuse"); // gone from its old address
    }

    // The lab's devices are switched off: a card that says so has its device connected.
    ASSERT_TRUE(test::wait_until([&] { return state_of("192.168.0.31") == "off"; }, 30s))
        << "old card: " << state_of("192.168.0.35") << "\n"
        << console.text();
    EXPECT_EQ(state_of("192.168.0.35"), "no card");
    EXPECT_EQ(state_of("192.168.0.60"), "no card");
    EXPECT_EQ(
        test::part<QLabel>(test::card_of(window_->root(), "192.168.0.31"), "nameLabel")->text(),
        "Desk"); // the card says the device's own name, the list keeps the user's
    EXPECT_TRUE(console.contains("Device IP changed: Masa (L510) 192.168.0.35 -> 192.168.0.31"))
        << console.text();

    const Json config = app_dir_.read_config();
    EXPECT_EQ(config["device_ips"], Json::array({"192.168.0.11", "192.168.0.31"}));
    EXPECT_EQ(config["device_names"], Json::array({"Salon (L530)", "Masa (L510)"}));
    EXPECT_EQ(config["device_macs"][1], desk_mac);
    EXPECT_LE(heartbeat.longest_stall(), test::ui_stall_limit);
}

INSTANTIATE_TEST_SUITE_P(MainWindowLab, DeviceMoved,
                         ::testing::Values(MoveCase{"FellSilentWhileTheWindowRuns", true},
                                           MoveCase{"AwayWhenTheWindowOpened", false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace lumora
