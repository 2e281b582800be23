#pragma once
// Sign-ins to devices, shared by every client of the process. A device counts failed logins and
// may lock itself, so a login it rejected is never repeated on the program's own initiative:
// only a user's explicit act or other credentials try again. Every caller of one device (the
// controller's rounds, discovery, the device manager, background retries) goes through here:
// one login at a time per device, and callers of one device share its session.
#include "tapo/errors.hpp"
#include "tapo/transport.hpp"

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tapo {

class SessionGate;

struct DeviceAddress {
    std::string host;
    std::uint16_t port = 80;
    auto operator<=>(const DeviceAddress&) const = default;
};

// SHA-256 of the account and of the default accounts a client falls back to (together they
// decide whether a device accepts the login): tells credentials apart without keeping the
// password twice.
using CredentialFingerprint = std::array<std::uint8_t, 32>;
CredentialFingerprint fingerprint_of(const Credentials& credentials,
                                     const DefaultAccounts& fallbacks = {});

// Why a sign-in may go to the network although the device rejected the credentials before.
struct SignInRequest {
    // An explicit act of the user: a rejection recorded before `asked_at` is tried once more.
    bool user_asked = false;
    // When the act began; every contact of one act carries the same time, so the act makes one
    // new attempt in all. Unset: the moment of the call.
    std::optional<std::chrono::steady_clock::time_point> asked_at;
};

// Whether a failure is the device refusing this sign-in (and so must not be repeated).
bool is_rejection(const Error& error);

class SignInRegistry : public std::enable_shared_from_this<SignInRegistry> {
public:
    using Clock = std::chrono::steady_clock;
    using Login = std::function<boost::asio::awaitable<std::shared_ptr<Transport>>()>;

    struct Settings {
        // How long a device that locked itself is left alone when it did not say.
        std::chrono::minutes unknown_lock_out{30};
        // Tests move time on by hand.
        std::function<Clock::time_point()> now;
    };

    SignInRegistry();
    explicit SignInRegistry(Settings settings);
    ~SignInRegistry();
    SignInRegistry(const SignInRegistry&) = delete;
    SignInRegistry& operator=(const SignInRegistry&) = delete;

    // The one registry every client uses unless its options name another.
    static std::shared_ptr<SignInRegistry> process_wide();

    // A session with `device` for these credentials: a live one shared with other callers, or
    // `login` run once while every other caller of the device waits for it. Throws the recorded
    // rejection without any network traffic where `request` does not allow another attempt, and
    // Error::Kind::locked while the device's lock-out lasts (whatever the credentials).
    boost::asio::awaitable<std::shared_ptr<Transport>> sign_in(DeviceAddress device,
                                                               CredentialFingerprint credentials,
                                                               SignInRequest request, Login login);

    // A rejection seen outside sign_in (a session renewed in the middle of a request).
    void record(const DeviceAddress& device, const CredentialFingerprint& credentials,
                const Error& rejection);
    // Forgets an address: another device took it (tests start new simulated devices there).
    void forget(const DeviceAddress& device);
    void forget_all();

private:
    class SharedSession;
    struct Rejection {
        Error error;
        Clock::time_point at;
    };
    struct PerCredentials {
        std::weak_ptr<SharedSession> session;
        std::optional<Rejection> rejection;
    };
    struct PerDevice {
        std::shared_ptr<SessionGate> login_gate; // one login in flight
        std::optional<Clock::time_point> locked_until;
        std::map<CredentialFingerprint, PerCredentials> accounts;
    };
    enum class Verdict { reuse, refuse, log_in };
    struct Decision {
        Verdict verdict = Verdict::log_in;
        std::shared_ptr<Transport> session;
        std::optional<Error> refusal;
    };

    // Refuses while the device's lock-out lasts; clears a lock-out that ended.
    std::optional<Error> lock_refusal(const DeviceAddress& device);
    Decision decide(const DeviceAddress& device, const CredentialFingerprint& credentials,
                    const SignInRequest& request, Clock::time_point asked_at);
    std::shared_ptr<SessionGate> gate_of(const DeviceAddress& device);
    std::shared_ptr<Transport> keep(const DeviceAddress& device,
                                    const CredentialFingerprint& credentials,
                                    std::shared_ptr<Transport> transport);
    void record_locked(PerDevice& state, const Error& error);
    Error locked_error(Clock::time_point until) const;
    Clock::time_point now() const;

    Settings settings_;
    mutable std::mutex mutex_;
    std::map<DeviceAddress, PerDevice> devices_;
};

} // namespace tapo
