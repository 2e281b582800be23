// UDP discovery in the network lab (tests/support/network_lab.hpp): two lab networks,
// 192.168.0.0/24 and 10.0.0.0/24, simulated devices answering the probe on both, the real client.
// Everything here runs inside the lab's namespaces; the probe never reaches another network.
#include "devices/tapo_discovery.hpp"
#include "devices/udp_discovery.hpp"
#include "support/lab_test.hpp"
#include "support/sim_fixture.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace lumora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::NetworkLab;
using test::run;

std::set<std::string> addresses(const auto& devices) {
    std::set<std::string> ips;
    for (const auto& device : devices) {
        ips.insert(device.ip);
    }
    return ips;
}

class UdpLab : public test::LabTest {
protected:
    void start(const std::vector<test::LabDevice>& devices) { lab_->start_devices(devices); }

    TapoDiscovery discovery(DiscoverySettings settings = {}) {
        return TapoDiscovery(NetworkLab::account.username, NetworkLab::account.password,
                             std::move(settings));
    }

    bool received(const std::string& ip, const std::string& method) {
        const auto index = lab_->simulator().find(ip);
        if (!index) {
            return false;
        }
        const auto requests = lab_->simulator().requests(*index);
        return std::any_of(requests.begin(), requests.end(),
                           [&](const sim::RequestRecord& r) { return r.method == method; });
    }
    bool received_login(const std::string& ip) { return received(ip, "login_device"); }
};

// The lab's host namespace has exactly its two networks: the probe goes to their broadcasts
// and nowhere else (not loopback), and every device on both answers, AES ones included.
TEST_F(UdpLab, EveryDeviceOnBothNetworksAnswers) {
    start({{"192.168.0.11", "L530"},
           {"192.168.0.21", "P110"},
           {"192.168.0.31", "L510", "", test::home_network_latency, "passthrough"},
           {"10.0.0.11", "L630"},
           {"10.0.0.21", "P100", "", test::home_network_latency, "passthrough"},
           {"10.0.0.31", "L530", "Quiet", test::home_network_latency, "klap", false}});
    const auto networks = local_ipv4_networks();
    std::set<std::string> names;
    for (const auto& network : networks) {
        names.insert(network.interface_name + " " + network.broadcast.to_string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"lab0 192.168.0.255", "lab2 10.0.0.255"}));

    const auto started = std::chrono::steady_clock::now();
    const auto found = run(listen_for_devices(networks, {}));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(addresses(found), (std::set<std::string>{"192.168.0.11", "192.168.0.21",
                                                       "192.168.0.31", "10.0.0.11", "10.0.0.21"}));
    EXPECT_LT(took, 2s);
    for (const auto& device : found) {
        const bool legacy = device.ip == "192.168.0.31" || device.ip == "10.0.0.21";
        EXPECT_EQ(device.transport,
                  legacy ? tapo::TransportKind::passthrough : tapo::TransportKind::klap)
            << device.ip;
        EXPECT_EQ(device.mac.size(), 17u);
        EXPECT_EQ(device.model.find('('), std::string::npos) << device.model;
    }
}

// The probe reaches only the networks it is given; a scan whose network is scripted (as every
// test outside the lab scripts it) sends no probe at all.
TEST_F(UdpLab, NoProbeLeavesTheGivenNetworks) {
    start({{"192.168.0.11", "L530"}, {"10.0.0.11", "L630"}});
    auto& simulator = lab_->simulator();
    std::vector<LocalNetwork> first_only;
    for (const auto& network : local_ipv4_networks()) {
        if (network.interface_name == "lab0") {
            first_only.push_back(network);
        }
    }
    ASSERT_EQ(first_only.size(), 1u);
    const auto found = run(listen_for_devices(first_only, {}));
    EXPECT_EQ(addresses(found), (std::set<std::string>{"192.168.0.11"}));
    // Port 80 of the 10.0.0 device saw nothing, and its answer never came: nothing reached it.
    EXPECT_TRUE(simulator.requests(*simulator.find("10.0.0.11")).empty());

    DiscoverySettings scripted;
    scripted.neighbour_table = [] { return NeighbourTableRead{}; };
    scripted.handle_timeout = 300ms;
    testing::internal::CaptureStdout();
    std::vector<std::string> statuses;
    run(discovery(scripted).discover_devices(
        "quick", [&](int, int, double, const std::string& s) { statuses.push_back(s); }));
    const auto printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Listening for devices..."), 0);
    EXPECT_EQ(printed.find("UDP discovery"), std::string::npos) << printed;
}

// The sweep and the password: a KLAP device that does not answer the probe is still found by
// the sweep; a legacy device that did not announce itself and is not configured never receives
// login_device; configured, it is found as always; announced as AES, it is found too.
TEST_F(UdpLab, TheLegacyLoginGoesOnlyWhereItShould) {
    const auto latency = test::home_network_latency;
    start({{"192.168.0.11", "L530"},                                  // announces KLAP
           {"192.168.0.21", "L510", "Quiet", latency, "klap", false}, // silent on UDP
           {"192.168.0.31", "P100", "Old", latency, "passthrough", false},
           {"192.168.0.41", "P110", "Announced old", latency, "passthrough"},
           {"10.0.0.51", "L630", "Other side", latency, "passthrough", false}});
    std::vector<std::string> statuses;
    ProgressCallback progress = [&](int, int, double, const std::string& status) {
        statuses.push_back(status);
    };
    testing::internal::CaptureStdout();
    // "quick" with an empty neighbour table sweeps base.1, .11, ..., .251.
    const auto found = run(discovery().discover_devices("quick", progress));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(addresses(found),
              (std::set<std::string>{"192.168.0.11", "192.168.0.21", "192.168.0.41"}));
    EXPECT_FALSE(received_login("192.168.0.31")) << "a swept legacy device got the password";
    EXPECT_TRUE(received_login("192.168.0.41"));
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front(), "Listening for devices...");
    EXPECT_EQ(statuses.back(), "Complete");

    // The user configured both legacy addresses: they are checked as before.
    testing::internal::CaptureStdout();
    const auto configured =
        run(discovery().discover_devices("quick", {}, {"192.168.0.31", "10.0.0.51"}));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(addresses(configured).contains("192.168.0.31"));
    EXPECT_TRUE(addresses(configured).contains("10.0.0.51"));
    EXPECT_TRUE(received_login("192.168.0.31"));
}

// With devices that announced themselves, "smart" checks them and the neighbour table and
// leaves out the fixed ranges. Each is verified as its answer arrives, while the listening goes
// on, so the whole scan takes about the probe's 1.5 s.
TEST_F(UdpLab, SmartScanWithAnnouncedDevicesSkipsTheFixedRanges) {
    const std::vector<std::string> ips{"192.168.0.11", "192.168.0.37", "192.168.0.99",
                                       "192.168.0.150", "10.0.0.254"};
    start(
        {{ips[0], "L530"}, {ips[1], "P110"}, {ips[2], "L510"}, {ips[3], "L630"}, {ips[4], "P100"}});
    int total = 0;
    std::optional<std::size_t> read_before_batches;
    ProgressCallback progress = [&](int, int all, double, const std::string& status) {
        if (status.starts_with("Testing")) {
            total = all;
            if (!read_before_batches) {
                read_before_batches = std::count_if(ips.begin(), ips.end(), [&](const auto& ip) {
                    return received(ip, "get_device_info");
                });
            }
        }
    };
    testing::internal::CaptureStdout();
    const auto started = std::chrono::steady_clock::now();
    const auto found = run(discovery().discover_devices("smart", progress));
    const auto took = std::chrono::steady_clock::now() - started;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(addresses(found),
              (std::set<std::string>{"192.168.0.11", "192.168.0.37", "192.168.0.99",
                                     "192.168.0.150", "10.0.0.254"}));
    EXPECT_EQ(total, 5);
    EXPECT_EQ(read_before_batches, 5u) << "devices were verified only after the listening";
    EXPECT_LT(took, 3s);
}

} // namespace
} // namespace lumora
