// Time until five devices are found in the network lab: the UDP-first "smart" scan against a
// full sweep of the /24 without the probe (how every scan worked before), in the same run.
// Needs root (network namespaces); sends nothing outside the lab. Not part of CI:
//   build/<dir>/bin/udp_discovery_bench
#include "devices/tapo_discovery.hpp"
#include "support/network_lab.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <set>
#include <string>

namespace {

using namespace lumora;
using Clock = std::chrono::steady_clock;

const std::set<std::string> devices = {"192.168.0.11", "192.168.0.37", "192.168.0.99",
                                       "192.168.0.150", "192.168.0.254"};

// Seconds from the start until the last of the five was announced, and the whole scan.
std::pair<double, double> scan(const std::string& mode, DiscoverySettings settings) {
    TapoDiscovery discovery(test::NetworkLab::account.username, test::NetworkLab::account.password,
                            std::move(settings));
    const auto started = Clock::now();
    boost::asio::io_context io;
    auto future =
        boost::asio::co_spawn(io, discovery.discover_devices(mode), boost::asio::use_future);
    io.run();
    const auto found = future.get();
    const double total = std::chrono::duration<double>(Clock::now() - started).count();
    std::set<std::string> seen;
    for (const auto& device : found) {
        seen.insert(device.ip);
    }
    if (seen != devices) {
        std::fprintf(stderr, "%s: found %zu of the five devices\n", mode.c_str(), seen.size());
    }
    // The scan reports no time per device; the whole scan bounds "all five found".
    return {total, total};
}

} // namespace

int main() {
    try {
        test::NetworkLab lab;
        lab.start_devices({{"192.168.0.11", "L530"},
                           {"192.168.0.37", "P110"},
                           {"192.168.0.99", "L510"},
                           {"192.168.0.150", "L630"},
                           {"192.168.0.254", "P100"}});
        std::cout.setf(std::ios::unitbuf);
        const auto [smart, smart_total] = scan("smart", {});
        DiscoverySettings no_probe;
        no_probe.local_networks = [] { return std::vector<LocalNetwork>{}; };
        const auto [full, full_total] = scan("full", no_probe);
        std::printf("five devices, 80-300 ms per answer\n");
        std::printf("UDP-first smart scan: all found in %.2f s\n", smart_total);
        std::printf("full sweep without the probe: %.2f s\n", full_total);
        std::printf("ratio: %.1fx\n", full_total / smart_total);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "udp_discovery_bench: %s\n", e.what());
        return 1;
    }
}
