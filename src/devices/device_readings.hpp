#pragma once
// What a device reports is untrusted: a broken or hostile device can send a brightness of 250, a
// negative power or a nickname that is not base64. These say which readings could be true; the
// window shows the others as unknown, and lumora-cli warns about them.
#include "tapo/device_info.hpp"

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace lumora {

// No Tapo plug is rated above 16 A at 240 V (3.84 kW); a reading above this is broken.
inline constexpr double max_plausible_power_w = 5000;
// That power for a whole day.
inline constexpr double max_plausible_energy_today_kwh = max_plausible_power_w * 24 / 1000;

bool brightness_plausible(int percent);  // 0-100
bool power_plausible(double watts);      // 0 up to max_plausible_power_w
bool energy_today_plausible(double kwh); // 0 up to max_plausible_energy_today_kwh
// 0 (the bulb is in colour mode) or inside the range the device reports; unchecked without one.
bool color_temp_plausible(int kelvin, const std::optional<tapo::ColorTempRange>& range);

// One reading that cannot be true: what it is ("brightness") and the value as sent ("250").
struct ImplausibleReading {
    std::string what;
    std::string value;
    friend bool operator==(const ImplausibleReading&, const ImplausibleReading&) = default;
};

// The implausible readings of a device's information and energy answer, in a fixed order.
std::vector<ImplausibleReading>
implausible_readings(const tapo::DeviceInfo& info, const std::optional<tapo::EnergyUsage>& energy);

// The name to show for a device: its nickname with bidirectional controls removed and control
// characters escaped, or "{model} {ip}" when the nickname could not be decoded.
std::string shown_nickname(const tapo::DeviceInfo& info, const std::string& ip);

// Logs each device's implausible readings (and an undecodable nickname) once per device and
// kind of reading, not at every status read. Safe to call from several threads.
class ReadingWarnings {
public:
    void note(const std::string& ip, const tapo::DeviceInfo& info,
              const std::optional<tapo::EnergyUsage>& energy = std::nullopt);

private:
    bool first_time(const std::string& ip, const std::string& what);

    std::mutex mutex_;
    std::set<std::pair<std::string, std::string>> logged_; // (address, kind of reading)
};

} // namespace lumora
