// run_async: the UI thread waits at most two seconds for an operation on the background loop.
#include "ui_fixture.hpp"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <stdexcept>

namespace lumora::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The timer runs on the executor of whichever loop awaits the coroutine. The flag is held through
// a shared_ptr because the operation may go on after its caller has stopped waiting.
boost::asio::awaitable<int> operation(std::chrono::milliseconds duration, bool fail,
                                      std::shared_ptr<std::atomic<bool>> finished) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
    // Set before the failure is thrown, so the flag means that the duration has passed, not that
    // the operation succeeded.
    finished->store(true);
    if (fail)
        throw std::runtime_error("device refused");
    co_return 42;
}

class RunAsync : public ::testing::Test {
protected:
    // Declared before the window, so the folder is removed only after the window has been
    // destroyed.
    AppDir dir;
    Window window{window_options(dir.config_path())};
};

TEST_F(RunAsync, FiveSecondOperationReturnsNothingAfterTwoSecondsAndRunsOn) {
    LogCapture log;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    const auto start = Clock::now();
    const auto result = window.gui().run_async(operation(5s, false, finished));
    const auto waited = Clock::now() - start;

    EXPECT_FALSE(result.has_value());
    EXPECT_GE(waited, 1900ms);
    EXPECT_LT(waited, 2600ms);
    EXPECT_TRUE(log.contains("error - Async operation timeout"));
    // Still false after the two-second wait, which shows that the wait ended before the operation
    // did.
    EXPECT_FALSE(finished->load());
    // The operation was not cancelled: it completes on the loop about three seconds later.
    EXPECT_TRUE(wait_until([&] { return finished->load(); }, 4s));
    // Measured from the first call: about 2 s of waiting plus the remaining 3 s make 5 s, with 100
    // ms of tolerance.
    EXPECT_GE(Clock::now() - start, 4900ms);
}

TEST_F(RunAsync, ResultOrErrorOfAQuickOperation) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(window.gui().run_async(operation(10ms, false, finished)), 42);
    EXPECT_THROW(
        {
            try {
                window.gui().run_async(operation(10ms, true, finished));
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "device refused");
                // Thrown again so that EXPECT_THROW sees it; swallowed here, the exception would
                // count as missing.
                throw;
            }
        },
        std::runtime_error);
}

TEST_F(RunAsync, LaterOperationRunsBesideOneThatOutlivedItsWait) {
    auto slow_done = std::make_shared<std::atomic<bool>>(false);
    auto quick_done = std::make_shared<std::atomic<bool>>(false);
    // The 3 s operation has about 1 s left when this wait gives up. The 50 ms one must finish
    // within that second, so a loop that ran operations one after another would fail the checks
    // below.
    EXPECT_FALSE(window.gui().run_async(operation(3s, false, slow_done)).has_value());
    const auto start = Clock::now();
    EXPECT_EQ(window.gui().run_async(operation(50ms, false, quick_done)), 42);
    EXPECT_LT(Clock::now() - start, 500ms);
    EXPECT_FALSE(slow_done->load());
}

} // namespace
} // namespace lumora::test
