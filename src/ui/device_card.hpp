#pragma once
// DeviceCard: one device's tile in the main window's grid. It shows the device's last known
// state and follows it: the grid hands it every new reading, and a command's confirmed result.
// The power switch does not talk to the device itself: it asks (powerToggleRequested) and the
// window answers with the outcome (show_command_done / show_command_failed).
//
// Widgets carry object names for tests and tools: the tile is "deviceCard" with the dynamic
// properties "deviceIp" and "deviceState" ("on", "off", "offline").
#include "devices/lumora_controller.hpp"

#include <QFrame>
#include <QPointer>
#include <QString>
#include <optional>
#include <string>

class QCheckBox;
class QLabel;

namespace lumora {

class ElidedLabel;
class ToggleSwitch;

// Text a device sent, as a widget shows it (logging.hpp's displayable_text).
QString shown_text(const std::string& device_text);
// A metering plug's power now ("12.3 W"), and with today's energy ("12.3 W · 0.42 kWh today");
// empty when the device gave no energy reading; a value no plug could report reads "—".
QString power_text(const DeviceStatus& info);
QString energy_text(const DeviceStatus& info);
// "40%"; "100%" for a device without brightness; "—" for a brightness outside 0-100.
QString brightness_text(const DeviceStatus& info);
// A confirmed switch: a metering plug turned off draws nothing; turned on, its last power stands
// until the next reading.
void show_confirmed_power(DeviceStatus& info, bool on);

class DeviceCard : public QFrame {
    Q_OBJECT

public:
    DeviceCard(QWidget* parent, std::string device_ip, DeviceStatus device_info,
               bool is_online = true);

    const std::string& device_ip() const { return device_ip_; }
    const DeviceStatus& device_info() const { return device_info_; }
    bool is_online() const { return is_online_; }
    bool is_selected() const { return selected_; }
    void set_selected(bool value);
    bool supports_color() const { return device_info_.supports_color; }
    // The switch's position (after a click, the new position at once).
    bool is_on() const;
    bool command_running() const { return command_running_; }
    // The name as shown: nickname, else friendly name, else "Unknown"; framed when offline.
    QString display_name() const;
    // The name without the offline frame, for messages.
    QString plain_name() const;

    // A new reading of the device.
    void show_status(const DeviceStatus& info, bool online);
    // The device did not answer a status read: only this tile turns offline. A refused sign-in
    // is named instead of the error.
    void show_unreachable(const std::string& error,
                          const std::optional<SignInProblem>& problem = std::nullopt);
    // Why the device refused to sign in, while the tile is offline for that reason.
    std::optional<SignInProblem> sign_in_problem() const;
    // Not reached yet in the first loading: neither on, off nor known to be away.
    void show_connecting();
    bool is_connecting() const { return connecting_; }
    // A command's confirmed effect.
    void show_power(bool on);
    void show_brightness(int brightness);
    // A command to the device runs: the switch waits for it, showing `switch_to` when the
    // command sets it. Readings that come meanwhile are kept for its end; a failed one says
    // nothing (it may have queued behind the command on the device).
    void begin_command(std::optional<bool> switch_to = std::nullopt);
    // The window's wait has passed without an answer: not confirmed yet, still running.
    void show_command_unconfirmed();
    // The command ended; the tile shows the device's state as last read or confirmed.
    void finish_command();
    void show_command_done(bool on);
    void show_command_failed(const std::string& error);

signals:
    void selectionChanged();
    void powerToggleRequested(bool on);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void create_card();
    void bind_card_click();
    void update_card_style();
    void update_from_device_info();
    void update_state_property();
    void on_power_toggle();
    void set_switch_quietly(bool on);
    void show_command_progress();

    std::string device_ip_;
    DeviceStatus device_info_;
    bool is_online_ = true;
    bool connecting_ = false;
    bool selected_ = false;
    bool updating_from_device_ = false;
    bool command_running_ = false;
    bool command_late_ = false;
    std::optional<bool> command_switch_to_;
    // From a failed status read; a new reading replaces it.
    std::optional<SignInProblem> unreachable_problem_;

    QPointer<QCheckBox> select_check_;
    QPointer<QLabel> icon_label_;
    QPointer<QWidget> swatch_row_;
    QPointer<ElidedLabel> name_label_;
    QPointer<QLabel> model_label_;
    QPointer<QLabel> ip_label_;
    QPointer<QLabel> status_label_;
    QPointer<QLabel> energy_label_;
    QPointer<QLabel> brightness_info_;
    QPointer<QLabel> power_label_;
    QPointer<ToggleSwitch> power_toggle_;
};

} // namespace lumora
