// run_then: device work runs on a background loop and its outcome (value, error or time-out)
// reaches a callback on the UI thread exactly once, while the UI thread keeps running.
#include "support/ui_heartbeat.hpp"
#include "ui/async_task.hpp"
#include "ui_fixture.hpp"

#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <QtTest/QTest>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>
#include <vector>

namespace lumora::test {
namespace {

using namespace std::chrono_literals;

boost::asio::awaitable<int> operation(std::chrono::milliseconds duration, bool fail,
                                      std::shared_ptr<std::atomic<bool>> finished) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
    finished->store(true);
    if (fail)
        throw std::runtime_error("device refused");
    co_return 42;
}

boost::asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Every outcome handed to a callback, with the thread it arrived on.
struct Deliveries {
    std::vector<AsyncOutcome<int>> outcomes;
    bool all_on_ui_thread = true;

    auto handler() {
        return [this](AsyncOutcome<int> outcome) {
            all_on_ui_thread = all_on_ui_thread && QThread::currentThread() == qt_app().thread();
            outcomes.push_back(std::move(outcome));
        };
    }
};

class RunThen : public ::testing::Test {
protected:
    RunThen() { qt_app(); }

    BackgroundLoop loop;
    QObject context;
    Deliveries seen;
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(RunThen, ValueOrErrorArrivesOnTheUiThreadOnce) {
    const struct {
        const char* name;
        bool fail;
        bool ok;
        const char* text;
    } cases[] = {{"value", false, true, ""}, {"error", true, false, "device refused"}};
    for (const auto& c : cases) {
        Deliveries deliveries;
        run_then(&context, loop.executor(), operation(20ms, c.fail, finished),
                 deliveries.handler());
        EXPECT_TRUE(deliveries.outcomes.empty()) << c.name << ": never delivered in the call";
        ASSERT_TRUE(wait_until([&] { return !deliveries.outcomes.empty(); }, 2s)) << c.name;
        QTest::qWait(50);
        ASSERT_EQ(deliveries.outcomes.size(), 1u) << c.name;
        const auto& outcome = deliveries.outcomes.front();
        EXPECT_EQ(outcome.ok(), c.ok) << c.name;
        EXPECT_EQ(outcome.failed(), c.fail) << c.name;
        EXPECT_FALSE(outcome.timed_out()) << c.name;
        EXPECT_EQ(outcome.error_text(), c.text) << c.name;
        if (c.ok) {
            EXPECT_EQ(outcome.value(), 42);
        }
        EXPECT_TRUE(deliveries.all_on_ui_thread) << c.name;
    }
}

TEST_F(RunThen, TimeOutIsLoggedAndDeliveredOnceAndTheLateResultIsDropped) {
    LogCapture log;
    QElapsedTimer clock;
    clock.start();
    run_then(&context, loop.executor(), operation(600ms, false, finished), seen.handler(), 200ms);

    ASSERT_TRUE(wait_until([&] { return !seen.outcomes.empty(); }, 2s));
    EXPECT_GE(clock.elapsed(), 190);
    EXPECT_LT(clock.elapsed(), 500);
    EXPECT_TRUE(seen.outcomes.front().timed_out());
    EXPECT_EQ(seen.outcomes.front().error_text(), "timeout");
    EXPECT_TRUE(log.contains("error - Async operation timeout"));
    EXPECT_FALSE(finished->load()) << "the operation runs on after the time-out";

    ASSERT_TRUE(wait_until([&] { return finished->load(); }, 2s));
    QTest::qWait(100); // room for the late result to arrive, if it were passed on
    EXPECT_EQ(seen.outcomes.size(), 1u);
}

TEST_F(RunThen, ResultInTimeLogsNoTimeOutWhenTheLimitPasses) {
    LogCapture log;
    run_then(&context, loop.executor(), operation(20ms, false, finished), seen.handler(), 200ms);
    ASSERT_TRUE(wait_until([&] { return !seen.outcomes.empty(); }, 2s));
    QTest::qWait(400); // past the limit
    EXPECT_EQ(seen.outcomes.size(), 1u);
    EXPECT_TRUE(seen.outcomes.front().ok());
    EXPECT_FALSE(log.contains("Async operation timeout"));
}

TEST_F(RunThen, ZeroLimitWaitsAsLongAsTheOperationTakes) {
    LogCapture log;
    run_then(&context, loop.executor(), operation(300ms, false, finished), seen.handler(), 0ms);
    ASSERT_TRUE(wait_until([&] { return !seen.outcomes.empty(); }, 3s));
    EXPECT_TRUE(seen.outcomes.front().ok());
    EXPECT_FALSE(log.contains("Async operation timeout"));
}

TEST_F(RunThen, NothingIsCalledOnceTheContextIsGone) {
    LogCapture log;
    auto* short_lived = new QObject();
    run_then(short_lived, loop.executor(), operation(100ms, false, finished), seen.handler(), 50ms);
    run_then(short_lived, loop.executor(), operation(100ms, false, finished), seen.handler(), 0ms);
    delete short_lived;
    ASSERT_TRUE(wait_until([&] { return finished->load(); }, 2s));
    QTest::qWait(150);
    EXPECT_TRUE(seen.outcomes.empty());
    EXPECT_FALSE(log.contains("Async operation timeout")) << "the time-out died with the context";
}

TEST_F(RunThen, UiThreadKeepsTickingWhileOperationsRun) {
    UiHeartbeat heartbeat;
    for (int i = 0; i < 5; ++i)
        run_then(&context, loop.executor(), operation(400ms, false, finished), seen.handler());
    run_then(
        &context, loop.executor(), pause(1500ms), [](AsyncOutcome<Done>) {}, 300ms);
    ASSERT_TRUE(wait_until([&] { return seen.outcomes.size() == 5; }, 3s));
    QTest::qWait(200);
    EXPECT_LE(heartbeat.longest_stall(), ui_stall_limit);
}

TEST_F(RunThen, OperationsRunBesideEachOther) {
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 8; ++i)
        run_then(&context, loop.executor(), operation(300ms, false, finished), seen.handler());
    ASSERT_TRUE(wait_until([&] { return seen.outcomes.size() == 8; }, 3s));
    EXPECT_LT(clock.elapsed(), 900) << "eight 300 ms operations, not one after another";
}

// The heartbeat itself: a UI thread that waits or works counts as stalled; the time it stood
// ready while other threads had every core does not.
std::chrono::milliseconds thread_cpu_time() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::nanoseconds(now.tv_nsec));
}

void work_for(std::chrono::milliseconds cpu_time) {
    const auto end = thread_cpu_time() + cpu_time;
    while (thread_cpu_time() < end) {
    }
}

TEST(UiHeartbeatTest, CountsWaitsAndWorkButNotOtherLoad) {
    qt_app();
    {
        UiHeartbeat heartbeat;
        QTest::qWait(30);
        QThread::msleep(150);
        EXPECT_GE(heartbeat.longest_stall(), 120ms) << "a wait on the UI thread";
    }
    {
        UiHeartbeat heartbeat;
        QTest::qWait(30);
        work_for(150ms);
        EXPECT_GE(heartbeat.longest_stall(), 120ms) << "work on the UI thread";
    }
    {
        // 30 ms of work while four busy threads per core take most of the time slices.
        std::atomic<bool> stop{false};
        std::vector<std::thread> load;
        for (unsigned i = 0; i < 4 * std::max(1u, std::thread::hardware_concurrency()); ++i)
            load.emplace_back([&] {
                while (!stop.load(std::memory_order_relaxed)) {
                }
            });
        UiHeartbeat heartbeat;
        QTest::qWait(30);
        QElapsedTimer clock;
        clock.start();
        work_for(30ms);
        const auto took = clock.elapsed();
        QTest::qWait(30);
        const auto stall = heartbeat.longest_stall();
        stop = true;
        for (auto& thread : load)
            thread.join();
        EXPECT_GT(took, 60) << "the load did not slow the work down; the case shows nothing";
        EXPECT_LE(stall, ui_stall_limit) << "the machine's load is not the window's stall";
    }
}

} // namespace
} // namespace lumora::test
