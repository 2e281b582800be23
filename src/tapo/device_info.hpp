#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tapo {

// The kind of device handle asked for. Any family's handle can talk to any device over the
// local protocol; the reported model says what the device really is.
enum class Family { L530, L630, L510, P110, P100 };

std::string_view to_string(Family family);

// A bulb's colour-temperature range in kelvin, as get_device_info reports it. Equal bounds (an
// L510's [2700,2700]) mean the bulb has no colour temperature to set.
struct ColorTempRange {
    int min = 0;
    int max = 0;
    bool settable() const { return min < max; }
    int clamp(int kelvin) const { return kelvin < min ? min : (kelvin > max ? max : kelvin); }
    friend bool operator==(const ColorTempRange&, const ColorTempRange&) = default;
};

// What get_device_info reports, parsed leniently: a field the device does not report is null.
struct DeviceInfo {
    std::string model;
    std::string nickname;             // decoded from base64; empty when it cannot be
    bool nickname_unreadable = false; // the device sent a nickname that is not base64
    bool device_on = false;
    std::optional<int> brightness;
    std::optional<int> color_temp;
    std::optional<int> hue;
    std::optional<int> saturation;
    std::optional<ColorTempRange> color_temp_range;
    std::optional<std::string> mac;
    std::optional<std::string> device_id;
    std::optional<std::string> hw_id;
    nlohmann::ordered_json raw; // the whole result, nickname and ssid decoded where they can be
};

// What get_energy_usage reports (metering plugs): the power now in milliwatts and today's energy
// in watt-hours; a field the device does not report is null.
struct EnergyUsage {
    std::optional<int> current_power_mw;
    std::optional<int> today_energy_wh;
};

} // namespace tapo
