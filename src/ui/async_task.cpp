#include "ui/async_task.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <spdlog/spdlog.h>
#include <thread>

namespace lumora {

namespace {

// How many loop threads run. Never destroyed: detached threads may still end during exit.
struct RunningLoops {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t count = 0;
};

RunningLoops& running_loops() {
    static auto* loops = new RunningLoops;
    return *loops;
}

// A normal exit lets operations still running on a loop finish within their own limits before
// static objects (the log among them) are torn down under them.
void wait_at_exit() {
    BackgroundLoop::wait_for_all(std::chrono::seconds(5));
}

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
    static const bool exit_hook = std::atexit(wait_at_exit) == 0;
    (void)exit_hook;
    auto& loops = running_loops();
    {
        std::lock_guard lock(loops.mutex);
        ++loops.count;
    }
    std::thread([loop = loop_, &loops] {
        run_loop(loop);
        std::lock_guard lock(loops.mutex);
        --loops.count;
        loops.ended.notify_all();
    }).detach();
}

bool BackgroundLoop::wait_for_all(std::chrono::milliseconds limit) {
    auto& loops = running_loops();
    std::unique_lock lock(loops.mutex);
    return loops.ended.wait_for(lock, limit, [&loops] { return loops.count == 0; });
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
