#pragma once
// Entry point of the device manager, opened from the main window's header.
#include "config/credentials.hpp"

#include <functional>

class QWidget;

namespace lumora {

class LumoraGUI;

// Opens the device manager as a child window of `parent` and returns it. `on_close_callback`
// runs when the window closes. Throws std::runtime_error with a readable reason when it
// cannot open.
QWidget* open_device_manager(QWidget* parent, const Credentials& credentials,
                             LumoraGUI* parent_gui, std::function<void()> on_close_callback);

} // namespace lumora
