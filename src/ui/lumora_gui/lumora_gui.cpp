/*
 * Builds the main window's controller, widgets and background loops in one constructor, then
 * leaves device loading to a timer. A QApplication must exist first, since the theme is applied to
 * it. The object is a child of the root widget, so deleting that widget ends this object too, and
 * the destructor unhooks the controller.
 */
#include "ui/lumora_gui/lumora_gui.hpp"

#include "config/utils.hpp"
#include "log/logging.hpp"
#include "ui/theme.hpp"
#include "ui/update_dialog.hpp"

#include <QApplication>
#include <QLayout>
#include <QTimer>
#include <QWidget>
#include <spdlog/spdlog.h>

namespace lumora {

LumoraGUI::LumoraGUI(QWidget* root_window, DiscoveryResults discovery, LumoraGUIOptions options)
    : QObject(root_window), m_root(root_window), m_options(std::move(options)) {
    try {
        apply_dark_theme(*qApp);
    } catch (const std::exception&) {
        // Plain widgets are usable; the styles step reports the problem.
    }
    m_controller = make_controller();
    m_discovery_results = std::move(discovery);
    m_config_path = m_options.config_path.empty() ? get_config_path() : m_options.config_path;

    spdlog::info("Loading user preferences...");
    load_user_preferences();
    spdlog::info("User preferences loaded");

    spdlog::info("Setting up main UI...");
    try {
        setup_ui();
        // Saved sizes apply as they stand, also below what the contents would like.
        if (m_root->layout() != nullptr)
            m_root->layout()->setSizeConstraint(QLayout::SetNoConstraint);
        spdlog::info("Main UI setup completed");
    } catch (const std::exception& e) {
        spdlog::error("ERROR: Failed to setup UI: {}", e.what());
        log_failure_details("UI setup error:", e);
        // Passed on to the caller: the loops, the liveness watch and the loading timer below are
        // never created for a window without its widgets.
        throw;
    }

    m_background = std::make_unique<BackgroundLoop>();
    // The sender takes the loop's executor, so the loop has to be created first.
    m_brightness_sender =
        std::make_shared<LatestValueSender<CommandResult>>(m_background->executor());
    m_file_loop = std::make_unique<BackgroundLoop>();
    m_preference_writer = std::make_unique<LatestValueSender<void>>(m_file_loop->executor());
    DeviceLivenessHooks hooks;
    hooks.executor = [this] { return background_executor(); };
    hooks.read_devices = [this](std::function<void(bool missing)> done) {
        read_devices_quietly(std::move(done));
    };
    // Without this option the hook stays empty.
    if (m_options.follow_moved_devices)
        hooks.find_moved = [this](std::function<void()> done) {
            find_moved_devices(std::move(done));
        };
    m_liveness = new DeviceLiveness(this, m_root, m_options.liveness, std::move(hooks));
    // Fires only once the event loop runs; with this object as context, the call is dropped if the
    // window goes first.
    QTimer::singleShot(m_options.first_loading_delay, this, [this] { initialize_controller(); });
}

LumoraGUI::~LumoraGUI() {
    // The controller is shared and a running operation can keep it alive past this object, so its
    // listener is cleared here.
    if (m_controller)
        m_controller->set_connection_listener({});
}

void LumoraGUI::replace_controller(std::shared_ptr<LumoraController> controller) {
    if (m_controller)
        m_controller->set_connection_listener({});
    // The new controller gets no listener here, and a null one is accepted.
    m_controller = std::move(controller);
}

UpdateDialog* LumoraGUI::update_dialog() const {
    return m_update_dialog;
}

void LumoraGUI::set_url_opener(std::function<bool(const QUrl&)> opener) {
    m_open_url_in_browser = std::move(opener);
}

std::shared_ptr<LumoraController> LumoraGUI::make_controller() const {
    if (m_options.make_controller)
        return m_options.make_controller();
    return std::make_shared<LumoraController>();
}

void LumoraGUI::run() {
    // Closing the window deletes it, and this object with it, before exec() returns: only a
    // guard on the stack may be read afterwards.
    const QPointer<QWidget> window = m_root;
    if (window && !window->isVisible())
        window->show();
    QApplication::exec();
    // After a close that deleted the window the guard is null and this does nothing; otherwise it
    // deletes the window and this object, so no member may be used afterwards.
    delete window.data();
}

} // namespace lumora
