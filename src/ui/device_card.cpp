/*
 * Draws one device's card and turns clicks on it into selection changes and power requests. The
 * last known DeviceStatus, the online and connecting flags and the state of a running command are
 * kept as fields. Most show_ methods change those fields and then let update_from_device_info()
 * redraw the widgets from them, so a new state belongs in the fields first. A running command is
 * drawn over that result: begin_command() starts it, show_command_unconfirmed() marks it late, and
 * finish_command() or a method that calls it ends it. The free functions at the top format
 * readings, with a dash for implausible ones.
 */
#include "ui/device_card.hpp"

#include "devices/device_readings.hpp"
#include "log/console.hpp"
#include "log/logging.hpp"
#include "ui/theme.hpp"
#include "ui/widgets/elided_label.hpp"
#include "ui/widgets/toggle_switch.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace lumora {

namespace {

QLabel* centred_label(const QString& text, const QFont& font, const char* name, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText); // names and models come from the devices
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

const QString unknown_value = QStringLiteral("—");

} // namespace

QString shown_text(const std::string& device_text) {
    return QString::fromStdString(displayable_text(device_text));
}

// Empty when the device reports no power, which differs from an implausible reading, shown as a
// dash with the unit. A plausible 12.34 becomes "12.3 W".
QString power_text(const DeviceStatus& info) {
    if (!info.current_power)
        return {};
    if (!power_plausible(*info.current_power))
        return unknown_value + " W";
    return QString("%1 W").arg(*info.current_power, 0, 'f', 1);
}

// A missing brightness counts as 100, so such a device shows "100%"; an implausible value shows
// the dash without a percent sign.
QString brightness_text(const DeviceStatus& info) {
    const int brightness = info.brightness.value_or(100);
    return brightness_plausible(brightness) ? QString::number(brightness) + "%" : unknown_value;
}

// Updates the record from a confirmed command without a fresh reading. Switching off sets an
// existing power reading to zero, while an absent one stays absent so that no energy line appears
// for a device that reports none. Switching on leaves the old figure until the next reading.
void show_confirmed_power(DeviceStatus& info, bool on) {
    info.is_on = on;
    if (!on && info.current_power)
        info.current_power = 0.0;
}

// Needs both readings: if either is missing the text is empty and the card hides the line. With
// 12.34 W and 1.234 kWh it gives "12.3 W · 1.23 kWh today".
QString energy_text(const DeviceStatus& info) {
    if (!info.current_power || !info.today_energy)
        return {};
    const QString energy = energy_today_plausible(*info.today_energy)
                               ? QString::number(*info.today_energy, 'f', 2)
                               : unknown_value;
    return QString("%1 · %2 kWh today").arg(power_text(info), energy);
}

DeviceCard::DeviceCard(QWidget* parent, std::string ip, DeviceStatus info, bool online)
    : QFrame(parent), device_ip_(std::move(ip)), device_info_(std::move(info)), is_online_(online) {
    setObjectName("deviceCard");
    setProperty("deviceIp", QString::fromStdString(device_ip_));
    // The widgets must exist before the next call, which writes to them without null checks.
    create_card();
    update_from_device_info();
    update_card_style();
}

// Falls back from nickname to friendly name to "Unknown", so the card has a name even when the
// device sends none.
QString DeviceCard::plain_name() const {
    std::string name = device_info_.nickname;
    if (name.empty())
        name = device_info_.friendly_name;
    if (name.empty())
        name = "Unknown";
    return shown_text(name);
}

// The dashes also appear while connecting, because show_connecting() clears is_online_: "Lamp"
// becomes "──Lamp──".
QString DeviceCard::display_name() const {
    const QString name = plain_name();
    return is_online_ ? name : QStringLiteral("──%1──").arg(name);
}

void DeviceCard::create_card() {
    bind_card_click();
    setCursor(Qt::PointingHandCursor);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    // The layout adds no gaps of its own; each distance comes from an explicit addSpacing() or a
    // row's margins.
    layout->setSpacing(0);

    select_check_ = new QCheckBox(this);
    select_check_->setObjectName("selectCheck");
    set_role(select_check_, "success");
    layout->addWidget(select_check_, 0, Qt::AlignHCenter);
    layout->addSpacing(10);
    connect(select_check_, &QCheckBox::toggled, this,
            [this](bool checked) { set_selected(checked); });

    icon_label_ = centred_label("", ui_font(36), "iconLabel", this);
    layout->addWidget(icon_label_, 0, Qt::AlignHCenter);

    // The swatch row keeps its spacing with it, so a hidden swatch leaves no gap.
    swatch_row_ = new QWidget(this);
    swatch_row_->setObjectName("swatchRow");
    auto* swatch_layout = new QVBoxLayout(swatch_row_);
    swatch_layout->setContentsMargins(0, 5, 0, 5);
    auto* swatch = new QLabel(swatch_row_);
    swatch->setObjectName("colorSwatch");
    swatch->setFixedSize(60, 20);
    swatch_layout->addWidget(swatch, 0, Qt::AlignHCenter);
    layout->addWidget(swatch_row_, 0, Qt::AlignHCenter);

    layout->addSpacing(5);
    name_label_ = new ElidedLabel("", this);
    name_label_->setObjectName("nameLabel");
    name_label_->setFont(ui_font(12, true));
    name_label_->setAlignment(Qt::AlignCenter);
    const QFontMetrics name_metrics(name_label_->font());
    // Twelve zeros wide in the label's own font, so a long name cannot widen the card. The font
    // has to be set before it is measured.
    name_label_->setFixedWidth(name_metrics.horizontalAdvance(QLatin1Char('0')) * 12);
    layout->addWidget(name_label_, 0, Qt::AlignHCenter);

    model_label_ = centred_label("", ui_font(9), "modelLabel", this);
    set_role(model_label_, "secondary");
    layout->addWidget(model_label_, 0, Qt::AlignHCenter);

    layout->addSpacing(2);
    ip_label_ = centred_label(QString::fromStdString(device_ip_), ui_font(8), "ipLabel", this);
    set_role(ip_label_, "secondary");
    layout->addWidget(ip_label_, 0, Qt::AlignHCenter);
    layout->addSpacing(8);

    status_label_ = centred_label("", ui_font(10, true), "cardStatusLabel", this);
    layout->addWidget(status_label_, 0, Qt::AlignHCenter);
    energy_label_ = centred_label("", ui_font(8), "energyLabel", this);
    set_role(energy_label_, "secondary");
    layout->addWidget(energy_label_, 0, Qt::AlignHCenter);

    layout->addSpacing(3);
    brightness_info_ = centred_label("100%", ui_font(9), "brightnessLabel", this);
    set_role(brightness_info_, "info");
    layout->addWidget(brightness_info_, 0, Qt::AlignHCenter);
    layout->addSpacing(8);

    auto* power_row = new QFrame(this);
    auto* row_layout = new QHBoxLayout(power_row);
    row_layout->setContentsMargins(0, 0, 0, 0);
    row_layout->setSpacing(5);
    power_label_ = new QLabel("Power:", power_row);
    power_label_->setObjectName("powerLabel");
    power_label_->setFont(ui_font(9));
    row_layout->addWidget(power_label_);
    power_toggle_ = new ToggleSwitch(power_row);
    power_toggle_->setObjectName("powerToggle");
    set_role(power_toggle_, "success");
    row_layout->addWidget(power_toggle_);
    layout->addWidget(power_row, 0, Qt::AlignHCenter);
    // clicked() fires for the user's action only, after the switch has flipped.
    connect(power_toggle_, &QCheckBox::clicked, this, [this] { on_power_toggle(); });
}

void DeviceCard::bind_card_click() {
    // Called before the children exist: bind once the tile is complete. The timer belongs to
    // the tile, so a tile destroyed within 100 ms takes the pending binding with it.
    QTimer::singleShot(100, this, [this] {
        installEventFilter(this);
        const auto descendants = findChildren<QWidget*>();
        // A press goes to the child under the cursor, so each child needs the filter too. Check
        // boxes, the power switch among them, are left out: a filtered press would select the card
        // instead of operating them.
        for (QWidget* widget : descendants) {
            if (qobject_cast<QCheckBox*>(widget) == nullptr)
                widget->installEventFilter(this);
        }
    });
}

bool DeviceCard::eventFilter(QObject* /*watched*/, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        set_selected(!selected_);
        return true; // one flip per click: the press must not reach the parents as well
    }
    return false;
}

void DeviceCard::update_card_style() {
    // Connecting is tested first because is_online_ is false then as well. A selected card that is
    // offline or connecting keeps the look of that state, and its selection shows in the check
    // box.
    if (connecting_)
        set_look(this, "connecting");
    else if (!is_online_)
        set_look(this, "offline");
    else
        set_look(this, selected_ ? "selected" : "normal");
}

// Uses the last known power state, not the switch, so during a power command the property still
// holds the state before it.
void DeviceCard::update_state_property() {
    const char* state = connecting_   ? "connecting"
                        : !is_online_ ? "offline"
                                      : (device_info_.is_on ? "on" : "off");
    setProperty("deviceState", QString::fromLatin1(state));
}

void DeviceCard::set_switch_quietly(bool on) {
    updating_from_device_ = true;
    power_toggle_->setChecked(on);
    updating_from_device_ = false;
}

void DeviceCard::update_from_device_info() {
    const bool plug = device_info_.device_type == "plug";
    icon_label_->setText(plug ? "⚡" : "💡");
    swatch_row_->setVisible(device_info_.supports_color && device_info_.is_on);
    name_label_->setText(display_name());
    model_label_->setText(device_info_.model.empty() ? "Unknown" : shown_text(device_info_.model));
    set_switch_quietly(device_info_.is_on);
    // Drops the advice or error of an earlier state. Callers that set their own tooltip must
    // therefore do so after this method.
    status_label_->setToolTip({});
    if (is_online_) {
        status_label_->setText(device_info_.is_on ? "ON" : "OFF");
        set_role(status_label_, device_info_.is_on ? "success" : "danger");
    } else if (connecting_) {
        status_label_->setText("CONNECTING...");
        set_role(status_label_, "info");
    } else if (const auto problem = sign_in_problem()) {
        status_label_->setText(QString::fromStdString(card_status_word(*problem)));
        status_label_->setToolTip(QString::fromStdString(advice(*problem)));
        set_role(status_label_, "danger");
    } else {
        status_label_->setText("OFFLINE");
        set_role(status_label_, "danger");
    }
    // The switch stays enabled on an offline card, where on_power_toggle() undoes the click and
    // prints a warning.
    power_toggle_->setEnabled(!connecting_ && !command_running_);
    brightness_info_->setText(brightness_text(device_info_));
    const QString energy = is_online_ ? energy_text(device_info_) : QString();
    energy_label_->setText(energy);
    energy_label_->setVisible(!energy.isEmpty());
    update_state_property();
    // Must come last, since it overrides the switch and status text set above. If a reading says
    // on while a command to switch off is running, the switch still shows off.
    if (command_running_)
        show_command_progress();
}

void DeviceCard::show_command_progress() {
    // A command without a target position, such as one that is not about power, leaves the switch
    // at the last known state.
    if (command_switch_to_)
        set_switch_quietly(*command_switch_to_);
    if (command_late_) {
        status_label_->setText("UNCONFIRMED");
        status_label_->setToolTip("Not confirmed yet: the device has not answered the command");
        set_role(status_label_, "warning");
    } else {
        status_label_->setText("...");
    }
}

std::optional<SignInProblem> DeviceCard::sign_in_problem() const {
    if (is_online_ || connecting_)
        return std::nullopt;
    // The problem from the latest failed contact takes precedence over the one stored in the
    // device record.
    return unreachable_problem_ ? unreachable_problem_ : device_info_.sign_in_problem;
}

void DeviceCard::show_status(const DeviceStatus& info, bool online) {
    device_info_ = info;
    unreachable_problem_.reset();
    is_online_ = online;
    connecting_ = false;
    update_from_device_info();
    update_card_style();
}

void DeviceCard::show_unreachable(const std::string& error,
                                  const std::optional<SignInProblem>& problem) {
    // Going offline here would replace the progress display while the outcome is still open.
    if (command_running_)
        return; // the command's end reads the device again
    is_online_ = false;
    connecting_ = false;
    unreachable_problem_ = problem;
    update_from_device_info();
    if (!problem)
        status_label_->setToolTip(QString::fromStdString(error));
    update_card_style();
}

void DeviceCard::show_connecting() {
    unreachable_problem_.reset();
    is_online_ = false;
    connecting_ = true;
    update_from_device_info();
    update_card_style();
}

void DeviceCard::show_power(bool on) {
    show_confirmed_power(device_info_, on);
    update_from_device_info();
}

void DeviceCard::show_brightness(int brightness) {
    device_info_.brightness = brightness;
    update_from_device_info();
}

// Each call must be matched by finish_command() or a method that calls it; until then the switch
// stays disabled and show_unreachable() is ignored.
void DeviceCard::begin_command(std::optional<bool> switch_to) {
    command_running_ = true;
    command_late_ = false;
    command_switch_to_ = switch_to;
    power_toggle_->setEnabled(false);
    show_command_progress();
}

void DeviceCard::show_command_unconfirmed() {
    // A late notice after the command's end must not cover the final status.
    if (!command_running_)
        return;
    command_late_ = true;
    show_command_progress();
}

void DeviceCard::finish_command() {
    // The flags are cleared before the redraw, which would otherwise draw the progress again and
    // keep the switch disabled.
    command_running_ = false;
    command_late_ = false;
    command_switch_to_.reset();
    update_from_device_info();
}

void DeviceCard::show_command_done(bool on) {
    finish_command();
    show_power(on);
}

void DeviceCard::show_command_failed(const std::string& error) {
    // Has to precede the lines below, because its redraw resets the status text and tooltip. ERROR
    // then stays until the next redraw.
    finish_command(); // the switch returns to the device's last known position
    status_label_->setText("ERROR");
    status_label_->setToolTip(QString::fromStdString(error));
    set_role(status_label_, "danger");
}

void DeviceCard::set_selected(bool value) {
    selected_ = value;
    if (select_check_ && select_check_->isChecked() != value) {
        // Without the blocker, toggled() would call this method again and selectionChanged() would
        // be emitted twice for one change.
        const QSignalBlocker blocker(select_check_);
        select_check_->setChecked(value);
    }
    update_card_style();
    emit selectionChanged();
}

// Reports the switch's position, which during a power command is the requested state and not yet a
// confirmed one.
bool DeviceCard::is_on() const {
    return power_toggle_ && power_toggle_->isChecked();
}

void DeviceCard::on_power_toggle() {
    if (updating_from_device_)
        return;
    if (!is_online_) {
        // The click has already flipped the switch, so flipping it again restores it: on, clicked
        // to off, goes back to on.
        set_switch_quietly(!power_toggle_->isChecked());
        const std::string name = device_info_.nickname.empty() ? "Device" : device_info_.nickname;
        console_line("WARNING: " + name + " is offline");
        return;
    }
    const bool on = power_toggle_->isChecked();
    console_line("Toggling power: " + device_ip_ + " - " + (on ? "On" : "Off"));
    // One command at a time: the switch waits for this one's answer.
    begin_command(on);
    // Sent after the card is marked busy, so a receiver that answers at once finds a command to
    // finish.
    emit powerToggleRequested(on);
}

} // namespace lumora
