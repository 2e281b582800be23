#pragma once
// The one route from the UI thread to device work: the operation runs on a background loop and
// its outcome reaches a callback on the UI thread, bound to a context object. The UI thread
// never waits: a time limit is a UI-thread timer, and a result that arrives after it is dropped.
#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace lumora {

// The wait the main window has always given an operation before going on without it.
inline constexpr std::chrono::milliseconds default_async_limit{2000};

// What became of one operation. Exactly one of: a value, an error, or the time-out.
template <class T>
class AsyncOutcome {
public:
    static AsyncOutcome value_of(T value) {
        AsyncOutcome outcome;
        outcome.value_.emplace(std::move(value));
        return outcome;
    }
    static AsyncOutcome error_of(std::exception_ptr error) {
        AsyncOutcome outcome;
        outcome.error_ = std::move(error);
        return outcome;
    }
    static AsyncOutcome time_out() {
        AsyncOutcome outcome;
        outcome.timed_out_ = true;
        return outcome;
    }

    bool ok() const { return value_.has_value(); }
    bool timed_out() const { return timed_out_; }
    bool failed() const { return error_ != nullptr; }
    T& value() { return *value_; }
    const T& value() const { return *value_; }
    std::exception_ptr error() const { return error_; }
    // The error's message ("" for a value, "timeout" for the time-out).
    std::string error_text() const;

private:
    std::optional<T> value_;
    std::exception_ptr error_;
    bool timed_out_ = false;
};

// Stands in for the value of an operation that returns nothing.
struct Done {};

template <class T>
using AsyncValue = std::conditional_t<std::is_void_v<T>, Done, T>;

// A loop on a thread of its own, kept running while this object lives; operations still running
// when it goes finish on it (the thread is detached and ends when the loop runs dry).
class BackgroundLoop {
public:
    BackgroundLoop();
    ~BackgroundLoop();
    BackgroundLoop(const BackgroundLoop&) = delete;
    BackgroundLoop& operator=(const BackgroundLoop&) = delete;

    boost::asio::any_io_executor executor() const { return loop_->get_executor(); }

    // Waits until every loop's thread has ended (their owners gone and their operations done),
    // at most `limit`; true when none runs any more.
    static bool wait_for_all(std::chrono::milliseconds limit);

private:
    std::shared_ptr<boost::asio::io_context> loop_;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
};

void log_async_timeout();
std::string exception_text(const std::exception_ptr& error);

template <class T>
std::string AsyncOutcome<T>::error_text() const {
    if (timed_out_)
        return "timeout";
    return error_ ? exception_text(error_) : std::string();
}

namespace detail {

// Decided only on the UI thread: whichever of outcome and time-out comes first wins.
struct AsyncCallState {
    bool settled = false;
};

template <class T>
boost::asio::awaitable<AsyncValue<T>> as_value(boost::asio::awaitable<T> operation) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(operation);
        co_return Done{};
    } else {
        co_return co_await std::move(operation);
    }
}

} // namespace detail

// Runs `operation` on `executor` and calls `on_outcome` on the UI thread with its value or error,
// or with the time-out once `limit` has passed without one (logged as "Async operation timeout";
// the operation runs on and its late outcome is dropped). Nothing is called once `context` is
// gone. A limit of zero waits as long as the operation takes. Call on the UI thread.
template <class T, class Handler>
void run_then(QObject* context, const boost::asio::any_io_executor& executor,
              boost::asio::awaitable<T> operation, Handler on_outcome,
              std::chrono::milliseconds limit = default_async_limit) {
    using Value = AsyncValue<T>;
    using Outcome = AsyncOutcome<Value>;
    auto state = std::make_shared<detail::AsyncCallState>();
    auto handler = std::make_shared<Handler>(std::move(on_outcome));
    QPointer<QObject> guard(context);

    auto deliver = [state, handler, guard](Outcome outcome) {
        if (!guard || state->settled)
            return;
        state->settled = true;
        (*handler)(std::move(outcome));
    };
    if (limit.count() > 0) {
        QTimer::singleShot(limit, context, [deliver, state] {
            if (state->settled)
                return; // the outcome came in time
            log_async_timeout();
            deliver(Outcome::time_out());
        });
    }
    // The completion runs on the loop's thread; it only hops to the application object, which
    // outlives every window, and the guard is read there, on the UI thread.
    auto complete = [deliver](std::exception_ptr error, Value value) {
        Outcome outcome =
            error ? Outcome::error_of(std::move(error)) : Outcome::value_of(std::move(value));
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [deliver, outcome = std::move(outcome)]() mutable { deliver(std::move(outcome)); },
            Qt::QueuedConnection);
    };
    boost::asio::co_spawn(executor, detail::as_value<T>(std::move(operation)), std::move(complete));
}

// For an operation bounded by itself (a device command): `on_outcome` gets whatever it ends
// with, however long that takes, and `on_late` runs first, once, when `wait` passes without an
// outcome, so the window can say it is still waiting instead of calling it failed. Nothing is
// called once `context` is gone. Call on the UI thread.
template <class T, class LateHandler, class Handler>
void run_then_noting_late(QObject* context, const boost::asio::any_io_executor& executor,
                          boost::asio::awaitable<T> operation, LateHandler on_late,
                          Handler on_outcome,
                          std::chrono::milliseconds wait = default_async_limit) {
    auto state = std::make_shared<detail::AsyncCallState>();
    QTimer::singleShot(wait, context, [state, on_late = std::move(on_late)]() mutable {
        if (!state->settled)
            on_late();
    });
    auto settle = [state, on_outcome = std::move(on_outcome)](auto outcome) mutable {
        state->settled = true;
        on_outcome(std::move(outcome));
    };
    run_then(context, executor, std::move(operation), std::move(settle),
             std::chrono::milliseconds(0));
}

} // namespace lumora
