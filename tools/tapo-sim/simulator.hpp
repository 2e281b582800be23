#pragma once
// Simulated Tapo bulbs and plugs that speak the devices' local protocol (KLAP, secure
// passthrough and TPAP) on their own bind addresses. Used in-process by tests and by the tapo-sim
// program (its --help lists the configuration's keys).
#include "tapo/default_accounts.hpp"
#include "tpap_device.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumora::sim {

using Json = nlohmann::ordered_json;

struct Account {
    std::string username;
    std::string password;
};

// How long a device takes to answer one exchange: a uniform draw from [min_ms, max_ms] per
// request (equal bounds: a fixed delay). Real bulbs take 50-300 ms over Wi-Fi.
struct Latency {
    int min_ms = 0;
    int max_ms = 0;
    friend bool operator==(const Latency&, const Latency&) = default;
};

struct DeviceConfig {
    std::string bind;  // "127.0.0.11:80"; port 0 picks a free one
    std::string model; // L530, L630, L510, P100, P110
    std::string nickname;
    std::string mac;                // derived from the bind address when empty
    std::string transport = "klap"; // or "passthrough", "tpap"
    // "", never_answer, refuse, drop_mid_answer, expire_session, local_access_off (a KLAP device
    // answers handshake1 with 403: third-party compatibility switched off)
    std::string fault;
    Latency latency;
    int delay_ms = 0; // a fixed latency, the older spelling; used when latency is zero
    // Which account's digest the device answers with: "" (the configured account) or the name
    // of one of Config::default_accounts ("blank", "tapo", "kasa": devices that fell back).
    std::string digest;
    std::map<std::string, int> method_errors; // method -> error_code it answers
    // method -> milliseconds its answer comes later than the others: the device acts at once
    // and answers late, as a bulb busy fading does.
    std::map<std::string, int> method_delays;
    // Above 0: KLAP sessions start this close to the sequence number's wrap (the device picks
    // its seed until the derived number lands there; about 2^32/headroom tries); TPAP sessions
    // get start_seq 2^31 - 1 - headroom.
    int seq_headroom = 0;
    // Passthrough login forms accepted: 0 both, 1 only the plain password, 2 only password2.
    int login_version = 0;
    // Answers the UDP discovery probe on udp_port of its address (and its network's broadcasts).
    bool udp = true;
    std::uint16_t udp_port = 20002;
    // A KLAP or passthrough device whose firmware knows TPAP (it is in KLAP mode): the in-band
    // discover answers tpap_preferred false instead of 1003, and so does its UDP answer.
    bool tpap_capable = false;
    // TPAP: the device is not set up (pake [0], factory_default, no owner); it takes no login.
    bool setup_mode = false;
    // TPAP: this many wrong passwords in a row lock the device for lockout_duration.
    int lockout_attempts = 5;
    std::chrono::milliseconds lockout_duration = std::chrono::minutes(30);
    std::string tpap_salt; // hex; empty: 16 bytes derived from the MAC
    // Port 80 stays closed (connections refused) until the device has answered a discovery
    // probe, as some plug firmware does after a power cut.
    bool sleeps_until_probed = false;
    Json state = Json::object(); // device_on, brightness, hue, saturation, color_temp overrides
    // Metering plugs: "current_power_mw" and "today_energy_wh" in the configuration.
    int current_power_mw = 12300;
    int today_energy_wh = 420;
};

struct Config {
    Account account;
    std::vector<DeviceConfig> devices;
    tapo::DefaultAccounts default_accounts = tapo::known_default_accounts();
};

// Reads the program's JSON configuration; throws std::invalid_argument with a readable text.
Config parse_config(const Json& json);

struct RequestRecord {
    std::string method;
    Json params;   // null when the request had none; login parameters are hidden
    Json envelope; // the whole request as received (login parameters hidden)
};

bool is_known_model(const std::string& model);
bool is_known_fault(const std::string& fault);

class Simulator {
public:
    // Throws std::invalid_argument for an unknown model, transport or fault, or a bind address
    // outside 127.0.0.0/8 unless allow_any_address.
    explicit Simulator(Config config, bool allow_any_address = false);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Binds every device and starts serving on a thread of its own. Throws std::runtime_error
    // when an address cannot be bound. on_line receives "listening ..." and "REQ ..." lines.
    void start(std::function<void(const std::string&)> on_line = {});
    void stop();

    std::size_t size() const;
    std::string host(std::size_t device) const;
    std::uint16_t port(std::size_t device) const; // the bound port
    std::optional<std::size_t> find(const std::string& host) const;

    // The latest max_records requests, oldest first: a simulator left running for days keeps a
    // bounded log.
    static constexpr std::size_t max_records = 10000;
    std::vector<RequestRecord> requests(std::size_t device) const;
    void clear_requests(std::size_t device);
    Json device_info(std::size_t device) const; // as get_device_info answers it
    // Fields of get_device_info; "current_power_mw" and "today_energy_wh" set a metering plug's
    // energy answers.
    void set_state(std::size_t device, const Json& patch);
    void set_fault(std::size_t device, const std::string& fault);
    void set_delay(std::size_t device, std::chrono::milliseconds delay); // a fixed latency
    // Throws std::invalid_argument unless 0 <= min_ms <= max_ms.
    void set_latency(std::size_t device, Latency latency);
    Latency latency(std::size_t device) const;
    void set_method_error(std::size_t device, const std::string& method, int code);
    // Zero removes the delay.
    void set_method_delay(std::size_t device, const std::string& method,
                          std::chrono::milliseconds delay);
    void set_digest(std::size_t device, const std::string& digest);
    // Switches the device to "klap", "passthrough" or "tpap" (a firmware update, third-party
    // compatibility switched on or off) and ends its sessions; the lock-out state stays.
    void set_transport(std::size_t device, const std::string& transport);
    // Logins begun and refused for their credentials, on every transport (see LoginCounts).
    LoginCounts login_counts(std::size_t device) const;
    // Ends every session of the device, as a restart would.
    void drop_sessions(std::size_t device);
    // A power cut for a device that sleeps until probed: sessions gone, port 80 closed again
    // until its next discovery probe.
    void fall_asleep(std::size_t device);
    int handshakes(std::size_t device) const; // successful logins so far
    // Handshakes begun on a transport ("klap": handshake1 posts; "passthrough": handshake
    // requests), whether or not the device speaks it.
    int handshake_attempts(std::size_t device, const std::string& transport) const;
    // KLAP requests of a live session answered 403 (sequence number out of order, bad signature).
    int refused_requests(std::size_t device) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace lumora::sim
