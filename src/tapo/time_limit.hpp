#pragma once
// A caller's time limit around a client operation.
//
// Beware: Asio's `op || timer` completes on the first *success*. When op fails quickly, a plain
// `||` waits for the timer and then reports the timer, hiding the error. within() settles op
// first, so an error ends the race at once and keeps its own type.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <variant>

namespace tapo {

// Thrown by within() when the limit ran out; the operation has been cancelled by then.
class TimeLimitExceeded : public std::runtime_error {
public:
    TimeLimitExceeded() : std::runtime_error("time limit exceeded") {}
};

namespace detail {
template <typename T>
struct Settled {
    std::conditional_t<std::is_void_v<T>, std::monostate, T> value{};
    std::exception_ptr failure;
};

template <typename T>
boost::asio::awaitable<Settled<T>> settle(boost::asio::awaitable<T> op) {
    Settled<T> out;
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(op);
        else
            out.value = co_await std::move(op);
    } catch (...) {
        out.failure = std::current_exception();
    }
    co_return out;
}
} // namespace detail

// Runs op with a limit: its result, its own error, or TimeLimitExceeded right when the limit
// expires.
template <typename T>
boost::asio::awaitable<T> within(boost::asio::awaitable<T> op, std::chrono::milliseconds limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto outcome =
        co_await (detail::settle(std::move(op)) || timer.async_wait(boost::asio::use_awaitable));
    if (outcome.index() == 1)
        throw TimeLimitExceeded();
    auto& settled = std::get<0>(outcome);
    if (settled.failure)
        std::rethrow_exception(settled.failure);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(settled.value);
}

} // namespace tapo
