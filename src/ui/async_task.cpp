#include "ui/async_task.hpp"

#include <spdlog/spdlog.h>
#include <thread>

namespace lumora {

namespace {

void run_loop(const std::shared_ptr<boost::asio::io_context>& loop) {
    for (;;) {
        try {
            loop->run();
            return;
        } catch (const std::exception& e) {
            // An operation's error travels to its callback; anything reaching here escaped a
            // handler, and the loop must keep serving its window.
            spdlog::error("Background loop error: {}", e.what());
        }
    }
}

} // namespace

BackgroundLoop::BackgroundLoop()
    : loop_(std::make_shared<boost::asio::io_context>()),
      work_(std::make_unique<
            boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          loop_->get_executor())) {
    std::thread([loop = loop_] { run_loop(loop); }).detach();
}

BackgroundLoop::~BackgroundLoop() {
    // Lets the loop end once the operations still running on it are done.
    work_.reset();
}

void log_async_timeout() {
    spdlog::error("Async operation timeout");
}

std::string exception_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace lumora
