#pragma once
// The Tapo local-protocol client. One Client serves any number of devices, from several
// threads at once; each request runs on the calling coroutine's executor.
#include "tapo/default_accounts.hpp"
#include "tapo/device_info.hpp"
#include "tapo/errors.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tapo {

struct ClientOptions {
    std::uint16_t port = 80;
    // The client's own limit for one HTTP exchange (connect, send, answer).
    std::chrono::milliseconds request_timeout{5000};
    // Tried in order, on KLAP, when the device proves a digest other than the owner's.
    DefaultAccounts default_accounts = known_default_accounts();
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
};

// A handle on one device. Safe to use from several threads and event loops at once.
class Device {
public:
    virtual ~Device() = default;
    virtual const std::string& ip() const = 0;
    virtual Family family() const = 0;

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
