// Mini mode: the main window as a small undecorated panel with one row per configured device
// and a global brightness slider. Commands go to the controller from short-lived worker
// threads; their refreshes come back to the UI thread only while this visit of mini mode lasts.
#include "config/config_file.hpp"
#include "ui/device_card.hpp"
#include "ui/lumora_gui/lumora_gui.hpp"
#include "ui/theme.hpp"
#include "ui/widgets/toggle_switch.hpp"

#include <QCoreApplication>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/spdlog.h>
#include <stdexcept>
#include <thread>

namespace lumora {

// One visit of mini mode. Workers hold it weakly: once mini mode is left (or the window is
// gone) their refresh requests find it expired and do nothing.
struct MiniSession {
    LumoraGUI* gui;
};

namespace {

constexpr int mini_max_height = 550;
constexpr int row_refresh_delay_ms = 1000;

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
            const QPoint offset = mouse->position().toPoint() - pressed_at_;
            window_->move(window_->pos() + offset);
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

QString slider_style() {
    return "QSlider::groove:horizontal { height: 4px; background: #444444; border-radius: 2px; }"
           "QSlider::sub-page:horizontal { background: #0dcaf0; border-radius: 2px; }"
           "QSlider::handle:horizontal { background: #0dcaf0; width: 12px; margin: -5px 0;"
           " border-radius: 6px; }";
}

QGroupBox* mini_group(const QString& title, QWidget* parent) {
    auto* group = new QGroupBox(title, parent);
    group->setFont(ui_font(9, true));
    group->setStyleSheet("QGroupBox { border: 1px solid #555555; border-radius: 4px;"
                         " margin-top: 8px; background-color: #222222; }"
                         "QGroupBox::title { subcontrol-origin: margin; left: 8px;"
                         " padding: 0 3px; color: #ffffff; }");
    return group;
}

// Runs one coroutine on a private event loop on a detached thread; failures are logged with
// the given prefix. `after` runs on that thread once the coroutine has succeeded.
void run_worker(std::function<boost::asio::awaitable<void>()> body, std::string failure_prefix,
                std::function<void()> after = {}) {
    std::thread([body = std::move(body), failure_prefix = std::move(failure_prefix),
                 after = std::move(after)] {
        try {
            boost::asio::io_context io;
            auto done = boost::asio::co_spawn(io, body(), boost::asio::use_future);
            io.run();
            done.get();
            if (after)
                after();
        } catch (const std::exception& e) {
            spdlog::error("{}{}", failure_prefix, e.what());
        }
    }).detach();
}

// From a worker thread: refresh the rows 1000 ms from now, if this visit of mini mode lasts.
void schedule_mini_refresh(std::weak_ptr<MiniSession> session) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr)
        return;
    QMetaObject::invokeMethod(
        app,
        [session = std::move(session)] {
            const auto current = session.lock();
            if (!current || !current->gui->mini_panel)
                return;
            LumoraGUI* gui = current->gui;
            QTimer::singleShot(row_refresh_delay_ms, gui->mini_panel.data(),
                               [gui] { gui->refresh_mini_devices(); });
        },
        Qt::QueuedConnection);
}

QString device_name(const DeviceStatus& info) {
    if (!info.nickname.empty())
        return QString::fromStdString(info.nickname);
    if (!info.friendly_name.empty())
        return QString::fromStdString(info.friendly_name);
    return "Device";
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

} // namespace

void LumoraGUI::toggle_mini_mode() {
    if (!devices_loaded)
        return;
    mini_mode = !mini_mode;
    if (mini_mode)
        switch_to_mini_mode();
    else
        switch_to_normal_mode();
}

void LumoraGUI::switch_to_mini_mode() {
    const bool visible = root->isVisible();
    const QPoint position = root->pos();
    root->setWindowFlags(root->windowFlags() | Qt::FramelessWindowHint);
    root->move(position);
    if (main_frame)
        main_frame->hide();
    mini_session = std::make_shared<MiniSession>(MiniSession{this});
    create_mini_ui();
    adjust_mini_size();
    if (visible)
        root->show();
}

void LumoraGUI::create_mini_ui() {
    mini_panel = new QFrame(root);
    mini_panel->setObjectName("miniPanel");
    auto* layout = new QVBoxLayout(mini_panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    root->layout()->addWidget(mini_panel);

    auto* devices = mini_group("Devices", mini_panel);
    mini_devices_group = devices;
    auto* devices_layout = new QVBoxLayout(devices);
    devices_layout->setContentsMargins(2, 2, 2, 2);
    devices_layout->setSpacing(0);
    auto* corner = new QHBoxLayout();
    corner->setContentsMargins(0, 1, 1, 0); // with the frame's margin: 3 pixels from the edges
    corner->addStretch(1);
    mini_close_btn = new QPushButton("↗", devices);
    mini_close_btn->setFont(ui_font(9, true));
    mini_close_btn->setCursor(Qt::PointingHandCursor);
    set_role(mini_close_btn, "info");
    mini_close_btn->setStyleSheet("padding: 1px 4px;");
    set_width_chars(mini_close_btn, 1);
    mini_close_btn->setFixedHeight(22);
    // Queued: leaving destroys this very button.
    connect(
        mini_close_btn, &QPushButton::clicked, this, [this] { toggle_mini_mode(); },
        Qt::QueuedConnection);
    corner->addWidget(mini_close_btn);
    devices_layout->addLayout(corner);
    mini_devices_frame = new QFrame(devices);
    mini_devices_frame->setObjectName("miniDevicesFrame");
    auto* rows = new QVBoxLayout(mini_devices_frame);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    devices_layout->addWidget(mini_devices_frame);
    devices_layout->addSpacing(5);
    devices_layout->addStretch(1);
    layout->addWidget(devices, 1);
    layout->addSpacing(5);

    auto* global = mini_group("Global Brightness", mini_panel);
    auto* global_layout = new QVBoxLayout(global);
    global_layout->setContentsMargins(8, 14, 8, 8);
    global_layout->setSpacing(0);
    auto* line = new QHBoxLayout();
    auto* caption = new QLabel("Brightness:", global);
    caption->setFont(ui_font(9));
    mini_brightness_label = new QLabel(QString("%1%").arg(last_brightness), global);
    mini_brightness_label->setFont(ui_font(9, true));
    line->addWidget(caption);
    line->addStretch(1);
    line->addWidget(mini_brightness_label);
    global_layout->addLayout(line);
    global_layout->addSpacing(5);
    mini_brightness_scale = new QSlider(Qt::Horizontal, global);
    mini_brightness_scale->setRange(1, 100);
    mini_brightness_scale->setMinimumWidth(std::min(280, mini_width - 40));
    mini_brightness_scale->setStyleSheet(slider_style());
    mini_brightness_scale->setCursor(Qt::PointingHandCursor);
    mini_brightness_scale->setValue(last_brightness);
    // Watched only from here on, so building the panel sends nothing.
    connect(mini_brightness_scale, &QSlider::valueChanged, this,
            [this] { on_mini_brightness_change(); });
    global_layout->addWidget(mini_brightness_scale);
    layout->addWidget(global, 0);

    make_draggable(devices);
    make_draggable(mini_devices_frame);
    refresh_mini_devices();
}

void LumoraGUI::make_draggable(QWidget* widget) {
    widget->installEventFilter(new DragHandle(widget, root));
}

int LumoraGUI::mini_row_count() const {
    if (!mini_devices_frame)
        return 0;
    int rows = 0;
    for (const QWidget* child :
         mini_devices_frame->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (child->property("mini_row").toBool())
            ++rows;
    }
    return rows;
}

void LumoraGUI::create_mini_device_row(const std::string& device_ip,
                                       const DeviceStatus& device_info) {
    auto* row = new MiniRow(mini_devices_frame);
    row->setProperty("mini_row", true);
    row->setProperty("device_ip", QString::fromStdString(device_ip));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(5, 5, 5, 5);
    layout->setSpacing(0);

    auto* texts = new QVBoxLayout();
    texts->setSpacing(0);
    const QString icon = device_info.device_type == "plug" ? "⚡" : "💡";
    auto* name = new QLabel(icon + " " + device_name(device_info), row);
    name->setObjectName("miniRowName");
    name->setFont(ui_font(10, true));
    const int brightness = device_info.brightness.value_or(100);
    auto* details = new QLabel(QString("%1 • %2 • %3%")
                                   .arg(QString::fromStdString(device_info.model))
                                   .arg(device_info.is_on ? "On" : "Off")
                                   .arg(brightness),
                               row);
    details->setObjectName("miniRowDetails");
    details->setFont(ui_font(8));
    set_role(details, "secondary");
    texts->addWidget(name);
    texts->addWidget(details);
    layout->addLayout(texts, 1);

    if (device_info.is_on) {
        auto* slider = new QSlider(Qt::Horizontal, row);
        slider->setObjectName("miniRowSlider");
        slider->setRange(1, 100);
        slider->setValue(brightness);
        slider->setFixedWidth(80);
        slider->setStyleSheet(slider_style());
        slider->setCursor(Qt::PointingHandCursor);
        QPointer<QSlider> watched(slider);
        connect(slider, &QSlider::valueChanged, this, [this, device_ip, watched](int value) {
            // Every change sends once; the value is the slider's when the delay ends (or the
            // last one seen, when the panel has gone by then).
            QTimer::singleShot(500, this, [this, device_ip, watched, value] {
                mini_set_brightness(device_ip, watched ? watched->value() : value);
            });
        });
        layout->addSpacing(5);
        layout->addWidget(slider);
        layout->addSpacing(5);
    }

    auto* power = new ToggleSwitch(row);
    power->setObjectName("miniRowSwitch");
    power->setChecked(device_info.is_on);
    connect(power, &QCheckBox::clicked, this,
            [this, device_ip](bool checked) { mini_toggle_device(device_ip, checked); });
    layout->addSpacing(10);
    layout->addWidget(power, 0, Qt::AlignVCenter);

    auto* rows = static_cast<QVBoxLayout*>(mini_devices_frame->layout());
    rows->addSpacing(1);
    rows->addWidget(row);
    rows->addSpacing(1);
    auto* separator = new QFrame(mini_devices_frame);
    separator->setFrameShape(QFrame::HLine);
    separator->setStyleSheet("background-color: #444444; border: none;");
    separator->setFixedHeight(1);
    rows->addSpacing(1);
    rows->addWidget(separator);
    rows->addSpacing(1);
}

void LumoraGUI::refresh_mini_devices() {
    if (!mini_devices_frame)
        return;
    try {
        QLayout* rows = mini_devices_frame->layout();
        while (QLayoutItem* item = rows->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        const auto status_map = run_async(keep_alive(controller, controller->get_device_status()));
        if (!status_map)
            throw std::runtime_error("no device status within the wait limit");
        for (const auto& [ip, status] : *status_map) {
            if (!status.error)
                create_mini_device_row(ip, status);
        }
        QTimer::singleShot(200, mini_panel.data(), [this] { adjust_mini_size(); });
    } catch (const std::exception& e) {
        spdlog::error("ERROR: Mini refresh error: {}", e.what());
    }
}

void LumoraGUI::adjust_mini_size() {
    try {
        int device_count = mini_row_count();
        if (device_count == 0) {
            try {
                device_count = configured_device_count(config_path);
            } catch (const std::exception&) {
                device_count = 5;
            }
        }
        const int height =
            std::min(mini_base_height + 50 * std::max(device_count, 2) + 80, mini_max_height);
        root->setFixedSize(mini_width, height);
        spdlog::info("Mini size: {} devices → {}x{}", device_count, mini_width, height);
    } catch (const std::exception& e) {
        spdlog::error("Mini size adjustment error: {}", e.what());
        root->setFixedSize(mini_width, mini_base_height + 250);
    }
}

void LumoraGUI::mini_toggle_device(const std::string& device_ip, bool is_on) {
    auto target = controller;
    std::weak_ptr<MiniSession> session = mini_session;
    auto body = [target, device_ip, is_on]() -> boost::asio::awaitable<void> {
        auto command = is_on ? target->turn_on(device_ip) : target->turn_off(device_ip);
        co_await std::move(command);
    };
    run_worker(body, "ERROR: Mini toggle error: ", [session] { schedule_mini_refresh(session); });
}

void LumoraGUI::mini_set_brightness(const std::string& device_ip, int brightness) {
    auto target = controller;
    auto body = [target, device_ip, brightness]() -> boost::asio::awaitable<void> {
        auto command = target->set_brightness(brightness, device_ip);
        co_await std::move(command);
    };
    run_worker(body, "ERROR: Mini brightness error: ");
}

void LumoraGUI::on_mini_brightness_change() {
    if (!mini_brightness_scale)
        return;
    const int value = mini_brightness_scale->value();
    if (mini_brightness_label)
        mini_brightness_label->setText(QString("%1%").arg(value));
    update_brightness_preference(value);
    if (_mini_brightness_timer) {
        _mini_brightness_timer->stop();
        _mini_brightness_timer->deleteLater();
    }
    // Owned by the window, not the panel: a pending application is still sent after leaving.
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, timer, value] {
        timer->deleteLater();
        _apply_mini_global_brightness(value);
    });
    _mini_brightness_timer = timer;
    timer->start(500);
}

void LumoraGUI::_apply_mini_global_brightness(int brightness) {
    auto target = controller;
    std::weak_ptr<MiniSession> session = mini_session;
    auto body = [target, brightness]() -> boost::asio::awaitable<void> {
        for (const DeviceEntry& entry : target->devices()) {
            try {
                auto command = target->set_brightness(brightness, entry.ip);
                co_await std::move(command);
            } catch (const std::exception& e) {
                spdlog::error("ERROR: Failed to set brightness for {}: {}", entry.ip, e.what());
            }
        }
    };
    run_worker(body,
               "ERROR: Global brightness error: ", [session] { schedule_mini_refresh(session); });
}

void LumoraGUI::switch_to_normal_mode() {
    const bool visible = root->isVisible();
    mini_session.reset();
    device_cards.clear();
    for (QWidget* child : root->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        delete child; // the hidden layout, the panel, and windows such as the device manager
    root->setWindowFlags(root->windowFlags() & ~Qt::FramelessWindowHint);
    root->setMinimumSize(0, 0);
    root->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    const auto separator = normal_size.find('x');
    if (separator != std::string::npos)
        root->resize(std::stoi(normal_size.substr(0, separator)),
                     std::stoi(normal_size.substr(separator + 1)));
    setup_ui();
    if (visible)
        root->show();
    QTimer::singleShot(100, this, [this] { initialize_controller(); });
}

} // namespace lumora
