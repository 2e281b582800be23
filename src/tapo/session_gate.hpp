#pragma once
// An asynchronous lock usable from any executor: requests of one session wait here so that
// each goes out alone (the sequence number and IV are shared state). Holds no I/O object of
// any caller's event loop, so one gate serves threads with their own loops.
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tapo {

class SessionGate {
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

public:
    SessionGate() : channel_(boost::asio::system_executor(), 1) {
        channel_.try_send(boost::system::error_code{});
    }

    class Hold {
    public:
        explicit Hold(SessionGate* gate) : gate_(gate) {}
        Hold(Hold&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
        Hold& operator=(Hold&&) = delete;
        ~Hold() {
            if (gate_)
                gate_->channel_.try_send(boost::system::error_code{});
        }

    private:
        SessionGate* gate_;
    };

    boost::asio::awaitable<Hold> enter() {
        co_await channel_.async_receive(boost::asio::use_awaitable);
        co_return Hold(this);
    }

private:
    Channel channel_;
};

} // namespace tapo
