/*
 * Defines how a simulated Tapo device describes itself and reacts to requests. The model name is
 * looked up once to give a Profile, and the later branches on plug, colour, temperature range and
 * metering use that Profile. The device's state is a JSON object that the caller holds: it is
 * built here, read by the query methods and changed by the set functions. New settings must pass
 * check_set_device_info before apply_set_device_info, which stores values without testing them.
 */
#include "device_profile.hpp"

#include "devices/device_models.hpp"
#include "tapo/crypto.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace lumora::sim {

using Json = nlohmann::ordered_json;
namespace crypto = tapo::crypto;

namespace {

// The lambda takes unsigned char because toupper is undefined for negative char values.
std::string upper_hex(const crypto::Bytes& bytes) {
    std::string hex = crypto::to_hex(bytes);
    std::transform(hex.begin(), hex.end(), hex.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return hex;
}

std::string b64(const std::string& text) {
    return crypto::base64_encode(crypto::to_bytes(text));
}

// The JSON type counts, not just the value: 5.0 is stored as a float and is refused even where 5
// would pass.
bool is_int_in(const Json& v, long long lo, long long hi) {
    if (!v.is_number_integer())
        return false;
    auto n = v.get<long long>();
    return n >= lo && n <= hi;
}

// Sixteen ids are common to all models, and the kind adds the rest: a plug lists 20, a white bulb
// 22 and a colour bulb 25. Colour is looked at only for bulbs.
Json components(const Profile& p) {
    std::vector<std::string> ids = {
        "device",        "firmware",       "quick_setup", "inherit",
        "time",          "wireless",       "schedule",    "countdown",
        "antitheft",     "account",        "synchronize", "sunrise_sunset",
        "cloud_connect", "default_states", "iot_cloud",   "localSmart"};
    if (p.plug) {
        for (const char* id : {"led", "auto_off", "energy_monitoring", "power_protection"})
            ids.emplace_back(id);
    } else {
        for (const char* id : {"preset", "brightness", "auto_light", "on_off_gradually",
                               "device_local_time", "bulb_quick_control"})
            ids.emplace_back(id);
        if (p.colour)
            for (const char* id : {"color", "color_temperature", "light_effect"})
                ids.emplace_back(id);
    }
    Json list = Json::array();
    for (const auto& id : ids)
        list.push_back(Json{{"id", id}, {"ver_code", 1}});
    return Json{{"component_list", list}};
}

} // namespace

// Throws invalid_argument for a model that is not in the table, so initial_device_info fails the
// same way.
Profile profile_of(const std::string& model) {
    const DeviceModel* row = find_device_model(model);
    if (row == nullptr)
        throw std::invalid_argument("unknown model " + model);
    // A model without a range gets the default bounds. For a plug they are never read: its device
    // information leaves them out, and setting color_temp on it is refused.
    const auto range = row->color_temp_range.value_or(tapo::ColorTempRange{});
    // Filled by position, so the order here must follow the order of Profile's members.
    return {row->kind == DeviceKind::plug, row->color, range.min, range.max, row->energy_metering};
}

Json initial_device_info(const std::string& model, const std::string& ip, const std::string& mac,
                         const std::string& nickname) {
    const Profile p = profile_of(model);
    Json info;
    // Derived from mac and model, so a device keeps its id from run to run and two devices of one
    // model differ by their mac. hw_id and oem_id below depend on the model alone; their prefixes
    // keep the two apart.
    info["device_id"] = upper_hex(crypto::sha1(crypto::to_bytes(mac + model)));
    info["fw_ver"] = p.plug ? "1.2.3 Build 230425 Rel.142542" : "1.1.6 Build 240130 Rel.173828";
    info["hw_ver"] = p.plug ? "1.0" : "3.0";
    info["type"] = p.plug ? "SMART.TAPOPLUG" : "SMART.TAPOBULB";
    info["model"] = model;
    info["mac"] = mac;
    info["hw_id"] = upper_hex(crypto::md5(crypto::to_bytes("hw" + model)));
    // 32 characters, the length of an MD5 digest in hex like the ids around it.
    info["fw_id"] = std::string(32, '0');
    info["oem_id"] = upper_hex(crypto::md5(crypto::to_bytes("oem" + model)));
    info["ip"] = ip;
    info["time_diff"] = 60;
    info["ssid"] = b64("Lumora-Lab");
    info["rssi"] = -52;
    info["signal_level"] = 2;
    info["latitude"] = 405633;
    info["longitude"] = 290064;
    info["lang"] = "en_US";
    info["avatar"] = p.plug ? "plug" : "bulb";
    info["region"] = "Europe/Berlin";
    info["specs"] = "";
    // Stored as base64, the form check_set_device_info demands for a new nickname; a plain name
    // would reach clients as unreadable.
    info["nickname"] = b64(nickname);
    info["has_set_location_info"] = true;
    info["device_on"] = false;
    info["overheated"] = false;
    if (p.plug) {
        info["on_time"] = 0;
        info["default_states"] = Json{{"type", "last_states"}, {"state", Json::object()}};
        if (p.energy) {
            info["auto_off_status"] = "off";
            info["auto_off_remain_time"] = 0;
            info["power_protection_status"] = "normal";
            info["overcurrent_status"] = "normal";
            info["overheat_status"] = "normal";
            info["charging_status"] = "normal";
        }
        // Plugs end here, so the brightness and colour fields below exist only on bulbs.
        return info;
    }
    info["brightness"] = 100;
    info["color_temp_range"] = Json::array({p.temp_min, p.temp_max});
    if (p.colour) {
        info["hue"] = 0;
        info["saturation"] = 100;
        info["color_temp"] = 2700;
        info["dynamic_light_effect_enable"] = false;
        info["default_states"] =
            Json{{"re_power_type", "always_on"},
                 {"type", "last_states"},
                 {"state",
                  {{"brightness", 100}, {"color_temp", 2700}, {"hue", 0}, {"saturation", 100}}}};
    } else {
        // A white bulb starts without hue, saturation or color_temp; the last of these appears
        // once apply_set_device_info stores one.
        info["music_rhythm_enable"] = false;
        info["music_rhythm_mode"] = "single_lamp";
        info["default_states"] = Json{{"re_power_type", "always_on"},
                                      {"brightness", {{"type", "last_states"}, {"value", 100}}}};
    }
    return info;
}

// Returns 0 when all values are acceptable, otherwise the error code at the first bad one. It
// changes nothing, so a request with one bad value can be refused as a whole. Unknown keys are
// passed over, and an empty object is valid.
int check_set_device_info(const Profile& p, const Json& params) {
    constexpr int invalid = -1008;
    if (!params.is_object())
        return invalid;
    for (const auto& [key, value] : params.items()) {
        if (key == "device_on") {
            if (!value.is_boolean())
                return invalid;
        } else if (key == "nickname") {
            if (!value.is_string())
                return invalid;
            try {
                // Decoded only to see whether it throws; the result is dropped and the text is
                // stored as sent.
                crypto::base64_decode(value.get<std::string>());
            } catch (const std::invalid_argument&) {
                return invalid;
            }
        } else if (key == "brightness") {
            if (p.plug || !is_int_in(value, 1, 100))
                return invalid;
        } else if (key == "hue") {
            if (!p.colour || !is_int_in(value, 0, 360))
                return invalid;
        } else if (key == "saturation") {
            if (!p.colour || !is_int_in(value, 0, 100))
                return invalid;
        } else if (key == "color_temp") {
            if (p.plug || !value.is_number_integer())
                return invalid;
            auto k = value.get<long long>();
            // A colour bulb takes 0 besides its range. With bounds of 2500 and 6500, 0 and 2500
            // pass and 2400 is refused; a white bulb with those bounds refuses 0 as well.
            bool colour_mode = p.colour && k == 0;
            if (!colour_mode && (k < p.temp_min || k > p.temp_max))
                return invalid;
        }
    }
    return 0;
}

// Copies just the six keys that the check knows, so unknown ones never enter the device's state. A
// key that info lacks is added.
void apply_set_device_info(Json& info, const Json& params) {
    for (const auto& [key, value] : params.items())
        if (key == "device_on" || key == "nickname" || key == "brightness" || key == "hue" ||
            key == "saturation" || key == "color_temp")
            info[key] = value;
    // Only plugs carry on_time, hence the first test. Switching off resets it; a request without
    // device_on leaves it alone. get<bool>() throws on another type, so it relies on the earlier
    // check.
    if (info.contains("on_time") && params.contains("device_on") && !info["device_on"].get<bool>())
        info["on_time"] = 0;
}

// nullopt means the method is not answered here, which includes the two energy methods on a device
// without metering.
std::optional<Json> read_only_method(const Profile& p, const Json& info, const std::string& method,
                                     const EnergyReading& energy) {
    if (method == "get_device_info")
        return info;
    if (method == "component_nego")
        return components(p);
    if (method == "get_device_time")
        return Json{{"timestamp", 1708652415}, {"time_diff", 60}, {"region", "Europe/Berlin"}};
    if (method == "get_connect_cloud_state")
        return Json{{"status", 0}};
    if (method == "get_device_usage") {
        Json usage{{"today", 12}, {"past7", 340}, {"past30", 1500}};
        return Json{{"time_usage", usage}, {"power_usage", usage}, {"saved_power", usage}};
    }
    if (p.energy) {
        // A plug that is off draws nothing. get_current_power answers in watts,
        // get_energy_usage in milliwatts and watt-hours.
        const int power_mw = info.value("device_on", false) ? energy.current_power_mw : 0;
        // Integer division drops the fraction: 1999 mW is answered as 1 W.
        if (method == "get_current_power")
            return Json{{"current_power", power_mw / 1000}};
        // The month is derived as twenty times today's energy, so 500 Wh today gives 10000.
        if (method == "get_energy_usage")
            return Json{{"today_runtime", 60},
                        {"month_runtime", 1200},
                        {"today_energy", energy.today_energy_wh},
                        {"month_energy", energy.today_energy_wh * 20},
                        {"current_power", power_mw},
                        {"local_time", "2024-02-23 01:40:15"}};
    }
    return std::nullopt;
}

} // namespace lumora::sim
