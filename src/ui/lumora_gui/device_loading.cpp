// Device loading: the controller's first initialisation, rebuilding the card grid from the
// status map, the forced reload, and opening the device manager.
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

void LumoraGUI::initialize_controller() {
    try {
        if (!discovery_results.empty()) {
            set_status("Loading device information...", "info");
            controller->set_discovery_results(discovery_results);
            run_async(
                keep_alive(controller, controller->initialize_with_discovery(discovery_results)));
            std::size_t online_count = 0;
            for (const auto& [ip, online] : discovery_results)
                online_count += online ? 1 : 0;
            if (online_count > 0)
                set_status(
                    QString("%1/%2 devices online").arg(online_count).arg(discovery_results.size()),
                    "success");
            else
                set_status("WARNING: No devices found", "warning");
        } else {
            set_status("Connecting to devices...", "info");
            const auto initialized = run_async(keep_alive(controller, controller->initialize()));
            if (initialized.value_or(false))
                set_status("Initialization complete!", "success");
            else
                set_status("WARNING: Some devices unavailable", "warning");
        }
        refresh_devices();
    } catch (const std::exception& e) {
        set_status("ERROR: Initialization error!", "danger");
        error_box(root, QString("Initialization error: %1").arg(QString::fromUtf8(e.what())));
    }
}

void LumoraGUI::clear_cards() {
    device_cards.clear();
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
        std::map<std::string, bool> selections;
        if (preserve_selections)
            selections = store_selections();
        clear_cards();

        const auto status_map = run_async(keep_alive(controller, controller->get_device_status()));
        if (!status_map)
            throw std::runtime_error("no device status within the wait limit");

        QGridLayout* grid = cards_grid();
        if (grid == nullptr)
            throw std::runtime_error("the card area does not exist");
        int row = 0, column = 0, online_count = 0, offline_count = 0;
        for (const auto& [ip, status] : *status_map) {
            if (status.error || !should_show_device(status))
                continue;
            const auto known = discovery_results.find(ip);
            const bool marked_offline = known != discovery_results.end() && !known->second;
            const bool online = !marked_offline && !status.offline;
            auto card = std::make_unique<DeviceCard>(
                cards_container, ip, status, controller, [this] { on_device_selection_change(); },
                online);
            card->grid_card(row, column, 15);
            device_cards.emplace_back(ip, std::move(card));
            (online ? online_count : offline_count) += 1;
            if (++column == grid_columns) {
                column = 0;
                ++row;
            }
        }
        for (int c = 0; c < grid_columns; ++c)
            grid->setColumnStretch(c, 1);
        cards_container->adjustSize();

        if (preserve_selections)
            restore_selections(selections);

        const int total_count = static_cast<int>(device_cards.size());
        const QString suffix = QString::fromStdString(category_suffix(current_category));
        if (offline_count == 0)
            set_status(QString("%1 devices active%2").arg(total_count).arg(suffix), "success");
        else
            set_status(QString("WARNING: %1 active, %2 offline%3")
                           .arg(online_count)
                           .arg(offline_count)
                           .arg(suffix),
                       "warning");
        devices_loaded = true;
        if (mini_btn)
            mini_btn->setEnabled(true);
        update_selection_count();
    } catch (const std::exception& e) {
        console_line(std::string("ERROR: Device refresh error: ") + e.what() +
                     "\n  in refresh_devices (category " + current_category + ")");
    }
}

void LumoraGUI::force_refresh_from_config() {
    try {
        console_line("Force refresh starting...");
        clear_cards();
        controller = make_controller();
        set_status("Reloading devices...", "info");
        QTimer::singleShot(100, this, [this] { _delayed_initialize(); });
    } catch (const std::exception& e) {
        console_line(std::string("ERROR: Force refresh error: ") + e.what());
    }
}

void LumoraGUI::_delayed_initialize() {
    try {
        const auto reinitialized = run_async(_reinitialize_controller(controller));
        if (reinitialized.value_or(false))
            refresh_devices();
        else
            set_status("ERROR: Connection failed", "danger");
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
