#pragma once
// DeviceGrid: the main window's card area ("deviceGrid"). It owns the cards and lays them out in
// four columns, filters them by category, keeps the selection, and takes every reading of the
// devices in place: a card is only ever replaced when its device leaves the list. It talks to no
// device: readings come in through its functions, requests go out as signals.
#include "devices/lumora_controller.hpp"

#include <QFrame>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QEvent;
class QGridLayout;
class QScrollArea;

namespace lumora {

class DeviceCard;

class DeviceGrid : public QFrame {
    Q_OBJECT

public:
    explicit DeviceGrid(QWidget* parent);
    ~DeviceGrid() override;
    DeviceGrid(const DeviceGrid&) = delete;
    DeviceGrid& operator=(const DeviceGrid&) = delete;

    // "All", "Light", "Plug" or "Switch": the last reading is shown again through the filter.
    void set_category(const std::string& category);
    const std::string& category() const { return m_category; }
    bool shows(const DeviceStatus& status) const;

    // Readings. A reading is stamped when it starts (begin_reading); one older than what a card
    // already shows does not overwrite that card.
    std::uint64_t begin_reading() { return ++m_reading_clock; }
    void show_status_map(const StatusMap& status_map, bool preserve_selections,
                         std::uint64_t read_started);
    // One device answered: its card takes the reading. False when no card shows it yet.
    bool show_device_reading(const std::string& ip, const DeviceStatus& status,
                             std::uint64_t read_started);
    // A command the device confirmed: the card shows it, and older readings no longer do.
    void mark_confirmed(const std::string& ip);
    // Whether a status map has been shown since the grid was built.
    bool has_devices() const { return m_has_devices; }
    // During the first loading the cards are up before the devices answer: those not reached
    // yet say so, and no counts are reported until it ends.
    void set_connecting(bool connecting);
    bool connecting() const { return m_connecting; }
    // The wait for the devices not reached yet is over: their cards say offline (the loading,
    // and its silence on counts, goes on).
    void stop_waiting();
    // A reading taken after the loading ended is on screen.
    bool loaded() const { return m_has_devices && m_settled; }

    DeviceCard* card_for(const std::string& ip) const;
    std::vector<DeviceCard*> cards() const;
    std::vector<DeviceCard*> selected_cards() const;
    // Selects every card, or none when all are selected already.
    void toggle_all_selection();
    // The select-all button's text for the current selection and category.
    QString selection_button_text() const;
    // Sends countsChanged for the cards as they are.
    void report_counts();
    // The sign-in outcomes of every device of the last reading, whatever the category shows;
    // a device is named "{name} ({ip})".
    SignInTally sign_in_tally() const;

signals:
    void selectionChanged();
    void powerToggleRequested(const QString& ip, bool on);
    // "N devices active" or "WARNING: N active, M offline", with the category and, when devices
    // refused to sign in, " — " and why ("2 devices did not accept the password"); role for the
    // status line's colour.
    void countsChanged(const QString& text, const QString& role);
    // A status map was shown (the first one makes the grid usable).
    void devicesShown();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    DeviceCard* add_card(const std::string& ip, const DeviceStatus& status, bool online);
    void lay_out_cards();
    bool handle_wheel(QObject* watched, QEvent* event);
    // Scroll units (down positive) for a wheel's angle delta, fractions of a notch kept.
    int wheel_units(int delta);

    QPointer<QScrollArea> m_canvas;
    QPointer<QFrame> m_container;
    QGridLayout* m_layout = nullptr;
    std::vector<std::pair<std::string, std::unique_ptr<DeviceCard>>> m_cards;
    std::string m_category = "All";
    bool m_has_devices = false;
    bool m_connecting = false;
    bool m_waiting = false;
    bool m_settled = false;
    std::uint64_t m_reading_clock = 0;
    std::uint64_t m_last_map_started = 0;
    std::map<std::string, std::uint64_t> m_card_read_at;
    StatusMap m_last_status_map;
    const QEvent* m_last_wheel_event = nullptr;
    int m_wheel_remainder = 0;
};

} // namespace lumora
