/*
 * Answers UDP discovery probes for a simulated device. A receive loop on each bound socket passes
 * datagrams through the probe check, and a valid one starts a separate coroutine that waits out
 * the latency, asks the answer hook for a datagram and sends it. Replies leave from the unicast
 * socket even when the probe came by broadcast, so the client sees the device's own address as the
 * source. The loops and pending answers share ownership of the sockets and hooks, and closing the
 * sockets is what ends the loops.
 */
#include "udp_responder.hpp"

#include "simulator.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <stdexcept>

#ifndef _WIN32
#include <ifaddrs.h>
#include <netinet/in.h>
#endif

namespace lumora::sim {

namespace asio = boost::asio;
using asio::ip::udp;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::size_t header_size = 16;

// The broadcast address of the local network that holds `host`, if any.
std::optional<asio::ip::address_v4> broadcast_of(const asio::ip::address_v4& host) {
    std::optional<asio::ip::address_v4> found;
#ifndef _WIN32
    // Without this block, as on Windows, the result stays empty and the responder listens on its
    // unicast address only.
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return found;
    for (const auto* entry = list; entry && !found; entry = entry->ifa_next) {
        // getifaddrs may list interfaces with a null address, so that test must come before the
        // family is read.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_netmask)
            continue;
        const auto v4 = [](const sockaddr* a) {
            return ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr);
        };
        const std::uint32_t mask = v4(entry->ifa_netmask);
        if (v4(entry->ifa_addr) == host.to_uint() && (host.to_uint() >> 24) != 127)
            found = asio::ip::address_v4(host.to_uint() | ~mask);
    }
    ::freeifaddrs(list);
#endif
    return found;
}

} // namespace

// info must be a JSON object, because value() throws on other types; absent keys become empty
// strings.
Json discovery_answer_json(const DeviceConfig& config, const Json& info, std::uint16_t http_port) {
    const bool plug = !config.model.empty() && config.model.front() == 'P';
    const bool tpap = config.transport == "tpap";
    // setup_mode counts only in TPAP mode; with other transports the device still reports an
    // owner.
    const bool unowned = tpap && config.setup_mode;
    Json scheme;
    scheme["is_support_https"] = false;
    scheme["encrypt_type"] = tpap ? "TPAP" : config.transport == "passthrough" ? "AES" : "KLAP";
    scheme["http_port"] = http_port;
    scheme["lv"] = 2;
    Json result;
    result["device_id"] = info.value("device_id", "");
    result["owner"] = unowned ? "" : "00000000000000000000000000000000";
    result["device_type"] = plug ? "SMART.TAPOPLUG" : "SMART.TAPOBULB";
    // The model the device reports (a test may give it odd text), with the region suffix.
    const auto model = info.find("model");
    // A model that is missing or not a string falls back to the configured one, since
    // get<std::string>() would throw on it.
    const bool own_model = model != info.end() && model->is_string();
    result["device_model"] = (own_model ? model->get<std::string>() : config.model) + "(EU)";
    result["ip"] = info.value("ip", "");
    result["mac"] = info.value("mac", "");
    result["is_support_iot_cloud"] = true;
    result["obd_src"] = "tplink";
    result["factory_default"] = unowned;
    result["mgt_encrypt_schm"] = std::move(scheme);
    // Firmware that knows TPAP says which it prefers; in TPAP mode it describes its endpoints.
    if (tpap)
        result["tpap"] = tpap_object(config.setup_mode, http_port);
    // A device that can do TPAP but runs another transport reports tpap_preferred as false and has
    // no tpap object.
    if (tpap || config.tpap_capable) {
        result["tpap_preferred"] = tpap;
        result["protocol_version"] = 1;
    }
    Json answer;
    answer["error_code"] = 0;
    answer["result"] = std::move(result);
    return answer;
}

std::vector<std::uint8_t> discovery_answer_datagram(const Json& answer) {
    const auto text = answer.dump();
    std::vector<std::uint8_t> out(header_size + text.size(), 0);
    out[0] = 2;
    out[3] = 1;
    // The length is big-endian and leaves out the header: 300 bytes of JSON give 0x01, 0x2C in a
    // 316-byte datagram. Two bytes limit the text to 65535 bytes.
    out[4] = static_cast<std::uint8_t>(text.size() >> 8);
    out[5] = static_cast<std::uint8_t>(text.size());
    out[6] = 0x11;
    std::copy(text.begin(), text.end(), out.begin() + header_size);
    return out;
}

bool is_discovery_probe(const std::uint8_t* data, std::size_t size) {
    // The size test comes first so that the header bytes read here and below exist; a header
    // without payload is rejected.
    if (size <= header_size || data[0] != 2 || data[2] != 0 || data[3] != 1)
        return false;
    if ((static_cast<std::size_t>(data[4]) << 8 | data[5]) != size - header_size)
        return false;
    // With exceptions off, malformed JSON yields a discarded value, which fails is_object(). Each
    // contains() must precede its lookup, as operator[] on a const object requires the key to
    // exist.
    const auto payload = Json::parse(data + header_size, data + size, nullptr, false);
    return payload.is_object() && payload.contains("params") && payload["params"].is_object() &&
           payload["params"].contains("rsa_key") && payload["params"]["rsa_key"].is_string();
}

struct UdpResponder::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::io_context& io, UdpResponderHooks h)
        : unicast(io), broadcast(io), hooks(std::move(h)) {}

    udp::socket unicast;   // the device's own address; answers leave from here
    udp::socket broadcast; // the network's broadcasts, shared with the other devices on it
    UdpResponderHooks hooks;

    asio::awaitable<void> listen(udp::socket& socket) {
        auto self = shared_from_this();
        // Larger than any UDP payload, so a datagram is never cut short and its declared length
        // can be compared with the received size.
        std::vector<std::uint8_t> buffer(65536);
        for (;;) {
            udp::endpoint sender;
            boost::system::error_code ec;
            const auto size = co_await socket.async_receive_from(
                asio::buffer(buffer), sender, asio::redirect_error(asio::use_awaitable, ec));
            // Closing the socket aborts a pending receive; is_open() also catches a close that
            // came after the receive had completed. Other errors only skip the datagram.
            if (ec == asio::error::operation_aborted || !socket.is_open())
                co_return;
            if (ec || !is_discovery_probe(buffer.data(), size))
                continue;
            if (hooks.on_line)
                hooks.on_line("UDP probe from " + sender.address().to_string());
            // Run separately so that the latency of one answer doesn't hold up the next probe;
            // answers may therefore overlap.
            auto reply = answer(sender);
            asio::co_spawn(unicast.get_executor(), std::move(reply), asio::detached);
        }
    }

    asio::awaitable<void> answer(udp::endpoint to) {
        auto self = shared_from_this();
        asio::steady_timer wait(unicast.get_executor(),
                                hooks.latency ? hooks.latency() : std::chrono::milliseconds(0));
        co_await wait.async_wait(asio::use_awaitable);
        // Built after the wait, so it reflects the state at sending time. The local keeps the
        // bytes alive until the send completes, because asio::buffer only refers to them. A socket
        // closed meanwhile just sets ec, which is ignored.
        const auto datagram = hooks.answer();
        boost::system::error_code ec;
        co_await unicast.async_send_to(asio::buffer(datagram), to,
                                       asio::redirect_error(asio::use_awaitable, ec));
    }
};

UdpResponder::UdpResponder(asio::io_context& io, const std::string& host, std::uint16_t port,
                           UdpResponderHooks hooks)
    : impl_(std::make_shared<Impl>(io, std::move(hooks))) {
    const auto address = asio::ip::make_address_v4(host);
    boost::system::error_code ec;
    impl_->unicast.open(udp::v4());
    impl_->unicast.bind({address, port}, ec);
    if (ec)
        throw std::runtime_error("cannot bind UDP " + host + ":" + std::to_string(port) + ": " +
                                 ec.message());
    auto unicast_loop = impl_->listen(impl_->unicast);
    asio::co_spawn(io, std::move(unicast_loop), asio::detached);
    if (const auto broadcast = broadcast_of(address)) {
        impl_->broadcast.open(udp::v4());
        // Must be set before bind to let several devices share the broadcast address and port.
        // Failure of that bind is tolerated, and unicast probes are still answered.
        impl_->broadcast.set_option(asio::socket_base::reuse_address(true));
        impl_->broadcast.bind({*broadcast, port}, ec);
        if (!ec) {
            auto broadcast_loop = impl_->listen(impl_->broadcast);
            asio::co_spawn(io, std::move(broadcast_loop), asio::detached);
        }
    }
}

UdpResponder::~UdpResponder() {
    close();
}

// Can be called repeatedly, as the destructor does after an explicit close. The loops finish when
// the io_context next runs their aborted receives, and Impl lives until the last coroutine lets go
// of it.
void UdpResponder::close() {
    boost::system::error_code ignored;
    impl_->unicast.close(ignored);
    impl_->broadcast.close(ignored);
}

} // namespace lumora::sim
