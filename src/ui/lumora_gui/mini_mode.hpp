#pragma once
// Mini mode: the main window as a small undecorated panel with one row per configured device and
// a global brightness slider. The panel owns its rows and their state; device work runs on the
// window's background loop and its outcome comes back to the panel, never waited for. Sliders
// send through the window's brightness sender: one command per device at a time, newest next.
#include "devices/lumora_controller.hpp"
#include "ui/async_task.hpp"
#include "ui/latest_value_sender.hpp"

#include <QFrame>
#include <QPointer>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QLabel;
class QSlider;
class QTimer;
class QVBoxLayout;

namespace lumora {

class ToggleSwitch;

using BrightnessSender = LatestValueSender<CommandResult>;

struct MiniModeOptions {
    boost::asio::any_io_executor executor; // the window's background loop
    // The window's controller at the time of asking: a reload replaces it while the panel is
    // open.
    std::function<std::shared_ptr<LumoraController>()> controller;
    // Shared with the window, so what waits to be sent outlives the panel.
    std::shared_ptr<BrightnessSender> brightness;
    std::string config_path;                               // sizing reads device_ips from it
    int last_brightness = 75;                              // the global slider's start
    std::chrono::milliseconds limit = default_async_limit; // per device operation
};

// The panel, placed in the main window's layout while mini mode lasts ("miniPanel").
class MiniMode : public QFrame {
    Q_OBJECT

public:
    static constexpr int mini_width = 320;
    static constexpr int mini_base_height = 80;

    MiniMode(QWidget* window, MiniModeOptions options);
    // A global brightness still waiting for its delay is sent now: leaving does not lose it.
    ~MiniMode() override;
    MiniMode(const MiniMode&) = delete;
    MiniMode& operator=(const MiniMode&) = delete;

    // Asks the devices for their state; the rows follow when the answer arrives.
    void refresh_mini_devices();
    void adjust_mini_size();
    void create_mini_device_row(const std::string& device_ip, const DeviceStatus& device_info);
    int mini_row_count() const;

signals:
    // The "↗" button: the window goes back to its normal layout (and destroys this panel).
    void leave_requested();
    // Every change of the global slider, before its command is sent.
    void global_brightness_changed(int brightness);

private:
    struct RowState {
        DeviceStatus status;       // what the row shows
        bool busy = false;         // a switch command is running
        bool requested_on = false; // what that command asked for
        int fresh_from = 0;        // refreshes issued before this one may be stale for this row
        // The newest brightness a slider asked for while it is on its way: the row's slider
        // shows it, never an older value that a device confirms meanwhile.
        std::optional<int> asked_brightness;
    };
    using DelayedSend = std::function<void()>;

    void create_mini_ui();
    QWidget* create_devices_group();
    QWidget* create_global_group();
    void make_draggable(QWidget* widget);
    void clear_rows();
    void show_status_map(const StatusMap& statuses, int refresh_id);
    void show_row(const std::string& device_ip);
    QWidget* row_widget(const std::string& device_ip) const;
    void schedule_refresh(std::chrono::milliseconds delay);

    void mini_toggle_device(const std::string& device_ip, bool is_on);
    void finish_toggle(const std::string& device_ip, bool is_on, const std::string& failure);
    void on_row_slider_change(const std::string& device_ip);
    // `done` runs once the command has ended or a newer value replaced it.
    void mini_set_brightness(const std::string& device_ip, int brightness, bool from_global,
                             std::function<void()> done = {});
    void finish_brightness(const std::string& device_ip, int brightness, bool confirmed,
                           bool newest);
    void on_mini_brightness_change();
    void _apply_mini_global_brightness(int brightness);
    // The window's current controller, or the last one seen once the window is gone.
    std::shared_ptr<LumoraController> controller();

    QTimer* send_later(DelayedSend send);
    void fire(QTimer* timer);

    MiniModeOptions options_;
    std::shared_ptr<LumoraController> last_controller_;
    QPointer<QWidget> window_;
    QPointer<QFrame> devices_frame_;
    QPointer<QLabel> brightness_label_;
    QPointer<QSlider> brightness_scale_;
    QPointer<QTimer> global_brightness_timer_;
    std::map<std::string, RowState> rows_;
    std::vector<std::string> row_order_;
    std::vector<std::pair<QTimer*, DelayedSend>> pending_sends_; // in the order asked
    int refreshes_issued_ = 0;
    int refresh_shown_ = 0;
};

} // namespace lumora
