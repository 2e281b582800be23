#pragma once
// Simulated devices for tests: started in-process on 127.0.0.x addresses that share one free
// port (the client's port option), stopped on destruction.
//
//   lumora::test::SimFixture sim({{"127.0.0.11", "L530"}, {"127.0.0.12", "P110"}});
//   auto client = sim.client();               // account matches the simulator's
//   auto info = lumora::test::run(...);       // drive a coroutine to completion
//   sim.requests("127.0.0.11");               // what the device received
//   sim.set_fault("127.0.0.12", "never_answer");
//   sim.set_latency("127.0.0.11", {80, 300}); // each answer 80-300 ms late, as over Wi-Fi
//   sim.login_counts("127.0.0.11").failed;    // logins the device refused
//
// SimDevice("127.0.0.13", "L530", "tpap") is a device in TPAP mode (with_lockout sets when it
// locks itself); with_tpap_capable() a KLAP device whose firmware knows TPAP.
#include "simulator.hpp"
#include "tapo/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace lumora::test {

struct SimDevice {
    SimDevice(std::string host_, std::string model_, std::string transport_ = "klap")
        : host(std::move(host_)), model(std::move(model_)), transport(std::move(transport_)) {}
    SimDevice& with_nickname(std::string name) { return nickname = std::move(name), *this; }
    SimDevice& with_state(sim::Json patch) { return state = std::move(patch), *this; }
    SimDevice& with_delay(int ms) { return delay_ms = ms, *this; }
    SimDevice& with_latency(sim::Latency range) { return latency = range, *this; }
    SimDevice& with_fault(std::string name) { return fault = std::move(name), *this; }
    SimDevice& with_method_delay(std::string method, int ms) {
        return method_delays[std::move(method)] = ms, *this;
    }
    SimDevice& with_digest(std::string name) { return digest = std::move(name), *this; }
    SimDevice& with_seq_headroom(int n) { return seq_headroom = n, *this; }
    SimDevice& with_login_version(int v) { return login_version = v, *this; }
    SimDevice& with_tpap_capable() { return tpap_capable = true, *this; }
    SimDevice& with_setup_mode() { return setup_mode = true, *this; }
    SimDevice& with_lockout(int attempts, std::chrono::milliseconds duration) {
        return lockout_attempts = attempts, lockout_duration = duration, *this;
    }

    std::string host;                      // 127.0.0.x
    std::string model;                     // L530, L630, L510, P100, P110
    std::string transport;                 // "klap", "passthrough", "tpap"
    std::string nickname;                  // default "{model} {host}"
    sim::Json state = sim::Json::object(); // device_on, brightness, hue, saturation, color_temp
    int delay_ms = 0;                      // a fixed latency
    sim::Latency latency; // per answer, uniform in [min_ms, max_ms]; wins over delay_ms
    std::string fault;
    std::map<std::string, int> method_delays; // method -> ms its answer comes late
    std::string digest; // a default account's name ("blank", "tapo", "kasa"); "" the owner's
    int seq_headroom = 0;
    int login_version = 0;
    bool tpap_capable = false; // KLAP or passthrough firmware that knows TPAP
    bool setup_mode = false;   // TPAP: not set up, takes no login
    int lockout_attempts = 5;  // TPAP: wrong passwords in a row that lock the device
    std::chrono::milliseconds lockout_duration = std::chrono::minutes(30);
};

inline const sim::Account test_account{"user@example.com", "secret"};

class SimFixture {
public:
    SimFixture(std::initializer_list<SimDevice> devices, sim::Account account = test_account)
        : SimFixture(std::vector<SimDevice>(devices), std::move(account)) {}
    explicit SimFixture(std::vector<SimDevice> devices, sim::Account account = test_account);

    std::uint16_t port() const { return port_; }
    sim::Simulator& simulator() { return *sim_; }

    tapo::ClientOptions client_options() const;
    // A client with the simulator's account (or the given credentials) on the shared port.
    std::shared_ptr<tapo::Client> client() const;
    std::shared_ptr<tapo::Client> client(std::string username, std::string password) const;

    std::vector<sim::RequestRecord> requests(const std::string& host) const;
    std::vector<sim::RequestRecord> requests(const std::string& host,
                                             const std::string& method) const;
    sim::Json device_info(const std::string& host) const;
    void set_state(const std::string& host, const sim::Json& patch);
    void set_fault(const std::string& host, const std::string& fault);
    void set_delay(const std::string& host, int delay_ms);
    void set_latency(const std::string& host, sim::Latency latency);
    void set_method_error(const std::string& host, const std::string& method, int code);
    void set_method_delay(const std::string& host, const std::string& method,
                          std::chrono::milliseconds delay);
    void drop_sessions(const std::string& host);
    void set_transport(const std::string& host, const std::string& transport);
    sim::LoginCounts login_counts(const std::string& host) const;

private:
    std::size_t index(const std::string& host) const;

    sim::Account account_;
    std::uint16_t port_ = 0;
    std::unique_ptr<sim::Simulator> sim_;
};

// Runs a coroutine on a private event loop until it ends; returns its result or rethrows.
template <typename T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return future.get();
}

} // namespace lumora::test
