/*
 * Maps the model text a device reports to a row of a fixed table, and derives from that row and
 * the reported values what the device can do. Lookups first reduce the text to its leading letters
 * and digits in upper case. A model without a row still gets a kind from its first letter, and a
 * bulb of that sort is judged by the values it reported.
 */
#include "devices/device_models.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace lumora {

namespace {

using tapo::ColorTempRange;
using tapo::Family;

// One row per model; a new model is one more row (and a simulator profile reads it too).
// clang-format off
constexpr std::array models{
    //          name    kind              color  colour temperature          dim    energy family
    DeviceModel{"L530", DeviceKind::bulb, true,  ColorTempRange{2500, 6500}, true,  false, Family::L530},
    DeviceModel{"L630", DeviceKind::bulb, true,  ColorTempRange{2200, 6500}, true,  false, Family::L630},
    DeviceModel{"L510", DeviceKind::bulb, false, ColorTempRange{2700, 2700}, true,  false, Family::L510},
    DeviceModel{"P110", DeviceKind::plug, false, std::nullopt,               false, true,  Family::P110},
    DeviceModel{"P100", DeviceKind::plug, false, std::nullopt,               false, false, Family::P100},
};
// clang-format on

char upper(char c) {
    // std::toupper is undefined for negative values other than EOF, which a plain char can hold,
    // hence the cast.
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// "l530 Series" -> "L530": the letters and digits before the first other character.
std::string base_name(std::string_view reported) {
    std::string name;
    for (char c : reported) {
        if (!std::isalnum(static_cast<unsigned char>(c)))
            break;
        name.push_back(upper(c));
    }
    return name;
}

} // namespace

std::span<const DeviceModel> device_models() {
    return models;
}

const DeviceModel* find_device_model(std::string_view reported_model) {
    const std::string name = base_name(reported_model);
    auto row = std::find_if(models.begin(), models.end(),
                            [&name](const DeviceModel& model) { return model.name == name; });
    return row == models.end() ? nullptr : &*row;
}

DeviceKind kind_of_model(std::string_view reported_model) {
    if (const DeviceModel* row = find_device_model(reported_model))
        return row->kind;
    const bool plug = !reported_model.empty() && upper(reported_model.front()) == 'P';
    return plug ? DeviceKind::plug : DeviceKind::bulb;
}

DeviceAbilities abilities_of(const tapo::DeviceInfo& info) {
    const DeviceModel* row = find_device_model(info.model);
    DeviceAbilities abilities;
    abilities.kind = kind_of_model(info.model);
    if (abilities.kind == DeviceKind::plug) {
        // An unknown plug has no row, so metering stays off. Returning here leaves colour, colour
        // temperature and dimming at their defaults, whatever the device reported.
        abilities.energy_metering = row && row->energy_metering;
        return abilities;
    }
    const bool reports_colour = info.hue && info.saturation;
    // For a known model both the report and the row must agree: an L510 that sends a hue still has
    // no colour, and neither has an L530 that sends none.
    abilities.color = reports_colour && (!row || row->color);
    if (info.color_temp_range && info.color_temp_range->settable())
        abilities.color_temp_range = info.color_temp_range;
    // Here the row decides alone when there is one, so a known bulb stays dimmable even if this
    // answer lacked a brightness.
    abilities.dimmable = row ? row->dimmable : info.brightness.has_value();
    return abilities;
}

} // namespace lumora
