// Mini mode: the panel's rows, sizing, dragging and commands, and the window's thin switch
// between its normal layout and the panel.
#include "ui/lumora_gui/mini_mode.hpp"

#include "config/config_file.hpp"
#include "log/console.hpp"
#include "ui/device_card.hpp"
#include "ui/lumora_gui/lumora_gui.hpp"
#include "ui/theme.hpp"
#include "ui/widgets/slider_wheel.hpp"
#include "ui/widgets/toggle_switch.hpp"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <optional>
#include <spdlog/spdlog.h>
#include <stdexcept>

namespace lumora {

namespace {

using namespace std::chrono_literals;

constexpr int mini_max_height = 550;
constexpr auto refresh_after_command = 1000ms;
constexpr auto command_delay = 500ms;
constexpr auto size_after_refresh = 200ms;

// A device row stops mouse presses, so its texts, switch and slider are never drag handles.
class MiniRow : public QFrame {
public:
    using QFrame::QFrame;

protected:
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    void mouseMoveEvent(QMouseEvent* event) override { event->accept(); }
};

// Moves the window by the pointer's offset from where the left button went down.
class DragHandle : public QObject {
public:
    DragHandle(QWidget* handle, QWidget* window) : QObject(handle), window_(window) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != parent() || !window_)
            return false;
        if (event->type() == QEvent::MouseButtonPress) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() != Qt::LeftButton)
                return false;
            pressed_at_ = mouse->position().toPoint();
            dragging_ = true;
            return true;
        }
        if (event->type() == QEvent::MouseMove && dragging_) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (!(mouse->buttons() & Qt::LeftButton))
                return false;
            window_->move(window_->pos() + mouse->position().toPoint() - pressed_at_);
            return true;
        }
        if (event->type() == QEvent::MouseButtonRelease)
            dragging_ = false;
        return false;
    }

private:
    QPointer<QWidget> window_;
    QPoint pressed_at_;
    bool dragging_ = false;
};

// Keeps the controller alive while one of its operations runs: the window may drop it first.
template <class T>
boost::asio::awaitable<T> owned_by(std::shared_ptr<LumoraController> owner,
                                   boost::asio::awaitable<T> operation) {
    (void)owner;
    co_return co_await std::move(operation);
}

QGroupBox* mini_group(const QString& title, const char* name, QWidget* parent) {
    auto* group = new QGroupBox(title, parent);
    group->setObjectName(name);
    group->setFont(ui_font(9, true));
    return group;
}

QString device_name(const DeviceStatus& info) {
    if (!info.nickname.empty())
        return QString::fromStdString(info.nickname);
    if (!info.friendly_name.empty())
        return QString::fromStdString(info.friendly_name);
    return "Device";
}

QString row_title(const DeviceStatus& info) {
    return QString(info.device_type == "plug" ? "⚡" : "💡") + " " + device_name(info);
}

// A metering plug shows what it draws where a bulb shows its brightness.
QString row_details(const DeviceStatus& info) {
    const QString power = power_text(info);
    return QString("%1 • %2 • %3")
        .arg(shown_text(info.model))
        .arg(info.is_on ? "On" : "Off")
        .arg(power.isEmpty() ? brightness_text(info) : power);
}

// A device whose read failed is shown like one that is not connected: its state is unknown.
DeviceStatus unknown_state(const DeviceStatus& last_known) {
    DeviceStatus status;
    status.offline = true;
    status.nickname = "Offline";
    status.model = "Unknown";
    status.brightness = 0;
    status.device_type = last_known.device_type;
    return status;
}

int configured_device_count(const std::string& config_path) {
    const Json config = read_json_object(config_path);
    const auto ips = config.find("device_ips");
    if (ips == config.end())
        return 0;
    if (!ips->is_array())
        throw std::runtime_error("device_ips is not a list");
    return static_cast<int>(ips->size());
}

// Why a switch did not happen, or nothing when the device confirmed it.
std::optional<std::string> switch_failure(const AsyncOutcome<CommandResult>& outcome) {
    if (!outcome.ok())
        return outcome.error_text();
    const auto* text = std::get_if<std::string>(&outcome.value());
    if (text == nullptr)
        return "device not connected"; // the controller contacted nothing
    if (text->starts_with("✅"))
        return std::nullopt;
    return *text;
}

// Why a brightness command failed; a plug's "nothing sent" is no failure.
std::optional<std::string> brightness_failure(const AsyncOutcome<CommandResult>& outcome) {
    if (!outcome.ok())
        return outcome.error_text();
    const auto* text = std::get_if<std::string>(&outcome.value());
    if (text != nullptr && text->starts_with("❌"))
        return *text;
    return std::nullopt;
}

bool confirmed(const AsyncOutcome<CommandResult>& outcome) {
    const auto* text = outcome.ok() ? std::get_if<std::string>(&outcome.value()) : nullptr;
    return text != nullptr && text->starts_with("✅");
}

} // namespace

MiniMode::MiniMode(QWidget* window, MiniModeOptions options)
    : QFrame(window), options_(std::move(options)), window_(window) {
    // The loop keeps running while the panel lives, so the commands it sends as it goes still
    // find it when the window went first.
    options_.executor =
        boost::asio::prefer(options_.executor, boost::asio::execution::outstanding_work.tracked);
    setObjectName("miniPanel");
    create_mini_ui();
}

MiniMode::~MiniMode() {
    // The sender outlives the panel, so these commands still go out.
    auto pending = std::move(pending_sends_);
    pending_sends_.clear();
    for (auto& [timer, send] : pending)
        send();
}

std::shared_ptr<LumoraController> MiniMode::controller() {
    if (options_.controller) {
        if (auto current = options_.controller())
            last_controller_ = std::move(current);
    }
    return last_controller_;
}

void MiniMode::create_mini_ui() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(create_devices_group(), 1);
    layout->addSpacing(5);
    layout->addWidget(create_global_group(), 0);
    refresh_mini_devices();
}

QWidget* MiniMode::create_devices_group() {
    auto* devices = mini_group("Devices", "miniDevicesGroup", this);
    auto* layout = new QVBoxLayout(devices);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(0);

    auto* corner = new QHBoxLayout();
    corner->setContentsMargins(0, 1, 1, 0); // with the frame's margin: 3 pixels from the edges
    corner->addStretch(1);
    auto* close = new QPushButton("↗", devices);
    close->setObjectName("miniCloseButton");
    close->setFont(ui_font(9, true));
    close->setCursor(Qt::PointingHandCursor);
    set_role(close, "info");
    set_width_chars(close, 1);
    close->setFixedHeight(22);
    connect(close, &QPushButton::clicked, this, &MiniMode::leave_requested);
    corner->addWidget(close);
    layout->addLayout(corner);

    devices_frame_ = new QFrame(devices);
    devices_frame_->setObjectName("miniDevicesFrame");
    auto* rows = new QVBoxLayout(devices_frame_);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    layout->addWidget(devices_frame_);
    layout->addSpacing(5);
    layout->addStretch(1);

    make_draggable(devices);
    make_draggable(devices_frame_);
    return devices;
}

QWidget* MiniMode::create_global_group() {
    auto* global = mini_group("Global Brightness", "miniGlobalGroup", this);
    auto* layout = new QVBoxLayout(global);
    layout->setContentsMargins(8, 14, 8, 8);
    layout->setSpacing(0);

    auto* line = new QHBoxLayout();
    auto* caption = new QLabel("Brightness:", global);
    caption->setFont(ui_font(9));
    brightness_label_ = new QLabel(QString("%1%").arg(options_.last_brightness), global);
    brightness_label_->setObjectName("miniBrightnessLabel");
    brightness_label_->setFont(ui_font(9, true));
    line->addWidget(caption);
    line->addStretch(1);
    line->addWidget(brightness_label_);
    layout->addLayout(line);
    layout->addSpacing(5);

    brightness_scale_ = new QSlider(Qt::Horizontal, global);
    brightness_scale_->setObjectName("miniBrightnessScale");
    brightness_scale_->setRange(1, 100);
    brightness_scale_->setMinimumWidth(std::min(280, mini_width - 40));
    brightness_scale_->setCursor(Qt::PointingHandCursor);
    take_wheel_only_when_focused(brightness_scale_);
    brightness_scale_->setValue(options_.last_brightness);
    // Watched only from here on, so building the panel sends nothing.
    connect(brightness_scale_, &QSlider::valueChanged, this,
            [this] { on_mini_brightness_change(); });
    layout->addWidget(brightness_scale_);
    return global;
}

void MiniMode::make_draggable(QWidget* widget) {
    widget->installEventFilter(new DragHandle(widget, window_));
}

int MiniMode::mini_row_count() const {
    if (!devices_frame_)
        return 0;
    return static_cast<int>(
        devices_frame_->findChildren<QWidget*>("miniRow", Qt::FindDirectChildrenOnly).size());
}

QWidget* MiniMode::row_widget(const std::string& device_ip) const {
    if (!devices_frame_)
        return nullptr;
    const QString ip = QString::fromStdString(device_ip);
    for (QWidget* row :
         devices_frame_->findChildren<QWidget*>("miniRow", Qt::FindDirectChildrenOnly)) {
        if (row->property("device_ip").toString() == ip)
            return row;
    }
    return nullptr;
}

void MiniMode::create_mini_device_row(const std::string& device_ip,
                                      const DeviceStatus& device_info) {
    rows_[device_ip].status = device_info;
    row_order_.push_back(device_ip);

    auto* row = new MiniRow(devices_frame_);
    row->setObjectName("miniRow");
    row->setProperty("device_ip", QString::fromStdString(device_ip));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(5, 5, 5, 5);
    layout->setSpacing(0);

    auto* texts = new QVBoxLayout();
    texts->setSpacing(0);
    auto* name = new QLabel(row);
    name->setObjectName("miniRowName");
    name->setFont(ui_font(10, true));
    name->setTextFormat(Qt::PlainText); // the device's own name
    auto* details = new QLabel(row);
    details->setObjectName("miniRowDetails");
    details->setFont(ui_font(8));
    details->setTextFormat(Qt::PlainText);
    set_role(details, "secondary");
    texts->addWidget(name);
    texts->addWidget(details);
    layout->addLayout(texts, 1);

    // The slider stands only beside a device that is on; its box keeps 5 pixels on each side.
    auto* slider_box = new QWidget(row);
    slider_box->setObjectName("miniRowSliderBox");
    auto* slider_layout = new QHBoxLayout(slider_box);
    slider_layout->setContentsMargins(5, 0, 5, 0);
    auto* slider = new QSlider(Qt::Horizontal, slider_box);
    slider->setObjectName("miniRowSlider");
    slider->setRange(1, 100);
    slider->setFixedWidth(80);
    slider->setCursor(Qt::PointingHandCursor);
    take_wheel_only_when_focused(slider);
    slider_layout->addWidget(slider);
    connect(slider, &QSlider::valueChanged, this,
            [this, device_ip] { on_row_slider_change(device_ip); });
    layout->addWidget(slider_box);

    auto* power = new ToggleSwitch(row);
    power->setObjectName("miniRowSwitch");
    connect(power, &QCheckBox::clicked, this,
            [this, device_ip](bool checked) { mini_toggle_device(device_ip, checked); });
    layout->addSpacing(10);
    layout->addWidget(power, 0, Qt::AlignVCenter);

    auto* rows = static_cast<QVBoxLayout*>(devices_frame_->layout());
    rows->addSpacing(1);
    rows->addWidget(row);
    rows->addSpacing(1);
    auto* separator = new QFrame(devices_frame_);
    separator->setObjectName("miniRowSeparator");
    separator->setFrameShape(QFrame::HLine);
    separator->setFixedHeight(1);
    rows->addSpacing(1);
    rows->addWidget(separator);
    rows->addSpacing(1);
    show_row(device_ip);
}

// Puts a row's state on its widgets. While its switch command runs, the switch shows the
// requested state and takes no second click.
void MiniMode::show_row(const std::string& device_ip) {
    QWidget* row = row_widget(device_ip);
    const auto state = rows_.find(device_ip);
    if (row == nullptr || state == rows_.end())
        return;
    const RowState& shown = state->second;
    const DeviceStatus& status = shown.status;
    row->findChild<QLabel*>("miniRowName")->setText(row_title(status));
    row->findChild<QLabel*>("miniRowDetails")->setText(row_details(status));
    auto* slider = row->findChild<QSlider*>("miniRowSlider");
    if (!slider->isSliderDown()) {          // never under the user's hand
        const QSignalBlocker quiet(slider); // showing a value is no command
        slider->setValue(shown.asked_brightness.value_or(status.brightness.value_or(100)));
    }
    row->findChild<QWidget*>("miniRowSliderBox")->setVisible(status.is_on);
    auto* power = row->findChild<ToggleSwitch*>("miniRowSwitch");
    power->setChecked(shown.busy ? shown.requested_on : status.is_on);
    power->setEnabled(!shown.busy);
    row->setProperty("busy", shown.busy);
    row->setProperty("offline", status.offline);
    row->style()->unpolish(row);
    row->style()->polish(row);
}

void MiniMode::clear_rows() {
    QLayout* rows = devices_frame_->layout();
    while (QLayoutItem* item = rows->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    rows_.clear();
    row_order_.clear();
}

void MiniMode::refresh_mini_devices() {
    auto controller = this->controller();
    if (!devices_frame_ || !controller)
        return;
    const int refresh_id = ++refreshes_issued_;
    auto query = owned_by(controller, controller->get_device_status());
    run_then(
        this, options_.executor, std::move(query),
        [this, refresh_id](AsyncOutcome<StatusMap> outcome) {
            // The rows on screen stay until an answer replaces them.
            if (!outcome.ok()) {
                spdlog::error("ERROR: Mini refresh error: {}", outcome.error_text());
                return;
            }
            if (refresh_id < refresh_shown_)
                return; // a later refresh already answered
            refresh_shown_ = refresh_id;
            try {
                show_status_map(outcome.value(), refresh_id);
                QTimer::singleShot(size_after_refresh, this, [this] { adjust_mini_size(); });
            } catch (const std::exception& e) {
                spdlog::error("ERROR: Mini refresh error: {}", e.what());
            }
        },
        options_.limit);
}

// Updates the rows in place when the same devices answered in the same order, else rebuilds
// them. A row whose command ran while this refresh was asked keeps what that command showed.
void MiniMode::show_status_map(const StatusMap& statuses, int refresh_id) {
    std::vector<std::string> ips;
    for (const auto& [ip, status] : statuses)
        ips.push_back(ip);
    auto previous = rows_;
    if (ips != row_order_)
        clear_rows();
    for (const auto& [ip, status] : statuses) {
        const auto known = previous.find(ip);
        RowState state = known != previous.end() ? known->second : RowState{};
        const bool stale = state.busy || refresh_id < state.fresh_from;
        if (known == previous.end() || !stale)
            state.status = status.error ? unknown_state(state.status) : status;
        if (row_widget(ip) == nullptr)
            create_mini_device_row(ip, state.status);
        rows_[ip] = state;
        show_row(ip);
    }
}

void MiniMode::schedule_refresh(std::chrono::milliseconds delay) {
    QTimer::singleShot(delay, this, [this] { refresh_mini_devices(); });
}

void MiniMode::adjust_mini_size() {
    if (!window_)
        return;
    try {
        int device_count = mini_row_count();
        if (device_count == 0) {
            try {
                device_count = configured_device_count(options_.config_path);
            } catch (const std::exception&) {
                device_count = 5;
            }
        }
        const int height =
            std::min(mini_base_height + 50 * std::max(device_count, 2) + 80, mini_max_height);
        window_->setFixedSize(mini_width, height);
        spdlog::info("Mini size: {} devices → {}x{}", device_count, mini_width, height);
    } catch (const std::exception& e) {
        spdlog::error("Mini size adjustment error: {}", e.what());
        window_->setFixedSize(mini_width, mini_base_height + 250);
    }
}

void MiniMode::mini_toggle_device(const std::string& device_ip, bool is_on) {
    const auto row = rows_.find(device_ip);
    auto controller = this->controller();
    if (row == rows_.end() || row->second.busy || !controller)
        return;
    row->second.busy = true;
    row->second.requested_on = is_on;
    show_row(device_ip);

    // A late answer is waited for (the controller bounds the command): the device may well
    // have switched.
    auto command = is_on ? controller->turn_on(device_ip) : controller->turn_off(device_ip);
    run_then_noting_late(
        this, options_.executor, owned_by(controller, std::move(command)),
        [device_ip] { spdlog::info("Mini toggle {}: not confirmed yet, waiting", device_ip); },
        [this, device_ip, is_on](AsyncOutcome<CommandResult> outcome) {
            finish_toggle(device_ip, is_on, switch_failure(outcome).value_or(""));
        },
        options_.limit);
}

// The row shows what the device confirmed, or goes back to its last known state; a refresh a
// second later reads every device's real state (a timed-out command may still have landed).
void MiniMode::finish_toggle(const std::string& device_ip, bool is_on, const std::string& failure) {
    if (!failure.empty()) {
        const std::string line = "ERROR: Mini toggle error: " + failure;
        spdlog::error("{}", line);
        console_line(line);
    }
    const auto row = rows_.find(device_ip);
    if (row != rows_.end()) {
        row->second.busy = false;
        row->second.fresh_from = refreshes_issued_ + 1;
        if (failure.empty())
            show_confirmed_power(row->second.status, is_on);
        show_row(device_ip);
    }
    schedule_refresh(refresh_after_command);
}

// Sent at once when the device has no brightness command running; what the slider passes
// while one runs is dropped but its newest value, which follows when the command ends.
void MiniMode::on_row_slider_change(const std::string& device_ip) {
    QWidget* row = row_widget(device_ip);
    if (row == nullptr)
        return;
    mini_set_brightness(device_ip, row->findChild<QSlider*>("miniRowSlider")->value(), false);
}

void MiniMode::mini_set_brightness(const std::string& device_ip, int brightness, bool from_global,
                                   std::function<void()> done) {
    auto controller = this->controller();
    if (!controller || !options_.brightness) {
        if (done)
            done();
        return;
    }
    const auto row = rows_.find(device_ip);
    if (row != rows_.end() && row->second.status.device_type != "plug")
        row->second.asked_brightness = brightness;
    QPointer<MiniMode> self(this);
    auto send = [controller, device_ip, brightness] {
        return owned_by(controller, controller->set_brightness(brightness, device_ip));
    };
    auto ended = [self, device_ip, brightness, from_global,
                  done](std::optional<BrightnessSender::Outcome> outcome, bool newest) {
        if (outcome) {
            if (const auto failure = brightness_failure(*outcome)) {
                if (from_global)
                    spdlog::error("ERROR: Failed to set brightness for {}: {}", device_ip,
                                  *failure);
                else
                    spdlog::error("ERROR: Mini brightness error: {}", *failure);
            }
        }
        if (self)
            self->finish_brightness(device_ip, brightness, outcome && confirmed(*outcome), newest);
        if (done)
            done();
    };
    options_.brightness->send(device_ip, std::move(send), std::move(ended));
}

// Only the newest value asked decides what the row shows: an older command that ends after the
// user moved on changes nothing.
void MiniMode::finish_brightness(const std::string& device_ip, int brightness, bool confirmed,
                                 bool newest) {
    const auto row = rows_.find(device_ip);
    if (!newest || row == rows_.end())
        return;
    RowState& state = row->second;
    state.asked_brightness.reset();
    if (confirmed && !state.status.offline) {
        state.status.brightness = brightness;
        state.fresh_from = refreshes_issued_ + 1; // a read asked before this is older
    }
    show_row(device_ip);
}

void MiniMode::on_mini_brightness_change() {
    const int value = brightness_scale_->value();
    brightness_label_->setText(QString("%1%").arg(value));
    emit global_brightness_changed(value);
    if (global_brightness_timer_) {
        const auto pending =
            std::find_if(pending_sends_.begin(), pending_sends_.end(), [this](const auto& item) {
                return item.first == global_brightness_timer_;
            });
        if (pending != pending_sends_.end())
            pending_sends_.erase(pending);
        global_brightness_timer_->stop();
        global_brightness_timer_->deleteLater();
    }
    global_brightness_timer_ = send_later([this, value] { _apply_mini_global_brightness(value); });
}

// Every connected device at once; the rows are read again a second after the last answer.
void MiniMode::_apply_mini_global_brightness(int brightness) {
    try {
        auto controller = this->controller();
        if (!controller)
            return;
        const std::vector<DeviceEntry> entries = controller->devices();
        QPointer<MiniMode> self(this);
        auto remaining = std::make_shared<std::size_t>(entries.size());
        auto one_done = [self, remaining] {
            if (--*remaining == 0 && self)
                self->schedule_refresh(refresh_after_command);
        };
        if (entries.empty())
            schedule_refresh(refresh_after_command);
        for (const DeviceEntry& entry : entries)
            mini_set_brightness(entry.ip, brightness, true, one_done);
    } catch (const std::exception& e) {
        spdlog::error("ERROR: Global brightness error: {}", e.what());
    }
}

QTimer* MiniMode::send_later(DelayedSend send) {
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    pending_sends_.emplace_back(timer, std::move(send));
    connect(timer, &QTimer::timeout, this, [this, timer] { fire(timer); });
    timer->start(command_delay);
    return timer;
}

void MiniMode::fire(QTimer* timer) {
    timer->deleteLater();
    const auto pending = std::find_if(pending_sends_.begin(), pending_sends_.end(),
                                      [timer](const auto& item) { return item.first == timer; });
    if (pending == pending_sends_.end())
        return;
    DelayedSend send = std::move(pending->second);
    pending_sends_.erase(pending);
    send();
}

// The window's side: entering builds the panel over the hidden normal layout, leaving destroys
// both and builds the normal layout anew.

void LumoraGUI::toggle_mini_mode() {
    if (!m_devices_loaded)
        return;
    m_mini_mode = !m_mini_mode;
    if (m_mini_mode)
        switch_to_mini_mode();
    else
        switch_to_normal_mode();
}

void LumoraGUI::switch_to_mini_mode() {
    const bool visible = m_root->isVisible();
    const QPoint position = m_root->pos();
    m_normal_placement = QRect(position, m_root->size()); // what closing in mini mode saves
    m_root->setWindowFlags(m_root->windowFlags() | Qt::FramelessWindowHint);
    m_root->move(position);
    if (m_main_frame)
        m_main_frame->hide();

    MiniModeOptions options;
    options.executor = background_executor();
    options.controller = [gui = QPointer<LumoraGUI>(this)] {
        return gui ? gui->current_controller() : nullptr;
    };
    options.brightness = m_brightness_sender;
    options.config_path = m_config_path;
    options.last_brightness = m_last_brightness;
    auto* panel = new MiniMode(m_root, std::move(options));
    m_root->layout()->addWidget(panel);
    // Queued: leaving destroys the panel whose button asked for it.
    connect(
        panel, &MiniMode::leave_requested, this, [this] { toggle_mini_mode(); },
        Qt::QueuedConnection);
    connect(panel, &MiniMode::global_brightness_changed, this,
            [this](int brightness) { update_brightness_preference(brightness); });
    panel->adjust_mini_size();
    if (visible)
        m_root->show();
    // Placed by its client area: the old frame's margins must not shift the panel.
    m_root->setGeometry(QRect(position, m_root->size()));
}

void LumoraGUI::refresh_mini_panel() {
    if (auto* panel = m_root ? m_root->findChild<MiniMode*>() : nullptr)
        panel->refresh_mini_devices();
}

void LumoraGUI::switch_to_normal_mode() {
    const bool visible = m_root->isVisible();
    for (QWidget* child : m_root->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        delete child; // the hidden layout, the panel, and windows such as the device manager
    m_root->setWindowFlags(m_root->windowFlags() & ~Qt::FramelessWindowHint);
    m_root->setMinimumSize(0, 0);
    m_root->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    const auto separator = m_normal_size.find('x');
    if (separator != std::string::npos)
        m_root->resize(std::stoi(m_normal_size.substr(0, separator)),
                       std::stoi(m_normal_size.substr(separator + 1)));
    setup_ui();
    if (visible)
        m_root->show();
    QTimer::singleShot(100, this, [this] { initialize_controller(); });
}

} // namespace lumora
