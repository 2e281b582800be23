#pragma once
// Keeping the device manager's saved list and config.json's three parallel device lists in
// step. Pure file logic (no widgets): DeviceManagerWindow calls these on its UI thread.
#include "config/config_file.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumora {

// What one update did to config.json; the manager confirms a change only once it is written.
struct ConfigUpdate {
    enum class Outcome { written, unchanged, failed };
    Outcome outcome = Outcome::unchanged;
    std::string error; // why it failed

    bool failed() const { return outcome == Outcome::failed; }
};

// Adds or updates config.json entries for saved-device records (`ip`, `nickname`, `model`,
// `mac`): a record with a MAC address is matched by MAC, then by address (so a configured
// address gets its name and MAC instead of a second entry), one without MAC by address. Writes
// the file only when something changed. Failures are logged and leave the file untouched.
ConfigUpdate add_to_main_config(const std::filesystem::path& config_path,
                                const std::vector<Json>& devices);

// Removes every entry with the record's address from all three lists, so a deleted device
// cannot come back through a second entry. Failures are logged.
ConfigUpdate remove_from_main_config(const std::filesystem::path& config_path, const Json& device);

// Makes `saved_devices` hold exactly the configured addresses: placeholders for configured
// addresses without a record (after the existing records, in configuration order), records
// whose address is no longer configured removed. Writes `saved_path` only when the list changed.
// On failure (logged) `saved_devices` keeps its state from before the call. Gives the reason
// when the changed list could not be written (the list in memory keeps the change).
std::optional<std::string> sync_saved_with_config(const std::filesystem::path& config_path,
                                                  const std::filesystem::path& saved_path,
                                                  std::vector<Json>& saved_devices);

// Writes the saved list (saved_devices.json's own rules: a damaged file is never written over).
// Gives the reason on failure, printed as "❌ Could not save device list: {e}" and logged.
std::optional<std::string> write_saved_list(const std::filesystem::path& saved_path,
                                            const std::vector<Json>& saved_devices);

// The record that stands for a configured entry nobody has scanned: a colour bulb "L530".
Json placeholder_record(const std::string& ip, const std::string& nickname);

// "{nickname} ({model})" read back: the text before the first " (", or the whole name.
std::string nickname_from_display_name(const std::string& display_name);

} // namespace lumora
