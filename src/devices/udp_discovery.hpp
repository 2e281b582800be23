#pragma once
// Finding devices the way they announce themselves: a probe to UDP port 20002 on the broadcast
// address of each local network (and to addresses asked for by name), and the devices' answers
// read strictly into records. A second or so finds every device that listens, instead of asking
// each address of the network over TCP with the account's credentials.
//
// The networks come in as parameters: only the program's own start-up reads the host's
// interfaces (local_ipv4_networks), so tests and tools decide exactly where a probe may go.
#include "tapo/transport.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumora {

// A device's answer to the probe.
struct AnnouncedDevice {
    std::string ip;
    std::string mac;
    std::string model;       // "L530E": the region suffix "(EU)" removed
    std::string device_type; // "SMART.TAPOBULB", "SMART.TAPOPLUG"
    // "KLAP"; "AES": passthrough; TPAP only where the answer carries a `tpap` object with
    // `tpap_preferred` true (KLAP otherwise, whatever encrypt_type says).
    tapo::TransportKind transport = tapo::TransportKind::klap;
    std::optional<int> login_version; // "lv"
    std::uint16_t http_port = 80;

    bool operator==(const AnnouncedDevice&) const = default;
};

// One IPv4 network this host sits on.
struct LocalNetwork {
    std::string interface_name;
    boost::asio::ip::address_v4 address; // this host's address on it
    boost::asio::ip::address_v4 netmask;
    boost::asio::ip::address_v4 broadcast;

    bool contains(const boost::asio::ip::address_v4& other) const {
        return (other.to_uint() & netmask.to_uint()) == (address.to_uint() & netmask.to_uint());
    }
};

struct UdpDiscoverySettings {
    std::uint16_t port = 20002;
    std::chrono::milliseconds listen_for{1500}; // the whole step; probes go out evenly within it
    int probes = 3;
    std::size_t max_answer_size = 4096; // a real answer is about 500 bytes
};

inline constexpr std::size_t discovery_header_size = 16;

// CRC-32 (IEEE, as zlib computes it).
std::uint32_t discovery_crc32(std::span<const std::uint8_t> data);

// The probe: 16-byte header (version 2, type 0, op 1, payload length, flags 0x11, serial, CRC)
// and {"params":{"rsa_key":"<PEM>"}}.
std::vector<std::uint8_t> build_discovery_probe(std::string_view rsa_public_pem,
                                                std::uint32_t serial);

// Reads one answer datagram; absent for anything that is not a well-formed answer of a bulb
// or plug (size, header, JSON, every member used). Pure: a fuzz target's entry point.
std::optional<AnnouncedDevice> parse_discovery_answer(std::span<const std::uint8_t> datagram,
                                                      std::size_t max_size = 4096);

// The host's up, non-loopback IPv4 networks that have a broadcast address.
std::vector<LocalNetwork> local_ipv4_networks();

// Probes every network's broadcast address and each `unicast` address `settings.probes` times,
// and collects the answers until `settings.listen_for` has passed. An answer counts only when it
// comes from the address it names, inside one of `networks` (or from a unicast address asked);
// each address once, in the order answered. `on_answer` sees each of them the moment it counts,
// so the caller can start on it while the listening goes on. Cancellable; never throws for a
// bad answer.
boost::asio::awaitable<std::vector<AnnouncedDevice>> listen_for_devices(
    std::vector<LocalNetwork> networks, std::vector<boost::asio::ip::address_v4> unicast,
    UdpDiscoverySettings settings = {}, std::function<void(const AnnouncedDevice&)> on_answer = {});

// Probes one address (as listen_for_devices does) and returns at its first answer, or absent
// once `settings.listen_for` has passed. Some plug firmware opens port 80 only after a probe.
boost::asio::awaitable<std::optional<AnnouncedDevice>>
probe_device(boost::asio::ip::address_v4 address, UdpDiscoverySettings settings = {});

} // namespace lumora
