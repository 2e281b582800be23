#pragma once
// Runs several device operations at the same time on the caller's executor and hands back their
// results in the order given, once every one has ended: one slow or silent device then costs
// its own time limit beside the others instead of after them.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>
#include <vector>

namespace lumora {

// T must be default-constructible. The first failure (in the order given) is rethrown after all
// have ended; callers that must not lose the others' results turn failures into values first.
template <typename T>
boost::asio::awaitable<std::vector<T>>
all_at_once(std::vector<boost::asio::awaitable<T>> operations) {
    namespace asio = boost::asio;
    if (operations.empty()) {
        co_return std::vector<T>{};
    }
    auto executor = co_await asio::this_coro::executor;
    using Spawned =
        decltype(asio::co_spawn(executor, std::move(operations.front()), asio::deferred));
    std::vector<Spawned> spawned;
    spawned.reserve(operations.size());
    for (auto& operation : operations) {
        spawned.push_back(asio::co_spawn(executor, std::move(operation), asio::deferred));
    }
    auto [order, failures, results] =
        co_await asio::experimental::make_parallel_group(std::move(spawned))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (const auto& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
    co_return std::move(results);
}

} // namespace lumora
