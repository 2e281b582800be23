#pragma once
// Shared pieces of the main-window tests: the Qt application, a scratch application folder
// with config.json, the simulator behind a real controller, and captures of the console and
// the log.
#include "config/config_file.hpp"
#include "devices/lumora_controller.hpp"
#include "support/sim_fixture.hpp"
#include "ui/device_card.hpp"
#include "ui/device_grid.hpp"
#include "ui/lumora_gui/control_panel.hpp"
#include "ui/lumora_gui/lumora_gui.hpp"

#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

namespace spdlog::sinks {
template <typename Mutex>
class ringbuffer_sink;
}

namespace lumora::test {

QApplication& qt_app();

// Processes events until `done` holds or the limit passes; returns `done()`.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

// Standard output at the descriptor level (console lines use stdio, workers print too).
class ConsoleCapture {
public:
    ConsoleCapture();
    ~ConsoleCapture();
    std::string text() const;
    bool contains(const std::string& line) const { return text().find(line) != std::string::npos; }

private:
    std::string path_;
    int saved_fd_ = -1;
};

// Records of the default spdlog logger while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    bool contains(const std::string& message) const;

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink<std::mutex>> sink_;
};

// A scratch application folder holding config.json.
class AppDir {
public:
    AppDir();
    std::string config_path() const;
    void write_config(const Json& config) const;
    Json read_config() const;
    // The device list plus the account: username in the file, password in the test keyring.
    void configure_devices(const std::vector<SimDevice>& devices) const;

private:
    QTemporaryDir dir_;
};

// A real controller whose client reaches the simulator's port.
// A zero `request_timeout` keeps the client's own limit.
ControllerFactory sim_controllers(const SimFixture& sim, const std::string& config_path,
                                  std::chrono::milliseconds request_timeout = {});

// A main window on a fresh top-level widget. The first loading waits for the test to start it
// unless `first_loading_delay` says otherwise.
struct Window {
    explicit Window(LumoraGUIOptions options, DiscoveryResults discovery = {});
    ~Window();
    LumoraGUI& gui() { return *gui_; }
    QWidget* root() { return root_; }

    QPointer<QWidget> root_;
    QPointer<LumoraGUI> gui_;
};

LumoraGUIOptions window_options(const std::string& config_path, ControllerFactory factory = {});

// Starts the first loading and processes events until the grid has been built; false when it
// was not within the limit. The window never waits itself, so tests do.
bool load_devices(LumoraGUI& gui, std::chrono::milliseconds limit = std::chrono::seconds(8));

// A named widget of a window or card (tests find widgets by object name).
template <class W>
W* part(const QObject* owner, const char* object_name) {
    W* found = owner->findChild<W*>(QString::fromLatin1(object_name));
    if (found == nullptr)
        throw std::runtime_error(std::string("no widget named ") + object_name);
    return found;
}

// The window's card grid and control panel.
DeviceGrid& grid_of(const QObject* window);
ControlPanel& panel_of(const QObject* window);
// Whether the window's grid has shown the devices (false while it has no grid).
bool grid_loaded(const QObject* window);
// The card for `ip`, or nullptr.
DeviceCard* card_of(const QObject* window, const std::string& ip);
// A button of the window by name, or nullptr while the window shows none (mini mode).
QPushButton* button_of(const QObject* window, const char* object_name);
QPushButton* category_button(const QObject* window, const std::string& category);
QPushButton* kelvin_button(const QObject* window, int kelvin);

} // namespace lumora::test
