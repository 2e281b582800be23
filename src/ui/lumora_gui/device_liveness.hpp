#pragma once
// DeviceLiveness: keeps the window's picture of the devices current without the user pressing
// Refresh. Devices that did not connect are tried again in the background, each with its own
// back-off, and show up as they connect; while the window is on screen every device's state is
// read now and then, so a change made elsewhere (a phone, the wall switch) shows by itself.
// A device that refused the sign-in is left alone: trying again would only be refused again
// (and may lock the device).
#include "devices/lumora_controller.hpp"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QWidget;

namespace lumora {

struct LivenessSettings {
    // The first try at a device that did not connect, after the loading ended; each failed try
    // doubles the wait up to the ceiling.
    std::chrono::milliseconds retry_first{3000};
    std::chrono::milliseconds retry_max{60000};
    // How often the devices' state is read while the window is on screen.
    std::chrono::milliseconds refresh_period{30000};
    // A failed try starts a search for devices at new addresses, at most once in this period
    // (each search is a broadcast probe and a login to every device that answers it).
    std::chrono::milliseconds move_search_period{300000};
};

struct DeviceLivenessHooks {
    std::function<boost::asio::any_io_executor()> executor; // the window's background loop
    // Reads every device once and shows the result; calls `done` when that read has ended,
    // saying whether some device did not answer.
    std::function<void(std::function<void(bool missing)> done)> read_devices;
    // Looks for configured devices answering at another address (the router gave them a new
    // one); calls `done` when the search has ended. Absent: never looked for.
    std::function<void(std::function<void()> done)> find_moved;
};

class DeviceLiveness : public QObject {
public:
    // `window`: the top-level window whose visibility gates the reads.
    DeviceLiveness(QObject* parent, QWidget* window, LivenessSettings settings,
                   DeviceLivenessHooks hooks);

    // Takes over a controller whose initialisation has ended: its devices that are neither
    // connected nor refused their sign-in are tried again, and the periodic reads start.
    void watch(std::shared_ptr<LumoraController> controller);
    // Stops everything (an initialisation is about to run); tries already running end unseen.
    void stop();

    const LivenessSettings& settings() const { return settings_; }
    // Whether the window is on screen: shown and not minimised.
    bool window_on_screen() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void schedule_try(const std::string& ip, std::chrono::milliseconds wait);
    void try_connect(const std::string& ip, std::chrono::milliseconds waited);
    void on_refresh_due();
    void read_now();
    void search_for_moved();

    LivenessSettings settings_;
    DeviceLivenessHooks hooks_;
    QPointer<QWidget> window_;
    std::shared_ptr<LumoraController> controller_;
    // Bumped by watch() and stop(): timers and outcomes of an earlier watch are dropped.
    std::uint64_t generation_ = 0;
    QTimer refresh_timer_;
    bool reading_ = false;
    // A read came due while the window was not on screen: it runs when the window comes back.
    bool read_missed_ = false;
    bool searching_ = false;
    std::optional<std::chrono::steady_clock::time_point> last_search_;
};

} // namespace lumora
