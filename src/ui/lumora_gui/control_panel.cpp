// The control panel: power, brightness and colour-temperature groups, and the bulk commands that
// act on the selected cards, all devices at once, through run_then.
#include "ui/lumora_gui/control_panel.hpp"

#include "log/console.hpp"
#include "ui/async_task.hpp"
#include "ui/command_outcome.hpp"
#include "ui/device_card.hpp"
#include "ui/device_grid.hpp"
#include "ui/lumora_gui/lumora_gui.hpp"
#include "ui/theme.hpp"
#include "ui/widgets/slider_wheel.hpp"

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
#include <iterator>
#include <spdlog/spdlog.h>

namespace lumora {

// The order here is the order on screen: create_kelvin_color_panel lays the entries out three to a
// row. Each kelvin value must be unique, since it names the button and is its key in
// m_kelvin_buttons. The RGB triple both paints the button and is the colour sent to bulbs that
// take a preset through their colour LEDs.
const std::array<KelvinPreset, 9> ControlPanel::KELVIN_TO_RGB = {{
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
    // The layout must stay a QVBoxLayout: the create_ methods fetch it back with layout() and
    // static_cast it to that type to add spacing and nested rows.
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

// Each channel is padded to two hex digits, so {255, 147, 41} gives "#ff9329" and a channel of 5
// gives "05". Without the padding a small channel would shorten the string, and darken_color
// returns strings of fewer than six digits unchanged.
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

// The returned sheet replaces the button's whole style sheet, so the text colour has to be passed
// again on every change of background. The pressed state repeats the normal background, and %1 is
// filled in both places by the one argument.
QString preset_style(const QString& background, const QString& text_colour) {
    return QString("QPushButton { background-color: %1; color: %2; border: none;"
                   " border-radius: 0; padding: 8px 5px; }"
                   "QPushButton:pressed { background-color: %1; }")
        .arg(background, text_colour);
}

// exec() runs a nested event loop and returns only once the box is answered. Callers rely on this
// to do things after the answer, but timers, signals and other queued events still run in the
// meantime, so state read before the call may have changed after it.
void show_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

void warn(QWidget* parent, const QString& text) {
    show_box(parent, QMessageBox::Warning, "Warning", text);
}

// Both arguments go into one arg() call, which substitutes in a single pass, so a percent sign
// followed by a digit inside the exception's text is not taken for a placeholder.
QString error_text(const char* prefix, const std::exception& e) {
    return QString("%1: %2").arg(prefix, QString::fromUtf8(e.what()));
}

// Keeps the cards that have colour and are on, in their selection order. Only the custom colour
// goes through here; the white presets choose their cards through white_path, because a bulb may
// have white settings without colour.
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
    // The button is the filter's parent, so the filter lives exactly as long as the button and
    // needs no owner of its own.
    KelvinHover(QPushButton* button, QString background, QString text_colour)
        : QObject(button), background_(std::move(background)),
          text_colour_(std::move(text_colour)) {}

protected:
    // The cast holds because the filter is installed on its own button only. Returning false lets
    // the button go on to handle the event itself; returning true would swallow its enter and
    // leave events.
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* button = static_cast<QPushButton*>(watched);
        if (event->type() == QEvent::Enter)
            button->setStyleSheet(preset_style(
                QString::fromStdString(ControlPanel::darken_color(background_.toStdString())),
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

// Exact match only, with nothing interpolated between presets: 2700 gives {255, 197, 143}, while
// 2800 is not in the table and gives plain white.
Rgb ControlPanel::kelvin_to_rgb(int kelvin) {
    for (const KelvinPreset& preset : KELVIN_TO_RGB) {
        if (preset.kelvin == kelvin)
            return preset.rgb;
    }
    return {255, 255, 255};
}

// Takes 15 percent off each channel and cuts the fraction: "#ff9329" is 255, 147, 41, which
// becomes 216, 124, 34 and so "#d87c22". The leading # is optional on input but present on a
// darkened result. Input with too few digits or a non-hex digit comes back as it was, and
// characters after the sixth digit are dropped.
std::string ControlPanel::darken_color(const std::string& hex_color) {
    std::string digits = hex_color;
    if (!digits.empty() && digits.front() == '#')
        digits.erase(0, 1);
    if (digits.size() < 6)
        return hex_color;
    int channels[3];
    for (int i = 0; i < 3; ++i) {
        const std::string pair = digits.substr(static_cast<std::size_t>(i) * 2, 2);
        // Checked before std::stoi, which would throw on a pair with no hex digit in front and
        // would quietly accept a half-valid one such as "1g". The cast to unsigned char is needed
        // because isxdigit is undefined for negative values.
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
            !std::isxdigit(static_cast<unsigned char>(pair[1])))
            return hex_color;
        const int value = std::stoi(pair, nullptr, 16);
        channels[i] = std::max(0, static_cast<int>(value * 0.85));
    }
    // Exactly one #, six digits and the terminating zero. Channels are at most 216 after
    // darkening, so each one fits in two digits.
    char out[8];
    std::snprintf(out, sizeof out, "#%02x%02x%02x", channels[0], channels[1], channels[2]);
    return out;
}

// m_grid is read from m_options, not from the parameter, which has been moved from by then. This
// depends on m_options being declared before m_grid in the class. The create_ methods read
// m_options too, so they can run only from the body onwards.
ControlPanel::ControlPanel(QWidget* parent, ControlPanelOptions options)
    : QFrame(parent), m_options(std::move(options)), m_grid(m_options.grid) {
    setObjectName("controlPanel");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(create_power_group());
    column->addSpacing(15);
    column->addWidget(create_brightness_group());
    column->addSpacing(15);
    column->addWidget(create_kelvin_color_panel());
    column->addStretch(1);
}

ControlPanel::~ControlPanel() = default;

QWidget* ControlPanel::create_power_group() {
    auto* power = labelled_group("Power Control", "success", this);
    m_turn_on_btn = command_button("Turn On Selected", "success", power);
    m_turn_on_btn->setObjectName("turnOnButton");
    connect(m_turn_on_btn, &QPushButton::clicked, this, &ControlPanel::turn_selected_on);
    m_turn_off_btn = command_button("Turn Off Selected", "danger", power);
    m_turn_off_btn->setObjectName("turnOffButton");
    connect(m_turn_off_btn, &QPushButton::clicked, this, &ControlPanel::turn_selected_off);
    power->layout()->addWidget(m_turn_on_btn);
    // QLayout itself has no addSpacing, hence the cast; labelled_group made this layout a
    // QVBoxLayout.
    static_cast<QVBoxLayout*>(power->layout())->addSpacing(10);
    power->layout()->addWidget(m_turn_off_btn);
    return power;
}

QWidget* ControlPanel::create_brightness_group() {
    auto* brightness = labelled_group("Brightness Control", "info", this);
    auto* brightness_layout = static_cast<QVBoxLayout*>(brightness->layout());
    auto* row = new QHBoxLayout();
    auto* caption = new QLabel("Brightness:", brightness);
    caption->setFont(ui_font(12));
    m_brightness_value_label = new QLabel(QString("%1%").arg(m_options.brightness), brightness);
    m_brightness_value_label->setObjectName("brightnessValueLabel");
    m_brightness_value_label->setFont(ui_font(12, true));
    row->addWidget(caption);
    row->addStretch(1);
    row->addWidget(m_brightness_value_label);
    brightness_layout->addLayout(row);
    brightness_layout->addSpacing(10);
    m_brightness_scale = new QSlider(Qt::Horizontal, brightness);
    m_brightness_scale->setObjectName("brightnessSlider");
    // The range is set before the value because a new slider ends at 99 and would cut a start
    // value of 100. The lowest choice is 1, so brightness 0 cannot be picked here; switching off
    // is left to the power command.
    m_brightness_scale->setRange(1, 100);
    m_brightness_scale->setValue(m_options.brightness);
    set_role(m_brightness_scale, "info");
    m_brightness_scale->setCursor(Qt::PointingHandCursor);
    take_wheel_only_when_focused(m_brightness_scale);
    // Watched only after the start value is in, so building the panel writes nothing.
    connect(m_brightness_scale, &QSlider::valueChanged, this,
            [this] { update_brightness_label(); });
    brightness_layout->addWidget(m_brightness_scale);
    brightness_layout->addSpacing(15);
    m_apply_brightness_btn = command_button("Apply Brightness", "info", brightness);
    m_apply_brightness_btn->setObjectName("applyBrightnessButton");
    connect(m_apply_brightness_btn, &QPushButton::clicked, this, &ControlPanel::apply_brightness);
    brightness_layout->addWidget(m_apply_brightness_btn);
    return brightness;
}

QWidget* ControlPanel::create_kelvin_color_panel() {
    auto* group = labelled_group("Color Temperature (Kelvin)", "warning", this);
    auto* layout = static_cast<QVBoxLayout*>(group->layout());
    auto* grid = new QGridLayout();
    grid->setSpacing(8); // 4 pixels on each side of every button
    for (std::size_t i = 0; i < KELVIN_TO_RGB.size(); ++i) {
        const KelvinPreset& preset = KELVIN_TO_RGB[i];
        auto* button =
            new QPushButton(QString("%1K\n%2").arg(preset.kelvin).arg(preset.name), group);
        button->setObjectName(QString("kelvinButton%1").arg(preset.kelvin));
        button->setFont(ui_font(8, true));
        button->setCursor(Qt::PointingHandCursor);
        button->setFlat(true);
        const QString background = hex_of(preset.rgb);
        const QString text_colour = preset_text_colour(preset.kelvin);
        button->setStyleSheet(preset_style(background, text_colour));
        set_width_chars(button, 10);
        const QFontMetrics metrics(button->font());
        // Room for the two lines of the caption plus the 8 pixels of padding that preset_style
        // puts above and below: a line spacing of 12 gives 12 * 2 + 16 = 40 pixels.
        button->setMinimumHeight(metrics.lineSpacing() * 2 + 16);
        const int kelvin = preset.kelvin;
        const std::string name = preset.name;
        connect(button, &QPushButton::clicked, this,
                [this, kelvin, name] { apply_kelvin_color(kelvin, name); });
        button->installEventFilter(new KelvinHover(button, background, text_colour));
        // Entry 4, the 3500 K preset, lands in row 4 / 3 = 1 and column 4 % 3 = 1, the middle of
        // the grid.
        grid->addWidget(button, static_cast<int>(i / 3), static_cast<int>(i % 3));
        // apply_kelvin_color looks its button up here by kelvin, and set_commands_busy walks the
        // map to disable the presets together with the other commands.
        m_kelvin_buttons[preset.kelvin] = button;
    }
    auto* centred = new QHBoxLayout();
    centred->addStretch(1);
    centred->addLayout(grid);
    centred->addStretch(1);
    layout->addLayout(centred);
    layout->addSpacing(15);
    m_custom_color_btn = command_button("Choose Custom Color", "warning", group);
    m_custom_color_btn->setObjectName("customColorButton");
    connect(m_custom_color_btn, &QPushButton::clicked, this, &ControlPanel::choose_custom_color);
    layout->addWidget(m_custom_color_btn);
    return group;
}

// Falls back to the start value when the slider no longer exists; the QPointer turns null once the
// widget is destroyed.
int ControlPanel::brightness() const {
    return m_brightness_scale ? m_brightness_scale->value() : m_options.brightness;
}

// The selection is asked of the grid afresh on each call and never stored here. A grid that has
// been destroyed counts as an empty selection, so the commands end in their usual warning.
std::vector<DeviceCard*> ControlPanel::selected_cards() const {
    return m_grid ? m_grid->selected_cards() : std::vector<DeviceCard*>{};
}

// Runs on every change of the slider and only updates the label and tells listeners. Nothing is
// sent to a device until apply_brightness reads the value.
void ControlPanel::update_brightness_label() {
    if (!m_brightness_scale)
        return;
    const int value = m_brightness_scale->value();
    if (m_brightness_value_label)
        m_brightness_value_label->setText(QString("%1%").arg(value));
    emit brightnessChanged(value);
}

// One bulk command: the cards it acts on, the operation per device, what a confirmed command
// changes on its card, and its texts.
struct ControlPanel::BulkCommand {
    std::vector<DeviceCard*> cards;
    // Called once per device by run_bulk, with the one controller shared by the run and that
    // device's address. The callbacks outlive the method that builds the command, so they must
    // capture what they need by value.
    std::function<boost::asio::awaitable<CommandResult>(std::shared_ptr<LumoraController>,
                                                        std::string ip)>
        operation;
    std::function<void(DeviceCard&)> on_confirmed;
    std::function<QString(std::size_t done_count)> success_text;
    const char* error_prefix;
    QPushButton* started_by;
    QString busy_text;
    std::function<void()> after_box;
    // Carries its own leading blank line, because finish_bulk appends it to the text without a
    // separator.
    QString skipped_note; // devices left out on purpose, named after the box's text
    // Per address: what that device got in place of what was asked, said when it confirmed.
    std::map<std::string, QString> done_notes;
};

// Collects the devices' outcomes as they come, in the cards' order.
struct ControlPanel::BulkRun {
    BulkCommand command;
    // ips, names and verdicts run in parallel: index i is the same device in all three. Addresses
    // and names are copied out of the cards at the start, so the closing box can be written
    // without touching a card again.
    std::vector<std::string> ips;
    std::vector<QString> names;
    std::vector<CommandVerdict> verdicts;
    // Devices still to report; the one that brings it to 0 triggers finish_bulk. It is a plain
    // counter, so the on_end callbacks must all run on the same thread.
    std::size_t pending = 0;
};

// A null started_by means idle: every button is enabled and a replaced caption is put back. That
// call does no harm when nothing was busy, which is why the catch blocks can make it
// unconditionally. An empty busy_text disables the buttons but leaves the caption alone.
void ControlPanel::set_commands_busy(QPushButton* started_by, const QString& busy_text) {
    const bool busy = started_by != nullptr;
    std::vector<QPushButton*> buttons = {m_turn_on_btn, m_turn_off_btn, m_apply_brightness_btn,
                                         m_custom_color_btn};
    for (const auto& [kelvin, button] : m_kelvin_buttons)
        buttons.push_back(button);
    for (QPushButton* button : buttons) {
        if (button == nullptr)
            continue;
        button->setEnabled(!busy);
        const QVariant idle_text = button->property("idleText");
        // Only the button whose caption was replaced carries idleText. The property is cleared
        // after use, so a later return to idle does not write an old caption back.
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

// The devices are addressed at the same time; the box comes when every command has ended (each
// has a bound of its own), and counts only those the devices confirmed. A device that answers
// after the window's wait is waited for, its card saying so meanwhile.
void ControlPanel::run_bulk(BulkCommand command) {
    // Every on_end callback holds a share of this object, which keeps it alive after run_bulk has
    // returned and until the last device has reported. The command needs at least one card: with
    // none, no callback would ever reach finish_bulk and the buttons would stay disabled. Callers
    // therefore check for an empty list first.
    auto run = std::make_shared<BulkRun>();
    for (DeviceCard* card : command.cards) {
        run->ips.push_back(card->device_ip());
        run->names.push_back(card->plain_name());
    }
    // Both are set in full before the first command starts. If pending were counted up inside the
    // loop, an early outcome could bring it to 0 and open the box while other devices had yet to
    // be addressed.
    run->verdicts.resize(run->ips.size());
    run->pending = run->ips.size();
    run->command = std::move(command);
    set_commands_busy(run->command.started_by, run->command.busy_text);
    // Fetched once for the whole run, so all of its devices go through the same controller even if
    // a reload replaces the current one meanwhile.
    auto target = m_options.controller();
    for (std::size_t i = 0; i < run->ips.size(); ++i) {
        CardCommand each;
        each.context = this;
        each.executor = m_options.executor();
        each.controller = target;
        each.grid = m_grid;
        each.ip = run->ips[i];
        each.on_confirmed = run->command.on_confirmed;
        each.on_end = [this, run, i](const CommandVerdict& verdict) {
            run->verdicts[i] = verdict;
            if (--run->pending == 0)
                finish_bulk(run);
        };
        run_card_command(std::move(each), run->command.operation(target, run->ips[i]));
    }
}

void ControlPanel::finish_bulk(const std::shared_ptr<BulkRun>& run) {
    // The buttons come back before the box is shown, since show_box does not return until the user
    // has answered.
    set_commands_busy(nullptr, {});
    if (m_grid)
        m_grid->report_counts();
    std::size_t done_count = 0;
    QStringList failures;
    // Failures are listed in the cards' order, whatever order the answers came in. With three
    // cards and one failure the box says "2 devices turned on!" as a warning, with the third
    // device and its error under "Failed:".
    for (std::size_t i = 0; i < run->verdicts.size(); ++i) {
        if (run->verdicts[i].done) {
            ++done_count;
            continue;
        }
        failures << QString("%1 (%2): %3")
                        .arg(run->names[i], QString::fromStdString(run->ips[i]),
                             QString::fromStdString(run->verdicts[i].error));
    }
    QStringList notes;
    for (std::size_t i = 0; i < run->verdicts.size(); ++i) {
        const auto note = run->command.done_notes.find(run->ips[i]);
        // A note tells what a device got, so it is left out for one that failed; that device is
        // already listed with its error.
        if (run->verdicts[i].done && note != run->command.done_notes.end())
            notes << note->second;
    }
    const QString text = run->command.success_text(done_count) +
                         (notes.isEmpty() ? QString() : "\n\n" + notes.join('\n')) +
                         run->command.skipped_note;
    if (failures.isEmpty())
        show_box(window(), QMessageBox::Information, "Success", text);
    else
        show_box(window(), QMessageBox::Warning, "Warning",
                 text + "\n\nFailed:\n" + failures.join('\n'));
    // Runs once the box has been answered, whether or not devices failed. Most commands leave it
    // empty; only the kelvin presets set it.
    if (run->command.after_box)
        run->command.after_box();
    emit commandFinished();
}

// The power commands differ only in the call, the texts and the error prefix.
void ControlPanel::switch_selected(bool on) {
    // The try covers starting the command. What goes wrong on a device later arrives as a verdict
    // and is reported by finish_bulk, not by the catch below.
    try {
        const auto cards = selected_cards();
        if (cards.empty()) {
            warn(window(), "Please select at least one device!");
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
        command.started_by = on ? m_turn_on_btn : m_turn_off_btn;
        command.busy_text = on ? "Turning on..." : "Turning off...";
        run_bulk(std::move(command));
    } catch (const std::exception& e) {
        // The exception may come from run_bulk after it has disabled the buttons, so they are
        // brought back before the error box opens.
        set_commands_busy(nullptr, {});
        show_box(window(), QMessageBox::Critical, "Error",
                 error_text(on ? "Power on error" : "Power off error", e));
    }
}

void ControlPanel::turn_selected_on() {
    switch_selected(true);
}

void ControlPanel::turn_selected_off() {
    switch_selected(false);
}

// Narrows the selection in three steps, each with a warning of its own: nothing selected, only
// plugs, nothing switched on. A plug that is on together with a bulb that is off ends at the
// third, because the plug has already been dropped.
void ControlPanel::apply_brightness() {
    try {
        const auto selected = selected_cards();
        if (selected.empty()) {
            warn(window(), "Please select at least one device!");
            return;
        }
        // Plugs have no brightness: they are skipped, as colours skip devices without colour.
        std::vector<DeviceCard*> dimmable;
        for (DeviceCard* card : selected) {
            if (card->device_info().device_type != "plug")
                dimmable.push_back(card);
        }
        if (dimmable.empty()) {
            warn(window(), "None of the selected devices can be dimmed: plugs have no brightness.");
            return;
        }
        std::vector<DeviceCard*> powered;
        std::copy_if(dimmable.begin(), dimmable.end(), std::back_inserter(powered),
                     [](DeviceCard* card) { return card->is_on(); });
        if (powered.empty()) {
            warn(window(), "None of the selected devices are powered on!");
            return;
        }
        // Read once and captured by value. The slider stays usable while the command runs, so
        // reading it again later could show or report a different number from the one that was
        // sent.
        const int brightness = this->brightness();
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
        command.started_by = m_apply_brightness_btn;
        command.busy_text = "Applying...";
        run_bulk(std::move(command));
    } catch (const std::exception& e) {
        set_commands_busy(nullptr, {});
        show_box(window(), QMessageBox::Critical, "Error", error_text("Brightness error", e));
    }
}

namespace {

// A colour sets the bulb's brightness too (the value of the colour).
void show_colour_brightness(DeviceCard& card, const Rgb& rgb) {
    // In HSV the value is that of the strongest channel. Where it comes out as 0, as for black,
    // the card keeps the brightness it was showing.
    const HsvColor hsv = rgb_to_hsv(rgb.red, rgb.green, rgb.blue);
    if (hsv.brightness > 0)
        card.show_brightness(hsv.brightness);
}

} // namespace

namespace {

// How a white preset reaches a bulb: its white LEDs where it has a colour temperature, else a
// pale colour on its colour LEDs; a bulb with neither is left alone.
enum class WhitePath { color_temp, color, none };

WhitePath white_path(const DeviceStatus& info) {
    if (info.device_type == "plug")
        return WhitePath::none;
    // Asked before supports_color, so a bulb that has both a temperature range and colour uses its
    // white LEDs.
    if (info.color_temp_range)
        return WhitePath::color_temp;
    return info.supports_color ? WhitePath::color : WhitePath::none;
}

QString skipped_note(const QStringList& skipped) {
    if (skipped.isEmpty())
        return {};
    return "\n\nSkipped (no colour temperature):\n" + skipped.join('\n');
}

// A bulb whose range stops short of the preset gets its nearest temperature; the box says which.
std::map<std::string, QString> clamped_notes(const std::vector<DeviceCard*>& cards,
                                             const std::map<std::string, WhitePath>& paths,
                                             int kelvin) {
    // Only the text is worked out here; the command itself is still given the preset's own kelvin.
    // For a bulb ranging from 2700 to 6500, the 2200 preset clamps to 2700 and the note says it
    // got 2700K, while the 3000 preset clamps to itself and gets no note. Each card must have an
    // entry in paths, or at() throws.
    std::map<std::string, QString> notes;
    for (DeviceCard* card : cards) {
        const auto& range = card->device_info().color_temp_range;
        if (paths.at(card->device_ip()) != WhitePath::color_temp || !range ||
            range->clamp(kelvin) == kelvin)
            continue;
        notes[card->device_ip()] =
            QString("%1 (%2) got %3K, the nearest it allows")
                .arg(card->plain_name(), QString::fromStdString(card->device_ip()))
                .arg(range->clamp(kelvin));
    }
    return notes;
}

} // namespace

void ControlPanel::apply_kelvin_color(int kelvin, const std::string& name) {
    try {
        // Plugs are left out silently; bulbs without any white setting are named in the box.
        std::vector<DeviceCard*> cards;
        // The path is settled per address while the cards are at hand. The operation captures this
        // map by value and so never has to go back to a card.
        std::map<std::string, WhitePath> paths;
        QStringList skipped;
        for (DeviceCard* card : selected_cards()) {
            if (!card->is_on() || card->device_info().device_type == "plug")
                continue;
            const WhitePath path = white_path(card->device_info());
            if (path == WhitePath::none) {
                skipped << QString("%1 (%2)").arg(card->plain_name(),
                                                  QString::fromStdString(card->device_ip()));
                continue;
            }
            cards.push_back(card);
            paths[card->device_ip()] = path;
        }
        // Also reached when nothing at all is selected. Bulbs that were passed over are still
        // named in the warning.
        if (cards.empty()) {
            warn(window(),
                 "No color-capable devices found that are powered on!" + skipped_note(skipped));
            return;
        }
        const Rgb rgb = kelvin_to_rgb(kelvin);
        const QString label = QString("%1 (%2K)").arg(QString::fromStdString(name)).arg(kelvin);
        // on_confirmed is left unset: a preset changes neither power nor brightness, which are
        // what the other commands update on a card.
        BulkCommand command;
        command.cards = cards;
        // Neither path changes the brightness the user chose.
        command.operation = [rgb, kelvin, paths](auto controller, std::string ip) {
            // The lookup has to come before ip is moved into the call. Both branches must return
            // the same type, since the lambda's return type is deduced from them.
            if (paths.at(ip) == WhitePath::color_temp)
                return controller->set_color_temp(kelvin, std::move(ip));
            return controller->set_color(rgb.red, rgb.green, rgb.blue, std::move(ip),
                                         ColorBrightness::keep);
        };
        command.skipped_note = skipped_note(skipped);
        command.done_notes = clamped_notes(cards, paths, kelvin);
        command.success_text = [label](std::size_t count) {
            return QString("%1 temperature applied to %2 devices!").arg(label).arg(count);
        };
        command.error_prefix = "Kelvin color application error";
        // A kelvin value without a button falls back to the custom colour button, because a null
        // started_by would mean idle to set_commands_busy and leave the buttons enabled. No
        // busy_text is given, so the preset keeps its two-line caption while it is disabled.
        command.started_by = m_kelvin_buttons.count(kelvin) ? m_kelvin_buttons.at(kelvin).data()
                                                            : m_custom_color_btn.data();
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
        show_box(window(), QMessageBox::Critical, "Error",
                 error_text("Kelvin color application error", e));
    }
}

void ControlPanel::choose_custom_color() {
    try {
        QColorDialog chooser(QColor(255, 255, 255), window());
        chooser.setWindowTitle("Choose Custom Color");
        chooser.setOption(QColorDialog::DontUseNativeDialog);
        chooser.setWindowModality(Qt::ApplicationModal);
        if (chooser.exec() != QDialog::Accepted)
            return;
        const QColor colour = chooser.selectedColor();
        if (!colour.isValid())
            return;
        const Rgb rgb{colour.red(), colour.green(), colour.blue()};

        // The selection is read only after the dialog has closed. Its nested event loop lets cards
        // change or disappear meanwhile, so pointers collected before exec() could be stale.
        const auto cards = colour_cards_on(selected_cards());
        if (cards.empty()) {
            warn(window(), "No color-capable devices found that are powered on!");
            return;
        }
        BulkCommand command;
        command.cards = cards;
        // Unlike the presets, this call does not pass ColorBrightness::keep. The colour brings its
        // own brightness along, which is why on_confirmed updates the card through
        // show_colour_brightness.
        command.operation = [rgb](auto controller, std::string ip) {
            return controller->set_color(rgb.red, rgb.green, rgb.blue, std::move(ip));
        };
        command.on_confirmed = [rgb](DeviceCard& card) { show_colour_brightness(card, rgb); };
        command.success_text = [](std::size_t count) {
            return QString("Custom color applied to %1 devices!").arg(count);
        };
        command.error_prefix = "Custom color error";
        command.started_by = m_custom_color_btn;
        command.busy_text = "Applying...";
        run_bulk(std::move(command));
    } catch (const std::exception& e) {
        set_commands_busy(nullptr, {});
        show_box(window(), QMessageBox::Critical, "Error", error_text("Custom color error", e));
    }
}

} // namespace lumora
