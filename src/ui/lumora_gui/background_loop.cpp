// The background loop: one loop per window on a thread of its own (BackgroundLoop), where all
// device work of the window runs; run_then brings each outcome back to the UI thread.
#include "ui/lumora_gui/lumora_gui.hpp"

namespace lumora {

boost::asio::any_io_executor LumoraGUI::background_executor() const {
    return m_background->executor();
}

} // namespace lumora
