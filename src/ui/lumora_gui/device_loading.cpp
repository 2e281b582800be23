// Device loading: the controller's first initialisation, the card grid following the status
// map and each device as it connects, the forced reload, and opening the device manager. Nothing
// here waits for a device: readings come back through run_then.
#include "config/credentials.hpp"
#include "config/device_list.hpp"
#include "config/utils.hpp"
#include "devices/tapo_discovery.hpp"
#include "log/console.hpp"
#include "ui/command_outcome.hpp"
#include "ui/device_card.hpp"
#include "ui/device_grid.hpp"
#include "ui/device_manager_window.hpp"
#include "ui/lumora_gui/lumora_gui.hpp"
#include "ui/lumora_gui/mini_mode.hpp"
#include "ui/theme.hpp"

#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cctype>
#include <spdlog/spdlog.h>
#include <stdexcept>
#include <variant>

namespace lumora {

namespace {

boost::asio::awaitable<Credentials> read_credentials(std::string config_path) {
    co_return load_credentials(config_path);
}

void error_box(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Critical, "Error", text, QMessageBox::Ok, parent);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

// The device manager's list lives beside this window's configuration file (both in the
// application folder).
std::filesystem::path saved_devices_beside(const std::string& m_config_path) {
    return path_from_utf8(m_config_path).parent_path() / "saved_devices.json";
}

DeviceManagerOptions device_manager_options(const std::string& m_config_path) {
    DeviceManagerOptions options;
    options.config_path = m_config_path;
    const auto list = saved_devices_beside(m_config_path).u8string();
    options.saved_devices_path.assign(list.begin(), list.end());
    return options;
}

// The record a scan would have made of a device this window connected.
nlohmann::ordered_json record_of(const DeviceEntry& entry) {
    return to_json(DiscoveredDevice{
        .ip = entry.ip,
        .model = entry.model,
        .nickname = entry.nickname,
        .type = entry.model,
        .supports_color = entry.supports_color,
        .device_on = entry.is_on,
        .mac = entry.mac,
        .device_id = std::nullopt,
        .hw_id = std::nullopt,
        .device_type = entry.device_type,
    });
}

// A configured device found by its MAC at another address, with the account proved, and not
// also at its own: its entry moves there (its name kept). Nothing is added: a device new to the
// list joins at the next start or through the device manager. Gives the moves made.
boost::asio::awaitable<std::vector<ListChange>> follow_moved_devices(std::string config_path,
                                                                     DiscoverySettings settings) {
    const auto path = path_from_utf8(config_path);
    std::vector<ConfiguredDevice> known;
    for (auto& entry : configured_devices(read_json_object(path)))
        if (entry.mac)
            known.push_back(std::move(entry));
    if (known.empty())
        co_return std::vector<ListChange>{}; // without a MAC nothing could tell it is the same
    const Credentials account = load_credentials(config_path);
    for (auto& network : read_extra_networks(path))
        settings.extra_networks.push_back(std::move(network));
    const TapoDiscovery discovery(account.username, account.password, std::move(settings));
    const auto found = co_await discovery.discover_devices("quick");
    const auto found_at = [&](const std::string& ip, const std::optional<std::string>& mac) {
        return std::any_of(found.begin(), found.end(), [&](const DiscoveredDevice& device) {
            return device.ip == ip && same_mac(device.mac, mac);
        });
    };
    std::vector<FoundDevice> moved;
    for (const auto& device : found) {
        const bool elsewhere =
            std::any_of(known.begin(), known.end(), [&](const ConfiguredDevice& entry) {
                return entry.ip != device.ip && same_mac(entry.mac, device.mac) &&
                       !found_at(entry.ip, entry.mac);
            });
        if (elsewhere && proved_account(device))
            moved.push_back({to_json(device), true});
    }
    if (moved.empty())
        co_return std::vector<ListChange>{};
    auto merge = merge_found_devices(path, saved_devices_beside(config_path), moved);
    std::erase_if(merge.changes,
                  [](const ListChange& change) { return change.kind != ListChange::Kind::moved; });
    co_return merge.changes;
}

boost::asio::awaitable<bool> identify_placeholder(std::filesystem::path saved_path,
                                                  nlohmann::ordered_json record) {
    const auto update = refresh_placeholders(saved_path, {std::move(record)});
    co_return !update.error;
}

// Runs `operation`, then `on_ui` on the UI thread, however the operation ended.
template <class T>
boost::asio::awaitable<T> then_on_ui(boost::asio::awaitable<T> operation,
                                     std::function<void()> on_ui) {
    auto post = [on_ui] {
        QMetaObject::invokeMethod(QCoreApplication::instance(), on_ui, Qt::QueuedConnection);
    };
    try {
        T result = co_await std::move(operation);
        post();
        co_return result;
    } catch (...) {
        post();
        throw;
    }
}

} // namespace

template <class T>
boost::asio::awaitable<T> LumoraGUI::watch_when_done(std::shared_ptr<LumoraController> target,
                                                     boost::asio::awaitable<T> initialisation) {
    QPointer<LumoraGUI> self(this);
    std::function<void()> on_end = [self, target] {
        if (self && target == self->m_controller && self->m_liveness)
            self->m_liveness->watch(target);
    };
    return then_on_ui(std::move(initialisation), std::move(on_end));
}

void LumoraGUI::set_status(const QString& text, const QString& role) {
    if (!m_status_label)
        return;
    m_status_label->setText(text);
    set_role(m_status_label, role);
}

void LumoraGUI::after_initialization(const QString& text, const QString& role) {
    set_status(text, role);
    m_sign_in_check_due = true;
    end_connecting();      // the counts replace the text at once when cards are up
    refresh_devices(true); // choices made while the devices were connecting stay
}

// The cards come up with the configured devices at once; each turns real as its device connects
// (a Wi-Fi device takes about a second, an unplugged one its whole time limit).
void LumoraGUI::show_cards_while_connecting() {
    if (!m_grid)
        return;
    m_grid->set_connecting(true);
    refresh_devices(true);
    const std::uint64_t round = ++m_loading_round;
    QTimer::singleShot(m_options.connect_wait, this, [this, round] {
        if (round == m_loading_round && m_grid && m_grid->connecting())
            m_grid->stop_waiting();
    });
}

void LumoraGUI::end_connecting() {
    if (m_grid)
        m_grid->set_connecting(false);
}

void LumoraGUI::initialize_controller() {
    try {
        if (m_liveness)
            m_liveness->stop(); // the initialisation connects every device itself
        watch_connections(m_controller);
        auto target = m_controller;
        // The first loading asks every device, as a Refresh would: a Refresh meanwhile joins it.
        const std::uint64_t number = ++m_reload.number;
        QPointer<LumoraGUI> self(this);
        const std::function<void()> loading_ended = [self, number] {
            if (self && self->m_reload.number == number)
                self->m_reload.running = false;
        };
        m_reload = Reload{number, true, true, true};
        if (!m_discovery_results.empty()) {
            set_status("Loading device information...", "info");
            m_controller->set_discovery_results(m_discovery_results);
            std::size_t online_count = 0;
            for (const auto& [ip, online] : m_discovery_results)
                online_count += online ? 1 : 0;
            const QString text = online_count > 0 ? QString("%1/%2 devices online")
                                                        .arg(online_count)
                                                        .arg(m_discovery_results.size())
                                                  : QString("WARNING: No devices found");
            const QString role = online_count > 0 ? "success" : "warning";
            // The result is not needed: the map above decides the text, and devices that
            // connect after the wait update their cards as they come.
            run_then(this, background_executor(),
                     watch_when_done(
                         target, keep_alive(target, then_on_ui(target->initialize_with_discovery(
                                                                   m_discovery_results),
                                                               loading_ended))),
                     [this, target, text, role](AsyncOutcome<bool> /*outcome*/) {
                         if (target == m_controller)
                             after_initialization(text, role);
                     });
            show_cards_while_connecting();
        } else {
            set_status("Connecting to devices...", "info");
            run_then(
                this, background_executor(),
                watch_when_done(
                    target, keep_alive(target, then_on_ui(target->initialize(), loading_ended))),
                [this, target](AsyncOutcome<bool> outcome) {
                    if (target != m_controller)
                        return;
                    if (outcome.failed()) {
                        end_connecting();
                        set_status("ERROR: Initialization error!", "danger");
                        error_box(m_root, QString("Initialization error: %1")
                                              .arg(QString::fromStdString(outcome.error_text())));
                        return;
                    }
                    if (outcome.ok() && outcome.value())
                        after_initialization("Initialization complete!", "success");
                    else
                        after_initialization("WARNING: Some devices unavailable", "warning");
                });
            show_cards_while_connecting();
        }
    } catch (const std::exception& e) {
        m_reload.running = false;
        set_status("ERROR: Initialization error!", "danger");
        error_box(m_root, QString("Initialization error: %1").arg(QString::fromUtf8(e.what())));
    }
}

void LumoraGUI::refresh_devices(bool preserve_selections) {
    read_status_map(preserve_selections, {});
    refresh_mini_panel(); // its rows follow every reload too
}

void LumoraGUI::read_devices_quietly(std::function<void(bool missing)> done) {
    if (m_mini_mode) {
        // The panel keeps one answer in view at a time itself; it only reads when asked.
        if (auto* panel = m_root ? m_root->findChild<MiniMode*>() : nullptr)
            panel->refresh_mini_devices();
        done(false);
        return;
    }
    read_status_map(true, std::move(done));
}

// Some configured device did not answer (a device that refused the sign-in did answer).
bool someone_missing(const StatusMap& statuses) {
    return std::any_of(statuses.begin(), statuses.end(), [](const auto& entry) {
        const DeviceStatus& status = entry.second;
        return status.offline || (status.error && !status.sign_in_problem);
    });
}

void LumoraGUI::read_status_map(bool preserve_selections, std::function<void(bool missing)> done) {
    try {
        auto source = m_controller;
        QPointer<DeviceGrid> grid = m_grid;
        if (!grid) {
            if (done)
                done(false);
            return;
        }
        const std::uint64_t started = grid->begin_reading();
        run_then(this, background_executor(), keep_alive(source, source->get_device_status()),
                 [this, source, grid, started, preserve_selections,
                  done](AsyncOutcome<StatusMap> outcome) {
                     if (done)
                         done(outcome.ok() && someone_missing(outcome.value()));
                     if (source != m_controller)
                         return;
                     if (!outcome.ok()) {
                         // The cards stay as they were; only the status line says so.
                         console_line("ERROR: Device refresh error: " + outcome.error_text() +
                                      "\n  in refresh_devices (category " + m_category + ")");
                         set_status(QString("WARNING: Device status not read (%1)")
                                        .arg(QString::fromStdString(outcome.error_text())),
                                    "warning");
                         return;
                     }
                     if (grid)
                         grid->show_status_map(outcome.value(), preserve_selections, started);
                 });
    } catch (const std::exception& e) {
        console_line(std::string("ERROR: Device refresh error: ") + e.what() +
                     "\n  in refresh_devices (category " + m_category + ")");
        if (done)
            done(false);
    }
}

void LumoraGUI::on_devices_shown() {
    if (m_grid && m_grid->loaded()) {
        m_devices_loaded = true;
        if (m_mini_btn)
            m_mini_btn->setEnabled(true);
        if (m_sign_in_check_due) {
            m_sign_in_check_due = false;
            // Not inside the grid's signal: the questions run loops of their own.
            QTimer::singleShot(0, this, [this] { check_sign_in(); });
        }
    }
    auto waiting = std::move(m_connected_before_grid);
    m_connected_before_grid.clear();
    for (const std::string& ip : waiting)
        update_card_from_device(ip);
}

void LumoraGUI::check_sign_in() {
    if (!m_grid || m_asking_for_credentials)
        return;
    const SignInTally tally = m_grid->sign_in_tally();
    if (tally.password_rejected_by_all() && m_options.ask_for_credentials) {
        const QPointer<LumoraGUI> self(this);
        m_asking_for_credentials = true;
        const bool saved = m_options.ask_for_credentials(
            password_rejected_reason(tally.count(SignInProblemKind::wrong_password)));
        if (!self)
            return; // the window closed meanwhile
        m_asking_for_credentials = false;
        if (saved)
            force_refresh_from_config();
        return;
    }
    const auto& refusing = tally.names(SignInProblemKind::access_off);
    if (!refusing.empty() && !m_told_access_off) {
        m_told_access_off = true;
        QMessageBox box(QMessageBox::Warning, QString::fromStdString(access_off_title()),
                        QString::fromStdString(access_off_message(refusing)), QMessageBox::Ok,
                        m_root);
        box.setObjectName("accessOffBox");
        box.setWindowModality(Qt::ApplicationModal);
        box.exec();
    }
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
    if (source != m_controller)
        return;
    identify_saved_record(ip);
    if (m_mini_mode)
        schedule_refresh(); // the panel's row of it stops saying offline
    if (!m_grid || !m_grid->has_devices()) {
        m_connected_before_grid.push_back(ip);
        return;
    }
    update_card_from_device(ip);
}

// A record the device manager made while the device was unseen (a colour bulb by default, plugs
// included) becomes the device's own once this window has connected it; the file work runs off
// the UI thread and writes only when there is a placeholder to replace.
void LumoraGUI::identify_saved_record(const std::string& ip) {
    for (const DeviceEntry& entry : m_controller->devices()) {
        if (entry.ip != ip)
            continue;
        run_then(this, background_executor(),
                 identify_placeholder(saved_devices_beside(m_config_path), record_of(entry)),
                 [](AsyncOutcome<bool> /*outcome*/) {});
        return;
    }
}

void LumoraGUI::find_moved_devices(std::function<void()> done) {
    auto target = m_controller;
    run_then(this, background_executor(),
             follow_moved_devices(m_config_path, *m_options.follow_moved_devices),
             [this, target, done](AsyncOutcome<std::vector<ListChange>> outcome) {
                 done();
                 if (outcome.failed())
                     spdlog::warn("Search for moved devices failed: {}", outcome.error_text());
                 if (!outcome.ok() || outcome.value().empty() || target != m_controller)
                     return;
                 for (const auto& change : outcome.value())
                     console_line("Device IP changed: " + change.name + " " + change.old_ip +
                                  " -> " + change.ip);
                 console_line("Config updated with device changes");
                 force_refresh_from_config(); // the cards follow the list
             });
}

void LumoraGUI::update_card_from_device(const std::string& ip) {
    // The controller read the device's state while connecting it: show that at once instead of
    // asking the device again (one more Wi-Fi round trip per card).
    if (!m_grid)
        return;
    std::optional<DeviceEntry> connected;
    for (DeviceEntry& entry : m_controller->devices()) {
        if (entry.ip == ip)
            connected = std::move(entry);
    }
    if (!connected)
        return;
    DeviceCard* card = m_grid->card_for(ip);
    if (card == nullptr) {
        schedule_refresh(); // a device the grid does not show yet: read them all
        return;
    }
    DeviceStatus status = card->device_info();
    status.offline = false;
    status.error.reset();
    status.nickname = connected->nickname;
    status.friendly_name = connected->friendly_name;
    status.model = connected->model;
    status.is_on = connected->is_on;
    status.brightness = connected->brightness;
    status.device_type = connected->device_type;
    status.supports_color = connected->supports_color;
    status.color_temp_range = connected->color_temp_range;
    m_grid->show_device_reading(ip, status, m_grid->begin_reading());
}

void LumoraGUI::schedule_refresh() {
    if (m_refresh_scheduled)
        return;
    m_refresh_scheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_refresh_scheduled = false;
        refresh_devices(true);
    });
}

void LumoraGUI::force_refresh_from_config(bool user_asked) {
    try {
        // A Refresh while a reload of the same list runs joins it: every device would be
        // signed in to twice. A changed list (the device manager, new credentials) reloads.
        if (user_asked && m_reload.running && (m_reload.user_asked || !m_reload.initialising)) {
            m_reload.user_asked = true; // not started yet: it asks refused devices once more
            console_line("Refresh already running: joining it");
            return;
        }
        console_line("Force refresh starting...");
        if (m_liveness)
            m_liveness->stop();
        if (m_controller)
            m_controller->set_connection_listener({});
        m_controller = make_controller();
        set_status("Reloading devices...", "info");
        const std::uint64_t number = ++m_reload.number;
        m_reload.running = true;
        m_reload.user_asked = user_asked;
        m_reload.initialising = false;
        QTimer::singleShot(100, this, [this, number] {
            if (number != m_reload.number)
                return; // a later reload took over
            m_reload.initialising = true;
            _delayed_initialize(m_reload.user_asked);
        });
    } catch (const std::exception& e) {
        m_reload.running = false;
        console_line(std::string("ERROR: Force refresh error: ") + e.what());
    }
}

void LumoraGUI::_delayed_initialize(bool user_asked) {
    try {
        auto target = m_controller;
        watch_connections(target);
        QPointer<LumoraGUI> self(this);
        const std::uint64_t number = m_reload.number;
        auto reinitialisation =
            then_on_ui(_reinitialize_controller(target, user_asked), [self, number] {
                if (self && self->m_reload.number == number)
                    self->m_reload.running = false;
            });
        run_then(this, background_executor(), watch_when_done(target, std::move(reinitialisation)),
                 [this, target](AsyncOutcome<bool> outcome) {
                     if (target != m_controller)
                         return;
                     end_connecting(); // a reload during the first loading ends it too
                     if (outcome.failed()) {
                         set_status("ERROR: Refresh error", "danger");
                         console_line("ERROR: _delayed_initialize error: " + outcome.error_text());
                     } else if (outcome.ok() && !outcome.value()) {
                         set_status("ERROR: Connection failed", "danger");
                     } else {
                         // Also after the wait: devices still connecting update their cards.
                         m_sign_in_check_due = true;
                         refresh_devices();
                     }
                 });
    } catch (const std::exception& e) {
        m_reload.running = false;
        set_status("ERROR: Refresh error", "danger");
        console_line(std::string("ERROR: _delayed_initialize error: ") + e.what());
    }
}

boost::asio::awaitable<bool>
LumoraGUI::_reinitialize_controller(std::shared_ptr<LumoraController> current, bool user_asked) {
    // Takes the controller current at submission: it runs on the background loop, where the
    // window's own field (which a later forced reload replaces) must not be read.
    try {
        co_return co_await current->initialize(user_asked);
    } catch (const std::exception& e) {
        console_line(std::string("ERROR: Controller reinitialize error: ") + e.what());
        co_return false;
    }
}

void LumoraGUI::open_device_manager() {
    if (m_device_manager_window) {
        m_device_manager_window->raise();
        m_device_manager_window->activateWindow();
        m_device_manager_window->setFocus();
        console_line("📱 Device Manager already open - bringing to front");
        return;
    }
    if (m_reading_manager_credentials)
        return; // the keyring is still being asked for the first click
    m_device_manager_window = nullptr;
    m_reading_manager_credentials = true;
    // A locked keyring shows its unlock prompt and waits for the user: ask it on a thread of its
    // own, so neither the window nor the devices' loop waits with it.
    const BackgroundLoop keyring;
    run_then(
        this, keyring.executor(), read_credentials(m_config_path),
        [this](AsyncOutcome<Credentials> outcome) {
            m_reading_manager_credentials = false;
            if (!outcome.ok()) {
                error_box(m_root, QString("Device management could not be opened:\n%1")
                                      .arg(QString::fromStdString(outcome.error_text())));
                return;
            }
            show_device_manager(outcome.value());
        },
        std::chrono::milliseconds(0));
}

void LumoraGUI::show_device_manager(const Credentials& credentials) {
    try {
        QPointer<LumoraGUI> self(this);
        auto on_close = [self] {
            if (self)
                self->_on_device_manager_closed();
        };
        m_device_manager_window = lumora::open_device_manager(
            m_root, credentials, this, on_close, device_manager_options(m_config_path));
        console_line("📱 New Device Manager window opened");
    } catch (const std::exception& e) {
        error_box(
            m_root,
            QString("Device management could not be opened:\n%1").arg(QString::fromUtf8(e.what())));
    }
}

void LumoraGUI::_on_device_manager_closed() {
    m_device_manager_window = nullptr;
    console_line("📱 Device Manager window closed");
}

// A card's own switch: one command, its outcome back on the card.
void LumoraGUI::on_card_power_request(const std::string& ip, bool on) {
    auto target = m_controller;
    try {
        CardCommand command;
        command.context = this;
        command.executor = background_executor();
        command.controller = target;
        command.grid = m_grid;
        command.ip = ip;
        command.switch_to = on;
        command.on_confirmed = [on](DeviceCard& card) { card.show_power(on); };
        command.on_end = [ip](const CommandVerdict& verdict) {
            console_line(verdict.done ? "Power toggled: " + ip
                                      : "ERROR: Power toggle error: " + verdict.error);
        };
        run_card_command(std::move(command), on ? target->turn_on(ip) : target->turn_off(ip));
    } catch (const std::exception& e) {
        console_line(std::string("ERROR: Power toggle error: ") + e.what());
        if (DeviceCard* card = m_grid ? m_grid->card_for(ip) : nullptr)
            card->show_command_failed(e.what());
    }
}

} // namespace lumora
