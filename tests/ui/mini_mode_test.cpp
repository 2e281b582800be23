// Mini mode over simulated devices behind a real controller: the rows, the sizing table, the
// global slider's debounce, row commands and what the rows show after them, slow and silent
// devices, dragging, and leaving. Widgets are found by object name.
#include "config/config_file.hpp"
#include "support/ui_heartbeat.hpp"
#include "ui/device_manager_window.hpp"
#include "ui/lumora_gui/mini_mode.hpp"
#include "ui/widgets/toggle_switch.hpp"
#include "ui_fixture.hpp"

#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QtTest/QTest>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace lumora::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each address is the key for one device throughout: the simulator serves it, config.json lists
// it, the start-up discovery map uses it, and a row carries it in its device_ip property.
const std::string desk = "127.0.0.21";   // colour bulb, on
const std::string kettle = "127.0.0.22"; // plug, on
const std::string hall = "127.0.0.23";   // dimmable bulb, off
const std::string porch = "127.0.0.24";  // dimmable bulb, on; configured only when a test adds it

// Snapshot of one row as read_row takes it. When the slider box is hidden, has_slider stays false
// and slider stays 0, so expected values for offline or switched-off devices must use 0 as well.
struct Row {
    QString name;
    QString details;
    bool has_slider = false;
    int slider = 0;
    bool switch_on = false;
};

// Choices for one call of start. Left at the defaults, they give three prompt, reachable devices,
// a saved brightness of 75 and the client's own timeout.
struct Start {
    // Online flag per address, as a start-up discovery would have found it. Left empty, start
    // expects all three standard devices to connect; a false entry lowers that number for desk,
    // kettle or hall.
    DiscoveryResults discovery;
    int last_brightness = 75;
    std::string silent_host;                      // configured too, but nothing answers there
    int delay_ms = 0;                             // every simulated device answers this late
    std::chrono::milliseconds request_timeout{0}; // 0: the client's default
    std::vector<SimDevice> spare;                 // simulated, but not configured at the start
};

class MiniModeTest : public ::testing::Test {
protected:
    // Builds simulator, configuration and window in that order, then returns once the cards are
    // shown and the expected devices are connected. A failed ASSERT here returns from this helper
    // only, and the calling test goes on with its next line; the same holds for enter.
    void start(Start how = {}) {
        std::vector<SimDevice> devices = {
            SimDevice(desk, "L530")
                .with_nickname("Desk")
                .with_state({{"device_on", true}, {"brightness", 60}})
                .with_delay(how.delay_ms),
            SimDevice(kettle, "P110")
                .with_nickname("Kettle")
                .with_state({{"device_on", true}})
                .with_delay(how.delay_ms),
            SimDevice(hall, "L510")
                .with_nickname("Hall")
                .with_state({{"device_on", false}, {"brightness", 30}})
                .with_delay(how.delay_ms)};
        // Two lists part ways here. This copy is what the simulator serves and gains the spare
        // devices, while the devices list is what gets written to config.json and may gain the
        // silent host.
        std::vector<SimDevice> simulated = devices;
        for (const SimDevice& device : how.spare)
            simulated.push_back(SimDevice(device).with_delay(how.delay_ms));
        // The simulator is created before the silent host is appended below, so that address ends
        // up configured with nothing listening on it.
        sim = std::make_unique<SimFixture>(simulated);
        if (!how.silent_host.empty())
            devices.push_back(SimDevice(how.silent_host, "L530").with_nickname("Attic"));
        dir.configure_devices(devices);
        Json config = dir.read_config();
        // Replaces the whole user_preferences object. The 700x500 placement matters later: tests
        // that leave mini mode expect the window to come back at exactly that size.
        config["user_preferences"] = {
            {"last_brightness", how.last_brightness},
            {"main_window", {{"x", 40}, {"y", 30}, {"width", 700}, {"height", 500}}}};
        dir.write_config(config);
        // A copy taken before the map is moved into the window below; the count of expected
        // connections still needs it.
        const DiscoveryResults discovery_given = how.discovery;
        auto options = window_options(
            dir.config_path(), sim_controllers(*sim, dir.config_path(), how.request_timeout));
        // A device the start-up map called offline stays unconnected for the test's length,
        // however long it runs: the background tries would connect the simulated hall light.
        options.liveness.retry_first = std::chrono::hours(1);
        window = std::make_unique<Window>(std::move(options), std::move(how.discovery));
        window->root()->show();
        gui().initialize_controller();
        // Waiting for the grid first matters because the next check goes through
        // current_controller, which only has something to report once the controller has been
        // initialized.
        ASSERT_TRUE(wait_until([&] { return grid_loaded(gui().root_window()); }, 20s));
        // Slow devices may connect after the cards are shown.
        std::size_t connecting = 3;
        for (const auto& [ip, online] : discovery_given)
            connecting -= (!online && (ip == desk || ip == kettle || ip == hall)) ? 1 : 0;
        ASSERT_TRUE(wait_until(
            [&] { return gui().current_controller()->devices().size() == connecting; }, 20s));
    }

    LumoraGUI& gui() { return window->gui(); }
    QWidget* root() { return window->root(); }
    // Searches by object name on each call and gives null when no panel exists, so the same helper
    // serves to reach the panel and to prove that it is gone.
    MiniMode* panel() { return root()->findChild<MiniMode*>("miniPanel"); }
    template <class W>
    W* panel_child(const char* name) {
        // Passes a missing panel on as null, which lets row_widgets return an empty list outside
        // mini mode instead of dereferencing nothing.
        return panel() ? panel()->findChild<W*>(name) : nullptr;
    }

    // Enters mini mode and waits for the rows of the status query.
    void enter(std::size_t rows = 3) {
        // Qt ignores click() on a disabled button, so a window that is still loading is reported
        // here and not as a missing panel later.
        ASSERT_TRUE(button_of(gui().root_window(), "miniModeButton")->isEnabled());
        button_of(gui().root_window(), "miniModeButton")->click();
        ASSERT_TRUE(gui().is_mini_mode());
        ASSERT_NE(panel(), nullptr);
        // Rows arrive with the status answer; they take clicks once laid out.
        ASSERT_TRUE(wait_until(
            [&] {
                const auto shown = row_widgets();
                // The exact row count comes first because all_of is true for an empty list.
                // Without it the wait could end before any row has arrived.
                return shown.size() == rows &&
                       std::all_of(shown.begin(), shown.end(), [](QWidget* row) {
                           auto* power = row->findChild<QWidget*>("miniRowSwitch");
                           // QTest clicks the centre of a widget by default, so a switch without a
                           // width yet would make the tests' clicks meaningless.
                           return power->isVisible() && power->width() > 0;
                       });
            },
            5s));
    }

    std::vector<QWidget*> row_widgets() {
        auto* frame = panel_child<QFrame>("miniDevicesFrame");
        if (frame == nullptr)
            return {};
        // Only direct children count, so widgets nested inside a row cannot be taken for rows.
        const auto rows = frame->findChildren<QWidget*>("miniRow", Qt::FindDirectChildrenOnly);
        return {rows.begin(), rows.end()};
    }
    // Looks the row up afresh on each call. Tests that run across a refresh or reload should call
    // this again rather than keep the pointer, because a row can be removed, as the hall row is
    // after the device manager deletes it.
    QWidget* row_of(const std::string& ip) {
        for (QWidget* row : row_widgets()) {
            if (row->property("device_ip").toString().toStdString() == ip)
                return row;
        }
        return nullptr;
    }
    ToggleSwitch* switch_of(const std::string& ip) {
        QWidget* row = row_of(ip);
        return row ? row->findChild<ToggleSwitch*>("miniRowSwitch") : nullptr;
    }
    Row read_row(const std::string& ip) {
        QWidget* row = row_of(ip);
        // A missing row throws instead of yielding an empty Row that could pass for real content.
        // A wait on a row that may not exist yet must therefore test row_of before calling
        // read_row.
        if (row == nullptr)
            throw std::runtime_error("no row for " + ip);
        Row r;
        r.name = row->findChild<QLabel*>("miniRowName")->text();
        r.details = row->findChild<QLabel*>("miniRowDetails")->text();
        // isVisibleTo asks whether the box would show if the row did, so the answer does not
        // depend on the window itself being visible.
        if (row->findChild<QWidget*>("miniRowSliderBox")->isVisibleTo(row)) {
            r.has_slider = true;
            r.slider = row->findChild<QSlider*>("miniRowSlider")->value();
        }
        r.switch_on = switch_of(ip)->isChecked();
        return r;
    }
    QSlider* global_slider() { return panel_child<QSlider>("miniBrightnessScale"); }
    QPushButton* close_button() { return panel_child<QPushButton>("miniCloseButton"); }
    // Counts by parameter, not by method, because switching and dimming both travel as
    // set_device_info. A request that carried both keys would be counted here and in
    // switch_requests.
    std::size_t brightness_requests(const std::string& host) {
        std::size_t count = 0;
        for (const auto& request : sim->requests(host, "set_device_info"))
            count += request.params.contains("brightness") ? 1 : 0;
        return count;
    }
    std::size_t switch_requests(const std::string& host) {
        std::size_t count = 0;
        for (const auto& request : sim->requests(host, "set_device_info"))
            count += request.params.contains("device_on") ? 1 : 0;
        return count;
    }

    // Members are destroyed in reverse order, so the window goes before the simulator and the
    // configuration directory. Commands sent while the window closes still find their devices, and
    // anything it writes still has its directory. Keep this order.
    AppDir dir;
    std::unique_ptr<SimFixture> sim;
    std::unique_ptr<Window> window;
    LogCapture log;
};

TEST_F(MiniModeTest, ButtonDoesNothingBeforeTheFirstRefresh) {
    AppDir bare;
    // Built directly rather than through start, so initialize_controller has not been called and
    // no refresh has completed.
    Window early(window_options(bare.config_path()));
    early.gui().toggle_mini_mode();
    EXPECT_FALSE(early.gui().is_mini_mode());
    EXPECT_EQ(early.root()->findChild<MiniMode*>("miniPanel"), nullptr);
    EXPECT_FALSE(button_of(early.gui().root_window(), "miniModeButton")->isEnabled());
}

TEST_F(MiniModeTest, RowsShowEveryConfiguredDevice) {
    // The start-up map called the hall light offline, so it is never connected; the fourth
    // address answers nothing at all.
    Start how;
    how.discovery = {{desk, true}, {kettle, true}, {hall, false}, {"127.0.0.29", true}};
    how.silent_host = "127.0.0.29";
    start(how);
    ASSERT_EQ(grid_of(gui().root_window()).cards().size(), 4u);
    // Taken before entering, since changing window flags such as the frameless one can make a
    // window system place the window anew.
    const QPoint before = root()->pos();
    enter(4);

    EXPECT_TRUE(root()->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(root()->pos(), before);
    EXPECT_FALSE(part<QWidget>(gui().root_window(), "mainFrame")->isVisible());
    // An unconnected device and a silent one give the same placeholder row, without their
    // nicknames Hall and Attic. A plug that is on has a slider too, resting at 100 although the
    // plug reports no brightness.
    const struct {
        std::string ip;
        Row row;
    } expected[] = {
        {desk, {"💡 Desk", "L530 • On • 60%", true, 60, true}},
        {kettle, {"⚡ Kettle", "P110 • On • 12.3 W", true, 100, true}},
        {hall, {"💡 Offline", "Unknown • Off • 0%", false, 0, false}},
        {"127.0.0.29", {"💡 Offline", "Unknown • Off • 0%", false, 0, false}},
    };
    for (const auto& e : expected) {
        const Row row = read_row(e.ip);
        EXPECT_EQ(row.name, e.row.name) << e.ip;
        EXPECT_EQ(row.details, e.row.details) << e.ip;
        EXPECT_EQ(row.has_slider, e.row.has_slider) << e.ip;
        EXPECT_EQ(row.slider, e.row.slider) << e.ip;
        EXPECT_EQ(row.switch_on, e.row.switch_on) << e.ip;
    }
    EXPECT_EQ(global_slider()->value(), 75);
    EXPECT_EQ(panel_child<QLabel>("miniBrightnessLabel")->text(), "75%");
    // Four rows give 160 + 4 * 50 = 360, by the pattern of the sizing table in the next test.
    EXPECT_EQ(root()->size(), QSize(320, 360));
    EXPECT_EQ(root()->minimumSize(), root()->maximumSize()) << "not resizable";
}

// The table follows height = 160 + 50 per device, held between 260 and 550. Two rows give exactly
// 260, seven give 510, and eight would give 560 but stop at 550.
TEST_F(MiniModeTest, HeightFollowsRowsOrConfiguredDevices) {
    start();
    enter();
    QTest::qWait(300); // the refresh's own sizing has run

    const struct {
        const char* name;
        // Rows on screen win over the configured list: seven rows with three configured devices
        // give 510, not 310. The configured count decides only when there are no rows.
        int rows;
        // The unreadable file still yields a height: 410 is what the pattern gives for five
        // devices.
        int configured; // -1: config.json unreadable
        int height;
    } cases[] = {
        {"one row", 1, 3, 260},
        {"two rows", 2, 3, 260},
        {"three rows", 3, 3, 310},
        {"seven rows", 7, 3, 510},
        {"eight rows", 8, 3, 550},
        {"twelve rows", 12, 3, 550},
        {"no rows, six configured", 0, 6, 460},
        {"no rows, none configured", 0, 0, 260},
        {"no rows, unreadable file", 0, -1, 410},
    };
    const Json saved = dir.read_config();
    auto* frame = panel_child<QFrame>("miniDevicesFrame");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Plain delete, not deleteLater, because the sizing below must already see an empty frame.
        // findChildren returns a list of its own, so deleting children does not disturb the loop.
        for (QWidget* child : frame->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            delete child;
        DeviceStatus status;
        status.nickname = "Row";
        status.model = "L530";
        for (int i = 0; i < c.rows; ++i)
            panel()->create_mini_device_row("127.0.0." + std::to_string(100 + i), status);
        if (c.configured < 0) {
            // The temporary stream closes at the end of this statement, so the broken text is on
            // disk before adjust_mini_size runs.
            std::ofstream(dir.config_path(), std::ios::trunc) << "{ not json";
        } else {
            // Each case starts from the configuration saved before the loop, so nothing written
            // for an earlier case carries over.
            Json config = saved;
            config["device_ips"] = Json::array();
            for (int i = 0; i < c.configured; ++i)
                config["device_ips"].push_back("127.0.0." + std::to_string(100 + i));
            dir.write_config(config);
        }
        panel()->adjust_mini_size();
        EXPECT_EQ(root()->size(), QSize(320, c.height));
        EXPECT_EQ(root()->maximumSize(), QSize(320, c.height));
    }
    EXPECT_TRUE(log.contains("info - Mini size: 6 devices → 320x460"));
}

TEST_F(MiniModeTest, GlobalSliderSavesItsValueAndSendsLastValueOnce) {
    Start how;
    how.last_brightness = 50;
    start(how);
    enter();
    QSlider* slider = global_slider();
    ASSERT_EQ(slider->value(), 50);
    // Thirty changes about 10 ms apart, each well inside the slider's 500 ms pause. The pause has
    // to start over with every change, or a command would go out for a value on the way.
    for (int value = 51; value <= 80; ++value) {
        slider->setValue(value);
        // The remembered value and the label follow each step at once; only the device command
        // waits for the pause.
        ASSERT_EQ(gui().last_brightness(), value);
        ASSERT_EQ(panel_child<QLabel>("miniBrightnessLabel")->text(), QString("%1%").arg(value));
        QTest::qWait(10);
    }
    const auto last_change = Clock::now();
    EXPECT_EQ(brightness_requests(desk), 0u) << "nothing before the pause";
    ASSERT_TRUE(wait_until(
        [&] { return dir.read_config()["user_preferences"]["last_brightness"] == 80; }, 2s));

    ASSERT_TRUE(wait_until([&] { return brightness_requests(desk) > 0; }, 3s));
    // The clock was read after the last 10 ms wait, so a 500 ms pause measures slightly less than
    // that. 450 ms leaves room for this and for timer tolerance.
    EXPECT_GE(Clock::now() - last_change, 450ms);
    // Longer than the pause, so a second command started by a leftover timer would have arrived
    // before the counts are compared with 1.
    QTest::qWait(700);
    EXPECT_EQ(brightness_requests(desk), 1u);
    EXPECT_EQ(brightness_requests(hall), 1u) << "an off bulb takes the brightness too";
    EXPECT_EQ(brightness_requests(kettle), 0u) << "plugs are skipped";
    EXPECT_EQ(sim->device_info(desk)["brightness"], 80);
    EXPECT_EQ(sim->device_info(hall)["brightness"], 80);

    // One second after the last device the rows are read again from the devices.
    ASSERT_TRUE(wait_until([&] { return read_row(desk).details == "L530 • On • 80%"; }, 3s));
    EXPECT_EQ(read_row(hall).details, "L510 • Off • 80%");
}

// A row slider's value goes out without a delay; a value asked before the one in front was sent
// replaces it, and the row shows what the bulb confirmed.
TEST_F(MiniModeTest, RowSliderSendsItsNewestValue) {
    Start wifi;
    wifi.delay_ms = 150; // no command ends between two moves
    start(wifi);
    enter();
    auto* slider = row_of(desk)->findChild<QSlider*>("miniRowSlider");
    // No events are processed between the three calls. 40 can go out at once, 45 has to wait
    // behind it, and 50 takes the place of 45, which makes two requests at most.
    slider->setValue(40);
    slider->setValue(45);
    slider->setValue(50);
    ASSERT_TRUE(wait_until([&] { return sim->device_info(desk)["brightness"] == 50; }, 3s));
    QTest::qWait(300);
    EXPECT_LE(brightness_requests(desk), 2u)
        << "a value went out after a newer one had replaced it";
    ASSERT_TRUE(wait_until([&] { return read_row(desk).details == "L530 • On • 50%"; }, 2s))
        << "the confirmed brightness shows in the row";
    EXPECT_EQ(slider->value(), 50);

    // A plug's slider sends nothing to the plug.
    auto* plug_slider = row_of(kettle)->findChild<QSlider*>("miniRowSlider");
    ASSERT_TRUE(read_row(kettle).has_slider);
    plug_slider->setValue(30);
    // Longer than the global slider's 500 ms pause, so a command that was merely delayed would
    // show up too. The request list must be empty altogether, not just free of brightness.
    QTest::qWait(900);
    EXPECT_TRUE(sim->requests(kettle, "set_device_info").empty());
}

// A drag against a bulb that answers in 300 ms: one command at a time, the newest value next,
// the slider never back at a value the user left, and a switch click in the drain answered
// within the window's wait.
TEST_F(MiniModeTest, RowSliderDragAgainstASlowBulbSendsOneCommandAtATime) {
    Start slow;
    slow.delay_ms = 300;
    start(slow);
    enter();
    // QPointer turns null if the row is rebuilt and its slider destroyed, which the check after
    // the drag counts as a jump.
    QPointer<QSlider> slider = row_of(desk)->findChild<QSlider*>("miniRowSlider");
    ASSERT_EQ(slider->value(), 60);
    // Up from 61 to 100 is 40 steps and back from 99 to 80 is 20, 60 in all. Turning round shows
    // that the final value wins, not the highest one.
    std::vector<int> steps;
    for (int value = 61; value <= 100; ++value)
        steps.push_back(value);
    for (int value = 99; value >= 80; --value)
        steps.push_back(value);
    ASSERT_EQ(steps.size(), 60u);

    const auto drag_start = Clock::now();
    // Marks the handle as held, as a mouse press would. The steps then count as a user's drag,
    // during which confirmed values from the bulb must not move the slider.
    slider->setSliderDown(true);
    for (int value : steps) {
        slider->setSliderPosition(value);
        QTest::qWait(20);
        ASSERT_EQ(slider->value(), value) << "the slider moved under the user's hand";
    }
    slider->setSliderDown(false);
    const auto dragged = Clock::now() - drag_start;

    bool jumped = false;
    // Returns true whatever it finds and notes a jump on the side. Joined to a wait's condition
    // with &&, it samples the slider at each poll without changing when the wait ends.
    const auto stays = [&] {
        jumped |= !slider || slider->value() != 80;
        return true;
    };
    QTest::mouseClick(switch_of(desk), Qt::LeftButton); // off, while the drag's commands drain
    const auto clicked = Clock::now();
    ASSERT_TRUE(wait_until([&] { return stays() && switch_of(desk)->isEnabled(); }, 5s));
    // One answer takes 300 ms, so the limit leaves room for a command already running plus the
    // switch itself, but not for a queue built from 60 slider steps.
    EXPECT_LT(Clock::now() - clicked, 2s) << "the switch waited behind brightness commands";
    EXPECT_FALSE(switch_of(desk)->isChecked());
    EXPECT_FALSE(log.contains("Mini toggle error"));
    EXPECT_EQ(sim->device_info(desk)["device_on"], false);

    ASSERT_TRUE(
        wait_until([&] { return stays() && sim->device_info(desk)["brightness"] == 80; }, 3s))
        << "the bulb ends where the slider was left";
    // stays is true every time, so this condition cannot be met and the wait runs its full 1.5
    // seconds, sampling as it goes. Its result is ignored on purpose; jumped holds the finding.
    wait_until([&] { return !stays(); }, 1500ms); // past the refresh after the switch
    EXPECT_FALSE(jumped) << "the slider went back to a value the user had left";
    EXPECT_EQ(slider->value(), 80);
    // Each command takes at least one answer, one runs at a time, and the last value follows.
    const auto sent = static_cast<long>(brightness_requests(desk));
    // Dividing two durations gives a whole number. Sixty steps of 20 ms take at least 1.2 s, so a
    // drag of exactly that length allows 4 + 2 = 6 commands for 60 values.
    EXPECT_LE(sent, dragged / 300ms + 2);
    // The lower bound rules out a drag that sends only its end value; the bulb has to follow while
    // the handle is still held.
    EXPECT_GE(sent, 2);
}

// Another writer holds config.json for a second: the sliders keep moving, and their last value
// reaches the file once it is free.
TEST_F(MiniModeTest, BrightnessPreferenceIsWrittenOffTheUiThread) {
    start();
    const struct {
        const char* name;
        bool mini;
    } cases[] = {{"control panel's slider", false}, {"mini mode's global slider", true}};
    // The control panel goes first because entering mini mode hides the main frame that holds its
    // slider.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.mini)
            enter();
        QSlider* slider =
            c.mini ? global_slider() : part<QSlider>(gui().root_window(), "brightnessSlider");
        // From a slider at 75, last is 65 and the loop below sets 74 down to 65, ten changes that
        // each differ from the value before.
        const int last = slider->value() - 10;
        std::promise<void> held;
        std::thread holder([&] {
            with_file_lock(dir.config_path(), [&] {
                // Signalled from inside the lock, so the main thread moves the slider only once
                // the file is really held. The ten steps take about 100 ms of the one-second hold.
                held.set_value();
                std::this_thread::sleep_for(1s);
            });
        });
        held.get_future().wait();
        {
            // The inner block ends the measurement before holder.join(), which blocks this thread
            // until the lock is released and would otherwise count as a stall.
            UiHeartbeat heartbeat;
            for (int value = last + 9; value >= last; --value) {
                slider->setValue(value);
                QTest::qWait(10);
            }
            EXPECT_LE(heartbeat.longest_stall(), ui_stall_limit) << "the UI waited for the file";
        }
        holder.join();
        // The value in memory is current straight away, whether or not the file has been written
        // yet.
        EXPECT_EQ(gui().last_brightness(), last);
        EXPECT_TRUE(wait_until(
            [&] { return dir.read_config()["user_preferences"]["last_brightness"] == last; }, 3s));
    }
}

// The device manager adds a device and deletes another while mini mode is open: the rows follow
// each reload, and commands go to the controller that knows the new list.
TEST_F(MiniModeTest, RowsAndCommandsFollowDeviceManagerReloads) {
    Start how;
    how.spare = {SimDevice(porch, "L510")
                     .with_nickname("Porch")
                     .with_state({{"device_on", true}, {"brightness", 40}})};
    start(how);
    enter();
    DeviceManagerOptions options;
    options.config_path = dir.config_path();
    options.saved_devices_path =
        (std::filesystem::path(dir.config_path()).parent_path() / "saved_devices.json").string();
    DeviceManagerWindow manager(nullptr, Credentials{}, {}, options);
    // The manager is created without a parent widget, so this pointer is its link to the window
    // that _refresh_parent_gui should reload.
    manager.parent_gui = &gui();
    // Produces the JSON form of a discovered device that the manager's add and remove calls take.
    // Only address, model and name vary here.
    const auto record = [](const std::string& ip, const std::string& model,
                           const std::string& name) {
        return to_json(DiscoveredDevice{.ip = ip,
                                        .model = model,
                                        .nickname = name,
                                        .type = model,
                                        .supports_color = false,
                                        .device_on = true,
                                        .mac = std::nullopt,
                                        .device_id = std::nullopt,
                                        .hw_id = std::nullopt,
                                        .device_type = "bulb"});
    };

    ASSERT_FALSE(manager._add_to_main_config({record(porch, "L510", "Porch")}).failed());
    // Changing config.json and reloading are separate steps, in this order, because the reload has
    // to find the new device list in the file.
    manager._refresh_parent_gui();
    ASSERT_TRUE(wait_until(
        [&] { return row_of(porch) != nullptr && read_row(porch).name == "💡 Porch"; }, 10s));
    EXPECT_EQ(row_widgets().size(), 4u);
    EXPECT_EQ(read_row(porch).details, "L510 • On • 40%");
    row_of(porch)->findChild<QSlider*>("miniRowSlider")->setValue(70);
    ASSERT_TRUE(wait_until([&] { return sim->device_info(porch)["brightness"] == 70; }, 3s))
        << "the added device's command went to a controller that does not know it";

    ASSERT_FALSE(manager._remove_from_main_config(record(hall, "L510", "Hall")).failed());
    manager._refresh_parent_gui();
    ASSERT_TRUE(wait_until([&] { return row_of(hall) == nullptr; }, 10s))
        << "the deleted device keeps its row";
    ASSERT_EQ(row_widgets().size(), 3u);
    // The rows may come up before the reload has connected their devices (a slow machine);
    // they turn online as it does, and the dimmed look of the deleted device goes with it.
    for (const std::string& ip : {desk, kettle, porch})
        EXPECT_TRUE(wait_until(
            [&] { return row_of(ip) && !row_of(ip)->property("offline").toBool(); }, 10s))
            << ip;
    QTest::mouseClick(switch_of(porch), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return sim->device_info(porch)["device_on"] == false; }, 3s));
    // The simulator holds the new state before the window has handled the answer, so the row is
    // read only once its switch is free again.
    ASSERT_TRUE(wait_until([&] { return switch_of(porch)->isEnabled(); }, 3s));
    EXPECT_FALSE(read_row(porch).switch_on);
    EXPECT_FALSE(log.contains("Mini toggle error"));
}

// The switch shows the device's state as soon as the device confirmed it, not a second later,
// and a second click while the command runs sends nothing more.
TEST_F(MiniModeTest, RowShowsConfirmedSwitchAtOnceAndTakesOneCommandAtATime) {
    Start slow;
    slow.delay_ms = 150;
    start(slow);
    enter();
    ToggleSwitch* power = switch_of(kettle);
    // Counted before the click, so that any status read the click causes would show as a
    // difference.
    const std::size_t reads_before = sim->requests(kettle, "get_device_info").size();
    QTest::mouseClick(power, Qt::LeftButton);
    // mouseClick delivers its events before returning, so this sees the switch as the click left
    // it, 150 ms or more before the plug answers.
    EXPECT_TRUE(power->isChecked() == false) << "the switch shows the requested state";
    EXPECT_FALSE(power->isEnabled()) << "busy while the command runs";
    QTest::mouseClick(power, Qt::LeftButton);
    QTest::mouseClick(power, Qt::LeftButton);

    ASSERT_TRUE(wait_until([&] { return read_row(kettle).details == "P110 • Off • 0.0 W"; }, 3s));
    // With no new status read, the details can only come from the confirmed command. The regular
    // refresh is due about a second after it.
    EXPECT_EQ(sim->requests(kettle, "get_device_info").size(), reads_before)
        << "shown from the confirmation, before any new status read";
    EXPECT_FALSE(read_row(kettle).has_slider);
    EXPECT_FALSE(read_row(kettle).switch_on);
    EXPECT_TRUE(switch_of(kettle)->isEnabled());
    EXPECT_EQ(sim->device_info(kettle)["device_on"], false);
    QTest::qWait(700);
    EXPECT_EQ(switch_requests(kettle), 1u) << "clicks during the command queued nothing";
}

// A switch answered after the window's wait is no failure: the row shows what the device did.
TEST_F(MiniModeTest, LateRowSwitchIsWaitedFor) {
    start();
    enter();
    // Applies to set_device_info alone and is longer than the window waits for an answer, so the
    // command is still open when that wait ends.
    sim->set_method_delay(kettle, "set_device_info", 2500ms);
    QTest::mouseClick(switch_of(kettle), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return switch_of(kettle)->isEnabled(); }, 6s));
    EXPECT_FALSE(switch_of(kettle)->isChecked());
    EXPECT_EQ(read_row(kettle).details, "P110 • Off • 0.0 W");
    EXPECT_EQ(sim->device_info(kettle)["device_on"], false);
    EXPECT_FALSE(log.contains("Mini toggle error")) << "a late answer reported as failed";
    EXPECT_TRUE(log.contains("Mini toggle " + kettle + ": not confirmed yet, waiting"));
}

TEST_F(MiniModeTest, FailedRowSwitchGoesBackToTheDevicesState) {
    // The hall light is never connected, the kettle refuses, the desk lamp stops answering.
    Start how;
    how.discovery = {{desk, true}, {kettle, true}, {hall, false}};
    start(how);
    enter();
    // Only the switching command is refused; the kettle goes on answering status reads.
    sim->set_method_error(kettle, "set_device_info", -1008);
    sim->set_fault(desk, "never_answer");
    ConsoleCapture console;
    enum class Sent { nothing, a_command, unseen }; // a silent device records nothing
    const struct {
        const char* name;
        std::string ip;
        Row before;
        Sent sent;
    } cases[] = {
        {"not connected",
         hall,
         {"💡 Offline", "Unknown • Off • 0%", false, 0, false},
         Sent::nothing},
        {"refused", kettle, {"⚡ Kettle", "P110 • On • 12.3 W", true, 100, true}, Sent::a_command},
        {"no answer", desk, {"💡 Desk", "L530 • On • 60%", true, 60, true}, Sent::unseen},
    };
    std::map<std::string, std::size_t> requests_before;
    // All three switches are clicked before any result is awaited, so the failures overlap. Each
    // switch must show the requested state first, even the one whose device is not connected.
    for (const auto& c : cases) {
        requests_before[c.ip] = sim->requests(c.ip).size();
        QTest::mouseClick(switch_of(c.ip), Qt::LeftButton);
        EXPECT_NE(switch_of(c.ip)->isChecked(), c.before.switch_on) << c.name;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(wait_until(
            [&] {
                return switch_of(c.ip)->isEnabled() &&
                       switch_of(c.ip)->isChecked() == c.before.switch_on;
            },
            8s)); // a silent device costs the command's own bound
        const Row row = read_row(c.ip);
        EXPECT_EQ(row.name, c.before.name);
        EXPECT_EQ(row.details, c.before.details);
        EXPECT_EQ(row.has_slider, c.before.has_slider);
        if (c.sent != Sent::unseen) {
            // Compares two truths: whether the request count grew, and whether it should have. For
            // the hall light it must not grow, as a command without a connection stops before the
            // network.
            EXPECT_EQ(sim->requests(c.ip).size() > requests_before[c.ip],
                      c.sent == Sent::a_command);
        }
    }
    EXPECT_EQ(sim->device_info(kettle)["device_on"], true);
    EXPECT_EQ(sim->device_info(hall)["device_on"], false);
    EXPECT_TRUE(log.contains("error - ERROR: Mini toggle error: device not connected"));
    EXPECT_TRUE(log.contains("error - ERROR: Mini toggle error: ❌"));
    EXPECT_TRUE(log.contains("error - ERROR: Mini toggle error: ❌ Hata: timeout"));
    EXPECT_TRUE(console.contains("ERROR: Mini toggle error: ❌ Hata: timeout"));
}

TEST_F(MiniModeTest, UiKeepsTickingWithSlowDevices) {
    Start slow;
    slow.delay_ms = 150;
    start(slow);
    // Started before enter, so the measured time covers building the panel and its first status
    // query as well as the switch command.
    UiHeartbeat heartbeat;
    enter();
    QTest::mouseClick(switch_of(hall), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return read_row(hall).details == "L510 • On • 30%"; }, 4s));
    EXPECT_LE(heartbeat.longest_stall(), ui_stall_limit) << "the UI thread never waits on a device";
}

TEST_F(MiniModeTest, SilentDeviceLeavesTheOtherRowsWorking) {
    // Connected at start, then unplugged; the client gives up on an exchange after a second.
    Start how;
    // Bounds how long the silent desk lamp can hold up the status answer, which has to arrive
    // within the 5 s that enter allows.
    how.request_timeout = 1000ms;
    start(how);
    sim->set_fault(desk, "never_answer");
    enter();
    ASSERT_TRUE(wait_until([&] { return read_row(desk).name == "💡 Offline"; }, 3s));
    EXPECT_EQ(read_row(desk).details, "Unknown • Off • 0%");
    EXPECT_EQ(read_row(kettle).details, "P110 • On • 12.3 W");
    EXPECT_EQ(read_row(hall).details, "L510 • Off • 30%");

    QTest::mouseClick(switch_of(hall), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return read_row(hall).details == "L510 • On • 30%"; }, 3s));
    EXPECT_EQ(sim->device_info(hall)["device_on"], true);
}

TEST_F(MiniModeTest, DragsByTheFrameOnly) {
    start();
    enter();
    QTest::qWait(300);
    const struct {
        const char* name;
        // A function rather than a pointer, so each widget is looked up when its case runs, not
        // when the table is built.
        std::function<QWidget*()> handle;
        bool moves;
    } cases[] = {
        {"Devices frame", [&] { return panel_child<QGroupBox>("miniDevicesGroup"); }, true},
        {"free area of the rows frame", [&] { return panel_child<QFrame>("miniDevicesFrame"); },
         true},
        {"a row's name", [&] { return row_of(desk)->findChild<QLabel*>("miniRowName"); }, false},
        {"the global slider's frame", [&] { return panel_child<QGroupBox>("miniGlobalGroup"); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget* handle = c.handle();
        ASSERT_NE(handle, nullptr);
        const QPoint start_pos = root()->pos();
        // Close to the bottom right corner, 4 and 3 pixels inside the edges, which aims at the
        // frame's margin and not at the widgets it contains.
        const QPoint press(handle->width() - 4, handle->height() - 3);
        QTest::mousePress(handle, Qt::LeftButton, {}, press);
        QTest::mouseMove(handle, press + QPoint(25, 15));
        QTest::mouseRelease(handle, Qt::LeftButton, {}, press + QPoint(25, 15));
        // The window has to move by exactly the pointer's path of 25 and 15 pixels, or not at all
        // where the press landed on a row's name or the global slider's frame.
        EXPECT_EQ(root()->pos(), c.moves ? start_pos + QPoint(25, 15) : start_pos);
        EXPECT_EQ(root()->size(), QSize(320, 310)) << "only the position changes";
    }
}

TEST_F(MiniModeTest, LeavingDropsLateRefreshesButSendsPendingCommands) {
    start();
    enter();
    // A stand-in for an open device manager: a window that belongs to the main window.
    QPointer<QWidget> manager = new QWidget(root(), Qt::Window);
    manager->show();

    panel()->refresh_mini_devices(); // its sizing would come due 200 ms after the answer
    QTest::mouseClick(switch_of(kettle),
                      Qt::LeftButton); // its refresh comes due a second after the command
    global_slider()->setValue(33);     // due 500 ms later
    // Leaves with three things outstanding: a refresh, a switch command with its own refresh to
    // follow, and a brightness still in its pause. The refreshes must vanish, the two commands
    // must arrive.
    close_button()->click();
    ASSERT_TRUE(wait_until([&] { return !gui().is_mini_mode(); }, 1s));

    EXPECT_EQ(panel(), nullptr);
    EXPECT_FALSE(manager) << "the device manager closes with mini mode";
    EXPECT_FALSE(root()->windowFlags() & Qt::FramelessWindowHint);
    // Outlasts the latest of them: a refresh one second after the command plus its sizing 200 ms
    // later is about 1.2 s.
    QTest::qWait(1600);
    EXPECT_EQ(root()->size(), QSize(700, 500)) << "the saved placement, not the panel's size";
    // Mini mode pins minimum and maximum to one size; without lifting that, the restored window
    // could not be resized.
    EXPECT_EQ(root()->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    EXPECT_EQ(panel(), nullptr);
    EXPECT_EQ(sim->device_info(kettle)["device_on"], false);
    EXPECT_EQ(sim->device_info(desk)["brightness"], 33) << "a pending global command is sent";
    EXPECT_EQ(dir.read_config()["user_preferences"]["last_brightness"], 33);

    // The rebuilt window loads again; its control panel starts from the global slider's value.
    ASSERT_TRUE(wait_until(
        [&] { return button_of(gui().root_window(), "miniModeButton")->isEnabled(); }, 5s));
    EXPECT_EQ(part<QSlider>(gui().root_window(), "brightnessSlider")->value(), 33);
    EXPECT_EQ(grid_of(gui().root_window()).cards().size(), 3u);
}

TEST_F(MiniModeTest, ClosingTheWindowStillSendsThePendingGlobalCommand) {
    start();
    enter();
    global_slider()->setValue(44);
    // Destroys the window inside the 500 ms pause, so no timer of its own can deliver the value
    // any more. The simulator belongs to the fixture and stays up to receive it.
    window.reset();
    // Every connected bulb, the one that is off too.
    EXPECT_TRUE(wait_until(
        [&] {
            return sim->device_info(desk)["brightness"] == 44 &&
                   sim->device_info(hall)["brightness"] == 44;
        },
        3s));
}

TEST_F(MiniModeTest, SecondVisitWorksLikeTheFirst) {
    start();
    for (int visit = 1; visit <= 2; ++visit) {
        SCOPED_TRACE(visit);
        ASSERT_TRUE(wait_until(
            [&] {
                // Leaving rebuilds the main window, so on the second visit the button may be
                // absent for a moment and then disabled until loading ends. The null test has to
                // come first.
                return button_of(gui().root_window(), "miniModeButton") &&
                       button_of(gui().root_window(), "miniModeButton")->isEnabled();
            },
            5s));
        enter();
        QTest::qWait(300);
        EXPECT_EQ(root()->size(), QSize(320, 310));
        QTest::mouseClick(switch_of(kettle), Qt::LeftButton);
        // The kettle starts on, so the first visit's click turns it off and the second visit's
        // click turns it on again. The second visit thus also shows that the state left by the
        // first was read correctly.
        const bool expect_on = visit == 2;
        ASSERT_TRUE(wait_until(
            [&] {
                return read_row(kettle).switch_on == expect_on &&
                       sim->device_info(kettle)["device_on"] == expect_on;
            },
            4s));
        close_button()->click();
        ASSERT_TRUE(wait_until([&] { return !gui().is_mini_mode() && panel() == nullptr; }, 1s));
        // Checked after each visit, so a panel size saved by mistake as the window's placement
        // would show up here.
        EXPECT_EQ(root()->size(), QSize(700, 500));
    }
}

} // namespace
} // namespace lumora::test
