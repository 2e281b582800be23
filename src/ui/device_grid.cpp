#include "ui/device_grid.hpp"

#include "ui/device_card.hpp"

#include <QApplication>
#include <QGridLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <cctype>
#include <iterator>

namespace lumora {

namespace {

constexpr int grid_columns = 4;
// Pixels per scroll unit of the card area.
constexpr int scroll_unit = 40;

std::string category_suffix(const std::string& category) {
    if (category == "All")
        return "";
    std::string key = category;
    for (char& c : key)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return " (" + key + "s)";
}

} // namespace

DeviceGrid::DeviceGrid(QWidget* parent) : QFrame(parent) {
    setObjectName("deviceGrid");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_canvas = new QScrollArea(this);
    m_canvas->setObjectName("cardsCanvas");
    m_canvas->setFrameShape(QFrame::NoFrame);
    m_canvas->setFocusPolicy(Qt::NoFocus);
    m_canvas->setWidgetResizable(false);
    m_canvas->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_canvas->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_canvas->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_canvas->verticalScrollBar()->setSingleStep(scroll_unit);
    m_container = new QFrame();
    m_container->setObjectName("cardsContainer");
    m_layout = new QGridLayout(m_container);
    m_layout->setSizeConstraint(QLayout::SetFixedSize); // natural size; the scroll range follows
    m_canvas->setWidget(m_container);
    layout->addWidget(m_canvas);
    qApp->installEventFilter(this); // the wheel rule covers every window
}

DeviceGrid::~DeviceGrid() {
    if (qApp)
        qApp->removeEventFilter(this);
    m_cards.clear();
}

bool DeviceGrid::shows(const DeviceStatus& status) const {
    const std::string& type = status.device_type;
    if (m_category == "Light")
        return type.empty() || type == "bulb";
    if (m_category == "Plug")
        return type == "plug";
    if (m_category == "Switch")
        return type == "switch";
    return true;
}

void DeviceGrid::set_category(const std::string& category) {
    m_category = category;
    if (m_has_devices)
        show_status_map(m_last_status_map, true, m_last_map_started);
}

DeviceCard* DeviceGrid::add_card(const std::string& ip, const DeviceStatus& status, bool online) {
    auto card = std::make_unique<DeviceCard>(m_container, ip, status, online);
    DeviceCard* raw = card.get();
    connect(raw, &DeviceCard::selectionChanged, this, &DeviceGrid::selectionChanged);
    connect(raw, &DeviceCard::powerToggleRequested, this,
            [this, ip](bool on) { emit powerToggleRequested(QString::fromStdString(ip), on); });
    m_cards.emplace_back(ip, std::move(card));
    return raw;
}

// The grid keeps its cards: each one shown again takes its new reading in place, cards the
// reading no longer shows go, new ones are added, and all are laid out in the reading's order.
void DeviceGrid::show_status_map(const StatusMap& status_map, bool preserve_selections,
                                 std::uint64_t read_started) {
    if (read_started < m_last_map_started)
        return; // a newer reading is already on screen

    m_last_map_started = read_started;
    m_last_status_map = status_map;
    std::map<std::string, std::unique_ptr<DeviceCard>> old_cards;
    for (auto& [ip, card] : m_cards) {
        m_layout->removeWidget(card.get());
        old_cards[ip] = std::move(card);
    }
    m_cards.clear();

    for (const auto& [ip, status] : status_map) {
        auto old = old_cards.find(ip);
        const bool has_card = old != old_cards.end() && old->second;
        const DeviceStatus& kind = status.error && has_card ? old->second->device_info() : status;
        if (!shows(kind) || (status.error && !has_card))
            continue;
        if (!has_card) {
            DeviceCard* added = add_card(ip, status, !status.offline);
            if (status.offline && m_waiting)
                added->show_connecting();
            continue;
        }
        std::unique_ptr<DeviceCard> card = std::move(old->second);
        // A card a later single reading (or a confirmed command) updated keeps that state.
        const auto read_at = m_card_read_at.find(ip);
        const bool newer_on_card =
            read_at != m_card_read_at.end() && read_at->second > read_started;
        if (status.error)
            card->show_unreachable(*status.error, status.sign_in_problem);
        else if (status.offline && m_waiting && !newer_on_card)
            card->show_connecting();
        else if (!newer_on_card)
            card->show_status(status, !status.offline);
        if (!preserve_selections)
            card->set_selected(false);
        m_cards.emplace_back(ip, std::move(card));
    }
    old_cards.clear(); // cards no longer shown
    for (auto it = m_card_read_at.begin(); it != m_card_read_at.end();)
        it = card_for(it->first) ? std::next(it) : m_card_read_at.erase(it);

    lay_out_cards();
    m_has_devices = true;
    m_settled = m_settled || !m_connecting;
    report_counts();
    emit selectionChanged();
    emit devicesShown();
}

void DeviceGrid::lay_out_cards() {
    for (std::size_t i = 0; i < m_cards.size(); ++i) {
        m_layout->addWidget(m_cards[i].second.get(), static_cast<int>(i) / grid_columns,
                            static_cast<int>(i) % grid_columns);
    }
    m_layout->setContentsMargins(15, 15, 15, 15);
    m_layout->setSpacing(30);
    for (int c = 0; c < grid_columns; ++c)
        m_layout->setColumnStretch(c, 1);
    m_container->adjustSize();
}

bool DeviceGrid::show_device_reading(const std::string& ip, const DeviceStatus& status,
                                     std::uint64_t read_started) {
    DeviceCard* card = card_for(ip);
    if (card == nullptr)
        return false;
    if (!shows(status))
        return true;
    m_card_read_at[ip] = read_started;
    card->show_status(status, true);
    // A category switch shows the last map again: it must not bring back an older state.
    for (auto& [shown_ip, shown] : m_last_status_map) {
        if (shown_ip == ip)
            shown = status;
    }
    report_counts();
    return true;
}

void DeviceGrid::mark_confirmed(const std::string& ip) {
    if (card_for(ip) != nullptr)
        m_card_read_at[ip] = begin_reading();
}

DeviceCard* DeviceGrid::card_for(const std::string& ip) const {
    for (const auto& [card_ip, card] : m_cards) {
        if (card_ip == ip)
            return card.get();
    }
    return nullptr;
}

std::vector<DeviceCard*> DeviceGrid::cards() const {
    std::vector<DeviceCard*> all;
    for (const auto& [ip, card] : m_cards)
        all.push_back(card.get());
    return all;
}

std::vector<DeviceCard*> DeviceGrid::selected_cards() const {
    std::vector<DeviceCard*> selected;
    for (const auto& [ip, card] : m_cards) {
        if (card->is_selected())
            selected.push_back(card.get());
    }
    return selected;
}

void DeviceGrid::toggle_all_selection() {
    const bool all_selected = selected_cards().size() == m_cards.size();
    for (const auto& [ip, card] : m_cards)
        card->set_selected(!all_selected);
    emit selectionChanged();
}

QString DeviceGrid::selection_button_text() const {
    const std::size_t selected = selected_cards().size();
    const std::size_t total = m_cards.size();
    const std::string suffix = m_category == "All" ? "" : " " + m_category + "s";
    const std::string text = (total > 0 && selected == total) ? "Deselect All" : "Select All";
    return QString::fromStdString(text + suffix);
}

void DeviceGrid::set_connecting(bool connecting) {
    m_connecting = connecting;
    if (connecting) {
        m_waiting = true;
        m_settled = false;
        return;
    }
    stop_waiting();
    if (m_has_devices)
        report_counts();
}

void DeviceGrid::stop_waiting() {
    m_waiting = false;
    for (const auto& [ip, card] : m_cards) {
        if (card->is_connecting())
            card->show_status(card->device_info(), false);
    }
}

void DeviceGrid::report_counts() {
    if (m_connecting)
        return; // the window's own "Connecting..." line stands until the loading ends
    int online_count = 0, offline_count = 0;
    SignInTally shown; // the cards on screen, as the counts
    for (const auto& [ip, card] : m_cards) {
        (card->is_online() ? online_count : offline_count) += 1;
        if (const auto problem = card->sign_in_problem())
            shown.add_problem(*problem, ip);
    }
    const int total_count = online_count + offline_count;
    const QString suffix = QString::fromStdString(category_suffix(m_category));
    if (offline_count == 0) {
        emit countsChanged(QString("%1 devices active%2").arg(total_count).arg(suffix), "success");
        return;
    }
    QString text = QString("WARNING: %1 active, %2 offline%3")
                       .arg(online_count)
                       .arg(offline_count)
                       .arg(suffix);
    if (shown.any_problem())
        text += QString::fromUtf8(" — ") + QString::fromStdString(shown.summary());
    emit countsChanged(text, "warning");
}

SignInTally DeviceGrid::sign_in_tally() const {
    SignInTally tally;
    for (const auto& [ip, status] : m_last_status_map) {
        const DeviceCard* card = card_for(ip);
        const auto problem = card ? card->sign_in_problem() : status.sign_in_problem;
        if (problem) {
            // A failed read keeps no names: the card still has the device's.
            const DeviceStatus& known = status.error && card ? card->device_info() : status;
            const std::string name =
                known.offline || known.nickname.empty() ? known.friendly_name : known.nickname;
            tally.add_problem(*problem, name.empty() ? ip : name + " (" + ip + ")");
        } else if (!status.error && !status.offline) {
            tally.add_connected();
        }
    }
    return tally;
}

bool DeviceGrid::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Wheel)
        return handle_wheel(watched, event);
    return false;
}

bool DeviceGrid::handle_wheel(QObject* watched, QEvent* event) {
    // The window-level copy of the event comes first; act on the widget deliveries only, and
    // once per event: Qt offers a real wheel event again, no longer spontaneous, to each
    // parent that ignores it.
    if (!watched->isWidgetType() || !m_canvas)
        return false;
    auto* wheel = static_cast<QWheelEvent*>(event);
    const bool repeat = !event->spontaneous() && event == m_last_wheel_event;
    if (event->spontaneous())
        m_last_wheel_event = event;
    auto* target = static_cast<QWidget*>(watched);
    const bool inside_canvas = target == m_canvas || m_canvas->isAncestorOf(target);
    if (repeat)
        return inside_canvas;
    if (auto* slider = qobject_cast<QSlider*>(target); slider && slider->hasFocus())
        return false; // the user aimed the wheel at this slider
    const int units = wheel_units(wheel->angleDelta().y());
    QScrollBar* bar = m_canvas->verticalScrollBar();
    bar->setValue(bar->value() + units * bar->singleStep());
    // Inside the card area our scroll replaces the scroll area's own; elsewhere the widget
    // under the pointer still gets its wheel as well.
    return inside_canvas;
}

// A notch is 120; touchpads and fine wheels send a fraction of one per event. The fractions add
// up until they make a whole unit; turning back starts the count afresh.
int DeviceGrid::wheel_units(int delta) {
    if ((delta > 0 && m_wheel_remainder < 0) || (delta < 0 && m_wheel_remainder > 0))
        m_wheel_remainder = 0;
    m_wheel_remainder += delta;
    const int notches = m_wheel_remainder / 120; // truncates toward zero
    m_wheel_remainder -= notches * 120;
    return -notches;
}

} // namespace lumora
