// The main window as a new user meets it, on a 1366x768 laptop screen: the wheel and touchpad
// over the card area and the sliders, placement on a small screen, closing (also from mini
// mode), the disabled look of every button role, device text shown as it is, and the tick
// glyphs of a scan's results.
#include "ui/device_manager_window.hpp"
#include "ui/lumora_gui/mini_mode.hpp"
#include "ui/theme.hpp"
#include "ui/update_dialog.hpp"
#include "ui_fixture.hpp"

#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTextDocument>
#include <QTimer>
#include <QTreeWidget>
#include <QWheelEvent>
#include <QtTest/QTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace lumora::test {
namespace {

using namespace std::chrono_literals;

// The offscreen platform reads its screens from a file; this must be in place before the
// first QApplication of the process exists.
std::string screen_file() {
    // The process id keeps test processes that run side by side from sharing one file. The result
    // depends only on the temp folder and that id, so a second call names the same file again.
    return (std::filesystem::temp_directory_path() /
            ("lumora-screen-1366x768-" + std::to_string(getpid()) + ".json"))
        .string();
}

// Set by a lambda so that its work is done during static initialization, before main() and before
// a test can create the application. The work is in the side effects: the file on disk and the
// environment variable.
const bool laptop_screen = [] {
    const std::string path = screen_file();
    // atexit() takes a plain function pointer, so the lambda can't capture `path` and works it out
    // again.
    std::atexit([] {
        std::error_code ignored;
        // The error_code overload does not throw when the file is already gone; an exception in an
        // exit handler would end the process.
        std::filesystem::remove(screen_file(), ignored);
    });
    // The stream is a temporary, flushed and closed at the end of this statement, so the file is
    // complete before the variable below names it. The three raw literals join into one JSON
    // object.
    std::ofstream(path) << R"({"screens":[{"name":"laptop","x":0,"y":0,"width":1366,)"
                        << R"("height":768,"logicalDpi":96,"logicalBaseDpi":96,"dpr":1}],)"
                        << R"("windowFrameMargins":true})";
    // A platform chosen from outside is respected: "xcb", or an "offscreen" that carries its own
    // options, stays as it is. Only an unset variable or the bare "offscreen" gets this screen.
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform == nullptr || std::string(platform) == "offscreen")
        setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + path).c_str(), 1);
    return true;
}();

// The application has to exist before its primary screen can be asked for, hence the call to
// qt_app() first.
QRect available_area() {
    qt_app();
    return QGuiApplication::primaryScreen()->availableGeometry();
}

// Builds a wheel event over the point (5, 5) of the target. `angle` is in eighths of a degree, so
// 120 is one notch of 15 degrees, and a positive y turns up. A pixel delta other than (0, 0) makes
// it a touchpad event in its update phase; without one it is a plain mouse wheel with no phase.
QWheelEvent wheel_at(QWidget* target, QPoint angle, QPoint pixels = {}) {
    const QPointF at(5, 5);
    return QWheelEvent(at, target->mapToGlobal(at), pixels, angle, Qt::NoButton, Qt::NoModifier,
                       pixels.isNull() ? Qt::NoScrollPhase : Qt::ScrollUpdate, false);
}

// sendEvent() delivers at once, so callers can check the result on the next line. An event that
// the target ignores goes on to its parent widgets, and that is how a wheel over a slider can
// reach the card area.
void send_wheel(QWidget* target, QPoint angle, QPoint pixels = {}) {
    QWheelEvent wheel = wheel_at(target, angle, pixels);
    QApplication::sendEvent(target, &wheel);
}

// ---------------------------------------------------------------- placement on a small screen

struct SmallScreenCase {
    const char* name;
    Json main_window; // null: no placement saved
    QSize wanted;     // before fitting
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages instead of a dump of its bytes.
void PrintTo(const SmallScreenCase& c, std::ostream* os) {
    *os << c.name;
}

// Adds nothing of its own; it only ties the parameter type to the suite name.
class SmallScreen : public ::testing::TestWithParam<SmallScreenCase> {};

// Starts the window with each saved placement and checks the frame against the screen. The size
// assertion comes first because the expected numbers below mean nothing on another screen.
TEST_P(SmallScreen, WindowFitsInsideTheAvailableArea) {
    const SmallScreenCase& c = GetParam();
    const QRect area = available_area();
    ASSERT_EQ(area.size(), QSize(1366, 768)) << "the offscreen screen file was not read";
    AppDir dir;
    Json config = {{"device_ips", Json::array()}};
    // A null placement leaves the whole "user_preferences" member out, as on a first start.
    if (!c.main_window.is_null())
        config["user_preferences"] = {{"main_window", c.main_window}};
    dir.write_config(config);
    Window window(window_options(dir.config_path()));
    QWidget* root = window.root();
    root->show();
    // Lets the events queued by show() run, so that the geometry read below is that of the window
    // on screen.
    QCoreApplication::processEvents();

    // frameGeometry() includes the window frame, while width() and height() further down leave it
    // out; hence the 4 pixels taken off there.
    EXPECT_TRUE(area.contains(root->frameGeometry()))
        << "frame " << root->frameGeometry().x() << "," << root->frameGeometry().y() << " "
        << root->frameGeometry().width() << "x" << root->frameGeometry().height();
    // Two pixels on each side leave 1366 - 4 = 1362 by 768 - 4 = 764. A wanted 1400x900 therefore
    // becomes 1362x764, while 500x400 is smaller on both axes and stays.
    EXPECT_EQ(root->width(), std::min(c.wanted.width(), area.width() - 4)) << "2-pixel frame";
    EXPECT_EQ(root->height(), std::min(c.wanted.height(), area.height() - 4));
    // The header's right-most button can be reached.
    auto* refresh = part<QPushButton>(root, "refreshButton");
    // The button's position is turned into screen coordinates, the system that `area` uses.
    const QRect button(refresh->mapToGlobal(QPoint(0, 0)), refresh->size());
    EXPECT_TRUE(area.contains(button));
}

// Sizes of zero, below zero or too large for a 32-bit int (99999999999, 2^40) are expected to give
// 1400x900 before fitting, for both axes even when only one is odd. "AtTheRightMargin" starts at
// (1266, 668), so 500x400 would end at (1766, 1068): the window has to move but must not shrink.
// 200x150 is small yet valid and is kept. The last argument names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    MainWindow, SmallScreen,
    ::testing::Values(
        SmallScreenCase{"FirstStart", nullptr, {1400, 900}},
        SmallScreenCase{"SavedLargerThanScreen",
                        {{"x", 0}, {"y", 0}, {"width", 1400}, {"height", 900}},
                        {1400, 900}},
        SmallScreenCase{"AbsurdSizes",
                        {{"x", 10}, {"y", 10}, {"width", 99999999999LL}, {"height", -5}},
                        {1400, 900}},
        SmallScreenCase{"ZeroAndHugeSizes", {{"width", 0}, {"height", 1LL << 40}}, {1400, 900}},
        SmallScreenCase{"AtTheRightMargin",
                        {{"x", 1366 - 100}, {"y", 768 - 100}, {"width", 500}, {"height", 400}},
                        {500, 400}},
        SmallScreenCase{"SmallSavedSizeKept",
                        {{"x", 0}, {"y", 0}, {"width", 200}, {"height", 150}},
                        {200, 150}}),
    [](const auto& info) { return info.param.name; });

// The counterpart of the cases above: 40 + 1000 = 1040 and 30 + 700 = 730 lie inside 1366x768 even
// with the frame, so fitting must change neither position nor size.
TEST(SmallScreen, SavedPlacementInsideIsKeptAsItIs) {
    AppDir dir;
    dir.write_config(
        {{"user_preferences",
          {{"main_window", {{"x", 40}, {"y", 30}, {"width", 1000}, {"height", 700}}}}}});
    Window window(window_options(dir.config_path()));
    window.root()->show();
    QCoreApplication::processEvents();
    EXPECT_EQ(window.root()->pos(), QPoint(40, 30));
    EXPECT_EQ(window.root()->size(), QSize(1000, 700));
}

// ---------------------------------------------------------------- closing

TEST(Closing, RunsOnceThroughTheEventLoop) {
    AppDir dir;
    {
        std::ofstream(dir.config_path()) << "{ not json"; // every save says so on the console
    }
    // Starts before the window is built, so a save during construction would be counted too.
    ConsoleCapture console;
    Window window(window_options(dir.config_path()));
    // A QPointer turns null by itself when its widget is destroyed. The timer relies on that, and
    // so does the last check of this test.
    QPointer<QWidget> root = window.root();
    // The timer is set before the loop starts but can only fire inside run(), so the close arrives
    // as an event while the program is running.
    QTimer::singleShot(50, [root] {
        if (root)
            root->close();
    });
    window.gui().run(); // as the program does: show, event loop, close

    const std::string text = console.text();
    // The unreadable config turns each save into one message, so counting the messages counts the
    // saves. The search goes on from at + 1 so that the same match is not found again.
    std::size_t saves = 0;
    for (auto at = text.find("Failed to save preferences: "); at != std::string::npos;
         at = text.find("Failed to save preferences: ", at + 1))
        ++saves;
    EXPECT_EQ(saves, 1u) << text;
    // The root widget has to be gone when run() returns, although `window` itself is still in
    // scope.
    EXPECT_TRUE(root.isNull());
}

// ---------------------------------------------------------------- the card area's wheel

class CardAreaWheel : public ::testing::Test {
protected:
    // Also called by hand from a test that replaces the window, so it looks up everything that
    // belongs to the window anew.
    void SetUp() override {
        window = std::make_unique<Window>(window_options(dir.config_path()));
        window->root()->show();
        auto* container = part<QFrame>(window->root(), "cardsContainer");
        container->setMinimumHeight(20000); // room to scroll without any card
        container->adjustSize();
        canvas = part<QScrollArea>(window->root(), "cardsCanvas");
        bar = canvas->verticalScrollBar();
        // Guarantees that setValue() below is not clamped and that there are at least five units
        // of room both upwards and downwards.
        ASSERT_GT(bar->maximum(), 10 * bar->singleStep());
        bar->setValue(5 * bar->singleStep());
    }
    // Units moved since the start position of five: positive is down, negative is up. With a step
    // s, a value of 6s gives 1 and 2s gives -3. The division is between integers, so part of a
    // unit is dropped.
    int units_scrolled() const { return bar->value() / bar->singleStep() - 5; }

    // Declared before the window and so destroyed after it: the folder with config.json outlives
    // the window that uses it.
    AppDir dir;
    std::unique_ptr<Window> window;
    // `canvas` and `bar` belong to the window. After window.reset() they point at destroyed
    // widgets until SetUp() runs again.
    QScrollArea* canvas = nullptr;
    QScrollBar* bar = nullptr;
};

// One unit is due for each full 120 of angle. Eight times -15 is -120, one unit down; seven times
// is -105, not enough. The swipe adds up to 9 x 40 = 360, three units up, and its pixel deltas
// must not change that. -60 and +60 cancel out.
TEST_F(CardAreaWheel, SmallDeltasAddUpToWholeUnits) {
    const struct {
        const char* name;
        std::vector<QPoint> angles;
        std::vector<QPoint> pixels;
        int units;
    } cases[] = {
        {"eight eighths of a notch (fine wheel)", std::vector<QPoint>(8, {0, -15}), {}, 1},
        {"seven eighths", std::vector<QPoint>(7, {0, -15}), {}, 0},
        {"touchpad swipe up", std::vector<QPoint>(9, {0, 40}), std::vector<QPoint>(9, {0, 12}), -3},
        {"half a notch down then half up", {{0, -60}, {0, 60}}, {}, 0},
        {"one notch", {{0, -120}}, {}, 1},
    };
    for (const auto& c : cases) {
        // The cases share one window, so the -105 that "seven eighths" leaves behind could
        // otherwise count in the case after it.
        bar->setValue(5 * bar->singleStep());
        send_wheel(canvas->viewport(), {0, 120}); // a whole notch away, then back: no remainder
        send_wheel(canvas->viewport(), {0, -120});
        // A case without pixel deltas sends null points, which makes its events those of a plain
        // mouse wheel.
        for (std::size_t i = 0; i < c.angles.size(); ++i)
            send_wheel(canvas->viewport(), c.angles[i],
                       i < c.pixels.size() ? c.pixels[i] : QPoint());
        EXPECT_EQ(units_scrolled(), c.units) << c.name;
    }
}

// The fixture has already built a window without this preference, so the window is destroyed and
// built again to start from the new file. A brightness of 40 leaves the slider room to move in
// both directions.
TEST_F(CardAreaWheel, PanelSliderTakesTheWheelOnlyWhenFocused) {
    dir.write_config({{"user_preferences", {{"last_brightness", 40}}}});
    window.reset();
    SetUp();
    auto* slider = part<QSlider>(window->root(), "brightnessSlider");
    const int before = slider->value();
    // Read after the window is up, so that only a write caused by the wheel can make a difference.
    const Json config_before = dir.read_config();

    // One notch down and three up leave -120 + 360 = 240, two units up, which is the -2 expected
    // of the card area.
    send_wheel(slider, {0, -120});
    send_wheel(slider, {0, 120 * 3});
    EXPECT_EQ(slider->value(), before) << "a wheel passing over the slider moved it";
    EXPECT_EQ(dir.read_config(), config_before) << "config.json was written";
    EXPECT_EQ(units_scrolled(), -2) << "the card area keeps the wheel";

    // A widget has focus only while its window is the active one, so the window is activated
    // first. The assertion keeps the rest from testing an unfocused slider by mistake.
    QApplication::setActiveWindow(window->root());
    slider->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(slider->hasFocus());
    bar->setValue(5 * bar->singleStep());
    send_wheel(slider, {0, 120});
    // Only some change is asked for; how far one notch moves the slider is left open.
    EXPECT_NE(slider->value(), before) << "a focused slider follows the wheel";
    EXPECT_EQ(units_scrolled(), 0) << "and the card area stays";
}

// ---------------------------------------------------------------- mini mode: wheel and closing

class MiniModeWindow : public ::testing::Test {
protected:
    const std::string lamp = "127.0.0.41";

    void SetUp() override {
        // The simulated bulb has to exist before the window, whose controllers are made from it.
        sim = std::make_unique<SimFixture>(
            std::vector<SimDevice>{SimDevice(lamp, "L530")
                                       .with_nickname("<b>Lamp</b>")
                                       .with_state({{"device_on", true}, {"brightness", 50}})
                                       .with_delay(80)}); // Wi-Fi speed
        dir.configure_devices({SimDevice(lamp, "L530").with_nickname("<b>Lamp</b>")});
        // The preferences are added to what configure_devices() has written, so the device list
        // stays in the file.
        Json config = dir.read_config();
        config["user_preferences"] = {
            {"last_brightness", 60},
            {"main_window", {{"x", 40}, {"y", 30}, {"width", 1000}, {"height", 700}}}};
        dir.write_config(config);
        window = std::make_unique<Window>(
            window_options(dir.config_path(), sim_controllers(*sim, dir.config_path())));
        window->root()->show();
        // When this fails, GoogleTest skips the test body, so the tests can rely on loaded
        // devices.
        ASSERT_TRUE(load_devices(window->gui(), 20s));
    }

    // Switches to mini mode and returns its panel. It uses EXPECT because ASSERT needs a void
    // function; the result can be null, so callers assert on it.
    MiniMode* enter() {
        auto* button = button_of(window->root(), "miniModeButton");
        EXPECT_TRUE(wait_until([&] { return button != nullptr && button->isEnabled(); }, 10s));
        button->click();
        auto* panel = window->root()->findChild<MiniMode*>("miniPanel");
        // The row's slider is looked up on each poll, since the row may appear later than the
        // click, and it must be visible as well as present.
        EXPECT_TRUE(wait_until([&] {
            return panel != nullptr && panel->findChild<QSlider*>("miniRowSlider") != nullptr &&
                   panel->findChild<QSlider*>("miniRowSlider")->isVisible();
        }));
        return panel;
    }

    // Counts only commands that carry a brightness; a command that just switches the bulb is not
    // counted.
    std::size_t brightness_commands() const {
        std::size_t count = 0;
        for (const auto& request : sim->requests(lamp, "set_device_info"))
            count += request.params.contains("brightness") ? 1 : 0;
        return count;
    }

    // Destruction runs in reverse order: the window first, then the simulator its controllers talk
    // to, then the folder.
    AppDir dir;
    std::unique_ptr<SimFixture> sim;
    std::unique_ptr<Window> window;
};

TEST_F(MiniModeWindow, WheelOverItsSlidersSendsNothing) {
    MiniMode* panel = enter();
    ASSERT_NE(panel, nullptr);
    auto* row_slider = panel->findChild<QSlider*>("miniRowSlider");
    auto* global = panel->findChild<QSlider*>("miniBrightnessScale");
    const Json config_before = dir.read_config();
    const std::size_t commands_before = brightness_commands();

    for (QSlider* slider : {row_slider, global}) {
        const int before = slider->value();
        send_wheel(slider, {0, 120});
        send_wheel(slider, {0, 240});
        EXPECT_EQ(slider->value(), before) << slider->objectName().toStdString();
    }
    // The condition never holds, so this waits the full time. A check made at once would also pass
    // while a delayed command was still on its way.
    wait_until([] { return false; }, 800ms); // past the 500 ms command delay
    EXPECT_EQ(brightness_commands(), commands_before) << "the wheel reached the bulb";
    EXPECT_EQ(dir.read_config()["user_preferences"]["last_brightness"],
              config_before["user_preferences"]["last_brightness"]);
}

// Mini mode has changed both size and position by the time of the close: 320 wide at (300, 200).
// What is stored must still be the 1000x700 at (40, 30) from before.
TEST_F(MiniModeWindow, ClosingInMiniModeStoresTheNormalWindow) {
    ASSERT_NE(enter(), nullptr);
    ASSERT_EQ(window->root()->width(), 320);
    window->root()->move(300, 200); // the panel dragged elsewhere
    window->root()->close();
    // Runs deletions requested with deleteLater() now, because no event loop is running here to do
    // it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    const Json stored = dir.read_config()["user_preferences"]["main_window"];
    // The extra parentheses keep the macro from taking the commas inside the braces as separators
    // between its arguments.
    EXPECT_EQ(stored, (Json{{"x", 40}, {"y", 30}, {"width", 1000}, {"height", 700}}));
}

TEST_F(MiniModeWindow, DeviceNamesShowTheirTagsLiterally) {
    const QString name = "<b>Lamp</b>";
    DeviceCard* card = card_of(window->root(), lamp);
    ASSERT_NE(card, nullptr);
    auto* card_name = part<QLabel>(card, "nameLabel");
    EXPECT_TRUE(card_name->text().contains(name));
    // The full name is in the tool tip: shown as typed, not as bold "Lamp".
    QTextDocument tip;
    // Reads the tool tip as HTML, the way it would be rendered. Had the name gone in unescaped,
    // the plain text would be "Lamp" without its tags.
    tip.setHtml(card_name->toolTip());
    EXPECT_TRUE(tip.toPlainText().contains(name)) << tip.toPlainText().toStdString();

    MiniMode* panel = enter();
    ASSERT_NE(panel, nullptr);
    auto* row_name = panel->findChild<QLabel*>("miniRowName");
    ASSERT_NE(row_name, nullptr);
    // Drawn as plain text the label needs the width of the tags too.
    const int literal = row_name->fontMetrics().horizontalAdvance(row_name->text());
    EXPECT_GE(row_name->sizeHint().width(), literal) << row_name->text().toStdString();
}

// ---------------------------------------------------------------- text from the network

TEST(NetworkText, UpdateVersionAndNotesAreShownLiterally) {
    qt_app();
    UpdateDialog dialog(nullptr, {"<i>9.9</i>", "<b>bold?</b>", ""});
    dialog.show();
    QCoreApplication::processEvents();
    QLabel* header = dialog.header_label;
    // text() returns the raw string whether or not a label renders markup, so it would prove
    // nothing. The size hint does: a label that rendered the tags would need less width than the
    // literal string.
    const int literal = header->fontMetrics().horizontalAdvance(header->text());
    EXPECT_GE(header->sizeHint().width(), literal);
    EXPECT_EQ(dialog.notes_box->toPlainText(), "<b>bold?</b>");
}

// ---------------------------------------------------------------- disabled look

QColor pixel(const QImage& image, int x, int y) {
    return image.pixelColor(x, y);
}

// Grey means that the strongest and the weakest channel are at most 12 apart: (70, 75, 80) differs
// by 10 and passes, (20, 160, 180) differs by 160 and does not.
bool greyish(const QColor& c) {
    const int high = std::max({c.red(), c.green(), c.blue()});
    const int low = std::min({c.red(), c.green(), c.blue()});
    return high - low <= 12;
}

TEST(DisabledLook, EveryRoleLooksDisabled) {
    qt_app();
    apply_dark_theme(*qApp);
    QWidget host;
    host.setObjectName("lumoraRoot");
    host.resize(200, 60);
    auto* button = new QPushButton("Mini Mode", &host);
    button->setGeometry(10, 10, 160, 36);
    host.show();
    for (const char* role : {"", "primary", "secondary", "success", "info", "warning", "danger",
                             "outline-primary", "outline-secondary", "outline-success",
                             "outline-info", "outline-warning", "outline-danger"}) {
        // One button takes on all roles in turn, so the images differ only by role and state, not
        // by text or size.
        set_role(button, role);
        button->setEnabled(true);
        const QImage enabled = button->grab().toImage();
        button->setEnabled(false);
        const QImage disabled = button->grab().toImage();
        // Half-way down, so that the samples stay clear of the corners.
        const int mid = disabled.height() / 2;
        // The border at the left edge and the fill just inside it.
        for (const int x : {0, 4}) {
            EXPECT_TRUE(greyish(pixel(disabled, x, mid)))
                << role << " at x=" << x << ": " << pixel(disabled, x, mid).name().toStdString();
        }
        // Grey samples alone are not enough, since a role may look grey while enabled as well; the
        // two images also have to differ.
        EXPECT_NE(enabled, disabled) << role << ": the disabled button looks enabled";
    }
}

TEST(DisabledLook, MiniModeButtonBeforeTheFirstLoading) {
    AppDir dir;
    Window window(window_options(dir.config_path()));
    window.root()->show();
    QCoreApplication::processEvents();
    auto* mini = part<QPushButton>(window.root(), "miniModeButton");
    ASSERT_FALSE(mini->isEnabled());
    const QImage look = mini->grab().toImage();
    EXPECT_TRUE(greyish(pixel(look, 4, look.height() / 2)))
        << pixel(look, 4, look.height() / 2).name().toStdString() << " (info's cyan?)";
    // Saves a picture of the header for viewing by eye, only when the variable is set. No check
    // depends on it.
    if (const char* out = std::getenv("LUMORA_SCREENSHOT_DIR")) {
        const QRect header =
            part<QPushButton>(window.root(), "miniModeButton")
                ->geometry()
                .united(part<QPushButton>(window.root(), "refreshButton")->geometry());
        window.root()
            ->grab(header.adjusted(-20, -20, 20, 20))
            .save(QString::fromUtf8(out) + "/disabled-button.png");
    }
}

// ---------------------------------------------------------------- scan results: tick glyphs

class ScanResults : public ::testing::Test {
protected:
    void SetUp() override {
        qt_app();
        std::vector<DiscoveredDevice> found(3);
        const char* names[] = {"<i>Desk</i>", "Hall", "Kettle"};
        for (int i = 0; i < 3; ++i) {
            found[i].ip = "192.168.0." + std::to_string(11 + i);
            found[i].model = "L530";
            found[i].nickname = names[i];
        }
        results = std::make_unique<DiscoveryResultsWindow>(nullptr, found);
        // The unique_ptr owns the window; if closing deleted it too, it would be destroyed twice.
        results->setAttribute(Qt::WA_DeleteOnClose, false);
        results->show();
        QCoreApplication::processEvents();
        tree = results->tree;
    }

    // The centre of a cell in viewport coordinates, the system that clicks on the viewport use.
    // The row gives y and the header section gives x.
    QPoint cell(int row, int column) const {
        const QRect line = tree->visualItemRect(tree->topLevelItem(row));
        const int x = tree->header()->sectionViewportPosition(column) +
                      tree->header()->sectionSize(column) / 2;
        return {x, line.center().y()};
    }
    QString tick(int row) const { return tree->topLevelItem(row)->text(1); }
    // As a window system sends it: press, release, press (a double click), release.
    void double_click(int row, int column) const {
        // The event goes to the top-level window, so the cell is first converted from viewport to
        // window coordinates.
        const QPoint at = tree->viewport()->mapTo(results.get(), cell(row, column));
        QTest::mouseDClick(results->windowHandle(), Qt::LeftButton, {}, at);
    }

    std::unique_ptr<DiscoveryResultsWindow> results;
    QTreeWidget* tree = nullptr;
};

TEST_F(ScanResults, OneClickOnTheGlyphTogglesItsRow) {
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, cell(1, 1));
    EXPECT_EQ(tick(1), "☑");
    EXPECT_EQ(tick(0), "☐");
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, cell(1, 1));
    EXPECT_EQ(tick(1), "☐");
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, cell(2, 2)); // the name: selects only
    EXPECT_EQ(tick(2), "☐");
    EXPECT_EQ(tree->topLevelItem(0)->text(2), "<i>Desk</i>");
}

// The plain click selects row 2, and the double click on another column then ticks it. The double
// click on the glyph must turn ☑ into ☐; if both of its presses counted, the row would end up
// ticked again.
TEST_F(ScanResults, DoubleClickStillTogglesTheFirstSelectedRow) {
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, cell(2, 2));
    double_click(2, 3);
    EXPECT_EQ(tick(2), "☑");
    EXPECT_EQ(tick(0), "☐");
    double_click(2, 1); // on the glyph: toggled once, not twice
    EXPECT_EQ(tick(2), "☐");
}

} // namespace
} // namespace lumora::test
