// The whole start-up in this process: real windows (offscreen), the real keyring, simulated
// devices on loopback and a local HTTPS update service; the log is read back from lumora.log.
#include "app/app_test_support.hpp"
#include "app/credentials_setup.hpp"
#include "app/launcher.hpp"
#include "app/startup_fixtures.hpp"
#include "config/config_file.hpp"
#include "config/credential_private_session.hpp"
#include "log/logging.hpp"
#include "support/modal_box.hpp"
#include "ui/lumora_gui/lumora_gui.hpp"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <cstdlib>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

namespace lumora::test {
namespace {

// Looks at direct children only and returns null if none is a LumoraGUI. WindowWatcher recognises
// the main window this way, since it has no window type of its own to test for.
LumoraGUI* gui_of(QWidget* widget) {
    for (auto* child : widget->children())
        if (auto* gui = dynamic_cast<LumoraGUI*>(child))
            return gui;
    return nullptr;
}

// Watches every window start-up shows (through the Show events, so a window that is gone
// within one poll is still seen): notes each kind once, answers the credentials window as told,
// records the windows that opened beside the main window and closes the main window shortly
// after it appears. Also checks that each start-up window is destroyed before the next shows.
class WindowWatcher : public QObject {
public:
    enum class Credentials { cancel, save };

    // The filter sits on the application object, so a QApplication must exist. Construct the
    // watcher before the start-up under test: it misses windows shown earlier, and it is what
    // closes the main window so that run_launcher can return.
    explicit WindowWatcher(Credentials answer = Credentials::cancel, std::string username = {})
        : answer_(answer), username_(std::move(username)) {
        qApp->installEventFilter(this);
    }
    ~WindowWatcher() override { qApp->removeEventFilter(this); }

    // Holds the kinds in the order they first appeared, so a test can compare the whole vector,
    // for example {"startup", "credentials", "main"}.
    std::vector<std::string> seen;
    std::vector<QString> titles_beside_main; // other windows on screen with the main window
    std::vector<std::string> overlaps;       // "<kind> while <kind>": a window outlived its turn
    bool shown_off_main_thread = false;

protected:
    // Child widgets get Show events too, so isWindow() keeps only the windows themselves.
    // isWidgetType() comes first because it makes the cast to QWidget valid. Returning false lets
    // the event go on to its receiver.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && watched->isWidgetType() &&
            static_cast<QWidget*>(watched)->isWindow())
            on_shown(static_cast<QWidget*>(watched));
        return false;
    }

private:
    // Gives an empty text for other windows, such as message boxes, and on_shown then ignores
    // them.
    static std::string kind_of(QWidget* widget) {
        if (dynamic_cast<StartupScreen*>(widget))
            return "startup";
        if (dynamic_cast<CredentialsSetupWindow*>(widget))
            return "credentials";
        if (gui_of(widget))
            return "main";
        return {};
    }

    void on_shown(QWidget* widget) {
        if (QThread::currentThread() != qApp->thread())
            shown_off_main_thread = true;
        const auto kind = kind_of(widget);
        if (kind.empty())
            return;
        // topLevelWidgets() also lists hidden windows, so a start-up window that was only hidden
        // and not destroyed is recorded too, for example as "main while credentials".
        for (auto* other : QApplication::topLevelWidgets()) {
            const auto other_kind = kind_of(other);
            if (other != widget && !other_kind.empty())
                overlaps.push_back(kind + " while " + other_kind);
        }
        // A window that is hidden and shown again sends another Show event, which must not add its
        // kind twice.
        if (std::find(seen.begin(), seen.end(), kind) == seen.end())
            seen.push_back(kind);
        if (kind == "credentials") {
            auto* window = static_cast<CredentialsSetupWindow*>(widget);
            // The zero timer puts the answer off until the event loop runs again, after the Show
            // event has been handled. With `window` as its context, the timer is dropped if the
            // window is destroyed first.
            QTimer::singleShot(0, window, [this, window] { answer(*window); });
        } else if (kind == "main") {
            // The delay leaves time for windows that open together with the main one. The timer
            // belongs to `widget`, so it cannot fire after the main window is gone.
            QTimer::singleShot(300, widget, [this, widget] {
                for (auto* other : QApplication::topLevelWidgets()) {
                    if (other == widget || !other->isVisible())
                        continue;
                    // The title is recorded before the close. The other windows are closed first,
                    // so the main window is the last one to go.
                    titles_beside_main.push_back(other->windowTitle());
                    other->close();
                }
                widget->close();
            });
        }
    }

    // Works the window through its own buttons, as a user would. Either click can lead to a
    // message box, so tests that reach this keep a ModalBoxAnswerer alive to answer it.
    void answer(CredentialsSetupWindow& window) {
        if (answer_ == Credentials::cancel) {
            window.cancel_button->click();
            return;
        }
        window.email_entry->setText(QString::fromStdString(username_));
        window.password_entry->setText(sim_password);
        window.save_button->click();
    }

    Credentials answer_;
    std::string username_;
};

// Keeps the order in which `boxes` holds them, so comparing with a one-element vector also proves
// that no second box appeared.
std::vector<QString> titles(const ModalBoxAnswerer& boxes) {
    std::vector<QString> out;
    for (const auto& box : boxes.boxes())
        out.push_back(box.title);
    return out;
}

// Checks that `lines` appear in `log` in this order (other lines may lie between them).
void expect_in_order(const std::string& log, const std::vector<std::string>& lines) {
    // Each search begins just behind the previous match, so a text listed twice must occur twice
    // in the log. The ASSERT leaves only this helper; the calling test is marked as failed but
    // carries on.
    std::size_t at = 0;
    for (const auto& line : lines) {
        const auto found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
        at = found + line.size();
    }
}

// Each test gets a fresh fixture, and with it its own scratch folder for config and log. The
// keyring lies outside that folder and is shared, so it has to be cleaned up separately.
class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("LUMORA_APP_DIR", folder_.path().c_str(), 1);
        // Start-up writes to spdlog's default logger, so pointing it at the scratch folder lets
        // log_text() read back what the launcher logged.
        setup_logging(log_file());
    }
    void TearDown() override {
        spdlog::default_logger()->flush();
        ::unsetenv("LUMORA_APP_DIR");
        // An entry left behind would let a later test find a password it did not store.
        system_credential_store()->remove(sim_username);
    }

    std::filesystem::path log_file() const { return folder_ / "lumora.log"; }
    std::filesystem::path config_file() const { return folder_ / "config.json"; }
    // Lines may still be buffered in the logger, so they are flushed before the file is read.
    std::string log_text() const {
        spdlog::default_logger()->flush();
        return read_text(log_file());
    }

    // Returns a new value on each call, so a test can change its copy without affecting others.
    LauncherSettings settings() const { return {quick_settings(config_file())}; }

    ScratchFolder folder_;
};

TEST(StartOptions, SkipOnlyForTheFlagOrExactlyOne) {
    struct Case {
        std::vector<std::string> args;
        // Null stands for a variable that is not set, which differs from the empty text.
        const char* env;
        bool skipped;
    };
    // The comparison is exact on both sides: "--no-splash=1" is not the flag, and " 1" is not
    // trimmed to "1". Either source is enough alone, so a variable of "0" does not cancel the
    // flag.
    const Case cases[] = {
        {{"lumora"}, nullptr, false},
        {{"lumora", "--no-splash"}, nullptr, true},
        {{"lumora", "--verbose", "--no-splash", "x"}, nullptr, true},
        {{"lumora", "--no-splash=1"}, nullptr, false},
        {{"lumora"}, "1", true},
        {{"lumora"}, "true", false},
        {{"lumora"}, " 1", false},
        {{"lumora"}, "", false},
        {{"lumora", "--no-splash"}, "0", true},
    };
    for (const auto& c : cases) {
        // The null check is needed because a null pointer must not be appended to a std::string.
        SCOPED_TRACE(testing::PrintToString(c.args) + " env=" + (c.env ? c.env : "(unset)"));
        EXPECT_EQ(startup_screen_skipped(c.args, c.env), c.skipped);
    }
}

TEST_F(LauncherTest, NoSplashOpensTheMainWindowDirectlyWithoutAskingForCredentials) {
    // Temporaries of writes that an earlier run never finished.
    const auto leftovers = {folder_ / ".config.json.a1B2c3",
                            folder_ / ".saved_devices.json.Zx9Yw8"};
    // Both files hold JSON that breaks off in the middle, like a write that was interrupted. They
    // must be gone after the run even though the startup screen is skipped.
    for (const auto& leftover : leftovers)
        std::ofstream(leftover) << "{\"device_ips\": [";
    WindowWatcher watcher;
    const int status = run_launcher({"lumora", "--no-splash"}, nullptr, settings());
    EXPECT_EQ(status, 0);
    for (const auto& leftover : leftovers)
        EXPECT_FALSE(std::filesystem::exists(leftover)) << leftover;
    EXPECT_EQ(watcher.seen, std::vector<std::string>{"main"});
    const auto log = log_text();
    expect_in_order(log, {"LUMORA starting...", "Checking startup parameters...",
                          "Skipping startup screen", "Starting launch_main_gui...",
                          "Creating LumoraGUI instance...", "Starting main application loop...",
                          "Main application ended normally"});
    // No account was stored, so a credentials check would have opened its window; the log shows
    // that the check itself was skipped.
    EXPECT_EQ(log.find("Checking Tapo credentials..."), std::string::npos);
    EXPECT_EQ(log.find("Launching startup screen..."), std::string::npos);
}

TEST_F(LauncherTest, AnyOtherNoSplashValueShowsTheStartupScreenAndCancelEndsWithZero) {
    // Yes confirms the "Exit Setup" question that follows the click on Cancel.
    ModalBoxAnswerer boxes(QMessageBox::Yes);
    WindowWatcher watcher(WindowWatcher::Credentials::cancel);
    const int status = run_launcher({"lumora"}, "true", settings());
    EXPECT_EQ(status, 0);
    // "main" is missing from the list: after the cancel the launcher ends with status 0 without
    // opening the main window.
    EXPECT_EQ(watcher.seen, (std::vector<std::string>{"startup", "credentials"}));
    EXPECT_EQ(titles(boxes), std::vector<QString>{"Exit Setup"});
    const auto log = log_text();
    expect_in_order(
        log,
        {"Launching startup screen...", "Startup screen completed", "Checking Tapo credentials...",
         "WARNING - Config file not found, credentials setup required",
         "Launching credentials setup window...", "Credentials setup cancelled by user",
         "User cancelled credentials setup - exiting application", "Application completed"});
    EXPECT_EQ(log.find("Starting launch_main_gui..."), std::string::npos);
}

TEST_F(LauncherTest, CredentialsCheckOpensTheWindowWhenTheAccountIsUnusable) {
    struct Case {
        const char* name;
        std::string config_text;
        const char* log_line;
    };
    // The third text stops after the colon and cannot be parsed; it takes the error path in the
    // log but still ends at the credentials window. The blank username shows that spaces alone
    // count as missing.
    const Case cases[] = {
        {"username blank", R"({"tapo_credentials": {"username": "   ", "password": "x"}})",
         "Credentials are missing, showing setup window..."},
        {"no password anywhere", R"({"tapo_credentials": {"username": "nobody@example.test"}})",
         "Credentials are missing, showing setup window..."},
        {"malformed file", R"({"tapo_credentials": )",
         "ERROR - ERROR: Error checking credentials: "},
        {"empty object", "{}", "Credentials are missing, showing setup window..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(config_file(), c.config_text);
        // Created anew in every round, so `seen` and the answered boxes belong to one case only.
        ModalBoxAnswerer boxes(QMessageBox::Yes);
        WindowWatcher watcher(WindowWatcher::Credentials::cancel);
        // False tells the caller that there is still no usable account, here because the watcher
        // cancels.
        EXPECT_FALSE(check_and_setup_credentials());
        EXPECT_EQ(watcher.seen, std::vector<std::string>{"credentials"});
        const auto log = log_text();
        expect_in_order(log, {c.log_line, "Launching credentials setup window..."});
    }
}

TEST_F(LauncherTest, StoredCredentialsSkipTheWindow) {
    save_credentials(sim_username, sim_password, config_file());
    WindowWatcher watcher;
    EXPECT_TRUE(check_and_setup_credentials());
    // Runs events that are still queued, so that a window opened with a delay would be noted as
    // well.
    QApplication::processEvents();
    EXPECT_TRUE(watcher.seen.empty());
    EXPECT_NE(log_text().find("Credentials found, continuing..."), std::string::npos);
}

TEST_F(LauncherTest, FirstStartAsksForTheAccountThenOpensTheMainWindow) {
    ModalBoxAnswerer boxes(QMessageBox::Ok); // the success box
    WindowWatcher watcher(WindowWatcher::Credentials::save, sim_username);
    const int status = run_launcher({"lumora"}, nullptr, settings());
    EXPECT_EQ(status, 0);
    EXPECT_EQ(watcher.seen, (std::vector<std::string>{"startup", "credentials", "main"}));
    // One window at a time, each gone before the next shows, all on the main thread.
    EXPECT_TRUE(watcher.overlaps.empty()) << testing::PrintToString(watcher.overlaps);
    EXPECT_FALSE(watcher.shown_off_main_thread);
    EXPECT_EQ(titles(boxes), std::vector<QString>{"Success"});
    // The two halves of the account are kept apart: the username goes to the config file and the
    // password to the system keyring.
    EXPECT_EQ(read_json_object(config_file())["tapo_credentials"]["username"], sim_username);
    EXPECT_EQ(system_credential_store()->lookup(sim_username), sim_password);
    const auto log = log_text();
    // The password was typed during this run, so this proves that no step of the start-up wrote it
    // to the log.
    EXPECT_EQ(log.find(sim_password), std::string::npos);
    expect_in_order(log, {"Credentials setup completed successfully", "Starting launch_main_gui...",
                          "Application completed"});
}

TEST_F(LauncherTest, WholeStartUpLogsEveryStepInOrder) {
    // The lab simulates one device on a loopback address. The same address goes into the config
    // below, so discovery starts with one known IP and should count "1 online, 0 offline".
    DeviceLab lab({{"127.0.9.11", "L530", "Lamp"}});
    save_credentials(sim_username, sim_password, config_file());
    // The lists are added to the config that save_credentials has just written. Entries belong
    // together by position: the first name goes with the first IP.
    update_json_object(config_file(), [](Json& config) {
        config["device_ips"] = {"127.0.9.11"};
        config["device_names"] = {"Lamp (L530)"};
    });
    auto launcher_settings = settings();
    // Points discovery at the simulated device instead of the settings that quick_settings
    // supplies.
    launcher_settings.startup.discovery_settings = lab.discovery_settings();
    WindowWatcher watcher;

    const int status = run_launcher({"lumora"}, nullptr, launcher_settings);

    EXPECT_EQ(status, 0);
    EXPECT_EQ(watcher.seen, (std::vector<std::string>{"startup", "main"}));
    // Two threads write to this log and their lines can mix, so each list below is searched from
    // the top and proves the order within one thread. The worker's list ends with a main thread
    // line, which shows that its phases were logged before the startup screen's loop ended.
    const auto log = log_text();
    // The main thread's lines, in order.
    expect_in_order(log, {"LUMORA starting...",
                          "Runtime version: ",
                          "Executable: ",
                          "Working directory: ",
                          "Checking startup parameters...",
                          "Launching startup screen...",
                          "🚀 Creating StartupScreen instance...",
                          "✅ StartupScreen created, showing window...",
                          "✅ StartupScreen mainloop ended",
                          "Startup screen completed",
                          "Device discovery: 1 online, 0 offline",
                          "Checking Tapo credentials...",
                          "Credentials found, continuing...",
                          "Starting launch_main_gui...",
                          "Launching LUMORA v",
                          "Creating LumoraGUI instance...",
                          "Checking for update notifications...",
                          "Starting main application loop...",
                          "Main application ended normally",
                          "Application completed"});
    // The worker's lines, in order.
    expect_in_order(
        log,
        {"Loading worker started", "Phase 1: Initializing...", "Phase 2: Checking for updates...",
         "Phase 3: Starting device discovery phase...", "Starting discovery for 1 IPs",
         "Discovery progress: 0/26 (0.0%) - Testing 127.0.9.1...",
         "Discovery completed, found 1 devices", "Phase 3: Device discovery phase completed",
         "Phase 4: Loading components...", "✅ StartupScreen mainloop ended"});
    EXPECT_EQ(log.find(sim_password), std::string::npos);
    // A step that failed but was recovered from would still leave an ERROR line, so the search
    // covers the whole log.
    EXPECT_EQ(log.find(" - ERROR - "), std::string::npos) << log;
}

TEST_F(LauncherTest, UpdateCheckOutcomesReachTheLogAndTheMainWindow) {
    struct Case {
        const char* name;
        // Sets how the local service responds in this case; it runs before the check is handed to
        // the launcher.
        std::function<void(UpdateService&)> prepare;
        const char* line;
        bool notification;
    };
    const Case cases[] = {
        {"offline", [](UpdateService& s) { s.hang(); },
         "INFO - Running in offline mode - update check unavailable", false},
        {"server error", [](UpdateService& s) { s.serve(503, "{}"); },
         "WARNING - Update check error: API error: 503", false},
        {"newer release",
         [](UpdateService& s) {
             s.serve(200,
                     R"({"latest_version": "9.9.9", "download_url": "https://example.test/d"})");
         },
         "Checking for update notifications...", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The old log is removed before logging is set up again, so the logger opens a new file.
        // Lines from an earlier case can then not satisfy this one.
        std::filesystem::remove(log_file());
        setup_logging(log_file());
        save_credentials(sim_username, sim_password, config_file());
        // Declared outside the settings because it has to keep answering until run_launcher
        // returns.
        UpdateService service;
        c.prepare(service);
        auto launcher_settings = settings();
        launcher_settings.startup.check_for_updates = service.check();
        // Shortens the time the startup screen holds its update message, so that the cases run
        // quickly.
        launcher_settings.startup.update_message_hold = std::chrono::milliseconds(50);
        WindowWatcher watcher;

        EXPECT_EQ(run_launcher({"lumora"}, nullptr, launcher_settings), 0);

        EXPECT_EQ(watcher.seen, (std::vector<std::string>{"startup", "main"}));
        const auto log = log_text();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        // Compares two truth values, so the line must be present for the newer release and absent
        // in the other two cases.
        EXPECT_EQ(log.find("Update notification shown") != std::string::npos, c.notification);
        // The notification opens before the main window's loop runs, so it shows with it.
        const std::vector<QString> expected_beside_main =
            c.notification ? std::vector<QString>{"🚀 Update Available - LUMORA"}
                           : std::vector<QString>{};
        // An exact comparison: in the first two cases no other window may be visible beside the
        // main one.
        EXPECT_EQ(watcher.titles_beside_main, expected_beside_main);
    }
}

// The password is stored but the keyring cannot give it: the user is told why, not sent to type
// the account again. Each case breaks a keyring of its own (a private session).
struct KeyringCase {
    const char* name;
    // Null selects the case where the process has no session bus at all, so the password cannot be
    // stored beforehand.
    void (*break_keyring)(); // after the password was stored
    // Variables for the private session, handed to in_private_keyring_session before the keyring
    // is used.
    std::vector<std::pair<std::string, std::string>> environment;
    // Part of the reason that must appear both in the error box and in the log.
    const char* says;
};

// GoogleTest finds this overload by the argument's type and prints the case name instead of the
// raw bytes of the struct.
void PrintTo(const KeyringCase& c, std::ostream* out) {
    *out << c.name;
}

class LauncherKeyringTest : public LauncherTest, public ::testing::WithParamInterface<KeyringCase> {
};

TEST_P(LauncherKeyringTest, TheCheckSaysWhatIsWrongAndOpensNoCredentialsWindow) {
    const auto& c = GetParam();
    // On false this process leaves at once, so the steps that break a keyring run only where the
    // private session is in place.
    if (!in_private_keyring_session(c.environment))
        return;
    if (c.break_keyring) {
        // The order matters: the password must be stored while the keyring still works, so that
        // the later failure concerns a password that does exist.
        save_credentials(sim_username, sim_password, config_file());
        c.break_keyring();
    } else {
        // No session bus at all, from the first keyring call of the process.
        write_text(config_file(),
                   std::string(R"({"tapo_credentials": {"username": ")") + sim_username + R"("}})");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    }
    ModalBoxAnswerer boxes(QMessageBox::Close);
    // No credentials window is expected. If one did open, it would be cancelled and recorded in
    // `seen` instead of waiting for input.
    WindowWatcher watcher(WindowWatcher::Credentials::cancel);

    // The check ends the program by throwing ProgramExit. The start value 0 makes a plain return
    // fail the comparison with 1 below.
    int status = 0;
    try {
        check_and_setup_credentials();
    } catch (const ProgramExit& exit) {
        status = exit.status;
    }

    EXPECT_EQ(status, 1);
    EXPECT_TRUE(watcher.seen.empty()) << testing::PrintToString(watcher.seen);
    // Asserted, not just expected, because the next lines read the first box and there must be
    // one.
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].title, "Error");
    EXPECT_TRUE(boxes.boxes()[0].text.contains(c.says)) << boxes.boxes()[0].text.toStdString();
    const auto log = log_text();
    expect_in_order(log, {"Checking Tapo credentials...",
                          std::string("ERROR - ERROR: Stored credentials unavailable: "), c.says,
                          "System keyring unavailable - exiting application"});
    // An unreadable keyring must not be taken for a missing account, which would send the user to
    // type it again.
    EXPECT_EQ(log.find("Credentials are missing"), std::string::npos) << log;
    EXPECT_EQ(log.find(sim_password), std::string::npos);
}

// The last argument turns each case name into part of the test name, so names must be unique and
// use only letters, digits and underscores. The lambdas capture nothing, which lets them convert
// to the plain function pointer in KeyringCase.
INSTANTIATE_TEST_SUITE_P(
    Keyrings, LauncherKeyringTest,
    ::testing::Values(
        KeyringCase{"locked", [] { lock_default_collection(); }, {}, "keyring is locked"},
        KeyringCase{"no_session_bus", nullptr, {}, "no D-Bus session bus"},
        KeyringCase{"daemon_gone",
                    [] { stop_keyring_daemon(); },
                    {{"LUMORA_TEST_BUS_CONFIG",
                      std::string(LUMORA_SOURCE_DIR) +
                          "/tests/config/credential_bus_without_activation.conf"}},
                    "keyring service is not running"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace lumora::test

int main(int argc, char** argv) {
    // Widgets need a QApplication, and a process can have only one at a time, so it is made here
    // and shared by all tests. It removes the options meant for Qt from argv before GoogleTest
    // reads the rest.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
