#pragma once
// saved_devices.json: the device manager's list of device records. Records stay JSON objects
// here; placeholder records lack some fields, and unknown fields survive.
#include "config/config_file.hpp"

#include <filesystem>
#include <functional>
#include <vector>

namespace lumora {

// The saved records: the `devices` list of the object shape, or the older bare list. Anything
// else gives an empty list (elements that are not objects are skipped). A missing file is
// silent; an unreadable or malformed one prints "❌ Could not load device list: {e}".
std::vector<Json> load_saved_devices(const std::filesystem::path& path);

// Writes the records as `devices` atomically; the file's other top-level members stay, in
// their order. An existing file that cannot be read or parsed is
// never overwritten: it may hold the only copy of the user's devices. Throws ConfigError when
// the file is damaged or the write failed.
void write_saved_devices(const std::filesystem::path& path, const std::vector<Json>& records);

// Read-modify-write of the saved records under the file's lock (with_file_lock): `change` edits
// the records as the file holds them now and returns whether it changed them; only then is the
// file written (as write_saved_devices does). Gives the records as they stand afterwards. A
// missing file starts empty; a damaged one throws ConfigError and is left as it is.
std::vector<Json> update_saved_devices(const std::filesystem::path& path,
                                       const std::function<bool(std::vector<Json>&)>& change);

// write_saved_devices that prints "❌ Could not save device list: {e}" and returns false on
// failure.
bool save_saved_devices(const std::filesystem::path& path, const std::vector<Json>& records);

// Merges records into the file by address: a record whose `ip` was saved before the merge
// replaces the first saved record with that address in place; any other is appended. Other
// top-level members survive. A damaged file (unreadable, not JSON) is left as it is. Prints the
// outcome; false when nothing was given, the file is damaged or the write failed.
bool merge_saved_devices(const std::vector<Json>& records, const std::filesystem::path& filename);

} // namespace lumora
