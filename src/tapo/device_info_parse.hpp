#pragma once
#include "tapo/device_info.hpp"

namespace tapo {

// Reads get_device_info's result: nickname and ssid decoded from base64 (left as sent when they
// are not base64: a name is no reason to lose a device that answers), unreported or mistyped
// fields null.
DeviceInfo parse_device_info(nlohmann::ordered_json result);
// Reads get_energy_usage's result; Error(malformed) when it is not an object.
EnergyUsage parse_energy_usage(const nlohmann::ordered_json& result);

} // namespace tapo
