// The real lumora executable on a virtual display, in a private 192.168.0.0/24 network lab with
// simulated devices, the real keyring of the test session and a local HTTPS update service:
// what a user sees on screen and an operator reads in lumora.log and on standard output.
#include "config/credentials.hpp"
#include "e2e/e2e_support.hpp"
#include "support/https_server.hpp"
#include "support/network_lab.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;
using test::NetworkLab;

constexpr const char* main_window_title = "LUMORA - Smart Home Control";
constexpr const char* credentials_window_title = "LUMORA - Tapo Credentials Setup";
constexpr int screen_width = 1600;
constexpr int screen_height = 1000;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The messages of the log's records, each checked for the record form
// "YYYY-MM-DD HH:MM:SS,mmm - LEVEL - message"; lines that continue a record are skipped.
struct LogRecord {
    std::string level;
    std::string message;
};

std::vector<LogRecord> log_records(const std::string& log) {
    static const std::regex record(
        R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - (INFO|WARNING|ERROR) - (.*)$)");
    std::vector<LogRecord> records;
    for (const auto& line : lines_of(log)) {
        std::smatch match;
        if (std::regex_match(line, match, record))
            records.push_back({match[1], match[2]});
    }
    return records;
}

// The first expected message that is not found after the one before it, or "" when all are
// there in order. A message ending in "*" matches by its beginning.
std::string first_out_of_order(const std::vector<LogRecord>& records,
                               const std::vector<std::string>& expected) {
    std::size_t next = 0;
    for (const auto& wanted : expected) {
        const bool prefix = !wanted.empty() && wanted.back() == '*';
        const auto text = prefix ? wanted.substr(0, wanted.size() - 1) : wanted;
        bool found = false;
        for (; next < records.size() && !found; ++next) {
            const auto& message = records[next].message;
            found = records[next].level == "INFO" &&
                    (prefix ? message.rfind(text, 0) == 0 : message == text);
        }
        if (!found)
            return wanted;
    }
    return "";
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// One device of the lab and how config.json knows it before the start.
struct LabDeviceCase {
    test::LabDevice device;
    std::string fault; // simulator fault, "" for none
    bool switched_on = true;
};

// One run of the program in the lab: a virtual display, the devices, the update service and
// an application folder. Everything it starts is ended by its destructor, in reverse order;
// the lab's namespaces go away with the test process's last hold on them.
class LumoraLab : public testing::Test {
protected:
    void SetUp() override {
        try {
            lab_ = std::make_unique<NetworkLab>();
        } catch (const test::LabUnavailable& e) {
            GTEST_SKIP() << "network lab unavailable here (needs root or user namespaces and "
                            "iproute2): "
                         << e.what();
        }
        // Created after the lab, so the display, the service and the program all live in it.
        display_ = std::make_unique<VirtualDisplay>(screen_width, screen_height);
        const auto pem = authority_.issue_server_certificate({"localhost"}, {"127.0.0.1"});
        update_service_ = std::make_unique<test::HttpsServer>(
            test::HttpsServer::Options{true, pem}, [](const test::HttpRequestRecord& request) {
                test::HttpReply reply;
                if (request.target == "/api/latest")
                    reply.body =
                        R"({"latest_version": "1.1.1", "release_date": "2026-12-15",)"
                        R"( "build": "stable", "download_url": "https://example.invalid/"})";
                else
                    reply.status = 404;
                return reply;
            });
        authority_.write_certificate(folder_ / "test-ca.pem");
        fs::create_directories(app_dir());
        fs::create_directories(run_dir());
    }

    void TearDown() override {
        program_.reset();
        if (keyring_account_)
            system_credential_store()->remove(*keyring_account_);
        update_service_.reset();
        display_.reset();
        lab_.reset();
    }

    fs::path app_dir() const { return folder_ / "app"; }
    fs::path run_dir() const { return folder_ / "run"; }
    std::string log() const { return read_file(run_dir() / "lumora.log"); }
    std::string console() const { return read_file(run_dir() / "stdout.txt"); }
    std::string errors() const { return read_file(run_dir() / "stderr.txt"); }

    void store_lab_password() {
        keyring_account_ = NetworkLab::account.username;
        system_credential_store()->store(NetworkLab::account.username,
                                         NetworkLab::account.password);
    }

    void start_devices(const std::vector<LabDeviceCase>& cases) {
        std::vector<test::LabDevice> devices;
        for (const auto& c : cases)
            devices.push_back(c.device);
        lab_->start_devices(devices);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            if (!cases[i].fault.empty())
                lab_->simulator().set_fault(i, cases[i].fault);
            if (!cases[i].switched_on)
                lab_->simulator().set_state(i, {{"device_on", false}});
        }
    }

    void start_lumora(const std::vector<std::string>& args) {
        Launch launch;
        launch.argv = {LUMORA_EXECUTABLE};
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        launch.env = {{"LUMORA_APP_DIR", app_dir().string()},
                      {"DISPLAY", display_->name()},
                      {"QT_QPA_PLATFORM", "xcb"},
                      {"LUMORA_EXTRA_CA_FILE", (folder_ / "test-ca.pem").string()},
                      {"LUMORA_NO_SPLASH", ""},
                      {"WAYLAND_DISPLAY", ""}};
        launch.cwd = run_dir();
        launch.stdout_file = run_dir() / "stdout.txt";
        launch.stderr_file = run_dir() / "stderr.txt";
        program_ = std::make_unique<Process>(launch);
    }

    bool main_window_shown(std::chrono::milliseconds limit) {
        return eventually(
            [&] {
                return contains(log(), " - INFO - Starting main application loop...") &&
                       display_->viewable_window(main_window_title).has_value();
            },
            limit);
    }

    // Closes the main window as its close button would and returns the exit status.
    std::optional<int> close_main_window() {
        if (!display_->close_window(main_window_title))
            return std::nullopt;
        return program_->wait(20s);
    }

    std::string diagnostics() {
        std::string shown;
        for (const auto& window : display_ ? display_->windows() : std::vector<TopLevelWindow>{})
            if (window.viewable)
                shown += "\"" + window.title + "\" ";
        return "\n--- windows on screen: " + shown + "\n--- lumora.log\n" + log() +
               "\n--- stdout\n" + console() + "\n--- stderr\n" + errors();
    }

    TempFolder folder_{"e2e"};
    std::unique_ptr<NetworkLab> lab_;
    std::unique_ptr<VirtualDisplay> display_;
    test::TestCertificateAuthority authority_;
    std::unique_ptr<test::HttpsServer> update_service_;
    std::unique_ptr<Process> program_;
    std::optional<std::string> keyring_account_;
};

TEST_F(LumoraLab, StartUpFindsTheDevicesFollowsAMovedOneAndShowsTheMainWindow) {
    // Desk moved from .35 to .31, Hall is new, Fan never answers, Kettle is switched off.
    start_devices({{{"192.168.0.11", "L530", "Salon"}, "", true},
                   {{"192.168.0.21", "P110", "Kettle"}, "", false},
                   {{"192.168.0.31", "L510", "Çalışma Masası"}, "", true},
                   {{"192.168.0.41", "L630", "Hall"}, "", true},
                   {{"192.168.0.51", "P100", "Fan"}, "never_answer", true}});
    store_lab_password();
    const auto service = update_service_->base_url();
    write_file(app_dir() / "config.json", R"j({
  "tapo_credentials": {
    "username": "lab@example.com",
    "password": ""
  },
  "device_ips": [
    "192.168.0.11",
    "192.168.0.35",
    "192.168.0.21",
    "192.168.0.51"
  ],
  "device_names": [
    "Salon (L530)",
    "Çalışma Masası (L510)",
    "Kettle (P110)",
    "Fan (P100)"
  ],
  "update_service_url": ")j" + service + R"j(",
  "user_preferences": {
    "last_brightness": 60
  }
})j");

    start_lumora({});
    ASSERT_TRUE(main_window_shown(120s)) << diagnostics();
    EXPECT_FALSE(display_->viewable_window(credentials_window_title)) << diagnostics();

    // The start-up discovery rewrote the list: the moved device's new address in its place, the
    // new device appended, names unchanged, each answering device's MAC kept beside its entry
    // (the silent one's unknown); the startup screen's centred position stored.
    const auto centred_x = (screen_width - 500) / 2;
    const auto centred_y = (screen_height - 350) / 2;
    const auto expected_config = R"j({
  "tapo_credentials": {
    "username": "lab@example.com",
    "password": ""
  },
  "device_ips": [
    "192.168.0.11",
    "192.168.0.31",
    "192.168.0.21",
    "192.168.0.51",
    "192.168.0.41"
  ],
  "device_names": [
    "Salon (L530)",
    "Çalışma Masası (L510)",
    "Kettle (P110)",
    "Fan (P100)",
    "Hall (L630)"
  ],
  "update_service_url": ")j" + service +
                                 R"j(",
  "user_preferences": {
    "last_brightness": 60,
    "startup_window": {
      "x": )j" + std::to_string(centred_x) +
                                 R"j(,
      "y": )j" + std::to_string(centred_y) +
                                 R"j(
    }
  },
  "device_macs": [
    "5C-E9-31-A8-00-0B",
    "5C-E9-31-A8-00-1F",
    "5C-E9-31-A8-00-15",
    null,
    "5C-E9-31-A8-00-29"
  ]
})j";
    EXPECT_EQ(read_file(app_dir() / "config.json"), expected_config);

    // The controller connects to the devices that answered and skips the silent one.
    const auto summary = "📊 4/6 cihaz bağlandı (discovery sonuçları kullanıldı)";
    ASSERT_TRUE(eventually([&] { return contains(console(), summary); }, 60s)) << diagnostics();
    const auto out = lines_of(console());
    for (const auto* expected : {
             "Device IP changed: Çalışma Masası (L510) 192.168.0.35 -> 192.168.0.31",
             "New device found: Hall (L630) (192.168.0.41)",
             "Config updated with device changes",
             "Found 4 devices during startup",
             "🔄 Discovery sonuçlarına göre cihazlara bağlanılıyor...",
             "⏭️ 192.168.0.51 offline (discovery sonucu) - atlanıyor",
         }) {
        EXPECT_NE(std::find(out.begin(), out.end(), expected), out.end()) << expected;
    }
    for (const auto* connected :
         {"✅ Salon (L530) (Salon) - L530", "✅ Çalışma Masası (L510) (Çalışma Masası) - L510",
          "✅ Kettle (P110) (Kettle) - P110", "✅ Hall (L630) (Hall) - L630"}) {
        EXPECT_TRUE(std::any_of(out.begin(), out.end(),
                                [&](const auto& line) { return line.rfind(connected, 0) == 0; }))
            << connected << diagnostics();
    }

    // What the user sees: the main window drawn with its cards, not a blank screen.
    const auto shot = folder_ / "main-window.png";
    ASSERT_TRUE(display_->screenshot(shot));
    EXPECT_GT(distinct_colours(shot), 200) << "the screen looks blank";

    const auto status = close_main_window();
    ASSERT_TRUE(status.has_value()) << "still running after the window was closed" << diagnostics();
    EXPECT_EQ(*status, 0) << diagnostics();

    const auto records = log_records(log());
    EXPECT_EQ(first_out_of_order(records,
                                 {
                                     "LUMORA starting...",
                                     "Runtime version: *",
                                     "Executable: " LUMORA_EXECUTABLE,
                                     "Working directory: " + run_dir().string(),
                                     "Checking startup parameters...",
                                     "Launching startup screen...",
                                     "🚀 Creating StartupScreen instance...",
                                     "✅ StartupScreen created, showing window...",
                                     "Loading worker started",
                                     "Phase 1: Initializing...",
                                     "Phase 2: Checking for updates...",
                                     "Phase 3: Starting device discovery phase...",
                                     "Starting discovery for 4 IPs",
                                     "Discovery completed, found 4 devices",
                                     "Phase 3: Device discovery phase completed",
                                     "Phase 4: Loading components...",
                                     "✅ StartupScreen mainloop ended",
                                     "Startup screen completed",
                                     "Device discovery: 4 online, 2 offline",
                                     "Checking Tapo credentials...",
                                     "Credentials found, continuing...",
                                     "Starting launch_main_gui...",
                                     "Launching LUMORA v1.1.1",
                                     "Creating LumoraGUI instance...",
                                     "Checking for update notifications...",
                                     "Starting main application loop...",
                                     "Main application ended normally",
                                     "Application completed",
                                 }),
              "")
        << diagnostics();
    for (const auto& record : records)
        EXPECT_EQ(record.level, "INFO") << record.message;

    // The update service was asked once, by this build, over the test CA's certificate.
    const auto requests = update_service_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/latest");
    EXPECT_EQ(requests[0].headers.at("user-agent"), "LUMORA/1.1.1");

    // Closing saved the window's placement beside everything that was there.
    const auto config = read_file(app_dir() / "config.json");
    EXPECT_TRUE(contains(config, "\"main_window\"")) << config;
    EXPECT_TRUE(contains(config, "\"192.168.0.41\"")) << config;

    for (const auto& text : {log(), console(), errors(), config})
        EXPECT_FALSE(contains(text, NetworkLab::account.password)) << "password leaked";
}

TEST_F(LumoraLab, WithoutSplashAndWithoutConfigTheMainWindowOpensWithoutAskingForCredentials) {
    start_lumora({"--no-splash"});
    ASSERT_TRUE(main_window_shown(60s)) << diagnostics();
    // The device loading runs a second after the window appears; a credentials window would
    // have come before the main window, so give both a moment.
    ASSERT_TRUE(eventually([&] { return contains(console(), "Config yükleme hatası"); }, 20s))
        << diagnostics();
    for (const auto& window : display_->windows())
        EXPECT_FALSE(window.viewable && window.title == credentials_window_title);

    const auto shot = folder_ / "empty-main-window.png";
    ASSERT_TRUE(display_->screenshot(shot));
    EXPECT_GT(distinct_colours(shot), 20) << "the screen looks blank";

    const auto status = close_main_window();
    ASSERT_TRUE(status.has_value()) << "still running after the window was closed" << diagnostics();
    EXPECT_EQ(*status, 0) << diagnostics();

    const auto records = log_records(log());
    EXPECT_EQ(
        first_out_of_order(records, {"LUMORA starting...", "Checking startup parameters...",
                                     "Skipping startup screen", "Starting launch_main_gui...",
                                     "Launching LUMORA v1.1.1", "Starting main application loop...",
                                     "Main application ended normally"}),
        "")
        << diagnostics();
    for (const auto* absent : {"Launching startup screen...", "Checking Tapo credentials...",
                               "Launching credentials setup window..."}) {
        EXPECT_FALSE(contains(log(), absent)) << absent;
    }
    EXPECT_TRUE(update_service_->requests().empty()) << "no update check without the splash";
}

} // namespace
} // namespace lumora::e2e
