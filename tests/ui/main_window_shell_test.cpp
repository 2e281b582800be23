// The main window without devices: preferences and placement in config.json, closing, the
// category bar, the wheel rule and the device manager's entry.
#include "config/utils.hpp"
#include "support/modal_box.hpp"
#include "ui/device_manager_window.hpp"
#include "ui/theme.hpp"
#include "ui_fixture.hpp"

#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>
#include <filesystem>
#include <gtest/gtest.h>

namespace lumora::test {
namespace {

// Gives the full size of the primary screen, not just its free area. The placement cases build
// their saved x from this width, so the limits they probe move with whatever screen the tests run
// on.
QSize screen_size() {
    qt_app(); // a case may run first in its process, before any window exists
    return QGuiApplication::primaryScreen()->geometry().size();
}

// Halves and rounds down, where plain integer division would round towards zero. For -5 it
// computes -((5 + 1) / 2) = -3, not -2; for -4 it gives -2. The centring check needs this when the
// space left over is negative.
int floor_half(int value) {
    return value >= 0 ? value / 2 : -((-value + 1) / 2);
}

// One start of the main window: what config.json holds and what must come of it. The saved
// placement is a function of the screen size because the edge cases depend on the width. A null
// console text means that no message is checked.
struct PlacementCase {
    const char* name;
    std::function<Json(QSize screen)> main_window; // null: no config file at all
    QSize size;                                    // before it is fitted to the screen
    enum { centred, at_saved, moved_inside, window_system } position;
    const char* console;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const PlacementCase& c, std::ostream* os) {
    *os << c.name;
}

class Placement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(Placement, AppliesSavedGeometryOrFallsBack) {
    const PlacementCase& c = GetParam();
    AppDir dir;
    const QSize screen = screen_size();
    // Stays null when there is no config file, so at_saved and moved_inside may only be used by
    // cases that supply a placement; both read numbers from it below.
    Json saved;
    if (c.main_window) {
        saved = c.main_window(screen);
        dir.write_config({{"user_preferences", {{"main_window", saved}}}});
    }
    // Set up before the window, because the messages about unreadable preferences are expected
    // while it is being built and shown.
    ConsoleCapture console;
    Window window(window_options(dir.config_path()));
    QWidget* root = window.root();
    root->show(); // a shown window must keep the size too, even below what its contents want
    QCoreApplication::processEvents();

    // The window, frame included, fits the screen's free area (the offscreen screen is small).
    const QSize frame = root->frameGeometry().size() - root->size();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // Takes the smaller value in each direction. The default 1400 by 900 on a free area of 800 by
    // 600 without a frame becomes 800 by 600, while 300 by 200 stays as it is.
    const QSize size = c.size.boundedTo(area.size() - frame);
    EXPECT_EQ(root->size(), size);
    switch (c.position) {
    case PlacementCase::centred:
        // Half the space left after window and frame goes to the left and top, counted from the
        // corner of the free area, which need not be at 0,0.
        EXPECT_EQ(root->pos(),
                  area.topLeft() +
                      QPoint(floor_half(area.width() - size.width() - frame.width()),
                             floor_half(area.height() - size.height() - frame.height())));
        break;
    case PlacementCase::at_saved:
        EXPECT_EQ(root->pos(), QPoint(saved["x"].get<int>(), saved["y"].get<int>()));
        break;
    case PlacementCase::moved_inside: // accepted, then moved left just enough to be seen whole
        // QRect::right() is the last column inside the area, so one is added to get the edge. With
        // an area from 0 to 799 and a frameless window 300 wide, x becomes 799 + 1 - 300 = 500.
        EXPECT_EQ(root->pos(),
                  QPoint(area.right() + 1 - size.width() - frame.width(), saved["y"].get<int>()));
        break;
    case PlacementCase::window_system:
        // Qt sets this attribute once a widget has been given an explicit position. A rejected
        // position must leave it unset, so the window system stays free to choose.
        EXPECT_FALSE(root->testAttribute(Qt::WA_Moved)) << "the window was placed by us";
        break;
    }
    if (c.console != nullptr) {
        EXPECT_TRUE(console.contains(c.console)) << console.text();
    }
    if (!c.main_window) {
        // Starting without a config file must not create one as a side effect.
        EXPECT_FALSE(std::filesystem::exists(dir.config_path()));
    }
}

// The last argument names each test after its case. GoogleTest needs these names to be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    MainWindow, Placement,
    ::testing::Values(
        PlacementCase{
            "NoFile", nullptr, {1400, 900}, PlacementCase::centred, "Failed to load preferences: "},
        PlacementCase{
            "RightEdgeAccepted",
            [](QSize s) {
                // The last x that is accepted: 100 pixels of the window would still be on the
                // screen. On a free area as wide as an 800 pixel screen, x = 700 is then pulled
                // back to 500 so that all 300 pixels show.
                return Json{{"x", s.width() - 100}, {"y", 10}, {"width", 300}, {"height", 200}};
            },
            {300, 200},
            PlacementCase::moved_inside,
            nullptr},
        PlacementCase{
            "OnePixelFurtherRejected",
            [](QSize s) {
                // Only 99 pixels would be left on the screen, so the position is dropped. The
                // saved size is still applied.
                return Json{{"x", s.width() - 99}, {"y", 10}, {"width", 300}, {"height", 200}};
            },
            {300, 200},
            PlacementCase::window_system,
            nullptr},
        PlacementCase{"MissingYCentres",
                      [](QSize) {
                          // A position needs both coordinates. With y missing the x of 10 is
                          // ignored and the window is centred, but at the saved size.
                          return Json{{"x", 10}, {"width", 640}, {"height", 480}};
                      },
                      {640, 480},
                      PlacementCase::centred,
                      nullptr},
        PlacementCase{"NullXCentres",
                      [](QSize) {
                          // A null coordinate counts as missing, not as unreadable, so this
                          // centres without an error. No size is saved, hence the default one.
                          return Json{{"x", nullptr}, {"y", 5}};
                      },
                      {1400, 900},
                      PlacementCase::centred,
                      nullptr},
        PlacementCase{"NegativeXRejected",
                      [](QSize) {
                          // A negative x is refused even though most of the window would be
                          // visible; the size is kept.
                          return Json{{"x", -8}, {"y", 30}, {"width", 500}, {"height", 400}};
                      },
                      {500, 400},
                      PlacementCase::window_system,
                      nullptr},
        PlacementCase{"TinySizeApplied",
                      [](QSize) {
                          // Position 0,0 is the lower limit and still valid, and a size this small
                          // is not raised to a minimum.
                          return Json{{"x", 0}, {"y", 0}, {"width", 200}, {"height", 150}};
                      },
                      {200, 150},
                      PlacementCase::at_saved,
                      nullptr},
        PlacementCase{"UnreadablePlacement",
                      [](QSize) {
                          // Text where a number belongs makes the whole placement fail: the
                          // readable width of 640 is not used either, and the default size stays.
                          return Json{{"x", "left"}, {"y", 0}, {"width", 640}};
                      },
                      {1400, 900},
                      PlacementCase::window_system,
                      "Failed to load window position: "}),
    [](const auto& info) { return info.param.name; });

TEST(MainWindowPreferences, BrightnessDefaultsAndReadsSavedValue) {
    AppDir dir;
    {
        // The inner block destroys this window before the config file is written, so the second
        // window starts from the file alone.
        Window window(window_options(dir.config_path()));
        EXPECT_EQ(window.gui().last_brightness(), 75);
        window.gui().update_brightness_preference(40); // no file: nothing may be created
        // A condition that is never true turns wait_until into a plain wait of 300 ms. Checking at
        // once would prove nothing, because saving is delayed.
        wait_until([] { return false; }, std::chrono::milliseconds(300)); // the write's time
        EXPECT_FALSE(std::filesystem::exists(dir.config_path()));
    }
    dir.write_config({{"user_preferences", {{"last_brightness", 33}}}});
    Window window(window_options(dir.config_path()));
    EXPECT_EQ(window.gui().last_brightness(), 33);
    window.gui().update_brightness_preference(58);
    // The new value can be read back at once, while the file follows later and has to be polled
    // for.
    EXPECT_EQ(window.gui().last_brightness(), 58);
    EXPECT_TRUE(
        wait_until([&] { return dir.read_config()["user_preferences"]["last_brightness"] == 58; }));
}

TEST(MainWindowPreferences, CloseSavesPlacementAndKeepsOtherKeys) {
    AppDir dir;
    // Holds members that closing must not touch, among them startup_window, which has the same
    // shape as main_window, and a key unknown to the program.
    const Json before = {
        {"tapo_credentials", {{"username", "someone@example.com"}, {"password", ""}}},
        {"device_ips", {"127.0.0.5"}},
        {"user_preferences", {{"startup_window", {{"x", 1}, {"y", 2}}}, {"last_brightness", 61}}},
        {"custom_member", {{"kept", true}}},
    };
    dir.write_config(before);
    Window window(window_options(dir.config_path()));
    QWidget* root = window.root();
    root->show();
    // This x is saved as it is, although the NegativeXRejected case shows that it will not be used
    // at the next start.
    root->move(-8, 30);
    root->resize(900, 700);
    QPointer<LumoraGUI> gui = window.gui_;

    root->close();
    // Deferred deletions normally wait for the event loop to come round. Sending them here
    // destroys the window before the pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    EXPECT_TRUE(gui.isNull()) << "closing destroys the window";
    const Json after = dir.read_config();
    Json expected = before;
    expected["user_preferences"]["main_window"] = {
        {"x", -8}, {"y", 30}, {"width", 900}, {"height", 700}};
    // The texts are compared, so a changed order of members fails as well as a changed value.
    EXPECT_EQ(after.dump(), expected.dump()); // member order included
}

TEST(MainWindowShell, HeaderAndStartState) {
    AppDir dir;
    Window window(window_options(dir.config_path()));
    LumoraGUI& gui = window.gui();
    EXPECT_EQ(window.root()->windowTitle(), "LUMORA - Smart Home Control");
    // No devices have been loaded at this point, so this is the text the window is built with.
    EXPECT_EQ(part<QLabel>(gui.root_window(), "statusLabel")->text(), "Initializing...");
    EXPECT_EQ(role_of(part<QLabel>(gui.root_window(), "statusLabel")), "info");
    EXPECT_FALSE(button_of(gui.root_window(), "miniModeButton")->isEnabled());
    EXPECT_EQ(part<QPushButton>(gui.root_window(), "selectAllButton")->text(), "Select All");
    EXPECT_EQ(role_of(category_button(gui.root_window(), "All")), "primary");
    for (const char* other : {"Light", "Plug", "Switch"})
        EXPECT_EQ(role_of(category_button(gui.root_window(), other)), "outline-secondary") << other;
}

TEST(MainWindowShell, CategoryButtonHighlightFollowsChoice) {
    AppDir dir;
    Window window(window_options(dir.config_path()));
    LumoraGUI& gui = window.gui();
    ConsoleCapture console;
    // "All" comes last because it is the choice at the start; after "Switch" it is a real change.
    // The texts differ, so a message from an earlier click cannot satisfy a later row.
    const struct {
        const char* category;
        const char* console;
    } cases[] = {
        {"Light", "🔍 Category filter: Light devices only"},
        {"Plug", "🔍 Category filter: Plug devices only"},
        {"Switch", "🔍 Category filter: Switch devices only"},
        {"All", "🔍 Category filter: All devices"},
    };
    for (const auto& c : cases) {
        category_button(gui.root_window(), c.category)->click();
        EXPECT_EQ(grid_of(gui.root_window()).category(), c.category);
        // All four buttons are checked after each click, which also catches a highlight left on
        // the previous choice.
        for (const std::string category : {"All", "Light", "Plug", "Switch"})
            EXPECT_EQ(role_of(category_button(gui.root_window(), category)),
                      category == c.category ? "primary" : "outline-secondary")
                << c.category << " chosen, " << category << " button";
        EXPECT_TRUE(console.contains(c.console)) << c.category;
    }
}

TEST(MainWindowShell, WheelScrollsCardAreaFromAnyWindow) {
    AppDir dir;
    Window window(window_options(dir.config_path()));
    LumoraGUI& gui = window.gui();
    window.root()->show();
    part<QFrame>(gui.root_window(), "cardsContainer")
        ->setMinimumHeight(20000); // room to scroll without any card
    // Applies the new minimum height now, so the scroll bar has its range before it is measured.
    part<QFrame>(gui.root_window(), "cardsContainer")->adjustSize();
    QScrollBar* bar = part<QScrollArea>(gui.root_window(), "cardsCanvas")->verticalScrollBar();
    // The cases start five steps down and move at most two either way; without this room the bar
    // would stop at its end and hide a wrong distance.
    ASSERT_GT(bar->maximum(), 10 * bar->singleStep());
    QWidget other_window; // stands for any other window of the program
    other_window.show();

    // A wheel notch is a delta of 120, and a positive delta scrolls up. Only whole notches count,
    // rounded towards zero: -180 gives one step down, 60 gives none, and -240 takes the bar from 5
    // steps to 7.
    const struct {
        const char* name;
        int delta;
        QWidget* target;
        int units;
    } cases[] = {
        {"half notch away", 60, part<QScrollArea>(gui.root_window(), "cardsCanvas")->viewport(), 0},
        {"half notch towards", -60, part<QScrollArea>(gui.root_window(), "cardsCanvas")->viewport(),
         0},
        {"two notches towards", -240,
         part<QScrollArea>(gui.root_window(), "cardsCanvas")->viewport(), 2},
        {"one notch away", 120, part<QLabel>(gui.root_window(), "statusLabel"), -1},
        {"other window", -120, &other_window, 1},
        {"one and a half notches", -180, part<QFrame>(gui.root_window(), "cardsContainer"), 1},
    };
    for (const auto& c : cases) {
        // Each case starts from the same place, with room in both directions.
        bar->setValue(5 * bar->singleStep());
        const QPointF at(5, 5);
        QWheelEvent wheel(at, c.target->mapToGlobal(at), QPoint(), QPoint(0, c.delta), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        // sendEvent delivers the event before it returns, so the bar can be read straight away.
        QApplication::sendEvent(c.target, &wheel);
        EXPECT_EQ(bar->value(), (5 + c.units) * bar->singleStep()) << c.name;
    }
}

TEST(MainWindowShell, DeviceManagerWithoutConfigShowsErrorBox) {
    AppDir dir; // no config.json: the stored credentials cannot be read
    Window window(window_options(dir.config_path()));
    // Must exist before the click, since a modal box holds up the code that opened it until
    // someone answers.
    ModalBoxAnswerer answer;
    part<QPushButton>(window.gui().root_window(), "deviceManagerButton")->click();
    const auto box = answer.wait();
    ASSERT_TRUE(box.has_value());
    const QString heading = "Device management could not be opened:\n";
    EXPECT_EQ(box->title, "Error");
    EXPECT_EQ(box->icon, QMessageBox::Critical);
    EXPECT_TRUE(box->text.startsWith(heading)) << box->text.toStdString();
    EXPECT_GT(box->text.size(), heading.size()) << "the reason follows";
    EXPECT_TRUE(window.gui().device_manager() == nullptr);
}

TEST(MainWindowShell, DeviceManagerButtonKeepsOneManagerAndForgetsItOnClose) {
    AppDir dir;
    dir.configure_devices({});
    Window window(window_options(dir.config_path()));
    LumoraGUI& gui = window.gui();
    window.root()->show();
    ConsoleCapture console;
    // Counts the managers below the root window, including separate windows that have it as
    // parent. It sees a second manager even when the GUI only remembers one.
    auto managers = [&] {
        int count = 0;
        for (QWidget* child : window.root()->findChildren<QWidget*>())
            count += dynamic_cast<DeviceManagerWindow*>(child) != nullptr ? 1 : 0;
        return count;
    };

    auto* button = part<QPushButton>(gui.root_window(), "deviceManagerButton");
    button->click();
    button->click(); // while the keyring is asked: still one manager
    ASSERT_TRUE(wait_until([&] { return gui.device_manager() != nullptr; }));
    // A QPointer turns null when its object is destroyed, which is how the end of this manager is
    // noticed below.
    QPointer<QWidget> first = gui.device_manager();
    auto* manager = dynamic_cast<DeviceManagerWindow*>(first.data());
    ASSERT_NE(manager, nullptr);
    EXPECT_TRUE(manager->isVisible());
    // The manager is a child of the main window for ownership but still a window of its own.
    EXPECT_TRUE(manager->isWindow());
    EXPECT_EQ(manager->credentials.username, test_account.username);
    EXPECT_EQ(manager->credentials.password, test_account.password);
    EXPECT_EQ(manager->parent_gui.data(), &gui);
    EXPECT_EQ(manager->config_path(), path_from_utf8(dir.config_path()));
    EXPECT_TRUE(console.contains("📱 New Device Manager window opened\n"));

    part<QPushButton>(gui.root_window(), "deviceManagerButton")->click();
    EXPECT_EQ(gui.device_manager(), first);
    EXPECT_EQ(managers(), 1);
    EXPECT_TRUE(console.contains("📱 Device Manager already open - bringing to front\n"));

    manager->close();
    // The GUI forgets the manager as soon as it closes, before the object itself is deleted, so a
    // click in between cannot bring a closed window back.
    EXPECT_EQ(gui.device_manager(), nullptr);
    EXPECT_TRUE(console.contains("📱 Device Manager window closed\n"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());

    part<QPushButton>(gui.root_window(), "deviceManagerButton")->click(); // a fresh one
    EXPECT_TRUE(wait_until([&] { return gui.device_manager() != nullptr; }));
    // One manager here means that the closed one is really gone and not merely hidden beside the
    // new one.
    EXPECT_EQ(managers(), 1);
}

} // namespace
} // namespace lumora::test
