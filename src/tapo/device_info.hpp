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

// What get_device_info reports, parsed leniently: a field the device does not report is null.
struct DeviceInfo {
    std::string model;
    std::string nickname; // decoded from base64
    bool device_on = false;
    std::optional<int> brightness;
    std::optional<int> color_temp;
    std::optional<int> hue;
    std::optional<int> saturation;
    std::optional<std::string> mac;
    std::optional<std::string> device_id;
    std::optional<std::string> hw_id;
    nlohmann::ordered_json raw; // the whole result, nickname and ssid decoded
};

} // namespace tapo
