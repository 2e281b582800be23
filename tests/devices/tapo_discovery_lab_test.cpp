// Discovery in an isolated 192.168.0.0/24 network lab (tests/support/network_lab.hpp): the real
// client, simulated devices on the devices' side of a veth pair, the real neighbour table.
#include "devices/tapo_discovery.hpp"
#include "support/lab_test.hpp"
#include "support/sim_fixture.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <sched.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace lumora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::NetworkLab;
using test::run;

std::set<std::string> addresses(const std::vector<DiscoveredDevice>& devices) {
    std::set<std::string> ips;
    for (const auto& device : devices) {
        ips.insert(device.ip);
    }
    return ips;
}

class DiscoveryLab : public test::LabTest {
protected:
    // The sweep on its own: no discovery probe (udp_discovery_lab_test covers it), so these
    // scans behave as when no device answers one.
    TapoDiscovery discovery(DiscoverySettings settings = {}) {
        settings.local_networks = [] { return std::vector<LocalNetwork>{}; };
        return TapoDiscovery(NetworkLab::account.username, NetworkLab::account.password,
                             std::move(settings));
    }
};

TEST(DiscoveryWithoutNetwork, BaseFallsBackWhenNoRouteExists) {
    std::string base;
    bool isolated = true;
    std::thread alone([&] {
        // A namespace with nothing but a loopback that is down: no route anywhere.
        if (::unshare(CLONE_NEWNET) != 0) {
            isolated = false;
            return;
        }
        base = TapoDiscovery("u", "p").get_network_base();
    });
    alone.join();
    if (!isolated) {
        GTEST_SKIP() << "cannot create a network namespace here";
    }
    EXPECT_EQ(base, "192.168.0");
}

TEST_F(DiscoveryLab, QuickWithAnEmptyNeighbourTableFindsDevicesThroughTheFallbackRange) {
    lab_->start_devices({{"192.168.0.11", "L530", "Salon"},
                         {"192.168.0.21", "P110", "Kettle"},
                         {"192.168.0.45", "L510", "Hall"}}); // .45 is not in the fallback range
    auto finder = discovery();
    EXPECT_EQ(finder.get_network_base(), "192.168.0");
    EXPECT_TRUE(finder.get_arp_table_ips().empty());
    const auto found = run(finder.discover_devices("quick"));
    EXPECT_EQ(addresses(found), (std::set<std::string>{"192.168.0.11", "192.168.0.21"}));
    for (const auto& device : found) {
        EXPECT_EQ(device.type, "L530"); // every model answers through the first family
        EXPECT_EQ(device.device_type, device.ip == "192.168.0.21" ? "plug" : "bulb");
    }
}

// The morning start: the neighbour table has forgotten every device. The configured addresses are
// checked after the fallback range, each once, so a configured device outside that range is
// found; an unassigned configured address only costs its limits. Kind and colour follow what
// each device reports, though all answer through the first family.
TEST_F(DiscoveryLab, QuickAlsoChecksTheConfiguredAddressesWhenTheTableIsEmpty) {
    lab_->start_devices({{"192.168.0.11", "L530", "Salon"},
                         {"192.168.0.45", "L510", "Hall"},
                         {"192.168.0.46", "P110", "Kettle"}});
    auto finder = discovery();
    ASSERT_TRUE(finder.get_arp_table_ips().empty());
    const std::vector<std::string> configured = {"192.168.0.45", "192.168.0.77", "192.168.0.11",
                                                 "192.168.0.45"};
    int total = 0;
    testing::internal::CaptureStdout();
    const auto found = run(finder.discover_devices(
        "quick", [&total](int, int all, double, const std::string&) { total = all; }, configured));
    const auto printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(addresses(found), (std::set<std::string>{"192.168.0.11", "192.168.0.45"}));
    EXPECT_EQ(total, 26 + 2) << "fallback range, then .45 and .77 once each";
    EXPECT_NE(printed.find("🎯 Testing 28 IPs...\n"), std::string::npos) << printed;
    for (const auto& device : found) {
        EXPECT_EQ(device.type, "L530");
        EXPECT_EQ(device.supports_color, device.model == "L530") << device.model;
        EXPECT_EQ(device.device_type, "bulb");
    }
}

TEST_F(DiscoveryLab, SmartUsesTheRealNeighbourTableAndTheFixedRanges) {
    lab_->start_devices({{"192.168.0.11", "L530"},
                         {"192.168.0.21", "L630"},
                         {"192.168.0.45", "L510"},
                         {"192.168.0.120", "P100"},
                         {"192.168.0.210", "P110"},
                         {"192.168.0.240", "L530"}});
    // The real limits: the lab's devices answer each exchange in 80-300 ms, as over Wi-Fi, and
    // a shortened limit loses them on a loaded machine.
    auto finder = discovery();
    // Talking to three devices fills the host's neighbour table; .240 lies outside every range.
    for (const char* ip : {"192.168.0.11", "192.168.0.21", "192.168.0.240"}) {
        ASSERT_TRUE(run(finder.test_single_ip(ip))) << ip;
    }
    const auto neighbours = finder.get_arp_table_ips();
    EXPECT_EQ(std::set<std::string>(neighbours.begin(), neighbours.end()),
              (std::set<std::string>{"192.168.0.11", "192.168.0.21", "192.168.0.240"}));
    std::vector<int> totals;
    ProgressCallback progress = [&totals](int, int total, double, const std::string&) {
        totals.push_back(total);
    };
    // A scan of its own, as every caller makes one.
    const auto found = run(discovery().discover_devices("smart", progress));
    EXPECT_EQ(totals.front(), 141); // three neighbours, two of them inside the ranges: 3 + 138
    EXPECT_EQ(addresses(found),
              (std::set<std::string>{"192.168.0.11", "192.168.0.21", "192.168.0.45",
                                     "192.168.0.120", "192.168.0.210", "192.168.0.240"}));
}

// At the real time limits: the figure of a full sweep with five devices against the bound of
// 17 batches of 5 x (1.2 + 0.5) s, and each silent batch within its own bound (a silent address
// is asked once, so a batch takes about one handle limit).
TEST_F(DiscoveryLab, FullScanAtTheRealLimits) {
    lab_->start_devices({{"192.168.0.11", "L530"},
                         {"192.168.0.37", "P110"},
                         {"192.168.0.99", "L510"},
                         {"192.168.0.150", "L630"},
                         {"192.168.0.254", "P100"}});
    auto finder = discovery();
    std::vector<std::chrono::steady_clock::time_point> marks;
    std::vector<std::string> statuses;
    ProgressCallback progress = [&](int, int, double, const std::string& status) {
        marks.push_back(std::chrono::steady_clock::now());
        statuses.push_back(status);
    };
    const auto started = std::chrono::steady_clock::now();
    const auto found = run(finder.discover_devices("full", progress));
    const auto took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("full scan in the lab, 5 devices: %.1f s (bound 17 x 8.5 = 144.5 s)\n", took);

    EXPECT_EQ(addresses(found),
              (std::set<std::string>{"192.168.0.11", "192.168.0.37", "192.168.0.99",
                                     "192.168.0.150", "192.168.0.254"}));
    ASSERT_GE(statuses.size(), 20u);
    EXPECT_EQ(statuses[17], "Complete");
    EXPECT_EQ(statuses[18], "Checking populated ARP table...");
    EXPECT_EQ(statuses[19], "ARP scan complete - 0 additional found"); // all five already found
    for (std::size_t batch = 0; batch < 17; ++batch) {
        const auto cost = std::chrono::duration<double>(marks[batch + 1] - marks[batch]).count();
        EXPECT_LE(cost, 5 * (1.2 + 0.5) + 0.5) << "batch " << batch;
    }
    EXPECT_LE(took, 17 * 8.5 + 5.0);
}

} // namespace
} // namespace lumora
