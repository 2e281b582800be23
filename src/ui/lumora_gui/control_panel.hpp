#pragma once
// ControlPanel: the main window's right-hand column ("controlPanel") with the power, brightness
// and colour-temperature groups. It acts on the grid's selected cards, all devices at once,
// through run_then on the window's background loop; while a command runs its buttons are
// disabled and the one that started it says so.
#include "devices/lumora_controller.hpp"

#include <QFrame>
#include <QPointer>
#include <QString>
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QSlider;

namespace lumora {

class DeviceCard;
class DeviceGrid;

struct Rgb {
    int red = 0;
    int green = 0;
    int blue = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// One colour-temperature preset of the panel.
struct KelvinPreset {
    int kelvin;
    const char* name;
    Rgb rgb;
};

struct ControlPanelOptions {
    DeviceGrid* grid = nullptr; // whose selected cards the commands act on
    // Where commands run, and the controller current when one starts (a forced reload
    // replaces it).
    std::function<boost::asio::any_io_executor()> executor;
    std::function<std::shared_ptr<LumoraController>()> controller;
    int brightness = 75; // the slider's start
};

class ControlPanel : public QFrame {
    Q_OBJECT

public:
    static const std::array<KelvinPreset, 9> KELVIN_TO_RGB;
    static Rgb kelvin_to_rgb(int kelvin);
    static std::string darken_color(const std::string& hex_color);

    ControlPanel(QWidget* parent, ControlPanelOptions options);
    ~ControlPanel() override;
    ControlPanel(const ControlPanel&) = delete;
    ControlPanel& operator=(const ControlPanel&) = delete;

    int brightness() const;

public slots:
    void turn_selected_on();
    void turn_selected_off();
    void apply_brightness();
    void apply_kelvin_color(int kelvin, const std::string& name);
    void choose_custom_color();

signals:
    // Every move of the slider.
    void brightnessChanged(int brightness);
    // A bulk command's box was answered: the window reads the devices again.
    void commandFinished();

private:
    struct BulkCommand;
    struct BulkRun;
    QWidget* create_power_group();
    QWidget* create_brightness_group();
    QWidget* create_kelvin_color_panel();
    void update_brightness_label();
    std::vector<DeviceCard*> selected_cards() const;
    void switch_selected(bool on);
    void run_bulk(BulkCommand command);
    void finish_bulk(const std::shared_ptr<BulkRun>& run);
    void set_commands_busy(QPushButton* started_by, const QString& busy_text);

    ControlPanelOptions m_options;
    QPointer<DeviceGrid> m_grid;
    QPointer<QLabel> m_brightness_value_label;
    QPointer<QSlider> m_brightness_scale;
    QPointer<QPushButton> m_turn_on_btn;
    QPointer<QPushButton> m_turn_off_btn;
    QPointer<QPushButton> m_apply_brightness_btn;
    QPointer<QPushButton> m_custom_color_btn;
    std::map<int, QPointer<QPushButton>> m_kelvin_buttons;
};

} // namespace lumora
