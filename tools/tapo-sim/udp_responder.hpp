#pragma once
// A simulated device's answer to the UDP discovery probe: port 20002 on the device's own
// address, and, where the device's address belongs to a local network with a broadcast address
// (a lab namespace), that network's broadcasts too.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace lumora::sim {

struct DeviceConfig;

// The JSON a bulb or plug answers the probe with (device_model with its region suffix).
nlohmann::ordered_json discovery_answer_json(const DeviceConfig& config,
                                             const nlohmann::ordered_json& info,
                                             std::uint16_t http_port);

// 16-byte header (version 2, the payload's length) and the JSON.
std::vector<std::uint8_t> discovery_answer_datagram(const nlohmann::ordered_json& answer);

// Whether a datagram reads as a probe: version 2, op code 1, the length it declares, and a JSON
// payload carrying params.rsa_key.
bool is_discovery_probe(const std::uint8_t* data, std::size_t size);

struct UdpResponderHooks {
    std::function<std::vector<std::uint8_t>()> answer;  // built when a probe arrives
    std::function<std::chrono::milliseconds()> latency; // before each answer
    std::function<void(const std::string&)> on_line;    // "UDP probe from ..."
};

class UdpResponder {
public:
    // Binds host:port and, where found, the broadcast address of host's network (port reused
    // by every device on it). Throws std::runtime_error when host:port cannot be bound.
    UdpResponder(boost::asio::io_context& io, const std::string& host, std::uint16_t port,
                 UdpResponderHooks hooks);
    ~UdpResponder();
    void close();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace lumora::sim
