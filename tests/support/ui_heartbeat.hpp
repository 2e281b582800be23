#pragma once
// A heartbeat on the UI thread, for tests that the window never waits on a device.

#include <QObject>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <unistd.h>
#include <utility>

namespace lumora::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitized_build = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool sanitized_build = true;
#else
inline constexpr bool sanitized_build = false;
#endif
#else
inline constexpr bool sanitized_build = false;
#endif

// The longest stall a test accepts: the window's figure of 50 ms. A sanitized build runs the UI
// thread's own work several times slower, so there the limit only tells a wait on a device
// (hundreds of milliseconds and more) from slow drawing.
inline constexpr std::chrono::milliseconds ui_stall_limit{sanitized_build ? 200 : 50};

// The time the calling thread has spent ready to run but waiting for a core, as the kernel counts
// it (/proc/thread-self/schedstat, second field); zero where the kernel does not say.
class RunQueueWait {
public:
    RunQueueWait() : fd_(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}
    ~RunQueueWait() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    RunQueueWait(const RunQueueWait&) = delete;
    RunQueueWait& operator=(const RunQueueWait&) = delete;

    std::chrono::nanoseconds total() const {
        char text[128] = {};
        if (fd_ < 0 || ::pread(fd_, text, sizeof text - 1, 0) <= 0)
            return {};
        char* end = nullptr;
        std::strtoull(text, &end, 10); // time on a core
        return std::chrono::nanoseconds(std::strtoull(end, nullptr, 10));
    }

private:
    int fd_;
};

// Ticks every 10 ms on the UI thread and keeps the longest stall: the time by which a tick came
// later than its interval, less the time the thread stood ready while other processes had the
// cores (a loaded test machine, not the window). `on_tick` runs on every tick, to sample the
// window meanwhile.
class UiHeartbeat {
public:
    explicit UiHeartbeat(std::function<void()> on_tick = {}) : on_tick_(std::move(on_tick)) {
        last_ = Clock::now();
        last_queued_ = run_queue_.total();
        timer_.setInterval(interval);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
        timer_.start();
    }

    // Includes a stall still going on when asked.
    std::chrono::milliseconds longest_stall() const { return std::max(longest_, late_now()); }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds interval{10};

    std::chrono::milliseconds late_now() const {
        const auto queued = run_queue_.total() - last_queued_;
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_ -
                                                                     queued) -
               interval;
    }
    void tick() {
        longest_ = std::max(longest_, late_now());
        last_ = Clock::now();
        last_queued_ = run_queue_.total();
        if (on_tick_)
            on_tick_();
    }

    std::function<void()> on_tick_;
    QTimer timer_;
    RunQueueWait run_queue_;
    Clock::time_point last_;
    std::chrono::nanoseconds last_queued_{};
    std::chrono::milliseconds longest_{0};
};

} // namespace lumora::test
