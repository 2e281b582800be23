/*
 * Judges whether reported values can be true, picks a name to show, and logs bad readings once per
 * address and kind. implausible_readings applies the separate checks to the values that are
 * present and converts milliwatts and watt-hours to the units of the limits. ReadingWarnings::note
 * passes its findings through a locked set before logging, so repeated status reads stay quiet.
 */
#include "devices/device_readings.hpp"

#include "log/logging.hpp"

#include <spdlog/spdlog.h>

namespace lumora {

bool brightness_plausible(int percent) {
    return percent >= 0 && percent <= 100;
}

bool power_plausible(double watts) {
    // NaN fails both comparisons and so counts as implausible.
    return watts >= 0 && watts <= max_plausible_power_w;
}

bool energy_today_plausible(double kwh) {
    return kwh >= 0 && kwh <= max_plausible_energy_today_kwh;
}

bool color_temp_plausible(int kelvin, const std::optional<tapo::ColorTempRange>& range) {
    // With a range of 2500-6500, the values 0, 2500 and 6500 pass and 2400 fails.
    if (kelvin == 0 || !range)
        return true;
    return kelvin >= range->min && kelvin <= range->max;
}

std::vector<ImplausibleReading>
implausible_readings(const tapo::DeviceInfo& info, const std::optional<tapo::EnergyUsage>& energy) {
    std::vector<ImplausibleReading> found;
    if (info.brightness && !brightness_plausible(*info.brightness))
        found.push_back({"brightness", std::to_string(*info.brightness) + "%"});
    if (info.color_temp && !color_temp_plausible(*info.color_temp, info.color_temp_range)) {
        // The range is present here: color_temp_plausible returns false only when there is one.
        const auto& range = *info.color_temp_range;
        found.push_back({"colour temperature", std::to_string(*info.color_temp) + " K (range " +
                                                   std::to_string(range.min) + "-" +
                                                   std::to_string(range.max) + " K)"});
    }
    // 5000000 mW is 5000 W and still passes; one milliwatt more is listed.
    if (energy && energy->current_power_mw && !power_plausible(*energy->current_power_mw / 1000.0))
        found.push_back({"power", std::to_string(*energy->current_power_mw) + " mW"});
    if (energy && energy->today_energy_wh &&
        !energy_today_plausible(*energy->today_energy_wh / 1000.0))
        found.push_back({"energy today", std::to_string(*energy->today_energy_wh) + " Wh"});
    return found;
}

std::string shown_nickname(const tapo::DeviceInfo& info, const std::string& ip) {
    if (info.nickname_unreadable)
        return displayable_text(info.model) + " " + ip;
    return displayable_text(info.nickname);
}

bool ReadingWarnings::first_time(const std::string& ip, const std::string& what) {
    std::lock_guard lock(mutex_);
    // Testing and recording are one step under the lock, so of two threads with the same finding
    // just one logs it.
    return logged_.emplace(ip, what).second;
}

void ReadingWarnings::note(const std::string& ip, const tapo::DeviceInfo& info,
                           const std::optional<tapo::EnergyUsage>& energy) {
    // first_time records the pair as it asks, so it must come second: asked for a readable
    // nickname, it would use up the later warning.
    if (info.nickname_unreadable && first_time(ip, "nickname"))
        spdlog::warn("Device {} ({}) sent a nickname that is not base64: shown as {}", ip,
                     info.model, shown_nickname(info, ip));
    for (const auto& reading : implausible_readings(info, energy)) {
        // The key is the kind of reading, not its value, so a brightness of 250 followed by one of
        // 300 is logged once.
        if (first_time(ip, reading.what))
            spdlog::warn("Device {} ({}) reports an implausible {}: {} - taken as unknown", ip,
                         info.model, reading.what, reading.value);
    }
}

} // namespace lumora
