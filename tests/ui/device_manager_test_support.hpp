#pragma once
// Shared by the device manager and manual add tests: discovery settings that reach the
// simulator on loopback only, a driver for modal dialogs that are not message boxes, and a
// loopback host that never answers a connection attempt.
#include "devices/tapo_discovery.hpp"
#include "support/sim_fixture.hpp"
#include "support/ui_heartbeat.hpp"

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace lumora::test {

// Loopback only: the network base is given, the neighbour table is empty (so "smart" sweeps
// base.1 to base.254), and the client talks to the simulator's port. Limits scaled down.
inline DiscoverySettings loopback_discovery(const SimFixture& sim, std::string base = "127.0.0") {
    DiscoverySettings settings;
    settings.network_base = std::move(base);
    settings.route_probe_address = "127.0.0.1";
    settings.neighbour_table = [] { return NeighbourTableRead{}; };
    settings.device_port = sim.port();
    settings.handle_timeout = std::chrono::milliseconds(600);
    settings.info_timeout = std::chrono::milliseconds(500);
    settings.recheck_handle_timeout = std::chrono::milliseconds(300);
    const auto options = sim.client_options();
    settings.client_factory = [options](const std::string& username, const std::string& password) {
        return tapo::Client::create(username, password, options);
    };
    return settings;
}

// Runs `act` on the next visible modal widget of type T (from inside that widget's own event
// loop, as a user would act on it). One shot.
template <class T>
class NextModal {
public:
    explicit NextModal(std::function<void(T&)> act) : act_(std::move(act)) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start();
    }
    bool done() const { return done_; }

private:
    void poll() {
        auto* widget = dynamic_cast<T*>(QApplication::activeModalWidget());
        if (widget == nullptr || !widget->isVisible())
            return;
        timer_.stop();
        done_ = true;
        act_(*widget);
    }

    std::function<void(T&)> act_;
    QTimer timer_;
    bool done_ = false;
};

// A TCP listener on loopback whose accept queue is full: further connection attempts get no
// answer at all, like a host that drops SYNs.
class SilentHost {
public:
    SilentHost(const std::string& host, std::uint16_t port) {
        listener_ = open_bound(host, port);
        if (::listen(listener_, 0) != 0)
            throw std::runtime_error("listen failed");
        // One queued connection fills a backlog of 0.
        filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const auto address = address_of(host, port);
        if (::connect(filler_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("filler connect failed");
    }
    ~SilentHost() {
        ::close(filler_);
        ::close(listener_);
    }
    SilentHost(const SilentHost&) = delete;
    SilentHost& operator=(const SilentHost&) = delete;

private:
    static sockaddr_in address_of(const std::string& host, std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
        return address;
    }
    static int open_bound(const std::string& host, std::uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const auto address = address_of(host, port);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("bind " + host + " failed");
        return fd;
    }

    int listener_ = -1;
    int filler_ = -1;
};

} // namespace lumora::test
