#include "ui/lumora_gui/device_liveness.hpp"

#include "ui/async_task.hpp"

#include <QEvent>
#include <QWidget>
#include <algorithm>

namespace lumora {

namespace {

// The controller stays alive while its try runs, whatever the window does meanwhile.
boost::asio::awaitable<ConnectResult> connect_kept(std::shared_ptr<LumoraController> controller,
                                                   std::string ip) {
    co_return co_await controller->connect_device(std::move(ip));
}

bool is_connected(const LumoraController& controller, const std::string& ip) {
    const auto entries = controller.devices();
    return std::any_of(entries.begin(), entries.end(),
                       [&ip](const DeviceEntry& entry) { return entry.ip == ip; });
}

} // namespace

DeviceLiveness::DeviceLiveness(QObject* parent, QWidget* window, LivenessSettings settings,
                               DeviceLivenessHooks hooks)
    : QObject(parent), settings_(settings), hooks_(std::move(hooks)), window_(window) {
    refresh_timer_.setInterval(settings_.refresh_period);
    connect(&refresh_timer_, &QTimer::timeout, this, [this] { on_refresh_due(); });
    if (window_)
        window_->installEventFilter(this);
}

void DeviceLiveness::watch(std::shared_ptr<LumoraController> controller) {
    stop();
    controller_ = std::move(controller);
    if (!controller_)
        return;
    for (const std::string& ip : controller_->configured_addresses()) {
        if (!is_connected(*controller_, ip) && !controller_->sign_in_problem(ip))
            schedule_try(ip, settings_.retry_first);
    }
    refresh_timer_.start();
}

void DeviceLiveness::stop() {
    ++generation_;
    refresh_timer_.stop();
    controller_.reset();
    reading_ = false;
    read_missed_ = false;
}

void DeviceLiveness::schedule_try(const std::string& ip, std::chrono::milliseconds wait) {
    const std::uint64_t generation = generation_;
    QTimer::singleShot(wait, this, [this, generation, ip, wait] {
        if (generation == generation_)
            try_connect(ip, wait);
    });
}

void DeviceLiveness::try_connect(const std::string& ip, std::chrono::milliseconds waited) {
    if (!controller_ || is_connected(*controller_, ip))
        return;
    const std::uint64_t generation = generation_;
    // No wait limit: the ladder bounds each step itself, and nothing waits for it.
    run_then(
        this, hooks_.executor(), connect_kept(controller_, ip),
        [this, generation, ip, waited](AsyncOutcome<ConnectResult> outcome) {
            if (generation != generation_)
                return;
            // Connected: the controller's listener shows the card. Refused or impossible: the
            // same account would be refused again.
            const bool again = !outcome.ok() || outcome.value() == ConnectResult::unreachable;
            if (again) {
                schedule_try(ip, std::min(waited * 2, settings_.retry_max));
                search_for_moved(); // the device may answer at another address
            }
        },
        std::chrono::milliseconds(0));
}

void DeviceLiveness::search_for_moved() {
    if (!hooks_.find_moved || searching_)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (last_search_ && now - *last_search_ < settings_.move_search_period)
        return;
    searching_ = true;
    last_search_ = now;
    QPointer<DeviceLiveness> self(this);
    hooks_.find_moved([self] {
        if (self)
            self->searching_ = false;
    });
}

bool DeviceLiveness::window_on_screen() const {
    return window_ && window_->isVisible() && !window_->isMinimized();
}

void DeviceLiveness::on_refresh_due() {
    if (!window_on_screen()) {
        read_missed_ = true; // nobody would see it; read when the window is back
        return;
    }
    read_now();
}

void DeviceLiveness::read_now() {
    read_missed_ = false;
    if (reading_ || !controller_ || !hooks_.read_devices)
        return; // one read per device at a time
    reading_ = true;
    const std::uint64_t generation = generation_;
    QPointer<DeviceLiveness> self(this);
    hooks_.read_devices([self, generation](bool missing) {
        if (!self || generation != self->generation_)
            return;
        self->reading_ = false;
        if (missing)
            self->search_for_moved(); // a connected device fell silent: it may have moved
    });
}

bool DeviceLiveness::eventFilter(QObject* watched, QEvent* event) {
    const bool may_be_back =
        event->type() == QEvent::Show || event->type() == QEvent::WindowStateChange;
    if (watched == window_ && may_be_back && read_missed_ && controller_) {
        // After the state change has settled: isMinimized() reads the new state then.
        QTimer::singleShot(0, this, [this] {
            if (read_missed_ && window_on_screen())
                read_now();
        });
    }
    return false;
}

} // namespace lumora
