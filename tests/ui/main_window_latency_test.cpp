// The main window on a realistic home network: devices answering in 80-300 ms, one that never
// answers, one that connects late. The window never freezes, never empties its grid, and its
// cards follow the devices.
#include "support/modal_box.hpp"
#include "support/ui_heartbeat.hpp"
#include "ui/device_card.hpp"
#include "ui/theme.hpp"
#include "ui_fixture.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>
#include <gtest/gtest.h>

namespace lumora::test {
namespace {

using namespace std::chrono_literals;

// The UI thread's heartbeat, also sampling the fewest cards the grid held once it had been built.
class Heartbeat {
public:
    explicit Heartbeat(LumoraGUI& gui)
        : ticks_([this, &gui] {
              if (grid_loaded(gui.root_window()))
                  fewest_cards_ =
                      std::min(fewest_cards_, grid_of(gui.root_window()).cards().size());
          }) {}
    std::chrono::milliseconds longest_stall() const { return ticks_.longest_stall(); }
    std::size_t fewest_cards() const { return fewest_cards_; }

private:
    std::size_t fewest_cards_ = SIZE_MAX;
    UiHeartbeat ticks_;
};

SimDevice bulb(int n, bool on) {
    return SimDevice("127.0.0." + std::to_string(40 + n), "L530")
        .with_nickname("Lamp " + std::to_string(n))
        .with_state({{"device_on", on}, {"brightness", 50}, {"hue", 0}, {"saturation", 0}})
        .with_latency({80, 300});
}

const std::string silent_ip = "127.0.0.40";

class HomeNetwork : public ::testing::Test {
protected:
    // Six healthy bulbs with Wi-Fi latency and, first in the list, one that never answers.
    void SetUp() override {
        std::vector<SimDevice> devices{
            SimDevice(silent_ip, "L530").with_nickname("Unplugged").with_fault("never_answer")};
        for (int n = 1; n <= 6; ++n)
            devices.push_back(bulb(n, n % 2 == 0));
        sim = std::make_unique<SimFixture>(devices);
        dir.configure_devices(devices);
        window = std::make_unique<Window>(
            window_options(dir.config_path(), sim_controllers(*sim, dir.config_path())));
    }

    LumoraGUI& gui() { return window->gui(); }
    std::string status() {
        return part<QLabel>(window->root(), "statusLabel")->text().toStdString();
    }
    std::map<std::string, std::string> card_states() {
        std::map<std::string, std::string> states;
        for (const auto* card : window->root()->findChildren<DeviceCard*>("deviceCard"))
            states[card->property("deviceIp").toString().toStdString()] =
                card->property("deviceState").toString().toStdString();
        return states;
    }
    std::map<std::string, std::string> expected_states() {
        std::map<std::string, std::string> states{{silent_ip, "offline"}};
        for (int n = 1; n <= 6; ++n)
            states["127.0.0." + std::to_string(40 + n)] = n % 2 == 0 ? "on" : "off";
        return states;
    }
    void select_all() { part<QPushButton>(window->root(), "selectAllButton")->click(); }
    bool healthy_cards_real() {
        auto seen = card_states();
        auto expected = expected_states();
        seen.erase(silent_ip);
        expected.erase(silent_ip);
        return seen == expected;
    }

    AppDir dir;
    std::unique_ptr<SimFixture> sim;
    std::unique_ptr<Window> window;
    ConsoleCapture console;
};

TEST_F(HomeNetwork, SilentDeviceAmongSixGivesSevenCardsSixWithTheirStateAndNoStall) {
    Heartbeat heartbeat(gui());
    gui().initialize_controller();
    // The cards are up at once; each healthy one turns real as its device connects; the silent
    // one is waited for as long as one device's status read may take, then shown offline.
    ASSERT_TRUE(wait_until([&] { return card_states().size() == 7; }, 1s));
    EXPECT_EQ(status(), "Connecting to devices...");
    EXPECT_EQ(card_states()[silent_ip], "connecting");
    ASSERT_TRUE(wait_until([&] { return healthy_cards_real(); }, 2500ms));
    ASSERT_TRUE(wait_until([&] { return card_states()[silent_ip] == "offline"; }, 2500ms));
    EXPECT_EQ(status(), "Connecting to devices...") << "no counts while devices still connect";
    EXPECT_EQ(card_states(), expected_states());
    // The counts once the loading ends.
    ASSERT_TRUE(wait_until([&] { return grid_loaded(window->root()); }, 4s));
    EXPECT_EQ(card_states(), expected_states());
    EXPECT_EQ(status(), "WARNING: 6 active, 1 offline");
    EXPECT_LE(heartbeat.longest_stall(), ui_stall_limit) << "during the first loading";

    // A refresh with the silent device still there: cards stay, updated in place.
    auto* refresh = part<QPushButton>(window->root(), "refreshButton");
    refresh->click();
    QTest::qWait(200);
    ASSERT_TRUE(wait_until([&] { return status() == "WARNING: 6 active, 1 offline"; }, 8s))
        << status();
    EXPECT_EQ(card_states(), expected_states());
    EXPECT_EQ(heartbeat.fewest_cards(), 7u) << "no grid ever emptied";
    EXPECT_LE(heartbeat.longest_stall(), ui_stall_limit) << "during the refresh";
}

TEST_F(HomeNetwork, BulkCommandCountsTheDevicesThatDidItAndNamesTheOneThatDidNot) {
    ASSERT_TRUE(load_devices(gui()));
    ASSERT_TRUE(wait_until([&] { return card_states() == expected_states(); }, 8s));
    // Lamp 3 was connected, then its plug was pulled.
    sim->set_fault("127.0.0.43", "never_answer");
    select_all();
    Heartbeat heartbeat(gui());
    ModalBoxAnswerer answer;
    auto* turn_on = part<QPushButton>(window->root(), "turnOnButton");
    turn_on->click();
    EXPECT_FALSE(turn_on->isEnabled()) << "while the command runs";
    turn_on->click(); // queues nothing
    const auto box = answer.wait(8s);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->icon, QMessageBox::Warning);
    EXPECT_EQ(box->title, "Warning");
    const QStringList lines = box->text.split('\n');
    ASSERT_GE(lines.size(), 4) << box->text.toStdString();
    EXPECT_EQ(lines[0], "5 devices turned on!");
    EXPECT_EQ(lines[2], "Failed:");
    EXPECT_TRUE(box->text.contains("Offline (127.0.0.40): not connected"))
        << box->text.toStdString();
    EXPECT_TRUE(box->text.contains("Lamp 3 (127.0.0.43): timeout")) << box->text.toStdString();
    EXPECT_LE(heartbeat.longest_stall(), ui_stall_limit);
    EXPECT_TRUE(turn_on->isEnabled());
    QTest::qWait(500);
    EXPECT_EQ(answer.boxes().size(), 1u);

    for (int n = 1; n <= 6; ++n) {
        const std::string ip = "127.0.0." + std::to_string(40 + n);
        if (n == 3)
            continue;
        EXPECT_EQ(sim->device_info(ip)["device_on"], true) << ip;
        EXPECT_EQ(sim->requests(ip, "set_device_info").size(), 1u) << ip;
        EXPECT_EQ(card_states()[ip], "on") << ip;
    }
}

TEST(LateDevice, SlowDeviceShowsConnectingThenOfflineUntilItsCardTurnsReal) {
    // 900 ms an answer: connecting takes about three seconds.
    const std::vector<SimDevice> devices{
        SimDevice("127.0.0.51", "L530").with_nickname("Quick").with_state({{"device_on", true}}),
        SimDevice("127.0.0.52", "P110")
            .with_nickname("Slow")
            .with_state({{"device_on", true}})
            .with_delay(900)};
    SimFixture sim(devices);
    AppDir dir;
    dir.configure_devices(devices);
    Window window(window_options(dir.config_path(), sim_controllers(sim, dir.config_path())));
    window.gui().initialize_controller();
    const QWidget* root = window.gui().root_window();
    ASSERT_TRUE(wait_until([&] { return grid_of(root).cards().size() == 2; }, 1s));
    auto* quick = card_of(root, "127.0.0.51");
    auto* slow = card_of(root, "127.0.0.52");
    ASSERT_TRUE(wait_until([&] { return quick->property("deviceState") == "on"; }, 1s));
    EXPECT_EQ(slow->property("deviceState"), "connecting");
    EXPECT_EQ(part<QLabel>(slow, "cardStatusLabel")->text(), "CONNECTING...");
    EXPECT_FALSE(part<QCheckBox>(slow, "powerToggle")->isEnabled()) << "nothing to switch yet";
    QStringList seen{"connecting"};
    ASSERT_TRUE(wait_until(
        [&] {
            const QString state = slow->property("deviceState").toString();
            if (seen.back() != state)
                seen << state;
            return state == "on";
        },
        8s));
    EXPECT_EQ(seen.join(" "), "connecting offline on")
        << "offline once the wait is over, real when it connects";
    EXPECT_EQ(part<QLabel>(slow, "nameLabel")->text(), "Slow");
    EXPECT_TRUE(part<QCheckBox>(slow, "powerToggle")->isEnabled());
    ASSERT_TRUE(wait_until([&] { return grid_loaded(root); }, 8s));
    EXPECT_EQ(part<QLabel>(window.root(), "statusLabel")->text(), "2 devices active");
}

} // namespace
} // namespace lumora::test
