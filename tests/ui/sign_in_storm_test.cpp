// A wrong password through start-up and an open window: each device sees one failed login, not
// one per caller, family, reload or mini-mode round (a device that counts failed logins locks
// itself). The user's Refresh asks each device once more; a new password is tried once.
#include "config/credentials.hpp"
#include "device_manager_test_support.hpp"
#include "ui_fixture.hpp"

#include <QtTest/QTest>
#include <gtest/gtest.h>

namespace lumora::test {
namespace {

using namespace std::chrono_literals;

constexpr sim::Latency wifi{80, 300};

struct StartCase {
    const char* name;
    bool startup_map; // the start-up screen marked every device online
};

class WrongPassword : public ::testing::TestWithParam<StartCase> {
protected:
    std::vector<int> attempts() {
        std::vector<int> counts;
        for (std::size_t i = 0; i < sim.simulator().size(); ++i)
            counts.push_back(sim.simulator().handshake_attempts(i, "klap"));
        return counts;
    }
    std::vector<int> logins() {
        std::vector<int> counts;
        for (std::size_t i = 0; i < sim.simulator().size(); ++i)
            counts.push_back(sim.simulator().handshakes(i));
        return counts;
    }
    std::vector<std::string> ips() const {
        std::vector<std::string> all;
        for (const SimDevice& d : devices)
            all.push_back(d.host);
        return all;
    }

    std::vector<SimDevice> devices{SimDevice("127.0.0.51", "L530").with_latency(wifi),
                                   SimDevice("127.0.0.52", "P110").with_latency(wifi),
                                   SimDevice("127.0.0.53", "L510").with_latency(wifi)};
    SimFixture sim{devices};
    AppDir dir;
};

TEST_P(WrongPassword, EachDeviceIsAskedOnceUntilTheUserAsks) {
    dir.configure_devices(devices);
    save_credentials(test_account.username, "wrong", dir.config_path());

    // The start-up screen's discovery: the configured addresses, found by nobody.
    const TapoDiscovery startup(test_account.username, "wrong", loopback_discovery(sim));
    EXPECT_TRUE(run(startup.discover_devices("quick", {}, ips())).empty());
    EXPECT_EQ(attempts(), (std::vector<int>{1, 1, 1}));

    DiscoveryResults map;
    if (GetParam().startup_map) {
        for (const auto& ip : ips())
            map[ip] = true;
    }
    Window window(window_options(dir.config_path(), sim_controllers(sim, dir.config_path())), map);
    LumoraGUI& gui = window.gui();
    ASSERT_TRUE(load_devices(gui));

    // The open window on its own: category changes, mini mode in and out (a new initialisation
    // after it), the device manager's change notice (a forced reload), and time passing.
    gui.set_category_filter("Plug");
    gui.set_category_filter("All");
    ASSERT_TRUE(wait_until([&] {
        return button_of(gui.root_window(), "miniModeButton") &&
               button_of(gui.root_window(), "miniModeButton")->isEnabled();
    }));
    gui.toggle_mini_mode();
    QTest::qWait(500);
    gui.toggle_mini_mode();
    ASSERT_TRUE(wait_until([&] { return grid_loaded(gui.root_window()); }, 5s));
    gui.force_refresh_from_config();
    QTest::qWait(3000);
    EXPECT_EQ(attempts(), (std::vector<int>{1, 1, 1}));

    // The user's Refresh: one more failed login per device, however many families it tries.
    QPushButton* refresh = button_of(gui.root_window(), "refreshButton");
    ASSERT_NE(refresh, nullptr);
    QTest::mouseClick(refresh, Qt::LeftButton);
    EXPECT_TRUE(wait_until([&] { return attempts() == std::vector<int>{2, 2, 2}; }, 5s));
    QTest::qWait(1500);
    EXPECT_EQ(attempts(), (std::vector<int>{2, 2, 2}));

    // The right password stored: tried once per device, and it connects them.
    save_credentials(test_account.username, test_account.password, dir.config_path());
    gui.force_refresh_from_config();
    EXPECT_TRUE(wait_until([&] { return logins() == std::vector<int>{1, 1, 1}; }, 5s));
    QTest::qWait(1000);
    EXPECT_EQ(attempts(), (std::vector<int>{3, 3, 3}));
}

INSTANTIATE_TEST_SUITE_P(SignIn, WrongPassword,
                         ::testing::Values(StartCase{"WithoutStartupMap", false},
                                           StartCase{"EveryDeviceOnlineAtStartup", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace lumora::test
