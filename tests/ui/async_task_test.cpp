// run_then: device work runs on a background loop and its outcome (value, error or time-out)
// reaches a callback on the UI thread exactly once, while the UI thread keeps running.
#include "support/ui_heartbeat.hpp"
#include "ui/async_task.hpp"
#include "ui/latest_value_sender.hpp"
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
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace lumora::test {
namespace {

using namespace std::chrono_literals;

// Sleeps on a timer bound to the executor it was spawned on, so no thread is held while it waits.
// The flag is set before the failure is thrown, so finished means that the operation ran to its
// end, whether it returned 42 or threw.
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
    // The handler keeps a pointer to this object, so the object must stay in place and outlive any
    // callback that can still arrive. The list is unguarded because the outcomes are expected on
    // the UI thread, which is also where the tests read it.
    std::vector<AsyncOutcome<int>> outcomes;
    // Sticky: one delivery on another thread turns it false, and later correct ones cannot turn it
    // back.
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

    // Members are destroyed in reverse order, so the context and the recorded outcomes go before
    // the loop does.
    BackgroundLoop loop;
    QObject context;
    Deliveries seen;
    // Shared because each coroutine holds its own copy of the pointer: an operation that outlasts
    // the test body can still set the flag without touching a destroyed fixture.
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
        // Fresh for each case, so a count of one cannot be met by the delivery of the case before.
        Deliveries deliveries;
        run_then(&context, loop.executor(), operation(20ms, c.fail, finished),
                 deliveries.handler());
        // Checked before the event loop has turned again, so an outcome found here would mean that
        // the callback ran inside run_then itself.
        EXPECT_TRUE(deliveries.outcomes.empty()) << c.name << ": never delivered in the call";
        ASSERT_TRUE(wait_until([&] { return !deliveries.outcomes.empty(); }, 2s)) << c.name;
        // A second delivery would come just after the first. These 50 ms give it time to show up
        // before the count is checked.
        QTest::qWait(50);
        ASSERT_EQ(deliveries.outcomes.size(), 1u) << c.name;
        const auto& outcome = deliveries.outcomes.front();
        EXPECT_EQ(outcome.ok(), c.ok) << c.name;
        EXPECT_EQ(outcome.failed(), c.fail) << c.name;
        EXPECT_FALSE(outcome.timed_out()) << c.name;
        EXPECT_EQ(outcome.error_text(), c.text) << c.name;
        // A failed outcome carries an error text in place of a value, so the value is read for the
        // successful case alone.
        if (c.ok) {
            EXPECT_EQ(outcome.value(), 42);
        }
        EXPECT_TRUE(deliveries.all_on_ui_thread) << c.name;
    }
}

TEST_F(RunThen, TimeOutIsLoggedAndDeliveredOnceAndTheLateResultIsDropped) {
    // The capture has to exist before the operation starts, or a line logged early would be
    // missed.
    LogCapture log;
    QElapsedTimer clock;
    clock.start();
    // The limit passes at 200 ms and the operation ends at 600 ms, which leaves about 400 ms in
    // which the time-out is delivered and the operation is still running.
    run_then(&context, loop.executor(), operation(600ms, false, finished), seen.handler(), 200ms);

    ASSERT_TRUE(wait_until([&] { return !seen.outcomes.empty(); }, 2s));
    // The 10 ms under the limit allow for timer inaccuracy. The upper bound of 500 lies below the
    // operation's 600 ms, so passing both shows that the time-out ended the wait and not the
    // result.
    EXPECT_GE(clock.elapsed(), 190);
    EXPECT_LT(clock.elapsed(), 500);
    EXPECT_TRUE(seen.outcomes.front().timed_out());
    EXPECT_EQ(seen.outcomes.front().error_text(), "timeout");
    EXPECT_TRUE(log.contains("error - Async operation timeout"));
    EXPECT_FALSE(finished->load()) << "the operation runs on after the time-out";

    // The flag is set on the background thread, so it can be seen before a late outcome would have
    // crossed to the UI thread. That is why a further wait follows before the count is checked
    // again.
    ASSERT_TRUE(wait_until([&] { return finished->load(); }, 2s));
    QTest::qWait(100); // room for the late result to arrive, if it were passed on
    EXPECT_EQ(seen.outcomes.size(), 1u);
}

TEST_F(RunThen, ResultInTimeLogsNoTimeOutWhenTheLimitPasses) {
    LogCapture log;
    run_then(&context, loop.executor(), operation(20ms, false, finished), seen.handler(), 200ms);
    ASSERT_TRUE(wait_until([&] { return !seen.outcomes.empty(); }, 2s));
    // The result comes after about 20 ms, so this wait ends at about 420 ms, well beyond the 200
    // ms limit. A limit timer left running would have logged its line by then.
    QTest::qWait(400); // past the limit
    EXPECT_EQ(seen.outcomes.size(), 1u);
    EXPECT_TRUE(seen.outcomes.front().ok());
    EXPECT_FALSE(log.contains("Async operation timeout"));
}

TEST_F(RunThen, ZeroLimitWaitsAsLongAsTheOperationTakes) {
    LogCapture log;
    // Zero stands for no limit here. Taken as a limit that passes at once, it would deliver a
    // time-out long before the 300 ms are over.
    run_then(&context, loop.executor(), operation(300ms, false, finished), seen.handler(), 0ms);
    ASSERT_TRUE(wait_until([&] { return !seen.outcomes.empty(); }, 3s));
    EXPECT_TRUE(seen.outcomes.front().ok());
    EXPECT_FALSE(log.contains("Async operation timeout"));
}

TEST_F(RunThen, NothingIsCalledOnceTheContextIsGone) {
    LogCapture log;
    auto* short_lived = new QObject();
    // Two ways to a callback are covered: the first run would time out at 50 ms, before its
    // operation ends at 100 ms, and the second has no limit and could deliver its value alone.
    run_then(short_lived, loop.executor(), operation(100ms, false, finished), seen.handler(), 50ms);
    run_then(short_lived, loop.executor(), operation(100ms, false, finished), seen.handler(), 0ms);
    // Deleted before the event loop turns, so neither run can have delivered anything yet.
    delete short_lived;
    ASSERT_TRUE(wait_until([&] { return finished->load(); }, 2s));
    // Both operations share one flag, so the wait above ends with the first of them. This one
    // covers the other and any delivery still on its way.
    QTest::qWait(150);
    EXPECT_TRUE(seen.outcomes.empty());
    EXPECT_FALSE(log.contains("Async operation timeout")) << "the time-out died with the context";
}

// An operation bounded by itself: past the wait the window hears it is late, then its outcome
// still arrives, whatever it is; one in time is never called late.
TEST_F(RunThen, NotingLateReportsTheWaitThenTheOutcomeHoweverLate) {
    // The wait is 200 ms in each case: 50 ms falls inside it, 500 ms outside. The late error shows
    // that a failure is passed on after the notice just as a value is.
    const struct {
        const char* name;
        std::chrono::milliseconds duration;
        bool fail;
        bool late;
    } cases[] = {{"in time", 50ms, false, false},
                 {"late value", 500ms, false, true},
                 {"late error", 500ms, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Deliveries deliveries;
        // Stores a count instead of a flag, so one comparison checks two things: {0} means exactly
        // one notice, and that it came before the outcome. A notice after the outcome would store
        // 1, and a repeated one would add a second entry.
        std::vector<std::size_t> late_calls; // outcomes seen when the late notice came
        run_then_noting_late(
            &context, loop.executor(), operation(c.duration, c.fail, finished),
            [&] { late_calls.push_back(deliveries.outcomes.size()); }, deliveries.handler(), 200ms);
        ASSERT_TRUE(wait_until([&] { return !deliveries.outcomes.empty(); }, 2s));
        // The case in time ends at about 50 ms, so this wait reaches about 350 ms and a notice
        // wrongly sent at 200 ms would be recorded.
        QTest::qWait(300); // past the wait in every case
        ASSERT_EQ(deliveries.outcomes.size(), 1u);
        EXPECT_EQ(deliveries.outcomes.front().failed(), c.fail);
        EXPECT_FALSE(deliveries.outcomes.front().timed_out());
        EXPECT_EQ(late_calls, c.late ? std::vector<std::size_t>{0} : std::vector<std::size_t>{});
        EXPECT_FALSE(log.contains("Async operation timeout"));
    }
}

TEST_F(RunThen, UiThreadKeepsTickingWhileOperationsRun) {
    UiHeartbeat heartbeat;
    for (int i = 0; i < 5; ++i)
        run_then(&context, loop.executor(), operation(400ms, false, finished), seen.handler());
    // Adds a time-out to the load: its limit passes at 300 ms, inside the measured span of about
    // 600 ms. The operation itself outlasts the test, which is why its callback captures nothing.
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
    // One after another the operations would take 2400 ms, still inside this wait, so a serial run
    // fails at the clearer check on the elapsed time below.
    ASSERT_TRUE(wait_until([&] { return seen.outcomes.size() == 8; }, 3s));
    EXPECT_LT(clock.elapsed(), 900) << "eight 300 ms operations, not one after another";
}

// --- one operation per key at a time, the newest value next

// A device that takes a while per command and records what reached it.
struct SlowDevice {
    std::mutex mutex;
    std::vector<int> received;
    std::atomic<int> running{0};
    std::atomic<int> most_at_once{0};

    std::vector<int> seen() {
        std::lock_guard lock(mutex);
        return received;
    }
};

// Counts itself in, waits, counts itself out and then records the value. A negative value is
// recorded before the throw, so the device has received it even though the ask fails.
boost::asio::awaitable<int> apply(std::shared_ptr<SlowDevice> device, int value,
                                  std::chrono::milliseconds duration) {
    const int now = ++device->running;
    int most = device->most_at_once.load();
    // Raises the maximum without a lock. A failed exchange reloads most, so the loop ends once
    // this count is stored or another coroutine has stored one at least as high: with most at 1
    // and now at 2, it stores 2.
    while (now > most && !device->most_at_once.compare_exchange_weak(most, now)) {
    }
    co_await pause(duration);
    --device->running;
    {
        std::lock_guard lock(device->mutex);
        device->received.push_back(value);
    }
    if (value < 0)
        throw std::runtime_error("device refused");
    co_return value;
}

// How each ask ended: its outcome's value ("replaced" when it never ran, "error" on failure) and
// whether it was the newest.
struct Ends {
    std::map<int, std::pair<std::string, bool>> by_value;

    // Entries are keyed by the value asked for, so a test must use each value once, or the later
    // ending overwrites the earlier. The callback points to this object, which must outlive it.
    LatestValueSender<int>::Ended of(int value) {
        return [this, value](std::optional<LatestValueSender<int>::Outcome> outcome, bool newest) {
            std::string shown = "replaced";
            if (outcome)
                shown = outcome->ok() ? std::to_string(outcome->value()) : "error";
            by_value[value] = {shown, newest};
        };
    }
};

class LatestValues : public RunThen {
protected:
    void ask(LatestValueSender<int>& sender, const std::string& key,
             const std::shared_ptr<SlowDevice>& device, int value) {
        // Passes a function that makes the coroutine, so a value that is replaced while waiting
        // need not start one. The device is captured by value because that function may run after
        // the sender is gone.
        sender.send(
            key, [device, value] { return apply(device, value, 150ms); }, ends.of(value));
    }

    std::shared_ptr<SlowDevice> lamp = std::make_shared<SlowDevice>();
    std::shared_ptr<SlowDevice> desk = std::make_shared<SlowDevice>();
    Ends ends;
};

TEST_F(LatestValues, OneAtATimePerKeyAndOnlyTheNewestFollows) {
    LatestValueSender<int> sender(loop.executor());
    ask(sender, "lamp", lamp, 1);
    // The later asks count as waiting only if the first is already on the device, so the test
    // holds them back until then.
    ASSERT_TRUE(wait_until([&] { return lamp->running == 1; }, 2s));
    for (int value = 2; value <= 5; ++value)
        ask(sender, "lamp", lamp, value);
    ask(sender, "desk", desk, 10);
    EXPECT_TRUE(sender.busy("lamp"));
    // Six endings are due: five for the lamp, replaced ones included, and one for the desk.
    ASSERT_TRUE(wait_until([&] { return ends.by_value.size() == 6 && !sender.busy("lamp"); }, 3s));

    EXPECT_EQ(lamp->seen(), (std::vector<int>{1, 5}));
    EXPECT_EQ(lamp->most_at_once, 1);
    EXPECT_EQ(desk->seen(), (std::vector<int>{10}));
    // Value 1 did reach the lamp but is not the newest, because four more were asked while it ran.
    // Values 2 to 4 gave way to 5, and 10 is the newest under its own key.
    const std::map<int, std::pair<std::string, bool>> expected = {
        {1, {"1", false}},        {2, {"replaced", false}}, {3, {"replaced", false}},
        {4, {"replaced", false}}, {5, {"5", true}},         {10, {"10", true}},
    };
    EXPECT_EQ(ends.by_value, expected);
    EXPECT_FALSE(sender.busy("desk"));
}

TEST_F(LatestValues, FailureReachesItsAskAndTheNextValueStillGoes) {
    LatestValueSender<int> sender(loop.executor());
    ask(sender, "lamp", lamp, -1);
    ASSERT_TRUE(wait_until([&] { return lamp->running == 1; }, 2s));
    ask(sender, "lamp", lamp, 7);
    ASSERT_TRUE(wait_until([&] { return ends.by_value.size() == 2; }, 3s));
    // The failed ask reports false for newest because 7 was already waiting when it ended.
    EXPECT_EQ(ends.by_value[-1], std::make_pair(std::string("error"), false));
    EXPECT_EQ(ends.by_value[7], std::make_pair(std::string("7"), true));
}

// Leaving mini mode or closing the window drops the reports, not the value the user left.
TEST_F(LatestValues, WaitingValueIsSentAfterTheSenderIsGone) {
    // Held by pointer so that it can be destroyed while value 1 is running and value 2 is waiting.
    auto sender = std::make_unique<LatestValueSender<int>>(loop.executor());
    ask(*sender, "lamp", lamp, 1);
    ASSERT_TRUE(wait_until([&] { return lamp->running == 1; }, 2s));
    ask(*sender, "lamp", lamp, 2);
    sender.reset();
    EXPECT_TRUE(wait_until([&] { return lamp->seen() == std::vector<int>{1, 2}; }, 3s));
    QTest::qWait(50);
    // Not even value 1 reports, though it was running when the sender went.
    EXPECT_TRUE(ends.by_value.empty());
}

// The heartbeat itself: a UI thread that waits or works counts as stalled; the time it stood
// ready while other threads had every core does not.
std::chrono::milliseconds thread_cpu_time() {
    timespec now{};
    // This clock advances only while the calling thread is running on a core, so sleep and time
    // spent waiting for a core are left out.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::nanoseconds(now.tv_nsec));
}

// Spins until the thread has used the given processor time. On a crowded machine the same work
// takes longer by the wall clock, and the last case below is built on that difference.
void work_for(std::chrono::milliseconds cpu_time) {
    const auto end = thread_cpu_time() + cpu_time;
    while (thread_cpu_time() < end) {
    }
}

TEST(UiHeartbeatTest, CountsWaitsAndWorkButNotOtherLoad) {
    qt_app();
    {
        UiHeartbeat heartbeat;
        // Lets the event loop turn first, so the heartbeat is beating before the thread is
        // blocked.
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
        // hardware_concurrency may return 0 when the count is unknown. The maximum with 1 still
        // starts four threads then.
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
        // The event loop has to turn again before the heartbeat can take in the span of work that
        // has just ended.
        QTest::qWait(30);
        const auto stall = heartbeat.longest_stall();
        // The threads spin until they see this flag, so it must be set before the joins. The
        // checks come after the joins because destroying a thread that is still joinable ends the
        // program.
        stop = true;
        for (auto& thread : load)
            thread.join();
        // Guards against an empty pass: 30 ms of processor time must take more than twice that by
        // the wall clock, or the load did not compete for the cores.
        EXPECT_GT(took, 60) << "the load did not slow the work down; the case shows nothing";
        EXPECT_LE(stall, ui_stall_limit) << "the machine's load is not the window's stall";
    }
}

} // namespace
} // namespace lumora::test
