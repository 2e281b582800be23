/*
 * Sends the discovery probe and collects the answers over one UDP socket, within a fixed time
 * window. listen_for_devices joins a sender, a receiver and a deadline with ||, where the first to
 * finish normally cancels the other two; in the usual run that is the deadline. The receiver
 * writes accepted answers into a vector that the joining coroutine owns, so they outlive its
 * cancellation. probe_device runs the same machinery for one address and stops it early through a
 * timer that its callback cancels.
 */
#include "devices/udp_discovery.hpp"

#include "tapo/crypto.hpp"
#include "tapo/json_parse.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <spdlog/spdlog.h>

#ifndef _WIN32
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#endif

namespace lumora {
namespace asio = boost::asio;
using asio::ip::address_v4;
using asio::ip::udp;

namespace {

// Generated at the first probe and reused for the life of the process, so only that first call
// pays for making a key.
const tapo::crypto::RsaKey& probe_key() {
    // The key only makes the probe what devices expect; nothing is ever decrypted with it.
    static const auto key = tapo::crypto::RsaKey::generate(1024);
    return key;
}

// One generator per thread, seeded once, so concurrent scans need no lock.
std::uint32_t random_serial() {
    static thread_local std::mt19937 random{std::random_device{}()};
    return static_cast<std::uint32_t>(random());
}

// Which probed place an answer from `source` may come from.
bool expected_source(const address_v4& source, const std::vector<LocalNetwork>& networks,
                     const std::vector<address_v4>& unicast) {
    // An address asked for by unicast counts even when it lies outside every local network.
    return std::find(unicast.begin(), unicast.end(), source) != unicast.end() ||
           std::any_of(networks.begin(), networks.end(), [&](const LocalNetwork& network) {
               return network.contains(source) && source != network.address &&
                      source != network.broadcast;
           });
}

asio::awaitable<void> send_probes(udp::socket& socket, std::vector<udp::endpoint> targets,
                                  UdpDiscoverySettings settings) {
    const auto probe = build_discovery_probe(probe_key().public_pem(), random_serial());
    // 1500 ms and 3 probes give rounds at about 0, 500 and 1000 ms, which leaves the last round
    // 500 ms for its answers. The max keeps a count of 0 from dividing by zero; the loop then
    // sends nothing.
    const auto interval = settings.listen_for / std::max(settings.probes, 1);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int round = 0; round < settings.probes; ++round) {
        for (const auto& target : targets) {
            boost::system::error_code ec;
            co_await socket.async_send_to(asio::buffer(probe), target,
                                          asio::redirect_error(asio::use_awaitable, ec));
            // A failed send does not stop the remaining targets, and it is logged in the first
            // round only, so an unreachable target does not repeat its warning.
            if (ec && round == 0) {
                spdlog::warn("UDP discovery: cannot send to {}: {}", target.address().to_string(),
                             ec.message());
            }
        }
        pause.expires_after(interval);
        co_await pause.async_wait(asio::use_awaitable);
    }
    // The last answers are still on their way; the caller's deadline ends the step.
    pause.expires_after(std::chrono::hours(1));
    // Returning here would count as success in the caller's || and cancel the receiver while
    // answers may still arrive.
    co_await pause.async_wait(asio::use_awaitable);
}

asio::awaitable<void> receive_answers(udp::socket& socket,
                                      const std::vector<LocalNetwork>& networks,
                                      const std::vector<address_v4>& unicast,
                                      std::size_t max_answer_size,
                                      const std::function<void(const AnnouncedDevice&)>& on_answer,
                                      std::vector<AnnouncedDevice>& found) {
    // One byte more than allowed tells an oversized datagram from one that just fits.
    std::vector<std::uint8_t> buffer(max_answer_size + 1);
    // A device may answer every round of probes; this set lets its address through once.
    std::set<std::string> seen;
    for (;;) {
        udp::endpoint sender;
        boost::system::error_code ec;
        const auto size = co_await socket.async_receive_from(
            asio::buffer(buffer), sender, asio::redirect_error(asio::use_awaitable, ec));
        // Cancellation by the caller's || arrives as this error and is the normal way out of the
        // loop.
        if (ec == asio::error::operation_aborted) {
            co_return;
        }
        if (ec || !sender.address().is_v4()) {
            continue; // e.g. an ICMP "port unreachable" from a unicast address
        }
        const auto source = sender.address().to_v4();
        auto device = parse_discovery_answer({buffer.data(), size}, max_answer_size);
        // The order matters: the address enters `seen` only after the other checks pass, so a
        // rejected datagram does not block a later valid one from the same address.
        if (!device || device->ip != source.to_string() ||
            !expected_source(source, networks, unicast) || !seen.insert(device->ip).second) {
            continue;
        }
        // Called before the move below empties the record. No further datagram is read until the
        // callback returns, so it must be quick.
        if (on_answer) {
            on_answer(*device);
        }
        found.push_back(std::move(*device));
    }
}

} // namespace

std::vector<LocalNetwork> local_ipv4_networks() {
    std::vector<LocalNetwork> networks;
#ifndef _WIN32
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        spdlog::error("Cannot list network interfaces");
        return networks;
    }
    for (const auto* entry = list; entry; entry = entry->ifa_next) {
        // getifaddrs may list entries without an address, so the pointer is tested before its
        // family is read.
        const bool usable = entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET &&
                            entry->ifa_netmask && (entry->ifa_flags & IFF_UP) &&
                            !(entry->ifa_flags & IFF_LOOPBACK) &&
                            (entry->ifa_flags & IFF_BROADCAST);
        if (!usable) {
            continue;
        }
        // sockaddr_in holds the address in network byte order, while address_v4 takes an integer
        // in host order.
        const auto v4 = [](const sockaddr* address) {
            return address_v4(
                ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
        };
        const auto address = v4(entry->ifa_addr);
        const auto netmask = v4(entry->ifa_netmask);
        // From the mask: an address added without "brd" reports none, yet the network has one.
        const address_v4 broadcast(address.to_uint() | ~netmask.to_uint());
        networks.push_back({entry->ifa_name, address, netmask, broadcast});
    }
    ::freeifaddrs(list);
#endif
    return networks;
}

asio::awaitable<std::vector<AnnouncedDevice>>
listen_for_devices(std::vector<LocalNetwork> networks, std::vector<address_v4> unicast,
                   UdpDiscoverySettings settings,
                   std::function<void(const AnnouncedDevice&)> on_answer) {
    using namespace asio::experimental::awaitable_operators;
    std::vector<AnnouncedDevice> found;
    std::vector<udp::endpoint> targets;
    for (const auto& network : networks) {
        targets.emplace_back(network.broadcast, settings.port);
    }
    for (const auto& address : unicast) {
        targets.emplace_back(address, settings.port);
    }
    // With nowhere to send, it returns at once instead of opening a socket and waiting out the
    // window.
    if (targets.empty()) {
        co_return found;
    }
    const auto executor = co_await asio::this_coro::executor;
    // Port 0 lets the system choose a free port. Sender and receiver must share this socket,
    // because devices answer to the port the probe came from.
    udp::socket socket(executor, udp::endpoint(udp::v4(), 0));
    // Without this option the system refuses sends to a broadcast address.
    socket.set_option(asio::socket_base::broadcast(true));
    asio::steady_timer deadline(executor, settings.listen_for);
    co_await (
        send_probes(socket, std::move(targets), settings) ||
        receive_answers(socket, networks, unicast, settings.max_answer_size, on_answer, found) ||
        deadline.async_wait(asio::use_awaitable));
    co_return found;
}

asio::awaitable<std::optional<AnnouncedDevice>> probe_device(address_v4 address,
                                                             UdpDiscoverySettings settings) {
    using namespace asio::experimental::awaitable_operators;
    std::optional<AnnouncedDevice> answer;
    // Set to never expire: the timer serves as a signal that on_answer raises by cancelling it.
    asio::steady_timer answered(co_await asio::this_coro::executor,
                                asio::steady_timer::time_point::max());
    const auto on_answer = [&answer, &answered](const AnnouncedDevice& device) {
        answer = device;
        answered.cancel();
    };
    auto listening = listen_for_devices({}, {address}, settings, on_answer);
    boost::system::error_code ended;
    // redirect_error makes the cancelled wait return normally. An exception would count as a
    // failure, and the || would go on waiting for the listening to run out.
    auto first_answer = answered.async_wait(asio::redirect_error(asio::use_awaitable, ended));
    co_await (std::move(listening) || std::move(first_answer));
    co_return answer;
}

} // namespace lumora
