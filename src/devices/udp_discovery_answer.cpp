// The probe and the answers of UDP discovery: bytes and JSON only, no sockets, so that a fuzz
// target can read answers without the coroutines of udp_discovery.cpp.
#include "devices/udp_discovery.hpp"
#include "tapo/json_parse.hpp"

#include <algorithm>
#include <boost/crc.hpp>
#include <nlohmann/json.hpp>
#include <regex>

namespace lumora {

namespace {

// Written into the probe's first byte and required in the first byte of an answer.
constexpr std::uint8_t protocol_version = 2;
constexpr std::uint16_t probe_op_code = 1;
constexpr std::uint8_t probe_flags = 0x11;
// Fills the CRC field while the checksum is computed, then gives way to the result.
constexpr std::uint32_t crc_placeholder = 0x5A6B7C8D;
constexpr int max_answer_depth = 6; // an answer nests three levels

// Big-endian: 0x012C is stored as 01 2C. `out` must already reach past `at + 1`, since nothing
// here grows it.
void put_u16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t value) {
    out[at] = static_cast<std::uint8_t>(value >> 8);
    out[at + 1] = static_cast<std::uint8_t>(value);
}

// Big-endian through shifts of 24, 16, 8 and 0: 0x11223344 is stored as 11 22 33 44.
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

// Null when the member is missing, not a string, empty or longer than `max_length`, so callers
// need one test for all of these. The pointer refers into `object` and is valid only while that
// lives unchanged.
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
    // A parenthesis in first place is kept too, so the result is not cut down to an empty model.
    if (open == std::string::npos || open == 0 || model.back() != ')') {
        return model;
    }
    return model.substr(0, open);
}

// The `tpap` object with `tpap_preferred` true decides for TPAP; without them a device that
// names TPAP still speaks KLAP (Third-Party Compatibility switched on, or firmware that
// announces more than it uses).
std::optional<tapo::TransportKind> announced_transport(const nlohmann::ordered_json& result,
                                                       const std::string& encrypt_type) {
    // Decided before the tpap members are looked at, so they have no influence on an AES device.
    if (encrypt_type == "AES") {
        return tapo::TransportKind::passthrough;
    }
    const auto preferred = result.find("tpap_preferred");
    // A member of the wrong type refuses the whole answer instead of counting as absent.
    if (preferred != result.end() && !preferred->is_boolean()) {
        return std::nullopt;
    }
    const auto tpap = result.find("tpap");
    if (tpap != result.end() && !tpap->is_object()) {
        return std::nullopt;
    }
    // Both members are needed, and the test for presence must come before get, which cannot read
    // the end iterator. A device naming "KLAP" also becomes TPAP when both are there.
    const bool wants_tpap =
        preferred != result.end() && preferred->get<bool>() && tpap != result.end();
    return wants_tpap ? tapo::TransportKind::tpap : tapo::TransportKind::klap;
}

std::optional<AnnouncedDevice> record_from(const nlohmann::ordered_json& answer) {
    // A missing error_code reads as -1 and so counts as a failure. The object test comes first
    // because value() throws on anything else.
    if (!answer.is_object() || answer.value("error_code", -1) != 0) {
        return std::nullopt;
    }
    const auto result = answer.find("result");
    if (result == answer.end() || !result->is_object()) {
        return std::nullopt;
    }
    // 15 and 17 are the lengths of the longest dotted IPv4 address and of a MAC address with
    // separators, so longer text never reaches the regular expressions.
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
    if (!encrypt_type ||
        (*encrypt_type != "KLAP" && *encrypt_type != "AES" && *encrypt_type != "TPAP")) {
        return std::nullopt; // a transport our client does not speak
    }
    const auto transport = announced_transport(*result, *encrypt_type);
    if (!transport) {
        return std::nullopt;
    }
    device.transport = *transport;
    // Optional: when absent, login_version stays empty. When present it must be usable, so 0, 10
    // or "2" in quotes refuses the whole answer.
    if (const auto lv = scheme->find("lv"); lv != scheme->end()) {
        if (!lv->is_number_integer() || lv->get<int>() < 1 || lv->get<int>() > 9) {
            return std::nullopt;
        }
        device.login_version = lv->get<int>();
    }
    if (const auto port = scheme->find("http_port"); port != scheme->end()) {
        // Checked before the narrowing to 16 bits, which would turn 65537 into port 1. Without the
        // member the record keeps port 80.
        if (!port->is_number_integer() || port->get<long long>() < 1 ||
            port->get<long long>() > 65535) {
            return std::nullopt;
        }
        device.http_port = static_cast<std::uint16_t>(port->get<int>());
    }
    return device;
}

} // namespace

std::uint32_t discovery_crc32(std::span<const std::uint8_t> data) {
    boost::crc_32_type crc;
    crc.process_bytes(data.data(), data.size());
    return crc.checksum();
}

std::vector<std::uint8_t> build_discovery_probe(std::string_view rsa_public_pem,
                                                std::uint32_t serial) {
    nlohmann::json payload;
    payload["params"]["rsa_key"] = std::string(rsa_public_pem);
    // The dump escapes the line breaks of the PEM text, so the length must be taken from this
    // string, not from the key.
    const auto text = payload.dump();
    std::vector<std::uint8_t> probe(discovery_header_size + text.size());
    probe[0] = protocol_version;
    probe[1] = 0;
    put_u16(probe, 2, probe_op_code);
    // Counts the payload without the header. The field has 16 bits, so the payload must stay below
    // 65536 bytes.
    put_u16(probe, 4, static_cast<std::uint16_t>(text.size()));
    probe[6] = probe_flags;
    probe[7] = 0;
    put_u32(probe, 8, serial);
    put_u32(probe, 12, crc_placeholder);
    std::copy(text.begin(), text.end(), probe.begin() + discovery_header_size);
    // Covers the header, with the placeholder in the CRC field, and the payload. It must stay the
    // last write: changing any other byte afterwards would make the checksum wrong.
    put_u32(probe, 12, discovery_crc32(probe));
    return probe;
}

std::optional<AnnouncedDevice> parse_discovery_answer(std::span<const std::uint8_t> datagram,
                                                      std::size_t max_size) {
    // The size test comes first, as it makes the fixed header positions readable. A bare header of
    // 16 bytes is refused too, since it carries no JSON.
    if (datagram.size() <= discovery_header_size || datagram.size() > max_size ||
        datagram[0] != protocol_version) {
        return std::nullopt;
    }
    // Bytes 01 F4 declare 500, so the datagram must be exactly 516 bytes long; a truncated or
    // padded one is refused.
    const std::size_t declared = static_cast<std::size_t>(datagram[4]) << 8 | datagram[5];
    if (declared != datagram.size() - discovery_header_size) {
        return std::nullopt;
    }
    const auto* body = reinterpret_cast<const char*>(datagram.data() + discovery_header_size);
    // The body has no terminating zero, so its length travels with the pointer.
    const auto json = parse_shallow_json({body, declared});
    if (!json) {
        return std::nullopt;
    }
    // The record copies its strings, so it stays valid after the parsed JSON and the datagram
    // buffer are gone.
    return record_from(*json);
}

} // namespace lumora
