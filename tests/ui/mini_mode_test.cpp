// Mini mode over simulated devices behind a real controller: the rows, the sizing table, the
// global slider's debounce, worker commands and their refreshes, dragging, and leaving.
#include "ui/widgets/toggle_switch.hpp"
#include "ui_fixture.hpp"

#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QtTest/QTest>
#include <fstream>
#include <gtest/gtest.h>

namespace lumora::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string desk = "127.0.0.21";   // colour bulb, on
const std::string kettle = "127.0.0.22"; // plug, on
const std::string hall = "127.0.0.23";   // dimmable bulb, off

struct Row {
    QString name;
    QString details;
    bool has_slider = false;
    int slider = 0;
    bool switch_on = false;
};

class MiniMode : public ::testing::Test {
protected:
    // `silent_host`: configured too, but nothing answers there.
    void start(DiscoveryResults discovery = {}, int last_brightness = 75,
               const std::string& silent_host = {}) {
        std::vector<SimDevice> devices = {
            SimDevice(desk, "L530")
                .with_nickname("Desk")
                .with_state({{"device_on", true}, {"brightness", 60}}),
            SimDevice(kettle, "P110").with_nickname("Kettle").with_state({{"device_on", true}}),
            SimDevice(hall, "L510")
                .with_nickname("Hall")
                .with_state({{"device_on", false}, {"brightness", 30}})};
        sim = std::make_unique<SimFixture>(devices);
        if (!silent_host.empty())
            devices.push_back(SimDevice(silent_host, "L530").with_nickname("Attic"));
        dir.configure_devices(devices);
        Json config = dir.read_config();
        config["user_preferences"] = {
            {"last_brightness", last_brightness},
            {"main_window", {{"x", 40}, {"y", 30}, {"width", 1000}, {"height", 700}}}};
        dir.write_config(config);
        window = std::make_unique<Window>(
            window_options(dir.config_path(), sim_controllers(*sim, dir.config_path())),
            std::move(discovery));
        window->root()->show();
        gui().initialize_controller();
        ASSERT_TRUE(gui().devices_loaded);
    }

    LumoraGUI& gui() { return window->gui(); }
    QWidget* root() { return window->root(); }

    void enter() {
        ASSERT_TRUE(gui().mini_btn->isEnabled());
        gui().mini_btn->click();
        ASSERT_TRUE(gui().mini_mode);
        ASSERT_TRUE(gui().mini_panel);
    }

    std::vector<QWidget*> row_widgets() {
        std::vector<QWidget*> rows;
        if (!gui().mini_devices_frame)
            return rows;
        for (QWidget* child :
             gui().mini_devices_frame->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (child->property("mini_row").toBool())
                rows.push_back(child);
        }
        return rows;
    }
    QWidget* row_of(const std::string& ip) {
        for (QWidget* row : row_widgets()) {
            if (row->property("device_ip").toString().toStdString() == ip)
                return row;
        }
        return nullptr;
    }
    Row read_row(const std::string& ip) {
        QWidget* row = row_of(ip);
        if (row == nullptr)
            throw std::runtime_error("no row for " + ip);
        Row r;
        r.name = row->findChild<QLabel*>("miniRowName")->text();
        r.details = row->findChild<QLabel*>("miniRowDetails")->text();
        if (auto* slider = row->findChild<QSlider*>("miniRowSlider")) {
            r.has_slider = true;
            r.slider = slider->value();
        }
        r.switch_on = row->findChild<ToggleSwitch*>("miniRowSwitch")->isChecked();
        return r;
    }
    std::size_t brightness_requests(const std::string& host) {
        std::size_t count = 0;
        for (const auto& request : sim->requests(host, "set_device_info"))
            count += request.params.contains("brightness") ? 1 : 0;
        return count;
    }

    AppDir dir;
    std::unique_ptr<SimFixture> sim;
    std::unique_ptr<Window> window;
    LogCapture log;
};

TEST_F(MiniMode, ButtonDoesNothingBeforeTheFirstRefresh) {
    AppDir bare;
    Window early(window_options(bare.config_path()));
    early.gui().toggle_mini_mode();
    EXPECT_FALSE(early.gui().mini_mode);
    EXPECT_FALSE(early.gui().mini_panel);
    EXPECT_FALSE(early.gui().mini_btn->isEnabled());
}

TEST_F(MiniMode, RowsShowEveryConfiguredDevice) {
    // The start-up map called the hall light offline, so it is never connected; the fourth
    // address answers nothing at all.
    start({{desk, true}, {kettle, true}, {hall, false}, {"127.0.0.29", true}}, 75, "127.0.0.29");
    ASSERT_EQ(gui().device_cards.size(), 4u);
    const QPoint before = root()->pos();
    enter();

    EXPECT_TRUE(root()->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(root()->pos(), before);
    EXPECT_FALSE(gui().main_frame->isVisible());
    const struct {
        std::string ip;
        Row row;
    } expected[] = {
        {desk, {"💡 Desk", "L530 • On • 60%", true, 60, true}},
        {kettle, {"⚡ Kettle", "P110 • On • 100%", true, 100, true}},
        {hall, {"💡 Offline", "Unknown • Off • 0%", false, 0, false}},
        {"127.0.0.29", {"💡 Offline", "Unknown • Off • 0%", false, 0, false}},
    };
    ASSERT_EQ(row_widgets().size(), 4u);
    for (const auto& e : expected) {
        const Row row = read_row(e.ip);
        EXPECT_EQ(row.name, e.row.name) << e.ip;
        EXPECT_EQ(row.details, e.row.details) << e.ip;
        EXPECT_EQ(row.has_slider, e.row.has_slider) << e.ip;
        EXPECT_EQ(row.slider, e.row.slider) << e.ip;
        EXPECT_EQ(row.switch_on, e.row.switch_on) << e.ip;
    }
    EXPECT_EQ(gui().mini_brightness_scale->value(), 75);
    EXPECT_EQ(gui().mini_brightness_label->text(), "75%");
    EXPECT_EQ(root()->size(), QSize(320, 360));
    EXPECT_EQ(root()->minimumSize(), root()->maximumSize()) << "not resizable";
}

TEST_F(MiniMode, HeightFollowsRowsOrConfiguredDevices) {
    start();
    enter();
    QTest::qWait(300); // the refresh's own sizing has run

    const struct {
        const char* name;
        int rows;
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (QWidget* child :
             gui().mini_devices_frame->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            delete child;
        DeviceStatus status;
        status.nickname = "Row";
        status.model = "L530";
        for (int i = 0; i < c.rows; ++i)
            gui().create_mini_device_row("127.0.0." + std::to_string(100 + i), status);
        if (c.configured < 0) {
            std::ofstream(dir.config_path(), std::ios::trunc) << "{ not json";
        } else {
            Json config = saved;
            config["device_ips"] = Json::array();
            for (int i = 0; i < c.configured; ++i)
                config["device_ips"].push_back("127.0.0." + std::to_string(100 + i));
            dir.write_config(config);
        }
        gui().adjust_mini_size();
        EXPECT_EQ(root()->size(), QSize(320, c.height));
        EXPECT_EQ(root()->maximumSize(), QSize(320, c.height));
    }
    EXPECT_TRUE(log.contains("info - Mini size: 6 devices → 320x460"));
}

TEST_F(MiniMode, GlobalSliderWritesEveryStepAndSendsLastValueOnce) {
    start({}, 50);
    enter();
    QSlider* slider = gui().mini_brightness_scale;
    ASSERT_EQ(slider->value(), 50);
    for (int value = 51; value <= 80; ++value) {
        slider->setValue(value);
        ASSERT_EQ(dir.read_config()["user_preferences"]["last_brightness"], value);
        ASSERT_EQ(gui().mini_brightness_label->text(), QString("%1%").arg(value));
        QTest::qWait(10);
    }
    const auto last_change = Clock::now();
    EXPECT_EQ(gui().last_brightness, 80);
    EXPECT_EQ(brightness_requests(desk), 0u) << "nothing before the pause";

    ASSERT_TRUE(wait_until([&] { return brightness_requests(desk) > 0; }, 3s));
    EXPECT_GE(Clock::now() - last_change, 450ms);
    QTest::qWait(700);
    EXPECT_EQ(brightness_requests(desk), 1u);
    EXPECT_EQ(brightness_requests(hall), 1u) << "an off bulb takes the brightness too";
    EXPECT_EQ(brightness_requests(kettle), 0u) << "plugs are skipped";
    EXPECT_EQ(sim->device_info(desk)["brightness"], 80);
    EXPECT_EQ(sim->device_info(hall)["brightness"], 80);

    // One second after the last device the rows are rebuilt from the devices.
    ASSERT_TRUE(wait_until([&] { return read_row(desk).details == "L530 • On • 80%"; }, 3s));
    EXPECT_EQ(read_row(hall).details, "L510 • Off • 80%");
}

TEST_F(MiniMode, RowSliderSendsEachChangeAfterHalfASecond) {
    start();
    enter();
    auto* slider = row_of(desk)->findChild<QSlider*>("miniRowSlider");
    slider->setValue(40);
    slider->setValue(45);
    QTest::qWait(300);
    EXPECT_EQ(brightness_requests(desk), 0u);
    ASSERT_TRUE(wait_until([&] { return brightness_requests(desk) == 2; }, 3s));
    EXPECT_EQ(sim->device_info(desk)["brightness"], 45);

    // A plug's slider sends nothing to the plug.
    auto* plug_slider = row_of(kettle)->findChild<QSlider*>("miniRowSlider");
    ASSERT_NE(plug_slider, nullptr);
    plug_slider->setValue(30);
    QTest::qWait(900);
    EXPECT_TRUE(sim->requests(kettle, "set_device_info").empty());
}

TEST_F(MiniMode, UnconnectedRowSwitchedOnContactsNothing) {
    start({{desk, true}, {kettle, true}, {hall, false}});
    enter();
    ASSERT_EQ(read_row(hall).name, "💡 Offline");
    const std::size_t before = sim->requests(hall).size();
    QWidget* old_row = row_of(hall);
    auto* power = old_row->findChild<ToggleSwitch*>("miniRowSwitch");
    QTest::mouseClick(power, Qt::LeftButton);
    EXPECT_TRUE(power->isChecked()) << "the switch shows the new state until the refresh";

    QPointer<QWidget> watched(old_row);
    ASSERT_TRUE(wait_until([&] { return !watched; }, 3s)) << "rows rebuilt a second later";
    EXPECT_FALSE(read_row(hall).switch_on);
    EXPECT_EQ(read_row(hall).details, "Unknown • Off • 0%");
    EXPECT_EQ(sim->requests(hall).size(), before);
    EXPECT_EQ(sim->device_info(hall)["device_on"], false);
}

TEST_F(MiniMode, RowSwitchTurnsDeviceOffAndRefreshShowsIt) {
    start();
    enter();
    QTest::mouseClick(row_of(kettle)->findChild<ToggleSwitch*>("miniRowSwitch"), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return read_row(kettle).details == "P110 • Off • 100%"; }, 4s));
    EXPECT_EQ(sim->device_info(kettle)["device_on"], false);
    EXPECT_FALSE(read_row(kettle).has_slider);
}

TEST_F(MiniMode, DragsByTheFrameOnly) {
    start();
    enter();
    const struct {
        const char* name;
        std::function<QWidget*()> handle;
        bool moves;
    } cases[] = {
        {"Devices frame", [&] { return gui().mini_devices_group.data(); }, true},
        {"free area of the rows frame", [&] { return gui().mini_devices_frame.data(); }, true},
        {"a row's name", [&] { return row_of(desk)->findChild<QLabel*>("miniRowName"); }, false},
        {"the global slider's frame", [&] { return gui().mini_brightness_scale->parentWidget(); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget* handle = c.handle();
        const QPoint start_pos = root()->pos();
        const QPoint press(handle->width() - 4, handle->height() - 3);
        QTest::mousePress(handle, Qt::LeftButton, {}, press);
        QTest::mouseMove(handle, press + QPoint(25, 15));
        QTest::mouseRelease(handle, Qt::LeftButton, {}, press + QPoint(25, 15));
        EXPECT_EQ(root()->pos(), c.moves ? start_pos + QPoint(25, 15) : start_pos);
        EXPECT_EQ(root()->size(), QSize(320, 310)) << "only the position changes";
    }
}

TEST_F(MiniMode, LeavingDropsLateRefreshesButSendsPendingCommands) {
    start();
    enter();
    // A stand-in for an open device manager: a window that belongs to the main window.
    gui().device_manager_window = new QWidget(root(), Qt::Window);
    gui().device_manager_window->show();

    gui().refresh_mini_devices(); // its sizing comes due 200 ms later
    QTest::mouseClick(row_of(kettle)->findChild<ToggleSwitch*>("miniRowSwitch"),
                      Qt::LeftButton);         // its refresh comes due a second after the command
    gui().mini_brightness_scale->setValue(33); // sent 500 ms later
    gui().mini_close_btn->click();
    ASSERT_TRUE(wait_until([&] { return !gui().mini_mode; }, 1s));

    EXPECT_FALSE(gui().mini_panel);
    EXPECT_FALSE(gui().device_manager_window) << "the device manager closes with mini mode";
    EXPECT_FALSE(root()->windowFlags() & Qt::FramelessWindowHint);
    QTest::qWait(1600);
    EXPECT_EQ(root()->size(), QSize(1000, 700)) << "the saved placement, not the panel's size";
    EXPECT_EQ(root()->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    EXPECT_FALSE(gui().mini_panel);
    EXPECT_EQ(sim->device_info(kettle)["device_on"], false);
    EXPECT_EQ(sim->device_info(desk)["brightness"], 33) << "a pending global command is sent";
    EXPECT_EQ(dir.read_config()["user_preferences"]["last_brightness"], 33);

    // The rebuilt window loads again; its control panel starts from the global slider's value.
    ASSERT_TRUE(wait_until([&] { return gui().mini_btn->isEnabled(); }, 5s));
    EXPECT_EQ(gui().brightness_scale->value(), 33);
    EXPECT_EQ(gui().device_cards.size(), 3u);
}

TEST_F(MiniMode, SecondVisitWorksLikeTheFirst) {
    start();
    for (int visit = 1; visit <= 2; ++visit) {
        SCOPED_TRACE(visit);
        ASSERT_TRUE(wait_until([&] { return gui().mini_btn && gui().mini_btn->isEnabled(); }, 5s));
        enter();
        EXPECT_EQ(row_widgets().size(), 3u);
        EXPECT_EQ(root()->size(), QSize(320, 310));
        QTest::mouseClick(row_of(kettle)->findChild<ToggleSwitch*>("miniRowSwitch"),
                          Qt::LeftButton);
        const bool expect_on = visit == 2;
        ASSERT_TRUE(wait_until(
            [&] {
                return read_row(kettle).switch_on == expect_on &&
                       sim->device_info(kettle)["device_on"] == expect_on;
            },
            4s));
        gui().mini_close_btn->click();
        ASSERT_TRUE(wait_until([&] { return !gui().mini_mode && !gui().mini_panel; }, 1s));
        EXPECT_EQ(root()->size(), QSize(1000, 700));
    }
}

} // namespace
} // namespace lumora::test
