/*
 * Runs the main window inside a test process: it creates the one Qt application, prepares a
 * scratch config.json, and connects real controllers to the simulator. A test typically fills an
 * AppDir, passes window_options with a sim_controllers factory to Window, and starts loading with
 * load_devices. Waiting goes through wait_until, which keeps processing Qt events on the calling
 * thread. The lookup helpers find widgets by object name, while the two capture classes redirect
 * output for as long as they live.
 */
#include "ui_fixture.hpp"

#include "config/credentials.hpp"

#include <QDeadlineTimer>
#include <QDir>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

namespace lumora::test {

QApplication& qt_app() {
    // Static because QApplication keeps references to argc and argv, which must stay valid as long
    // as it exists.
    static int argc = 1;
    static char name[] = "lumora-ui-test";
    static char* argv[] = {name, nullptr};
    // Never destroyed: detached worker threads may still be finishing at exit.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const QDeadlineTimer deadline(limit.count());
    // The condition is tested before the deadline, so one that already holds returns at once. It
    // is evaluated again for the return value, so the predicate must give the same answer twice
    // and have no side effects that matter.
    while (!done() && !deadline.hasExpired())
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

ConsoleCapture::ConsoleCapture() {
    char name[] = "/tmp/lumora-console-XXXXXX";
    const int fd = mkstemp(name);
    path_ = name;
    // Both buffers are emptied before the switch; otherwise text printed earlier would end up in
    // the capture file.
    std::fflush(stdout);
    std::cout.flush();
    saved_fd_ = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    // Standard output now has its own descriptor for the file, so this one is no longer needed.
    close(fd);
}

ConsoleCapture::~ConsoleCapture() {
    // Read before standard output is restored: text() flushes what is still buffered, and that
    // must reach the file first.
    const std::string captured = text();
    dup2(saved_fd_, STDOUT_FILENO);
    close(saved_fd_);
    std::remove(path_.c_str());
    // Hand the lines on, so a failing test's output (gtest writes to stdout too) is not lost.
    std::fwrite(captured.data(), 1, captured.size(), stdout);
    std::fflush(stdout);
}

std::string ConsoleCapture::text() const {
    std::fflush(stdout);
    std::cout.flush();
    std::ifstream file(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Keeps the latest 1000 records; older ones drop out. The pattern puts the level first, so a test
// can search for "error - Async operation timeout" and check level and message together.
LogCapture::LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)) {
    sink_->set_pattern("%l - %v");
    spdlog::default_logger()->sinks().push_back(sink_);
}

LogCapture::~LogCapture() {
    auto& sinks = spdlog::default_logger()->sinks();
    // Removes this object's own sink by pointer, so captures with overlapping lifetimes do not
    // disturb each other.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
}

std::vector<std::string> LogCapture::lines() const {
    return sink_->last_formatted();
}

bool LogCapture::contains(const std::string& message) const {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const std::string& line) {
        return line.find(message) != std::string::npos;
    });
}

AppDir::AppDir() {
    dir_.setAutoRemove(true);
}

std::string AppDir::config_path() const {
    return QDir(dir_.path()).filePath("config.json").toStdString();
}

void AppDir::write_config(const Json& config) const {
    write_json_file(config_path(), config);
}

Json AppDir::read_config() const {
    return read_json_object(config_path());
}

void AppDir::configure_devices(const std::vector<SimDevice>& devices) const {
    // Starts from an empty object and replaces the whole file, so extra settings have to be
    // written after this call. Addresses and names are parallel arrays; a name looks like "Coffee
    // Maker (P110)".
    Json config = Json::object();
    config["device_ips"] = Json::array();
    config["device_names"] = Json::array();
    for (const SimDevice& device : devices) {
        config["device_ips"].push_back(device.host);
        config["device_names"].push_back(device.nickname + " (" + device.model + ")");
    }
    write_config(config);
    // Comes after write_config, which would otherwise overwrite the username stored in the file.
    save_credentials(test_account.username, test_account.password, config_path());
}

ControllerFactory sim_controllers(const SimFixture& sim, const std::string& config_path,
                                  std::chrono::milliseconds request_timeout) {
    auto options = sim.client_options();
    if (request_timeout.count() > 0)
        options.request_timeout = request_timeout;
    // The options and path are captured by value, and each call of the factory builds a new
    // controller.
    return [options, config_path] {
        ControllerOptions controller_options;
        controller_options.client_factory = [options](const std::string& username,
                                                      const std::string& password) {
            return tapo::Client::create(username, password, options);
        };
        return std::make_shared<LumoraController>(config_path, controller_options);
    };
}

LumoraGUIOptions window_options(const std::string& config_path, ControllerFactory factory) {
    LumoraGUIOptions options;
    options.config_path = config_path;
    options.make_controller = factory ? std::move(factory) : [config_path] {
        return std::make_shared<LumoraController>(config_path);
    };
    // Longer than a test runs, so loading begins when the test calls initialize_controller.
    options.first_loading_delay = std::chrono::hours(1);
    return options;
}

bool load_devices(LumoraGUI& gui, std::chrono::milliseconds limit) {
    gui.initialize_controller();
    return wait_until([&] { return grid_loaded(gui.root_window()); }, limit);
}

DeviceGrid& grid_of(const QObject* window) {
    return *part<DeviceGrid>(window, "deviceGrid");
}

ControlPanel& panel_of(const QObject* window) {
    return *part<ControlPanel>(window, "controlPanel");
}

bool grid_loaded(const QObject* window) {
    // Uses findChild instead of part because a missing grid is an ordinary state here, not an
    // error to throw.
    const auto* grid = window->findChild<DeviceGrid*>("deviceGrid");
    // Loaded once a reading after the first loading is on screen, not when its early cards are up.
    return grid != nullptr && grid->loaded();
}

DeviceCard* card_of(const QObject* window, const std::string& ip) {
    return grid_of(window).card_for(ip);
}

QPushButton* button_of(const QObject* window, const char* object_name) {
    return window->findChild<QPushButton*>(QString::fromLatin1(object_name));
}

QPushButton* category_button(const QObject* window, const std::string& category) {
    return part<QPushButton>(window, ("category" + category + "Button").c_str());
}

QPushButton* kelvin_button(const QObject* window, int kelvin) {
    return part<QPushButton>(window, ("kelvinButton" + std::to_string(kelvin)).c_str());
}

Window::Window(LumoraGUIOptions options, DiscoveryResults discovery) {
    // Qt needs the application object before the first QWidget is created.
    qt_app();
    root_ = new QWidget();
    gui_ = new LumoraGUI(root_, std::move(discovery), std::move(options));
}

Window::~Window() {
    // root_ is a QPointer, so it is null if the widget has already been deleted, and it is not
    // deleted twice.
    if (root_)
        delete root_.data();
    // Device work the window left running ends within its own limits; let it, so it neither
    // reaches the next test's simulator nor outlives the process's teardown.
    BackgroundLoop::wait_for_all(std::chrono::seconds(10));
}

} // namespace lumora::test
