#pragma once
// The one table of device models: what each model is and can do. The controller, discovery,
// the window and the simulator read it; adding a model is one row here (plus what the simulator
// reports for it). No Qt, no I/O.
#include "tapo/device_info.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumora {

enum class DeviceKind { bulb, plug };

struct DeviceModel {
    std::string_view name; // as the device reports it in get_device_info's `model`
    DeviceKind kind;
    bool color;                                           // hue and saturation
    std::optional<tapo::ColorTempRange> color_temp_range; // as the model reports it
    bool dimmable;
    bool energy_metering; // answers get_energy_usage
    tapo::Family family;  // the handle family the client asks for
};

// Every known model, bulbs first, in the order discovery tries their families.
std::span<const DeviceModel> device_models();

// The row of a reported model: upper case or not, with or without a " Series" or region suffix
// ("L530 Series", "P110(EU)"); null for a model the table does not know.
const DeviceModel* find_device_model(std::string_view reported_model);

// What one connected device can do. Kind follows the model (a model the table does not know is a
// plug when it begins with "P"); colour and colour temperature follow what the device reports,
// so a bulb whose firmware lacks them is not sent them.
struct DeviceAbilities {
    DeviceKind kind = DeviceKind::bulb;
    bool color = false;
    std::optional<tapo::ColorTempRange> color_temp_range; // only when settable
    bool dimmable = false;
    bool energy_metering = false;

    const char* device_type() const { return kind == DeviceKind::plug ? "plug" : "bulb"; }
};

DeviceKind kind_of_model(std::string_view reported_model);
DeviceAbilities abilities_of(const tapo::DeviceInfo& info);

} // namespace lumora
