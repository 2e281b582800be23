// Time until five devices are found in the network lab: the start-up's quick discovery of the
// five configured devices, the UDP-first "smart" scan (until all five are reported, and until
// its sweep of the fixed ranges ends), against a full sweep of the /24 without the probe (how
// every scan worked before), in the same run.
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
#include <vector>

namespace {

using namespace lumora;
using Clock = std::chrono::steady_clock;

const std::set<std::string> devices = {"192.168.0.11", "192.168.0.37", "192.168.0.99",
                                       "192.168.0.150", "192.168.0.254"};

// Seconds from the start until the last of the five was reported, and the whole scan.
std::pair<double, double> scan(const std::string& mode, DiscoverySettings settings,
                               std::vector<std::string> configured = {}) {
    TapoDiscovery discovery(test::NetworkLab::account.username, test::NetworkLab::account.password,
                            std::move(settings));
    const auto started = Clock::now();
    double all_reported = 0;
    std::set<std::string> reported;
    FoundCallback on_found = [&](const DiscoveredDevice& device) {
        reported.insert(device.ip);
        if (reported == devices) {
            all_reported = std::chrono::duration<double>(Clock::now() - started).count();
        }
    };
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(
        io, discovery.discover_devices(mode, {}, std::move(configured), on_found),
        boost::asio::use_future);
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
    return {all_reported, total};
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
        const auto [quick, quick_total] =
            scan("quick", {}, std::vector<std::string>(devices.begin(), devices.end()));
        const auto [smart, smart_total] = scan("smart", {});
        DiscoverySettings no_probe;
        no_probe.local_networks = [] { return std::vector<LocalNetwork>{}; };
        const auto [full, full_total] = scan("full", no_probe);
        std::printf("five devices, 80-300 ms per answer\n");
        std::printf("start-up quick discovery of the five configured: %.2f s\n", quick_total);
        std::printf("UDP-first smart scan: all five shown after %.2f s, sweep ended after %.2f s\n",
                    smart, smart_total);
        std::printf("full sweep without the probe: %.2f s\n", full_total);
        std::printf("ratio (all shown): %.1fx\n", full_total / smart);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "udp_discovery_bench: %s\n", e.what());
        return 1;
    }
}
