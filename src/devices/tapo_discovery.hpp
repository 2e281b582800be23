#pragma once
// TapoDiscovery: finds Tapo bulbs and plugs on the local network. Devices that answer the UDP
// discovery probe come first; then the neighbour table and fixed address ranges, each candidate
// tried through the Tapo client.
#include "devices/lumora_controller.hpp"
#include "devices/neighbour_table.hpp"
#include "devices/udp_discovery.hpp"
#include "tapo/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace lumora {

// One device that answered; also the record kept in saved_devices.json.
struct DiscoveredDevice {
    std::string ip;
    std::string model;
    std::string nickname;
    std::string type; // the family that answered: "L530", "L630", "L510", "P110" or "P100"
    bool supports_color = false; // the device reports hue and saturation
    bool device_on = false;
    std::optional<std::string> mac;
    std::optional<std::string> device_id;
    std::optional<std::string> hw_id;
    std::string device_type; // "plug" or "bulb"
    // What its session proved about the owner; only `account` may join the user's devices
    // without the user's say. Not part of the saved record.
    tapo::AccountProof proof = tapo::AccountProof::account;

    bool operator==(const DiscoveredDevice&) const = default;
};

// The record with its members in the saved file's order; absent optionals become null.
nlohmann::ordered_json to_json(const DiscoveredDevice& device);

// (current, total, percentage, status text); called on the discovery's thread. An exception
// thrown by it ends the scan and reaches the caller.
using ProgressCallback =
    std::function<void(int current, int total, double percentage, const std::string& status)>;

// Time limits and where the network facts come from. Tests scale the limits down and inject
// the network base and the neighbour table so they never touch the host's network.
struct DiscoverySettings {
    std::chrono::milliseconds handle_timeout{1200};        // per family, during a sweep
    std::chrono::milliseconds info_timeout{500};           // per family, whatever the handle limit
    std::chrono::milliseconds recheck_handle_timeout{600}; // "full" second look at the table
    std::chrono::milliseconds single_ip_handle_timeout{2000}; // test_single_ip
    std::chrono::milliseconds neighbour_table_timeout{5000};  // the arp command
    std::uint16_t device_port = 80;
    // The network base is the local address of the route towards this address (a UDP socket
    // "connected" to it sends nothing). Tests give a loopback address.
    std::string route_probe_address = "8.8.8.8";
    // Given: used as the network base without looking at the system (scripted clients).
    std::optional<std::string> network_base;
    // Empty: the system's table (read_system_neighbour_table).
    NeighbourTableSource neighbour_table;
    // Empty: tapo::Client::create with device_port.
    ClientFactory client_factory;
    // The networks the discovery probe goes to. Empty: the host's own (local_ipv4_networks),
    // unless the neighbour table is scripted: a scan that fakes the network never probes the
    // real one.
    std::function<std::vector<LocalNetwork>()> local_networks;
    UdpDiscoverySettings udp;
};

class TapoDiscovery {
public:
    // Creates the client; no I/O.
    TapoDiscovery(std::string username, std::string password, DiscoverySettings settings = {});

    // First three octets of the local IPv4 address ("192.168.1"); "192.168.0" when unknown.
    std::string get_network_base() const;
    // Candidate addresses from the neighbour table, in table order; empty on any failure.
    std::vector<std::string> get_arp_table_ips() const;

    // Tries the families L530, L630, L510, P110, P100 in turn; absent when none answers. An
    // address that stays silent, refuses the connection or wants a login `how` does not allow
    // is not asked again through the other families: every family's handle speaks to any device.
    // `timeout` limits obtaining each handle (default: settings' handle_timeout).
    boost::asio::awaitable<std::optional<DiscoveredDevice>>
    verify_tapo_device(std::string ip, std::optional<std::chrono::milliseconds> timeout = {},
                       tapo::ContactOptions how = {}) const;

    // Modes "quick", "smart", "full"; any other runs as "smart". Runs on the caller's executor.
    // Every mode starts with the UDP probe; the devices that answered it are checked first.
    // When one did, "smart" checks them, the neighbour table and `also_check`, without the
    // fixed ranges. `also_check` (the configured and saved addresses) joins the candidates after
    // the mode's own, each address once, in the same batches. The legacy login goes only to an
    // address that announced it or is in `also_check`.
    boost::asio::awaitable<std::vector<DiscoveredDevice>>
    discover_devices(std::string mode = "smart", ProgressCallback progress_callback = {},
                     std::vector<std::string> also_check = {}) const;

    boost::asio::awaitable<std::optional<DiscoveredDevice>> test_single_ip(std::string ip) const;

    // The addresses whose device answered but refused the sign-in, and why, from every check
    // this object made. Such a device is not found; it is not asked again through another
    // family either (each would repeat the refused sign-in).
    std::map<std::string, SignInProblem> sign_in_refusals() const;

    // Merges the records into the saved device list at `filename` (used as given).
    bool save_devices(const std::vector<DiscoveredDevice>& devices,
                      const std::string& filename = "saved_devices.json") const;

    const std::string& username() const { return username_; }
    const DiscoverySettings& settings() const { return settings_; }

    // The candidate list of a mode (after "other" became "smart"), printing its notices.
    // `announced`: the devices that answered the probe; they come first, and with any of them
    // "smart" leaves out the fixed ranges.
    static std::vector<std::string>
    candidates_for(const std::string& mode, const std::string& base,
                   const std::vector<std::string>& arp_ips,
                   const std::vector<AnnouncedDevice>& announced = {});

private:
    // The UDP step: the devices that answered the probe on the settings' networks (broadcast)
    // or at one of `also_ask` (unicast). Nothing is sent, and nothing reported, without a network.
    // Each announced device is verified as soon as its answer arrives, while the listening goes
    // on; `checked` holds those outcomes by address, for the batches to use instead of asking
    // again.
    using EarlyChecks = std::map<std::string, std::optional<DiscoveredDevice>>;
    struct Announcements {
        std::vector<AnnouncedDevice> devices;
        EarlyChecks checked;
    };
    boost::asio::awaitable<Announcements>
    listen_for_announcements(std::vector<std::string> also_ask,
                             ProgressCallback progress_callback) const;

    // How each address may be contacted, by what the scan knows of it.
    using ContactPlan = std::map<std::string, tapo::ContactOptions>;

    boost::asio::awaitable<std::vector<DiscoveredDevice>>
    check_all(const std::vector<std::string>& ips, std::chrono::milliseconds handle_timeout,
              const ContactPlan& plan, const EarlyChecks& checked) const;
    std::vector<LocalNetwork> probe_networks() const;
    static std::vector<std::string> mode_candidates(const std::string& mode,
                                                    const std::string& base,
                                                    const std::vector<std::string>& arp);

    void note_refusal(const std::string& ip, const SignInProblem& problem) const;

    struct Refusals;
    std::string username_;
    std::string password_;
    DiscoverySettings settings_;
    std::shared_ptr<tapo::Client> client_;
    std::shared_ptr<Refusals> refusals_;
};

} // namespace lumora
