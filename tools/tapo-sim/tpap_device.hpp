#pragma once
// The TPAP side of a simulated device: the in-band discover, the two SPAKE2+ login steps
// (pake_register, pake_share) with a salt fixed per device, the lock-out after repeated wrong
// passwords, and the AES-128-CCM sessions on /stok=<stok>/ds. Not thread-safe: the simulator
// calls it with its lock held.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::sim {

using TpapClock = std::chrono::steady_clock;

struct TpapSettings {
    bool setup_mode = false;  // not set up yet: pake [0], no owner, factory_default
    int lockout_attempts = 5; // wrong passwords in a row that lock the device
    std::chrono::milliseconds lockout_duration = std::chrono::minutes(30);
    // Above 0: sessions start this close to 2^31 - 1, where a signed counter would wrap.
    int seq_headroom = 0;
    std::vector<std::uint8_t> salt; // the PBKDF2 salt; empty: derived from the MAC
};

// Logins a device has seen in the transport it speaks: begun (KLAP handshake1, passthrough
// login_device, TPAP pake_register; whatever the answer) and refused for their credentials (KLAP
// handshake2 with a wrong digest, login_device answered -1501, pake_share answered -2203 or the
// -2101 of the failure that locks the device).
struct LoginCounts {
    int attempts = 0;
    int failed = 0;
    friend bool operator==(const LoginCounts&, const LoginCounts&) = default;
};

// Twelve upper-case hex digits, as the in-band discover reports a MAC.
std::string bare_mac(std::string_view mac);

// 16 bytes that stay the same for a MAC across logins and restarts.
std::vector<std::uint8_t> salt_for_mac(std::string_view mac);

// The "tpap" object of the UDP answer and the in-band discover.
nlohmann::ordered_json tpap_object(bool setup_mode, std::uint16_t port);

class TpapDevice {
public:
    using Json = nlohmann::ordered_json;

    // mac as the device reports it; port where its TPAP endpoints listen.
    TpapDevice(std::string mac, std::uint16_t port, TpapSettings settings);
    ~TpapDevice();
    TpapDevice(TpapDevice&&) noexcept;
    TpapDevice& operator=(TpapDevice&&) noexcept;

    void set_port(std::uint16_t port) { port_ = port; }
    // The account password whose shadow (hex SHA-1) the device holds.
    void set_password(std::string_view password);
    const TpapSettings& settings() const { return settings_; }

    struct LoginAnswer {
        enum class Outcome { other, granted, refused }; // refused: for the credentials
        Json answer;
        Outcome outcome = Outcome::other;
    };
    // Answers the params of POST / {"method":"login"} for a device in TPAP mode: discover,
    // pake_register, pake_share.
    LoginAnswer login(const Json& params, TpapClock::time_point now);

    // The answer to POST /stok=<stok>/ds.
    struct DsAnswer {
        bool encrypted = false; // body is BE32(seq) || ct || tag; else plain JSON text
        std::string body;
        bool refused = false; // a live session refused the body (order, tag)
    };
    // run handles one decrypted request envelope. end_session: the session ends after this
    // answer (the expire_session fault).
    DsAnswer request(const std::string& stok, std::string_view body, TpapClock::time_point now,
                     const std::function<Json(const Json&)>& run, bool end_session);

    // -2101 with error_info, when locked at `now`.
    std::optional<Json> lockout_answer(TpapClock::time_point now);
    void drop_sessions();

private:
    struct State;
    Json pake_register(const Json& params);
    LoginAnswer pake_share(const Json& params, TpapClock::time_point now);
    Json refuse(TpapClock::time_point now);

    std::string mac_;
    std::uint16_t port_;
    TpapSettings settings_;
    std::unique_ptr<State> state_;
};

} // namespace lumora::sim
