#pragma once
// DeviceCard: one device's tile in the main window's grid, built from its status record. It is
// rebuilt on every refresh; only the power switch talks to the device (on a worker thread).
#include "devices/lumora_controller.hpp"

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <string>

class QCheckBox;
class QFrame;
class QLabel;
class QWidget;

namespace lumora {

class ElidedLabel;
class ToggleSwitch;

class DeviceCard : public QObject {
public:
    DeviceCard(QWidget* parent, std::string device_ip, DeviceStatus device_info,
               std::shared_ptr<LumoraController> controller,
               std::function<void()> on_selection_change = {}, bool is_online = true);
    ~DeviceCard() override;
    DeviceCard(const DeviceCard&) = delete;
    DeviceCard& operator=(const DeviceCard&) = delete;

    void create_card(QWidget* parent);
    void bind_card_click();
    void update_card_style();
    void update_from_device_info();
    void on_select_change();
    void on_power_toggle();
    // The worker body: own event loop, one command, console lines only.
    static void _power_toggle_async(std::shared_ptr<LumoraController> controller,
                                    std::string device_ip, bool is_on);

    bool is_selected() const { return selected; }
    void set_selected(bool value);
    bool supports_color() const { return device_info.supports_color; }
    bool is_on() const;
    void grid_card(int row, int column, int padding = 15);

    // The name as shown: nickname, else friendly name, else "Unknown"; framed when offline.
    QString display_name() const;

    std::string device_ip;
    DeviceStatus device_info;
    std::shared_ptr<LumoraController> controller;
    std::function<void()> on_selection_change;
    bool selected = false;
    bool updating_from_device = false;
    bool is_online = true;

    QPointer<QFrame> card_frame;
    QPointer<QCheckBox> select_check;
    QPointer<QLabel> icon_label;
    QPointer<QFrame> color_frame;
    QPointer<QLabel> color_display;
    QPointer<ElidedLabel> name_label;
    QPointer<QLabel> model_label;
    QPointer<QLabel> ip_label;
    QPointer<QLabel> status_label;
    QPointer<QLabel> brightness_info;
    QPointer<QLabel> power_label;
    QPointer<ToggleSwitch> power_toggle;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void bind_click_to(QWidget* widget);
};

} // namespace lumora
