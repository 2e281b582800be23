// The window keeps up with the devices by itself: a device that was away comes back as it
// connects, a change made elsewhere shows without Refresh, nothing is read while nobody can see
// the window, and a device that refused the sign-in is not asked again. Devices answer at Wi-Fi
// speed; the window's own timings are scaled down except in one test at the real ones.
#include "support/modal_box.hpp"
#include "support/ui_heartbeat.hpp"
#include "ui/device_card.hpp"
#include "ui_fixture.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QtTest/QTest>
#include <gtest/gtest.h>
#include <optional>

namespace lumora::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string desk_ip = "127.0.0.61";
const std::string kettle_ip = "127.0.0.62";
const std::string porch_ip = "127.0.0.63";
const std::string hall_ip = "127.0.0.64";

SimDevice desk() {
    return SimDevice(desk_ip, "L530")
        .with_nickname("Desk")
        .with_state({{"device_on", true}, {"brightness", 60}})
        .with_latency({80, 300});
}

SimDevice kettle() {
    return SimDevice(kettle_ip, "P110")
        .with_nickname("Kettle")
        .with_state({{"device_on", false}})
        .with_latency({80, 300});
}

SimDevice porch(std::string fault) {
    return SimDevice(porch_ip, "L530")
        .with_nickname("Porch")
        .with_state({{"device_on", true}, {"brightness", 40}})
        .with_latency({80, 300})
        .with_fault(std::move(fault));
}

// Refuses this account: it answers with another account's digest (a client without fallback
// accounts takes that for a wrong password), or its local access is switched off.
SimDevice hall(std::string digest, std::string fault) {
    return SimDevice(hall_ip, "L510")
        .with_nickname("Hall")
        .with_state({{"device_on", true}})
        .with_latency({80, 300})
        .with_digest(std::move(digest))
        .with_fault(std::move(fault));
}

// Controllers whose client knows no default accounts, so the hall light refuses this account.
ControllerFactory without_fallback_accounts(const SimFixture& sim, const std::string& config_path) {
    auto options = sim.client_options();
    options.default_accounts = {};
    return [options, config_path] {
        ControllerOptions controller_options;
        controller_options.client_factory = [options](const std::string& username,
                                                      const std::string& password) {
            return tapo::Client::create(username, password, options);
        };
        return std::make_shared<LumoraController>(config_path, controller_options);
    };
}

LivenessSettings scaled() {
    LivenessSettings settings;
    settings.retry_first = 400ms;
    settings.retry_max = 1600ms;
    settings.refresh_period = 1000ms;
    return settings;
}

class Liveness : public ::testing::Test {
protected:
    void start(std::vector<SimDevice> devices, LivenessSettings settings = scaled()) {
        sim = std::make_unique<SimFixture>(devices);
        dir.configure_devices(devices);
        auto options =
            window_options(dir.config_path(), without_fallback_accounts(*sim, dir.config_path()));
        options.liveness = settings;
        window = std::make_unique<Window>(options);
    }
    void load() { ASSERT_TRUE(load_devices(window->gui())); }
    QWidget* root() { return window->root(); }
    std::string state_of(const std::string& ip) {
        const DeviceCard* card = card_of(root(), ip);
        return card ? card->property("deviceState").toString().toStdString() : "no card";
    }
    std::size_t reads_of(const std::string& ip) {
        return sim->requests(ip, "get_device_info").size();
    }
    int handshakes_begun(const std::string& ip) {
        return sim->simulator().handshake_attempts(*sim->simulator().find(ip), "klap");
    }

    AppDir dir;
    std::unique_ptr<SimFixture> sim;
    std::unique_ptr<Window> window;
    ConsoleCapture console;
};

struct ComesBackCase {
    const char* name;
    const char* fault; // how the porch light was away
    const char* hall_digest;
    const char* hall_fault;
    const char* status; // the status line once the porch light is back
};

void PrintTo(const ComesBackCase& c, std::ostream* os) {
    *os << c.name;
}

class DeviceComesBack : public Liveness, public ::testing::WithParamInterface<ComesBackCase> {};

// Away at start-up, back a while later: its card turns real on its own, within the back-off's
// ceiling plus one try, while the device that refused the sign-in is never asked again.
TEST_P(DeviceComesBack, ItsCardTurnsRealWithoutRefreshAndTheRefusedDeviceIsLeftAlone) {
    const ComesBackCase& c = GetParam();
    start({desk(), porch(c.fault), hall(c.hall_digest, c.hall_fault)});
    ModalBoxAnswerer answer(QMessageBox::Ok); // third-party access off is explained in a box
    UiHeartbeat heartbeat;
    load();
    ASSERT_TRUE(wait_until([&] { return state_of(porch_ip) == "offline"; }, 6s));
    EXPECT_EQ(state_of(hall_ip), "offline");
    const int hall_logins = sim->login_counts(hall_ip).attempts;
    EXPECT_GT(hall_logins, 0) << "the loading asked it once";

    QTest::qWait(5000); // several tries come and go
    EXPECT_EQ(state_of(porch_ip), "offline");
    sim->set_fault(porch_ip, "");
    const auto back = Clock::now();
    // A try that began just before may run its whole limit (3 s), then the ceiling's wait.
    ASSERT_TRUE(wait_until([&] { return state_of(porch_ip) == "on"; }, 7s))
        << "still " << state_of(porch_ip);
    EXPECT_LE(Clock::now() - back, 3s + scaled().retry_max + 1500ms);
    EXPECT_EQ(part<QLabel>(card_of(root(), porch_ip), "nameLabel")->text(), "Porch");
    EXPECT_EQ(part<QLabel>(root(), "statusLabel")->text().toStdString(), c.status);

    EXPECT_EQ(sim->login_counts(hall_ip).attempts, hall_logins)
        << "a refused sign-in is not tried again";
    EXPECT_EQ(state_of(hall_ip), "offline");
    EXPECT_LE(heartbeat.longest_stall(), ui_stall_limit);
}

INSTANTIATE_TEST_SUITE_P(MainWindow, DeviceComesBack,
                         ::testing::Values(ComesBackCase{"SilentUntilSwitchedOnBesideWrongPassword",
                                                         "never_answer", "blank", "",
                                                         "WARNING: 2 active, 1 offline — 1 device "
                                                         "did not accept the password"},
                                           ComesBackCase{
                                               "RefusingUntilRestartedBesideLocalAccessOff",
                                               "refuse", "", "local_access_off",
                                               "WARNING: 2 active, 1 offline — 1 device has "
                                               "third-party access off"}));

// Each try waits twice as long as the one before, up to the ceiling: a device away for the
// night costs one try a minute, not a stream of them.
TEST_F(Liveness, TriesAnAbsentDeviceWithADoublingWaitUpToTheCeiling) {
    // Answers broken halves at once: each try is quick and shows in the device's handshakes.
    start({desk(), SimDevice(porch_ip, "L530").with_fault("drop_mid_answer")});
    // A try is a burst of handshakes (one per family of the ladder); bursts apart are tries.
    std::vector<Clock::time_point> tries;
    Clock::time_point last_change{};
    int seen = 0;
    window->gui().initialize_controller();
    wait_until(
        [&] {
            const int now = handshakes_begun(porch_ip);
            if (now != seen) {
                if (tries.empty() || Clock::now() - last_change > 300ms)
                    tries.push_back(Clock::now());
                last_change = Clock::now();
                seen = now;
            }
            return false;
        },
        7500ms);
    // The loading's own try, then 400 ms after the loading ended, then 0.8, 1.6, 1.6, 1.6 s.
    ASSERT_GE(tries.size(), 5u);
    const std::vector<std::chrono::milliseconds> expected{800ms, 1600ms, 1600ms, 1600ms};
    for (std::size_t i = 0; i < expected.size() && i + 2 < tries.size(); ++i) {
        const auto gap =
            std::chrono::duration_cast<std::chrono::milliseconds>(tries[i + 2] - tries[i + 1]);
        EXPECT_GE(gap, expected[i] - 100ms) << "gap before try " << i + 2;
        EXPECT_LE(gap, expected[i] + 400ms) << "gap before try " << i + 2;
    }
    EXPECT_EQ(state_of(porch_ip), "offline");
}

// A change made behind the window's back (a phone, the wall switch) shows within one period,
// on the same cards: selections stay, nothing is rebuilt.
TEST_F(Liveness, StateChangedElsewhereShowsWithinThePeriodOnTheSameCards) {
    start({desk(), kettle()});
    root()->show();
    load();
    DeviceCard* desk_card = card_of(root(), desk_ip);
    DeviceCard* kettle_card = card_of(root(), kettle_ip);
    desk_card->set_selected(true);
    UiHeartbeat heartbeat;

    sim->set_state(desk_ip, {{"device_on", false}});
    sim->set_state(kettle_ip, {{"device_on", true}});
    const auto changed = Clock::now();
    ASSERT_TRUE(
        wait_until([&] { return state_of(desk_ip) == "off" && state_of(kettle_ip) == "on"; }, 4s))
        << state_of(desk_ip) << " " << state_of(kettle_ip);
    // One period, then one status read (bounded at 1.5 s).
    EXPECT_LE(Clock::now() - changed, scaled().refresh_period + 1500ms);
    EXPECT_EQ(card_of(root(), desk_ip), desk_card) << "updated in place";
    EXPECT_EQ(card_of(root(), kettle_ip), kettle_card);
    EXPECT_TRUE(desk_card->is_selected());
    EXPECT_FALSE(part<QCheckBox>(desk_card, "powerToggle")->isChecked());

    // One read per device at a time, one per period.
    const std::size_t before = reads_of(desk_ip);
    QTest::qWait(3000);
    const std::size_t reads = reads_of(desk_ip) - before;
    EXPECT_GE(reads, 2u);
    EXPECT_LE(reads, 4u);
    EXPECT_LE(heartbeat.longest_stall(), ui_stall_limit);
}

struct OffScreenCase {
    const char* name;
    std::function<void(QWidget*)> put_away;
};

void PrintTo(const OffScreenCase& c, std::ostream* os) {
    *os << c.name;
}

class WindowOffScreen : public Liveness, public ::testing::WithParamInterface<OffScreenCase> {};

// Nobody sees the cards: the devices are left alone. Back on screen, the missed read runs at
// once instead of at the next period.
TEST_P(WindowOffScreen, ReadsNothingAndCatchesUpWhenBack) {
    LivenessSettings settings = scaled();
    settings.refresh_period = 2000ms;
    start({desk(), kettle()}, settings);
    root()->show();
    load();
    QTest::qWait(300);
    GetParam().put_away(root());
    QTest::qWait(300); // a read already under way ends
    const std::size_t before = reads_of(desk_ip);
    sim->set_state(desk_ip, {{"device_on", false}});
    QTest::qWait(5000);
    EXPECT_EQ(reads_of(desk_ip), before) << "read while off screen";
    EXPECT_EQ(state_of(desk_ip), "on");

    root()->showNormal();
    ASSERT_TRUE(wait_until([&] { return state_of(desk_ip) == "off"; }, 1500ms))
        << "the missed read runs when the window is back";
}

INSTANTIATE_TEST_SUITE_P(MainWindow, WindowOffScreen,
                         ::testing::Values(OffScreenCase{"Hidden", [](QWidget* w) { w->hide(); }},
                                           OffScreenCase{"Minimised",
                                                         [](QWidget* w) { w->showMinimized(); }}));

// The real timings: a device switched on 20 s after the start shows within its back-off (then
// 12 s) plus one try; a change made elsewhere shows within the 30-second period.
TEST_F(Liveness, AtRealTimingsDeviceSwitchedOnLaterAndChangeElsewhereBothShow) {
    start({desk(), porch("never_answer")}, LivenessSettings{});
    root()->show();
    UiHeartbeat heartbeat;
    const auto started = Clock::now();
    load();
    sim->set_state(desk_ip, {{"device_on", false}});
    const auto changed = Clock::now();
    std::optional<Clock::time_point> back, desk_off_shown, porch_on_shown;
    wait_until(
        [&] {
            if (!back && Clock::now() - started >= 20s) {
                EXPECT_EQ(state_of(porch_ip), "offline");
                sim->set_fault(porch_ip, "");
                back = Clock::now();
            }
            if (!desk_off_shown && state_of(desk_ip) == "off")
                desk_off_shown = Clock::now();
            if (back && !porch_on_shown && state_of(porch_ip) == "on")
                porch_on_shown = Clock::now();
            return desk_off_shown && porch_on_shown;
        },
        45s);
    ASSERT_TRUE(desk_off_shown) << "a change made elsewhere";
    EXPECT_LE(*desk_off_shown - changed, 30s + 2500ms); // the period, then one read
    ASSERT_TRUE(porch_on_shown) << "a device switched on later";
    EXPECT_LE(*porch_on_shown - *back, 3s + 12s + 1500ms);
    EXPECT_LE(heartbeat.longest_stall(), ui_stall_limit);
}

} // namespace
} // namespace lumora::test
