/*
 * Loads, writes and merges the JSON device records kept in one file. Loading turns a ConfigError
 * into an empty list, while the writing paths first re-read the file through existing_file, which
 * throws on damage, so a file that cannot be understood is not replaced. That re-read, the change
 * and the write run inside one with_file_lock call. save_saved_devices and merge_saved_devices
 * turn exceptions into a console line and false; write_saved_devices and update_saved_devices let
 * them reach the caller.
 */
#include "config/saved_devices.hpp"

#include "log/console.hpp"

#include <optional>
#include <set>
#include <stdexcept>
#include <string>

namespace lumora {
namespace fs = std::filesystem;

namespace {

std::vector<Json> object_records(const Json& list) {
    std::vector<Json> records;
    if (!list.is_array())
        return records;
    for (const auto& element : list)
        if (element.is_object())
            records.push_back(element);
    return records;
}

const Json* address_of(const Json& record) {
    if (!record.is_object())
        return nullptr;
    // The pointer aims into `record` itself, so it holds only while that record stays unchanged
    // and in place. A missing or non-string `ip` gives null.
    const auto it = record.find("ip");
    return it != record.end() && it->is_string() ? &*it : nullptr;
}

// The file as it stands, or nothing when there is none. A damaged file throws: writing over
// it would lose every record it still holds.
std::optional<Json> existing_file(const fs::path& path) {
    try {
        Json file = read_json_file(path);
        // A list member of another shape holds records this program cannot read back either.
        if (file.is_object() && file.contains("devices") && !file["devices"].is_array())
            throw ConfigError(ConfigError::Kind::malformed, "\"devices\" is not a list");
        return file;
    } catch (const ConfigError& e) {
        if (e.kind() == ConfigError::Kind::missing)
            return std::nullopt;
        throw ConfigError(e.kind(), std::string(e.what()) + "; the file is left as it is");
    }
}

// The file as the merge sees it: always an object whose `devices` is a list.
Json merge_base(const fs::path& filename) {
    Json file = existing_file(filename).value_or(Json::object());
    // A bare list passes existing_file's shape check, which looks at objects, and is wrapped here
    // so its records take part in the merge. A top-level scalar gives way to an empty object.
    if (file.is_array())
        return Json{{"devices", std::move(file)}};
    if (!file.is_object())
        file = Json::object();
    if (!file.contains("devices") || !file["devices"].is_array())
        file["devices"] = Json::array();
    return file;
}

// Merges under the file's lock (defined below, beside its caller).
void merge_into_file(const std::vector<Json>& records, const fs::path& filename);

std::string utf8(const fs::path& path) {
    const auto text = path.u8string();
    return {text.begin(), text.end()};
}

} // namespace

std::vector<Json> load_saved_devices(const fs::path& path) {
    Json file;
    try {
        file = read_json_file(path);
    } catch (const ConfigError& e) {
        if (e.kind() != ConfigError::Kind::missing)
            console_line(std::string("❌ Could not load device list: ") + e.what());
        return {};
    }
    if (file.is_array())
        return object_records(file);
    // A `devices` member that is not a list gives an empty result here, where existing_file throws
    // for the same file before a write.
    if (file.is_object() && file.contains("devices"))
        return object_records(file["devices"]);
    return {};
}

namespace {

// The file's other members stay, in their places, as in config.json; the older bare-list shape
// becomes an object.
void write_records_into(const fs::path& path, Json file, const std::vector<Json>& records) {
    if (!file.is_object())
        file = Json::object();
    // The reference points into `file`, so filling it edits the document written below. Emptying
    // the list first also drops old elements that were not objects.
    Json& devices = file["devices"];
    devices = Json::array();
    for (const auto& record : records)
        devices.push_back(record);
    write_json_file(path, file);
}

std::vector<Json> records_of(const Json& file) {
    if (file.is_array())
        return object_records(file);
    if (file.is_object() && file.contains("devices"))
        return object_records(file["devices"]);
    return {};
}

} // namespace

void write_saved_devices(const fs::path& path, const std::vector<Json>& records) {
    // Throws when the file is damaged.
    with_file_lock(path, [&] {
        write_records_into(path, existing_file(path).value_or(Json::object()), records);
    });
}

std::vector<Json> update_saved_devices(const fs::path& path,
                                       const std::function<bool(std::vector<Json>&)>& change) {
    std::vector<Json> records;
    with_file_lock(path, [&] {
        const auto file = existing_file(path);
        records = file ? records_of(*file) : std::vector<Json>{};
        // When `change` returns false nothing is written, but the vector it was given is still
        // returned, so it must report each edit it makes. If it throws, the file stays as it was.
        if (change(records))
            write_records_into(path, file.value_or(Json::object()), records);
    });
    return records;
}

bool save_saved_devices(const fs::path& path, const std::vector<Json>& records) {
    try {
        write_saved_devices(path, records);
        return true;
    } catch (const std::exception& e) {
        console_line(std::string("❌ Could not save device list: ") + e.what());
        return false;
    }
}

bool merge_saved_devices(const std::vector<Json>& records, const fs::path& filename) {
    if (records.empty()) {
        console_line("❌ No devices to save");
        return false;
    }
    try {
        // Addresses are checked before the lock is taken, so one bad record stops the whole merge
        // with the file untouched. merge_into_file relies on this and dereferences address_of
        // unchecked.
        for (const auto& record : records)
            if (!address_of(record))
                throw std::invalid_argument("a device record has no ip address");

        with_file_lock(filename, [&] { merge_into_file(records, filename); });
        // The count covers replaced records too: two replaced and one appended print 3.
        console_line("💾 Saved " + std::to_string(records.size()) + " devices to " + utf8(filename));
        return true;
    } catch (const std::exception& e) {
        console_line(std::string("❌ Save error: ") + e.what());
        return false;
    }
}

namespace {

void merge_into_file(const std::vector<Json>& records, const fs::path& filename) {
    {
        Json file = merge_base(filename);
        Json& saved = file["devices"];
        // Addresses known before the merge: two new records with one address are both kept.
        std::set<std::string> known;
        for (const auto& record : saved)
            if (const Json* ip = address_of(record))
                known.insert(ip->get<std::string>());

        // Example: the file holds A and B, and the records are A2 (address of A), then C and C2
        // (one new address). The list becomes A2, B, C, C2.
        for (const auto& record : records) {
            const auto& ip = address_of(record)->get_ref<const std::string&>();
            if (!known.contains(ip)) {
                saved.push_back(record);
                continue;
            }
            // The first match alone is replaced, so a list that already held an address twice
            // keeps its second record. Two given records with one known address land in the same
            // slot, and the later one stays.
            for (auto& existing : saved) {
                const Json* existing_ip = address_of(existing);
                if (existing_ip && *existing_ip == ip) {
                    existing = record;
                    break;
                }
            }
        }
        write_json_file(filename, file);
    }
}

} // namespace

} // namespace lumora
