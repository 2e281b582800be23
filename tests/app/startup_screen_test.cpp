// The startup screen's worker against simulated devices on loopback and a local HTTPS update
// service; configuration changes land in a real config.json and the account in the keyring.
#include "app/app_test_support.hpp"
#include "app/startup_fixtures.hpp"
#include "app/startup_screen.hpp"
#include "config/config_file.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <gtest/gtest.h>

namespace lumora::test {
namespace {

// Every distinct (value, message) the screen showed, with the time it was first seen. Samples
// on a short timer and before each update the worker posts, so no state is missed even when
// several updates arrive between two timer ticks.
class ProgressRecorder : public QObject {
public:
    struct Shown {
        int value;
        std::string message;
        // Milliseconds since the recorder was built, on the same clock as Run::ended_at_ms, so the
        // two can be subtracted.
        qint64 at_ms;
    };

    // The screen is held by reference and must outlive the recorder, whose destructor takes the
    // event filter off again.
    explicit ProgressRecorder(StartupScreen& screen) : screen_(screen) {
        clock_.start();
        // The connection needs no context object: timer_ is a member, so it ends together with the
        // recorder that the lambda points to.
        QObject::connect(&timer_, &QTimer::timeout, [this] { sample(); });
        timer_.start(2);
        screen_.installEventFilter(this);
    }
    ~ProgressRecorder() override { screen_.removeEventFilter(this); }

    bool eventFilter(QObject*, QEvent* event) override {
        // Qt delivers a queued call to an object as a MetaCall event, and the filter sees it
        // first. With 30 and 70 both queued, the sample taken at the second event still finds 30
        // on the bar.
        if (event->type() == QEvent::MetaCall)
            sample();
        // False passes the event on; true would swallow the very update being watched.
        return false;
    }

    void sample() {
        if (!screen_.message_label || !screen_.progress_bar)
            return;
        Shown now{screen_.progress_bar->value(), screen_.message_label->text().toStdString(),
                  clock_.elapsed()};
        // Compares with the last entry only, so at_ms is when a state was first seen, and a state
        // that returns after another one gets an entry of its own.
        if (shown_.empty() || shown_.back().value != now.value ||
            shown_.back().message != now.message)
            shown_.push_back(now);
    }

    const Shown* find(const std::string& message) const {
        for (const auto& s : shown_)
            if (s.message == message)
                return &s;
        return nullptr;
    }
    const std::vector<Shown>& shown() const { return shown_; }
    qint64 elapsed() const { return clock_.elapsed(); }

private:
    StartupScreen& screen_;
    QTimer timer_;
    QElapsedTimer clock_;
    std::vector<Shown> shown_;
};

// What one run left behind, copied out before the screen and its recorder are destroyed.
struct Run {
    // Empty if the screen never produced a result, so tests assert has_value() before they read
    // it.
    std::optional<StartupResult> result;
    std::string console;
    std::vector<ProgressRecorder::Shown> shown;
    // When show() returned; minus the last entry's at_ms, it tells how long the final state stayed
    // on screen.
    qint64 ended_at_ms = 0;
    QPoint position;
};

// Runs one whole start-up. It relies on show() returning only when the run is over, because the
// result, the end time and the position are read straight after it.
Run run_screen(StartupScreenSettings settings) {
    Run run;
    // googletest allows one stdout capture at a time, so no caller may have one open here.
    testing::internal::CaptureStdout();
    {
        StartupScreen screen(std::move(settings));
        // Declared after the screen and so destroyed before it, while the screen its destructor
        // uses still exists.
        ProgressRecorder recorder(screen);
        screen.show();
        // The last update has no later event to trigger a sample, and the timer may not have
        // ticked since; without this call the final state could be missing.
        recorder.sample();
        run.ended_at_ms = recorder.elapsed();
        run.result = screen.callback_info;
        run.shown = recorder.shown();
        run.position = screen.pos();
    }
    // Fetched after the inner block, so that output from the screen's destruction is captured as
    // well.
    run.console = testing::internal::GetCapturedStdout();
    return run;
}

// Compares whole messages: a longer text that only starts with the wanted one does not count.
bool showed(const Run& run, const std::string& message) {
    return std::any_of(run.shown.begin(), run.shown.end(),
                       [&](const auto& s) { return s.message == message; });
}

class StartupScreenTest : public ::testing::Test {
protected:
    std::filesystem::path config_file() const { return folder_ / "config.json"; }

    // An account in the keyring and the given configured devices.
    void configure(const std::vector<std::string>& ips, const std::vector<std::string>& names) {
        save_credentials(sim_username, sim_password, config_file());
        update_json_object(config_file(), [&](Json& config) {
            config["device_ips"] = ips;
            config["device_names"] = names;
            // An entry that has nothing to do with devices; tests check that it survives a rewrite
            // of the file.
            config["custom_key"] = "kept";
        });
    }

    // The account lives in the credential store, outside the scratch folder, so it has to be
    // removed by name or the next test would find it.
    void TearDown() override { system_credential_store()->remove(sim_username); }

    ScratchFolder folder_;
};

// A missing config.json must stay missing: storing the window position may not create one. The run
// reports both omissions on the console and still ends with a result.
TEST_F(StartupScreenTest, WithoutConfigFileNothingIsScannedOrStored) {
    const auto run = run_screen(quick_settings(config_file()));
    ASSERT_TRUE(run.result.has_value());
    EXPECT_TRUE(run.result->discovery_results.empty());
    EXPECT_FALSE(run.result->update_available);
    EXPECT_NE(run.console.find("WARNING: Config.json not found - skipping device discovery"),
              std::string::npos);
    EXPECT_NE(run.console.find("Failed to save startup window position: "), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(config_file()));
    EXPECT_TRUE(showed(run, "Ready to launch!"));
}

TEST_F(StartupScreenTest, SkippedDiscoveriesLeaveTheResultsEmptyAndStoreThePosition) {
    struct Case {
        const char* name;
        std::string config_text;
        bool with_account;
        // Text that must occur in the run's output; it tells which condition stopped the
        // discovery, as the empty results look alike in all cases.
        const char* console;
    };
    // The first case has an account, so only the absent device_ips can stop the discovery; the
    // second lists an address, so only the absent account can.
    const Case cases[] = {
        {"no device_ips", R"({"user_preferences": {"last_brightness": 40}})", true,
         "WARNING: No devices in config - skipping discovery"},
        {"no credentials", R"({"device_ips": ["127.0.9.11"]})", false,
         "WARNING: No Tapo credentials - skipping device discovery"},
        {"malformed file", R"({"device_ips": [)", false,
         "WARNING: Startup device discovery error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(config_file(), c.config_text);
        if (c.with_account)
            save_credentials(sim_username, sim_password, config_file());
        const auto run = run_screen(quick_settings(config_file()));
        ASSERT_TRUE(run.result.has_value());
        EXPECT_TRUE(run.result->discovery_results.empty());
        EXPECT_NE(run.console.find(c.console), std::string::npos) << run.console;
        // Complete objects end in a closing brace. The malformed text ends in an opening bracket,
        // cannot be updated, and must be left exactly as it was.
        if (c.config_text.back() == '}') {
            const auto config = read_json_object(config_file());
            const auto screen = QGuiApplication::primaryScreen()->geometry();
            // The expected position centres a 500 by 350 window: on a 1920 by 1080 screen x is
            // (1920 - 500) / 2 = 710 and y is (1080 - 350) / 2 = 365.
            EXPECT_EQ(
                config["user_preferences"]["startup_window"],
                Json({{"x", (screen.width() - 500) / 2}, {"y", (screen.height() - 350) / 2}}));
            EXPECT_EQ(run.position,
                      QPoint((screen.width() - 500) / 2, (screen.height() - 350) / 2));
        } else {
            EXPECT_EQ(read_text(config_file()), c.config_text);
        }
        // All cases share one fixture. An account left over from the first case would give the
        // second one the credentials it must lack.
        std::filesystem::remove(config_file());
        system_credential_store()->remove(sim_username);
    }
}

TEST_F(StartupScreenTest, DiscoveryUpdatesTheConfiguredDevices) {
    struct Case {
        const char* name;
        std::vector<SimDevice> devices;
        std::vector<std::string> ips;
        std::vector<std::string> names;
        // The order counts: an entry keeps its index even when its address changes, and new
        // devices go to the end.
        std::vector<std::string> expected_ips;
        std::vector<std::string> expected_names;
        // Holds the addresses that answered as true and the configured ones that did not as false.
        // A device that moved therefore appears twice, its new address true and its old one false.
        DiscoveryResults expected_results;
        const char* console;
        bool written; // config.json rewritten (an address, an entry or a MAC changed)
    };
    // In the third case the second address has no name. Heater is appended as the third entry, so
    // "Device 2" must be written in between to keep the names in step with the addresses. In the
    // fourth case nothing is appended and the list stays one name long.
    const Case cases[] = {
        {"a configured device moved",
         {{"127.0.9.11", "L530", "Lamp"}},
         {"127.0.9.50"},
         {"Lamp (L530)"},
         {"127.0.9.11"},
         {"Lamp (L530)"},
         {{"127.0.9.11", true}, {"127.0.9.50", false}},
         "Device IP changed: Lamp (L530) 127.0.9.50 -> 127.0.9.11",
         true},
        // Named otherwise by the user: the device at the entry's address is that entry.
        {"a device named otherwise at a configured address is that entry",
         {{"127.0.9.11", "L530", "Lamp"}},
         {"127.0.9.11"},
         {"Desk (P110)"},
         {"127.0.9.11"},
         {"Desk (P110)"},
         {{"127.0.9.11", true}},
         "Config updated with device changes",
         true},
        {"fallback names are written along with a change",
         {{"127.0.9.11", "L530", "Lamp"}, {"127.0.9.21", "P110", "Heater"}},
         {"127.0.9.11", "127.0.9.60"},
         {"Lamp (L530)"},
         {"127.0.9.11", "127.0.9.60", "127.0.9.21"},
         {"Lamp (L530)", "Device 2", "Heater (P110)"},
         {{"127.0.9.11", true}, {"127.0.9.21", true}, {"127.0.9.60", false}},
         "New device found: Heater (P110) (127.0.9.21)",
         true},
        {"a MAC learnt is written, fallback names are not",
         {{"127.0.9.11", "L530", "Lamp"}},
         {"127.0.9.11", "127.0.9.60"},
         {"Lamp (L530)"},
         {"127.0.9.11", "127.0.9.60"},
         {"Lamp (L530)"},
         {{"127.0.9.11", true}, {"127.0.9.60", false}},
         "Found 1 devices during startup",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a simulator of its own, which has to stay alive until the run is over.
        DeviceLab lab(c.devices);
        configure(c.ips, c.names);
        auto settings = quick_settings(config_file());
        settings.discovery_settings = lab.discovery_settings();
        settings.discovery_end_pause = std::chrono::milliseconds(150); // time to see the result

        const auto run = run_screen(settings);

        ASSERT_TRUE(run.result.has_value());
        EXPECT_EQ(run.result->discovery_results, c.expected_results);
        const auto config = read_json_object(config_file());
        EXPECT_EQ(string_list(config, "device_ips"), c.expected_ips);
        EXPECT_EQ(string_list(config, "device_names"), c.expected_names);
        EXPECT_EQ(config["custom_key"], "kept");
        // Every device that answered is known by its MAC from now on.
        ASSERT_TRUE(config.contains("device_macs"));
        const auto& macs = config["device_macs"];
        for (std::size_t i = 0; i < c.expected_ips.size(); ++i)
            EXPECT_EQ(i < macs.size() && macs[i].is_string(),
                      c.expected_results.at(c.expected_ips[i]))
                << i;
        EXPECT_NE(run.console.find(c.console), std::string::npos) << run.console;
        EXPECT_EQ(run.console.find("Config updated with device changes") != std::string::npos,
                  c.written);
        // A new device is announced exactly where the address list grew: in the third case from
        // two entries to three, in the others not at all.
        EXPECT_EQ(run.console.find("New device found") != std::string::npos,
                  c.expected_ips.size() > c.ips.size());
        // The number is that of the devices that answered, not of the configured addresses: the
        // fourth case has two addresses and reports 1.
        EXPECT_TRUE(showed(run, "Discovery complete: " + std::to_string(c.devices.size()) +
                                    " devices found"));
        // The bar moved through the discovery's share, 75 to 90, with the scan's own texts.
        const auto scanning = std::find_if(run.shown.begin(), run.shown.end(), [](const auto& s) {
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test; the last part of the address varies with the scan.
            return s.message.rfind("Testing 127.0.9.", 0) == 0;
        });
        ASSERT_NE(scanning, run.shown.end());
        EXPECT_GE(scanning->value, 75);
        EXPECT_LE(scanning->value, 90);
        // configure() sets only its own keys, so a device_macs list left in the file could reach
        // the next case.
        std::filesystem::remove(config_file());
    }
}

// Bulbs with the same default name, MACs known for some entries: every entry keeps the device
// that answered at its own address; a moved one follows its MAC, or without one moves to an
// unused device of its name; a device whose MAC no entry has is a device of its own;
// device_macs stays parallel to device_ips.
TEST_F(StartupScreenTest, ConfigUpdateKeepsEachDeviceAtItsOwnAddress) {
    const std::string lamp = "Lamp (L530)";
    // Builds a device as a discovery would report it. The model follows from the nickname, so
    // "Lamp" matches the configured name "Lamp (L530)" and "Desk" becomes a P110.
    const auto found = [](const std::string& ip, const std::string& nickname,
                          std::optional<std::string> mac) {
        DiscoveredDevice device;
        device.ip = ip;
        device.nickname = nickname;
        device.model = nickname == "Desk" ? "P110" : "L530";
        device.mac = std::move(mac);
        return device;
    };
    // Marks a place in device_macs whose entry has no known MAC.
    const Json null = nullptr;
    struct Case {
        const char* name;
        std::vector<std::string> ips;
        std::vector<std::string> names;
        std::optional<Json> macs; // absent: no device_macs in the file
        std::vector<DiscoveredDevice> found;
        std::optional<std::vector<std::string>> expected_ips; // absent: file left byte for byte
        // Read only where a write is expected; absent then means that the written file must have
        // no device_macs either.
        std::optional<Json> expected_macs;
    };
    const Case cases[] = {
        {"two same-named devices stay put",
         {"10.0.0.11", "10.0.0.12"},
         {lamp, lamp},
         Json{"AA-00", "BB-00"},
         {found("10.0.0.11", "Lamp", "AA-00"), found("10.0.0.12", "Lamp", "BB-00")},
         std::nullopt,
         std::nullopt},
        {"two same-named devices without MACs stay put",
         {"10.0.0.11", "10.0.0.12"},
         {lamp, lamp},
         std::nullopt,
         {found("10.0.0.12", "Lamp", std::nullopt), found("10.0.0.11", "Lamp", std::nullopt)},
         std::nullopt,
         std::nullopt},
        {"one of two moved: it takes the device with its MAC",
         {"10.0.0.11", "10.0.0.12"},
         {lamp, lamp},
         Json{"AA-00", "BB-00"},
         {found("10.0.0.12", "Lamp", "BB-00"), found("10.0.0.13", "Lamp", "aa:00")},
         std::vector<std::string>{"10.0.0.13", "10.0.0.12"},
         Json{"AA-00", "BB-00"}}, // as the file had it
        {"one of two moved, no MACs: it takes the unused device",
         {"10.0.0.11", "10.0.0.12"},
         {lamp, lamp},
         std::nullopt,
         {found("10.0.0.12", "Lamp", std::nullopt), found("10.0.0.13", "Lamp", std::nullopt)},
         std::vector<std::string>{"10.0.0.13", "10.0.0.12"},
         std::nullopt},
        {"a second lamp of the same name beside the configured one joins",
         {"10.0.0.11"},
         {lamp},
         Json{"AA-00"},
         {found("10.0.0.31", "Lamp", "CC-00"), found("10.0.0.11", "Lamp", "AA-00")},
         std::vector<std::string>{"10.0.0.11", "10.0.0.31"},
         Json{"AA-00", "CC-00"}},
        {"a second lamp of the same name never takes the entry of the one away",
         {"10.0.0.11"},
         {lamp},
         Json{"AA-00"},
         {found("10.0.0.31", "Lamp", "CC-00")},
         std::vector<std::string>{"10.0.0.11", "10.0.0.31"},
         Json{"AA-00", "CC-00"}},
        {"a device on a default account does not join on its own",
         {"10.0.0.11"},
         {lamp},
         Json{"AA-00"},
         {found("10.0.0.11", "Lamp", "AA-00"),
          [&] {
              // Apart from its proof this is an ordinary new device with an unknown MAC, like the
              // Desk that is appended in the last case, so the default account alone must keep it
              // out.
              auto device = found("10.0.0.41", "Desk", "EE-00");
              device.proof = tapo::AccountProof::default_account;
              return device;
          }()},
         std::nullopt,
         std::nullopt},
        {"an appended device brings its MAC; a short MAC list is padded first",
         {"10.0.0.11", "10.0.0.12"},
         {lamp, "Hall (L510)"},
         Json{"AA-00"},
         {found("10.0.0.11", "Lamp", "AA-00"), found("10.0.0.21", "Desk", "DD-00")},
         std::vector<std::string>{"10.0.0.11", "10.0.0.12", "10.0.0.21"},
         Json{"AA-00", null, "DD-00"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json config_before;
        config_before["device_ips"] = c.ips;
        config_before["device_names"] = c.names;
        // Leaving the key out is a case of its own, different from an empty list.
        if (c.macs)
            config_before["device_macs"] = *c.macs;
        config_before["custom_key"] = "kept";
        write_text(config_file(), config_before.dump(2));
        // Kept as text, so that the comparison also notices a changed layout or key order.
        const auto before = read_text(config_file());
        // Captured only to keep the update's messages out of the test log; the return value and
        // the file are what is checked.
        testing::internal::CaptureStdout();
        const bool written =
            StartupScreen::_update_config_with_discoveries(config_file().string(), c.found);
        testing::internal::GetCapturedStdout();

        // The return value has to agree with the file: true for a rewrite, false when nothing was
        // touched.
        EXPECT_EQ(written, c.expected_ips.has_value());
        if (!c.expected_ips) {
            EXPECT_EQ(read_text(config_file()), before);
            continue;
        }
        const auto config = read_json_object(config_file());
        EXPECT_EQ(string_list(config, "device_ips"), *c.expected_ips);
        // After a write every address needs a name, including those of appended devices.
        EXPECT_EQ(string_list(config, "device_names").size(), c.expected_ips->size());
        if (c.expected_macs)
            EXPECT_EQ(config["device_macs"], *c.expected_macs);
        else
            EXPECT_FALSE(config.contains("device_macs"));
        EXPECT_EQ(config["custom_key"], "kept");
    }
}

// The neighbour table has forgotten the device and its address is outside the fallback range:
// the start-up's discovery checks the configured address anyway and finds it online.
TEST_F(StartupScreenTest, AConfiguredDeviceTheNeighbourTableForgotIsFound) {
    DeviceLab lab({{"127.0.9.45", "L510", "Hall"}, {"127.0.9.11", "L530", "Lamp"}});
    configure({"127.0.9.45", "127.0.9.46"}, {"Hall (L510)", "Porch (L530)"});
    auto settings = quick_settings(config_file());
    settings.discovery_settings = lab.discovery_settings();

    const auto run = run_screen(settings);

    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(
        run.result->discovery_results,
        (DiscoveryResults{{"127.0.9.45", true}, {"127.0.9.11", true}, {"127.0.9.46", false}}));
    EXPECT_TRUE(showed(run, "Discovery complete: 2 devices found"));
    // 26 fallback addresses, then the two configured ones.
    EXPECT_TRUE(std::any_of(run.shown.begin(), run.shown.end(),
                            [](const auto& s) { return s.message == "Scan complete"; }));
}

TEST_F(StartupScreenTest, NoDeviceAnsweringMapsEveryConfiguredAddressToFalse) {
    // A lab without devices still supplies a port and settings that keep the discovery on
    // loopback.
    DeviceLab lab({});
    // One name for two addresses: since nothing was found, no fallback name may be filled in for
    // the second, which the comparison with the earlier list checks.
    configure({"127.0.9.11", "127.0.9.12"}, {"Lamp (L530)"});
    const auto before = string_list(read_json_object(config_file()), "device_names");
    auto settings = quick_settings(config_file());
    settings.discovery_settings = lab.discovery_settings();
    settings.discovery_end_pause = std::chrono::milliseconds(150);

    const auto run = run_screen(settings);

    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(run.result->discovery_results,
              (DiscoveryResults{{"127.0.9.11", false}, {"127.0.9.12", false}}));
    EXPECT_TRUE(showed(run, "Discovery complete: No devices found"));
    EXPECT_NE(run.console.find("WARNING: No devices found during startup discovery"),
              std::string::npos);
    EXPECT_EQ(string_list(read_json_object(config_file()), "device_names"), before);
}

TEST_F(StartupScreenTest, UpdateCheckOutcomesBecomeTheirTexts) {
    struct Case {
        const char* name;
        std::function<void(UpdateService&)> prepare;
        const char* text;
        bool update_available;
    };
    // UpdateService::check() allows 400 ms without data and 1500 ms in total. A byte every 100 ms
    // never reaches the first limit, so the trickling service is ended by the second; both
    // timeouts count as being offline. A status error and an endless flood count as failures
    // instead.
    const Case cases[] = {
        {"service hangs", [](UpdateService& s) { s.hang(); }, "Offline mode - using local version",
         false},
        {"server status error", [](UpdateService& s) { s.serve(500, "{}"); },
         "Update check failed - continuing offline", false},
        {"service never stops sending", [](UpdateService& s) { s.send_for_ever({}); },
         "Update check failed - continuing offline", false},
        {"service trickles for ever",
         [](UpdateService& s) { s.send_for_ever(std::chrono::milliseconds(100)); },
         "Offline mode - using local version", false},
        {"same version", [](UpdateService& s) { s.serve(200, R"({"latest_version": "1.1.1"})"); },
         "Update check complete", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateService service;
        // Has to come before service.check(), which hands the checker the address that this call
        // sets up.
        c.prepare(service);
        auto settings = quick_settings(config_file());
        settings.check_for_updates = service.check();
        // Keeps the outcome on screen for many of the recorder's 2 ms ticks.
        settings.update_result_pause = std::chrono::milliseconds(150);

        const auto run = run_screen(settings);

        ASSERT_TRUE(run.result.has_value());
        EXPECT_EQ(run.result->update_available, c.update_available);
        const auto it = std::find_if(run.shown.begin(), run.shown.end(),
                                     [&](const auto& s) { return s.message == c.text; });
        ASSERT_NE(it, run.shown.end());
        // This is the first entry with the text, so the bar must have reached 70 by the time the
        // text appears.
        EXPECT_EQ(it->value, 70);
        // No outcome of the check may stop the start-up; even a failed one goes on to the end.
        EXPECT_EQ(run.shown.back().message, "Ready to launch!");
    }
}

TEST_F(StartupScreenTest, ANewerReleaseStaysOnScreenForTwoSeconds) {
    UpdateService service;
    // Higher than the service's local version 1.1.1, so the check reports an update.
    service.serve(200, R"({"latest_version": "9.9.9", "download_url": "https://example.test/d"})");
    auto settings = quick_settings(config_file());
    settings.check_for_updates = service.check(); // the hold keeps its real 2000 ms

    const auto run = run_screen(settings);

    ASSERT_TRUE(run.result.has_value());
    EXPECT_TRUE(run.result->update_available);
    EXPECT_EQ(run.result->update_info.version, "9.9.9");
    ASSERT_FALSE(run.shown.empty());
    // An entry is added on every change, so the last one dates from when the final text appeared,
    // and nothing replaced it before the screen ended.
    const auto& last = run.shown.back();
    EXPECT_EQ(last.message, "Update available: v9.9.9");
    EXPECT_EQ(last.value, 100);
    // The recorder first sees the text slightly after it is set, so the measured hold can fall a
    // little short of 2000 ms; the upper bound leaves room for a slow end of the run.
    EXPECT_GE(run.ended_at_ms - last.at_ms, 1900);
    EXPECT_LT(run.ended_at_ms - last.at_ms, 3000);
}

TEST_F(StartupScreenTest, AFailingWorkerStillCompletesWithTheError) {
    auto settings = quick_settings(config_file());
    // The return type must be spelled out: a body that only throws would be deduced as void and
    // would not fit the callback's type.
    settings.check_for_updates =
        [](const UpdateChecker::ProgressCallback&) -> std::pair<bool, ReleaseInfo> {
        throw std::runtime_error("checker exploded");
    };

    const auto run = run_screen(settings);

    ASSERT_TRUE(run.result.has_value());
    EXPECT_FALSE(run.result->update_available);
    EXPECT_EQ(run.shown.back().message, "Error: checker exploded");
    EXPECT_EQ(run.shown.back().value, 100);
    // The error text takes the place of the normal ending and does not merely precede it.
    EXPECT_FALSE(showed(run, "Ready to launch!"));
}

TEST_F(StartupScreenTest, ShowStartupScreenHandsTheResultToTheCallbackOnce) {
    DeviceLab lab({{"127.0.9.11", "P110", "Kettle"}});
    configure({"127.0.9.11"}, {"Kettle (P110)"});
    auto settings = quick_settings(config_file());
    settings.discovery_settings = lab.discovery_settings();
    int calls = 0;
    DiscoveryResults received;
    // Becomes true only inside the callback, so the check at the end also proves that the callback
    // ran.
    bool window_gone = false;
    // The callback writes to local variables by reference and the counter is read right
    // afterwards, so the call must not return before the callback has run.
    show_startup_screen(
        [&](bool available, const ReleaseInfo& info, const DiscoveryResults& results) {
            ++calls;
            received = results;
            EXPECT_FALSE(available);
            EXPECT_EQ(info.version, "1.1.1");
            window_gone = true;
            // Qt lists hidden top-level widgets too, so the screen must have been destroyed by
            // now, not just closed.
            for (auto* widget : QApplication::topLevelWidgets())
                if (dynamic_cast<StartupScreen*>(widget))
                    window_gone = false;
        },
        settings);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(window_gone);
    EXPECT_EQ(received, (DiscoveryResults{{"127.0.9.11", true}}));
}

TEST_F(StartupScreenTest, TheWorkRunsOffTheUiThreadAndEveryUpdateArrivesOnIt) {
    // Starts as true so that a check that was never called fails the test, and is atomic because
    // the worker thread writes it.
    std::atomic<bool> check_on_ui_thread{true};
    auto settings = quick_settings(config_file());
    const auto answer = up_to_date_check();
    // Refers to the flag and to answer, both declared before the screen and so still alive while
    // its worker runs.
    settings.check_for_updates = [&](const UpdateChecker::ProgressCallback& progress) {
        check_on_ui_thread = QThread::currentThread() == qApp->thread();
        return answer(progress);
    };
    // Built by hand instead of through run_screen, because the slot has to be connected to the bar
    // before show() starts the work.
    StartupScreen screen(settings);
    int updates = 0;
    int updates_off_ui_thread = 0;
    const auto note = [&] {
        ++updates;
        if (QThread::currentThread() != qApp->thread())
            ++updates_off_ui_thread;
    };
    // Direct connections: the slot runs on whichever thread changes the widget.
    QObject::connect(screen.progress_bar, &QProgressBar::valueChanged, note);
    screen.show();

    EXPECT_FALSE(check_on_ui_thread);
    // QProgressBar emits valueChanged only when the value really differs, so a new text at the
    // same value adds nothing to the count.
    EXPECT_GE(updates, 3); // 10, 30, 70, ... 100
    EXPECT_EQ(updates_off_ui_thread, 0);
}

TEST_F(StartupScreenTest, DotsCycleThroughFourPhases) {
    auto settings = quick_settings(config_file());
    // 400 ms at one step every 20 ms gives about 20 steps, well above the five entries needed for
    // a full cycle and its restart.
    settings.ready_pause = std::chrono::milliseconds(400);
    settings.dot_interval = std::chrono::milliseconds(20);
    StartupScreen screen(settings);
    std::vector<QString> dots;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        // Read every 3 ms, several times per step, and stored only on a change, so that each phase
        // appears once in the list.
        const auto text = screen.dots_label->text();
        if (dots.empty() || dots.back() != text)
            dots.push_back(text);
    });
    sampler.start(3);
    screen.show();
    ASSERT_GE(dots.size(), 5u);
    // The lengths run 0, 1, 2, 3 and back to 0: after three dots (3 + 1) % 4 is 0. The rule holds
    // from whichever phase the sampling began with.
    for (std::size_t i = 1; i < dots.size(); ++i)
        EXPECT_EQ(dots[i].size(), (dots[i - 1].size() + 1) % 4) << i;
    EXPECT_TRUE(screen.stop_flag);
}

} // namespace
} // namespace lumora::test

int main(int argc, char** argv) {
    // Widgets need an application object, so it is created before any test and shared by all of
    // them. The thread that runs main() thereby becomes the UI thread the tests compare with.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
