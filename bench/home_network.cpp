// The real main window against a home network, one run: ten simulated devices that answer in
// 300 ms (with jitter) and one that never answers, in a private network lab, the window started
// as after "lumora --no-splash". Measures what a user waits for and feels:
//   - from the window appearing until every card shows its device's real state,
//   - the longest UI-thread stall (gaps in a 10 ms heartbeat) during start, Refresh and
//     "Turn On Selected" on all cards,
//   - how long Refresh and "Turn On Selected" take until the cards show the result.
// Prints "RESULT name=value" lines (-1: did not happen within its limit). Run it through
// bench/home_network.sh, which provides the private keyring session and a display.
//
// The window is driven through the widgets' object names: "refreshButton", "selectAllButton",
// "turnOnButton", and the card frames "deviceCard" with the properties "deviceIp" and
// "deviceState" ("on", "off", "offline"; anything else while the state is not known).
#include "app/launcher.hpp"
#include "config/credentials.hpp"
#include "support/modal_box.hpp"
#include "support/network_lab.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFrame>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lumora::test::NetworkLab;
using Json = nlohmann::ordered_json;
using States = std::map<std::string, std::string>; // device address -> "on", "off", "offline"

constexpr const char* window_title = "LUMORA - Smart Home Control";
constexpr lumora::sim::Latency home_latency{250, 350}; // 300 ms +- 50 per exchange
constexpr const char* dead_address = "192.168.0.30";
constexpr int live_devices = 10;

struct Failure {
    std::string text;
};

// --- what the harness reads from the window (object names of the main window) --------------

QPushButton* named_button(QWidget* window, const char* name) {
    auto* button = window->findChild<QPushButton*>(name);
    if (button == nullptr)
        throw Failure{std::string("the main window has no QPushButton named \"") + name + "\""};
    return button;
}

States card_states(QWidget* window) {
    States states;
    for (auto* card : window->findChildren<QFrame*>("deviceCard"))
        if (card->isVisible())
            states[card->property("deviceIp").toString().toStdString()] =
                card->property("deviceState").toString().toStdString();
    return states;
}

// --- the lab --------------------------------------------------------------------------------

struct Home {
    std::vector<lumora::test::LabDevice> devices;
    fs::path app_dir;
};

Home home_network() {
    static const char* models[] = {"L530", "L630", "L510", "P110", "P100"};
    Home home;
    // The dead device first: where it hurts most when devices are asked one after another.
    home.devices.push_back({dead_address, "P100", "Dead Plug", home_latency});
    for (int i = 0; i < live_devices; ++i)
        home.devices.push_back({"192.168.0." + std::to_string(11 + i), models[i % 5],
                                "Device " + std::to_string(i + 1), home_latency});
    return home;
}

void write_config(const Home& home) {
    Json config;
    config["tapo_credentials"] = {{"username", NetworkLab::account.username}, {"password", ""}};
    Json ips = Json::array(), names = Json::array();
    for (const auto& d : home.devices) {
        ips.push_back(d.ip);
        names.push_back(d.nickname + " (" + d.model + ")");
    }
    config["device_ips"] = ips;
    config["device_names"] = names;
    std::ofstream(home.app_dir / "config.json") << config.dump(2);
}

// The state each card should show: what the simulator holds, "offline" for the dead device.
States truth(NetworkLab& lab) {
    States states;
    auto& sim = lab.simulator();
    for (std::size_t i = 0; i < sim.size(); ++i)
        states[sim.host(i)] = sim.host(i) == dead_address                    ? "offline"
                              : sim.device_info(i).value("device_on", false) ? "on"
                                                                             : "off";
    return states;
}

// --- measuring ------------------------------------------------------------------------------

// Ticks every 10 ms on the UI thread; the longest gap beyond the interval is the longest time
// the thread did not get back to its event loop.
class Heartbeat {
public:
    Heartbeat() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(interval_ms);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
        clock_.start();
        timer_.start();
    }
    void reset() {
        last_ = clock_.elapsed();
        longest_ = 0;
    }
    long long longest_stall_ms() {
        tick(); // a stall still running counts up to now
        return std::max<long long>(0, longest_ - interval_ms);
    }

private:
    static constexpr int interval_ms = 10;
    void tick() {
        const auto now = clock_.elapsed();
        longest_ = std::max(longest_, now - last_);
        last_ = now;
    }
    QTimer timer_;
    QElapsedTimer clock_;
    long long last_ = 0;
    long long longest_ = 0;
};

// Lets the event loop run until `done` holds or `limit` passes; true when it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(5);
    bool held = done();
    QObject::connect(&poll, &QTimer::timeout, [&] {
        held = done();
        if (held || clock.elapsed() >= limit.count())
            loop.quit();
    });
    if (!held) {
        poll.start();
        loop.exec();
    }
    return held;
}

void settle(std::chrono::milliseconds time) {
    wait_until([] { return false; }, time);
}

void result(const std::string& name, long long value) {
    std::printf("RESULT %s=%lld\n", name.c_str(), value);
    std::fflush(stdout);
}

std::string describe(const States& states) {
    std::string text;
    for (const auto& [ip, state] : states)
        text += " " + ip + "=" + (state.empty() ? "?" : state);
    return text.empty() ? " (no cards)" : text;
}

QWidget* main_window() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->windowTitle() == window_title && widget->isVisible())
            return widget;
    return nullptr;
}

bool exposed(QWidget* window) {
    return window != nullptr && window->windowHandle() != nullptr &&
           window->windowHandle()->isExposed();
}

bool live_cards_real(QWidget* window, const States& expected) {
    const States seen = card_states(window);
    for (const auto& [ip, state] : expected) {
        if (ip == dead_address)
            continue;
        auto it = seen.find(ip);
        if (it == seen.end() || it->second != state)
            return false;
    }
    return true;
}

bool all_cards_real(QWidget* window, const States& expected) {
    return card_states(window) == expected;
}

constexpr auto phase_limit = 15s;
constexpr auto settle_time = 300ms; // a stall right after the result still counts

int drive(NetworkLab& lab) {
    Heartbeat heartbeat;
    QElapsedTimer clock;
    clock.start(); // the window has just appeared
    heartbeat.reset();
    QWidget* window = main_window();
    QPushButton* refresh = named_button(window, "refreshButton");
    QPushButton* select_all = named_button(window, "selectAllButton");
    QPushButton* turn_on = named_button(window, "turnOnButton");

    // Start: the first loading connects and fills the grid by itself.
    States expected = truth(lab);
    const bool live_real =
        wait_until([&] { return live_cards_real(window, expected); }, phase_limit);
    result("start_live_cards_real_ms", live_real ? clock.elapsed() : -1);
    const bool all_real = wait_until([&] { return all_cards_real(window, expected); }, phase_limit);
    result("start_all_cards_real_ms", all_real ? clock.elapsed() : -1);
    if (!all_real)
        std::fprintf(stderr, "bench: after start the cards show%s\n",
                     describe(card_states(window)).c_str());
    settle(settle_time);
    result("start_longest_stall_ms", heartbeat.longest_stall_ms());

    // Refresh after three devices were switched at the wall.
    for (std::size_t i : {1, 4, 7}) {
        const bool on = lab.simulator().device_info(i).value("device_on", false);
        lab.simulator().set_state(i, {{"device_on", !on}});
    }
    expected = truth(lab);
    heartbeat.reset();
    clock.restart();
    QTest::mouseClick(refresh, Qt::LeftButton);
    const bool refreshed =
        wait_until([&] { return all_cards_real(window, expected); }, phase_limit);
    result("refresh_ms", refreshed ? clock.elapsed() : -1);
    if (!refreshed)
        std::fprintf(stderr, "bench: after Refresh the cards show%s\n",
                     describe(card_states(window)).c_str());
    settle(settle_time);
    result("refresh_longest_stall_ms", heartbeat.longest_stall_ms());

    // "Turn On Selected" with every card selected; its success box is answered at once.
    if (card_states(window).empty())
        std::fprintf(stderr, "bench: no cards to select for Turn On Selected\n");
    QTest::mouseClick(select_all, Qt::LeftButton);
    settle(100ms);
    for (std::size_t i = 0; i < lab.simulator().size(); ++i)
        if (lab.simulator().host(i) != dead_address)
            expected[lab.simulator().host(i)] = "on";
    lumora::test::ModalBoxAnswerer answer(QMessageBox::Ok);
    heartbeat.reset();
    clock.restart();
    QTest::mouseClick(turn_on, Qt::LeftButton);
    const bool turned_on =
        wait_until([&] { return all_cards_real(window, expected); }, phase_limit);
    result("turn_on_ms", turned_on ? clock.elapsed() : -1);
    if (!turned_on)
        std::fprintf(stderr, "bench: after Turn On Selected the cards show%s\n",
                     describe(card_states(window)).c_str());
    settle(settle_time);
    result("turn_on_longest_stall_ms", heartbeat.longest_stall_ms());
    for (const auto& box : answer.boxes())
        std::fprintf(stderr, "bench: box \"%s\": %s\n", box.title.toUtf8().constData(),
                     box.text.toUtf8().constData());
    return live_real && all_real && refreshed && turned_on ? 0 : 3;
}

} // namespace

int main(int argc, char** argv) {
    std::unique_ptr<NetworkLab> lab;
    try {
        lab = std::make_unique<NetworkLab>();
    } catch (const lumora::test::LabUnavailable& e) {
        std::fprintf(stderr, "bench: the network lab needs root or user namespaces: %s\n",
                     e.what());
        return 2;
    }
    Home home = home_network();
    home.app_dir = fs::temp_directory_path() / ("lumora-home-bench-" + std::to_string(::getpid()));
    fs::create_directories(home.app_dir);
    ::setenv("LUMORA_APP_DIR", home.app_dir.c_str(), 1);
    lab->start_devices(home.devices);
    lab->simulator().set_fault(0, "never_answer");
    for (std::size_t i = 1; i < lab->simulator().size(); ++i)
        lab->simulator().set_state(i, {{"device_on", i % 2 == 0}});
    write_config(home);
    auto store = lumora::system_credential_store();
    store->store(NetworkLab::account.username, NetworkLab::account.password);

    int status = 1;
    {
        QApplication app(argc, argv);
        // The window's set-up may run events before its loop starts: drive it only once it is
        // on screen, from the loop the launcher runs.
        QTimer start;
        QElapsedTimer waited;
        waited.start();
        QObject::connect(&start, &QTimer::timeout, [&] {
            if (!exposed(main_window())) {
                if (waited.elapsed() > 30000) {
                    std::fprintf(stderr, "bench: the main window did not appear within 30 s\n");
                    std::fflush(nullptr);
                    std::_Exit(2);
                }
                return;
            }
            start.stop();
            try {
                status = drive(*lab);
            } catch (const Failure& failure) {
                std::fprintf(stderr, "bench: %s\n", failure.text.c_str());
                status = 2;
            }
            if (QWidget* window = main_window())
                window->close();
            QApplication::exit(status);
        });
        start.start(5);
        try {
            lumora::launch_main_gui(); // as after "lumora --no-splash"
        } catch (const lumora::ProgramExit& exit) {
            std::fprintf(stderr, "bench: the main window could not start (%d)\n", exit.status);
            status = 2;
        }
    }
    store->remove(NetworkLab::account.username);
    std::error_code ignored;
    fs::remove_all(home.app_dir, ignored);
    // Device work may still run on the window's background thread; end without tearing it down.
    std::fflush(nullptr);
    std::_Exit(status);
}
