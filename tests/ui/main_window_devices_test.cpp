// The card grid over simulated devices behind a real controller: loading, categories,
// selections, forced reload, and the cards themselves (looks, click-to-select, power switch).
#include "ui/device_card.hpp"
#include "ui/theme.hpp"
#include "ui/widgets/elided_label.hpp"
#include "ui/widgets/toggle_switch.hpp"
#include "ui_fixture.hpp"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QtTest/QTest>
#include <gtest/gtest.h>

namespace lumora::test {
namespace {

using namespace std::chrono_literals;

SimDevice bulb(std::string host, std::string nickname, bool on, int brightness = 80,
               std::string model = "L530") {
    return SimDevice(std::move(host), std::move(model))
        .with_nickname(std::move(nickname))
        .with_state({{"device_on", on}, {"brightness", brightness}});
}

SimDevice plug(std::string host, std::string nickname, bool on) {
    return SimDevice(std::move(host), "P110")
        .with_nickname(std::move(nickname))
        .with_state({{"device_on", on}});
}

// Configured but not simulated: nothing answers at this address.
SimDevice absent(std::string host) {
    return SimDevice(std::move(host), "L530").with_nickname("Gone");
}

class DeviceGrid : public ::testing::Test {
protected:
    // Starts the simulated devices (all but the absent ones) and configures all of them.
    void start(std::vector<SimDevice> devices, std::vector<std::string> absent_hosts = {},
               DiscoveryResults discovery = {}) {
        std::vector<SimDevice> running;
        for (const SimDevice& d : devices) {
            if (std::find(absent_hosts.begin(), absent_hosts.end(), d.host) == absent_hosts.end())
                running.push_back(d);
        }
        sim = std::make_unique<SimFixture>(running);
        dir.configure_devices(devices);
        window = std::make_unique<Window>(
            window_options(dir.config_path(), sim_controllers(*sim, dir.config_path())),
            std::move(discovery));
    }

    LumoraGUI& gui() { return window->gui(); }
    DeviceCard& card(const std::string& ip) {
        DeviceCard* c = gui().card_for(ip);
        if (c == nullptr)
            throw std::runtime_error("no card for " + ip);
        return *c;
    }
    std::vector<std::string> card_ips() {
        std::vector<std::string> ips;
        for (const auto& [ip, c] : gui().device_cards)
            ips.push_back(ip);
        return ips;
    }
    std::string status() { return gui().status_label->text().toStdString(); }

    AppDir dir;
    std::unique_ptr<SimFixture> sim;
    std::unique_ptr<Window> window;
    ConsoleCapture console;
};

// --- loading ---

struct StartupMapCase {
    const char* name;
    DiscoveryResults discovery;
    const char* status;
    const char* status_role;
    std::vector<bool> online; // per card, in configuration order
};

void PrintTo(const StartupMapCase& c, std::ostream* os) {
    *os << c.name;
}

class StartupMap : public DeviceGrid, public ::testing::WithParamInterface<StartupMapCase> {};

TEST_P(StartupMap, DecidesCardsAndStatus) {
    const StartupMapCase& c = GetParam();
    start({bulb("127.0.0.11", "Desk", true), plug("127.0.0.12", "Kettle", false)}, {"127.0.0.12"},
          c.discovery);
    gui().initialize_controller();

    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(role_of(gui().status_label), c.status_role);
    ASSERT_EQ(gui().device_cards.size(), c.online.size());
    for (std::size_t i = 0; i < c.online.size(); ++i) {
        const DeviceCard& shown = *gui().device_cards[i].second;
        EXPECT_EQ(shown.is_online, c.online[i]) << shown.device_ip;
        EXPECT_EQ(shown.card_frame->property("look").toString(),
                  c.online[i] ? "normal" : "offline");
    }
    EXPECT_TRUE(gui().devices_loaded);
    EXPECT_TRUE(gui().mini_btn->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(
    MainWindow, StartupMap,
    ::testing::Values(StartupMapCase{"NoMapConnectsEveryDevice",
                                     {},
                                     "WARNING: 1 active, 1 offline",
                                     "warning",
                                     {true, false}},
                      StartupMapCase{"OneOfTwoOnline",
                                     {{"127.0.0.11", true}, {"127.0.0.12", false}},
                                     "WARNING: 1 active, 1 offline",
                                     "warning",
                                     {true, false}},
                      StartupMapCase{"AllOfflineInMap",
                                     {{"127.0.0.11", false}, {"127.0.0.12", false}},
                                     "WARNING: 0 active, 2 offline",
                                     "warning",
                                     {false, false}}),
    [](const auto& info) { return info.param.name; });

TEST_F(DeviceGrid, AllOnlineIsGreenAndEmptyConfigurationCountsZero) {
    start({bulb("127.0.0.11", "Desk", true), plug("127.0.0.12", "Kettle", true)});
    gui().initialize_controller();
    EXPECT_EQ(status(), "2 devices active");
    EXPECT_EQ(role_of(gui().status_label), "success");

    AppDir empty;
    empty.configure_devices({});
    Window bare(window_options(empty.config_path(), sim_controllers(*sim, empty.config_path())));
    bare.gui().initialize_controller();
    EXPECT_EQ(bare.gui().status_label->text(), "0 devices active");
    EXPECT_EQ(role_of(bare.gui().status_label), "success");
    EXPECT_TRUE(bare.gui().mini_btn->isEnabled());
}

TEST_F(DeviceGrid, NineDevicesFillRowsOfFourInConfigurationOrder) {
    std::vector<SimDevice> devices;
    std::vector<std::string> expected_order;
    for (int i = 9; i >= 1; --i) { // configuration order differs from address order
        const std::string host = "127.0.0." + std::to_string(20 + i);
        devices.push_back(i % 3 == 0 ? plug(host, "Plug " + std::to_string(i), true)
                                     : bulb(host, "Bulb " + std::to_string(i), i % 2 == 0));
        expected_order.push_back(host);
    }
    start(devices);
    gui().initialize_controller();

    ASSERT_EQ(card_ips(), expected_order);
    auto* grid = qobject_cast<QGridLayout*>(gui().cards_container->layout());
    for (std::size_t i = 0; i < expected_order.size(); ++i) {
        int row = -1, column = -1, rows = 0, columns = 0;
        grid->getItemPosition(grid->indexOf(card(expected_order[i]).card_frame), &row, &column,
                              &rows, &columns);
        EXPECT_EQ(row, static_cast<int>(i / 4)) << expected_order[i];
        EXPECT_EQ(column, static_cast<int>(i % 4)) << expected_order[i];
    }
    EXPECT_EQ(status(), "9 devices active");
}

TEST_F(DeviceGrid, CategoriesShowTheirDevicesWithStatusSuffix) {
    start({bulb("127.0.0.11", "A", true), plug("127.0.0.12", "B", true),
           bulb("127.0.0.13", "C", false, 30, "L510"), plug("127.0.0.14", "D", false),
           bulb("127.0.0.15", "E", true, 50, "L630"), absent("127.0.0.16")},
          {"127.0.0.16"});
    gui().initialize_controller();

    const struct {
        const char* category;
        std::vector<std::string> ips;
        const char* status;
        const char* select_text;
    } cases[] = {
        {"Plug", {"127.0.0.12", "127.0.0.14"}, "2 devices active (plugs)", "Select All Plugs"},
        {"Light",
         {"127.0.0.11", "127.0.0.13", "127.0.0.15", "127.0.0.16"},
         "WARNING: 3 active, 1 offline (lights)",
         "Select All Lights"},
        {"Switch", {}, "0 devices active (switchs)", "Select All Switchs"},
        {"All",
         {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14", "127.0.0.15", "127.0.0.16"},
         "WARNING: 5 active, 1 offline",
         "Select All"},
    };
    for (const auto& c : cases) {
        gui().set_category_filter(c.category);
        EXPECT_EQ(card_ips(), c.ips) << c.category;
        EXPECT_EQ(status(), c.status) << c.category;
        EXPECT_EQ(gui().select_toggle_btn->text().toStdString(), c.select_text) << c.category;
    }
}

TEST_F(DeviceGrid, SelectionsSurviveCategoryChangeOnlyForCardsStillShown) {
    start({bulb("127.0.0.11", "A", true), plug("127.0.0.12", "B", true),
           plug("127.0.0.13", "C", true)});
    gui().initialize_controller();
    card("127.0.0.11").set_selected(true);
    card("127.0.0.12").set_selected(true);

    gui().set_category_filter("Plug");
    EXPECT_TRUE(card("127.0.0.12").is_selected());
    EXPECT_FALSE(card("127.0.0.13").is_selected());
    EXPECT_EQ(card("127.0.0.12").card_frame->property("look").toString(), "selected");

    gui().set_category_filter("All");
    EXPECT_FALSE(card("127.0.0.11").is_selected()) << "dropped while not shown";
    EXPECT_TRUE(card("127.0.0.12").is_selected());
}

TEST_F(DeviceGrid, SlowStatusQueryLeavesGridEmptyUntilNextRefresh) {
    start({bulb("127.0.0.11", "A", true), plug("127.0.0.12", "B", true)});
    gui().initialize_controller();
    ASSERT_EQ(gui().device_cards.size(), 2u);
    const std::string before = status();

    sim->set_delay("127.0.0.12", 3000);
    gui().refresh_devices();
    EXPECT_TRUE(gui().device_cards.empty());
    EXPECT_EQ(status(), before);
    EXPECT_TRUE(console.contains("ERROR: Device refresh error: ")) << console.text();

    sim->set_delay("127.0.0.12", 0);
    QTest::qWait(3500);               // the query that outlived its wait finishes on the loop
    gui().set_category_filter("All"); // the next refresh fills it again
    EXPECT_EQ(gui().device_cards.size(), 2u);
}

TEST_F(DeviceGrid, ForcedReloadReplacesControllerAndKeepsStartupOfflineMark) {
    // The start-up map called .12 offline, so the first loading skips it; the forced reload
    // connects it, and its card stays offline with its real name and switch position.
    start({bulb("127.0.0.11", "Desk", true), bulb("127.0.0.12", "Porch", true)}, {},
          {{"127.0.0.11", true}, {"127.0.0.12", false}});
    gui().initialize_controller();
    EXPECT_EQ(card("127.0.0.12").name_label->text(), "──Offline──");
    const auto first_controller = gui().controller;

    gui().refresh_btn->click();
    EXPECT_NE(gui().controller, first_controller);
    EXPECT_TRUE(gui().device_cards.empty());
    EXPECT_EQ(status(), "Reloading devices...");
    EXPECT_EQ(role_of(gui().status_label), "info");
    ASSERT_TRUE(wait_until([&] { return gui().device_cards.size() == 2; }, 5s));

    DeviceCard& porch = card("127.0.0.12");
    EXPECT_FALSE(porch.is_online);
    EXPECT_EQ(porch.name_label->text(), "──Porch──");
    EXPECT_TRUE(porch.power_toggle->isChecked());
    EXPECT_EQ(porch.status_label->text(), "OFFLINE");
    EXPECT_EQ(status(), "WARNING: 1 active, 1 offline");
    EXPECT_TRUE(console.contains("Force refresh starting..."));

    porch.power_toggle->click(); // refuses to act
    EXPECT_TRUE(porch.power_toggle->isChecked());
    EXPECT_TRUE(console.contains("WARNING: Porch is offline"));
    EXPECT_TRUE(sim->requests("127.0.0.12", "set_device_info").empty());
}

TEST_F(DeviceGrid, ForcedReloadThatCannotConnectReportsFailure) {
    start({bulb("127.0.0.11", "Desk", true)});
    gui().initialize_controller();
    sim->set_delay("127.0.0.11", 2500); // the fresh controller needs longer than the wait
    gui().force_refresh_from_config();
    ASSERT_TRUE(wait_until([&] { return status() != "Reloading devices..."; }, 5s));
    EXPECT_EQ(status(), "ERROR: Connection failed");
    EXPECT_EQ(role_of(gui().status_label), "danger");
    EXPECT_TRUE(gui().device_cards.empty());
}

TEST_F(DeviceGrid, FirstLoadingStartsOneSecondAfterConstruction) {
    sim = std::make_unique<SimFixture>(std::vector<SimDevice>{bulb("127.0.0.11", "Desk", true)});
    dir.configure_devices({bulb("127.0.0.11", "Desk", true)});
    auto options = window_options(dir.config_path(), sim_controllers(*sim, dir.config_path()));
    options.first_loading_delay = 1000ms;
    Window w(options);
    QTest::qWait(700);
    EXPECT_TRUE(w.gui().device_cards.empty());
    EXPECT_EQ(w.gui().status_label->text(), "Initializing...");
    ASSERT_TRUE(wait_until([&] { return w.gui().devices_loaded; }, 4s));
    EXPECT_EQ(w.gui().status_label->text(), "1 devices active");
}

// --- cards ---

struct CardCase {
    const char* name;
    SimDevice device;
    bool simulated;
    const char* icon;
    bool swatch;
    const char* shown_name;
    const char* model;
    const char* status;
    const char* status_role;
    const char* brightness;
    const char* look;
    bool switch_on;
};

void PrintTo(const CardCase& c, std::ostream* os) {
    *os << c.name;
}

class CardLooks : public DeviceGrid, public ::testing::WithParamInterface<CardCase> {};

TEST_P(CardLooks, ShowsDeviceState) {
    const CardCase& c = GetParam();
    start({c.device}, c.simulated ? std::vector<std::string>{} : std::vector{c.device.host});
    gui().initialize_controller();
    DeviceCard& shown = card(c.device.host);

    EXPECT_EQ(shown.icon_label->text().toStdString(), c.icon);
    EXPECT_EQ(!shown.color_frame.isNull(), c.swatch);
    EXPECT_EQ(shown.name_label->text().toStdString(), c.shown_name);
    EXPECT_EQ(shown.model_label->text().toStdString(), c.model);
    EXPECT_EQ(shown.ip_label->text().toStdString(), c.device.host);
    EXPECT_EQ(shown.status_label->text().toStdString(), c.status);
    EXPECT_EQ(role_of(shown.status_label), c.status_role);
    EXPECT_EQ(shown.brightness_info->text().toStdString(), c.brightness);
    EXPECT_EQ(shown.card_frame->property("look").toString(), c.look);
    EXPECT_EQ(shown.power_toggle->isChecked(), c.switch_on);
    EXPECT_EQ(shown.is_on(), c.switch_on);
    EXPECT_FALSE(shown.select_check->isChecked());
}

INSTANTIATE_TEST_SUITE_P(
    MainWindow, CardLooks,
    ::testing::Values(CardCase{"Plug", plug("127.0.0.31", "Kettle", true), true, "⚡", false,
                               "Kettle", "P110", "ON", "success", "100%", "normal", true},
                      CardCase{"ColourBulbOn", bulb("127.0.0.32", "Desk", true, 64), true, "💡",
                               true, "Desk", "L530", "ON", "success", "64%", "normal", true},
                      CardCase{"ColourBulbOff", bulb("127.0.0.33", "Desk", false, 64), true, "💡",
                               false, "Desk", "L530", "OFF", "danger", "64%", "normal", false},
                      // An L510 answers through the colour family first, so the controller counts
                      // it as colour-capable and its card carries the swatch too.
                      CardCase{"DimmableBulbOn", bulb("127.0.0.34", "Hall", true, 10, "L510"), true,
                               "💡", true, "Hall", "L510", "ON", "success", "10%", "normal", true},
                      CardCase{"OfflinePlaceholder", absent("127.0.0.35"), false, "💡", false,
                               "──Offline──", "Unknown", "OFFLINE", "danger", "0%", "offline",
                               false}),
    [](const auto& info) { return info.param.name; });

TEST_F(DeviceGrid, ClickOnNameTextSelectsAndDeselects) {
    start({bulb("127.0.0.11", "Desk", true), plug("127.0.0.12", "Kettle", true)});
    gui().initialize_controller();
    DeviceCard& desk = card("127.0.0.11");
    QTest::qWait(150); // the click binding is made 100 ms after the card

    const struct {
        bool selected;
        const char* look;
        const char* select_text;
    } after_click[] = {{true, "selected", "Select All"}, {false, "normal", "Select All"}};
    for (const auto& expected : after_click) {
        QTest::mouseClick(desk.name_label, Qt::LeftButton);
        EXPECT_EQ(desk.is_selected(), expected.selected);
        EXPECT_EQ(desk.select_check->isChecked(), expected.selected);
        EXPECT_EQ(desk.card_frame->property("look").toString(), expected.look);
        EXPECT_EQ(gui().select_toggle_btn->text(), expected.select_text);
    }
    // Both cards selected through their tiles: the select-all button offers to deselect.
    QTest::mouseClick(desk.icon_label, Qt::LeftButton);
    QTest::mouseClick(card("127.0.0.12").power_label, Qt::LeftButton);
    EXPECT_EQ(gui().select_toggle_btn->text(), "Deselect All");
    gui().select_toggle_btn->click();
    EXPECT_TRUE(gui().get_selected_cards().empty());
    EXPECT_EQ(gui().select_toggle_btn->text(), "Select All");
}

TEST_F(DeviceGrid, ClickOnPowerSwitchDoesNotSelect) {
    start({bulb("127.0.0.11", "Desk", false)});
    gui().initialize_controller();
    DeviceCard& desk = card("127.0.0.11");
    QTest::qWait(150);
    QTest::mouseClick(desk.power_toggle, Qt::LeftButton);
    EXPECT_FALSE(desk.is_selected());
    EXPECT_TRUE(desk.power_toggle->isChecked());
}

TEST_F(DeviceGrid, SelectedOfflineCardKeepsRedBorder) {
    start({bulb("127.0.0.11", "Desk", true), absent("127.0.0.12")}, {"127.0.0.12"});
    gui().initialize_controller();
    DeviceCard& gone = card("127.0.0.12");
    gone.select_check->click();
    EXPECT_TRUE(gone.is_selected());
    EXPECT_EQ(gone.card_frame->property("look").toString(), "offline");
}

TEST_F(DeviceGrid, OfflineSwitchSpringsBack) {
    start({absent("127.0.0.12")}, {"127.0.0.12"});
    gui().initialize_controller();
    DeviceCard& gone = card("127.0.0.12");
    QTest::mouseClick(gone.power_toggle, Qt::LeftButton);
    EXPECT_FALSE(gone.power_toggle->isChecked());
    EXPECT_TRUE(console.contains("WARNING: Offline is offline\n")) << console.text();
    EXPECT_FALSE(console.contains("Toggling power"));
}

TEST_F(DeviceGrid, SwitchingBulbOffSendsCommandOnWorkerAndCardKeepsOn) {
    start({bulb("127.0.0.11", "Desk", true)});
    gui().initialize_controller();
    DeviceCard& desk = card("127.0.0.11");

    QTest::mouseClick(desk.power_toggle, Qt::LeftButton);
    EXPECT_FALSE(desk.is_on()) << "the switch shows off at once";
    EXPECT_EQ(desk.status_label->text(), "ON") << "until the next refresh";
    EXPECT_TRUE(console.contains("Toggling power: 127.0.0.11 - Off\n"));

    ASSERT_TRUE(wait_until([&] { return console.contains("Power toggled: 127.0.0.11\n"); }, 5s))
        << console.text();
    EXPECT_EQ(sim->device_info("127.0.0.11")["device_on"], false);
    EXPECT_EQ(desk.status_label->text(), "ON");

    gui().refresh_devices();
    EXPECT_EQ(card("127.0.0.11").status_label->text(), "OFF");
}

TEST_F(DeviceGrid, RefreshWithinClickBindingDelayIsHarmless) {
    start({bulb("127.0.0.11", "Desk", true)});
    gui().initialize_controller();
    gui().refresh_devices(); // destroys the tiles whose binding is still pending
    gui().refresh_devices();
    QTest::qWait(200);
    QTest::mouseClick(card("127.0.0.11").name_label, Qt::LeftButton);
    EXPECT_TRUE(card("127.0.0.11").is_selected());
}

} // namespace
} // namespace lumora::test
