// The control panel: presets and their buttons, the brightness slider, and the bulk commands
// over simulated devices behind a real controller, answered through their message boxes.
#include "support/modal_box.hpp"
#include "ui/device_card.hpp"
#include "ui_fixture.hpp"

#include <QColorDialog>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QtTest/QTest>
#include <gtest/gtest.h>

namespace lumora::test {
namespace {

using namespace std::chrono_literals;

// --- presets ---

TEST(KelvinPresets, ExactLookupElseWhite) {
    // The rows up to 6500 are presets and the other four are misses. A miss gives plain white,
    // which differs from each preset row here, even the very pale 4000.
    const struct {
        int kelvin;
        Rgb rgb;
    } cases[] = {
        {2000, {255, 147, 41}},  {2700, {255, 197, 143}},
        {3000, {255, 214, 170}}, {4000, {255, 249, 253}},
        {6500, {227, 233, 255}}, {2450, {255, 255, 255}}, // between two presets: no interpolation
        {2701, {255, 255, 255}},                          // no nearest match either
        {0, {255, 255, 255}},    {10000, {255, 255, 255}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ControlPanel::kelvin_to_rgb(c.kelvin), c.rgb) << c.kelvin;
}

// The expected channels are 85 percent of the input, rounded down: 147 (hex 93) gives 124.95, so
// 124 (hex 7c). The leading # may be missing on input but is there on output, digits after the
// sixth are dropped, and colour names, short strings and non-hex digits come back unchanged.
TEST(KelvinPresets, DarkenColor) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"#ff9329", "#d87c22"},
        {"#e3e9ff", "#c0c6d8"},
        {"ff9329", "#d87c22"},
        {"#FFFFFF", "#d8d8d8"},
        {"#000000", "#000000"},
        {"#ff9329ee", "#d87c22"},
        {"red", "red"},
        {"orange", "orange"},
        {"#12345", "#12345"},
        {"#gg0000", "#gg0000"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ControlPanel::darken_color(c.in), c.out) << c.in;
}

// Counts pixels of a rendered button that are near-white and near-black.
struct TextPixels {
    int white = 0;
    int black = 0;
};
// Grabbing renders the widget into an image even if its window was not shown. Blended pixels at
// the edges of letters mostly fall between the two thresholds and count as neither, so the tests
// ask for a minimum and not an exact number.
TextPixels text_pixels(QWidget* button) {
    const QImage image = button->grab().toImage();
    TextPixels counts;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() > 245 && c.green() > 245 && c.blue() > 245)
                ++counts.white;
            if (c.red() < 60 && c.green() < 60 && c.blue() < 60)
                ++counts.black;
        }
    }
    return counts;
}

// Takes a pixel close to the top left corner as the background, away from the text.
QColor corner_colour(QWidget* button) {
    return button->grab().toImage().pixelColor(2, 2);
}

class PresetButtons : public ::testing::Test {
protected:
    // Declared before the window, which is opened on a config path in this directory, so the
    // window is destroyed first.
    AppDir dir;
    Window window{window_options(dir.config_path())};
};

TEST_F(PresetButtons, TextIsWhiteUpTo3000KAndBlackAbove) {
    const auto buttons =
        panel_of(window.root()).findChildren<QPushButton*>(QRegularExpression("^kelvinButton"));
    // Ties the buttons to the table: an extra or missing button would not be noticed by the loop
    // below, which looks up one button per table entry.
    ASSERT_EQ(buttons.size(), 9);
    for (const KelvinPreset& preset : ControlPanel::KELVIN_TO_RGB) {
        QPushButton* button = kelvin_button(window.root(), preset.kelvin);
        // The window is not shown in this test, so no layout pass has given the button its size.
        // At its size hint the whole text fits into the grabbed image.
        button->resize(button->sizeHint());
        EXPECT_EQ(button->text(), QString("%1K\n%2").arg(preset.kelvin).arg(preset.name));
        EXPECT_EQ(corner_colour(button), QColor(preset.rgb.red, preset.rgb.green, preset.rgb.blue))
            << preset.kelvin;
        const TextPixels pixels = text_pixels(button);
        // The limit belongs to the white side: 3000 has white text. Above it only black is
        // counted, because a pale background such as 4000K (255, 249, 253) passes the near-white
        // threshold by itself.
        if (preset.kelvin <= 3000) {
            EXPECT_GT(pixels.white, 20) << preset.kelvin;
            EXPECT_EQ(pixels.black, 0) << preset.kelvin;
        } else {
            EXPECT_GT(pixels.black, 20) << preset.kelvin;
        }
    }
}

TEST_F(PresetButtons, HoverDarkensAndLeavingRestores) {
    QPushButton* candle = kelvin_button(window.gui().root_window(), 2000);
    candle->resize(candle->sizeHint());
    // Hover is imitated with events sent straight to the button. sendEvent returns after the
    // button has handled them, so the colour can be read at once and the real pointer plays no
    // part.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(candle, &enter);
    EXPECT_EQ(corner_colour(candle), QColor("#d87c22"));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(candle, &leave);
    // This is the 2000K preset colour (255, 147, 41) in hex, so leaving must bring back the exact
    // original and not lighten the darkened colour.
    EXPECT_EQ(corner_colour(candle), QColor("#ff9329"));
}

TEST_F(PresetButtons, GridIsThreeByThreeInTableOrder) {
    std::vector<int> order;
    for (const KelvinPreset& preset : ControlPanel::KELVIN_TO_RGB)
        order.push_back(preset.kelvin);
    // Positions are given out by the layout, so the window must be shown and its events processed
    // before x and y mean anything.
    window.root()->show();
    QApplication::processEvents();
    for (std::size_t i = 0; i < order.size(); ++i) {
        QPushButton* button = kelvin_button(window.gui().root_window(), order[i]);
        // For i = 7, i / 3 * 3 gives 6, the first entry of the same row, and i % 3 gives 1, the
        // top entry of the same column.
        QPushButton* first = kelvin_button(window.gui().root_window(), order[(i / 3) * 3]);
        QPushButton* top = kelvin_button(window.gui().root_window(), order[i % 3]);
        EXPECT_EQ(button->y(), first->y()) << order[i] << " shares its row";
        EXPECT_EQ(button->x(), top->x()) << order[i] << " shares its column";
    }
}

// --- the brightness slider ---

TEST(BrightnessSlider, SavesItsLastValueAndSendsNothing) {
    AppDir dir;
    // The stored 75 is what the slider and its label must start from. With no devices in the list,
    // the test needs no simulator.
    dir.write_config(
        {{"device_ips", Json::array()}, {"user_preferences", {{"last_brightness", 75}}}});
    Window window(window_options(dir.config_path()));
    QSlider* slider = part<QSlider>(window.gui().root_window(), "brightnessSlider");
    ASSERT_EQ(slider->value(), 75);
    EXPECT_EQ(part<QLabel>(window.gui().root_window(), "brightnessValueLabel")->text(), "75%");
    // Moves one step at a time, as a drag would. The remembered value and the label must follow
    // within the call itself, and only the file is allowed to lag.
    for (int value = 76; value <= 80; ++value) {
        slider->setValue(value);
        EXPECT_EQ(window.gui().last_brightness(), value);
        EXPECT_EQ(part<QLabel>(window.gui().root_window(), "brightnessValueLabel")->text(),
                  QString("%1%").arg(value));
    }
    // Written off the UI thread: the file follows shortly after.
    EXPECT_TRUE(wait_until(
        [&] { return dir.read_config()["user_preferences"]["last_brightness"] == 80; }, 2s));
}

// --- commands ---

SimDevice colour_bulb(std::string host, std::string name, bool on) {
    // The three makers differ in model and in the state they hold: this one has brightness, hue
    // and saturation, the dimmable one has brightness alone, and the plug can only be on or off.
    // Brightness starts at 60, so a command that sets 75 or 40 leaves a visible change.
    return SimDevice(std::move(host), "L530")
        .with_nickname(std::move(name))
        .with_state({{"device_on", on}, {"brightness", 60}, {"hue", 0}, {"saturation", 0}});
}
SimDevice dimmable(std::string host, std::string name, bool on) {
    return SimDevice(std::move(host), "L510")
        .with_nickname(std::move(name))
        .with_state({{"device_on", on}, {"brightness", 60}});
}
SimDevice plug(std::string host, std::string name, bool on) {
    return SimDevice(std::move(host), "P110")
        .with_nickname(std::move(name))
        .with_state({{"device_on", on}});
}

// Five configured devices; the last one is not simulated, so its card is an offline
// placeholder.
const std::string colour_on = "127.0.0.11";
const std::string plug_on = "127.0.0.12";
const std::string colour_off = "127.0.0.13";
const std::string dimmable_on = "127.0.0.14";
const std::string missing = "127.0.0.15";

class Commands : public ::testing::Test {
protected:
    // Builds the parts in the order they depend on each other: the simulator, the configuration
    // that names the devices, then the window whose controllers talk to that simulator. A failed
    // ASSERT in SetUp keeps the test body from running, so the tests can rely on five cards with
    // the last one offline.
    void SetUp() override {
        const std::vector<SimDevice> devices = {
            colour_bulb(colour_on, "Desk", true), plug(plug_on, "Kettle", true),
            colour_bulb(colour_off, "Hall", false), dimmable(dimmable_on, "Porch", true),
            colour_bulb(missing, "Gone", false)};
        // Leaves out the last device, while the configuration below still lists all five. The
        // vector must therefore keep the missing one at its end.
        sim = std::make_unique<SimFixture>(
            std::vector<SimDevice>(devices.begin(), devices.end() - 1));
        dir.configure_devices(devices);
        window = std::make_unique<Window>(
            window_options(dir.config_path(), sim_controllers(*sim, dir.config_path())));
        ASSERT_TRUE(load_devices(gui()));
        ASSERT_EQ(grid_of(gui().root_window()).cards().size(), 5u);
        ASSERT_FALSE(card_of(gui().root_window(), missing)->is_online());
    }

    LumoraGUI& gui() { return window->gui(); }
    // Adds to the selection and does not clear what was selected before.
    void select(const std::vector<std::string>& ips) {
        for (const std::string& ip : ips)
            card_of(gui().root_window(), ip)->set_selected(true);
    }
    // Hosts that received any change, in address order.
    std::vector<std::string> changed_hosts() {
        std::vector<std::string> hosts;
        // The missing device is not asked about, since the simulator has no such host. The order
        // of this list is the order in which a case has to name its changed hosts.
        for (const std::string& host : {colour_on, plug_on, colour_off, dimmable_on}) {
            if (!sim->requests(host, "set_device_info").empty())
                hosts.push_back(host);
        }
        return hosts;
    }
    // Reads the selection back from the cards in the order the grid returns them. The table test
    // compares it with the case's own list, so a case must name its devices in that same order.
    std::vector<std::string> selected_ips() {
        std::vector<std::string> ips;
        for (const DeviceCard* card : grid_of(gui().root_window()).selected_cards())
            ips.push_back(card->device_ip());
        return ips;
    }

    // Destroyed in reverse order: the window goes before the simulator its controllers talk to and
    // before the directory that holds its configuration.
    AppDir dir;
    std::unique_ptr<SimFixture> sim;
    std::unique_ptr<Window> window;
    ConsoleCapture console;
};

enum class Press { TurnOn, TurnOff, Brightness, Preset };

struct CommandCase {
    // Also used as the suffix of the test's name, so it has to be unique within the table and hold
    // only letters, digits and underscores.
    const char* name;
    std::vector<std::string> selected;
    Press press;
    // The other presses ignore it, and their cases give 0.
    int kelvin; // for Press::Preset
    QMessageBox::Icon icon;
    const char* title;
    const char* text;
    // Hosts that must receive a change. An empty list is a check too: it requires that no
    // simulated device was sent one.
    std::vector<std::string> changed;
};

// Names the case in test listings instead of its bytes.
void PrintTo(const CommandCase& c, std::ostream* out) {
    *out << c.name;
}

class CommandTable : public Commands, public ::testing::WithParamInterface<CommandCase> {};

QPushButton* button_of(LumoraGUI& gui, const CommandCase& c) {
    switch (c.press) {
    case Press::TurnOn:
        return part<QPushButton>(gui.root_window(), "turnOnButton");
    case Press::TurnOff:
        return part<QPushButton>(gui.root_window(), "turnOffButton");
    case Press::Brightness:
        return part<QPushButton>(gui.root_window(), "applyBrightnessButton");
    // Leaves the switch for the return at the end, where the preset's button is looked up by its
    // kelvin value.
    case Press::Preset:
        break;
    }
    return kelvin_button(gui.root_window(), c.kelvin);
}

TEST_P(CommandTable, ShowsItsBoxAndChangesOnlyTheRightDevices) {
    const CommandCase& c = GetParam();
    select(c.selected);
    // Has to exist before the click, so that it is ready when the message box opens.
    ModalBoxAnswerer answer;
    QTest::mouseClick(button_of(gui(), c), Qt::LeftButton);

    ASSERT_TRUE(answer.wait());
    // Leaves time for a second box to appear before the count is checked. One press must end in
    // exactly one box.
    QTest::qWait(50);
    ASSERT_EQ(answer.boxes().size(), 1u);
    EXPECT_EQ(answer.boxes()[0].icon, c.icon);
    EXPECT_EQ(answer.boxes()[0].title, c.title);
    EXPECT_EQ(answer.boxes()[0].text, c.text);
    EXPECT_EQ(changed_hosts(), c.changed);
    // The refresh after a command keeps the selection.
    QTest::qWait(300);
    EXPECT_EQ(selected_ips(), c.selected);
}

// A device that was tried and failed turns the box into a warning, even when others succeeded: of
// three selected, two turn off and the box still warns. A device passed over for lack of the
// feature leaves it a success. The dimmable bulb is then named as skipped, while a plug is left
// out without a word. The 75% is the slider's starting value, since no case moves it.
INSTANTIATE_TEST_SUITE_P(
    ControlPanel, CommandTable,
    ::testing::Values(CommandCase{"TurnOnWithoutSelection",
                                  {},
                                  Press::TurnOn,
                                  0,
                                  QMessageBox::Warning,
                                  "Warning",
                                  "Please select at least one device!",
                                  {}},
                      CommandCase{"TurnOffWithoutSelection",
                                  {},
                                  Press::TurnOff,
                                  0,
                                  QMessageBox::Warning,
                                  "Warning",
                                  "Please select at least one device!",
                                  {}},
                      CommandCase{"BrightnessWithoutSelection",
                                  {},
                                  Press::Brightness,
                                  0,
                                  QMessageBox::Warning,
                                  "Warning",
                                  "Please select at least one device!",
                                  {}},
                      CommandCase{"PresetWithoutSelection",
                                  {},
                                  Press::Preset,
                                  2000,
                                  QMessageBox::Warning,
                                  "Warning",
                                  "No color-capable devices found that are powered on!",
                                  {}},
                      // Only confirmed commands count; the placeholder's device was never
                      // connected, and the box says so.
                      CommandCase{"TurnOffCountsOnlyConfirmedDevices",
                                  {colour_on, plug_on, missing},
                                  Press::TurnOff,
                                  0,
                                  QMessageBox::Warning,
                                  "Warning",
                                  "2 devices turned off!\n\nFailed:\nOffline (127.0.0.15): not "
                                  "connected",
                                  {colour_on, plug_on}},
                      CommandCase{"TurnOnOneCard",
                                  {colour_off},
                                  Press::TurnOn,
                                  0,
                                  QMessageBox::Information,
                                  "Success",
                                  "1 devices turned on!",
                                  {colour_off}},
                      // A plug has no brightness: skipped, like a bulb that is off.
                      CommandCase{"BrightnessSkipsPoweredPlug",
                                  {plug_on, colour_off},
                                  Press::Brightness,
                                  0,
                                  QMessageBox::Warning,
                                  "Warning",
                                  "None of the selected devices are powered on!",
                                  {}},
                      CommandCase{"BrightnessWithOnlyPlugs",
                                  {plug_on},
                                  Press::Brightness,
                                  0,
                                  QMessageBox::Warning,
                                  "Warning",
                                  "None of the selected devices can be dimmed: plugs have no "
                                  "brightness.",
                                  {}},
                      CommandCase{"BrightnessSkipsPlugBesideBulb",
                                  {colour_on, plug_on},
                                  Press::Brightness,
                                  0,
                                  QMessageBox::Information,
                                  "Success",
                                  "1 devices brightness set to 75%!",
                                  {colour_on}},
                      // The L510 has neither colour nor colour temperature: presets pass it by
                      // and say so.
                      CommandCase{
                          "PresetSkipsDimmableBulb",
                          {colour_on, dimmable_on},
                          Press::Preset,
                          3500,
                          QMessageBox::Information,
                          "Success",
                          "Natural (3500K) temperature applied to 1 devices!\n\nSkipped (no "
                          "colour temperature):\nPorch (127.0.0.14)",
                          {colour_on}},
                      // The L530 stops at 2500K: the box says what the bulb got.
                      CommandCase{"PresetBeyondTheBulbsRangeNamesWhatItGot",
                                  {colour_on, dimmable_on},
                                  Press::Preset,
                                  2000,
                                  QMessageBox::Information,
                                  "Success",
                                  "Candle Light (2000K) temperature applied to 1 devices!\n\nDesk "
                                  "(127.0.0.11) got 2500K, the nearest it allows\n\nSkipped (no "
                                  "colour temperature):\nPorch (127.0.0.14)",
                                  {colour_on}},
                      CommandCase{"BrightnessWithNothingPowered",
                                  {colour_off, missing},
                                  Press::Brightness,
                                  0,
                                  QMessageBox::Warning,
                                  "Warning",
                                  "None of the selected devices are powered on!",
                                  {}},
                      CommandCase{"PresetSkipsPlug",
                                  {colour_on, plug_on},
                                  Press::Preset,
                                  2700,
                                  QMessageBox::Information,
                                  "Success",
                                  "Warm White (2700K) temperature applied to 1 devices!",
                                  {colour_on}},
                      CommandCase{"PresetWithoutPoweredColourBulb",
                                  {plug_on, colour_off, missing},
                                  Press::Preset,
                                  6500,
                                  QMessageBox::Warning,
                                  "Warning",
                                  "No color-capable devices found that are powered on!",
                                  {}}),
    [](const auto& info) { return info.param.name; });

TEST_F(Commands, TurnOffSwitchesOnlyConnectedDevicesAndRefreshShowsThem) {
    select({colour_on, plug_on, missing});
    ModalBoxAnswerer answer;
    // Calls the panel directly, without the button. The table above already covers the way from
    // button to command.
    panel_of(gui().root_window()).turn_selected_off();
    ASSERT_TRUE(answer.wait());
    // Checks both ends for each host: the state held by the simulated device and the label on its
    // card. There is no wait in between, so the cards must be up to date by the time the box has
    // been answered.
    for (const std::string& host : {colour_on, plug_on}) {
        EXPECT_EQ(sim->device_info(host)["device_on"], false) << host;
        EXPECT_EQ(part<QLabel>(card_of(gui().root_window(), host), "cardStatusLabel")->text(),
                  "OFF")
            << host;
    }
}

TEST_F(Commands, PresetSendsItsColourTemperatureToTheBulbOnce) {
    select({colour_on, plug_on});
    ModalBoxAnswerer answer;
    panel_of(gui().root_window()).apply_kelvin_color(2700, "Warm White");
    ASSERT_TRUE(answer.wait());
    // A repeated command would arrive shortly after the first, so the requests are counted only
    // after this pause.
    QTest::qWait(50);

    const auto requests = sim->requests(colour_on, "set_device_info");
    ASSERT_EQ(requests.size(), 1u);
    // Compares the whole parameter object, so a brightness, hue or power field sent along with the
    // temperature would fail the test.
    EXPECT_EQ(requests[0].params, Json({{"color_temp", 2700}}));
    const auto state = sim->device_info(colour_on);
    EXPECT_EQ(state["color_temp"], 2700);
    // Still the starting value: a preset changes the temperature and leaves the brightness as it
    // was.
    EXPECT_EQ(state["brightness"], 60);
    // The RGB triple is the table's entry for 2700. It appears in the console line although the
    // request carried only the temperature.
    EXPECT_TRUE(console.contains("Warm White (2700K) applied: RGB(255,197,143)\n"))
        << console.text();
}

TEST_F(Commands, BrightnessUsesSliderValue) {
    // Two of these are on and one is off, so the box must count 2 and the bulb that is off must
    // keep its 60.
    select({colour_on, dimmable_on, colour_off});
    // Moving the slider only chooses the value. The devices get it from apply_brightness below.
    part<QSlider>(gui().root_window(), "brightnessSlider")->setValue(40);
    ModalBoxAnswerer answer;
    panel_of(gui().root_window()).apply_brightness();
    ASSERT_TRUE(answer.wait());
    ASSERT_EQ(answer.boxes().size(), 1u);
    EXPECT_EQ(answer.boxes()[0].text, "2 devices brightness set to 40%!");
    EXPECT_EQ(sim->device_info(colour_on)["brightness"], 40);
    EXPECT_EQ(sim->device_info(dimmable_on)["brightness"], 40);
    EXPECT_EQ(sim->device_info(colour_off)["brightness"], 60);
}

// Answers the next colour chooser: picks `colour`, or cancels when it is invalid. Records how
// many message boxes the answerer had seen when the chooser appeared.
class ChooserAnswerer {
public:
    // The answerer of the boxes is held by reference for as long as the timer runs, so it must
    // outlive this object. The tests declare it first for that reason.
    ChooserAnswerer(QColor colour, const ModalBoxAnswerer& boxes) : colour_(colour) {
        timer_.setInterval(10);
        // Polls, because the chooser runs its own event loop while the test is still inside the
        // call that opened it. The timer keeps firing in that loop and can close the dialog from
        // within. The lambda points to this object, which owns the timer, so both end together.
        QObject::connect(&timer_, &QTimer::timeout, [this, &boxes] {
            auto* chooser = qobject_cast<QColorDialog*>(QApplication::activeModalWidget());
            // Another modal widget, such as a message box, fails the cast and is left alone. After
            // the first chooser nothing more is answered, so a second one would stay open.
            if (chooser == nullptr || seen_)
                return;
            seen_ = true;
            title_ = chooser->windowTitle();
            // Read before the chooser is closed, so boxes opened as a result of the choice are not
            // counted.
            boxes_before_ = boxes.boxes().size();
            if (colour_.isValid()) {
                // The colour must be set before accept, which takes whatever colour is current as
                // the user's choice.
                chooser->setCurrentColor(colour_);
                chooser->accept();
            } else {
                chooser->reject();
            }
        });
        timer_.start();
    }
    bool seen() const { return seen_; }
    QString title() const { return title_; }
    std::size_t boxes_before() const { return boxes_before_; }

private:
    QColor colour_;
    QTimer timer_;
    bool seen_ = false;
    QString title_;
    std::size_t boxes_before_ = 0;
};

TEST_F(Commands, CustomColourCancelledDoesNothing) {
    select({colour_on});
    ModalBoxAnswerer answer;
    // A default QColor is invalid, which makes the answerer cancel the dialog.
    ChooserAnswerer chooser(QColor(), answer);
    // The click returns once the chooser has been dealt with, so the checks can follow without a
    // wait.
    part<QPushButton>(gui().root_window(), "customColorButton")->click();
    EXPECT_TRUE(chooser.seen());
    EXPECT_EQ(chooser.title(), "Choose Custom Color");
    // A device is selected and powered on, so a cancel treated as a choice would show up here as a
    // box and below as a changed host.
    EXPECT_TRUE(answer.boxes().empty());
    EXPECT_TRUE(changed_hosts().empty());
}

TEST_F(Commands, CustomColourChooserComesBeforeTheSelectionWarning) {
    ModalBoxAnswerer answer;
    // A valid colour with nothing selected: the chooser is accepted, and only then does the lack
    // of a fitting device come up. The count of boxes taken when the chooser appeared proves that
    // order.
    ChooserAnswerer chooser(QColor(10, 20, 200), answer);
    panel_of(gui().root_window()).choose_custom_color();
    ASSERT_TRUE(chooser.seen());
    EXPECT_EQ(chooser.boxes_before(), 0u);
    ASSERT_EQ(answer.boxes().size(), 1u);
    EXPECT_EQ(answer.boxes()[0].text, "No color-capable devices found that are powered on!");
    EXPECT_TRUE(changed_hosts().empty());
}

TEST_F(Commands, CustomColourGoesToPoweredColourBulbs) {
    // One device for each condition: the first is on and has colour, the second has colour but is
    // off, and the plug is on but has no colour. Only the first may change.
    select({colour_on, colour_off, plug_on});
    ModalBoxAnswerer answer;
    ChooserAnswerer chooser(QColor(10, 20, 200), answer);
    panel_of(gui().root_window()).choose_custom_color();
    ASSERT_TRUE(answer.wait());
    ASSERT_EQ(answer.boxes().size(), 1u);
    EXPECT_EQ(answer.boxes()[0].title, "Success");
    EXPECT_EQ(answer.boxes()[0].text, "Custom color applied to 1 devices!");
    // The expected numbers come from the conversion function, so its rounding is not repeated
    // here. The bulb starts with hue and saturation at 0, so a command that did not arrive would
    // be noticed.
    const HsvColor expected = rgb_to_hsv(10, 20, 200);
    EXPECT_EQ(sim->device_info(colour_on)["hue"], expected.hue);
    EXPECT_EQ(sim->device_info(colour_on)["saturation"], expected.saturation);
    EXPECT_EQ(changed_hosts(), std::vector<std::string>{colour_on});
}

TEST_F(Commands, SelectAllFollowsCategoryAndEmptyGridChangesNothing) {
    // The filter drops the plug and keeps the offline placeholder, so Select All below must count
    // the placeholder too.
    gui().set_category_filter("Light");
    ASSERT_EQ(grid_of(gui().root_window()).cards().size(), 4u); // three bulbs and the placeholder
    QTest::qWait(300);                                          // the fresh reading after the click
    part<QPushButton>(window->root(), "selectAllButton")->click();
    EXPECT_EQ(grid_of(gui().root_window()).selected_cards().size(), 4u);
    EXPECT_EQ(part<QPushButton>(window->root(), "selectAllButton")->text(), "Deselect All Lights");
    // The same button works both ways: with everything selected, the second click clears the
    // selection and the label turns back.
    part<QPushButton>(window->root(), "selectAllButton")->click();
    EXPECT_TRUE(grid_of(gui().root_window()).selected_cards().empty());
    EXPECT_EQ(part<QPushButton>(window->root(), "selectAllButton")->text(), "Select All Lights");

    gui().set_category_filter("Switch");
    part<QPushButton>(window->root(), "selectAllButton")->click();
    // The label is the category name with an s added, whatever the word. It still offers to select
    // after the click, because there was nothing to select.
    EXPECT_EQ(part<QPushButton>(window->root(), "selectAllButton")->text(), "Select All Switchs");
}

} // namespace
} // namespace lumora::test
