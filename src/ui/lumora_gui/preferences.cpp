// User preferences and window placement, kept under user_preferences in config.json.
#include "log/console.hpp"
#include "ui/lumora_gui/lumora_gui.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <optional>
#include <stdexcept>

namespace lumora {

namespace {

constexpr int default_brightness = 75;
constexpr int default_width = 1400;
constexpr int default_height = 900;

// A member that is missing or null is absent; any other non-integer is an error.
std::optional<int> optional_int(const Json& object, const char* key) {
    if (!object.is_object())
        throw std::runtime_error("main_window is not an object");
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_number_integer())
        throw std::runtime_error(std::string(key) + " is not an integer");
    return it->get<int>();
}

int floor_div(int a, int b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

QRect screen_geometry(const QWidget* window) {
    const QScreen* screen = window->screen();
    if (screen == nullptr)
        screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        throw std::runtime_error("no screen");
    return screen->geometry();
}

} // namespace

void LumoraGUI::load_user_preferences() {
    try {
        const Json config = read_json_object(m_config_path);
        int brightness = default_brightness;
        Json placement = Json::object();
        if (const auto prefs = config.find("user_preferences");
            prefs != config.end() && prefs->is_object()) {
            if (const auto b = prefs->find("last_brightness"); b != prefs->end())
                brightness = b->get<int>();
            if (const auto w = prefs->find("main_window"); w != prefs->end())
                placement = *w;
        }
        m_last_brightness = brightness;
        m_window_prefs = std::move(placement);
    } catch (const std::exception& e) {
        console_line(std::string("Failed to load preferences: ") + e.what());
        m_last_brightness = default_brightness;
        m_window_prefs = Json::object();
    }
}

void LumoraGUI::save_user_preferences() {
    try {
        update_json_object(m_config_path, [this](Json& config) {
            if (!config.contains("user_preferences"))
                config["user_preferences"] = Json::object();
            Json& prefs = config.at("user_preferences");
            if (!prefs.is_object())
                throw std::runtime_error("user_preferences is not an object");
            prefs["last_brightness"] = m_last_brightness;
            prefs["main_window"] = m_window_prefs;
        });
    } catch (const std::exception& e) {
        console_line(std::string("Failed to save preferences: ") + e.what());
    }
}

void LumoraGUI::update_brightness_preference(int brightness) {
    m_last_brightness = brightness;
    save_user_preferences();
}

void LumoraGUI::load_window_position() {
    try {
        const int width = optional_int(m_window_prefs, "width").value_or(default_width);
        const int height = optional_int(m_window_prefs, "height").value_or(default_height);
        const auto x = optional_int(m_window_prefs, "x");
        const auto y = optional_int(m_window_prefs, "y");
        const QRect screen = screen_geometry(m_root);
        m_root->resize(width, height);
        if (x && y) {
            const bool inside =
                *x >= 0 && *x <= screen.width() - 100 && *y >= 0 && *y <= screen.height() - 100;
            if (inside)
                m_root->move(*x, *y);
            return;
        }
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        m_root->move(floor_div(screen.width() - width, 2), floor_div(screen.height() - height, 2));
    } catch (const std::exception& e) {
        console_line(std::string("Failed to load window position: ") + e.what());
        m_root->resize(default_width, default_height);
    }
}

void LumoraGUI::save_window_position() {
    try {
        if (!m_root)
            throw std::runtime_error("the window no longer exists");
        Json placement = Json::object();
        placement["x"] = m_root->x();
        placement["y"] = m_root->y();
        placement["width"] = m_root->width();
        placement["height"] = m_root->height();
        m_window_prefs = std::move(placement);
    } catch (const std::exception& e) {
        console_line(std::string("Failed to save window position: ") + e.what());
        return;
    }
    save_user_preferences();
}

} // namespace lumora
