// User preferences and window placement, kept under user_preferences in config.json.
#include "log/console.hpp"
#include "ui/lumora_gui/lumora_gui.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <algorithm>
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

// A saved size that no window could have (negative, zero, beyond Qt's limit or beyond an int)
// is replaced by the default, before the size is fitted to the screen.
int usable_size(const Json& object, const char* key, int fallback) {
    if (!object.is_object())
        throw std::runtime_error("main_window is not an object");
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return fallback;
    if (!it->is_number_integer())
        throw std::runtime_error(std::string(key) + " is not an integer");
    if (it->is_number_unsigned() && it->get<unsigned long long>() > QWIDGETSIZE_MAX)
        return fallback; // also beyond what a signed 64-bit number holds
    const long long size = it->get<long long>();
    return size > 0 && size <= QWIDGETSIZE_MAX ? static_cast<int>(size) : fallback;
}

int floor_div(int a, int b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

const QScreen* screen_of(const QWidget* window) {
    const QScreen* screen = window->screen();
    if (screen == nullptr)
        screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        throw std::runtime_error("no screen");
    return screen;
}

// The room the window system's frame takes around the window, as far as it has said so yet.
QSize frame_extra(QWidget* window) {
    window->winId(); // the frame belongs to the native window
    const QWindow* native = window->windowHandle();
    if (native == nullptr)
        return {};
    const QMargins margins = native->frameMargins();
    return {margins.left() + margins.right(), margins.top() + margins.bottom()};
}

// The window's size, frame included, kept inside the area the screen leaves for windows: the
// header's buttons must never be out of reach.
QSize fitted_size(QSize wanted, QSize frame, const QRect& area) {
    return wanted.boundedTo(area.size() - frame).expandedTo(QSize(1, 1));
}

// Moves a window at `position` by as little as keeps all of it inside `area`.
QPoint kept_inside(QPoint position, QSize frame_size, const QRect& area) {
    const int x = std::clamp(position.x(), area.left(),
                             std::max(area.left(), area.right() + 1 - frame_size.width()));
    const int y = std::clamp(position.y(), area.top(),
                             std::max(area.top(), area.bottom() + 1 - frame_size.height()));
    return {x, y};
}

// config.json's user_preferences object, made when missing.
Json& user_preferences_in(Json& config) {
    if (!config.contains("user_preferences"))
        config["user_preferences"] = Json::object();
    Json& prefs = config.at("user_preferences");
    if (!prefs.is_object())
        throw std::runtime_error("user_preferences is not an object");
    return prefs;
}

// Only the brightness member: the placement is written by the window's closing alone.
boost::asio::awaitable<void> write_last_brightness(std::string config_path, int brightness) {
    update_json_object(config_path, [brightness](Json& config) {
        user_preferences_in(config)["last_brightness"] = brightness;
    });
    co_return;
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
            Json& prefs = user_preferences_in(config);
            prefs["last_brightness"] = m_last_brightness;
            prefs["main_window"] = m_window_prefs;
        });
    } catch (const std::exception& e) {
        console_line(std::string("Failed to save preferences: ") + e.what());
    }
}

// A slider moves faster than a file held by another writer frees up: one write at a time, and
// the newest value after it.
void LumoraGUI::update_brightness_preference(int brightness) {
    m_last_brightness = brightness;
    if (!m_preference_writer) {
        save_user_preferences();
        return;
    }
    auto write = [path = m_config_path, brightness] {
        return write_last_brightness(path, brightness);
    };
    auto ended = [](std::optional<LatestValueSender<void>::Outcome> outcome, bool /*newest*/) {
        if (outcome && outcome->failed())
            console_line("Failed to save preferences: " + outcome->error_text());
    };
    m_preference_writer->send("last_brightness", std::move(write), std::move(ended));
}

void LumoraGUI::load_window_position() {
    try {
        const int width = usable_size(m_window_prefs, "width", default_width);
        const int height = usable_size(m_window_prefs, "height", default_height);
        const auto x = optional_int(m_window_prefs, "x");
        const auto y = optional_int(m_window_prefs, "y");
        const QScreen* screen = screen_of(m_root);
        const QRect bounds = screen->geometry();
        const QRect area = screen->availableGeometry();
        const QSize frame = frame_extra(m_root);
        const QSize size = fitted_size({width, height}, frame, area);
        m_root->resize(size);
        const QSize frame_size = size + frame;
        if (x && y) {
            const bool inside =
                *x >= 0 && *x <= bounds.width() - 100 && *y >= 0 && *y <= bounds.height() - 100;
            if (inside)
                m_root->move(kept_inside({*x, *y}, frame_size, area));
            return;
        }
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        m_root->move(area.x() + floor_div(area.width() - frame_size.width(), 2),
                     area.y() + floor_div(area.height() - frame_size.height(), 2));
    } catch (const std::exception& e) {
        console_line(std::string("Failed to load window position: ") + e.what());
        fit_default_size();
    }
}

void LumoraGUI::fit_default_size() {
    try {
        m_root->resize(fitted_size({default_width, default_height}, frame_extra(m_root),
                                   screen_of(m_root)->availableGeometry()));
    } catch (const std::exception&) {
        m_root->resize(default_width, default_height);
    }
}

void LumoraGUI::save_window_position() {
    try {
        if (!m_root)
            throw std::runtime_error("the window no longer exists");
        // In mini mode the window is the small panel; the next start wants the normal window.
        const QRect window =
            m_mini_mode ? m_normal_placement : QRect(m_root->pos(), m_root->size());
        Json placement = Json::object();
        placement["x"] = window.x();
        placement["y"] = window.y();
        placement["width"] = window.width();
        placement["height"] = window.height();
        m_window_prefs = std::move(placement);
    } catch (const std::exception& e) {
        console_line(std::string("Failed to save window position: ") + e.what());
        return;
    }
    save_user_preferences();
}

} // namespace lumora
