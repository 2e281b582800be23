#pragma once
// What a simulated device reports and accepts, per model.
#include <nlohmann/json.hpp>
#include <string>

namespace lumora::sim {

struct Profile {
    bool plug = false;
    bool colour = false;
    int temp_min = 0; // colour-temperature range; equal bounds mean no colour temperature
    int temp_max = 0;
};

Profile profile_of(const std::string& model);

// A realistic get_device_info result (nickname and ssid base64, as devices send them).
nlohmann::ordered_json initial_device_info(const std::string& model, const std::string& ip,
                                           const std::string& mac, const std::string& nickname);

// The set_device_info rules: 0 when params are acceptable for the model, else -1008.
int check_set_device_info(const Profile& profile, const nlohmann::ordered_json& params);
void apply_set_device_info(nlohmann::ordered_json& info, const nlohmann::ordered_json& params);

// Answers to the read-only methods devices also offer; nullopt for an unknown method.
std::optional<nlohmann::ordered_json> read_only_method(const Profile& profile,
                                                       const nlohmann::ordered_json& info,
                                                       const std::string& method);

} // namespace lumora::sim
