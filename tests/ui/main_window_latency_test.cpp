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
    // The sampling callback keeps `this` and a reference to gui, so the window must outlive this
    // object, and the object has to stay where it was built.
    explicit Heartbeat(LumoraGUI& gui)
        : ticks_([this, &gui] {
              // Ticks before the grid is loaded are skipped, so the cards still being added one
              // after another during the first loading do not lower the minimum.
              if (grid_loaded(gui.root_window()))
                  fewest_cards_ =
                      std::min(fewest_cards_, grid_of(gui.root_window()).cards().size());
          }) {}
    // Covers the time since this object was built, so a test builds it just before the action
    // whose stalls it wants to bound.
    std::chrono::milliseconds longest_stall() const { return ticks_.longest_stall(); }
    std::size_t fewest_cards() const { return fewest_cards_; }

private:
    // Starts at the largest value so that the first sample replaces it; if no sample was taken it
    // stays there and an exact check such as 7 fails. Declared before ticks_, so it is ready
    // before the callback can run and outlives it.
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
        // The same list feeds the simulator and the configuration file, so the window is told
        // about exactly the devices that are simulated.
        std::vector<SimDevice> devices{
            SimDevice(silent_ip, "L530").with_nickname("Unplugged").with_fault("never_answer")};
        // Even bulbs start on and odd ones off: 2, 4 and 6 are on, 1, 3 and 5 are off.
        // expected_states() repeats this rule, so the two must change together.
        for (int n = 1; n <= 6; ++n)
            devices.push_back(bulb(n, n % 2 == 0));
        // The simulator comes before the window because the window's controller factory is built
        // from it.
        sim = std::make_unique<SimFixture>(devices);
        dir.configure_devices(devices);
        window = std::make_unique<Window>(
            window_options(dir.config_path(), sim_controllers(*sim, dir.config_path())));
    }

    LumoraGUI& gui() { return window->gui(); }
    std::string status() {
        return part<QLabel>(window->root(), "statusLabel")->text().toStdString();
    }
    // Reads the state from the properties of the card widgets, so the tests compare what the
    // window shows and not what a controller holds. The map is keyed by address: two cards for one
    // device would count once, and a size of 7 means seven different devices.
    std::map<std::string, std::string> card_states() {
        std::map<std::string, std::string> states;
        for (const auto* card : window->root()->findChildren<DeviceCard*>("deviceCard"))
            states[card->property("deviceIp").toString().toStdString()] =
                card->property("deviceState").toString().toStdString();
        return states;
    }
    // The picture once everything has settled and before any command has run; after a bulk command
    // the odd bulbs no longer match it.
    std::map<std::string, std::string> expected_states() {
        std::map<std::string, std::string> states{{silent_ip, "offline"}};
        for (int n = 1; n <= 6; ++n)
            states["127.0.0." + std::to_string(40 + n)] = n % 2 == 0 ? "on" : "off";
        return states;
    }
    void select_all() { part<QPushButton>(window->root(), "selectAllButton")->click(); }
    // Drops the silent device from both sides, so the result does not depend on whether it is
    // still "connecting" or already "offline". A healthy card that is missing still makes the maps
    // differ.
    bool healthy_cards_real() {
        auto seen = card_states();
        auto expected = expected_states();
        seen.erase(silent_ip);
        expected.erase(silent_ip);
        return seen == expected;
    }

    // Members are destroyed in reverse order, so the window goes before the simulator it talks to
    // and the directory its configuration lies in.
    AppDir dir;
    std::unique_ptr<SimFixture> sim;
    std::unique_ptr<Window> window;
    ConsoleCapture console;
};

TEST_F(HomeNetwork, SilentDeviceAmongSixGivesSevenCardsSixWithTheirStateAndNoStall) {
    // Built before the loading starts, so the stall check covers the creation of the cards as well
    // as the connecting.
    Heartbeat heartbeat(gui());
    gui().initialize_controller();
    // The cards are up at once; each healthy one turns real as its device connects; the silent
    // one is waited for as long as one device's status read may take, then shown offline.
    ASSERT_TRUE(wait_until([&] { return card_states().size() == 7; }, 1s));
    // Checked right after the seventh card appears, while the silent device is still being waited
    // for; a long pause before these two lines would let its state move on.
    EXPECT_EQ(status(), "Connecting to devices...");
    EXPECT_EQ(card_states()[silent_ip], "connecting");
    // Each healthy bulb needs several answers of up to 300 ms before its state is known. The limit
    // is much shorter than six such connections made one after another around a device that stays
    // silent.
    ASSERT_TRUE(wait_until([&] { return healthy_cards_real(); }, 2500ms));
    ASSERT_TRUE(wait_until([&] { return card_states()[silent_ip] == "offline"; }, 2500ms));
    EXPECT_EQ(status(), "Connecting to devices...") << "no counts while devices still connect";
    EXPECT_EQ(card_states(), expected_states());
    // The counts once the loading ends.
    ASSERT_TRUE(wait_until([&] { return grid_loaded(window->root()); }, 4s));
    EXPECT_EQ(card_states(), expected_states());
    // "Active" counts the devices that answer, not those switched on: bulbs 1, 3 and 5 are off and
    // still belong to the 6.
    EXPECT_EQ(status(), "WARNING: 6 active, 1 offline");
    EXPECT_LE(heartbeat.longest_stall(), ui_stall_limit) << "during the first loading";

    // A refresh with the silent device still there: cards stay, updated in place.
    auto* refresh = part<QPushButton>(window->root(), "refreshButton");
    refresh->click();
    // The status line already holds the awaited text from the first loading, so waiting for it
    // straight after the click could succeed before the refresh had done anything.
    QTest::qWait(200);
    ASSERT_TRUE(wait_until([&] { return status() == "WARNING: 6 active, 1 offline"; }, 8s))
        << status();
    EXPECT_EQ(card_states(), expected_states());
    // The minimum spans the loading and the refresh, so a grid cleared and refilled in between
    // shows up here if a tick fell into the gap, even though the final states are right.
    EXPECT_EQ(heartbeat.fewest_cards(), 7u) << "no grid ever emptied";
    EXPECT_LE(heartbeat.longest_stall(), ui_stall_limit) << "during the refresh";
}

TEST_F(HomeNetwork, BulkCommandCountsTheDevicesThatDidItAndNamesTheOneThatDidNot) {
    ASSERT_TRUE(load_devices(gui()));
    // The card states must settle before the fault is set below; otherwise Lamp 3 might not be
    // connected yet and would fail for another reason than the one tested.
    ASSERT_TRUE(wait_until([&] { return card_states() == expected_states(); }, 8s));
    // Lamp 3 was connected, then its plug was pulled.
    sim->set_fault("127.0.0.43", "never_answer");
    select_all();
    Heartbeat heartbeat(gui());
    // Has to exist before the click, because a modal box runs its own event loop and must be
    // answered from inside it.
    ModalBoxAnswerer answer;
    auto* turn_on = part<QPushButton>(window->root(), "turnOnButton");
    turn_on->click();
    // Checked with no wait after click(), so the button has to be disabled within the click
    // handler itself, not once the command reaches a device.
    EXPECT_FALSE(turn_on->isEnabled()) << "while the command runs";
    // Qt ignores click() on a disabled button. The single request per bulb and the single box
    // checked below confirm that no second command ran.
    turn_on->click(); // queues nothing
    const auto box = answer.wait(8s);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->icon, QMessageBox::Warning);
    EXPECT_EQ(box->title, "Warning");
    const QStringList lines = box->text.split('\n');
    // Guards the indexing below: the count, a separating line, "Failed:" and at least one device
    // make four lines.
    ASSERT_GE(lines.size(), 4) << box->text.toStdString();
    // Seven devices are selected, and the silent one and Lamp 3 fail, which leaves 5. Bulbs 2, 4
    // and 6 were on already and count as well, since each is sent the command too.
    EXPECT_EQ(lines[0], "5 devices turned on!");
    EXPECT_EQ(lines[2], "Failed:");
    // The device appears as "Offline" and not by its nickname "Unplugged", which the simulated
    // device holds and has never sent.
    EXPECT_TRUE(box->text.contains("Offline (127.0.0.40): not connected"))
        << box->text.toStdString();
    EXPECT_TRUE(box->text.contains("Lamp 3 (127.0.0.43): timeout")) << box->text.toStdString();
    EXPECT_LE(heartbeat.longest_stall(), ui_stall_limit);
    EXPECT_TRUE(turn_on->isEnabled());
    // Leaves time for a second box, which a queued second command would bring up, before the boxes
    // are counted.
    QTest::qWait(500);
    EXPECT_EQ(answer.boxes().size(), 1u);

    for (int n = 1; n <= 6; ++n) {
        const std::string ip = "127.0.0." + std::to_string(40 + n);
        // Lamp 3 was silenced before the command, so nothing is claimed about its final state or
        // its number of requests.
        if (n == 3)
            continue;
        // Checks three sides of one command: what the bulb did, how often it was asked, and what
        // its card shows.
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
    // Both pointers are kept to the end of the test, so the cards must be updated in place while
    // their devices go from connecting to real.
    auto* quick = card_of(root, "127.0.0.51");
    auto* slow = card_of(root, "127.0.0.52");
    ASSERT_TRUE(wait_until([&] { return quick->property("deviceState") == "on"; }, 1s));
    EXPECT_EQ(slow->property("deviceState"), "connecting");
    EXPECT_EQ(part<QLabel>(slow, "cardStatusLabel")->text(), "CONNECTING...");
    EXPECT_FALSE(part<QCheckBox>(slow, "powerToggle")->isEnabled()) << "nothing to switch yet";
    // Begins with the state checked just above; the poll then appends a state only when it differs
    // from the last one. Staying offline over many polls therefore adds a single entry, and the
    // whole course reads "connecting offline on".
    QStringList seen{"connecting"};
    ASSERT_TRUE(wait_until(
        [&] {
            const QString state = slow->property("deviceState").toString();
            if (seen.back() != state)
                seen << state;
            // The state is recorded before this test, so the final "on" is in the list when the
            // wait ends.
            return state == "on";
        },
        8s));
    EXPECT_EQ(seen.join(" "), "connecting offline on")
        << "offline once the wait is over, real when it connects";
    EXPECT_EQ(part<QLabel>(slow, "nameLabel")->text(), "Slow");
    EXPECT_TRUE(part<QCheckBox>(slow, "powerToggle")->isEnabled());
    // The slow card turning real and the end of the loading are separate events; the counts in the
    // status line belong to the second.
    ASSERT_TRUE(wait_until([&] { return grid_loaded(root); }, 8s));
    EXPECT_EQ(part<QLabel>(window.root(), "statusLabel")->text(), "2 devices active");
}

// A bulb that acts at once but answers its commands only after the window's wait, beside a
// quick one: a late answer is not a failure, and a status read that queues behind the slow
// command on the device does not make it look away.
class LateAnswer : public ::testing::Test {
protected:
    static constexpr const char* slow_ip = "127.0.0.71";
    static constexpr const char* quick_ip = "127.0.0.72";

    // The general latency applies to both bulbs, while the 2500 ms delay is set on one method of
    // the slow one. Its connection and first reads are thus as quick as its neighbour's, and just
    // its commands answer late.
    void SetUp() override {
        const std::vector<SimDevice> devices{
            SimDevice(slow_ip, "L530")
                .with_nickname("Slow")
                .with_state({{"device_on", false}, {"brightness", 40}})
                .with_latency({50, 300})
                .with_method_delay("set_device_info", 2500),
            SimDevice(quick_ip, "L530")
                .with_nickname("Quick")
                .with_state({{"device_on", false}, {"brightness", 40}})
                .with_latency({50, 300})};
        sim = std::make_unique<SimFixture>(devices);
        dir.configure_devices(devices);
        window = std::make_unique<Window>(
            window_options(dir.config_path(), sim_controllers(*sim, dir.config_path())));
        // A fatal failure in SetUp makes googletest skip the test body, so the tests can rely on
        // both cards being there.
        ASSERT_TRUE(load_devices(window->gui()));
        ASSERT_TRUE(wait_until([&] { return grid_loaded(window->root()); }, 8s));
    }

    // Looks the card up anew on each call and dereferences the result, so the address must be one
    // that has a card.
    DeviceCard& card(const std::string& ip) { return *card_of(window->root(), ip); }
    QString status_of(const std::string& ip) {
        return part<QLabel>(&card(ip), "cardStatusLabel")->text();
    }
    QCheckBox* toggle_of(const std::string& ip) {
        return part<QCheckBox>(&card(ip), "powerToggle");
    }
    // Waits for `done`, noting every status text and state the card showed meanwhile.
    bool watch(const std::string& ip, const std::function<bool()>& done,
               std::chrono::milliseconds limit) {
        // Samples before calling `done`, so the text that ends the wait is recorded too.
        // seen_texts and went_offline carry over from one call to the next, which lets a test
        // judge several waits together.
        return wait_until(
            [&] {
                const QString text = status_of(ip);
                if (seen_texts.isEmpty() || seen_texts.back() != text)
                    seen_texts << text;
                // Latched: one poll that finds the card offline is remembered even if the card has
                // recovered by the end.
                if (card(ip).property("deviceState") == "offline")
                    went_offline = true;
                return done();
            },
            limit);
    }

    AppDir dir;
    std::unique_ptr<SimFixture> sim;
    std::unique_ptr<Window> window;
    ConsoleCapture console;
    QStringList seen_texts;
    bool went_offline = false;
};

TEST_F(LateAnswer, CardSaysUnconfirmedPastTheWaitThenShowsWhatTheDeviceReports) {
    Heartbeat heartbeat(window->gui());
    QTest::mouseClick(toggle_of(slow_ip), Qt::LeftButton);
    // The switch moves at the click, well before the bulb's answer, which takes at least 2500 ms.
    EXPECT_TRUE(toggle_of(slow_ip)->isChecked());
    // A status read while the command runs: on the device it waits behind the command.
    QTest::qWait(200);
    // Sent about 200 ms into a command that takes over 2500 ms, so this read has to wait more than
    // two seconds on the device. That is long enough to look like an absent device if the window
    // did not allow for the running command.
    window->gui().refresh_devices(true);
    ASSERT_TRUE(watch(
        slow_ip, [&] { return status_of(slow_ip) == "UNCONFIRMED"; }, 3000ms))
        << seen_texts.join(" | ").toStdString();
    EXPECT_TRUE(toggle_of(slow_ip)->isChecked()) << "the switch keeps the position asked for";
    EXPECT_FALSE(toggle_of(slow_ip)->isEnabled()) << "the command still runs";
    // The switch being enabled again marks the end of the command, so the checks below see the
    // outcome and not the interim text.
    ASSERT_TRUE(watch(
        slow_ip, [&] { return toggle_of(slow_ip)->isEnabled(); }, 5s));
    EXPECT_EQ(status_of(slow_ip), "ON") << seen_texts.join(" | ").toStdString();
    EXPECT_EQ(card(slow_ip).property("deviceState"), "on");
    EXPECT_TRUE(toggle_of(slow_ip)->isChecked());
    EXPECT_FALSE(seen_texts.contains("ERROR")) << seen_texts.join(" | ").toStdString();
    // Covers both waits above, so even a brief spell offline while the answer was outstanding
    // would fail here.
    EXPECT_FALSE(went_offline) << "a read queued behind the command is no sign of absence";
    EXPECT_TRUE(console.contains("Power toggled: " + std::string(slow_ip))) << console.text();
    EXPECT_FALSE(console.contains("Power toggle error")) << console.text();
    // One request in total: the unconfirmed spell must not make the window send the command again.
    EXPECT_EQ(sim->requests(slow_ip, "set_device_info").size(), 1u);
    EXPECT_LE(heartbeat.longest_stall(), ui_stall_limit);
}

TEST_F(LateAnswer, BulkBoxCountsTheLateDeviceAsDone) {
    part<QPushButton>(window->root(), "selectAllButton")->click();
    ModalBoxAnswerer answer;
    part<QPushButton>(window->root(), "turnOnButton")->click();
    // Passes through the unconfirmed stage first, which shows that the box below really had to
    // wait for the late answer.
    ASSERT_TRUE(watch(
        slow_ip, [&] { return status_of(slow_ip) == "UNCONFIRMED"; }, 3000ms));
    const auto box = answer.wait(6s);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->icon, QMessageBox::Information) << box->text.toStdString();
    // Compared as a whole, so a "Failed:" section after the count would fail the check too.
    EXPECT_EQ(box->text, "2 devices turned on!");
    for (const char* ip : {slow_ip, quick_ip}) {
        EXPECT_EQ(card(ip).property("deviceState"), "on") << ip;
        EXPECT_EQ(status_of(ip), "ON") << ip;
        EXPECT_TRUE(toggle_of(ip)->isChecked()) << ip;
    }
    EXPECT_FALSE(seen_texts.contains("ERROR"));
}

// Only a refusal or the command's own bound is a failure; the card then shows the device's
// state read afresh, whatever the switch had asked for.
TEST_F(LateAnswer, RefusedOrUnansweredWithinTheBoundIsAFailureShowingTheStateReadAfresh) {
    // Both cases end in the text "ERROR" but with opposite switch positions. The refused bulb
    // stays off, so the switch falls back; the late one did switch on before its answer was due,
    // so the switch stays on.
    const struct {
        const char* name;
        int error_code;       // set_device_info's answer, 0: none
        int answer_delay_ms;  // set_device_info's, past the controller's bound when long
        bool device_on_after; // what the bulb really did
        const char* console_error;
    } cases[] = {
        {"refused", -1008, 0, false, "ERROR: Power toggle error: "},
        {"past the bound", 0, 5000, true, "ERROR: Power toggle error: timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from off, so that the click asks for on and device_on_after tells
        // whether the bulb obeyed.
        sim->set_state(slow_ip, {{"device_on", false}});
        window->gui().refresh_devices(true);
        ASSERT_TRUE(wait_until([&] { return card(slow_ip).property("deviceState") == "off"; }));
        sim->set_method_error(slow_ip, "set_device_info", c.error_code);
        sim->set_method_delay(slow_ip, "set_device_info",
                              std::chrono::milliseconds(c.answer_delay_ms));
        // Keeps the texts of the previous case out of this case's failure messages.
        seen_texts.clear();
        QTest::mouseClick(toggle_of(slow_ip), Qt::LeftButton);
        ASSERT_TRUE(watch(
            slow_ip, [&] { return toggle_of(slow_ip)->isEnabled(); }, 8s));
        EXPECT_EQ(status_of(slow_ip), "ERROR") << seen_texts.join(" | ").toStdString();
        EXPECT_EQ(sim->device_info(slow_ip)["device_on"], c.device_on_after);
        EXPECT_EQ(toggle_of(slow_ip)->isChecked(), c.device_on_after)
            << "the switch shows the device's state read afresh";
        // The state property and the status text part ways here: the text reports the failed
        // command, the property what the device last reported.
        EXPECT_EQ(card(slow_ip).property("deviceState"), c.device_on_after ? "on" : "off");
        EXPECT_TRUE(console.contains(c.console_error)) << console.text();
        // Cleared so that the bulk command after the loop starts without the last case's settings
        // and fails through its own delay alone.
        sim->set_method_error(slow_ip, "set_device_info", 0);
        sim->set_method_delay(slow_ip, "set_device_info", 0ms);
    }

    // The same for a bulk command: the box names it under "Failed:".
    sim->set_method_delay(slow_ip, "set_device_info", 5000ms);
    part<QPushButton>(window->root(), "selectAllButton")->click();
    ModalBoxAnswerer answer;
    part<QPushButton>(window->root(), "turnOffButton")->click();
    const auto box = answer.wait(8s);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->icon, QMessageBox::Warning);
    // The quick bulb is the one that succeeds; it was off already and is counted all the same. The
    // slow one was left on by the last case.
    EXPECT_TRUE(box->text.startsWith("1 devices turned off!")) << box->text.toStdString();
    EXPECT_TRUE(box->text.contains("Failed:\nSlow (127.0.0.71): timeout"))
        << box->text.toStdString();
    EXPECT_EQ(status_of(slow_ip), "ERROR");
    // The command is reported as failed and the switch still shows off, because the position comes
    // from reading the bulb again and not from the command's result.
    EXPECT_FALSE(toggle_of(slow_ip)->isChecked()) << "the bulb did switch off, late";
}

// Two quick clicks on Refresh make one reload: each device is connected to and read as often
// as for one click.
TEST(RefreshClicks, ASecondClickWhileAReloadRunsJoinsIt) {
    std::vector<SimDevice> devices;
    for (int n = 1; n <= 3; ++n)
        devices.push_back(SimDevice("127.0.0.8" + std::to_string(n), "L530")
                              .with_nickname("Lamp " + std::to_string(n))
                              .with_latency({250, 300}));
    SimFixture sim(devices);
    AppDir dir;
    dir.configure_devices(devices);
    Window window(window_options(dir.config_path(), sim_controllers(sim, dir.config_path())));
    ConsoleCapture console;
    ASSERT_TRUE(load_devices(window.gui()));
    auto* status = part<QLabel>(window.root(), "statusLabel");
    ASSERT_TRUE(wait_until([&] { return status->text() == "3 devices active"; }, 8s));
    auto* refresh = part<QPushButton>(window.root(), "refreshButton");
    // Counts requests of every kind, so a second reload would show whether it repeated the
    // connecting, the reading or both.
    const auto requests = [&](const SimDevice& d) { return sim.requests(d.host).size(); };
    const struct {
        const char* name;
        // No value means a single click; 0 ms is a real second click, made after one pass through
        // the event loop.
        std::optional<std::chrono::milliseconds> second_click_after;
    } cases[] = {
        {"one click", std::nullopt},
        {"double click", 0ms},
        // The reload starts connecting after 100 ms; each answer takes 250 ms or more.
        {"second click while connecting", 250ms},
    };
    // Filled by the first case and compared with by the others, so "one click" has to stay at the
    // head of the table.
    std::optional<std::vector<std::size_t>> one_reload; // requests of one reload, per device
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::size_t> before;
        // The simulator's counts keep growing over the whole test, so each case works with the
        // difference from its own start.
        for (const auto& d : devices)
            before.push_back(requests(d));
        refresh->click();
        if (c.second_click_after) {
            QTest::qWait(static_cast<int>(c.second_click_after->count()));
            refresh->click();
        }
        ASSERT_TRUE(wait_until([&] { return status->text() == "3 devices active"; }, 8s))
            << status->text().toStdString();
        QTest::qWait(1500); // a second reload would connect meanwhile
        EXPECT_EQ(status->text(), "3 devices active");
        std::vector<std::size_t> sent;
        for (std::size_t i = 0; i < devices.size(); ++i)
            sent.push_back(requests(devices[i]) - before[i]);
        if (!one_reload) {
            one_reload = sent;
            for (std::size_t n : sent)
                EXPECT_GE(n, 1u) << "a reload connects to every device";
        } else {
            // Compares device by device, so an extra request to one lamp cannot be hidden by a
            // missing one to another.
            EXPECT_EQ(sent, *one_reload) << "as many as for one click";
        }
    }
    // The console collects the output of every case, so this shows that at least one second click
    // was joined; the request counts judge each case by itself.
    EXPECT_TRUE(console.contains("Refresh already running: joining it")) << console.text();
}

// A Refresh while the window's first loading still connects joins it too: each device gets the
// requests of one loading, as a window nobody clicked in.
TEST(RefreshClicks, AClickDuringTheFirstLoadingJoinsIt) {
    std::vector<SimDevice> devices;
    for (int n = 1; n <= 3; ++n)
        devices.push_back(SimDevice("127.0.0.9" + std::to_string(n), "L530")
                              .with_nickname("Lamp " + std::to_string(n))
                              .with_latency({250, 300}));
    SimFixture sim(devices);
    AppDir dir;
    dir.configure_devices(devices);
    ConsoleCapture console;
    std::optional<std::vector<std::size_t>> one_loading;
    // The undisturbed pass comes first because it supplies the count the clicked pass is measured
    // against.
    for (const bool click : {false, true}) {
        SCOPED_TRACE(click ? "clicked while loading" : "left alone");
        std::vector<std::size_t> before;
        for (const auto& d : devices)
            before.push_back(sim.requests(d.host).size());
        // A new window for each pass, so both go through a first loading, while the simulator and
        // its running counts are shared.
        Window window(window_options(dir.config_path(), sim_controllers(sim, dir.config_path())));
        auto* status = part<QLabel>(window.root(), "statusLabel");
        // Started without waiting for it to finish, so that the click below can land in the middle
        // of the loading.
        window.gui().initialize_controller();
        if (click) {
            // An answer takes 250 to 300 ms and a connection needs several of them, so after 250
            // ms the devices are still connecting.
            QTest::qWait(250);
            part<QPushButton>(window.root(), "refreshButton")->click();
        }
        ASSERT_TRUE(wait_until([&] { return status->text() == "3 devices active"; }, 8s))
            << status->text().toStdString();
        QTest::qWait(1500); // a second loading would connect meanwhile
        std::vector<std::size_t> sent;
        for (std::size_t i = 0; i < devices.size(); ++i)
            sent.push_back(sim.requests(devices[i].host).size() - before[i]);
        if (!one_loading)
            one_loading = sent;
        else
            EXPECT_EQ(sent, *one_loading) << "as many as for a window nobody clicked in";
    }
    EXPECT_TRUE(console.contains("Refresh already running: joining it")) << console.text();
}

} // namespace
} // namespace lumora::test
