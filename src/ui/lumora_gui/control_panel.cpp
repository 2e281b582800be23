// The control panel: power, brightness and colour-temperature groups, and the bulk commands that
// act on the selected cards, all devices at once, through run_then.
#include "log/console.hpp"
#include "ui/command_outcome.hpp"
#include "ui/device_card.hpp"
#include "ui/lumora_gui/lumora_gui.hpp"
#include "ui/theme.hpp"

#include <QColorDialog>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <spdlog/spdlog.h>

namespace lumora {

const std::array<KelvinPreset, 9> LumoraGUI::KELVIN_TO_RGB = {{
    {2000, "Candle Light", {255, 147, 41}},
    {2200, "Very Warm", {255, 169, 87}},
    {2700, "Warm White", {255, 197, 143}},
    {3000, "Soft White", {255, 214, 170}},
    {3500, "Natural", {255, 241, 224}},
    {4000, "Neutral White", {255, 249, 253}},
    {5000, "Daylight", {245, 243, 255}},
    {6000, "Cool White", {235, 243, 255}},
    {6500, "Clear Sky", {227, 233, 255}},
}};

namespace {

// The group's frame and title take the role's colour from the style sheet.
QGroupBox* labelled_group(const QString& title, const QString& role, QWidget* parent) {
    auto* group = new QGroupBox(title, parent);
    group->setFont(ui_font(10, true));
    set_role(group, role);
    auto* layout = new QVBoxLayout(group);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(0);
    return group;
}

QPushButton* command_button(const QString& text, const QString& role, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFont(ui_font(10));
    button->setCursor(Qt::PointingHandCursor);
    set_role(button, role);
    set_width_chars(button, 20);
    return button;
}

QString hex_of(const Rgb& rgb) {
    return QString("#%1%2%3")
        .arg(rgb.red, 2, 16, QLatin1Char('0'))
        .arg(rgb.green, 2, 16, QLatin1Char('0'))
        .arg(rgb.blue, 2, 16, QLatin1Char('0'));
}

// Black above 3000 K, white at 3000 K and below.
QString preset_text_colour(int kelvin) {
    return kelvin > 3000 ? "black" : "white";
}

QString preset_style(const QString& background, const QString& text_colour) {
    return QString("QPushButton { background-color: %1; color: %2; border: none;"
                   " border-radius: 0; padding: 8px 5px; }"
                   "QPushButton:pressed { background-color: %1; }")
        .arg(background, text_colour);
}

void show_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

void warn(QWidget* parent, const QString& text) {
    show_box(parent, QMessageBox::Warning, "Warning", text);
}

QString error_text(const char* prefix, const std::exception& e) {
    return QString("%1: %2").arg(prefix, QString::fromUtf8(e.what()));
}

std::vector<DeviceCard*> colour_cards_on(const std::vector<DeviceCard*>& selected) {
    std::vector<DeviceCard*> cards;
    for (DeviceCard* card : selected) {
        if (card->supports_color() && card->is_on())
            cards.push_back(card);
    }
    return cards;
}

// Swaps a preset button's background while the pointer is over it.
class KelvinHover : public QObject {
public:
    KelvinHover(QPushButton* button, QString background, QString text_colour)
        : QObject(button), background_(std::move(background)),
          text_colour_(std::move(text_colour)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* button = static_cast<QPushButton*>(watched);
        if (event->type() == QEvent::Enter)
            button->setStyleSheet(preset_style(
                QString::fromStdString(LumoraGUI::darken_color(background_.toStdString())),
                text_colour_));
        else if (event->type() == QEvent::Leave)
            button->setStyleSheet(preset_style(background_, text_colour_));
        return false;
    }

private:
    QString background_;
    QString text_colour_;
};

} // namespace

Rgb LumoraGUI::kelvin_to_rgb(int kelvin) {
    for (const KelvinPreset& preset : KELVIN_TO_RGB) {
        if (preset.kelvin == kelvin)
            return preset.rgb;
    }
    return {255, 255, 255};
}

std::string LumoraGUI::darken_color(const std::string& hex_color) {
    std::string digits = hex_color;
    if (!digits.empty() && digits.front() == '#')
        digits.erase(0, 1);
    if (digits.size() < 6)
        return hex_color;
    int channels[3];
    for (int i = 0; i < 3; ++i) {
        const std::string pair = digits.substr(static_cast<std::size_t>(i) * 2, 2);
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
            !std::isxdigit(static_cast<unsigned char>(pair[1])))
            return hex_color;
        const int value = std::stoi(pair, nullptr, 16);
        channels[i] = std::max(0, static_cast<int>(value * 0.85));
    }
    char out[8];
    std::snprintf(out, sizeof out, "#%02x%02x%02x", channels[0], channels[1], channels[2]);
    return out;
}

QWidget* LumoraGUI::create_control_panel(QWidget* parent) {
    auto* panel = new QFrame(parent);
    panel->setObjectName("controlPanel");
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* power = labelled_group("Power Control", "success", panel);
    turn_on_btn = command_button("Turn On Selected", "success", power);
    turn_on_btn->setObjectName("turnOnButton");
    connect(turn_on_btn, &QPushButton::clicked, this, [this] { turn_selected_on(); });
    turn_off_btn = command_button("Turn Off Selected", "danger", power);
    turn_off_btn->setObjectName("turnOffButton");
    connect(turn_off_btn, &QPushButton::clicked, this, [this] { turn_selected_off(); });
    power->layout()->addWidget(turn_on_btn);
    static_cast<QVBoxLayout*>(power->layout())->addSpacing(10);
    power->layout()->addWidget(turn_off_btn);
    column->addWidget(power);
    column->addSpacing(15);

    auto* brightness = labelled_group("Brightness Control", "info", panel);
    auto* brightness_layout = static_cast<QVBoxLayout*>(brightness->layout());
    auto* row = new QHBoxLayout();
    auto* caption = new QLabel("Brightness:", brightness);
    caption->setFont(ui_font(12));
    brightness_value_label = new QLabel(QString("%1%").arg(last_brightness), brightness);
    brightness_value_label->setFont(ui_font(12, true));
    row->addWidget(caption);
    row->addStretch(1);
    row->addWidget(brightness_value_label);
    brightness_layout->addLayout(row);
    brightness_layout->addSpacing(10);
    brightness_scale = new QSlider(Qt::Horizontal, brightness);
    brightness_scale->setRange(1, 100);
    brightness_scale->setValue(last_brightness);
    set_role(brightness_scale, "info");
    brightness_scale->setCursor(Qt::PointingHandCursor);
    // Watched only after the start value is in, so building the panel writes nothing.
    connect(brightness_scale, &QSlider::valueChanged, this, [this] { update_brightness_label(); });
    brightness_layout->addWidget(brightness_scale);
    brightness_layout->addSpacing(15);
    apply_brightness_btn = command_button("Apply Brightness", "info", brightness);
    connect(apply_brightness_btn, &QPushButton::clicked, this, [this] { apply_brightness(); });
    brightness_layout->addWidget(apply_brightness_btn);
    column->addWidget(brightness);
    column->addSpacing(15);

    column->addWidget(create_kelvin_color_panel(panel));
    column->addStretch(1);
    return panel;
}

QWidget* LumoraGUI::create_kelvin_color_panel(QWidget* parent) {
    auto* group = labelled_group("Color Temperature (Kelvin)", "warning", parent);
    auto* layout = static_cast<QVBoxLayout*>(group->layout());
    auto* grid = new QGridLayout();
    grid->setSpacing(8); // 4 pixels on each side of every button
    kelvin_buttons.clear();
    for (std::size_t i = 0; i < KELVIN_TO_RGB.size(); ++i) {
        const KelvinPreset& preset = KELVIN_TO_RGB[i];
        auto* button =
            new QPushButton(QString("%1K\n%2").arg(preset.kelvin).arg(preset.name), group);
        button->setFont(ui_font(8, true));
        button->setCursor(Qt::PointingHandCursor);
        button->setFlat(true);
        button->setProperty("kelvin_background", hex_of(preset.rgb));
        button->setProperty("kelvin_text", preset_text_colour(preset.kelvin));
        button->setStyleSheet(preset_style(hex_of(preset.rgb), preset_text_colour(preset.kelvin)));
        set_width_chars(button, 10);
        const QFontMetrics metrics(button->font());
        button->setMinimumHeight(metrics.lineSpacing() * 2 + 16);
        const int kelvin = preset.kelvin;
        const std::string name = preset.name;
        connect(button, &QPushButton::clicked, this,
                [this, kelvin, name] { apply_kelvin_color(kelvin, name); });
        add_kelvin_hover_effect(button);
        grid->addWidget(button, static_cast<int>(i / 3), static_cast<int>(i % 3));
        kelvin_buttons[preset.kelvin] = button;
    }
    auto* centred = new QHBoxLayout();
    centred->addStretch(1);
    centred->addLayout(grid);
    centred->addStretch(1);
    layout->addLayout(centred);
    layout->addSpacing(15);
    custom_color_btn = command_button("Choose Custom Color", "warning", group);
    connect(custom_color_btn, &QPushButton::clicked, this, [this] { choose_custom_color(); });
    layout->addWidget(custom_color_btn);
    return group;
}

void LumoraGUI::add_kelvin_hover_effect(QPushButton* button) {
    const QString background = button->property("kelvin_background").toString();
    const QString text_colour = button->property("kelvin_text").toString();
    if (background.isEmpty())
        return;
    button->installEventFilter(new KelvinHover(button, background, text_colour));
}

void LumoraGUI::update_brightness_label() {
    if (!brightness_scale)
        return;
    const int value = brightness_scale->value();
    if (brightness_value_label)
        brightness_value_label->setText(QString("%1%").arg(value));
    update_brightness_preference(value);
}

// One bulk command: the cards it acts on, the operation per device, what a confirmed command
// changes on its card, and its texts.
struct LumoraGUI::BulkCommand {
    std::vector<DeviceCard*> cards;
    std::function<boost::asio::awaitable<CommandResult>(std::shared_ptr<LumoraController>,
                                                        std::string ip)>
        operation;
    std::function<void(DeviceCard&)> on_confirmed;
    std::function<QString(std::size_t done_count)> success_text;
    const char* error_prefix;
    QPushButton* started_by;
    QString busy_text;
    std::function<void()> after_box;
};

// Collects the devices' outcomes as they come, in the cards' order.
struct LumoraGUI::BulkRun {
    BulkCommand command;
    std::vector<std::string> ips;
    std::vector<QString> names;
    std::vector<CommandVerdict> verdicts;
    std::size_t pending = 0;
};

void LumoraGUI::set_commands_busy(QPushButton* started_by, const QString& busy_text) {
    const bool busy = started_by != nullptr;
    std::vector<QPushButton*> buttons = {turn_on_btn, turn_off_btn, apply_brightness_btn,
                                         custom_color_btn};
    for (const auto& [kelvin, button] : kelvin_buttons)
        buttons.push_back(button);
    for (QPushButton* button : buttons) {
        if (button == nullptr)
            continue;
        button->setEnabled(!busy);
        const QVariant idle_text = button->property("idleText");
        if (!busy && idle_text.isValid()) {
            button->setText(idle_text.toString());
            button->setProperty("idleText", QVariant());
        }
    }
    if (busy && !busy_text.isEmpty()) {
        started_by->setProperty("idleText", started_by->text());
        started_by->setText(busy_text);
    }
}

// The devices are addressed at the same time; the box comes when every one has answered or
// run out of time, and counts only those that confirmed the command.
void LumoraGUI::run_bulk(BulkCommand command) {
    auto run = std::make_shared<BulkRun>();
    for (DeviceCard* card : command.cards) {
        run->ips.push_back(card->device_ip());
        run->names.push_back(card->plain_name());
    }
    run->verdicts.resize(run->ips.size());
    run->pending = run->ips.size();
    run->command = std::move(command);
    set_commands_busy(run->command.started_by, run->command.busy_text);
    auto target = controller;
    for (std::size_t i = 0; i < run->ips.size(); ++i) {
        const std::string ip = run->ips[i];
        run_then(this, background_executor(),
                 keep_alive(target, run->command.operation(target, ip)),
                 [this, run, i, ip](AsyncOutcome<CommandResult> outcome) {
                     run->verdicts[i] = judge_command(outcome);
                     if (run->verdicts[i].done && run->command.on_confirmed) {
                         if (DeviceCard* card = card_for(ip)) {
                             card_read_at_[ip] = ++reading_clock_;
                             run->command.on_confirmed(*card);
                         }
                     }
                     if (--run->pending == 0)
                         finish_bulk(run);
                 });
    }
}

void LumoraGUI::finish_bulk(const std::shared_ptr<BulkRun>& run) {
    set_commands_busy(nullptr, {});
    show_device_counts();
    std::size_t done_count = 0;
    QStringList failures;
    for (std::size_t i = 0; i < run->verdicts.size(); ++i) {
        if (run->verdicts[i].done) {
            ++done_count;
            continue;
        }
        failures << QString("%1 (%2): %3")
                        .arg(run->names[i], QString::fromStdString(run->ips[i]),
                             QString::fromStdString(run->verdicts[i].error));
    }
    const QString text = run->command.success_text(done_count);
    if (failures.isEmpty())
        show_box(root, QMessageBox::Information, "Success", text);
    else
        show_box(root, QMessageBox::Warning, "Warning",
                 text + "\n\nFailed:\n" + failures.join('\n'));
    if (run->command.after_box)
        run->command.after_box();
    refresh_devices(true);
}

// The power commands differ only in the call, the texts and the error prefix.
void LumoraGUI::switch_selected(bool on) {
    try {
        const auto cards = get_selected_cards();
        if (cards.empty()) {
            warn(root, "Please select at least one device!");
            return;
        }
        BulkCommand command;
        command.cards = cards;
        command.operation = [on](auto controller, std::string ip) {
            return on ? controller->turn_on(std::move(ip)) : controller->turn_off(std::move(ip));
        };
        command.on_confirmed = [on](DeviceCard& card) { card.show_power(on); };
        command.success_text = [on](std::size_t count) {
            return QString(on ? "%1 devices turned on!" : "%1 devices turned off!").arg(count);
        };
        command.error_prefix = on ? "Power on error" : "Power off error";
        command.started_by = on ? turn_on_btn : turn_off_btn;
        command.busy_text = on ? "Turning on..." : "Turning off...";
        run_bulk(std::move(command));
    } catch (const std::exception& e) {
        set_commands_busy(nullptr, {});
        show_box(root, QMessageBox::Critical, "Error",
                 error_text(on ? "Power on error" : "Power off error", e));
    }
}

void LumoraGUI::turn_selected_on() {
    switch_selected(true);
}

void LumoraGUI::turn_selected_off() {
    switch_selected(false);
}

void LumoraGUI::apply_brightness() {
    try {
        const auto selected = get_selected_cards();
        if (selected.empty()) {
            warn(root, "Please select at least one device!");
            return;
        }
        // Plugs have no brightness: they are skipped, as colours skip devices without colour.
        std::vector<DeviceCard*> powered;
        for (DeviceCard* card : selected) {
            if (card->is_on() && card->device_info().device_type != "plug")
                powered.push_back(card);
        }
        if (powered.empty()) {
            warn(root, "None of the selected devices are powered on!");
            return;
        }
        const int brightness = brightness_scale ? brightness_scale->value() : last_brightness;
        BulkCommand command;
        command.cards = powered;
        command.operation = [brightness](auto controller, std::string ip) {
            return controller->set_brightness(brightness, std::move(ip));
        };
        command.on_confirmed = [brightness](DeviceCard& card) { card.show_brightness(brightness); };
        command.success_text = [brightness](std::size_t count) {
            return QString("%1 devices brightness set to %2%!").arg(count).arg(brightness);
        };
        command.error_prefix = "Brightness error";
        command.started_by = apply_brightness_btn;
        command.busy_text = "Applying...";
        run_bulk(std::move(command));
    } catch (const std::exception& e) {
        set_commands_busy(nullptr, {});
        show_box(root, QMessageBox::Critical, "Error", error_text("Brightness error", e));
    }
}

namespace {

// A colour sets the bulb's brightness too (the value of the colour).
void show_colour_brightness(DeviceCard& card, const Rgb& rgb) {
    const HsvColor hsv = rgb_to_hsv(rgb.red, rgb.green, rgb.blue);
    if (hsv.brightness > 0)
        card.show_brightness(hsv.brightness);
}

} // namespace

void LumoraGUI::apply_kelvin_color(int kelvin, const std::string& name) {
    try {
        const auto cards = colour_cards_on(get_selected_cards());
        if (cards.empty()) {
            warn(root, "No color-capable devices found that are powered on!");
            return;
        }
        const Rgb rgb = kelvin_to_rgb(kelvin);
        const QString label = QString("%1 (%2K)").arg(QString::fromStdString(name)).arg(kelvin);
        BulkCommand command;
        command.cards = cards;
        command.operation = [rgb](auto controller, std::string ip) {
            return controller->set_color(rgb.red, rgb.green, rgb.blue, std::move(ip));
        };
        command.on_confirmed = [rgb](DeviceCard& card) { show_colour_brightness(card, rgb); };
        command.success_text = [label](std::size_t count) {
            return QString("%1 temperature applied to %2 devices!").arg(label).arg(count);
        };
        command.error_prefix = "Kelvin color application error";
        command.started_by = kelvin_buttons.count(kelvin) ? kelvin_buttons.at(kelvin).data()
                                                          : custom_color_btn.data();
        command.after_box = [label, rgb] {
            console_line(QString("%1 applied: RGB(%2,%3,%4)")
                             .arg(label)
                             .arg(rgb.red)
                             .arg(rgb.green)
                             .arg(rgb.blue)
                             .toStdString());
        };
        run_bulk(std::move(command));
    } catch (const std::exception& e) {
        set_commands_busy(nullptr, {});
        show_box(root, QMessageBox::Critical, "Error",
                 error_text("Kelvin color application error", e));
    }
}

void LumoraGUI::choose_custom_color() {
    try {
        QColorDialog chooser(QColor(255, 255, 255), root);
        chooser.setWindowTitle("Choose Custom Color");
        chooser.setOption(QColorDialog::DontUseNativeDialog);
        chooser.setWindowModality(Qt::ApplicationModal);
        if (chooser.exec() != QDialog::Accepted)
            return;
        const QColor colour = chooser.selectedColor();
        if (!colour.isValid())
            return;
        const Rgb rgb{colour.red(), colour.green(), colour.blue()};

        const auto cards = colour_cards_on(get_selected_cards());
        if (cards.empty()) {
            warn(root, "No color-capable devices found that are powered on!");
            return;
        }
        BulkCommand command;
        command.cards = cards;
        command.operation = [rgb](auto controller, std::string ip) {
            return controller->set_color(rgb.red, rgb.green, rgb.blue, std::move(ip));
        };
        command.on_confirmed = [rgb](DeviceCard& card) { show_colour_brightness(card, rgb); };
        command.success_text = [](std::size_t count) {
            return QString("Custom color applied to %1 devices!").arg(count);
        };
        command.error_prefix = "Custom color error";
        command.started_by = custom_color_btn;
        command.busy_text = "Applying...";
        run_bulk(std::move(command));
    } catch (const std::exception& e) {
        set_commands_busy(nullptr, {});
        show_box(root, QMessageBox::Critical, "Error", error_text("Custom color error", e));
    }
}

// A card's own switch: one command, its outcome back on the card.
void LumoraGUI::on_card_power_request(DeviceCard* card, bool on) {
    const std::string ip = card->device_ip();
    auto target = controller;
    try {
        auto command = on ? target->turn_on(ip) : target->turn_off(ip);
        run_then(this, background_executor(), keep_alive(target, std::move(command)),
                 [this, ip, on](AsyncOutcome<CommandResult> outcome) {
                     const CommandVerdict verdict = judge_command(outcome);
                     DeviceCard* shown = card_for(ip);
                     if (verdict.done) {
                         console_line("Power toggled: " + ip);
                         if (shown) {
                             card_read_at_[ip] = ++reading_clock_;
                             shown->show_command_done(on);
                         }
                     } else {
                         console_line("ERROR: Power toggle error: " + verdict.error);
                         if (shown)
                             shown->show_command_failed(verdict.error);
                     }
                 });
    } catch (const std::exception& e) {
        console_line(std::string("ERROR: Power toggle error: ") + e.what());
        card->show_command_failed(e.what());
    }
}

} // namespace lumora
