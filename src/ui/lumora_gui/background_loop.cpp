// The background loop: one io_context per window on a thread of its own, detached. A work guard
// keeps it running while the window lives; operations that outlived their wait finish on it.
#include "ui/lumora_gui/lumora_gui.hpp"

#include <spdlog/spdlog.h>
#include <thread>

namespace lumora {

void log_async_timeout() {
    spdlog::error("Async operation timeout");
}

void LumoraGUI::_run_async_loop(std::shared_ptr<boost::asio::io_context> loop) {
    for (;;) {
        try {
            loop->run();
            return;
        } catch (const std::exception& e) {
            // An operation's error travels through its future; anything reaching here escaped
            // a handler, and the loop must keep serving the window.
            spdlog::error("Background loop error: {}", e.what());
        }
    }
}

void LumoraGUI::start_background_loop() {
    loop = std::make_shared<boost::asio::io_context>();
    work_ =
        std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
            loop->get_executor());
    std::thread(&LumoraGUI::_run_async_loop, loop).detach();
}

} // namespace lumora
