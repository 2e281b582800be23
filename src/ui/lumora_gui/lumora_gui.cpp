#include "ui/lumora_gui/lumora_gui.hpp"

#include "config/utils.hpp"
#include "log/logging.hpp"
#include "ui/device_card.hpp"
#include "ui/theme.hpp"

#include <QApplication>
#include <QLayout>
#include <QTimer>
#include <QWidget>
#include <spdlog/spdlog.h>

namespace lumora {

LumoraGUI::LumoraGUI(QWidget* root_window, DiscoveryResults discovery, LumoraGUIOptions options)
    : QObject(root_window), root(root_window), options_(std::move(options)) {
    try {
        apply_dark_theme(*qApp);
    } catch (const std::exception&) {
        // Plain widgets are usable; the styles step reports the problem.
    }
    controller = make_controller();
    discovery_results = std::move(discovery);
    config_path = options_.config_path.empty() ? get_config_path() : options_.config_path;

    spdlog::info("Loading user preferences...");
    load_user_preferences();
    spdlog::info("User preferences loaded");

    spdlog::info("Setting up main UI...");
    try {
        setup_ui();
        // Saved sizes apply as they stand, also below what the contents would like.
        if (root->layout() != nullptr)
            root->layout()->setSizeConstraint(QLayout::SetNoConstraint);
        spdlog::info("Main UI setup completed");
    } catch (const std::exception& e) {
        spdlog::error("ERROR: Failed to setup UI: {}", e.what());
        log_failure_details("UI setup error:", e);
        throw;
    }

    background_ = std::make_unique<BackgroundLoop>();
    QTimer::singleShot(options_.first_loading_delay, this, [this] { initialize_controller(); });
}

LumoraGUI::~LumoraGUI() {
    if (qApp)
        qApp->removeEventFilter(this);
    if (controller)
        controller->set_connection_listener({});
    device_cards.clear();
}

std::shared_ptr<LumoraController> LumoraGUI::make_controller() const {
    if (options_.make_controller)
        return options_.make_controller();
    return std::make_shared<LumoraController>();
}

void LumoraGUI::run() {
    // Closing the window deletes it, and this object with it, before exec() returns: only a
    // guard on the stack may be read afterwards.
    const QPointer<QWidget> window = root;
    if (window && !window->isVisible())
        window->show();
    QApplication::exec();
    delete window.data();
}

} // namespace lumora
