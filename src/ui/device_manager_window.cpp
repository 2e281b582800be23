#include "ui/device_manager_window.hpp"

#include <stdexcept>

namespace lumora {

QWidget* open_device_manager(QWidget* /*parent*/, const Credentials& /*credentials*/,
                             LumoraGUI* /*parent_gui*/, std::function<void()> /*on_close_callback*/) {
    // The device manager window is not part of this build yet.
    throw std::runtime_error("the device manager is not available in this version");
}

} // namespace lumora
