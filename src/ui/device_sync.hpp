#pragma once
// Keeping the device manager's saved list and config.json's three parallel device lists in
// step. Pure file logic (no widgets): DeviceManagerWindow calls these on its UI thread.
#include "config/config_file.hpp"

#include <filesystem>
#include <vector>

namespace lumora {

// Adds or updates config.json entries for saved-device records (`ip`, `nickname`, `model`,
// `mac`): a record with a MAC address is matched by MAC, one without by address. Writes the
// file only when something changed. Failures are logged and leave the file untouched.
void add_to_main_config(const std::filesystem::path& config_path, const std::vector<Json>& devices);

// Removes the first entry with the record's address from all three lists. Failures are logged.
void remove_from_main_config(const std::filesystem::path& config_path, const Json& device);

// Makes `saved_devices` hold exactly the configured addresses: placeholders for configured
// addresses without a record (after the existing records, in configuration order), records
// whose address is no longer configured removed. Writes `saved_path` only when the list changed.
// On failure (logged) `saved_devices` keeps its state from before the call.
void sync_saved_with_config(const std::filesystem::path& config_path,
                            const std::filesystem::path& saved_path,
                            std::vector<Json>& saved_devices);

// The record that stands for a configured entry nobody has scanned: a colour bulb "L530".
Json placeholder_record(const std::string& ip, const std::string& nickname);

// "{nickname} ({model})" read back: the text before the first " (", or the whole name.
std::string nickname_from_display_name(const std::string& display_name);

} // namespace lumora
