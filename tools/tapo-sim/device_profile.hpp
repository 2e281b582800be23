#pragma once
// What a simulated device reports and accepts, per model; the abilities come from the table of
// device models, so a model added there is simulated too.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace lumora::sim {

struct Profile {
    bool plug = false;
    bool colour = false;
    int temp_min = 0; // colour-temperature range; equal bounds mean no colour temperature
    int temp_max = 0;
    bool energy = false; // answers get_energy_usage and get_current_power
};

// Throws std::invalid_argument for a model the table does not know.
Profile profile_of(const std::string& model);

// What a metering plug draws while on, and has used today.
struct EnergyReading {
    int current_power_mw = 12300;
    int today_energy_wh = 420;
};

// A realistic get_device_info result (nickname and ssid base64, as devices send them).
nlohmann::ordered_json initial_device_info(const std::string& model, const std::string& ip,
                                           const std::string& mac, const std::string& nickname);

// The set_device_info rules: 0 when params are acceptable for the model, else -1008.
int check_set_device_info(const Profile& profile, const nlohmann::ordered_json& params);
void apply_set_device_info(nlohmann::ordered_json& info, const nlohmann::ordered_json& params);

// Answers to the read-only methods devices also offer; nullopt for an unknown method.
std::optional<nlohmann::ordered_json> read_only_method(const Profile& profile,
                                                       const nlohmann::ordered_json& info,
                                                       const std::string& method,
                                                       const EnergyReading& energy = {});

} // namespace lumora::sim
