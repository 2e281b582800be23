// UDP discovery in the network lab (tests/support/network_lab.hpp): two lab networks,
// 192.168.0.0/24 and 10.0.0.0/24, simulated devices answering the probe on both, the real client.
// Everything here runs inside the lab's namespaces; the probe never reaches another network.
#include "config/credentials.hpp"
#include "devices/tapo_discovery.hpp"
#include "devices/udp_discovery.hpp"
#include "support/lab_test.hpp"
#include "support/sim_fixture.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <ranges>
#include <set>
#include <string>
#include <unistd.h>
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

// The start-up and the password: a KLAP device that does not answer the probe is still found by
// the sweep; a legacy device gets login_device only at an address the user configured, never
// because it swept past or announced itself (anyone can announce "AES"); a device that proves
// only a default digest is found, marked as not set up with the account.
TEST_F(UdpLab, TheLegacyLoginGoesOnlyWhereTheUserNamedTheAddress) {
    const auto latency = test::home_network_latency;
    start({{"192.168.0.11", "L530"},                                  // announces KLAP
           {"192.168.0.21", "L510", "Quiet", latency, "klap", false}, // silent on UDP
           {"192.168.0.31", "P100", "Old", latency, "passthrough", false},
           {"192.168.0.41", "P110", "Stranger", latency, "passthrough"}, // announces AES
           {"192.168.0.51", "L530", "Fresh", latency, "klap", true, false, "blank"},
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
              (std::set<std::string>{"192.168.0.11", "192.168.0.21", "192.168.0.51"}));
    EXPECT_FALSE(received_login("192.168.0.31")) << "a swept legacy device got the password";
    EXPECT_FALSE(received_login("192.168.0.41")) << "an announced stranger got the password";
    for (const auto& device : found) {
        EXPECT_EQ(device.proof, device.ip == "192.168.0.51" ? tapo::AccountProof::default_account
                                                            : tapo::AccountProof::account)
            << device.ip;
        EXPECT_EQ(proved_account(device), device.ip != "192.168.0.51") << device.ip;
    }
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front(), "Listening for devices...");
    EXPECT_EQ(statuses.back(), "Complete");

    // The user configured the legacy addresses: they are logged in to, the announced one with
    // the login version it announced.
    testing::internal::CaptureStdout();
    const auto configured = run(
        discovery().discover_devices("quick", {}, {"192.168.0.31", "10.0.0.51", "192.168.0.41"}));
    testing::internal::GetCapturedStdout();
    std::map<std::string, DiscoveredDevice> by_ip;
    for (const auto& device : configured) {
        by_ip[device.ip] = device;
    }
    for (const char* ip : {"192.168.0.31", "10.0.0.51", "192.168.0.41"}) {
        SCOPED_TRACE(ip);
        ASSERT_TRUE(by_ip.contains(ip));
        EXPECT_TRUE(by_ip[ip].logged_in);
        EXPECT_EQ(by_ip[ip].proof, tapo::AccountProof::none);
        EXPECT_TRUE(received_login(ip));
    }
    EXPECT_EQ(by_ip["192.168.0.41"].login_version, 2);
}

// The device manager's scan: the devices that answered the probe are reported at once, each as
// what it is (ready, an old-firmware stranger awaiting the user, one not set up with the
// account), and the fixed ranges are swept on for a device that keeps quiet. Picking the stranger
// is what logs in to it.
TEST_F(UdpLab, SmartScanReportsTheAnnouncedAtOnceThenSweepsForQuietOnes) {
    const auto latency = test::home_network_latency;
    start({{"192.168.0.11", "L530", "Salon"},
           {"192.168.0.37", "P110", "Fresh", latency, "klap", true, false, "blank"},
           {"192.168.0.41", "P100", "Old", latency, "passthrough"},
           {"192.168.0.120", "L510", "Quiet", latency, "klap", false},
           {"10.0.0.254", "P100", "Other side"}});
    const auto started = std::chrono::steady_clock::now();
    std::map<std::string, std::chrono::steady_clock::duration> reported_at;
    std::map<std::string, DiscoveredDevice> reported;
    std::optional<std::chrono::steady_clock::duration> sweep_started;
    const FoundCallback on_found = [&](const DiscoveredDevice& device) {
        EXPECT_FALSE(reported.contains(device.ip)) << "reported twice: " << device.ip;
        reported[device.ip] = device;
        reported_at[device.ip] = std::chrono::steady_clock::now() - started;
    };
    const ProgressCallback progress = [&](int, int, double, const std::string& status) {
        if (status.starts_with("Testing") && !sweep_started) {
            sweep_started = std::chrono::steady_clock::now() - started;
        }
    };
    testing::internal::CaptureStdout();
    const auto found = run(discovery().discover_devices("smart", progress, {}, on_found));
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(addresses(found),
              (std::set<std::string>{"192.168.0.11", "192.168.0.37", "192.168.0.41",
                                     "192.168.0.120", "10.0.0.254"}));
    EXPECT_EQ(addresses(found), addresses(reported | std::views::values));
    ASSERT_TRUE(sweep_started);
    for (const char* ip : {"192.168.0.11", "192.168.0.37", "192.168.0.41", "10.0.0.254"}) {
        SCOPED_TRACE(ip);
        EXPECT_LE(reported_at[ip], *sweep_started) << "not reported before the sweep";
        EXPECT_LT(reported_at[ip], 2s);
    }
    EXPECT_GT(reported_at["192.168.0.120"], *sweep_started);

    EXPECT_TRUE(proved_account(reported["192.168.0.11"]));
    EXPECT_EQ(standing_text(reported["192.168.0.11"]), "");
    EXPECT_EQ(reported["192.168.0.37"].proof, tapo::AccountProof::default_account);
    EXPECT_EQ(standing_text(reported["192.168.0.37"]), "not set up with your account");
    const auto stranger = reported["192.168.0.41"];
    EXPECT_FALSE(stranger.logged_in);
    EXPECT_EQ(stranger.proof, tapo::AccountProof::none);
    EXPECT_EQ(stranger.model, "P100");
    EXPECT_EQ(stranger.device_type, "plug");
    EXPECT_EQ(standing_text(stranger), "needs your confirmation: old firmware");
    EXPECT_FALSE(received_login("192.168.0.41"));

    const auto confirmed = run(discovery().confirm_device(stranger));
    ASSERT_TRUE(confirmed);
    EXPECT_TRUE(received_login("192.168.0.41"));
    EXPECT_EQ(confirmed->nickname, "Old");
    EXPECT_TRUE(confirmed->logged_in);
    EXPECT_EQ(confirmed->proof, tapo::AccountProof::none);
    // password2 first, as it announced login version 2: one login, one handshake.
    EXPECT_EQ(lab_->simulator().handshake_attempts(*lab_->simulator().find("192.168.0.41"),
                                                   "passthrough"),
              1);
}

// Networks the broadcast does not reach (another subnet behind the lab's router): their
// addresses are probed one by one, so an announcing device is found even by the start-up's
// quick discovery, and "smart" sweeps them for one that keeps quiet. Without the setting
// neither is found.
TEST_F(UdpLab, ExtraNetworksAreProbedAndSwept) {
    const auto latency = test::home_network_latency;
    start({{"192.168.0.11", "L530"},
           {"192.168.20.17", "P110", "Behind the router"},
           {"192.168.20.30", "L510", "Quiet behind", latency, "klap", false}});
    const auto networks = [](const char* text) {
        return std::vector<ExtraNetwork>{std::get<ExtraNetwork>(parse_extra_network(text))};
    };
    DiscoverySettings with_extra;
    with_extra.extra_networks = networks("192.168.20.16/28");
    // Scripted neighbours keep "smart" to the fixed ranges of 192.168.0.
    with_extra.neighbour_table = [] {
        std::string text =
            "IP address       HW type     Flags       HW address            Mask     Device\n";
        for (const char* ip : {"192.168.0.11", "192.168.0.12", "192.168.0.13"}) {
            text +=
                std::string(ip) + "     0x1         0x2         5c:e9:31:00:00:11     *   lab0\n";
        }
        return NeighbourTableRead{NeighbourTableRead::Format::proc_net_arp, 0, text, {}};
    };
    with_extra.local_networks = [] { return local_ipv4_networks(); };

    testing::internal::CaptureStdout();
    const auto quick = run(discovery(with_extra).discover_devices("quick"));
    const auto without = run(discovery().discover_devices("quick"));
    const auto smart = run(discovery(with_extra).discover_devices("smart"));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(addresses(quick).contains("192.168.20.17"));
    EXPECT_FALSE(addresses(quick).contains("192.168.20.30")) << "quick sweeps no extra network";
    EXPECT_FALSE(addresses(without).contains("192.168.20.17"));
    EXPECT_TRUE(addresses(smart).contains("192.168.20.17"));
    EXPECT_TRUE(addresses(smart).contains("192.168.20.30"));
}

// The account for a controller in the lab, without a keyring.
class MemoryStore : public CredentialStore {
public:
    void store(const std::string& account, const std::string& secret) override {
        secrets_[account] = secret;
    }
    std::optional<std::string> lookup(const std::string& account) override {
        const auto it = secrets_.find(account);
        return it == secrets_.end() ? std::nullopt : std::optional(it->second);
    }

private:
    std::map<std::string, std::string> secrets_;
};

// After a power cut some plug firmware opens port 80 only once it has seen a discovery probe.
// Before such a plug counts as offline it gets one probe and one more try, whether the
// controller connects on its own or after the start-up's discovery found it (and it went back
// to sleep since). A plug that is simply unplugged costs no more time than before.
TEST_F(UdpLab, ASleepingPlugIsWokenBeforeItCountsAsOffline) {
    const auto latency = test::home_network_latency;
    const std::vector<std::string> ips{"192.168.0.61", "192.168.0.62", "192.168.0.70"};
    start({{ips[0], "P110", "Asleep", latency, "klap", true, true},
           {ips[1], "P100", "Asleep too", latency, "klap", true, true}}); // .70: unplugged
    const auto folder =
        std::filesystem::temp_directory_path() / ("lumora-wake-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto config_path = (folder / "config.json").string();
    nlohmann::ordered_json config;
    config["device_ips"] = ips;
    config["device_names"] = {"Plug", "Fan", "Gone"};
    config["tapo_credentials"] = {{"username", NetworkLab::account.username}, {"password", ""}};
    std::ofstream(config_path) << config.dump(2);
    auto store = std::make_shared<MemoryStore>();
    store->store(NetworkLab::account.username, NetworkLab::account.password);

    const auto connected_after = [&](bool with_map) {
        ControllerOptions options;
        options.credential_store = store;
        LumoraController controller(config_path, options);
        testing::internal::CaptureStdout();
        const auto started = std::chrono::steady_clock::now();
        // The start-up discovery found both plugs; they went back to sleep since.
        const bool done = with_map ? run(controller.initialize_with_discovery(
                                         {{ips[0], true}, {ips[1], true}, {ips[2], false}}))
                                   : run(controller.initialize());
        const auto took = std::chrono::steady_clock::now() - started;
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(done);
        std::set<std::string> connected;
        for (const auto& entry : controller.devices()) {
            connected.insert(entry.ip);
        }
        return std::pair{connected, took};
    };
    const auto [on_its_own, took] = connected_after(false);
    EXPECT_EQ(on_its_own, (std::set<std::string>{ips[0], ips[1]}));
    // The unplugged one: its first attempt's 3 s limit, the probe beside it.
    EXPECT_LT(took, 4s);
    for (std::size_t plug = 0; plug < 2; ++plug) {
        lab_->simulator().fall_asleep(plug);
    }
    const auto [with_map, _] = connected_after(true);
    EXPECT_EQ(with_map, (std::set<std::string>{ips[0], ips[1]}));
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace lumora
