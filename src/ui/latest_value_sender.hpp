#pragma once
// Sends what a control asks for, newest first: at most one operation runs per key (a device's
// address, a preference's name), and what is asked while it runs waits in a single place that
// each newer ask overwrites, so a slider dragged across fifty steps against a slow bulb sends a
// few commands and ends with the value the user left it at. The operations run on a background
// loop; their outcomes come back to the UI thread, which never waits for them.
#include "ui/async_task.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace lumora {

namespace detail {

// The loop's side: the one waiting operation per key, and which keys have a drain running.
template <class Result>
struct LatestValueQueue {
    struct Job {
        std::uint64_t number = 0;
        std::function<boost::asio::awaitable<Result>()> start;
    };
    std::mutex mutex;
    std::map<std::string, Job> waiting;
    std::set<std::string> draining;
};

} // namespace detail

template <class Result>
class LatestValueSender {
public:
    using Outcome = AsyncOutcome<AsyncValue<Result>>;
    // Builds the operation when its turn comes (never earlier), on the loop's thread.
    using Operation = std::function<boost::asio::awaitable<Result>()>;
    // On the UI thread. The outcome is absent when a newer ask replaced this one before it was
    // sent; `newest` is true when nothing was asked for the key after this one.
    using Ended = std::function<void(std::optional<Outcome> outcome, bool newest)>;

    // The loop keeps running while the sender lives: what waits still finds it.
    explicit LatestValueSender(const boost::asio::any_io_executor& executor)
        : executor_(
              boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked)),
          queue_(std::make_shared<detail::LatestValueQueue<Result>>()),
          reports_(std::make_shared<Reports>()) {}
    // What still waits is sent all the same; only the reports of it are dropped.
    ~LatestValueSender() = default;
    LatestValueSender(const LatestValueSender&) = delete;
    LatestValueSender& operator=(const LatestValueSender&) = delete;

    // Call on the UI thread.
    void send(const std::string& key, Operation operation, Ended ended = {}) {
        auto& reports = (*reports_)[key];
        const std::uint64_t number = ++reports.asked;
        if (ended)
            reports.pending.emplace(number, std::move(ended));
        bool start_drain = false;
        {
            std::lock_guard lock(queue_->mutex);
            queue_->waiting[key] = {number, std::move(operation)};
            start_drain = queue_->draining.insert(key).second;
        }
        if (start_drain)
            boost::asio::co_spawn(executor_, drain(queue_, key, reports_), boost::asio::detached);
    }

    // Something asked for the key has not ended yet.
    bool busy(const std::string& key) const {
        const auto found = reports_->find(key);
        return found != reports_->end() && found->second.ended < found->second.asked;
    }

private:
    // The UI thread's side: what was asked per key, and who wants to hear how it ended.
    struct Reports {
        struct Key {
            std::uint64_t asked = 0;
            std::uint64_t ended = 0;
            std::map<std::uint64_t, Ended> pending;
        };
        std::map<std::string, Key> keys;
        Key& operator[](const std::string& key) { return keys[key]; }
        auto find(const std::string& key) const { return keys.find(key); }
        auto end() const { return keys.end(); }

        // Asks before `number` that never ran were replaced by a newer one.
        void ended(const std::string& key, std::uint64_t number, Outcome outcome) {
            Key& state = keys[key];
            state.ended = std::max(state.ended, number);
            const bool newest = number == state.asked;
            std::vector<Ended> replaced;
            Ended own;
            for (auto it = state.pending.begin();
                 it != state.pending.end() && it->first <= number;) {
                if (it->first == number)
                    own = std::move(it->second);
                else
                    replaced.push_back(std::move(it->second));
                it = state.pending.erase(it);
            }
            for (Ended& report : replaced)
                report(std::nullopt, false);
            if (own)
                own(std::move(outcome), newest);
        }
    };
    using Queue = detail::LatestValueQueue<Result>;

    static void report(const std::weak_ptr<Reports>& reports, const std::string& key,
                       std::uint64_t number, Outcome outcome) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [reports, key, number, outcome = std::move(outcome)]() mutable {
                if (const auto live = reports.lock())
                    live->ended(key, number, std::move(outcome));
            },
            Qt::QueuedConnection);
    }

    // Runs the key's waiting operation, then the one asked meanwhile, until none waits.
    static boost::asio::awaitable<void> drain(std::shared_ptr<Queue> queue, std::string key,
                                              std::weak_ptr<Reports> reports) {
        for (;;) {
            std::optional<typename Queue::Job> job;
            {
                std::lock_guard lock(queue->mutex);
                const auto next = queue->waiting.find(key);
                if (next == queue->waiting.end()) {
                    queue->draining.erase(key);
                } else {
                    job = std::move(next->second);
                    queue->waiting.erase(next);
                }
            }
            if (!job)
                co_return;
            std::optional<Outcome> outcome;
            try {
                auto value = co_await detail::as_value<Result>(job->start());
                outcome.emplace(Outcome::value_of(std::move(value)));
            } catch (...) {
                outcome.emplace(Outcome::error_of(std::current_exception()));
            }
            report(reports, key, job->number, std::move(*outcome));
        }
    }

    boost::asio::any_io_executor executor_;
    std::shared_ptr<Queue> queue_;
    std::shared_ptr<Reports> reports_;
};

} // namespace lumora
