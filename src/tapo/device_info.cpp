/*
 * Turns a device's JSON results into DeviceInfo and EnergyUsage, forgiving single fields but not a
 * result that is no object. The field helpers answer null for a missing, mistyped or unusable
 * value, so one bad field costs only itself. parse_device_info decodes the two base64 texts inside
 * the JSON first, then reads the fields from it and keeps that same JSON as raw.
 */
#include "tapo/device_info.hpp"

#include "tapo/crypto.hpp"
#include "tapo/device_info_parse.hpp"
#include "tapo/errors.hpp"

namespace tapo {

std::string_view to_string(Family family) {
    switch (family) {
    case Family::L530:
        return "L530";
    case Family::L630:
        return "L630";
    case Family::L510:
        return "L510";
    case Family::P110:
        return "P110";
    case Family::P100:
        return "P100";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "?";
}

namespace {

std::optional<int> int_field(const nlohmann::ordered_json& result, const char* key) {
    auto it = result.find(key);
    if (it == result.end() || !it->is_number_integer())
        return std::nullopt;
    // Read wide and checked before narrowing: 4294967296 becomes null, where a plain cast would
    // give 0.
    auto value = it->get<long long>();
    if (value < INT32_MIN || value > INT32_MAX)
        return std::nullopt;
    return static_cast<int>(value);
}

std::optional<std::string> text_field(const nlohmann::ordered_json& result, const char* key) {
    auto it = result.find(key);
    if (it == result.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// [min, max] with min <= max, else null.
std::optional<ColorTempRange> range_field(const nlohmann::ordered_json& result, const char* key) {
    auto it = result.find(key);
    if (it == result.end() || !it->is_array() || it->size() != 2)
        return std::nullopt;
    // Each bound is wrapped in a one-member object so that int_field's checks apply to it too.
    auto low = int_field(nlohmann::ordered_json{{"v", (*it)[0]}}, "v");
    auto high = int_field(nlohmann::ordered_json{{"v", (*it)[1]}}, "v");
    if (!low || !high || *low > *high)
        return std::nullopt;
    return ColorTempRange{*low, *high};
}

// Invalid UTF-8 becomes U+FFFD so the record can always be written as JSON later.
std::string valid_utf8(const std::string& text) {
    using Json = nlohmann::ordered_json;
    // dump's default handling throws on invalid UTF-8; parsing the text back strips the quotes and
    // escapes dump added.
    auto quoted = Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
    return Json::parse(quoted).get<std::string>();
}

// False, leaving the text as sent, when it is not base64.
bool decode_in_place(nlohmann::ordered_json& result, const char* key) {
    auto it = result.find(key);
    // Nothing to decode counts as success, so a missing nickname isn't flagged unreadable.
    if (it == result.end() || !it->is_string())
        return true;
    try {
        *it = valid_utf8(crypto::to_string(crypto::base64_decode(it->get<std::string>())));
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

} // namespace

DeviceInfo parse_device_info(nlohmann::ordered_json result) {
    if (!result.is_object())
        throw Error(Error::Kind::malformed, "the device information is not an object");
    const bool nickname_read = decode_in_place(result, "nickname");
    decode_in_place(result, "ssid");
    DeviceInfo info;
    info.model = text_field(result, "model").value_or("");
    info.nickname_unreadable = !nickname_read;
    if (nickname_read)
        info.nickname = text_field(result, "nickname").value_or("");
    auto on = result.find("device_on");
    // A missing or non-boolean value reads as off, even the number 1.
    info.device_on = on != result.end() && on->is_boolean() && on->get<bool>();
    info.brightness = int_field(result, "brightness");
    info.color_temp = int_field(result, "color_temp");
    info.hue = int_field(result, "hue");
    info.saturation = int_field(result, "saturation");
    info.color_temp_range = range_field(result, "color_temp_range");
    info.mac = text_field(result, "mac");
    info.device_id = text_field(result, "device_id");
    info.hw_id = text_field(result, "hw_id");
    // Moved last: the lookups above, and the iterator on, point into result.
    info.raw = std::move(result);
    return info;
}

EnergyUsage parse_energy_usage(const nlohmann::ordered_json& result) {
    if (!result.is_object())
        throw Error(Error::Kind::malformed, "the energy usage is not an object");
    // Positional: the order must match EnergyUsage's members.
    return EnergyUsage{int_field(result, "current_power"), int_field(result, "today_energy")};
}

} // namespace tapo
