// The update notification dialog: texts with their fallbacks, its own light colours, centring
// on a 1920 x 1080 screen, and what each button does. The browser is the one part replaced:
// none may start here.
#include "config/config_file.hpp"
#include "ui/update_dialog.hpp"
#include "ui_fixture.hpp"
#include "update/update_checker.hpp"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QtTest/QTest>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace lumora::test {
namespace {

using namespace std::chrono_literals;

// Two offscreen screens side by side, 1920 x 1080 and 1366 x 768, set up before the first
// QApplication of this program.
const bool screens_configured = [] {
    // Runs during static initialisation, before main, and so before qt_app can create the
    // application that reads the platform setting. The wide screen lies at the origin and the
    // small one starts at x = 1920, which the expected positions below depend on.
    const std::string path =
        QDir::temp().filePath("lumora-update-dialog-screens.json").toStdString();
    // The temporary stream closes at the end of this statement, so the file is complete before Qt
    // is pointed to it.
    std::ofstream(path, std::ios::trunc) << R"({"screens": [
               {"name": "small", "x": 1920, "y": 0, "width": 1366, "height": 768, "logicalDpi": 96},
               {"name": "wide", "x": 0, "y": 0, "width": 1920, "height": 1080, "logicalDpi": 96}
           ]})";
    // The final 1 overwrites a platform already set in the environment. The result is kept so that
    // the centring test can assert it.
    return setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + path).c_str(), 1) == 0;
}();

// Compares the file as raw bytes, so even a rewrite with the same settings but different
// formatting would show up.
std::string file_bytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

ReleaseInfo release(std::string version, std::string notes, std::string download_url) {
    ReleaseInfo info;
    info.version = std::move(version);
    info.notes = std::move(notes);
    info.download_url = std::move(download_url);
    return info;
}

class UpdateNotification : public ::testing::Test {
protected:
    UpdateNotification() {
        // Records the address and answers as the test wishes. browser_starts is read at the time
        // of the call, so a test may change it after the fixture has been built.
        gui().set_url_opener([this](const QUrl& url) {
            opened.push_back(url.toString().toStdString());
            return browser_starts;
        });
    }

    LumoraGUI& gui() { return window.gui(); }
    UpdateDialog* show(const ReleaseInfo& info) {
        gui().show_update_notification(info);
        return gui().update_dialog();
    }

    // Written before the window exists, so the window could write it if it wanted to.
    std::string write_config() {
        dir.write_config(
            {{"device_ips", Json::array()}, {"user_preferences", {{"last_brightness", 64}}}});
        return file_bytes(dir.config_path());
    }

    // The order of these members matters. The folder must exist before write_config fills it, and
    // config_before must be taken before the window is built. The log capture comes last, so it
    // holds records made after the window's construction.
    AppDir dir;
    std::string config_before = write_config();
    Window window{window_options(dir.config_path())};
    std::vector<std::string> opened;
    bool browser_starts = true;
    LogCapture log;
};

// Finds a screen by size because the two configured screens differ in it; returns nullptr when
// none matches, which the tests assert against.
QScreen* screen_of_size(QSize size) {
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen->size() == size)
            return screen;
    }
    return nullptr;
}

TEST_F(UpdateNotification, TextsAndFallbacks) {
    // An empty version becomes "Unknown" and empty notes become "No release notes available.". The
    // last case shows that the fallback applies to empty notes only: the similar text "No release
    // notes" is displayed unchanged.
    const struct {
        const char* name;
        ReleaseInfo info;
        const char* header;
        const char* notes;
    } cases[] = {
        {"full record", release("2.4.0", "Faster start.\nFewer crashes.", "https://x.test/a"),
         "🚀 New Version Available: v2.4.0", "Faster start.\nFewer crashes."},
        {"no version", release("", "Notes", ""), "🚀 New Version Available: vUnknown", "Notes"},
        {"empty notes", release("3.0", "", ""), "🚀 New Version Available: v3.0",
         "No release notes available."},
        {"checker's own text", release("3.1", "No release notes", ""),
         "🚀 New Version Available: v3.1", "No release notes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateDialog* dialog = show(c.info);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->header_label->text(), QString::fromUtf8(c.header));
        EXPECT_EQ(dialog->notes_box->toPlainText(), QString::fromUtf8(c.notes));
        EXPECT_EQ(dialog->windowTitle(), "🚀 Update Available - LUMORA");
        EXPECT_TRUE(dialog->isModal());
        EXPECT_EQ(dialog->minimumSize(), QSize(500, 400));
        EXPECT_EQ(dialog->maximumSize(), QSize(500, 400)) << "not resizable";
        EXPECT_EQ(dialog->parentWidget(), window.root());
        EXPECT_EQ(dialog->download_btn->text(), "📥 Download Now");
        EXPECT_EQ(dialog->remind_btn->text(), "⏰ Remind Later");
        EXPECT_EQ(dialog->skip_btn->text(), "❌ Skip Version");
        // Closes the dialog and processes the resulting events, so that the next case starts
        // without the previous modal dialog open.
        dialog->close();
        QApplication::processEvents();
    }
}

TEST_F(UpdateNotification, CentredFiftyMillisecondsLaterWithItsOwnLightColours) {
    ASSERT_TRUE(screens_configured);
    QScreen* wide = screen_of_size({1920, 1080});
    ASSERT_NE(wide, nullptr);
    ASSERT_EQ(wide->geometry().topLeft(), QPoint(0, 0));
    // The parent is placed on the wide screen first, since the expected position assumes that the
    // dialog opens there.
    window.root()->setScreen(wide);
    UpdateDialog* dialog = show(release("2.4.0", "Notes", ""));
    ASSERT_EQ(dialog->screen(), wide);
    // Centring happens after the dialog is shown, so the position is waited for. On the wide
    // screen it is (1920 - 500) / 2 = 710 and (1080 - 400) / 2 = 340.
    ASSERT_TRUE(wait_until([&] { return dialog->pos() == QPoint(710, 340); }, 1s))
        << dialog->pos().x() << "," << dialog->pos().y();
    EXPECT_EQ(dialog->size(), QSize(500, 400));

    const QImage image = dialog->grab().toImage();
    // Points are in dialog coordinates; mapTo converts those given relative to a child. Rows 79
    // and 85 lie on either side of the header band's lower edge. The notes point is near the
    // bottom of the box, below the single line of text, and the button points are close to a
    // corner, away from the label.
    const struct {
        const char* where;
        QPoint at;
        QColor colour;
    } samples[] = {
        {"header band", {5, 5}, QColor("#2c5282")},
        {"header band, lowest row", {5, 79}, QColor("#2c5282")},
        {"content", {5, 85}, QColor("#f0f4f8")},
        {"notes box",
         dialog->notes_box->mapTo(
             dialog, QPoint(dialog->notes_box->width() / 2, dialog->notes_box->height() - 15)),
         QColor("#ffffff")},
        {"download button", dialog->download_btn->mapTo(dialog, QPoint(3, 3)), QColor("#38a169")},
        {"remind button", dialog->remind_btn->mapTo(dialog, QPoint(3, 3)), QColor("#e2e8f0")},
        {"skip button", dialog->skip_btn->mapTo(dialog, QPoint(3, 3)), QColor("#feb2b2")},
    };
    // name() gives the colour as "#rrggbb", so the comparison ignores alpha, and a failure names
    // the sampled spot.
    for (const auto& s : samples)
        EXPECT_EQ(image.pixelColor(s.at).name(), s.colour.name()) << s.where;
    // The skip button sits at the right edge of the content area.
    EXPECT_EQ(dialog->skip_btn->mapTo(dialog, QPoint(dialog->skip_btn->width(), 0)).x(), 480);
}

TEST_F(UpdateNotification, CentringOnASmallerScreen) {
    QScreen* small = screen_of_size({1366, 768});
    ASSERT_NE(small, nullptr);
    // A plain widget, so the centring is checked apart from the update dialog.
    QWidget other;
    other.setScreen(small);
    other.move(small->geometry().topLeft());
    other.show();
    // The dialog size is passed in and not taken from the widget, so the expected position follows
    // from 500 x 400 whatever size this widget has.
    gui()._center_dialog(&other, 500, 400);
    // Within the screen, x is (1366 - 500) / 2 = 433 and y is (768 - 400) / 2 = 184. The screen
    // itself starts at 1920, so x is 2353 on the desktop; leaving out that offset would put the
    // widget on the wide screen.
    EXPECT_EQ(other.pos(), QPoint(1920 + 433, 184));
}

TEST_F(UpdateNotification, LongNotesWrapScrollAndTakeNoTyping) {
    QString notes;
    // The words are separated by spaces without line breaks, so the text can fit the width only if
    // the box wraps it.
    for (int i = 0; i < 120; ++i)
        notes += QString("improvement%1 ").arg(i);
    UpdateDialog* dialog = show(release("2.4.0", notes.toStdString(), ""));
    QApplication::processEvents();
    QPlainTextEdit* box = dialog->notes_box;
    EXPECT_EQ(box->horizontalScrollBar()->maximum(), 0) << "wrapped, not scrolled sideways";
    EXPECT_GT(box->verticalScrollBar()->maximum(), 0);
    EXPECT_TRUE(box->isReadOnly());
    // The box gets the focus before the keys are sent, so the unchanged text shows that typing is
    // refused and not that the keys went elsewhere.
    box->setFocus();
    QTest::keyClicks(box, "typed");
    EXPECT_EQ(box->toPlainText(), notes);
}

// The cases below are filled in by position, so the order of these members must stay in step with
// them. The last one has a default, so a case that leaves config.json untouched can omit it.
struct ButtonCase {
    const char* name;
    std::string download_url;
    bool browser_starts;
    int button; // 0 download, 1 remind later, 2 skip version
    std::vector<std::string> opened;
    bool closes;
    const char* logged;                    // expected error record, or nullptr
    const char* skipped_version = nullptr; // remembered in config.json; nullptr: file untouched
};

// Names the case in test listings instead of its bytes.
void PrintTo(const ButtonCase& c, std::ostream* out) {
    *out << c.name;
}

// UpdateNotification already derives from ::testing::Test, so only the parameter interface is
// added; TestWithParam would bring in a second Test base.
class Buttons : public UpdateNotification, public ::testing::WithParamInterface<ButtonCase> {};

TEST_P(Buttons, OpenCloseAndLeaveTheConfigurationAlone) {
    const ButtonCase& c = GetParam();
    browser_starts = c.browser_starts;
    // Held in a QPointer because closing may delete the dialog; the pointer then becomes null
    // instead of dangling.
    QPointer<UpdateDialog> dialog = show(release("2.4.0", "Notes", c.download_url));
    // Indexed by ButtonCase::button, so this order must match the numbers given there.
    QPushButton* buttons[] = {dialog->download_btn, dialog->remind_btn, dialog->skip_btn};
    QTest::mouseClick(buttons[c.button], Qt::LeftButton);
    QApplication::processEvents();

    EXPECT_EQ(opened, c.opened);
    // Counts as closed whether the dialog has been deleted or merely hidden.
    EXPECT_EQ(!dialog || !dialog->isVisible(), c.closes);
    // With an expected record, the "error - " prefix checks the level too; without one, no
    // download error may have been logged at all.
    if (c.logged != nullptr)
        EXPECT_TRUE(log.contains(std::string("error - ") + c.logged));
    else
        EXPECT_FALSE(log.contains("Error opening download URL"));
    // Skipping must store the version; after the other buttons the file must match its earlier
    // content byte for byte.
    if (c.skipped_version)
        EXPECT_EQ(read_json_object(dir.config_path())["skipped_version"], c.skipped_version);
    else
        EXPECT_EQ(file_bytes(dir.config_path()), config_before);
}

// Two cases fail in different places. A file: address is refused before the opener is called, so
// the opened list stays empty. In the browser failure the opener receives the address and returns
// false, so the list has one entry. Both log an error and leave the dialog open.
INSTANTIATE_TEST_SUITE_P(
    UpdateDialog, Buttons,
    ::testing::Values(
        ButtonCase{"DownloadOpensAddressAndCloses",
                   "https://downloads.example.test/v2.4.0",
                   true,
                   0,
                   {"https://downloads.example.test/v2.4.0"},
                   true,
                   nullptr},
        ButtonCase{"DownloadWithoutAddressJustCloses", "", true, 0, {}, true, nullptr},
        ButtonCase{"BrowserFailureKeepsDialogOpen",
                   "http://downloads.example.test/v2",
                   false,
                   0,
                   {"http://downloads.example.test/v2"},
                   false,
                   "Error opening download URL: the desktop did not accept the address"},
        ButtonCase{"NonWebAddressIsNotOpened",
                   "file:///etc/passwd",
                   true,
                   0,
                   {},
                   false,
                   "Error opening download URL: only http and https addresses are opened"},
        ButtonCase{"RemindLaterCloses", "https://x.test/a", true, 1, {}, true, nullptr},
        ButtonCase{"SkipVersionClosesAndIsRemembered",
                   "https://x.test/a",
                   true,
                   2,
                   {},
                   true,
                   nullptr,
                   "2.4.0"}),
    [](const auto& info) { return info.param.name; });

// A skipped release stays quiet at the next start; a newer one is announced again.
TEST_F(UpdateNotification, SkippedVersionIsNotAnnouncedAgainButANewerOneIs) {
    QPointer<UpdateDialog> first = show(release("2.4.0", "Notes", ""));
    ASSERT_TRUE(first);
    QTest::mouseClick(first->skip_btn, Qt::LeftButton);
    QApplication::processEvents();
    ASSERT_TRUE(!first || !first->isVisible());

    // A second window on the same config.json plays the part of the next start, so the skipped
    // version has to be picked up from what the first window stored.
    Window next_start{window_options(dir.config_path())};
    next_start.gui().show_update_notification(release("2.4.0", "Notes", ""));
    EXPECT_EQ(next_start.gui().update_dialog(), nullptr);
    EXPECT_TRUE(log.contains("Update 2.4.0 was skipped by the user - not announced"));
    // 2.5.0 differs from the stored 2.4.0, so the same window that stayed quiet a moment ago must
    // now show a dialog.
    next_start.gui().show_update_notification(release("2.5.0", "Notes", ""));
    ASSERT_NE(next_start.gui().update_dialog(), nullptr);
    EXPECT_TRUE(next_start.gui().update_dialog()->isVisible());
}

TEST(WebAddress, OnlyHttpAndHttpsWithAHost) {
    const struct {
        const char* url;
        bool web;
    } cases[] = {
        {"https://example.test/x", true},
        {"HTTP://example.test", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"https://", false},
        {"--help", false},
        {"https://a.test/\nb", false},
        {"ftp://example.test/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_web_address(QString::fromUtf8(c.url)), c.web) << c.url;
}

} // namespace
} // namespace lumora::test
