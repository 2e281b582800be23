// The whole start-up in this process: real windows (offscreen), the real keyring, simulated
// devices on loopback and a local HTTPS update service; the log is read back from lumora.log.
#include "app/app_test_support.hpp"
#include "app/credentials_setup.hpp"
#include "app/launcher.hpp"
#include "app/modal_answerer.hpp"
#include "app/startup_fixtures.hpp"
#include "config/config_file.hpp"
#include "log/logging.hpp"
#include "ui/lumora_gui/lumora_gui.hpp"

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>
#include <gtest/gtest.h>
#include <set>
#include <spdlog/spdlog.h>

namespace lumora::test {
namespace {

// The notification dialog is a method a later step adds to the main window.
template <class Gui>
constexpr bool has_update_dialog = requires(Gui& gui, const ReleaseInfo& info) {
    gui.show_update_notification(info);
};

LumoraGUI* gui_of(QWidget* widget) {
    for (auto* child : widget->children())
        if (auto* gui = dynamic_cast<LumoraGUI*>(child))
            return gui;
    return nullptr;
}

// Watches the top-level windows as start-up opens them: notes each kind once, answers the
// credentials window as told and closes the main window shortly after it appears.
class WindowWatcher {
public:
    enum class Credentials { cancel, save };

    explicit WindowWatcher(Credentials answer = Credentials::cancel, std::string username = {})
        : answer_(answer), username_(std::move(username)) {
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start(10);
    }

    std::vector<std::string> seen;
    bool other_window_with_main = false; // a dialog was visible beside the main window

private:
    void note(const std::string& kind) {
        if (std::find(seen.begin(), seen.end(), kind) == seen.end())
            seen.push_back(kind);
    }

    void poll() {
        for (auto* widget : QApplication::topLevelWidgets()) {
            if (!widget->isVisible() || handled_.count(widget))
                continue;
            if (dynamic_cast<StartupScreen*>(widget)) {
                note("startup");
            } else if (auto* window = dynamic_cast<CredentialsSetupWindow*>(widget)) {
                handled_.insert(widget);
                note("credentials");
                QTimer::singleShot(0, window, [this, window] { answer(*window); });
            } else if (gui_of(widget)) {
                handled_.insert(widget);
                note("main");
                QTimer::singleShot(300, widget, [widget] {
                    for (auto* other : QApplication::topLevelWidgets())
                        if (dynamic_cast<QDialog*>(other) && other->isVisible())
                            other->close();
                    widget->close();
                });
            } else if (dynamic_cast<QDialog*>(widget) && !seen.empty() && seen.back() == "main") {
                other_window_with_main = true;
            }
        }
    }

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
    std::set<QWidget*> handled_;
    QTimer timer_;
};

// Checks that `lines` appear in `log` in this order (other lines may lie between them).
void expect_in_order(const std::string& log, const std::vector<std::string>& lines) {
    std::size_t at = 0;
    for (const auto& line : lines) {
        const auto found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
        at = found + line.size();
    }
}

class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("LUMORA_APP_DIR", folder_.path().c_str(), 1);
        setup_logging(log_file());
    }
    void TearDown() override {
        spdlog::default_logger()->flush();
        ::unsetenv("LUMORA_APP_DIR");
        system_credential_store()->remove(sim_username);
    }

    std::filesystem::path log_file() const { return folder_ / "lumora.log"; }
    std::filesystem::path config_file() const { return folder_ / "config.json"; }
    std::string log_text() const {
        spdlog::default_logger()->flush();
        return read_text(log_file());
    }

    LauncherSettings settings() const { return {quick_settings(config_file())}; }

    ScratchFolder folder_;
};

TEST(StartOptions, SkipOnlyForTheFlagOrExactlyOne) {
    struct Case {
        std::vector<std::string> args;
        const char* env;
        bool skipped;
    };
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
        SCOPED_TRACE(testing::PrintToString(c.args) + " env=" + (c.env ? c.env : "(unset)"));
        EXPECT_EQ(startup_screen_skipped(c.args, c.env), c.skipped);
    }
}

TEST_F(LauncherTest, NoSplashOpensTheMainWindowDirectlyWithoutAskingForCredentials) {
    WindowWatcher watcher;
    const int status = run_launcher({"lumora", "--no-splash"}, nullptr, settings());
    EXPECT_EQ(status, 0);
    EXPECT_EQ(watcher.seen, std::vector<std::string>{"main"});
    const auto log = log_text();
    expect_in_order(log, {"LUMORA starting...", "Checking startup parameters...",
                          "Skipping startup screen", "Starting launch_main_gui...",
                          "Creating LumoraGUI instance...", "Starting main application loop...",
                          "Main application ended normally"});
    EXPECT_EQ(log.find("Checking Tapo credentials..."), std::string::npos);
    EXPECT_EQ(log.find("Launching startup screen..."), std::string::npos);
}

TEST_F(LauncherTest, AnyOtherNoSplashValueShowsTheStartupScreenAndCancelEndsWithZero) {
    ModalAnswerer boxes({QMessageBox::Yes});
    WindowWatcher watcher(WindowWatcher::Credentials::cancel);
    const int status = run_launcher({"lumora"}, "true", settings());
    EXPECT_EQ(status, 0);
    EXPECT_EQ(watcher.seen, (std::vector<std::string>{"startup", "credentials"}));
    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_EQ(boxes.seen()[0].title, "Exit Setup");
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
        ModalAnswerer boxes({QMessageBox::Yes});
        WindowWatcher watcher(WindowWatcher::Credentials::cancel);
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
    QApplication::processEvents();
    EXPECT_TRUE(watcher.seen.empty());
    EXPECT_NE(log_text().find("Credentials found, continuing..."), std::string::npos);
}

TEST_F(LauncherTest, FirstStartAsksForTheAccountThenOpensTheMainWindow) {
    ModalAnswerer boxes; // the success box
    WindowWatcher watcher(WindowWatcher::Credentials::save, sim_username);
    const int status = run_launcher({"lumora"}, nullptr, settings());
    EXPECT_EQ(status, 0);
    EXPECT_EQ(watcher.seen, (std::vector<std::string>{"startup", "credentials", "main"}));
    EXPECT_EQ(boxes.titles(), std::vector<QString>{"Success"});
    EXPECT_EQ(read_json_object(config_file())["tapo_credentials"]["username"], sim_username);
    EXPECT_EQ(system_credential_store()->lookup(sim_username), sim_password);
    const auto log = log_text();
    EXPECT_EQ(log.find(sim_password), std::string::npos);
    expect_in_order(log, {"Credentials setup completed successfully", "Starting launch_main_gui...",
                          "Application completed"});
}

TEST_F(LauncherTest, WholeStartUpLogsEveryStepInOrder) {
    DeviceLab lab({{"127.0.9.11", "L530", "Lamp"}});
    save_credentials(sim_username, sim_password, config_file());
    update_json_object(config_file(), [](Json& config) {
        config["device_ips"] = {"127.0.9.11"};
        config["device_names"] = {"Lamp (L530)"};
    });
    auto launcher_settings = settings();
    launcher_settings.startup.discovery_settings = lab.discovery_settings();
    WindowWatcher watcher;

    const int status = run_launcher({"lumora"}, nullptr, launcher_settings);

    EXPECT_EQ(status, 0);
    EXPECT_EQ(watcher.seen, (std::vector<std::string>{"startup", "main"}));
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
    EXPECT_EQ(log.find(" - ERROR - "), std::string::npos) << log;
}

TEST_F(LauncherTest, UpdateCheckOutcomesReachTheLogAndTheMainWindow) {
    struct Case {
        const char* name;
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
        std::filesystem::remove(log_file());
        setup_logging(log_file());
        save_credentials(sim_username, sim_password, config_file());
        UpdateService service;
        c.prepare(service);
        auto launcher_settings = settings();
        launcher_settings.startup.check_for_updates = service.check();
        launcher_settings.startup.update_message_hold = std::chrono::milliseconds(50);
        WindowWatcher watcher;

        EXPECT_EQ(run_launcher({"lumora"}, nullptr, launcher_settings), 0);

        EXPECT_EQ(watcher.seen, (std::vector<std::string>{"startup", "main"}));
        const auto log = log_text();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        const bool expect_notification = c.notification && has_update_dialog<LumoraGUI>;
        EXPECT_EQ(log.find("Update notification shown") != std::string::npos, expect_notification);
        EXPECT_EQ(watcher.other_window_with_main, expect_notification);
    }
}

} // namespace
} // namespace lumora::test

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
