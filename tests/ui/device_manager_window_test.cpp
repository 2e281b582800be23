// The device manager window with real widgets (offscreen), real sockets and the device
// simulator on loopback: the saved list and its status probe, scans and the results window,
// the context menu, manual add through the manager, closing, and the main window's reload.
#include "config/credentials.hpp"
#include "config/device_list.hpp"
#include "config/saved_devices.hpp"
#include "config/temp_dir.hpp"
#include "device_manager_test_support.hpp"
#include "support/modal_box.hpp"
#include "support/refusing_client.hpp"
#include "ui/device_manager_window.hpp"
#include "ui/manual_add_dialog.hpp"
#include "ui/theme.hpp"
#include "ui_fixture.hpp"

#include <QDir>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTreeWidget>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>

namespace lumora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ModalBoxAnswerer;
using test::NextModal;
using test::SimDevice;
using test::SimFixture;
using test::UiHeartbeat;
using test::wait_until;

// The number changes when another file takes this path, for instance through a rename, so equal
// values before and after an action show that the file was not replaced. A missing file gives 0,
// since stat() then fails.
ino_t inode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Reads one row in column order, so a single comparison covers icon, name, model, address and
// status at once. The row must exist: topLevelItem() returns null past the end, which is why
// callers check topLevelItemCount() before they compare.
QStringList row_texts(QTreeWidget* tree, int row) {
    QStringList texts;
    for (int column = 0; column < tree->columnCount(); ++column)
        texts << tree->topLevelItem(row)->text(column);
    return texts;
}

// The main window's status line, found by its name.
QString main_status_text() {
    // findChild() searches the whole widget tree below each top-level window, so the label may sit
    // at any depth. Without such a window the result is an empty string, which makes a comparison
    // with an expected text simply false while a test waits.
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* label = window->findChild<QLabel*>("statusLabel"))
            return label->text();
    return {};
}

// Hidden windows are left out on purpose: a closed window can stay in topLevelWidgets() until Qt
// has destroyed it. Counting visible ones tells whether the user would see one results window or
// two.
std::vector<QWidget*> visible_windows_titled(const QString& title) {
    std::vector<QWidget*> found;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && widget->windowTitle() == title)
            found.push_back(widget);
    return found;
}

// Builds one entry as it stands in saved_devices.json. The type repeats the model, the identifiers
// are JSON null as for a device known by address alone, and device_type is "bulb" whatever the
// model. The colour flag decides the row's icon: true gives 🎨, false gives 💡.
Json record(const std::string& ip, const std::string& nickname, const std::string& model,
            bool color = true) {
    return Json{{"ip", ip},
                {"model", model},
                {"nickname", nickname},
                {"type", model},
                {"supports_color", color},
                {"device_on", false},
                {"mac", nullptr},
                {"device_id", nullptr},
                {"hw_id", nullptr},
                {"device_type", "bulb"}};
}

// Gives each test its own folder with config.json and saved_devices.json side by side, a simulator
// with three devices, and at most one tracked manager window. The usual order is to write the
// files, call open(), let settle() or scan() wait for background work, then compare rows, files
// and boxes. The files must be written before open(), because the window reads and synchronises
// them while it is constructed.
class DeviceManager : public testing::Test {
protected:
    DeviceManager()
        : sim_({SimDevice("127.0.0.11", "L530").with_nickname("Desk Lamp"),
                SimDevice("127.0.0.21", "P110")
                    .with_nickname("Kettle")
                    .with_state({{"device_on", true}}),
                // Accepts the connection, then never answers.
                SimDevice("127.0.0.95", "P100").with_nickname("Fan").with_fault("never_answer")}) {
        // Qt requires the application object before the first widget is made, so it is brought up
        // here rather than in the individual tests.
        test::qt_app();
        dir_ = fs::path(app_dir_.config_path()).parent_path();
    }
    // Runs before the members are destroyed, so the window goes while the simulator and the folder
    // it uses still exist. The pointer is already null when a test deleted the window or the
    // window destroyed itself after closing.
    ~DeviceManager() override {
        if (window_)
            delete window_.data();
    }

    fs::path config_path() const { return app_dir_.config_path(); }
    fs::path saved_path() const { return dir_ / "saved_devices.json"; }

    void write_config(const Json& config) { app_dir_.write_config(config); }
    void write_saved(const std::vector<Json>& records) {
        save_saved_devices(saved_path(), records);
    }

    // Scans and status probes take their port from separate fields, and both have to name the
    // simulator's port. The base is the first three parts of the addresses to sweep: "127.0.1"
    // gives a network without simulated devices.
    DeviceManagerOptions options(std::string base = "127.0.0") const {
        DeviceManagerOptions o;
        o.config_path = config_path().string();
        o.saved_devices_path = saved_path().string();
        o.discovery_settings = test::loopback_discovery(sim_, std::move(base));
        o.status_port = sim_.port();
        return o;
    }

    // The window has no parent and QPointer does not own it, so it lives until a test or the
    // fixture deletes it. A test that opens a second one has to delete the first beforehand,
    // because the assignment drops the only pointer the fixture has to it.
    DeviceManagerWindow& open(DeviceManagerOptions o, std::function<void()> on_close = {}) {
        window_ = new DeviceManagerWindow(nullptr, {test::test_account.username, "secret"},
                                          std::move(on_close), std::move(o));
        window_->show();
        return *window_;
    }
    DeviceManagerWindow& open() { return open(options()); }

    // Waits until every row's status probe has answered.
    static void settle(DeviceManagerWindow& w) {
        // A failed ASSERT leaves just this helper, not the test that called it; the failure is
        // still recorded. The 5 s are a ceiling for a stuck probe, well above the 1 s a silent
        // host costs.
        ASSERT_TRUE(wait_until([&] { return w.pending_probes() == 0; }, 5s));
    }

    // Runs a scan and waits for it to end.
    void scan(DeviceManagerWindow& w) {
        // Goes through the button, as a user would. The click has to mark the scan as running
        // before it returns, since the wait below would otherwise end at once, before anything was
        // scanned.
        w.discover_btn->click();
        ASSERT_TRUE(wait_until([&] { return !w.is_scanning(); }, 30s));
    }

    // Members are destroyed in reverse order, so the folder outlives the simulator, and both
    // outlive the window that the destructor body deletes first.
    test::AppDir app_dir_;
    fs::path dir_;
    SimFixture sim_;
    // Turns null by itself when the window is destroyed, which lets the closing test detect the
    // destruction and keeps the fixture from deleting it twice.
    QPointer<DeviceManagerWindow> window_;
};

// With no device in either place the synchronisation has nothing to store, so opening the window
// must neither create a saved list nor replace config.json, even though the latter holds an
// unrelated setting.
TEST_F(DeviceManager, EmptyListsOpenEmptyAndWriteNoFile) {
    write_config(Json{{"theme", "x"}});
    const auto config_inode = inode_of(config_path());
    auto& w = open();
    EXPECT_EQ(w.device_tree->topLevelItemCount(), 0);
    EXPECT_EQ(w.windowTitle(), "🔧 LUMORA - Device Manager");
    EXPECT_FALSE(w.progress_bar->isVisible());
    EXPECT_FALSE(fs::exists(saved_path()));
    EXPECT_EQ(inode_of(config_path()), config_inode);
}

TEST_F(DeviceManager, ConstructionSyncsPlaceholdersIntoTheList) {
    write_config(Json{{"device_ips", {"127.0.0.11", "127.0.0.99"}},
                      {"device_names", {"Desk Lamp (L530)", "Hall"}}});
    write_saved({record("127.0.0.11", "Desk Lamp", "L510", false)});
    auto& w = open();
    settle(w);
    ASSERT_EQ(w.device_tree->topLevelItemCount(), 2);
    EXPECT_EQ(row_texts(w.device_tree, 0),
              (QStringList{"💡", "Desk Lamp", "L510", "127.0.0.11", "Connected", ""}));
    EXPECT_EQ(row_texts(w.device_tree, 1),
              (QStringList{"🎨", "Hall", "L530", "127.0.0.99", "Connection Error", ""}));
    // The placeholder is stored as well as shown: one record before opening, two afterwards.
    EXPECT_EQ(load_saved_devices(saved_path()).size(), 2u);
}

// Device text in the list cannot turn a name around or reach the screen as control codes.
TEST_F(DeviceManager, RowsShowDeviceTextDefused) {
    // The address is in both files, so synchronising adds no row and the texts under test are
    // those of the saved record.
    write_config(Json{{"device_ips", {"127.0.0.50"}}, {"device_names", {"Lamp (L530)"}}});
    write_saved({record("127.0.0.50", "Lamp\u202Egpj.exe", "L530\x1b[2J")});
    auto& w = open();
    ASSERT_EQ(w.device_tree->topLevelItemCount(), 1);
    // The direction mark is dropped without a substitute, whereas the escape character in the
    // model is written out as the four visible characters \x1b.
    EXPECT_EQ(w.device_tree->topLevelItem(0)->text(1), "Lampgpj.exe");
    EXPECT_EQ(w.device_tree->topLevelItem(0)->text(2), "L530\\x1b[2J");
}

// The window opens at once and each row's status follows as its probe answers: all saved
// devices are probed together off the UI thread, a silent host costing its 1 s limit once.
TEST_F(DeviceManager, StatusProbesRunTogetherWithoutStallingTheWindow) {
    // A saved record without an address makes the synchronisation fail, so the list keeps
    // exactly what the file holds.
    // In the program the main window is up before the manager opens: Qt's one-time set-up
    // (style sheet, emoji font) is paid by then, so it is paid here first as well.
    write_config(Json::object());
    open();
    delete window_.data();

    // Both hosts listen on the simulator's port because options() sends the status probes there;
    // on another port the connection would be refused at once instead of staying unanswered.
    test::SilentHost silent("127.0.0.98", sim_.port());
    test::SilentHost also_silent("127.0.0.96", sim_.port());
    write_config(Json{{"device_ips", {"127.0.0.21"}}});
    // Seven records, each taking another way through the probe: a device that answers, no address,
    // nothing listening, a silent host, a host name instead of an address, a second silent host,
    // and one that accepts and then says nothing. Missing names and models also test the fallback
    // texts.
    write_saved({record("127.0.0.21", "Kettle", "P110", false),
                 Json{{"nickname", "Nowhere"}, {"model", "L530"}}, Json{{"ip", "127.0.0.97"}},
                 Json{{"ip", "127.0.0.98"}, {"nickname", "Silent"}},
                 Json{{"ip", "lamp.local"}, {"nickname", "Named"}},
                 Json{{"ip", "127.0.0.96"}, {"nickname", "Also silent"}},
                 Json{{"ip", "127.0.0.95"}, {"nickname", "Fan"}}});

    UiHeartbeat heartbeat;
    const auto start = std::chrono::steady_clock::now();
    auto& w = open();
    // One silent host takes about 1 s, so a constructor that waited for even a single one of them
    // would exceed the 300 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms) << "the window waited on probes";
    ASSERT_EQ(w.device_tree->topLevelItemCount(), 7);
    EXPECT_EQ(w.device_tree->topLevelItem(3)->text(4), "Checking...");

    // Holds, for each row, how long after the start its status first differed from "Checking...".
    // The times are taken by polling, so they are as fine as the wait loop's steps.
    std::map<int, std::chrono::milliseconds> answered_at;
    ASSERT_TRUE(wait_until(
        [&] {
            // The rows are looked at before the pending count is tested. In the pass that ends the
            // wait, rows that have just changed therefore still get their time.
            for (int row = 0; row < w.device_tree->topLevelItemCount(); ++row)
                if (w.device_tree->topLevelItem(row)->text(4) != "Checking..." &&
                    !answered_at.contains(row))
                    answered_at[row] = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start);
            return w.pending_probes() == 0;
        },
        5s));
    EXPECT_LE(heartbeat.longest_stall(), test::ui_stall_limit);

    // The time limits are what proves that the probes overlap. Rows 3, 5 and 6 each use up the 1 s
    // limit; one after another they would finish near 1, 2 and 3 s, but all three must be done by
    // 1.4 s. The lower bound of 950 ms leaves a little room for timer inaccuracy.
    const struct {
        int row;
        QStringList texts;
        std::chrono::milliseconds at_least, at_most;
    } rows[] = {
        {0, {"💡", "Kettle", "P110", "127.0.0.21", "Connected", ""}, 0ms, 500ms},
        {1, {"💡", "Nowhere", "L530", "", "No IP", ""}, 0ms, 500ms},
        {2, {"💡", "Bilinmiyor", "N/A", "127.0.0.97", "Connection Error", ""}, 0ms, 500ms},
        {3, {"💡", "Silent", "N/A", "127.0.0.98", "Connection Error", ""}, 950ms, 1400ms},
        {4, {"💡", "Named", "N/A", "lamp.local", "Connection Error", ""}, 0ms, 500ms},
        // Probed beside the other silent host, not after it.
        {5, {"💡", "Also silent", "N/A", "127.0.0.96", "Connection Error", ""}, 950ms, 1400ms},
        // A host that takes the connection is not yet a device that answers.
        {6, {"💡", "Fan", "N/A", "127.0.0.95", "Connection Error", ""}, 950ms, 1400ms},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.row);
        EXPECT_EQ(row_texts(w.device_tree, row.row), row.texts);
        EXPECT_GE(answered_at[row.row], row.at_least);
        EXPECT_LE(answered_at[row.row], row.at_most);
    }
    // The probe asks a plain question and never logs in: the device saw no request of a session.
    EXPECT_TRUE(sim_.requests("127.0.0.21").empty());
}

// A refresh while probes are out: the older answers never land in the new rows.
TEST_F(DeviceManager, ProbesOfAnEarlierRefreshAreDropped) {
    // The first refresh probes the silent host in row 0 and the lamp in row 1; the second has them
    // the other way round. If old answers were matched by row, the late failure of the silent host
    // would land on the lamp's row.
    test::SilentHost silent("127.0.0.98", sim_.port());
    write_config(Json{{"device_ips", {"127.0.0.98", "127.0.0.11"}}});
    auto& w = open();
    // Replaces the list in memory without touching the files, so the second refresh shows the same
    // two devices in swapped order while the probes of the first are still out.
    w.saved_devices = {record("127.0.0.11", "Desk Lamp", "L530"),
                       record("127.0.0.98", "Silent", "L530")};
    w.refresh_device_list();
    // The silent host needs about 1 s in either round, so by the time no probe is pending the
    // stale answer has had its chance to do damage.
    settle(w);
    EXPECT_EQ(w.device_tree->topLevelItem(0)->text(4), "Connected");
    EXPECT_EQ(w.device_tree->topLevelItem(1)->text(4), "Connection Error");
}

TEST_F(DeviceManager, ScanThatFindsNothingWarns) {
    write_config(Json::object());
    auto& w = open(options("127.0.1")); // no simulated device in 127.0.1.x
    // Has to exist before the scan starts: the warning is modal, and something must be ready to
    // press its button from inside the box's own event loop.
    ModalBoxAnswerer answer;
    scan(w);
    const auto box = answer.wait();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->title, "Result");
    EXPECT_EQ(box->text, "❌ No Tapo devices found.\n\nSystem automatically performs full scan when "
                         "ARP table is empty.");
    EXPECT_TRUE(visible_windows_titled("🎉 Found Devices").empty());
    // The window has to be ready for another scan after an empty one: button text, enabled state,
    // progress bar and label are all back to where they were before the click.
    EXPECT_EQ(w.discover_btn->text(), "🔍 Scan Network");
    EXPECT_TRUE(w.discover_btn->isEnabled());
    EXPECT_FALSE(w.progress_bar->isVisible());
    EXPECT_EQ(w.progress_label->text(), "");
}

TEST_F(DeviceManager, ScanShowsProgressThenResults) {
    // At Wi-Fi speed: on loopback the refused addresses go by faster than the texts are sampled.
    sim_.set_latency("127.0.0.11", {80, 300});
    sim_.set_latency("127.0.0.21", {80, 300});
    write_config(Json::object());
    auto& w = open();
    w.discover_btn->click();
    // Checked straight after the click, with no wait between: the button is blocked before control
    // returns to the event loop, so a second click cannot start another scan.
    EXPECT_EQ(w.discover_btn->text(), "Scanning...");
    EXPECT_FALSE(w.discover_btn->isEnabled());
    EXPECT_EQ(w.progress_label->text(), "🔍 Scanning network for Tapo devices...");
    EXPECT_TRUE(w.progress_bar->isVisible());
    QStringList details;
    ASSERT_TRUE(wait_until(
        [&] {
            // Stores a text only when it differs from the last one stored, so the list stays short
            // and its order shows the progress. The emptiness check comes first because back() on
            // an empty list is not allowed.
            if (details.isEmpty() || details.back() != w.progress_detail->text())
                details << w.progress_detail->text();
            return !w.is_scanning();
        },
        30s));
    // Reports arrive faster than this loop samples them; check the form and the end.
    EXPECT_TRUE(details.contains("✅ Scan completed")) << details.join("|").toStdString();
    // The pattern is anchored at both ends, so it accepts a whole line such as "🔍 Testing
    // 127.0.0.11... (11/254)" and nothing longer. 254 is the number of addresses from .1 to .254.
    // Finding one such line is enough, since polling misses many.
    EXPECT_FALSE(
        details.filter(QRegularExpression(R"(^🔍 Testing 127\.0\.0\.\d+\.\.\. \(\d+/254\)$)"))
            .isEmpty())
        << details.join("|").toStdString();

    ASSERT_TRUE(w.discovery_results_window);
    auto* results = w.discovery_results_window.data();
    EXPECT_EQ(results->windowTitle(), "🎉 Found Devices");
    EXPECT_EQ(results->title_label->text(), "🎉 2 Tapo Devices Found!");
    ASSERT_EQ(results->tree->topLevelItemCount(), 2);
    EXPECT_EQ(row_texts(results->tree, 0),
              (QStringList{"🎨", "☐", "Desk Lamp", "L530", "127.0.0.11", "Off"}));
    EXPECT_EQ(row_texts(results->tree, 1),
              (QStringList{"💡", "☐", "Kettle", "P110", "127.0.0.21", "On"}));

    // A second scan with results replaces the open results window.
    QPointer<DiscoveryResultsWindow> first = results;
    scan(w);
    // The old window may be gone or just hidden, depending on when Qt deletes it, so either state
    // ends the wait.
    ASSERT_TRUE(wait_until([&] { return !first || !first->isVisible(); }));
    ASSERT_TRUE(w.discovery_results_window);
    EXPECT_NE(w.discovery_results_window.data(), first.data());
    EXPECT_EQ(visible_windows_titled("🎉 Found Devices").size(), 1u);
}

TEST_F(DeviceManager, AddSelectedRules) {
    write_config(Json{{"device_ips", {"127.0.0.11"}}, {"device_names", {"Desk Lamp (L530)"}}});
    // The saved name differs from the "Desk Lamp" the device reports, so the comparison after
    // adding shows whether a scan overwrites a name the user chose.
    const auto saved_desk = record("127.0.0.11", "My own name", "L530");
    write_saved({saved_desk});
    auto& w = open();
    // Hands the results straight to the function that runs at the end of a scan. The devices can
    // thus carry chosen identifiers, and no network is involved.
    w._discovery_completed({DiscoveredDevice{"127.0.0.11",
                                             "L530",
                                             "Desk Lamp",
                                             "L530",
                                             true,
                                             false,
                                             "50-91-E3-00-00-11",
                                             {},
                                             {},
                                             "bulb"},
                            DiscoveredDevice{"127.0.0.21",
                                             "P110",
                                             "Kettle",
                                             "P110",
                                             false,
                                             true,
                                             "50-91-E3-00-00-21",
                                             {},
                                             {},
                                             "plug"}});
    auto* results = w.discovery_results_window.data();
    ASSERT_TRUE(results);

    { // Nothing ticked: a warning, and the window stays.
        // Each step has its own answerer in its own block, so boxes from one step cannot be taken
        // for those of the next.
        ModalBoxAnswerer answer;
        results->add_selected_btn->click();
        const auto box = answer.wait();
        ASSERT_TRUE(box);
        EXPECT_EQ(box->title, "Warning");
        EXPECT_EQ(box->text, "Please select at least one device.");
        EXPECT_TRUE(results->isVisible());
    }
    // A double click ticks the first selected row (not the row under the pointer).
    results->tree->topLevelItem(0)->setSelected(true);
    results->toggle_first_selected();
    EXPECT_EQ(results->tree->topLevelItem(0)->text(1), "☑");
    results->toggle_first_selected();
    EXPECT_EQ(results->tree->topLevelItem(0)->text(1), "☐");
    // The third toggle leaves the row ticked, after the first two showed on and off; the next step
    // adds exactly this device.
    results->toggle_first_selected();

    { // Only the already-saved device ticked: its record stays (it learns its MAC), still passed
      // on and counted.
        ModalBoxAnswerer answer;
        results->add_selected_btn->click();
        const auto box = answer.wait();
        ASSERT_TRUE(box);
        EXPECT_EQ(box->title, "Success");
        EXPECT_EQ(box->text, "✅ 1 devices added and synced to main app!");
        // The expected record is the old one with just the MAC filled in: the name stays "My own
        // name" although the scan reported "Desk Lamp".
        auto identified = saved_desk;
        identified["mac"] = "50-91-E3-00-00-11";
        EXPECT_EQ(load_saved_devices(saved_path()), std::vector<Json>{identified});
        const auto config = read_json_object(config_path());
        // The address was configured without MAC: that entry gets the MAC, no second entry.
        EXPECT_EQ(config["device_ips"], Json({"127.0.0.11"}));
        EXPECT_EQ(config["device_macs"], Json({"50-91-E3-00-00-11"}));
        // The results window removes itself after a successful add. The deletion may need another
        // turn of the event loop, so it is awaited, and the local results pointer must not be used
        // after this.
        EXPECT_TRUE(wait_until([&] { return !w.discovery_results_window; }));
    }

    // Select All then add: the new device joins the saved list, the count is of ticked rows.
    w._discovery_completed({DiscoveredDevice{"127.0.0.11",
                                             "L530",
                                             "Desk Lamp",
                                             "L530",
                                             true,
                                             false,
                                             "50-91-E3-00-00-11",
                                             {},
                                             {},
                                             "bulb"},
                            DiscoveredDevice{"127.0.0.21",
                                             "P110",
                                             "Kettle",
                                             "P110",
                                             false,
                                             true,
                                             "50-91-E3-00-00-21",
                                             {},
                                             {},
                                             "plug"}});
    ASSERT_TRUE(w.discovery_results_window);
    // Ticks both rows although one device is already saved. The message therefore says 2, while
    // the saved list grows from one record to two.
    w.discovery_results_window->select_all_btn->click();
    ModalBoxAnswerer answer;
    w.discovery_results_window->add_selected_btn->click();
    const auto box = answer.wait();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text, "✅ 2 devices added and synced to main app!");
    const auto saved = load_saved_devices(saved_path());
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[1]["nickname"], "Kettle");
    EXPECT_EQ(saved[1]["mac"], "50-91-E3-00-00-21");
    EXPECT_EQ(w.device_tree->topLevelItemCount(), 2);
    // The lamp keeps the entry it had and the kettle is appended behind it with its model in
    // brackets, the form in which config.json stores names.
    EXPECT_EQ(read_json_object(config_path())["device_names"],
              Json({"Desk Lamp (L530)", "Kettle (P110)"}));
}

TEST_F(DeviceManager, ContextMenuFollowsTheSelectionNotThePointer) {
    write_config(Json{{"device_ips", {"127.0.0.11", "127.0.0.21"}},
                      {"device_names", {"Desk Lamp (L530)", "Kettle (P110)"}}});
    auto& w = open();
    auto* viewport = w.device_tree->viewport();
    // The rectangle is in viewport coordinates, which is why the clicks below go to the viewport
    // and not to the tree itself.
    const QPoint second_row =
        w.device_tree->visualItemRect(w.device_tree->topLevelItem(1)).center();

    QTest::mouseClick(viewport, Qt::RightButton, {}, second_row);
    EXPECT_FALSE(w.context_menu->isVisible()) << "no row selected, no menu";
    EXPECT_TRUE(w.device_tree->selectedItems().isEmpty()) << "a right click does not select";

    // Row 1 is selected first and is also the one under the pointer, yet the boxes further down
    // speak of the lamp in row 0. Neither the order of selection nor the pointer decides which
    // device the menu acts on.
    w.device_tree->topLevelItem(1)->setSelected(true);
    w.device_tree->topLevelItem(0)->setSelected(true);
    QTest::mouseClick(viewport, Qt::RightButton, {}, second_row);
    EXPECT_TRUE(w.context_menu->isVisible());
    EXPECT_EQ(w.device_tree->selectedItems().size(), 2);
    // trigger() runs an action without the menu being open, so the popup is put away before the
    // boxes appear.
    w.context_menu->hide();

    ModalBoxAnswerer answer;
    w.context_menu->actions().at(0)->trigger(); // "🔍 Test"
    // One Test gives two boxes: an announcement, then the result once the device has replied. The
    // second comes later from background work, hence the wait.
    ASSERT_TRUE(wait_until([&] { return answer.boxes().size() == 2; }, 10s));
    EXPECT_EQ(answer.boxes()[0].title, "Test");
    EXPECT_EQ(answer.boxes()[0].text, "🔍 Desk Lamp (127.0.0.11) test ediliyor...");
    EXPECT_EQ(answer.boxes()[1].text, "✅ L530 - Desk Lamp (127.0.0.11)");
    QStringList labels;
    // A separator is an action too, with an empty text, which accounts for the "" between Edit and
    // Delete.
    for (auto* action : w.context_menu->actions())
        labels << action->text();
    EXPECT_EQ(labels, (QStringList{"🔍 Test", "✏️ Edit", "", "🗑️ Delete"}));
}

// The rows run one after another on the same window and files. The two that must write nothing
// have to stay in front: config.json's inode is taken once, before the first row, and a later row
// that stores a name may replace that file.
TEST_F(DeviceManager, Rename) {
    const struct {
        const char* name;
        bool accept;
        const char* typed;
        const char* stored; // nullptr: nothing changes, nothing written
    } table[] = {
        {"Cancelled", false, "Other", nullptr},
        {"EmptyAnswer", true, "", nullptr},
        {"BlanksKept", true, "  Reading Lamp  ", "  Reading Lamp  "},
        {"Turkish", true, "Çalışma Işığı", "Çalışma Işığı"},
    };
    write_config(Json{{"device_ips", {"127.0.0.11"}}, {"device_names", {"Desk Lamp (L530)"}}});
    write_saved({record("127.0.0.11", "Desk Lamp", "L530")});
    const auto config_inode = inode_of(config_path());
    auto& w = open();
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        const auto before = load_saved_devices(saved_path());
        // Taken anew for each row, unlike the config inode, because an accepted rename in an
        // earlier row may have replaced the file.
        const auto saved_inode = inode_of(saved_path());
        w.device_tree->topLevelItem(0)->setSelected(true);
        QString prompt, initial;
        // Must be set up before edit_selected_device(), which does not return until the dialog is
        // closed. Its timer fires inside the dialog's event loop and plays the user there.
        NextModal<QInputDialog> answer([&](QInputDialog& dialog) {
            // Prompt and starting text are copied before setTextValue() replaces the latter; once
            // the call returns the dialog can no longer be asked.
            prompt = dialog.labelText();
            initial = dialog.textValue();
            dialog.setTextValue(row.typed);
            row.accept ? dialog.accept() : dialog.reject();
        });
        w.edit_selected_device();
        EXPECT_TRUE(answer.done());
        EXPECT_EQ(prompt, "New name:");
        EXPECT_EQ(initial.toStdString(), before[0]["nickname"].get<std::string>());
        if (!row.stored) {
            EXPECT_EQ(inode_of(saved_path()), saved_inode);
            EXPECT_EQ(inode_of(config_path()), config_inode);
            EXPECT_EQ(w.saved_devices, before);
            continue;
        }
        EXPECT_EQ(load_saved_devices(saved_path())[0]["nickname"], row.stored);
        EXPECT_EQ(w.device_tree->topLevelItem(0)->text(1), QString::fromUtf8(row.stored));
        // The main app's entry takes the name too.
        const auto config = read_json_object(config_path());
        EXPECT_EQ(config["device_ips"], Json({"127.0.0.11"}));
        // Blanks around the name survive here too: "  Reading Lamp  " becomes "  Reading Lamp
        // (L530)", with the name's two trailing blanks followed by the one before the bracket.
        EXPECT_EQ(config["device_names"], Json({std::string(row.stored) + " (L530)"}));
        // The alias is filed under the address because this config.json knows no MAC for the lamp.
        EXPECT_EQ(config["device_aliases"], Json({{"127.0.0.11", row.stored}}));
    }
}

// The card in the main window shows the new name after the reload; the device keeps its own
// nickname. A damaged config.json renames nothing and says why.
TEST_F(DeviceManager, RenameReachesTheMainWindowCard) {
    // The MAC comes from the simulator, so the entry in config.json matches the one the device
    // itself reports when the main window loads it.
    const std::string kettle_mac = sim_.device_info("127.0.0.21")["mac"];
    write_config(Json{{"device_ips", {"127.0.0.11", "127.0.0.21"}},
                      {"device_names", {"Desk Lamp (L530)", "Kettle (P110)"}},
                      {"device_macs", {nullptr, kettle_mac}}});
    save_credentials(test::test_account.username, test::test_account.password, config_path());
    write_saved(
        {record("127.0.0.11", "Desk Lamp", "L530"), record("127.0.0.21", "Kettle", "P110")});
    test::Window main_window(test::window_options(
        app_dir_.config_path(), test::sim_controllers(sim_, app_dir_.config_path())));
    // Looks the card up anew at each call instead of keeping a pointer, since a reload can replace
    // the cards. While there is no card the name is empty, so a wait just goes on.
    const auto card_name = [&](const std::string& ip) {
        const auto* card = test::card_of(main_window.root(), ip);
        return card ? card->plain_name() : QString();
    };
    ASSERT_TRUE(test::load_devices(main_window.gui()));
    ASSERT_EQ(card_name("127.0.0.21"), "Kettle");
    auto& w = open();
    // open() passes no parent, so the link to the main window is set by hand. Without it a rename
    // would change the files but ask no one to reload.
    w.parent_gui = &main_window.gui();
    // Clears the selection first, because a row left selected by an earlier rename would make it
    // unclear which device is meant.
    const auto rename_row = [&](int row, const char* name) {
        w.device_tree->clearSelection();
        w.device_tree->topLevelItem(row)->setSelected(true);
        NextModal<QInputDialog> answer([&](QInputDialog& dialog) {
            dialog.setTextValue(name);
            dialog.accept();
        });
        w.edit_selected_device();
    };
    rename_row(1, "Tea Kettle");
    ASSERT_TRUE(wait_until([&] { return card_name("127.0.0.21") == "Tea Kettle"; }, 10s));
    EXPECT_TRUE(sim_.requests("127.0.0.21", "set_device_info").empty())
        << "the device keeps its own name";
    const auto config = read_json_object(config_path());
    EXPECT_EQ(config["device_names"], Json({"Desk Lamp (L530)", "Tea Kettle (P110)"}));
    // This device has a known MAC, so the alias is filed under the MAC in the form mac_key() gives
    // it, not under the address.
    EXPECT_EQ(config["device_aliases"], Json({{mac_key(kettle_mac), "Tea Kettle"}}));

    // The file is damaged after both windows have loaded, so the rename is the step that meets it.
    // The answerer is created afterwards and sees no earlier box.
    test::write_bytes(config_path(), "{ damaged");
    ModalBoxAnswerer box;
    rename_row(0, "Reading Lamp");
    ASSERT_TRUE(box.wait());
    EXPECT_EQ(box.boxes().back().title, "Error");
    EXPECT_TRUE(box.boxes().back().text.startsWith("❌ Config update error: "));
    // A failed config update also holds back the saved list. If one file took the new name and the
    // other did not, the two would disagree about the same device.
    EXPECT_EQ(load_saved_devices(saved_path())[0]["nickname"], "Desk Lamp");
}

// "Sync with Config" says what happened: done, or why it could not be.
TEST_F(DeviceManager, SyncWithConfigSaysWhatHappened) {
    const struct {
        const char* name;
        const char* config;
        const char* title;
        const char* text_start;
    } table[] = {
        {"Synchronised", R"j({"device_ips":["127.0.0.11"]})j", "Sync",
         "✅ Synchronization with main config completed!"},
        {"ConfigUnreadable", "{ damaged", "Error", "❌ Synchronization with main config failed:\n"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // The window opens on a harmless config.json, and the one under test is put in place
        // afterwards. The box that appears therefore comes from the button and not from the
        // synchronisation at opening.
        write_config(Json::object());
        auto& w = open();
        test::write_bytes(config_path(), row.config);
        ModalBoxAnswerer answer;
        w.sync_btn->click();
        const auto box = answer.wait();
        ASSERT_TRUE(box);
        EXPECT_EQ(box->title, row.title);
        EXPECT_TRUE(box->text.startsWith(QString::fromUtf8(row.text_start)))
            << box->text.toStdString();
        // Frees the window before the next row opens its own, as open() would otherwise overwrite
        // the pointer to it.
        delete window_.data();
    }
}

TEST_F(DeviceManager, DeleteAsksAndReloadsTheMainWindow) {
    write_config(Json{{"device_ips", {"127.0.0.11", "127.0.0.21"}},
                      {"device_names", {"Desk Lamp (L530)", "Kettle (P110)"}},
                      {"device_macs", {"M11", "M21"}}});
    test::Window main_window(test::window_options(
        app_dir_.config_path(), test::sim_controllers(sim_, app_dir_.config_path())));
    auto& w = open();
    w.parent_gui = &main_window.gui();
    w.device_tree->topLevelItem(0)->setSelected(true);
    // Taken after open(), because opening writes the two configured devices into the saved list
    // and so creates the file.
    const auto saved_inode = inode_of(saved_path());
    {
        // The first round answers No. Asking must not change anything: both records stay in memory
        // and the saved file is the same file as before.
        ModalBoxAnswerer answer(QMessageBox::No);
        w.delete_selected_device();
        const auto box = answer.wait();
        ASSERT_TRUE(box);
        EXPECT_EQ(box->title, "Delete");
        EXPECT_EQ(box->text,
                  "Are you sure you want to delete 'Desk Lamp'?\n\nThis will also remove "
                  "the device from the main app.");
        EXPECT_EQ(w.saved_devices.size(), 2u);
        EXPECT_EQ(inode_of(saved_path()), saved_inode);
    }
    // The status line is the visible sign that the main window has begun its reload; the manager
    // itself gives no such signal.
    const auto reloading = [&] { return main_status_text() == "Reloading devices..."; };
    ModalBoxAnswerer answer(QMessageBox::Yes);
    w.delete_selected_device();
    // No wait is needed here: the question and the confirmation are both modal, so both have been
    // answered by the time delete_selected_device() returns.
    ASSERT_EQ(answer.boxes().size(), 2u);
    EXPECT_EQ(answer.boxes()[1].title, "Success");
    EXPECT_EQ(answer.boxes()[1].text, "✅ Device also removed from main app!");
    EXPECT_EQ(load_saved_devices(saved_path()).size(), 1u);
    EXPECT_EQ(w.device_tree->topLevelItemCount(), 1);
    const auto config = read_json_object(config_path());
    EXPECT_EQ(config["device_ips"], Json({"127.0.0.21"}));
    // config.json keeps its addresses and MACs as parallel lists. Deleting the lamp has to take
    // the same position out of each; were M11 left behind, the kettle would be paired with the
    // lamp's MAC.
    EXPECT_EQ(config["device_macs"], Json({"M21"}));
    // The main window reloads from the already written file, 100 ms after the request.
    ASSERT_TRUE(wait_until(reloading));
}

TEST_F(DeviceManager, ParentReloadIsScheduledAHundredMillisecondsAhead) {
    write_config(Json::object());
    test::Window main_window(test::window_options(
        app_dir_.config_path(), test::sim_controllers(sim_, app_dir_.config_path())));
    auto& w = open();
    test::LogCapture log;
    // Without a main window the call leaves a log line and does nothing else, so the manager also
    // works on its own.
    w._refresh_parent_gui();
    EXPECT_TRUE(log.contains("⚠️ Main GUI reference not found, manual refresh may be needed"));

    w.parent_gui = &main_window.gui();
    const auto reloading = [&] { return main_status_text() == "Reloading devices..."; };
    const auto start = std::chrono::steady_clock::now();
    w._refresh_parent_gui();
    // Right after the call nothing has happened yet: the reload waits in a timer, which can run
    // only once the event loop gets its turn.
    EXPECT_FALSE(reloading());
    ASSERT_TRUE(wait_until(reloading));
    const auto took = std::chrono::steady_clock::now() - start;
    // The nominal delay is 100 ms. 95 ms leaves room for a timer that fires slightly early, and
    // 600 ms for a busy machine.
    EXPECT_GE(took, 95ms);
    EXPECT_LE(took, 600ms);
}

TEST_F(DeviceManager, ManualAddThroughTheManager) {
    write_config(Json{{"device_ips", {"127.0.0.11"}}, {"device_names", {"Desk Lamp (L530)"}}});
    auto& w = open();
    // Plays one complete manual add and returns the final box as "title: text", or "no box". Two
    // helpers are needed because NextModal drives the add dialog while ModalBoxAnswerer deals with
    // the message box that follows it.
    const auto add_at = [&](const char* ip, const char* name) {
        NextModal<ManualAddDialog> drive([ip, name](ManualAddDialog& dialog) {
            dialog.ip_entry->setText(ip);
            dialog.test_btn->click();
            // Waits inside the dialog's own event loop, which keeps the connection test moving.
            // The name is typed after the test has ended, so whatever the test may fill in cannot
            // replace it.
            wait_until([&] { return !dialog.test_running(); }, 10s);
            dialog.name_entry->setText(name);
            if (dialog.add_btn->isEnabled())
                dialog.add_btn->click();
            else
                dialog.cancel_btn->click();
        });
        ModalBoxAnswerer answer;
        w.manual_add_device();
        EXPECT_TRUE(drive.done());
        const auto box = answer.wait();
        return box ? box->title + ": " + box->text : QString("no box");
    };
    // The device answers the test, but its address is already listed. The warning names the saved
    // record and the list stays at one entry.
    EXPECT_EQ(add_at("127.0.0.11", ""), "Warning: Device already exists in list: Desk Lamp");
    EXPECT_EQ(w.saved_devices.size(), 1u);
    EXPECT_EQ(add_at("127.0.0.77", ""), "Info: Device add cancelled.");
    // Blanks around the address and the name are cut off here, unlike in the rename dialog, which
    // keeps them.
    EXPECT_EQ(add_at(" 127.0.0.21 ", " Kitchen Kettle "),
              "Success: ✅ Kitchen Kettle added and synced to main app!");
    const auto saved = load_saved_devices(saved_path());
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[1]["ip"], "127.0.0.21");
    EXPECT_EQ(saved[1]["nickname"], "Kitchen Kettle");
    // The kind comes from what the device answered, so a plug is not stored as a bulb like the
    // default placeholder.
    EXPECT_EQ(saved[1]["device_type"], "plug");
    const auto config = read_json_object(config_path());
    EXPECT_EQ(config["device_ips"], Json({"127.0.0.11", "127.0.0.21"}));
    EXPECT_EQ(config["device_names"], Json({"Desk Lamp (L530)", "Kitchen Kettle (P110)"}));
}

TEST_F(DeviceManager, ClosingDuringAScanShowsNothingAfterwards) {
    write_config(Json::object());
    // Slows down one device so that the scan is still running when the window is closed.
    sim_.set_delay("127.0.0.11", 300);
    int closed = 0;
    // The callback counts its calls and then throws, to show that a failing owner neither stops
    // the window from closing nor goes unnoticed: the error ends up in the log.
    auto& w = open(options(), [&] {
        ++closed;
        throw std::runtime_error("callback failure");
    });
    test::LogCapture log;
    ModalBoxAnswerer answer;
    w.discover_btn->click();
    // Waits for the first progress text, which proves that the scan is really under way and not
    // just requested.
    ASSERT_TRUE(wait_until([&] { return !w.progress_detail->text().isEmpty(); }));
    w.close_btn->click();
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(log.contains("Error in close callback: callback failure"));
    ASSERT_TRUE(wait_until([&] {
        // Qt does not carry out deferred deletions in every nested event loop, so they are asked
        // for explicitly. Once window_ is null, the reference w is dangling and must not be used
        // again.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return !window_;
    })) << "the window is destroyed";
    // Long enough for the scan to end and post its results.
    wait_until([] { return false; }, 4s);
    // Results that arrive after the window is gone must be discarded, so neither a "nothing found"
    // warning nor a results window may appear.
    EXPECT_TRUE(answer.boxes().empty());
    EXPECT_TRUE(visible_windows_titled("🎉 Found Devices").empty());
}

// "🔍 Test" checks the device as the manual add dialog does, off the UI thread, then shows what
// answered and updates that row's status.
TEST_F(DeviceManager, TestChecksTheDeviceAndUpdatesItsRow) {
    sim_.set_delay("127.0.0.21", 300); // a bulb over Wi-Fi, not a loopback one
    write_config(Json{{"device_ips", {"127.0.0.11", "127.0.0.21", "127.0.0.97"}},
                      {"device_names", {"Desk Lamp (L530)", "Kettle (L530)", "Gone (L530)"}}});
    // The shared settings allow 600 ms for the handshake and 500 ms for the device information. At
    // 300 ms per exchange two exchanges would already use up the first, so this test raises both
    // limits.
    auto o = options();
    // Room for a handshake of several 300 ms exchanges.
    o.discovery_settings.handle_timeout = 3s;
    o.discovery_settings.info_timeout = 2s;
    auto& w = open(std::move(o));
    // Lets the opening probes finish first; one that came in late could write a status over the
    // one that Test sets.
    settle(w);
    const struct {
        int row;
        const char* ip;
        const char* asking;
        const char* answer;
        QMessageBox::Icon icon;
        const char* status;
        QStringList shown; // icon, name, model afterwards
    } cases[] = {
        {0,
         "127.0.0.11",
         "🔍 Desk Lamp (127.0.0.11) test ediliyor...",
         "✅ L530 - Desk Lamp (127.0.0.11)",
         QMessageBox::Information,
         "Connected",
         {"🎨", "Desk Lamp", "L530"}},
        // The placeholder says colour bulb L530; the device says what it is, and from now on so
        // does the list (under the name the user gave it).
        {1,
         "127.0.0.21",
         "🔍 Kettle (127.0.0.21) test ediliyor...",
         "✅ P110 - Kettle (127.0.0.21)",
         QMessageBox::Information,
         "Connected",
         {"💡", "Kettle", "P110"}},
        {2,
         "127.0.0.97",
         "🔍 Gone (127.0.0.97) test ediliyor...",
         "❌ Connection error: No Tapo device found at IP 127.0.0.97",
         QMessageBox::Warning,
         "Connection Error",
         {"🎨", "Gone", "L530"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        w.device_tree->clearSelection();
        w.device_tree->topLevelItem(c.row)->setSelected(true);
        // Puts in a text the program does not use, so the status checked afterwards must have been
        // written by this Test and cannot be left over from the opening probe.
        w.device_tree->topLevelItem(c.row)->setText(4, "stale");
        // Tells devices of the simulator from the dead address by the status expected for them.
        // The simulator's request log is consulted just for the former. Wrapping one side in
        // std::string compares the characters, not the pointers.
        const bool simulated = c.status == std::string("Connected");
        const auto requests_before = simulated ? sim_.requests(c.ip).size() : 0;
        ModalBoxAnswerer answer;
        UiHeartbeat heartbeat;
        w.test_selected_device();
        // test_selected_device() leaves the check to background work, so the second box is
        // awaited. The heartbeat measures that the window kept reacting meanwhile, even with the
        // slowed plug.
        ASSERT_TRUE(wait_until([&] { return answer.boxes().size() == 2; }, 10s));
        EXPECT_LE(heartbeat.longest_stall(), test::ui_stall_limit);
        EXPECT_EQ(answer.boxes()[0].title, "Test");
        EXPECT_EQ(answer.boxes()[0].text, QString::fromUtf8(c.asking));
        EXPECT_EQ(answer.boxes()[1].title, "Test");
        EXPECT_EQ(answer.boxes()[1].text, QString::fromUtf8(c.answer));
        EXPECT_EQ(answer.boxes()[1].icon, c.icon);
        EXPECT_EQ(w.device_tree->topLevelItem(c.row)->text(4), c.status);
        EXPECT_EQ(row_texts(w.device_tree, c.row).mid(0, 3), c.shown);
        const auto saved = load_saved_devices(saved_path());
        ASSERT_GT(saved.size(), static_cast<std::size_t>(c.row));
        // The model must be corrected in the file too: for the kettle it was L530 from config.json
        // and is P110 once the device has answered.
        EXPECT_EQ(QString::fromStdString(saved[c.row]["model"].get<std::string>()), c.shown[2]);
        // The count is back to zero by the time the result is shown, so a finished Test leaves
        // nothing pending.
        EXPECT_EQ(w.running_tests(), 0);
        if (simulated) {
            EXPECT_GT(sim_.requests(c.ip).size(), requests_before) << "the device was asked";
        }
    }
}

// A device that takes connections but refuses the sign-in: its row names why, from what the main
// window's controller met, and a Test says it in the same words.
// The account's password changed in the Tapo app: a scan lists the devices that refused it and
// says why, ticks none of them by itself, and a device the user ticks is asked once more.
TEST_F(DeviceManager, ScanListsTheDevicesThatRefusedTheSignIn) {
    write_config(Json::object());
    // open() signs in with a fixed password, so this window is built directly with another one. It
    // is still stored in window_, which leaves the clean-up to the fixture.
    window_ = new DeviceManagerWindow(nullptr, {test::test_account.username, "an old password"}, {},
                                      options());
    window_->show();
    auto& w = *window_;
    scan(w);
    ASSERT_TRUE(w.discovery_results_window);
    auto* results = w.discovery_results_window.data();
    ASSERT_EQ(results->tree->topLevelItemCount(), 2);
    for (int row = 0; row < 2; ++row) {
        const auto texts = row_texts(results->tree, row);
        // Skips the icon in column 0. Name and model show their fallback texts because a device
        // that refuses the sign-in does not tell them; the address is known from the sweep.
        EXPECT_EQ(texts.mid(1),
                  (QStringList{"☐", "Bilinmiyor", "N/A", row == 0 ? "127.0.0.11" : "127.0.0.21",
                               "Wrong Password"}))
            << texts.join("|").toStdString();
        EXPECT_THAT(results->tree->topLevelItem(row)
                        ->toolTip(DiscoveryResultsWindow::status_column)
                        .toStdString(),
                    testing::HasSubstr("current e-mail and password"));
    }
    // The scan has already made login attempts, so the count is taken now and compared as a
    // difference later.
    const auto logins_before = sim_.login_counts("127.0.0.11").attempts;
    // Select All passes over the refused devices. Ticking them takes a deliberate click on the
    // row, so a bulk add does not set off further logins with a password already rejected.
    results->select_all();
    EXPECT_TRUE(results->ticked_devices().empty());

    // Ticked by the user: one more login, refused again, so nothing is added.
    results->toggle_tick(results->tree->topLevelItem(0));
    ModalBoxAnswerer answer;
    results->add_selected_btn->click();
    const auto box = answer.wait(10s);
    ASSERT_TRUE(box);
    EXPECT_THAT(box->text.toStdString(), testing::HasSubstr("No device was added"));
    // Exactly one more attempt: the device is asked again, since the refusal may have been
    // resolved, but there is no series of retries.
    EXPECT_EQ(sim_.login_counts("127.0.0.11").attempts, logins_before + 1);
    // With an empty config.json nothing created the saved list at opening, so its absence shows
    // that the refused add did not write it either.
    EXPECT_FALSE(fs::exists(saved_path()));
}

TEST_F(DeviceManager, RowsAndTestsNameARefusedSignIn) {
    write_config(Json{{"device_ips", {"127.0.0.11", "127.0.0.21"}},
                      {"device_names", {"Desk Lamp (L530)", "Kettle (P110)"}}});
    save_credentials(test::test_account.username, test::test_account.password,
                     app_dir_.config_path());
    // Copied into local values because the factories below run later, when the main window builds
    // its controller and clients; they capture copies rather than the fixture itself.
    const auto client_options = sim_.client_options();
    const auto path = app_dir_.config_path();
    auto options_of_window = test::window_options(path, [client_options, path] {
        ControllerOptions o;
        // Wraps a real client for the simulator, so the lamp behaves as usual while the call below
        // makes the kettle alone refuse.
        o.client_factory = [client_options](const std::string& u, const std::string& p) {
            auto client =
                std::make_shared<test::RefusingClient>(tapo::Client::create(u, p, client_options));
            client->refuse("127.0.0.21", tapo::Error(tapo::Error::Kind::access_denied,
                                                     "local access refused", 403));
            return client;
        };
        return std::make_shared<LumoraController>(path, o);
    });
    test::Window main_window(std::move(options_of_window));
    {
        ModalBoxAnswerer third_party(QMessageBox::Ok); // the main window explains access off
        ASSERT_TRUE(test::load_devices(main_window.gui()));
        ASSERT_TRUE(third_party.wait());
    }
    auto& w = open();
    w.parent_gui = &main_window.gui();
    // The rows were first built while the manager had no main window. They are built again now
    // that parent_gui is set, because the reason for a refusal comes from that window's
    // controller.
    w.refresh_device_list();
    settle(w);
    // Both devices accept the connection of the status probe. The difference between the rows
    // therefore comes from what the controller met at sign-in, not from reachability.
    EXPECT_EQ(w.device_tree->topLevelItem(0)->text(4), "Connected");
    EXPECT_EQ(w.device_tree->topLevelItem(1)->text(4), "Access Off");

    // The manager's own account is out of date: its Test names the rejected password.
    delete window_.data();
    // This window gets no parent_gui, so the reason it shows can come just from its own Test with
    // the outdated password.
    window_ = new DeviceManagerWindow(nullptr, {test::test_account.username, "an old password"}, {},
                                      options());
    window_->show();
    settle(*window_);
    window_->device_tree->topLevelItem(0)->setSelected(true);
    ModalBoxAnswerer answer;
    window_->test_selected_device();
    ASSERT_TRUE(wait_until([&] { return answer.boxes().size() == 2; }, 10s));
    EXPECT_EQ(answer.boxes()[1].text.toStdString(),
              "❌ Desk Lamp (127.0.0.11)\nWrong Password: the device did not accept the TP-Link "
              "e-mail or password. Enter your TP-Link account's current e-mail and password, or "
              "check that the device belongs to that account.");
    EXPECT_EQ(answer.boxes()[1].icon, QMessageBox::Warning);
    EXPECT_EQ(window_->device_tree->topLevelItem(0)->text(4), "Wrong Password");
}

// saved_devices.json that cannot be parsed may be the only copy of the user's devices: no
// action of the manager writes over it, and each says so in a log line and an error box.
TEST_F(DeviceManager, DamagedSavedListIsNeverWrittenOver) {
    // The text breaks off before the list and the outer object are closed, so it is not valid JSON
    // although a person could still read the device in it.
    const std::string damaged = R"({"devices": [{"ip": "127.0.0.11", "nickname": "Only copy"})";
    const DiscoveredDevice kettle{"127.0.0.21", "P110", "Kettle", "P110", false,
                                  true,         "M21",  {},       {},     "plug"};
    // Each case takes another path that ends in saving the list. An empty function compares as
    // false, which marks the case where opening the window is the whole action.
    const struct {
        const char* name;
        std::function<void(DeviceManagerWindow&)> act; // empty: opening alone
    } cases[] = {
        {"opening", {}},
        {"sync button", [](DeviceManagerWindow& w) { w.sync_and_refresh(); }},
        {"add from a scan",
         [&](DeviceManagerWindow& w) {
             w._discovery_completed({kettle});
             w.discovery_results_window->select_all();
             w.add_selected_devices();
         }},
        {"rename",
         [](DeviceManagerWindow& w) {
             // Row 0 exists although the file is unreadable: opening has put the lamp from
             // config.json into the list in memory, and it is this entry that is renamed.
             w.device_tree->topLevelItem(0)->setSelected(true);
             NextModal<QInputDialog> rename([](QInputDialog& dialog) {
                 dialog.setTextValue("Renamed");
                 dialog.accept();
             });
             w.edit_selected_device();
         }},
        {"delete",
         [](DeviceManagerWindow& w) {
             w.device_tree->topLevelItem(0)->setSelected(true);
             w.delete_selected_device();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_config(Json{{"device_ips", {"127.0.0.11"}}, {"device_names", {"Desk Lamp (L530)"}}});
        // Both files are written afresh for each case, so a change made by one action cannot help
        // or hide the next.
        test::write_bytes(saved_path(), damaged);
        test::LogCapture log;
        // Yes also confirms the question of the delete case, which lets that action go on to the
        // point where it tries to save.
        ModalBoxAnswerer answer(QMessageBox::Yes);
        auto& w = open();
        // Opening synchronises the configured lamp into the list, which cannot be written.
        ASSERT_TRUE(answer.wait());
        // Opening has already produced one error box. The search below starts behind it, so the
        // action must report its own failure: with one box present it looks from the second
        // onward.
        std::size_t seen = 1;
        if (c.act) {
            c.act(w);
            ASSERT_TRUE(wait_until([&] {
                return std::any_of(answer.boxes().begin() + static_cast<std::ptrdiff_t>(seen),
                                   answer.boxes().end(),
                                   [](const auto& box) { return box.title == "Error"; });
            }));
        }
        // Covers all boxes, including those from opening: an action that could not save must not
        // claim success at any point.
        for (const auto& box : answer.boxes()) {
            EXPECT_NE(box.title, "Success");
            EXPECT_NE(box.title, "Sync");
        }
        const auto& error = answer.boxes().back();
        EXPECT_EQ(error.title, "Error");
        EXPECT_TRUE(error.text.startsWith("❌ Could not save device list: "))
            << error.text.toStdString();
        EXPECT_TRUE(error.text.contains("left as it is")) << error.text.toStdString();
        EXPECT_TRUE(log.contains("❌ Could not save device list: "));
        // Compares the raw bytes, since even a rewrite of the same readable content would lose the
        // damaged original.
        EXPECT_EQ(test::read_bytes(saved_path()), damaged);
        delete window_.data();
    }
}

// Makes every file write of this process fail (EFBIG) while it lives: a full disk, as far as
// config.json's writer can tell, even for root.
class FileWritesRefused {
public:
    FileWritesRefused() {
        // Exceeding the file size limit sends this signal, whose default action ends the process.
        // Once it is ignored, the write call fails with an error that the program can report.
        std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // Starts from the current limits so that the hard limit stays as it is. Only the soft one
        // is lowered, and a process may raise that again without special rights, which the
        // destructor relies on.
        rlimit tiny = saved_;
        // A write starting at offset 0 can still put down a single byte; anything beyond fails.
        // The limit applies to the whole process, log and test output files included, so an object
        // of this class should live for a short time.
        tiny.rlim_cur = 1;
        ::setrlimit(RLIMIT_FSIZE, &tiny);
    }
    ~FileWritesRefused() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

private:
    rlimit saved_{};
};

// The "added" and "removed from main app" boxes come only once config.json holds the change;
// when it could not be written an error box says so and neither file changes.
TEST_F(DeviceManager, ConfigWriteFailureIsShownNotSuccess) {
    // Has to be declared ahead of the table and outlive it: the cases keep a pointer from c_str()
    // and not a copy of the text.
    const std::string good_config =
        to_file_text(Json{{"device_ips", {"127.0.0.11", "127.0.0.21"}},
                          {"device_names", {"Desk Lamp (L530)", "Kettle (P110)"}}});
    const DiscoveredDevice strip{"127.0.0.31", "L630", "Strip", "L630", true,
                                 false,        "M31",  {},      {},     "bulb"};
    enum class Action { add, remove };
    // Combines both actions with the ways config.json can fail. A missing file counts as a failure
    // for adding as well: the manager must not create a new one in its place.
    const struct {
        const char* name;
        const char* config; // nullptr: no config.json
        bool writes_refused;
        Action action;
        const char* error_start;
    } cases[] = {
        {"add, config.json not JSON", "{\"device_ips\": [", false, Action::add,
         "❌ Config update error: "},
        {"add, config.json missing", nullptr, false, Action::add, "❌ Config update error: "},
        {"add, write refused", good_config.c_str(), true, Action::add, "❌ Config update error: "},
        {"delete, config.json not JSON", "{\"device_ips\": [", false, Action::remove,
         "❌ Config removal error: "},
        {"delete, write refused", good_config.c_str(), true, Action::remove,
         "❌ Config removal error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the previous case left, so the case without a config.json really starts
        // without one. Removing a file that is not there is no error.
        fs::remove(config_path());
        if (c.config)
            test::write_bytes(config_path(), c.config);
        write_saved({record("127.0.0.11", "Desk Lamp", "L530"),
                     record("127.0.0.21", "Kettle", "P110", false)});
        const auto saved_bytes = test::read_bytes(saved_path());
        auto& w = open();
        // Taken after opening, so it already includes whatever the synchronisation did and
        // isolates the effect of the action.
        const auto list_before = w.saved_devices;

        ModalBoxAnswerer answer(QMessageBox::Yes);
        {
            // Kept in an optional because just some cases need it, and in a block of its own so
            // that the limit is lifted before the results are checked.
            std::optional<FileWritesRefused> refused;
            if (c.writes_refused)
                refused.emplace();
            if (c.action == Action::add) {
                w._discovery_completed({strip});
                w.discovery_results_window->select_all();
                w.add_selected_devices();
            } else {
                w.device_tree->topLevelItem(0)->setSelected(true);
                w.delete_selected_device();
            }
        }
        // The boxes are modal and the actions return after they are answered, so there is nothing
        // left to wait for at this point.
        ASSERT_FALSE(answer.boxes().empty());
        const auto& box = answer.boxes().back();
        EXPECT_EQ(box.title, "Error");
        EXPECT_EQ(box.icon, QMessageBox::Critical);
        EXPECT_TRUE(box.text.startsWith(QString::fromUtf8(c.error_start)))
            << box.text.toStdString();
        for (const auto& seen : answer.boxes())
            EXPECT_NE(seen.title, "Success");
        if (c.config)
            EXPECT_EQ(test::read_bytes(config_path()), c.config);
        else
            EXPECT_FALSE(fs::exists(config_path()));
        // The saved list may change only together with config.json. Were the lamp removed from one
        // file alone, the next synchronisation would bring it back from the other.
        EXPECT_EQ(test::read_bytes(saved_path()), saved_bytes);
        EXPECT_EQ(w.saved_devices, list_before);
        // After a failed add the results window stays open so the selection is not lost. It is
        // deleted here so that the next case begins without it.
        if (w.discovery_results_window)
            delete w.discovery_results_window.data();
        delete window_.data();
    }
}

// A scanned device at an address the start-up wrote without MAC takes over that entry; deleting
// it then removes it for good: from config.json, and from the list at the next synchronisation.
TEST_F(DeviceManager, AddThenDeleteLeavesNoTrace) {
    write_config(Json{{"device_ips", {"127.0.0.11", "127.0.0.21"}},
                      {"device_names", {"Lamp (L530)", "Kettle (P110)"}}});
    auto& w = open();
    // The scanned device has the address of the first entry and brings a MAC that the entry lacks.
    // This makes it the same device, not a second one at the same address.
    w._discovery_completed({DiscoveredDevice{
        "127.0.0.11", "L530", "Desk Lamp", "L530", true, false, "M11", {}, {}, "bulb"}});
    w.discovery_results_window->select_all();
    {
        ModalBoxAnswerer answer;
        w.add_selected_devices();
        ASSERT_TRUE(answer.wait());
        EXPECT_EQ(answer.boxes()[0].text, "✅ 1 devices added and synced to main app!");
    }
    // The entry learns the device's MAC and keeps the user's name.
    EXPECT_EQ(test::read_bytes(config_path()),
              to_file_text(Json{{"device_ips", {"127.0.0.11", "127.0.0.21"}},
                                {"device_names", {"Lamp (L530)", "Kettle (P110)"}},
                                {"device_macs", {"M11", nullptr}}}));
    w.device_tree->topLevelItem(0)->setSelected(true);
    {
        ModalBoxAnswerer answer(QMessageBox::Yes);
        w.delete_selected_device();
        ASSERT_EQ(answer.boxes().size(), 2u);
        EXPECT_EQ(answer.boxes()[1].text, "✅ Device also removed from main app!");
    }
    // The lamp has left all three parallel lists, leaving the kettle with its null MAC, and M11 is
    // noted under removed_device_macs as deliberately deleted.
    const auto config_after = to_file_text(Json{{"device_ips", {"127.0.0.21"}},
                                                {"device_names", {"Kettle (P110)"}},
                                                {"device_macs", {nullptr}},
                                                {"removed_device_macs", {"M11"}}});
    EXPECT_EQ(test::read_bytes(config_path()), config_after);
    delete window_.data();

    // The next opening synchronises: the lamp stays gone.
    ModalBoxAnswerer answer;
    // Opening again runs the synchronisation on the files as they now stand. It has to find them
    // in agreement: one row, one record, config.json byte for byte the same and no box.
    auto& again = open();
    ASSERT_EQ(again.device_tree->topLevelItemCount(), 1);
    EXPECT_EQ(again.device_tree->topLevelItem(0)->text(3), "127.0.0.21");
    ASSERT_EQ(load_saved_devices(saved_path()).size(), 1u);
    EXPECT_EQ(test::read_bytes(config_path()), config_after);
    EXPECT_TRUE(answer.boxes().empty());
}

// Two managers on one folder (two copies of the program): each change is made to the files as
// they are then, so neither loses what the other did meanwhile.
TEST_F(DeviceManager, TwoManagersKeepEachOthersChanges) {
    write_config(Json{{"device_ips", {"127.0.0.11"}}, {"device_names", {"Desk Lamp (L530)"}}});
    auto& first = open();
    // The fixture tracks one window, so the second has its own pointer and is deleted at the end
    // of the test. QPointer itself deletes nothing.
    QPointer<DeviceManagerWindow> second =
        new DeviceManagerWindow(nullptr, {test::test_account.username, "secret"}, {}, options());
    second->_discovery_completed({DiscoveredDevice{
        "127.0.0.21", "P110", "Kettle", "P110", false, true, "M21", {}, {}, "plug"}});
    second->discovery_results_window->select_all();
    {
        ModalBoxAnswerer answer;
        second->add_selected_devices();
        ASSERT_TRUE(answer.wait());
    }
    // The first manager, opened before the kettle came, renames the lamp, then deletes it.
    first.device_tree->topLevelItem(0)->setSelected(true);
    // At this moment the first manager still holds a list of one device. Writing that list out as
    // it is would erase the kettle, so the rename has to be applied to a fresh reading of the
    // file.
    NextModal<QInputDialog> rename([](QInputDialog& dialog) {
        dialog.setTextValue("Reading Lamp");
        dialog.accept();
    });
    first.edit_selected_device();
    auto saved = load_saved_devices(saved_path());
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0]["nickname"], "Reading Lamp");
    EXPECT_EQ(saved[1]["nickname"], "Kettle");
    // After saving, the first manager also takes over what it found in the file, so the kettle it
    // knew nothing about now appears as a second row.
    EXPECT_EQ(first.device_tree->topLevelItemCount(), 2) << "the list shows the file";
    first.device_tree->clearSelection();
    first.device_tree->topLevelItem(0)->setSelected(true);
    {
        ModalBoxAnswerer answer(QMessageBox::Yes);
        first.delete_selected_device();
        ASSERT_EQ(answer.boxes().size(), 2u);
    }
    saved = load_saved_devices(saved_path());
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["ip"], "127.0.0.21");
    const auto config = read_json_object(config_path());
    EXPECT_EQ(config["device_ips"], Json({"127.0.0.21"}));
    // M21 was written by the second manager and survives the deletion made by the first, which had
    // never loaded it.
    EXPECT_EQ(config["device_macs"], Json({"M21"}));
    delete second.data();
}

// The scan on its own: a "smart" scan that fails is repeated in "full" mode with the same
// discovery object and callback. The callback's error is the failure the discovery passes on
// (it ends the scan at that report).
TEST_F(DeviceManager, FailedSmartScanIsRepeatedInFullMode) {
    // A failure counter steers each case. With 1, the first report ends the smart scan and the
    // full one runs through. With 2, the second report, the first of the full scan, fails as well,
    // so the callback is called twice in all. The report count is not compared in the case that
    // completes.
    struct Case {
        const char* name;
        int failing_reports; // the first reports that raise an error
        bool completes;
        std::size_t reports; // how many reports the callback received in all
    } cases[] = {
        {"smart fails, full finds the devices", 1, true, 0},
        {"both fail", 2, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        const TapoDiscovery discovery(test::test_account.username, test::test_account.password,
                                      options().discovery_settings);
        std::vector<std::string> statuses;
        const ProgressCallback progress = [&](int, int, double, const std::string& status) {
            // Stored before the comparison, so the size counts the current report too: for a limit
            // of 1, the first report gives 1 <= 1 and throws, the second gives 2 and passes.
            statuses.push_back(status);
            if (static_cast<int>(statuses.size()) <= c.failing_reports)
                throw std::runtime_error("progress display gone");
        };
        std::optional<std::vector<DiscoveredDevice>> found;
        std::optional<std::string> error;
        boost::asio::io_context loop;
        // The scan works with the local discovery and progress objects, which therefore have to
        // live until loop.run() returns. use_future turns an exception from the coroutine into one
        // that get() throws again.
        auto future = boost::asio::co_spawn(loop, scan_with_fallback(discovery, progress),
                                            boost::asio::use_future);
        // Returns when no work is left, so the future is ready afterwards and get() does not block
        // this single thread.
        loop.run();
        try {
            found = future.get();
        } catch (const std::exception& e) {
            error = e.what();
        }

        EXPECT_TRUE(log.contains("❌ Professional discovery error: progress display gone"));
        EXPECT_TRUE(log.contains("🔄 Trying full network scan..."));
        ASSERT_FALSE(statuses.empty());
        // The neighbour table is empty, so the smart scan sweeps the network from its first
        // address, and that is the report that fails.
        EXPECT_EQ(statuses.front(), "Testing 127.0.0.1...");
        if (c.completes) {
            EXPECT_FALSE(error);
            ASSERT_TRUE(found);
            std::set<std::string> ips;
            for (const auto& d : *found)
                ips.insert(d.ip);
            EXPECT_EQ(ips, (std::set<std::string>{"127.0.0.11", "127.0.0.21"}));
            // Only the full mode looks at the neighbour table a second time.
            EXPECT_NE(
                std::find(statuses.begin(), statuses.end(), "Checking populated ARP table..."),
                statuses.end());
        } else {
            EXPECT_FALSE(found);
            // The second failure is passed on to the caller instead of becoming an empty result,
            // which would look like a network without devices.
            EXPECT_EQ(error, "progress display gone");
            EXPECT_EQ(statuses.size(), c.reports);
            EXPECT_TRUE(log.contains("❌ Legacy discovery also failed: progress display gone"));
        }
    }
}

} // namespace
} // namespace lumora
