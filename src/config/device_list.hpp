#pragma once
// The user's device list: config.json's device_ips, device_names, device_macs and
// removed_device_macs, and the records of saved_devices.json. A device is known by its MAC where
// one is known, then by its address, by its name last; every caller matches devices here.
// Every change is a read-modify-write of the file as it stands on disk, under its lock
// (with_file_lock), and a file is written only when something changed.
#include "config/config_file.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumora {

// A MAC for comparing: its hex digits in lower case ("50-91-E3-0A" and "50:91:e3:0a" agree).
// Stored MACs keep the form they were written in.
std::string mac_key(std::string_view mac);
// Both known (non-empty) and the same device.
bool same_mac(const std::optional<std::string>& a, const std::optional<std::string>& b);

// One entry of config.json's configured list. device_ips fixes the entries and their order.
struct ConfiguredDevice {
    std::string ip;
    std::optional<std::string> name; // absent where device_names is short
    std::optional<std::string> mac;  // absent where device_macs is short or holds null
};

// The configured entries of a config.json object (a non-string address reads as "").
std::vector<ConfiguredDevice> configured_devices(const Json& config);
// The entries' addresses, and device_names as written (it may be shorter: each reader names the
// rest its own way).
std::vector<std::string> configured_ips(const Json& config);
std::vector<std::string> configured_names(const Json& config);
// config.json's removed_device_macs: the devices the user deleted, which nothing adds back on
// its own.
std::vector<std::string> removed_device_macs(const Json& config);

// config.json's device_aliases: the names the user gave devices in this program, keyed by the
// device's MAC (its hex digits) or, for a device without one, its address. They are shown in
// place of the device's own nickname, which stays on the device.
std::optional<std::string> device_alias(const Json& config, const std::string& ip,
                                        const std::optional<std::string>& mac);

// "{nickname} ({model})", the form of the names the program writes.
std::string display_name_of(const Json& record);
// "{nickname} ({model})" read back: the text before the first " (", or the whole name.
std::string nickname_from_display_name(const std::string& display_name);

// The record that stands for a configured entry nobody has identified: a colour bulb "L530".
Json placeholder_record(const std::string& ip, const std::string& nickname);
bool is_placeholder(const Json& record);

// ----------------------------------------------------------------- start-up

// A device a scan found: its saved-file record (ip, nickname, model, mac, ...), and whether its
// session proved the user's account (only such a device changes the list on its own).
struct FoundDevice {
    Json record;
    bool proved_account = true;
};

// What the start-up changed, for its console lines.
struct ListChange {
    enum class Kind { moved, added, dropped };
    Kind kind;
    std::string name;   // the entry's name (moved, dropped) or the new entry's (added)
    std::string old_ip; // moved: where the entry was
    std::string ip;
};

// Brings config.json's entries in line with what the start-up's scan found. Each found device
// that proved the account serves one entry: the entry with its MAC, else the one at its address,
// else the one with its name (no MAC contradicting). A served entry keeps its name, takes the
// device's address (an address move) and its MAC where it had none; an entry left at an address
// that now belongs to another configured device was a second entry for it and goes. A device
// that serves no entry joins the list unless the user deleted it (removed_device_macs) or its
// address is listed. Throws ConfigError when config.json cannot be read or written; returns the
// changes and whether the file was written (a MAC filled in is a change without a line). Then
// stores the records of the devices it placed into
// saved_devices.json (a placeholder is replaced, keeping its name); a failure there is logged.
struct FoundMerge {
    std::vector<ListChange> changes;
    bool written = false;
};
FoundMerge merge_found_devices(const std::filesystem::path& config_path,
                               const std::filesystem::path& saved_path,
                               const std::vector<FoundDevice>& found);

// ----------------------------------------------------------------- device manager

// What one update did to config.json; the manager confirms a change only once it is written.
struct ConfigUpdate {
    enum class Outcome { written, unchanged, failed };
    Outcome outcome = Outcome::unchanged;
    std::string error; // why it failed

    bool failed() const { return outcome == Outcome::failed; }
};

// Devices the user added (picked from a scan, tested and added by hand): each one updates the
// entry that is it (MAC, then address; its name kept, its address and MAC taken) or is
// appended; its MAC leaves removed_device_macs. Records need `ip`, `nickname` and `model`.
// Failures are logged ("❌ Config update error: {e}") and leave the file untouched.
ConfigUpdate add_to_main_config(const std::filesystem::path& config_path,
                                const std::vector<Json>& devices);

// Removes every entry that is the record's device (its MAC, or its address without a
// contradicting MAC) and remembers the device's MAC in removed_device_macs. Failures are logged
// ("❌ Config removal error: {e}").
ConfigUpdate remove_from_main_config(const std::filesystem::path& config_path, const Json& device);

// The outcome of a change of saved_devices.json: the records as the file now holds them, or,
// when the file is damaged (it is never written over), the same change applied to the list the
// caller had, with the reason.
struct SavedUpdate {
    std::vector<Json> records;
    std::optional<std::string> error;      // the saved list could not be written
    std::optional<std::string> sync_error; // a sync that could not run (it changed nothing)
};

// Makes the saved records hold exactly the configured entries (read from config.json now):
// each entry keeps the record that is its device (MAC, then address), which follows its address;
// entries without one get a placeholder (after the existing records, in configuration order);
// records that are no entry's go. Failures reading config.json are logged ("❌ Main config sync
// error: {e}"), change nothing and come back as `sync_error`.
SavedUpdate sync_saved_with_config(const std::filesystem::path& config_path,
                                   const std::filesystem::path& saved_path,
                                   std::vector<Json> known);

// The position of the saved record of the device (its MAC, else its address).
std::optional<std::size_t> find_saved_record(const std::vector<Json>& saved, const Json& device);

// Stores the records of devices the user added: a saved record of the same device is kept (its
// address and missing MAC updated), a placeholder replaced by the device's record, any other
// appended.
SavedUpdate store_added_records(const std::filesystem::path& saved_path,
                                const std::vector<Json>& records, std::vector<Json> known);

// Replaces placeholder records of these devices (found by a scan, a test or the main window's
// connection) with the devices' own records, keeping the placeholders' names. Other records are
// left alone. Gives the records afterwards; a damaged or unwritable file is logged.
SavedUpdate refresh_placeholders(const std::filesystem::path& saved_path,
                                 const std::vector<Json>& records, std::vector<Json> known = {});

// A rename by the user: the entry that is the record's device gets "{name} ({model})" in
// device_names and `name` as its alias (device_aliases). Failures are logged ("❌ Config update
// error: {e}") and leave the file untouched.
ConfigUpdate rename_in_main_config(const std::filesystem::path& config_path, const Json& device,
                                   const std::string& name);

// Removes the saved records of the device (as remove_from_main_config matches it).
SavedUpdate remove_saved_record(const std::filesystem::path& saved_path, const Json& device,
                                std::vector<Json> known);

// Renames the saved record of the device (its MAC, else its address).
SavedUpdate rename_saved_record(const std::filesystem::path& saved_path, const Json& device,
                                const std::string& nickname, std::vector<Json> known);

} // namespace lumora
