/*
 * Starts simulated devices in this process and gives tests one object to configure, inspect and
 * disturb them. The constructor turns each SimDevice into a simulator configuration on a shared
 * port and retries with another port if starting fails. Clients made here get that port, and by
 * default the simulator's account, so they can sign in without further setup. The calls that take
 * a host translate it to the simulator's index through index() and pass the work on.
 */
#include "support/sim_fixture.hpp"

#include "tapo/sign_in_registry.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <stdexcept>

namespace lumora::test {

namespace {

// Port 0 lets the system pick an unused port. The acceptor closes on return, so nothing reserves
// the number afterwards.
std::uint16_t free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
}

} // namespace

SimFixture::SimFixture(std::vector<SimDevice> devices, sim::Account account)
    : account_(std::move(account)) {
    // Another test may take the port between probing and binding; try a few.
    for (int attempt = 0;; ++attempt) {
        port_ = free_port();
        // Built anew on each try, because the simulator takes it by move and every bind address
        // contains the port just probed.
        sim::Config config{account_, {}};
        for (const auto& d : devices) {
            sim::DeviceConfig c;
            c.bind = d.host + ":" + std::to_string(port_);
            c.model = d.model;
            c.transport = d.transport;
            c.nickname = d.nickname;
            c.state = d.state;
            c.delay_ms = d.delay_ms;
            c.latency = d.latency;
            c.fault = d.fault;
            c.method_delays = d.method_delays;
            c.digest = d.digest;
            c.seq_headroom = d.seq_headroom;
            c.login_version = d.login_version;
            c.tpap_capable = d.tpap_capable;
            c.setup_mode = d.setup_mode;
            c.lockout_attempts = d.lockout_attempts;
            c.lockout_duration = d.lockout_duration;
            config.devices.push_back(std::move(c));
        }
        try {
            sim_ = std::make_unique<sim::Simulator>(std::move(config));
            sim_->start();
            // New devices at these addresses: what an earlier test's devices refused or the
            // sessions they held say nothing about them.
            for (const auto& d : devices)
                tapo::SignInRegistry::process_wide()->forget({d.host, port_});
            return;
        } catch (const std::runtime_error&) {
            // Attempts count from 0, so the fifth failure reaches the caller. Exceptions not
            // derived from std::runtime_error are not retried at all.
            if (attempt == 4)
                throw;
        }
    }
}

tapo::ClientOptions SimFixture::client_options() const {
    tapo::ClientOptions options;
    options.port = port_;
    return options;
}

std::shared_ptr<tapo::Client> SimFixture::client() const {
    return client(account_.username, account_.password);
}

std::shared_ptr<tapo::Client> SimFixture::client(std::string username, std::string password) const {
    return tapo::Client::create(std::move(username), std::move(password), client_options());
}

// Shared by all calls that take a host. An unknown address throws, so a mistyped host stops the
// test instead of acting on another device.
std::size_t SimFixture::index(const std::string& host) const {
    auto i = sim_->find(host);
    if (!i)
        throw std::invalid_argument("no simulated device at " + host);
    return *i;
}

std::vector<sim::RequestRecord> SimFixture::requests(const std::string& host) const {
    return sim_->requests(index(host));
}

std::vector<sim::RequestRecord> SimFixture::requests(const std::string& host,
                                                     const std::string& method) const {
    std::vector<sim::RequestRecord> out;
    // The inner call returns the fixture's own copy, so its records can be moved out without
    // touching the simulator's log. Their order is kept.
    for (auto& r : requests(host))
        if (r.method == method)
            out.push_back(std::move(r));
    return out;
}

sim::Json SimFixture::device_info(const std::string& host) const {
    return sim_->device_info(index(host));
}
void SimFixture::set_state(const std::string& host, const sim::Json& patch) {
    sim_->set_state(index(host), patch);
}
void SimFixture::set_fault(const std::string& host, const std::string& fault) {
    sim_->set_fault(index(host), fault);
}
void SimFixture::set_delay(const std::string& host, int delay_ms) {
    sim_->set_delay(index(host), std::chrono::milliseconds(delay_ms));
}
void SimFixture::set_latency(const std::string& host, sim::Latency latency) {
    sim_->set_latency(index(host), latency);
}
void SimFixture::set_method_delay(const std::string& host, const std::string& method,
                                  std::chrono::milliseconds delay) {
    sim_->set_method_delay(index(host), method, delay);
}

void SimFixture::set_method_error(const std::string& host, const std::string& method, int code) {
    sim_->set_method_error(index(host), method, code);
}
void SimFixture::drop_sessions(const std::string& host) {
    sim_->drop_sessions(index(host));
}
void SimFixture::set_transport(const std::string& host, const std::string& transport) {
    sim_->set_transport(index(host), transport);
}
sim::LoginCounts SimFixture::login_counts(const std::string& host) const {
    return sim_->login_counts(index(host));
}

} // namespace lumora::test
