#include "devices/udp_discovery.hpp"

#include "tapo/crypto.hpp"
#include "tapo/json_parse.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <spdlog/spdlog.h>

#ifndef _WIN32
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#endif

namespace lumora {
namespace asio = boost::asio;
using asio::ip::address_v4;
using asio::ip::udp;

namespace {

constexpr std::uint8_t protocol_version = 2;
constexpr std::uint16_t probe_op_code = 1;
constexpr std::uint8_t probe_flags = 0x11;
constexpr std::uint32_t crc_placeholder = 0x5A6B7C8D;
constexpr int max_answer_depth = 6; // an answer nests three levels

void put_u16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t value) {
    out[at] = static_cast<std::uint8_t>(value >> 8);
    out[at + 1] = static_cast<std::uint8_t>(value);
}

void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    }
}

// Nesting deeper than an answer has is refused while reading.
std::optional<nlohmann::ordered_json> parse_shallow_json(std::string_view text) {
    try {
        return tapo::parse_json(text, max_answer_depth);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

const std::string* string_member(const nlohmann::ordered_json& object, const char* key,
                                 std::size_t max_length = 64) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty() ||
        it->get_ref<const std::string&>().size() > max_length) {
        return nullptr;
    }
    return &it->get_ref<const std::string&>();
}

bool is_dotted_ipv4(const std::string& text) {
    static const std::regex form(
        R"((25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])(\.(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])){3})");
    return std::regex_match(text, form);
}

bool is_mac(const std::string& text) {
    static const std::regex form(R"([0-9A-Fa-f]{2}([-:][0-9A-Fa-f]{2}){5})");
    return std::regex_match(text, form);
}

// "L530E(EU)" -> "L530E"; a model without a suffix is kept.
std::string without_region(const std::string& model) {
    const auto open = model.find('(');
    if (open == std::string::npos || open == 0 || model.back() != ')') {
        return model;
    }
    return model.substr(0, open);
}

std::optional<AnnouncedDevice> record_from(const nlohmann::ordered_json& answer) {
    if (!answer.is_object() || answer.value("error_code", -1) != 0) {
        return std::nullopt;
    }
    const auto result = answer.find("result");
    if (result == answer.end() || !result->is_object()) {
        return std::nullopt;
    }
    const auto* ip = string_member(*result, "ip", 15);
    const auto* mac = string_member(*result, "mac", 17);
    const auto* model = string_member(*result, "device_model");
    const auto* type = string_member(*result, "device_type");
    const auto scheme = result->find("mgt_encrypt_schm");
    if (!ip || !mac || !model || !type || !is_dotted_ipv4(*ip) || !is_mac(*mac) ||
        !type->starts_with("SMART.") || scheme == result->end() || !scheme->is_object()) {
        return std::nullopt;
    }
    AnnouncedDevice device;
    device.ip = *ip;
    device.mac = *mac;
    device.model = without_region(*model);
    device.device_type = *type;
    const auto* encrypt_type = string_member(*scheme, "encrypt_type");
    if (!encrypt_type || (*encrypt_type != "KLAP" && *encrypt_type != "AES")) {
        return std::nullopt; // a transport our client does not speak
    }
    device.transport =
        *encrypt_type == "KLAP" ? tapo::TransportKind::klap : tapo::TransportKind::passthrough;
    if (const auto lv = scheme->find("lv"); lv != scheme->end()) {
        if (!lv->is_number_integer() || lv->get<int>() < 1 || lv->get<int>() > 9) {
            return std::nullopt;
        }
        device.login_version = lv->get<int>();
    }
    if (const auto port = scheme->find("http_port"); port != scheme->end()) {
        if (!port->is_number_integer() || port->get<long long>() < 1 ||
            port->get<long long>() > 65535) {
            return std::nullopt;
        }
        device.http_port = static_cast<std::uint16_t>(port->get<int>());
    }
    return device;
}

const tapo::crypto::RsaKey& probe_key() {
    // The key only makes the probe what devices expect; nothing is ever decrypted with it.
    static const auto key = tapo::crypto::RsaKey::generate(1024);
    return key;
}

std::uint32_t random_serial() {
    static thread_local std::mt19937 random{std::random_device{}()};
    return static_cast<std::uint32_t>(random());
}

// Which probed place an answer from `source` may come from.
bool expected_source(const address_v4& source, const std::vector<LocalNetwork>& networks,
                     const std::vector<address_v4>& unicast) {
    return std::find(unicast.begin(), unicast.end(), source) != unicast.end() ||
           std::any_of(networks.begin(), networks.end(), [&](const LocalNetwork& network) {
               return network.contains(source) && source != network.address &&
                      source != network.broadcast;
           });
}

asio::awaitable<void> send_probes(udp::socket& socket, std::vector<udp::endpoint> targets,
                                  UdpDiscoverySettings settings) {
    const auto probe = build_discovery_probe(probe_key().public_pem(), random_serial());
    const auto interval = settings.listen_for / std::max(settings.probes, 1);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int round = 0; round < settings.probes; ++round) {
        for (const auto& target : targets) {
            boost::system::error_code ec;
            co_await socket.async_send_to(asio::buffer(probe), target,
                                          asio::redirect_error(asio::use_awaitable, ec));
            if (ec && round == 0) {
                spdlog::warn("UDP discovery: cannot send to {}: {}", target.address().to_string(),
                             ec.message());
            }
        }
        pause.expires_after(interval);
        co_await pause.async_wait(asio::use_awaitable);
    }
    // The last answers are still on their way; the caller's deadline ends the step.
    pause.expires_after(std::chrono::hours(1));
    co_await pause.async_wait(asio::use_awaitable);
}

asio::awaitable<void> receive_answers(udp::socket& socket,
                                      const std::vector<LocalNetwork>& networks,
                                      const std::vector<address_v4>& unicast,
                                      std::size_t max_answer_size,
                                      std::vector<AnnouncedDevice>& found) {
    // One byte more than allowed tells an oversized datagram from one that just fits.
    std::vector<std::uint8_t> buffer(max_answer_size + 1);
    std::set<std::string> seen;
    for (;;) {
        udp::endpoint sender;
        boost::system::error_code ec;
        const auto size = co_await socket.async_receive_from(
            asio::buffer(buffer), sender, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) {
            co_return;
        }
        if (ec || !sender.address().is_v4()) {
            continue; // e.g. an ICMP "port unreachable" from a unicast address
        }
        const auto source = sender.address().to_v4();
        auto device = parse_discovery_answer({buffer.data(), size}, max_answer_size);
        if (!device || device->ip != source.to_string() ||
            !expected_source(source, networks, unicast) || !seen.insert(device->ip).second) {
            continue;
        }
        found.push_back(std::move(*device));
    }
}

} // namespace

std::uint32_t discovery_crc32(std::span<const std::uint8_t> data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const auto byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

std::vector<std::uint8_t> build_discovery_probe(std::string_view rsa_public_pem,
                                                std::uint32_t serial) {
    nlohmann::json payload;
    payload["params"]["rsa_key"] = std::string(rsa_public_pem);
    const auto text = payload.dump();
    std::vector<std::uint8_t> probe(discovery_header_size + text.size());
    probe[0] = protocol_version;
    probe[1] = 0;
    put_u16(probe, 2, probe_op_code);
    put_u16(probe, 4, static_cast<std::uint16_t>(text.size()));
    probe[6] = probe_flags;
    probe[7] = 0;
    put_u32(probe, 8, serial);
    put_u32(probe, 12, crc_placeholder);
    std::copy(text.begin(), text.end(), probe.begin() + discovery_header_size);
    put_u32(probe, 12, discovery_crc32(probe));
    return probe;
}

std::optional<AnnouncedDevice> parse_discovery_answer(std::span<const std::uint8_t> datagram,
                                                      std::size_t max_size) {
    if (datagram.size() <= discovery_header_size || datagram.size() > max_size ||
        datagram[0] != protocol_version) {
        return std::nullopt;
    }
    const std::size_t declared = static_cast<std::size_t>(datagram[4]) << 8 | datagram[5];
    if (declared != datagram.size() - discovery_header_size) {
        return std::nullopt;
    }
    const auto* body = reinterpret_cast<const char*>(datagram.data() + discovery_header_size);
    const auto json = parse_shallow_json({body, declared});
    if (!json) {
        return std::nullopt;
    }
    return record_from(*json);
}

std::vector<LocalNetwork> local_ipv4_networks() {
    std::vector<LocalNetwork> networks;
#ifndef _WIN32
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        spdlog::error("Cannot list network interfaces");
        return networks;
    }
    for (const auto* entry = list; entry; entry = entry->ifa_next) {
        const bool usable = entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET &&
                            entry->ifa_netmask && (entry->ifa_flags & IFF_UP) &&
                            !(entry->ifa_flags & IFF_LOOPBACK) &&
                            (entry->ifa_flags & IFF_BROADCAST);
        if (!usable) {
            continue;
        }
        const auto v4 = [](const sockaddr* address) {
            return address_v4(
                ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
        };
        const auto address = v4(entry->ifa_addr);
        const auto netmask = v4(entry->ifa_netmask);
        // From the mask: an address added without "brd" reports none, yet the network has one.
        const address_v4 broadcast(address.to_uint() | ~netmask.to_uint());
        networks.push_back({entry->ifa_name, address, netmask, broadcast});
    }
    ::freeifaddrs(list);
#endif
    return networks;
}

asio::awaitable<std::vector<AnnouncedDevice>> listen_for_devices(std::vector<LocalNetwork> networks,
                                                                 std::vector<address_v4> unicast,
                                                                 UdpDiscoverySettings settings) {
    using namespace asio::experimental::awaitable_operators;
    std::vector<AnnouncedDevice> found;
    std::vector<udp::endpoint> targets;
    for (const auto& network : networks) {
        targets.emplace_back(network.broadcast, settings.port);
    }
    for (const auto& address : unicast) {
        targets.emplace_back(address, settings.port);
    }
    if (targets.empty()) {
        co_return found;
    }
    const auto executor = co_await asio::this_coro::executor;
    udp::socket socket(executor, udp::endpoint(udp::v4(), 0));
    socket.set_option(asio::socket_base::broadcast(true));
    asio::steady_timer deadline(executor, settings.listen_for);
    co_await (send_probes(socket, std::move(targets), settings) ||
              receive_answers(socket, networks, unicast, settings.max_answer_size, found) ||
              deadline.async_wait(asio::use_awaitable));
    co_return found;
}

} // namespace lumora
