#include "ui/device_card.hpp"

#include "log/console.hpp"
#include "ui/theme.hpp"
#include "ui/widgets/elided_label.hpp"
#include "ui/widgets/toggle_switch.hpp"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

namespace lumora {

namespace {

QLabel* centred_label(const QString& text, const QFont& font, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

} // namespace

DeviceCard::DeviceCard(QWidget* parent, std::string ip, DeviceStatus info,
                       std::shared_ptr<LumoraController> ctrl, std::function<void()> on_change,
                       bool online)
    : device_ip(std::move(ip)), device_info(std::move(info)), controller(std::move(ctrl)),
      on_selection_change(std::move(on_change)), is_online(online) {
    create_card(parent);
    update_from_device_info();
    update_card_style();
}

DeviceCard::~DeviceCard() {
    if (card_frame)
        delete card_frame.data();
}

QString DeviceCard::display_name() const {
    std::string name = device_info.nickname;
    if (name.empty())
        name = device_info.friendly_name;
    if (name.empty())
        name = "Unknown";
    QString shown = QString::fromStdString(name);
    if (!is_online)
        shown = QStringLiteral("──%1──").arg(shown);
    return shown;
}

void DeviceCard::create_card(QWidget* parent) {
    card_frame = new QFrame(parent);
    bind_card_click();
    card_frame->setObjectName("deviceCard");
    card_frame->setCursor(Qt::PointingHandCursor);
    auto* layout = new QVBoxLayout(card_frame);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(0);

    select_check = new QCheckBox(card_frame);
    set_role(select_check, "success");
    layout->addWidget(select_check, 0, Qt::AlignHCenter);
    layout->addSpacing(10);
    QObject::connect(select_check, &QCheckBox::toggled, this,
                     [this](bool checked) { set_selected(checked); });

    const bool plug = device_info.device_type == "plug";
    icon_label = centred_label(plug ? "⚡" : "💡", ui_font(36), card_frame);
    layout->addWidget(icon_label, 0, Qt::AlignHCenter);

    if (device_info.supports_color && device_info.is_on) {
        layout->addSpacing(5);
        color_frame = new QFrame(card_frame);
        color_frame->setFixedSize(60, 20);
        auto* swatch_layout = new QVBoxLayout(color_frame);
        swatch_layout->setContentsMargins(0, 0, 0, 0);
        color_display = new QLabel(color_frame);
        color_display->setObjectName("colorSwatch");
        color_display->setStyleSheet("background-color: #FFD700;");
        swatch_layout->addWidget(color_display);
        layout->addWidget(color_frame, 0, Qt::AlignHCenter);
        layout->addSpacing(5);
    }

    layout->addSpacing(5);
    name_label = new ElidedLabel(display_name(), card_frame);
    name_label->setFont(ui_font(12, true));
    name_label->setAlignment(Qt::AlignCenter);
    const QFontMetrics name_metrics(name_label->font());
    name_label->setFixedWidth(name_metrics.horizontalAdvance(QLatin1Char('0')) * 12);
    layout->addWidget(name_label, 0, Qt::AlignHCenter);

    const QString model =
        device_info.model.empty() ? "Unknown" : QString::fromStdString(device_info.model);
    model_label = centred_label(model, ui_font(9), card_frame);
    set_role(model_label, "secondary");
    layout->addWidget(model_label, 0, Qt::AlignHCenter);

    layout->addSpacing(2);
    ip_label = centred_label(QString::fromStdString(device_ip), ui_font(8), card_frame);
    set_role(ip_label, "secondary");
    layout->addWidget(ip_label, 0, Qt::AlignHCenter);
    layout->addSpacing(8);

    status_label = centred_label(is_online ? "ON" : "OFFLINE", ui_font(10, true), card_frame);
    if (!is_online)
        set_role(status_label, "danger");
    layout->addWidget(status_label, 0, Qt::AlignHCenter);

    layout->addSpacing(3);
    brightness_info = centred_label("100%", ui_font(9), card_frame);
    set_role(brightness_info, "info");
    layout->addWidget(brightness_info, 0, Qt::AlignHCenter);
    layout->addSpacing(8);

    auto* power_row = new QFrame(card_frame);
    auto* row_layout = new QHBoxLayout(power_row);
    row_layout->setContentsMargins(0, 0, 0, 0);
    row_layout->setSpacing(5);
    power_label = new QLabel("Power:", power_row);
    power_label->setFont(ui_font(9));
    row_layout->addWidget(power_label);
    power_toggle = new ToggleSwitch(power_row);
    set_role(power_toggle, "success");
    row_layout->addWidget(power_toggle);
    layout->addWidget(power_row, 0, Qt::AlignHCenter);
    // clicked() fires for the user's action only, after the switch has flipped.
    QObject::connect(power_toggle, &QCheckBox::clicked, this, [this] { on_power_toggle(); });
}

void DeviceCard::bind_card_click() {
    // Called before the children exist: bind once the tile is complete. The timer belongs to
    // the tile, so a tile destroyed within 100 ms takes the pending binding with it.
    QTimer::singleShot(100, card_frame, [this] {
        bind_click_to(card_frame);
        const auto descendants = card_frame->findChildren<QWidget*>();
        for (QWidget* widget : descendants) {
            if (qobject_cast<QCheckBox*>(widget) == nullptr)
                bind_click_to(widget);
        }
    });
}

void DeviceCard::bind_click_to(QWidget* widget) {
    widget->installEventFilter(this);
}

bool DeviceCard::eventFilter(QObject* /*watched*/, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        set_selected(!selected);
        return true; // one flip per click: the press must not reach the parents as well
    }
    return false;
}

void DeviceCard::update_card_style() {
    if (!card_frame)
        return;
    if (!is_online)
        set_look(card_frame, "offline");
    else
        set_look(card_frame, selected ? "selected" : "normal");
}

void DeviceCard::update_from_device_info() {
    updating_from_device = true;
    power_toggle->setChecked(device_info.is_on);
    if (is_online) {
        status_label->setText(device_info.is_on ? "ON" : "OFF");
        set_role(status_label, device_info.is_on ? "success" : "danger");
    }
    const int brightness = device_info.brightness.value_or(100);
    brightness_info->setText(QString::number(brightness) + "%");
    updating_from_device = false;
}

void DeviceCard::set_selected(bool value) {
    selected = value;
    if (select_check && select_check->isChecked() != value) {
        const QSignalBlocker blocker(select_check);
        select_check->setChecked(value);
    }
    update_card_style();
    on_select_change();
}

void DeviceCard::on_select_change() {
    if (on_selection_change)
        on_selection_change();
}

bool DeviceCard::is_on() const {
    return power_toggle && power_toggle->isChecked();
}

void DeviceCard::grid_card(int row, int column, int padding) {
    auto* grid = qobject_cast<QGridLayout*>(card_frame->parentWidget()->layout());
    if (grid == nullptr)
        return;
    grid->setContentsMargins(padding, padding, padding, padding);
    grid->setSpacing(2 * padding);
    grid->addWidget(card_frame, row, column);
}

void DeviceCard::on_power_toggle() {
    if (updating_from_device)
        return;
    if (!is_online) {
        updating_from_device = true;
        power_toggle->setChecked(!power_toggle->isChecked());
        updating_from_device = false;
        const std::string name = device_info.nickname.empty() ? "Device" : device_info.nickname;
        console_line("WARNING: " + name + " is offline");
        return;
    }
    const bool on = power_toggle->isChecked();
    console_line("Toggling power: " + device_ip + " - " + (on ? "On" : "Off"));
    std::thread(&DeviceCard::_power_toggle_async, controller, device_ip, on).detach();
}

void DeviceCard::_power_toggle_async(std::shared_ptr<LumoraController> controller,
                                     std::string device_ip, bool is_on) {
    try {
        boost::asio::io_context loop;
        auto command = is_on ? controller->turn_on(device_ip) : controller->turn_off(device_ip);
        auto done = boost::asio::co_spawn(loop, std::move(command), boost::asio::use_future);
        loop.run();
        done.get();
        console_line("Power toggled: " + device_ip);
    } catch (const std::exception& e) {
        console_line(std::string("ERROR: Power toggle error: ") + e.what());
    }
}

} // namespace lumora
