// The card grid over simulated devices behind a real controller: loading, categories,
// selections, forced reload, and the cards themselves (looks, click-to-select, power switch).
// The window never waits for a device, so each test waits for what it expects to see.
#include "config/saved_devices.hpp"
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
#include <fstream>
#include <gtest/gtest.h>

namespace lumora::test {
namespace {

using namespace std::chrono_literals;

// Builds a simulated bulb that answers with the given power state and brightness. The default L530
// shows a colour swatch on its card while it is on; pass "L510" for a bulb that only dims, as the
// card looks and category tests do.
SimDevice bulb(std::string host, std::string nickname, bool on, int brightness = 80,
               std::string model = "L530") {
    return SimDevice(std::move(host), std::move(model))
        .with_nickname(std::move(nickname))
        .with_state({{"device_on", on}, {"brightness", brightness}});
}

// Sets no brightness for the plug, yet CardLooks expects its card to read 100%, so that figure
// comes from the application and not from the simulated state.
SimDevice plug(std::string host, std::string nickname, bool on) {
    return SimDevice(std::move(host), "P110")
        .with_nickname(std::move(nickname))
        .with_state({{"device_on", on}});
}

// Configured but not simulated: nothing answers at this address.
SimDevice absent(std::string host) {
    // Calling this does not keep the device silent: its host must also go into start()'s
    // absent_hosts, or a simulator is started for it like for the others. The nickname does not
    // reach the card, which shows "──Offline──" instead.
    return SimDevice(std::move(host), "L530").with_nickname("Gone");
}

// Shared harness: a test calls start() to put simulated devices, a configuration and a window in
// place, then load() to run the first loading, and afterwards looks up widgets by object name or
// cards by address.
class DeviceGrid : public ::testing::Test {
protected:
    // Starts the simulated devices (all but the absent ones) and configures all of them.
    void start(std::vector<SimDevice> devices, std::vector<std::string> absent_hosts = {},
               DiscoveryResults discovery = {}) {
        // Absent devices are left out by host here but still configured below, which gives a card
        // with nothing behind it.
        std::vector<SimDevice> running;
        for (const SimDevice& d : devices) {
            if (std::find(absent_hosts.begin(), absent_hosts.end(), d.host) == absent_hosts.end())
                running.push_back(d);
        }
        // The order matters: the window's controllers are built on the running simulation and its
        // options on the written configuration, so both must exist before the window does.
        sim = std::make_unique<SimFixture>(running);
        dir.configure_devices(devices);
        window = std::make_unique<Window>(
            window_options(dir.config_path(), sim_controllers(*sim, dir.config_path())),
            std::move(discovery));
    }

    LumoraGUI& gui() { return window->gui(); }
    // Throws instead of returning null, so a missing card fails the test with its address, even
    // from inside a wait. Refreshes and category changes may rebuild tiles, so fetch the card
    // again after one and do not keep an old reference.
    DeviceCard& card(const std::string& ip) {
        DeviceCard* c = card_of(gui().root_window(), ip);
        if (c == nullptr)
            throw std::runtime_error("no card for " + ip);
        return *c;
    }
    // Addresses of the cards now in the grid, in grid order, so one comparison checks both the
    // filter and the ordering.
    std::vector<std::string> card_ips() {
        std::vector<std::string> ips;
        for (const DeviceCard* c : grid_of(window->root()).cards())
            ips.push_back(c->device_ip());
        return ips;
    }
    std::string status() {
        return part<QLabel>(window->root(), "statusLabel")->text().toStdString();
    }
    QLabel* status_label() { return part<QLabel>(window->root(), "statusLabel"); }
    // ASSERT_TRUE needs a void function and leaves only load() when it fails: the test is marked
    // as failed, but its body continues after the call.
    void load() { ASSERT_TRUE(load_devices(gui())); }

    // Members are destroyed in reverse order: the console capture, the window, the simulation its
    // controllers use, and last the directory holding the configuration. Keep the window declared
    // after both sim and dir.
    AppDir dir;
    std::unique_ptr<SimFixture> sim;
    std::unique_ptr<Window> window;
    ConsoleCapture console;
};

// --- loading ---

struct StartupMapCase {
    const char* name;
    // Answers known before the first loading. With no entries every device is tried; a false entry
    // makes the first loading skip that device without trying it.
    DiscoveryResults discovery;
    const char* status;
    const char* status_role;
    std::vector<bool> online; // per card, in configuration order
};

// GoogleTest finds this by name lookup and prints the case name in failure messages in place of
// the raw bytes of the struct.
void PrintTo(const StartupMapCase& c, std::ostream* os) {
    *os << c.name;
}

class StartupMap : public DeviceGrid, public ::testing::WithParamInterface<StartupMapCase> {};

TEST_P(StartupMap, DecidesCardsAndStatus) {
    const StartupMapCase& c = GetParam();
    // Kettle is not simulated in any case, while Desk always runs. In AllOfflineInMap Desk would
    // answer if asked, so its offline card shows that the map decides and no connection is tried.
    start({bulb("127.0.0.11", "Desk", true), plug("127.0.0.12", "Kettle", false)}, {"127.0.0.12"},
          c.discovery);
    load();

    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(role_of(status_label()), c.status_role);
    // An assertion rather than an expectation, because the loop below indexes the cards by the
    // case's own count.
    ASSERT_EQ(grid_of(gui().root_window()).cards().size(), c.online.size());
    for (std::size_t i = 0; i < c.online.size(); ++i) {
        const DeviceCard& shown = *grid_of(gui().root_window()).cards()[i];
        EXPECT_EQ(shown.is_online(), c.online[i]) << shown.device_ip();
        EXPECT_EQ(shown.property("look").toString(), c.online[i] ? "normal" : "offline");
    }
    // Loading counts as finished, and mini mode becomes available, even when every device is
    // offline.
    EXPECT_TRUE(grid_loaded(gui().root_window()));
    EXPECT_TRUE(button_of(gui().root_window(), "miniModeButton")->isEnabled());
}

// The first two cases reach the same result by different routes: without a map Kettle is offline
// because connecting to it fails, with a map because its entry says so. A single offline device is
// enough to turn the status into a warning.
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
    load();
    EXPECT_EQ(status(), "2 devices active");
    EXPECT_EQ(role_of(status_label()), "success");

    // A second window with its own empty configuration shares the running simulation. The
    // directory is declared before the window so that it outlives it. No devices also means none
    // offline, so the zero count is shown as success and not as a warning.
    AppDir empty;
    empty.configure_devices({});
    Window bare(window_options(empty.config_path(), sim_controllers(*sim, empty.config_path())));
    ASSERT_TRUE(load_devices(bare.gui()));
    EXPECT_EQ(part<QLabel>(bare.root(), "statusLabel")->text(), "0 devices active");
    EXPECT_EQ(role_of(part<QLabel>(bare.root(), "statusLabel")), "success");
    EXPECT_TRUE(button_of(bare.gui().root_window(), "miniModeButton")->isEnabled());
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
    load();

    ASSERT_EQ(card_ips(), expected_order);
    auto* grid =
        qobject_cast<QGridLayout*>(part<QFrame>(gui().root_window(), "cardsContainer")->layout());
    for (std::size_t i = 0; i < expected_order.size(); ++i) {
        int row = -1, column = -1, rows = 0, columns = 0;
        grid->getItemPosition(grid->indexOf(&card(expected_order[i])), &row, &column, &rows,
                              &columns);
        // Four columns, filled row by row: index 5 lands in row 1, column 1, and the ninth card,
        // index 8, alone in row 2, column 0.
        EXPECT_EQ(row, static_cast<int>(i / 4)) << expected_order[i];
        EXPECT_EQ(column, static_cast<int>(i % 4)) << expected_order[i];
    }
    // Bulbs 7, 5 and 1 are switched off and still counted: active means that the device answers,
    // not that it is on.
    EXPECT_EQ(status(), "9 devices active");
}

TEST_F(DeviceGrid, CategoriesShowTheirDevicesWithStatusSuffix) {
    // Three bulb models share the Light category, and the P110 plugs belong to Plug, which leaves
    // Switch empty. The absent device is listed under Light too, so a device need not answer to
    // have a category.
    start({bulb("127.0.0.11", "A", true), plug("127.0.0.12", "B", true),
           bulb("127.0.0.13", "C", false, 30, "L510"), plug("127.0.0.14", "D", false),
           bulb("127.0.0.15", "E", true, 50, "L630"), absent("127.0.0.16")},
          {"127.0.0.16"});
    load();

    // The status counts only the devices of the chosen category: Light has four, one of them
    // absent, hence 3 active and 1 offline, while All gives 5 and 1. The suffix is the category in
    // lower case plus "s", and All has none.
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
    // The order of the cases is useful: All comes after the empty Switch category, so its six
    // cards show that a filter starts from the full device list and not from what was last shown.
    // Nothing is waited for, so cards and texts must be in place when set_category_filter()
    // returns.
    for (const auto& c : cases) {
        gui().set_category_filter(c.category);
        EXPECT_EQ(card_ips(), c.ips) << c.category;
        EXPECT_EQ(status(), c.status) << c.category;
        EXPECT_EQ(part<QPushButton>(window->root(), "selectAllButton")->text().toStdString(),
                  c.select_text)
            << c.category;
    }
}

TEST_F(DeviceGrid, SelectionsSurviveCategoryChangeOnlyForCardsStillShown) {
    start({bulb("127.0.0.11", "A", true), plug("127.0.0.12", "B", true),
           plug("127.0.0.13", "C", true)});
    load();
    // One selected card is hidden by the Plug filter and the other stays. C is never selected,
    // which shows that a selection does not move to a neighbouring card when the grid changes.
    card("127.0.0.11").set_selected(true);
    card("127.0.0.12").set_selected(true);

    gui().set_category_filter("Plug");
    EXPECT_TRUE(card("127.0.0.12").is_selected());
    EXPECT_FALSE(card("127.0.0.13").is_selected());
    EXPECT_EQ(card("127.0.0.12").property("look").toString(), "selected");

    gui().set_category_filter("All");
    EXPECT_FALSE(card("127.0.0.11").is_selected()) << "dropped while not shown";
    EXPECT_TRUE(card("127.0.0.12").is_selected());
}

TEST_F(DeviceGrid, SilentDeviceTurnsOnlyItsOwnCardOfflineAndTheGridStays) {
    start({bulb("127.0.0.11", "A", true), plug("127.0.0.12", "B", true)});
    load();
    ASSERT_EQ(grid_of(gui().root_window()).cards().size(), 2u);

    sim->set_fault("127.0.0.12", "never_answer");
    gui().refresh_devices();
    // Starts at the full count and keeps the lowest number seen at each poll, so a grid that was
    // emptied and refilled during the refresh is noticed even if it is complete again at the end.
    std::size_t fewest_cards = 2;
    ASSERT_TRUE(wait_until(
        [&] {
            fewest_cards = std::min(fewest_cards, grid_of(gui().root_window()).cards().size());
            return card("127.0.0.12").property("deviceState") == "offline";
        },
        5s));
    EXPECT_EQ(fewest_cards, 2u) << "the grid is never emptied by one device";
    EXPECT_EQ(card("127.0.0.11").property("deviceState"), "on");
    EXPECT_EQ(part<QLabel>(&card("127.0.0.12"), "cardStatusLabel")->text(), "OFFLINE");
    EXPECT_EQ(status(), "WARNING: 1 active, 1 offline");

    sim->set_fault("127.0.0.12", "");
    // A later refresh shows it again (the first one may still meet the session it broke off).
    ASSERT_TRUE(wait_until(
        [&] {
            gui().set_category_filter("All");
            return wait_until([&] { return card("127.0.0.12").property("deviceState") == "on"; },
                              2s);
        },
        10s))
        << status();
    EXPECT_EQ(status(), "2 devices active");
}

// The device manager's list holds placeholders (a colour bulb, whatever the device) for devices
// added while unseen; once the window has connected one, its record is the device's own under
// the user's name. An unseen device's placeholder and a real record are left as they were.
TEST_F(DeviceGrid, ConnectingADeviceReplacesItsPlaceholderInTheSavedList) {
    start({bulb("127.0.0.11", "Desk", true), plug("127.0.0.12", "Kettle", false),
           absent("127.0.0.13")},
          {"127.0.0.13"});
    // The saved list lies beside the configuration file, so the test fills and reads it in its own
    // temporary directory layout.
    const auto saved_path =
        std::filesystem::path(dir.config_path()).parent_path() / "saved_devices.json";
    // A placeholder has "type" and "description" but no "device_type". The wait below relies on
    // that difference to tell when a record has been replaced.
    const auto placeholder = [](const std::string& ip, const std::string& nickname) {
        return Json{{"ip", ip},
                    {"model", "L530"},
                    {"nickname", nickname},
                    {"type", "L530"},
                    {"supports_color", true},
                    {"device_on", false},
                    {"description", "💡 Bilinmiyor"}};
    };
    const Json unseen = placeholder("127.0.0.13", "Gone");
    // Already a full record, for an address that is not configured. The window does not connect
    // it, so it must come back exactly as written.
    const Json other = {
        {"ip", "127.0.0.14"}, {"model", "L510"}, {"nickname", "Hall"}, {"device_type", "bulb"}};
    // The saved nicknames differ from the names the devices report, Desk and Kettle, so finding
    // them afterwards proves that the user's names won over the devices' own.
    save_saved_devices(saved_path, {placeholder("127.0.0.11", "Masa"),
                                    placeholder("127.0.0.12", "Su Isıtıcı"), unseen, other});
    load();
    // The file is polled because the replacement may land after loading has finished. The size is
    // checked first, so that indexing the first two entries is valid.
    ASSERT_TRUE(wait_until(
        [&] {
            const auto now = load_saved_devices(saved_path);
            return now.size() == 4 && now[0].contains("device_type") &&
                   now[1].contains("device_type");
        },
        5s));
    const auto now = load_saved_devices(saved_path);
    EXPECT_EQ(now[0]["nickname"], "Masa");
    EXPECT_EQ(now[0]["device_type"], "bulb");
    EXPECT_EQ(now[1]["nickname"], "Su Isıtıcı");
    // The placeholder claimed an L530 with colour. A P110 without colour, together with a MAC that
    // the placeholder lacked, can only have come from the plug itself.
    EXPECT_EQ(now[1]["model"], "P110");
    EXPECT_EQ(now[1]["device_type"], "plug");
    EXPECT_EQ(now[1]["supports_color"], false);
    EXPECT_TRUE(now[1]["mac"].is_string());
    EXPECT_FALSE(now[1].contains("description"));
    EXPECT_EQ(now[2], unseen);
    EXPECT_EQ(now[3], other);
}

TEST_F(DeviceGrid, FailedStatusReadKeepsTheCardsAndSaysSo) {
    start({bulb("127.0.0.11", "A", true), plug("127.0.0.12", "B", true)});
    load();
    // No configuration for the status read: it fails as a whole.
    gui().replace_controller(std::make_shared<LumoraController>(dir.config_path()));
    gui().refresh_devices();
    // rfind with position 0 matches only at the start of the text, so the test does not depend on
    // the reason that follows the fixed part of the message.
    ASSERT_TRUE(
        wait_until([&] { return status().rfind("WARNING: Device status not read", 0) == 0; }, 4s))
        << status();
    // A failed read says nothing about single devices, so the cards keep their last known state
    // instead of turning offline.
    EXPECT_EQ(grid_of(gui().root_window()).cards().size(), 2u);
    EXPECT_EQ(card("127.0.0.11").property("deviceState"), "on");
    EXPECT_TRUE(console.contains("ERROR: Device refresh error: ")) << console.text();
}

TEST_F(DeviceGrid, ForcedReloadKeepsTheCardsAndAConnectedDeviceLeavesItsStartupOfflineMark) {
    // The start-up map called .12 offline, so the first loading skips it; the forced reload
    // connects it, and its card follows: online, with its real name and switch position.
    start({bulb("127.0.0.11", "Desk", true), bulb("127.0.0.12", "Porch", true)}, {},
          {{"127.0.0.11", true}, {"127.0.0.12", false}});
    load();
    // Porch is running, but the first loading never asked it, so its card still has the
    // placeholder name. This is the starting point that the reload has to change.
    EXPECT_EQ(part<QLabel>(&card("127.0.0.12"), "nameLabel")->text(), "──Offline──");
    QTest::mouseClick(part<QCheckBox>(&card("127.0.0.12"), "powerToggle"), Qt::LeftButton);
    EXPECT_TRUE(console.contains("WARNING: Offline is offline"));
    const auto first_controller = gui().current_controller();

    std::size_t fewest_cards = 2;
    // No wait separates this click from the next four checks: the new controller, the untouched
    // cards and the reloading status must all be there as soon as the click returns.
    part<QPushButton>(window->root(), "refreshButton")->click();
    EXPECT_NE(gui().current_controller(), first_controller);
    EXPECT_EQ(grid_of(gui().root_window()).cards().size(), 2u)
        << "the cards stay while the reload runs";
    EXPECT_EQ(status(), "Reloading devices...");
    EXPECT_EQ(role_of(status_label()), "info");
    ASSERT_TRUE(wait_until(
        [&] {
            fewest_cards = std::min(fewest_cards, grid_of(gui().root_window()).cards().size());
            return card("127.0.0.12").is_online();
        },
        5s));
    EXPECT_EQ(fewest_cards, 2u);

    // Fetched only after the reload, as the tile looked up before it may have been replaced.
    DeviceCard& porch = card("127.0.0.12");
    EXPECT_EQ(part<QLabel>(&porch, "nameLabel")->text(), "Porch");
    EXPECT_TRUE(part<QCheckBox>(&porch, "powerToggle")->isChecked());
    EXPECT_EQ(part<QLabel>(&porch, "cardStatusLabel")->text(), "ON");
    // Waited for separately, because a card that has come online does not prove that the total in
    // the status line was rewritten too.
    ASSERT_TRUE(wait_until([&] { return status() == "2 devices active"; }, 3s)) << status();
    EXPECT_TRUE(console.contains("Force refresh starting..."));
}

TEST_F(DeviceGrid, ForcedReloadThatCannotReadItsConfigurationReportsFailureAndKeepsCards) {
    start({bulb("127.0.0.11", "Desk", true)});
    load();
    {
        // The inner block closes the stream, which writes the damaged text to disk before the
        // reload opens the file.
        std::ofstream damaged(dir.config_path(), std::ios::trunc);
        damaged << "{ not json";
    }
    gui().force_refresh_from_config();
    // Ends at the first status other than the reloading text, so it relies on that text being set
    // by the time force_refresh_from_config() returns.
    ASSERT_TRUE(wait_until([&] { return status() != "Reloading devices..."; }, 5s));
    EXPECT_EQ(status(), "ERROR: Connection failed");
    EXPECT_EQ(role_of(status_label()), "danger");
    // The card from the first loading outlives a reload that never got as far as a device list.
    EXPECT_EQ(grid_of(gui().root_window()).cards().size(), 1u);
}

TEST_F(DeviceGrid, FirstLoadingStartsOneSecondAfterConstruction) {
    // Sets up by hand what start() does, in the same order, because the loading delay has to be
    // changed in the options before the window is constructed.
    sim = std::make_unique<SimFixture>(std::vector<SimDevice>{bulb("127.0.0.11", "Desk", true)});
    dir.configure_devices({bulb("127.0.0.11", "Desk", true)});
    auto options = window_options(dir.config_path(), sim_controllers(*sim, dir.config_path()));
    options.first_loading_delay = 1000ms;
    Window w(options);
    // qWait keeps the event loop running, so a loading timer that was due too early would fire
    // here and be noticed. 700 ms leaves a margin of 300 ms before the real start.
    QTest::qWait(700);
    EXPECT_TRUE(grid_of(w.gui().root_window()).cards().empty());
    EXPECT_EQ(part<QLabel>(w.root(), "statusLabel")->text(), "Initializing...");
    ASSERT_TRUE(wait_until([&] { return grid_loaded(w.gui().root_window()); }, 4s));
    EXPECT_EQ(part<QLabel>(w.root(), "statusLabel")->text(), "1 devices active");
}

// --- cards ---

struct CardCase {
    const char* name;
    SimDevice device;
    // False puts the device's host into absent_hosts: it is configured but nothing answers for it.
    bool simulated;
    const char* icon;
    bool swatch;
    // Kept apart from the device's nickname because an offline card shows "──Offline──" instead.
    const char* shown_name;
    const char* model;
    const char* status;
    const char* status_role;
    const char* brightness;
    const char* look;
    // Checked against both the switch widget and the card's is_on(), which have to agree.
    bool switch_on;
};

void PrintTo(const CardCase& c, std::ostream* os) {
    *os << c.name;
}

class CardLooks : public DeviceGrid, public ::testing::WithParamInterface<CardCase> {};

TEST_P(CardLooks, ShowsDeviceState) {
    const CardCase& c = GetParam();
    // Both branches must have the same type: the second deduces a vector of strings from the host,
    // matching the empty one.
    start({c.device}, c.simulated ? std::vector<std::string>{} : std::vector{c.device.host});
    load();
    DeviceCard& shown = card(c.device.host);

    EXPECT_EQ(part<QLabel>(&shown, "iconLabel")->text().toStdString(), c.icon);
    // isVisibleTo asks whether the row would be visible if the card were, so the answer does not
    // depend on the window being on screen, as isVisible() would.
    EXPECT_EQ(part<QWidget>(&shown, "swatchRow")->isVisibleTo(&shown), c.swatch);
    EXPECT_EQ(part<QLabel>(&shown, "nameLabel")->text().toStdString(), c.shown_name);
    EXPECT_EQ(part<QLabel>(&shown, "modelLabel")->text().toStdString(), c.model);
    EXPECT_EQ(part<QLabel>(&shown, "ipLabel")->text().toStdString(), c.device.host);
    EXPECT_EQ(part<QLabel>(&shown, "cardStatusLabel")->text().toStdString(), c.status);
    EXPECT_EQ(role_of(part<QLabel>(&shown, "cardStatusLabel")), c.status_role);
    EXPECT_EQ(part<QLabel>(&shown, "brightnessLabel")->text().toStdString(), c.brightness);
    EXPECT_EQ(shown.property("look").toString(), c.look);
    EXPECT_EQ(part<QCheckBox>(&shown, "powerToggle")->isChecked(), c.switch_on);
    EXPECT_EQ(shown.is_on(), c.switch_on);
    EXPECT_FALSE(part<QCheckBox>(&shown, "selectCheck")->isChecked());
}

// The two Desk bulbs differ only in power: switched off, the bulb loses its swatch but keeps its
// 64%. The offline card has neither model nor brightness to show and falls back to "Unknown" and
// "0%".
INSTANTIATE_TEST_SUITE_P(
    MainWindow, CardLooks,
    ::testing::Values(CardCase{"Plug", plug("127.0.0.31", "Kettle", true), true, "⚡", false,
                               "Kettle", "P110", "ON", "success", "100%", "normal", true},
                      CardCase{"ColourBulbOn", bulb("127.0.0.32", "Desk", true, 64), true, "💡",
                               true, "Desk", "L530", "ON", "success", "64%", "normal", true},
                      CardCase{"ColourBulbOff", bulb("127.0.0.33", "Desk", false, 64), true, "💡",
                               false, "Desk", "L530", "OFF", "danger", "64%", "normal", false},
                      // An L510 reports no hue or saturation: dimmable only, no swatch.
                      CardCase{"DimmableBulbOn", bulb("127.0.0.34", "Hall", true, 10, "L510"), true,
                               "💡", false, "Hall", "L510", "ON", "success", "10%", "normal", true},
                      CardCase{"OfflinePlaceholder", absent("127.0.0.35"), false, "💡", false,
                               "──Offline──", "Unknown", "OFFLINE", "danger", "0%", "offline",
                               false}),
    [](const auto& info) { return info.param.name; });

TEST_F(DeviceGrid, ClickOnNameTextSelectsAndDeselects) {
    start({bulb("127.0.0.11", "Desk", true), plug("127.0.0.12", "Kettle", true)});
    load();
    DeviceCard& desk = card("127.0.0.11");
    QTest::qWait(150); // the click binding is made 100 ms after the card

    // The first click selects and the second deselects. The button reads "Select All" both times,
    // since at most one of the two cards is selected and it changes only when all are.
    const struct {
        bool selected;
        const char* look;
        const char* select_text;
    } after_click[] = {{true, "selected", "Select All"}, {false, "normal", "Select All"}};
    for (const auto& expected : after_click) {
        QTest::mouseClick(part<QLabel>(&desk, "nameLabel"), Qt::LeftButton);
        EXPECT_EQ(desk.is_selected(), expected.selected);
        EXPECT_EQ(part<QCheckBox>(&desk, "selectCheck")->isChecked(), expected.selected);
        EXPECT_EQ(desk.property("look").toString(), expected.look);
        EXPECT_EQ(part<QPushButton>(window->root(), "selectAllButton")->text(),
                  expected.select_text);
    }
    // Both cards selected through their tiles: the select-all button offers to deselect.
    QTest::mouseClick(part<QLabel>(&desk, "iconLabel"), Qt::LeftButton);
    // The clicks land on different labels, an icon here and a power label there, to show that
    // selecting works from other parts of the tile than the name.
    QTest::mouseClick(part<QLabel>(&card("127.0.0.12"), "powerLabel"), Qt::LeftButton);
    EXPECT_EQ(part<QPushButton>(window->root(), "selectAllButton")->text(), "Deselect All");
    part<QPushButton>(window->root(), "selectAllButton")->click();
    EXPECT_TRUE(grid_of(gui().root_window()).selected_cards().empty());
    EXPECT_EQ(part<QPushButton>(window->root(), "selectAllButton")->text(), "Select All");
}

TEST_F(DeviceGrid, ClickOnPowerSwitchDoesNotSelect) {
    start({bulb("127.0.0.11", "Desk", false)});
    load();
    DeviceCard& desk = card("127.0.0.11");
    // Lets the click binding come into force first. Without the wait the card could stay
    // unselected merely because it was not yet listening, and the test would prove nothing.
    QTest::qWait(150);
    QTest::mouseClick(part<QCheckBox>(&desk, "powerToggle"), Qt::LeftButton);
    EXPECT_FALSE(desk.is_selected());
    EXPECT_TRUE(part<QCheckBox>(&desk, "powerToggle")->isChecked());
}

TEST_F(DeviceGrid, SelectedOfflineCardKeepsRedBorder) {
    start({bulb("127.0.0.11", "Desk", true), absent("127.0.0.12")}, {"127.0.0.12"});
    load();
    DeviceCard& gone = card("127.0.0.12");
    // Selects through the checkbox, so no wait for the tile's click binding is needed.
    part<QCheckBox>(&gone, "selectCheck")->click();
    EXPECT_TRUE(gone.is_selected());
    // The selection is recorded, but the offline look takes precedence over the selected one.
    EXPECT_EQ(gone.property("look").toString(), "offline");
}

TEST_F(DeviceGrid, OfflineSwitchSpringsBack) {
    start({absent("127.0.0.12")}, {"127.0.0.12"});
    load();
    DeviceCard& gone = card("127.0.0.12");
    QTest::mouseClick(part<QCheckBox>(&gone, "powerToggle"), Qt::LeftButton);
    // Checked straight after the click with no wait: the switch is put back at once, and the
    // missing "Toggling power" line shows that no command was started.
    EXPECT_FALSE(part<QCheckBox>(&gone, "powerToggle")->isChecked());
    EXPECT_TRUE(console.contains("WARNING: Offline is offline\n")) << console.text();
    EXPECT_FALSE(console.contains("Toggling power"));
}

TEST_F(DeviceGrid, SwitchingBulbOffShowsOffOnceTheDeviceConfirmed) {
    // The latency holds the answer back long enough for the checks after the click to see the card
    // while its command is still running.
    start({bulb("127.0.0.11", "Desk", true).with_latency({150, 250})});
    load();
    DeviceCard& desk = card("127.0.0.11");
    auto* toggle = part<QCheckBox>(&desk, "powerToggle");

    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_FALSE(desk.is_on()) << "the switch shows off at once";
    EXPECT_FALSE(toggle->isEnabled()) << "while its command runs";
    QTest::mouseClick(toggle, Qt::LeftButton); // a second click queues nothing
    EXPECT_TRUE(console.contains("Toggling power: 127.0.0.11 - Off\n"));

    ASSERT_TRUE(wait_until([&] { return console.contains("Power toggled: 127.0.0.11\n"); }, 5s))
        << console.text();
    // Asks the simulated device rather than the card, and the request count shows that exactly one
    // command reached it despite two clicks.
    EXPECT_EQ(sim->device_info("127.0.0.11")["device_on"], false);
    EXPECT_EQ(sim->requests("127.0.0.11", "set_device_info").size(), 1u);
    EXPECT_EQ(part<QLabel>(&desk, "cardStatusLabel")->text(), "OFF");
    EXPECT_EQ(desk.property("deviceState"), "off");
    EXPECT_TRUE(toggle->isEnabled());
    // Had the second click been accepted, it would have asked for the opposite state and left this
    // line in the log.
    EXPECT_FALSE(console.contains("Toggling power: 127.0.0.11 - On"));
}

TEST_F(DeviceGrid, SwitchSpringsBackWhenTheCommandFailsOrTimesOut) {
    const struct {
        const char* name;
        const char* fault;
        const char* error_part;
    } cases[] = {{"silent", "never_answer", "timeout"}, {"refused", "refuse", ""}};
    start({bulb("127.0.0.11", "Desk", true)});
    load();
    for (const auto& c : cases) {
        // Looked up anew in each round, as the card from the previous round may have been
        // replaced. The bulb is on at the start of both rounds because neither failed command
        // changed it.
        DeviceCard& desk = card("127.0.0.11");
        auto* toggle = part<QCheckBox>(&desk, "powerToggle");
        sim->set_fault("127.0.0.11", c.fault);
        QTest::mouseClick(toggle, Qt::LeftButton);
        // The switch is disabled while a command runs, so its being enabled again marks the end
        // whether the command was refused or timed out. The limit has to exceed the command's own
        // timeout.
        ASSERT_TRUE(wait_until([&] { return toggle->isEnabled(); }, 8s)) << c.name;
        EXPECT_TRUE(toggle->isChecked()) << c.name << ": back to the device's real state";
        // The switch returns to the real state while the label reports the failure, so the card
        // does not simply look as if nothing had been clicked.
        EXPECT_EQ(part<QLabel>(&desk, "cardStatusLabel")->text(), "ERROR") << c.name;
        EXPECT_TRUE(console.contains(std::string("ERROR: Power toggle error: ") + c.error_part))
            << c.name << console.text();
        EXPECT_FALSE(console.contains("Power toggled: 127.0.0.11")) << c.name;
        EXPECT_EQ(sim->device_info("127.0.0.11")["device_on"], true) << c.name;
        sim->set_fault("127.0.0.11", "");
    }
}

TEST_F(DeviceGrid, RefreshWithinClickBindingDelayIsHarmless) {
    start({bulb("127.0.0.11", "Desk", true)});
    load();
    gui().refresh_devices(); // destroys the tiles whose binding is still pending
    gui().refresh_devices();
    // Outlasts the 100 ms binding delay, so the bindings of the destroyed tiles have come due
    // before the click, and the tile now shown has had time to get its own.
    QTest::qWait(200);
    QTest::mouseClick(part<QLabel>(&card("127.0.0.11"), "nameLabel"), Qt::LeftButton);
    EXPECT_TRUE(card("127.0.0.11").is_selected());
}

} // namespace
} // namespace lumora::test
