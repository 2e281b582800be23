#pragma once
// TapoDiscovery: finds Tapo bulbs and plugs on the local network. Devices that answer the UDP
// discovery probe come first; then the neighbour table and fixed address ranges, each candidate
// tried through the Tapo client.
#include "config/config_file.hpp"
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
    // False: an old-firmware device known only from its answer to the discovery probe. The
    // legacy login would hand it the password, so it is logged in to only once the user picks
    // it (confirm_device); until then the record holds what the answer said.
    bool logged_in = true;
    // The login version it announced ("lv"); 2: the legacy login sends password2 first.
    std::optional<int> login_version = std::nullopt;
    // Refused this account's sign-in: a scan lists it to say why; it never joins on its own.
    std::optional<SignInProblem> sign_in_problem = std::nullopt;

    bool operator==(const DiscoveredDevice&) const = default;
};

// The record with its members in the saved file's order; absent optionals become null.
nlohmann::ordered_json to_json(const DiscoveredDevice& device);

// Whether a found device may join the user's devices on its own: logged in with the account's
// own digest (a legacy login proves nothing, a default digest is not the user's account).
bool proved_account(const DiscoveredDevice& device);
// What scan results say about a device that did not prove the account; empty otherwise.
std::string standing_text(const DiscoveredDevice& device);
inline constexpr const char* needs_confirmation_text = "needs your confirmation: old firmware";
inline constexpr const char* not_set_up_text = "not set up with your account";

// Whether a Tapo device answers at `ip`: one plain request on its port, which every firmware
// answers with a JSON error code whatever its transport, no account involved. A host that only
// accepts the connection, or answers something else, is not one.
boost::asio::awaitable<bool> answers_as_tapo_device(std::string ip, std::uint16_t port,
                                                    std::chrono::milliseconds limit);

// Called on the discovery's thread with each device as soon as it is established, once per
// address: the devices that answered the probe while the listening goes on, the others batch
// by batch.
using FoundCallback = std::function<void(const DiscoveredDevice&)>;

// (current, total, percentage, status text); called on the discovery's thread. An exception
// thrown by it ends the scan and reaches the caller.
using ProgressCallback =
    std::function<void(int current, int total, double percentage, const std::string& status)>;

// A progress report as the user reads it: the step's own words, with the count while
// addresses are tested one batch after another ("Testing 192.168.0.5... (3/254)").
std::string progress_text(int current, int total, const std::string& status);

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
    // Networks the broadcast does not reach (config.json's extra_networks): probed by unicast,
    // and swept by "smart" and "full" (single addresses by every mode). Only probed where the
    // local networks are (see local_networks).
    std::vector<ExtraNetwork> extra_networks;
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
    // Every mode starts with the UDP probe; the devices that answered it are checked first, each
    // as its answer arrives, then the mode's own sweep goes on for devices that keep quiet.
    // `also_check` (the configured and saved addresses) joins the candidates after the mode's
    // own, each address once, in the same batches. The legacy login goes only to an address in
    // `also_check`: an old-firmware device that merely announced itself is listed by "smart" and
    // "full" without a login (logged_in false) and left out by "quick".
    boost::asio::awaitable<std::vector<DiscoveredDevice>>
    discover_devices(std::string mode = "smart", ProgressCallback progress_callback = {},
                     std::vector<std::string> also_check = {}, FoundCallback on_found = {}) const;

    // The user picked a device that a scan listed without logging in: logs in now (the legacy
    // login, password2 first where it announced login version 2; one that refused the sign-in
    // is asked once more its own way). Absent when it does not answer or refuses the account.
    boost::asio::awaitable<std::optional<DiscoveredDevice>>
    confirm_device(DiscoveredDevice picked) const;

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
    // `announced`: the devices that answered the probe; they come first, and count with the
    // neighbours towards the three that spare "smart" the full sweep.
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
    boost::asio::awaitable<Announcements> listen_for_announcements(
        std::vector<std::string> also_ask, ProgressCallback progress_callback,
        const std::function<void(const std::optional<DiscoveredDevice>&)>& on_checked) const;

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
