// Device loading: the controller's first initialisation, the card grid following the status
// map and each device as it connects, the forced reload, and opening the device manager. Nothing
// here waits for a device: readings come back through run_then.
#include "config/credentials.hpp"
#include "config/utils.hpp"
#include "log/console.hpp"
#include "ui/device_card.hpp"
#include "ui/device_manager_window.hpp"
#include "ui/lumora_gui/lumora_gui.hpp"
#include "ui/theme.hpp"

#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <cctype>
#include <stdexcept>
#include <variant>

namespace lumora {

namespace {

constexpr int grid_columns = 4;

std::string category_suffix(const std::string& category) {
    if (category == "All")
        return "";
    std::string key = category;
    for (char& c : key)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return " (" + key + "s)";
}

void error_box(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Critical, "Error", text, QMessageBox::Ok, parent);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

// The manager works on this window's configuration file and keeps its list beside it (both
// live in the application folder).
DeviceManagerOptions device_manager_options(const std::string& config_path) {
    DeviceManagerOptions options;
    options.config_path = config_path;
    const auto list = (path_from_utf8(config_path).parent_path() / "saved_devices.json").u8string();
    options.saved_devices_path.assign(list.begin(), list.end());
    return options;
}

} // namespace

void LumoraGUI::set_status(const QString& text, const QString& role) {
    if (!status_label)
        return;
    status_label->setText(text);
    set_role(status_label, role);
}

void LumoraGUI::after_initialization(const QString& text, const QString& role) {
    set_status(text, role);
    refresh_devices();
}

void LumoraGUI::initialize_controller() {
    try {
        watch_connections(controller);
        auto target = controller;
        if (!discovery_results.empty()) {
            set_status("Loading device information...", "info");
            controller->set_discovery_results(discovery_results);
            std::size_t online_count = 0;
            for (const auto& [ip, online] : discovery_results)
                online_count += online ? 1 : 0;
            const QString text = online_count > 0 ? QString("%1/%2 devices online")
                                                        .arg(online_count)
                                                        .arg(discovery_results.size())
                                                  : QString("WARNING: No devices found");
            const QString role = online_count > 0 ? "success" : "warning";
            // The result is not needed: the map above decides the text, and devices that
            // connect after the wait update their cards as they come.
            run_then(this, background_executor(),
                     keep_alive(target, target->initialize_with_discovery(discovery_results)),
                     [this, target, text, role](AsyncOutcome<bool> /*outcome*/) {
                         if (target == controller)
                             after_initialization(text, role);
                     });
        } else {
            set_status("Connecting to devices...", "info");
            run_then(this, background_executor(), keep_alive(target, target->initialize()),
                     [this, target](AsyncOutcome<bool> outcome) {
                         if (target != controller)
                             return;
                         if (outcome.failed()) {
                             set_status("ERROR: Initialization error!", "danger");
                             error_box(root,
                                       QString("Initialization error: %1")
                                           .arg(QString::fromStdString(outcome.error_text())));
                             return;
                         }
                         if (outcome.ok() && outcome.value())
                             after_initialization("Initialization complete!", "success");
                         else
                             after_initialization("WARNING: Some devices unavailable", "warning");
                     });
        }
    } catch (const std::exception& e) {
        set_status("ERROR: Initialization error!", "danger");
        error_box(root, QString("Initialization error: %1").arg(QString::fromUtf8(e.what())));
    }
}

void LumoraGUI::clear_cards() {
    device_cards.clear();
    card_read_at_.clear();
}

QGridLayout* LumoraGUI::cards_grid() const {
    return cards_container ? qobject_cast<QGridLayout*>(cards_container->layout()) : nullptr;
}

bool LumoraGUI::should_show_device(const DeviceStatus& status) const {
    const std::string& type = status.device_type;
    if (current_category == "Light")
        return type.empty() || type == "bulb";
    if (current_category == "Plug")
        return type == "plug";
    if (current_category == "Switch")
        return type == "switch";
    return true;
}

std::map<std::string, bool> LumoraGUI::store_selections() const {
    std::map<std::string, bool> selections;
    for (const auto& [ip, card] : device_cards)
        selections[ip] = card->is_selected();
    return selections;
}

void LumoraGUI::restore_selections(const std::map<std::string, bool>& selections) {
    for (const auto& [ip, was_selected] : selections) {
        if (DeviceCard* card = card_for(ip))
            card->set_selected(was_selected);
    }
}

void LumoraGUI::refresh_devices(bool preserve_selections) {
    try {
        auto source = controller;
        const std::uint64_t started = ++reading_clock_;
        run_then(this, background_executor(), keep_alive(source, source->get_device_status()),
                 [this, source, started, preserve_selections](AsyncOutcome<StatusMap> outcome) {
                     if (source != controller)
                         return;
                     if (!outcome.ok()) {
                         // The cards stay as they were; only the status line says so.
                         console_line("ERROR: Device refresh error: " + outcome.error_text() +
                                      "\n  in refresh_devices (category " + current_category + ")");
                         set_status(QString("WARNING: Device status not read (%1)")
                                        .arg(QString::fromStdString(outcome.error_text())),
                                    "warning");
                         return;
                     }
                     show_devices(outcome.value(), preserve_selections, started);
                 });
    } catch (const std::exception& e) {
        console_line(std::string("ERROR: Device refresh error: ") + e.what() +
                     "\n  in refresh_devices (category " + current_category + ")");
    }
}

DeviceCard* LumoraGUI::add_card(const std::string& ip, const DeviceStatus& status, bool online) {
    auto card = std::make_unique<DeviceCard>(cards_container, ip, status, online);
    DeviceCard* raw = card.get();
    connect(raw, &DeviceCard::selectionChanged, this, [this] { on_device_selection_change(); });
    connect(raw, &DeviceCard::powerToggleRequested, this,
            [this, raw](bool on) { on_card_power_request(raw, on); });
    device_cards.emplace_back(ip, std::move(card));
    return raw;
}

// The grid keeps its cards: each one shown again takes its new reading in place, cards the
// reading no longer shows go, new ones are added, and all are laid out in the reading's order.
void LumoraGUI::show_devices(const StatusMap& status_map, bool preserve_selections,
                             std::uint64_t read_started) {
    if (read_started < last_map_started_)
        return; // a newer reading is already on screen

    last_map_started_ = read_started;
    last_status_map_ = status_map;
    QGridLayout* grid = cards_grid();
    if (grid == nullptr) {
        console_line("ERROR: Device refresh error: the card area does not exist");
        return;
    }
    std::map<std::string, std::unique_ptr<DeviceCard>> old_cards;
    for (auto& [ip, card] : device_cards) {
        grid->removeWidget(card.get());
        old_cards[ip] = std::move(card);
    }
    device_cards.clear();

    for (const auto& [ip, status] : status_map) {
        auto old = old_cards.find(ip);
        const bool has_card = old != old_cards.end() && old->second;
        const DeviceStatus& kind = status.error && has_card ? old->second->device_info() : status;
        if (!should_show_device(kind) || (status.error && !has_card))
            continue;
        std::unique_ptr<DeviceCard> card;
        if (has_card) {
            card = std::move(old->second);
            // A card a later single reading (or a confirmed command) updated keeps that state.
            const auto read_at = card_read_at_.find(ip);
            const bool newer_on_card =
                read_at != card_read_at_.end() && read_at->second > read_started;
            if (status.error)
                card->show_unreachable(*status.error);
            else if (!newer_on_card)
                card->show_status(status, !status.offline);
            if (!preserve_selections)
                card->set_selected(false);
            device_cards.emplace_back(ip, std::move(card));
        } else {
            add_card(ip, status, !status.offline);
        }
    }
    old_cards.clear(); // cards no longer shown
    for (auto it = card_read_at_.begin(); it != card_read_at_.end();)
        it = card_for(it->first) ? std::next(it) : card_read_at_.erase(it);

    for (std::size_t i = 0; i < device_cards.size(); ++i) {
        grid->addWidget(device_cards[i].second.get(), static_cast<int>(i) / grid_columns,
                        static_cast<int>(i) % grid_columns);
    }
    grid->setContentsMargins(15, 15, 15, 15);
    grid->setSpacing(30);
    for (int c = 0; c < grid_columns; ++c)
        grid->setColumnStretch(c, 1);
    cards_container->adjustSize();

    show_device_counts();
    devices_loaded = true;
    if (mini_btn)
        mini_btn->setEnabled(true);
    update_selection_count();

    auto waiting = std::move(connected_before_grid_);
    connected_before_grid_.clear();
    for (const std::string& ip : waiting)
        update_card_from_device(ip);
}

void LumoraGUI::show_device_counts() {
    int online_count = 0, offline_count = 0;
    for (const auto& [ip, card] : device_cards)
        (card->is_online() ? online_count : offline_count) += 1;
    const int total_count = online_count + offline_count;
    const QString suffix = QString::fromStdString(category_suffix(current_category));
    if (offline_count == 0)
        set_status(QString("%1 devices active%2").arg(total_count).arg(suffix), "success");
    else
        set_status(QString("WARNING: %1 active, %2 offline%3")
                       .arg(online_count)
                       .arg(offline_count)
                       .arg(suffix),
                   "warning");
}

void LumoraGUI::watch_connections(const std::shared_ptr<LumoraController>& target) {
    // Called on the loop's thread: only hop to the UI thread there.
    QPointer<LumoraGUI> self(this);
    std::weak_ptr<LumoraController> source = target;
    target->set_connection_listener([self, source](const std::string& ip) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, source, ip] {
                const auto current = source.lock();
                if (self && current)
                    self->on_device_connected(current, ip);
            },
            Qt::QueuedConnection);
    });
}

void LumoraGUI::on_device_connected(const std::shared_ptr<LumoraController>& source,
                                    const std::string& ip) {
    if (source != controller)
        return;
    if (!devices_loaded) {
        connected_before_grid_.push_back(ip);
        return;
    }
    update_card_from_device(ip);
}

void LumoraGUI::update_card_from_device(const std::string& ip) {
    auto source = controller;
    const std::uint64_t started = ++reading_clock_;
    run_then(this, background_executor(), keep_alive(source, source->get_device_status(ip)),
             [this, source, ip,
              started](AsyncOutcome<std::variant<SingleDeviceStatus, StatusMap>> outcome) {
                 if (source != controller || !outcome.ok())
                     return;
                 const auto* single = std::get_if<SingleDeviceStatus>(&outcome.value());
                 if (single == nullptr || single->error)
                     return;
                 DeviceCard* card = card_for(ip);
                 if (card == nullptr) {
                     schedule_refresh(); // a device the grid does not show yet: read them all
                     return;
                 }
                 DeviceStatus status = card->device_info();
                 status.offline = false;
                 status.error.reset();
                 status.nickname = single->nickname;
                 status.model = single->model;
                 status.is_on = single->is_on;
                 status.brightness = single->brightness;
                 status.device_type = single->device_type;
                 for (const DeviceEntry& entry : source->devices()) {
                     if (entry.ip == ip) {
                         status.friendly_name = entry.friendly_name;
                         status.supports_color = entry.supports_color;
                     }
                 }
                 if (!should_show_device(status))
                     return;
                 card_read_at_[ip] = started;
                 card->show_status(status, true);
                 show_device_counts();
             });
}

void LumoraGUI::schedule_refresh() {
    if (refresh_scheduled_)
        return;
    refresh_scheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        refresh_scheduled_ = false;
        refresh_devices(true);
    });
}

void LumoraGUI::force_refresh_from_config() {
    try {
        console_line("Force refresh starting...");
        if (controller)
            controller->set_connection_listener({});
        controller = make_controller();
        set_status("Reloading devices...", "info");
        QTimer::singleShot(100, this, [this] { _delayed_initialize(); });
    } catch (const std::exception& e) {
        console_line(std::string("ERROR: Force refresh error: ") + e.what());
    }
}

void LumoraGUI::_delayed_initialize() {
    try {
        auto target = controller;
        watch_connections(target);
        run_then(this, background_executor(), _reinitialize_controller(target),
                 [this, target](AsyncOutcome<bool> outcome) {
                     if (target != controller)
                         return;
                     if (outcome.failed()) {
                         set_status("ERROR: Refresh error", "danger");
                         console_line("ERROR: _delayed_initialize error: " + outcome.error_text());
                     } else if (outcome.ok() && !outcome.value()) {
                         set_status("ERROR: Connection failed", "danger");
                     } else {
                         // Also after the wait: devices still connecting update their cards.
                         refresh_devices();
                     }
                 });
    } catch (const std::exception& e) {
        set_status("ERROR: Refresh error", "danger");
        console_line(std::string("ERROR: _delayed_initialize error: ") + e.what());
    }
}

boost::asio::awaitable<bool>
LumoraGUI::_reinitialize_controller(std::shared_ptr<LumoraController> current) {
    // Takes the controller current at submission: it runs on the background loop, where the
    // window's own field (which a later forced reload replaces) must not be read.
    try {
        co_return co_await current->initialize();
    } catch (const std::exception& e) {
        console_line(std::string("ERROR: Controller reinitialize error: ") + e.what());
        co_return false;
    }
}

void LumoraGUI::open_device_manager() {
    if (device_manager_window) {
        device_manager_window->raise();
        device_manager_window->activateWindow();
        device_manager_window->setFocus();
        console_line("📱 Device Manager already open - bringing to front");
        return;
    }
    device_manager_window = nullptr;
    try {
        const Credentials credentials = load_credentials(config_path);
        QPointer<LumoraGUI> self(this);
        auto on_close = [self] {
            if (self)
                self->_on_device_manager_closed();
        };
        device_manager_window = lumora::open_device_manager(root, credentials, this, on_close,
                                                            device_manager_options(config_path));
        console_line("📱 New Device Manager window opened");
    } catch (const std::exception& e) {
        error_box(
            root,
            QString("Device management could not be opened:\n%1").arg(QString::fromUtf8(e.what())));
    }
}

void LumoraGUI::_on_device_manager_closed() {
    device_manager_window = nullptr;
    console_line("📱 Device Manager window closed");
}

} // namespace lumora
