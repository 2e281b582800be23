#pragma once
// The Tapo local-protocol client. One Client serves any number of devices, from several
// threads at once; each request runs on the calling coroutine's executor.
#include "tapo/default_accounts.hpp"
#include "tapo/device_info.hpp"
#include "tapo/errors.hpp"
#include "tapo/transport.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tapo {

class SignInRegistry;

struct ClientOptions {
    std::uint16_t port = 80;
    // The client's own limit for one HTTP exchange (connect, send, answer).
    std::chrono::milliseconds request_timeout{5000};
    // Tried in order, on KLAP, when the device proves a digest other than the owner's.
    DefaultAccounts default_accounts = known_default_accounts();
    // Where sign-ins are shared and rejections remembered; null: the process-wide registry.
    std::shared_ptr<SignInRegistry> sign_in_registry;
};

// What a caller knows about an address before contacting it.
struct ContactOptions {
    // From the device's own discovery answer: no guessing of the transport.
    std::optional<TransportKind> transport;
    // The legacy login hands the password over under a key the answering host chose. A scan
    // allows it only where the device announced that transport or the user named the address.
    bool allow_legacy_login = true;
    // The login version the device announced (UDP `lv`); 2: the legacy login sends the hashed
    // password2 first.
    std::optional<int> login_version;
    // An explicit act of the user (Refresh, Test, a command on this device): a login the device
    // rejected before may be tried once more. Without it a rejected login is never repeated.
    bool user_asked = false;
    // When that act began. Every contact of one act carries the same time, so the act makes
    // one new attempt per device however many contacts it makes. Unset: the moment of the call.
    std::optional<std::chrono::steady_clock::time_point> asked_at;
};

class Device;

class Client : public std::enable_shared_from_this<Client> {
public:
    // Returns at once; no I/O.
    static std::shared_ptr<Client> create(std::string username, std::string password,
                                          ClientOptions options = {});
    virtual ~Client() = default;

    // Contacts the device (handshake and login) and yields a handle, or throws tapo::Error.
    virtual boost::asio::awaitable<std::shared_ptr<Device>> device(std::string ip,
                                                                   Family family) = 0;
    // As device(), with what the caller knows; throws Error::Kind::legacy_refused where the
    // address wants the legacy login and `options` do not allow it. Clients that cannot tell
    // transports apart ignore the options.
    virtual boost::asio::awaitable<std::shared_ptr<Device>> contact(std::string ip, Family family,
                                                                    ContactOptions options) {
        (void)options;
        return device(std::move(ip), family);
    }
};

// A handle on one device. Safe to use from several threads and event loops at once.
class Device {
public:
    virtual ~Device() = default;
    virtual const std::string& ip() const = 0;
    virtual Family family() const = 0;
    // What the session proved about the owner (see AccountProof).
    virtual AccountProof proof() const { return AccountProof::account; }

    virtual boost::asio::awaitable<DeviceInfo> get_device_info() = 0;
    virtual boost::asio::awaitable<void> on() = 0;
    virtual boost::asio::awaitable<void> off() = 0;
    virtual boost::asio::awaitable<void> set_brightness(int brightness) = 0;
    virtual boost::asio::awaitable<void> set_hue_saturation(int hue, int saturation) = 0;
    // White mode at `kelvin`; the device keeps its hue and saturation for colour mode.
    virtual boost::asio::awaitable<void> set_color_temp(int kelvin) = 0;
    // Metering plugs only; other devices answer with an error.
    virtual boost::asio::awaitable<EnergyUsage> get_energy_usage() = 0;
};

} // namespace tapo
