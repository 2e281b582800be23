#pragma once
// LumoraController: connects to the configured Tapo devices through the Tapo client and carries
// out status reads and commands. Safe to call from several threads, each running its own event
// loop: the device table is written only by initialisation and read through snapshots.
#include "devices/device_models.hpp"
#include "devices/device_readings.hpp"
#include "devices/sign_in_problem.hpp"
#include "tapo/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace lumora {

class CredentialStore;

// IP address -> online flag, from the start-up discovery.
using DiscoveryResults = std::map<std::string, bool>;

// One connected device.
struct DeviceEntry {
    std::shared_ptr<tapo::Device> device;
    std::string ip;
    std::string model;
    std::string nickname;
    std::string friendly_name;
    bool supports_color = false;
    std::string device_type;        // "plug" or "bulb"
    std::optional<std::string> mac; // as the device reported it while connecting
    // Settable range the device reported while connecting; absent: no colour temperature.
    std::optional<tapo::ColorTempRange> color_temp_range;
    bool energy_metering = false; // its model answers get_energy_usage
    // The state read while connecting, so a window can show a device the moment it connects
    // without asking it again.
    bool is_on = false;
    std::optional<int> brightness;
};

// Status of one configured address, in one of three shapes: connected (read succeeded),
// read failed (only `error` set), not connected (`offline` true).
struct DeviceStatus {
    std::optional<std::string> error;
    bool offline = false;
    std::string nickname;
    std::string friendly_name;
    std::string model;
    bool is_on = false;
    std::optional<int> brightness;
    bool supports_color = false;
    std::string device_type;
    std::optional<tapo::ColorTempRange> color_temp_range; // settable range, else absent
    // Metering plugs, when the energy read succeeded: watts now, kilowatt-hours today.
    std::optional<double> current_power;
    std::optional<double> today_energy;
    // Not connected, or read failed: why the device refused the sign-in, when it did.
    std::optional<SignInProblem> sign_in_problem;
};

// Addresses in device_ips order; an address listed twice keeps its first place.
using StatusMap = std::vector<std::pair<std::string, DeviceStatus>>;

// Status of one connected device; on failure only `error` is set.
struct SingleDeviceStatus {
    std::optional<std::string> error;
    std::string ip;
    std::string nickname;
    std::string model;
    bool is_on = false;
    std::optional<int> brightness;
    std::optional<int> color_temp;
    std::optional<int> hue;
    std::optional<int> saturation;
    std::optional<tapo::ColorTempRange> color_temp_range; // as reported, equal bounds included
    std::string device_type;
    // Metering plugs, when the energy read succeeded: watts now, kilowatt-hours today.
    std::optional<double> current_power;
    std::optional<double> today_energy;
};

// Whether set_color sends the colour's value as brightness too: a white preset on a colour bulb
// without colour temperature keeps the brightness the user chose.
enum class ColorBrightness { from_color, keep };

// One result text (argument check, single device) or one text per device.
using CommandResult = std::variant<std::string, std::vector<std::string>>;

// Time limits of the family ladders and of a status read; tests may scale them down.
struct ControllerTimeouts {
    struct Step {
        std::chrono::milliseconds handle;
        std::chrono::milliseconds info;
    };
    Step first{std::chrono::milliseconds(3000), std::chrono::milliseconds(2000)};    // L530
    Step fallback{std::chrono::milliseconds(2000), std::chrono::milliseconds(1000)}; // initialize
    Step with_map{std::chrono::milliseconds(2000),
                  std::chrono::milliseconds(2000)}; // with discovery
    // One device's information read for a status record; past it the address gets the error
    // shape and the others are not held up.
    std::chrono::milliseconds status_read{1500};
    // One command to one device (a login included); past it the command is cancelled and
    // reported failed. Longer than a window's wait, so a slow answer is not taken for none, and
    // shorter than the client's own limit for one exchange, so a silent device meets this one.
    std::chrono::milliseconds command{4000};
};

// What one more try at a configured address came to.
enum class ConnectResult {
    connected,    // in the table (also when it already was)
    unreachable,  // silent, refused or broken: worth another try later
    rejected,     // the device refused the sign-in: another try would only be refused again
    not_possible, // not configured, or no client (no stored credentials)
};

using ClientFactory = std::function<std::shared_ptr<tapo::Client>(const std::string& username,
                                                                  const std::string& password)>;

// Asks the device at an address to wake up; true when it answered. Some plug firmware opens
// port 80 after a power cut only once it has seen a discovery probe.
using WakeCall = std::function<boost::asio::awaitable<bool>(std::string ip)>;

struct ControllerOptions {
    ControllerTimeouts timeouts;
    ClientFactory client_factory;                      // default: tapo::Client::create
    std::shared_ptr<CredentialStore> credential_store; // default: the system store
    WakeCall wake;                                     // default: a unicast discovery probe
};

class LumoraController {
public:
    // No input or output.
    explicit LumoraController(std::string config_path = {}, ControllerOptions options = {});

    // user_asked: the user's own act (Refresh); a device that rejected the sign-in before is
    // tried once more. Start-up and automatic reloads leave it false.
    boost::asio::awaitable<bool> initialize(bool user_asked = false);
    boost::asio::awaitable<bool> initialize_with_discovery(DiscoveryResults discovery_results);
    void set_discovery_results(DiscoveryResults discovery_results);
    // Called with an address right after its entry was stored (on the thread that connected it,
    // outside the table lock), so a window can update a device that connected after it was built.
    // May be set from any thread.
    void set_connection_listener(std::function<void(const std::string& ip)> listener);

    // One more try at a configured address that is not connected, with the client and names of
    // the last initialisation (initialize's ladder). Lines are printed only when it connects.
    boost::asio::awaitable<ConnectResult> connect_device(std::string ip);
    // The loaded configuration's addresses, each once, in list order (empty before loading).
    std::vector<std::string> configured_addresses() const;

    // The status map of every configured address. Throws when no configuration is loaded.
    boost::asio::awaitable<StatusMap> get_device_status();
    // The single-device record for a connected address, else the status map.
    boost::asio::awaitable<std::variant<SingleDeviceStatus, StatusMap>>
    get_device_status(std::string ip);

    boost::asio::awaitable<CommandResult> turn_on(std::optional<std::string> ip = {});
    boost::asio::awaitable<CommandResult> turn_off(std::optional<std::string> ip = {});
    boost::asio::awaitable<CommandResult> set_brightness(int brightness,
                                                         std::optional<std::string> ip = {});
    boost::asio::awaitable<CommandResult>
    set_color(int red, int green, int blue, std::optional<std::string> ip = {},
              ColorBrightness brightness = ColorBrightness::from_color);
    // White mode: kelvin clamped into the range the device reported; devices without a settable
    // range are sent nothing.
    boost::asio::awaitable<CommandResult> set_color_temp(int kelvin,
                                                         std::optional<std::string> ip = {});
    CommandResult list_devices() const;

    // Snapshot of the table in first-connection order. Addresses connect at the same time, so
    // the order is by initialisation, then by position in device_ips: the order a one-by-one
    // connection would give, whatever device answered first.
    std::vector<DeviceEntry> devices() const;
    // Why the address's last failed connection was refused; absent when it connected last, or
    // failed for another reason.
    std::optional<SignInProblem> sign_in_problem(const std::string& ip) const;
    const std::string& config_path() const { return config_path_; }

private:
    struct Attempt;
    // What one initialisation works with; every ladder of it gets a copy.
    struct Round {
        std::shared_ptr<tapo::Client> client;
        std::vector<std::string> names;
        std::uint64_t number = 0;     // orders the table: earlier rounds first, then list position
        tapo::ContactOptions contact; // one user act per round at most
    };
    using Lines = std::vector<std::string>;
    using Ladder = std::function<boost::asio::awaitable<Lines>(std::size_t index)>;
    using Command = std::function<boost::asio::awaitable<std::string>(DeviceEntry)>;
    struct TableRow {
        std::string ip;
        DeviceEntry entry;
        std::pair<std::uint64_t, std::size_t> place; // (round, list position) of its first entry
    };

    // Reads config.json and keeps it as the loaded configuration; absent on failure.
    std::optional<nlohmann::ordered_json> _load_config();
    // The name the user gave the device here, else its own nickname.
    std::string _shown_nickname(const std::string& ip, const std::optional<std::string>& mac,
                                const std::string& own) const;
    std::shared_ptr<tapo::Client> _create_client();
    Round _start_round(std::shared_ptr<tapo::Client> client, std::vector<std::string> names,
                       bool user_asked = false);
    boost::asio::awaitable<Attempt> _attempt(Round round, std::string ip, tapo::Family family,
                                             ControllerTimeouts::Step limits);
    // The first (L530) attempt with a wake-up call to the address beside it: a device that
    // refused the connection but answered the call is tried once more before it counts as
    // offline.
    boost::asio::awaitable<Attempt> _attempt_waking(Round round, std::string ip,
                                                    ControllerTimeouts::Step limits);
    boost::asio::awaitable<bool> _wake(std::string ip);
    boost::asio::awaitable<Lines> _discover_devices(Round round, std::string ip, std::size_t index);
    boost::asio::awaitable<Lines> _discover_devices_with_results(Round round, std::string ip,
                                                                 std::size_t index);
    // Runs the ladder for every position, different addresses at the same time, then prints the
    // ladders' lines in list order.
    boost::asio::awaitable<void> _connect_all(std::vector<std::string> ips, Ladder ladder);
    std::string _add_entry(const Attempt& attempt, const Round& round, const std::string& ip,
                           tapo::Family family, std::size_t index,
                           const std::string& line_suffix = {});
    void _store_entry(DeviceEntry entry, std::pair<std::uint64_t, std::size_t> place);
    std::optional<DeviceEntry> _find_entry(const std::string& ip) const;
    std::size_t _device_count() const;
    void _note_sign_in(const std::string& ip, const std::optional<SignInProblem>& problem);
    boost::asio::awaitable<DeviceStatus> _connected_status(DeviceEntry entry);
    // The device information and, for a metering plug, its energy (absent when that read fails),
    // read at the same time within the status limit.
    boost::asio::awaitable<std::pair<tapo::DeviceInfo, std::optional<tapo::EnergyUsage>>>
    _read_status(const DeviceEntry& entry);
    boost::asio::awaitable<CommandResult> _switch(std::optional<std::string> ip, bool on);
    boost::asio::awaitable<CommandResult> _run_command(std::optional<std::string> ip,
                                                       const Command& single, const Command& each);

    std::string config_path_;
    ControllerOptions options_;
    // Implementation state (table, configuration, client, discovery map) lives below; the
    // implementation may add members.
    mutable std::mutex mutex_;
    std::shared_ptr<tapo::Client> client_;
    std::vector<TableRow> devices_;
    std::uint64_t rounds_ = 0;
    std::optional<nlohmann::ordered_json> config_;
    DiscoveryResults discovery_results_;
    std::map<std::string, SignInProblem> sign_in_problems_;
    std::function<void(const std::string& ip)> connection_listener_;
    ReadingWarnings reading_warnings_;
};

// Plug test: the model, upper-cased, begins with "P".
bool is_plug_model(const std::string& model);
// Name test for a configured device without an entry (locale-independent upper-casing).
bool name_suggests_plug(const std::string& name);

struct HsvColor {
    int hue;
    int saturation;
    int brightness;
};
// Hexcone RGB -> HSV in double precision, truncated to integers.
HsvColor rgb_to_hsv(int red, int green, int blue);

} // namespace lumora
