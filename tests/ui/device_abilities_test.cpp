// What the window does with each model's abilities: white presets through colour temperature
// (the colour path only for a colour bulb without one), and a metering plug's energy on its card.
// Simulated devices answer at Wi-Fi speed behind a real controller.
#include "support/modal_box.hpp"
#include "ui/device_card.hpp"
#include "ui_fixture.hpp"

#include <QLabel>
#include <QtTest/QTest>
#include <algorithm>
#include <gtest/gtest.h>
#include <map>

namespace lumora::test {
namespace {

using namespace std::chrono_literals;

const sim::Latency wifi{50, 300};

// The state comes in by value, and "device_on" and "brightness" are set last, so these two values
// replace whatever a caller passed for them. The brightness of 50 is the figure the preset tests
// later expect to find unchanged. The P110 plug is built here too.
SimDevice bulb(std::string host, std::string model, std::string name, Json state = Json::object()) {
    state["device_on"] = true;
    state["brightness"] = 50;
    return SimDevice(std::move(host), std::move(model))
        .with_nickname(std::move(name))
        .with_state(std::move(state))
        .with_latency(wifi);
}

const std::string l530 = "127.0.0.11";
const std::string l630 = "127.0.0.12";
const std::string l510 = "127.0.0.13";
const std::string p110 = "127.0.0.14";
const std::string no_range = "127.0.0.15"; // a colour bulb whose firmware reports no range
const std::string unplugged = "127.0.0.16";

// Five devices that answer and one configured address with nobody behind it, loaded into a real
// window before each test body runs.
class Abilities : public ::testing::Test {
protected:
    void SetUp() override {
        const std::vector<SimDevice> devices = {
            bulb(l530, "L530", "Desk", {{"hue", 120}, {"saturation", 55}, {"color_temp", 0}}),
            bulb(l630, "L630", "Shelf"),
            bulb(l510, "L510", "Hall"),
            bulb(p110, "P110", "Kettle"),
            bulb(no_range, "L530", "Old", {{"color_temp_range", nullptr}}),
            bulb(unplugged, "L530", "Gone")};
        // The last entry is left out of the simulator but stays in the configuration below, so
        // "Gone" is a known device that never answers. It must remain last in the list: a device
        // added after it would be the silent one instead.
        sim = std::make_unique<SimFixture>(
            std::vector<SimDevice>(devices.begin(), devices.end() - 1));
        // The configuration is written before the window is built, because the window and its
        // controllers are given the path to it.
        dir.configure_devices(devices);
        window = std::make_unique<Window>(
            window_options(dir.config_path(), sim_controllers(*sim, dir.config_path())));
        // A fatal failure here makes GoogleTest skip the test body, so no test runs against a
        // half-loaded window.
        ASSERT_TRUE(load_devices(gui(), 15s));
    }

    LumoraGUI& gui() { return window->gui(); }
    // Collects the parameters of each set_device_info request the simulator recorded for this
    // host. An empty result means the device was sent no command.
    std::vector<Json> sent(const std::string& host) const {
        std::vector<Json> params;
        for (const auto& request : sim->requests(host, "set_device_info"))
            params.push_back(request.params);
        return params;
    }

    // Members are destroyed in reverse order: the window goes first, then the simulator its
    // controllers talk to, then the directory holding its configuration. Keep this order when
    // adding members.
    AppDir dir;
    std::unique_ptr<SimFixture> sim;
    std::unique_ptr<Window> window;
};

struct PresetCase {
    // Becomes the end of the test's name through the lambda at the end of the instantiation, so it
    // must be unique among the cases and hold only letters, digits and underscores.
    const char* name;
    std::vector<std::string> selected;
    // The temperature asked for. What a bulb receives can differ: 2000 reaches the L530 as 2500.
    int kelvin;
    const char* preset;
    const char* title;
    QString text;
    std::map<std::string, std::vector<Json>> sent; // every device not named receives nothing
};

// GoogleTest finds this by its name and argument type and prints the case's name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const PresetCase& c, std::ostream* out) {
    *out << c.name;
}

// Each case runs SetUp again, so it starts with a new simulator and finds only its own commands in
// the recorded requests.
class Presets : public Abilities, public ::testing::WithParamInterface<PresetCase> {};

TEST_P(Presets, WhiteThroughColourTemperatureWithoutTouchingBrightness) {
    const PresetCase& c = GetParam();
    for (const std::string& ip : c.selected)
        card_of(gui().root_window(), ip)->set_selected(true);
    // Must exist before the preset is applied, so that the result box finds someone to answer it.
    ModalBoxAnswerer answer;
    panel_of(gui().root_window()).apply_kelvin_color(c.kelvin, c.preset);
    ASSERT_TRUE(answer.wait(8000ms));
    // Exactly one box is allowed, however many devices were selected; stopping here also keeps the
    // index below in range.
    ASSERT_EQ(answer.boxes().size(), 1u);
    EXPECT_EQ(answer.boxes()[0].title, c.title);
    EXPECT_EQ(answer.boxes()[0].text, c.text);
    // The unplugged bulb is missing from this list because the simulator does not run it and has
    // no requests or state to show for it.
    for (const std::string& host : {l530, l630, l510, p110, no_range}) {
        // The count comes first because at() throws for a host the case does not name; such a host
        // is expected to have received an empty list.
        const auto expected = c.sent.count(host) ? c.sent.at(host) : std::vector<Json>{};
        // Whole parameter lists are compared, so a second command or an extra key such as
        // "brightness" fails the test as surely as a wrong temperature.
        EXPECT_EQ(sent(host), expected) << host;
        if (host != p110)
            EXPECT_EQ(sim->device_info(host)["brightness"], 50) << host; // as the user left it
    }
}

const Json white_2700 = {{"color_temp", 2700}};

// In the mixed case five devices are selected and three are counted: Desk and Shelf take 6500 as a
// temperature, Old takes the colour path. Hall is named as skipped, while the plug gets neither a
// command nor a mention. When a value is clamped, the message keeps the requested 2000K and adds a
// line with the 2500K the bulb got.
INSTANTIATE_TEST_SUITE_P(
    ControlPanel, Presets,
    ::testing::Values(
        PresetCase{"ColourBulbSwitchesToWhite",
                   {l530},
                   2700,
                   "Warm White",
                   "Success",
                   "Warm White (2700K) temperature applied to 1 devices!",
                   {{l530, {white_2700}}}},
        PresetCase{"InsideTheWiderRange",
                   {l630},
                   2200,
                   "Very Warm",
                   "Success",
                   "Very Warm (2200K) temperature applied to 1 devices!",
                   {{l630, {{{"color_temp", 2200}}}}}},
        PresetCase{"ClampedToTheBulbsWarmestWhite",
                   {l530},
                   2000,
                   "Candle Light",
                   "Success",
                   "Candle Light (2000K) temperature applied to 1 devices!\n\nDesk "
                   "(127.0.0.11) got 2500K, the nearest it allows",
                   {{l530, {{{"color_temp", 2500}}}}}},
        PresetCase{"DimmableBulbIsNamedAndSentNothing",
                   {l510},
                   2700,
                   "Warm White",
                   "Warning",
                   "No color-capable devices found that are powered on!\n\nSkipped (no colour "
                   "temperature):\nHall (127.0.0.13)",
                   {}},
        PresetCase{"PlugIsSentNothing",
                   {p110},
                   2700,
                   "Warm White",
                   "Warning",
                   "No color-capable devices found that are powered on!",
                   {}},
        PresetCase{"MixedSelection",
                   {l530, l630, l510, p110, no_range},
                   6500,
                   "Clear Sky",
                   "Success",
                   "Clear Sky (6500K) temperature applied to 3 devices!\n\nSkipped (no colour "
                   "temperature):\nHall (127.0.0.13)",
                   {{l530, {{{"color_temp", 6500}}}},
                    {l630, {{{"color_temp", 6500}}}},
                    // Only the colour path is left: the pale colour, at the same brightness.
                    {no_range, {{{"hue", 227}, {"saturation", 10}, {"color_temp", 0}}}}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(Abilities, AColourBulbInWhiteModeKeepsItsColourForLater) {
    card_of(gui().root_window(), l530)->set_selected(true);
    ModalBoxAnswerer answer;
    panel_of(gui().root_window()).apply_kelvin_color(2700, "Warm White");
    ASSERT_TRUE(answer.wait(8000ms));
    // Read from the simulated device, not from the card. Desk started with hue 120, saturation 55
    // and color_temp 0, so only the temperature may have moved.
    const Json state = sim->device_info(l530);
    EXPECT_EQ(state["color_temp"], 2700);
    EXPECT_EQ(state["hue"], 120);
    EXPECT_EQ(state["saturation"], 55);
}

// Returns an empty string for a hidden label, and QString() compares equal to "" in the checks
// below. isVisibleTo() asks about the label relative to its parent, so the answer does not depend
// on the window itself being on screen. The card must already exist.
QString energy_line(LumoraGUI& gui, const std::string& ip) {
    const auto* label = part<QLabel>(card_of(gui.root_window(), ip), "energyLabel");
    return label->isVisibleTo(label->parentWidget()) ? label->text() : QString();
}

class Energy : public ::testing::Test {
protected:
    // A function the tests call rather than SetUp, because the failing energy read has to be
    // chosen before the window loads its devices.
    void start(bool energy_answers) {
        const std::vector<SimDevice> devices = {
            SimDevice("127.0.0.21", "P110")
                .with_nickname("Kettle")
                .with_state(
                    {{"device_on", true}, {"current_power_mw", 12345}, {"today_energy_wh", 420}})
                .with_latency(wifi),
            SimDevice("127.0.0.22", "P100").with_state({{"device_on", true}}).with_latency(wifi),
            SimDevice("127.0.0.23", "L530").with_state({{"device_on", true}}).with_latency(wifi)};
        sim = std::make_unique<SimFixture>(devices);
        // Installed before the window exists, so even the first energy read fails.
        if (!energy_answers)
            sim->set_method_error("127.0.0.21", "get_energy_usage", -1002);
        dir.configure_devices(devices);
        window = std::make_unique<Window>(
            window_options(dir.config_path(), sim_controllers(*sim, dir.config_path())));
        ASSERT_TRUE(load_devices(window->gui(), 15s));
    }

    AppDir dir;
    std::unique_ptr<SimFixture> sim;
    std::unique_ptr<Window> window;
};

TEST_F(Energy, AMeteringPlugsCardShowsPowerAndTodaysEnergyOthersNothing) {
    start(true);
    LumoraGUI& gui = window->gui();
    // The energy line is polled for, since it may appear after the devices count as loaded.
    ASSERT_TRUE(wait_until([&] { return !energy_line(gui, "127.0.0.21").isEmpty(); }, 5s));
    // 12345 mW is shown as 12.3 W with one decimal, and 420 Wh as 0.42 kWh.
    EXPECT_EQ(energy_line(gui, "127.0.0.21"), "12.3 W · 0.42 kWh today");
    EXPECT_EQ(energy_line(gui, "127.0.0.22"), "");
    EXPECT_EQ(energy_line(gui, "127.0.0.23"), "");
}

TEST_F(Energy, AFailedEnergyReadLeavesTheLineOutAndTheCardAsItIs) {
    start(false);
    LumoraGUI& gui = window->gui();
    // A line that must stay absent gives nothing to poll for, so the test runs the event loop for
    // a fixed time and then looks.
    QTest::qWait(500);
    const DeviceCard* kettle = card_of(gui.root_window(), "127.0.0.21");
    EXPECT_TRUE(kettle->is_online());
    EXPECT_EQ(part<QLabel>(kettle, "cardStatusLabel")->text(), "ON");
    EXPECT_EQ(energy_line(gui, "127.0.0.21"), "");
    // Proves the energy read was attempted; without this, an empty line could also mean that
    // nobody asked.
    EXPECT_FALSE(sim->requests("127.0.0.21", "get_energy_usage").empty());
}

// What devices send is untrusted: readings no device could mean are shown as unknown and logged
// once per device, and a name that cannot be decoded or would mislead the eye is shown
// readably. Every such device still answers, so its card stays online.
struct DeviceTextCase {
    const char* name;
    std::string ip;
    std::string model;
    // Merged with "device_on" by the test; a "model" or "nickname" given here is what the device
    // reports about itself.
    Json state;
    const char* label; // the card's label that shows it
    QString shown;
    const char* logged; // what the one log line about this device says; none when null
};

class DeviceText : public ::testing::Test {
protected:
    AppDir dir;
    std::unique_ptr<SimFixture> sim;
    std::unique_ptr<Window> window;
    // Both captures are built with the fixture, before the test body creates the window, so they
    // cover its start-up as well.
    LogCapture log;
    ConsoleCapture console;
};

TEST_F(DeviceText, ImplausibleReadingsShowUnknownAndOddNamesStayReadable) {
    // A bad reading blanks only itself: with -5000 mW the card still shows 0.42 kWh, and with 9000
    // K it still shows 60% brightness. An undecodable nickname falls back to model and address.
    // The last two cases are made readable without a log line.
    const DeviceTextCase cases[] = {
        {"negative power",
         "127.0.0.31",
         "P110",
         {{"current_power_mw", -5000}, {"today_energy_wh", 420}},
         "energyLabel",
         "— W · 0.42 kWh today",
         "implausible power: -5000 mW"},
        {"absurd power",
         "127.0.0.32",
         "P110",
         {{"current_power_mw", 2147483647}, {"today_energy_wh", 420}},
         "energyLabel",
         "— W · 0.42 kWh today",
         "implausible power: 2147483647 mW"},
        {"negative energy",
         "127.0.0.33",
         "P110",
         {{"current_power_mw", 12300}, {"today_energy_wh", -7}},
         "energyLabel",
         "12.3 W · — kWh today",
         "implausible energy today: -7 Wh"},
        {"brightness 250",
         "127.0.0.34",
         "L530",
         {{"brightness", 250}},
         "brightnessLabel",
         "—",
         "implausible brightness: 250%"},
        {"brightness -3",
         "127.0.0.35",
         "L510",
         {{"brightness", -3}},
         "brightnessLabel",
         "—",
         "implausible brightness: -3%"},
        {"colour temperature outside the range",
         "127.0.0.36",
         "L530",
         {{"brightness", 60}, {"color_temp", 9000}},
         "brightnessLabel",
         "60%",
         "implausible colour temperature: 9000 K (range 2500-6500 K)"},
        {"nickname not base64",
         "127.0.0.37",
         "L530",
         {{"nickname", "@@@ not base64"}},
         "nameLabel",
         "L530 127.0.0.37",
         "nickname that is not base64"},
        {"right-to-left override in the nickname",
         "127.0.0.38",
         "L530",
         {{"nickname", "TGFtcOKArmdwai5leGU="}},
         "nameLabel",
         "Lampgpj.exe",
         nullptr},
        {"terminal escape and line break in the model",
         "127.0.0.39",
         "L530",
         {{"model", "L530\x1b]0;owned\x07\nL999"}},
         "modelLabel",
         "L530\\x1b]0;owned\\x07\\nL999",
         nullptr},
    };
    std::vector<SimDevice> devices;
    for (const auto& c : cases) {
        Json state = c.state;
        // Switched on in every case, because the card check below waits for the "on" state.
        state["device_on"] = true;
        devices.push_back(SimDevice(c.ip, c.model).with_state(state).with_latency(wifi));
    }
    sim = std::make_unique<SimFixture>(devices);
    dir.configure_devices(devices);
    window = std::make_unique<Window>(
        window_options(dir.config_path(), sim_controllers(*sim, dir.config_path())));
    LumoraGUI& gui = window->gui();
    ASSERT_TRUE(load_devices(gui, 15s));
    // Two more status reads of every device: still one log line each.
    for (int round = 0; round < 2; ++round) {
        // Counted before the refresh, so that only reads made in this round can satisfy the wait
        // below and the next round cannot start early.
        std::map<std::string, std::size_t> reads;
        for (const auto& c : cases)
            reads[c.ip] = sim->requests(c.ip, "get_device_info").size();
        gui.refresh_devices();
        ASSERT_TRUE(wait_until(
            [&] {
                return std::all_of(std::begin(cases), std::end(cases), [&](const auto& c) {
                    return sim->requests(c.ip, "get_device_info").size() > reads[c.ip];
                });
            },
            10s));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the lambda so the failure message can show the text of the last card
        // found, or say there was none.
        DeviceCard* card = nullptr;
        ASSERT_TRUE(wait_until(
            [&] {
                card = card_of(gui.root_window(), c.ip);
                // The null check comes first and stops the evaluation, so property() and part()
                // are not reached without a card.
                return card != nullptr && card->property("deviceState") == "on" &&
                       part<QLabel>(card, c.label)->text() == c.shown;
            },
            5s))
            << (card ? part<QLabel>(card, c.label)->text().toStdString() : "no card");
        std::size_t lines = 0;
        for (const auto& line : log.lines())
            lines += line.find("Device " + c.ip + " (") != std::string::npos;
        EXPECT_EQ(lines, c.logged ? 1u : 0u);
        if (c.logged)
            EXPECT_TRUE(log.contains(c.logged));
    }
    // The console names the devices, escaped: nothing in it drives a terminal or reorders text.
    const std::string printed = console.text();
    EXPECT_EQ(printed.find('\x1b'), std::string::npos);
    // These three bytes are the UTF-8 form of the right-to-left override, U+202E.
    EXPECT_EQ(printed.find("\xE2\x80\xAE"), std::string::npos);
    // The escaped model must be present, which shows that the device was printed at all; the two
    // checks above would also pass on an empty console.
    EXPECT_NE(printed.find("L530\\x1b]0;owned\\x07\\nL999"), std::string::npos) << printed;
}

} // namespace
} // namespace lumora::test
