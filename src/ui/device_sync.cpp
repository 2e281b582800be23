/*
 * Keeps two descriptions of the same devices in step: config.json, where device_ips, device_names
 * and device_macs belong together by position, and the saved list of whole records. Adding works
 * on copies of the three lists and puts them back only after the last record, while the sync edits
 * a copy of the saved list, so an exception on the way leaves the original data as it was. Adding
 * identifies a device by its MAC first; removal and sync go by the address alone. The functions
 * that touch files catch exceptions themselves and hand back an outcome or a reason.
 */
#include "ui/device_sync.hpp"

#include "config/saved_devices.hpp"
#include "log/console.hpp"
#include "log/logging.hpp"

#include <algorithm>
#include <spdlog/spdlog.h>
#include <stdexcept>
#include <string>

namespace lumora {
namespace fs = std::filesystem;

namespace {

// The list under `key` as JSON (so elements we do not touch are written back exactly).
Json list_member(const Json& config, const char* key) {
    // A missing key or a value that is not an array counts as an empty list. The result is a copy,
    // so editing it does not touch the config.
    const auto it = config.find(key);
    return it != config.end() && it->is_array() ? *it : Json::array();
}

// Throwing here ends the whole add, remove or sync in the caller's catch block, so no half-read
// record gets into a list. An empty string passes.
std::string required_string(const Json& record, const char* field) {
    const auto it = record.find(field);
    if (it == record.end() || !it->is_string())
        throw std::runtime_error(std::string("device record has no '") + field + "'");
    return it->get<std::string>();
}

// Missing, null, non-string and empty values all count as having no MAC, which sends the record to
// the by-address branch of add_one.
bool has_mac(const Json& record) {
    const auto it = record.find("mac");
    return it != record.end() && it->is_string() && !it->get<std::string>().empty();
}

// Elements that are not strings never match but still count, so the result is a valid index into
// the parallel lists too.
std::optional<std::size_t> first_position(const Json& list, const std::string& value) {
    for (std::size_t p = 0; p < list.size(); ++p)
        if (list[p].is_string() && list[p] == value)
            return p;
    return std::nullopt;
}

bool holds_string(const Json& list, const std::string& value) {
    return first_position(list, value).has_value();
}

// Null and empty entries stand for devices without a known MAC and must not match each other.
std::optional<std::size_t> first_mac_position(const Json& macs, const std::string& mac) {
    for (std::size_t p = 0; p < macs.size(); ++p) {
        const auto& entry = macs[p];
        if (entry.is_string() && !entry.get<std::string>().empty() && entry == mac)
            return p;
    }
    return std::nullopt;
}

// An element that is not a string comes back as its JSON text, so null gives "null"; a position
// past the end throws.
std::string text_at(const Json& list, std::size_t p, const char* what) {
    if (p >= list.size())
        throw std::runtime_error(std::string(what) + " has no entry at position " +
                                 std::to_string(p));
    return list[p].is_string() ? list[p].get<std::string>() : list[p].dump();
}

// Index p means the same device in all three lists. The MAC list is padded by add_to_main_config
// before use, the names only when a position is needed, and `changed` decides whether the file is
// written at all.
struct DeviceLists {
    Json ips;
    Json names;
    Json macs;
    bool changed = false;

    // A names list shorter than the addresses would give a new name to an earlier entry;
    // earlier entries get the same fallback name the manager shows for them.
    void fill_names(std::size_t count) {
        // With addresses A, B, C and the single name "Lamp", a count of 3 adds "Device B" and
        // "Device C". The count must not exceed the number of addresses, or text_at throws.
        while (names.size() < count)
            names.push_back("Device " + text_at(ips, names.size(), "device_ips"));
    }
    std::string name_at(std::size_t p) {
        fill_names(p + 1);
        return text_at(names, p, "device_names");
    }
    void set_name(std::size_t p, const std::string& name) {
        fill_names(p + 1);
        names[p] = name;
    }
    void append(const std::string& ip, const std::string& name, const Json& mac) {
        // Names are padded before the address goes in. Afterwards the new address would get a
        // fallback name itself and its real name would land one place too far.
        fill_names(ips.size());
        ips.push_back(ip);
        names.push_back(name);
        macs.push_back(mac);
        changed = true;
    }
};

// All required fields are read before the lists are touched. A nickname "Lamp" with model "L530"
// is stored as "Lamp (L530)", the form nickname_from_display_name takes apart again.
void add_one(DeviceLists& lists, const Json& record) {
    const auto ip = required_string(record, "ip");
    const auto nickname = required_string(record, "nickname");
    const auto model = required_string(record, "model");
    const auto display_name = nickname + " (" + model + ")";

    if (!has_mac(record)) {
        spdlog::warn("⚠️ {} MAC address not found, adding by IP", nickname);
        // Without a MAC nothing proves it is the same device, so an entry already at this address
        // keeps its name and MAC.
        if (holds_string(lists.ips, ip))
            return;
        lists.append(ip, display_name, nullptr);
        spdlog::info("➕ New device (no MAC): {} ({})", display_name, ip);
        return;
    }

    const auto mac = record["mac"].get<std::string>();
    const auto p = first_mac_position(lists.macs, mac);
    if (!p) {
        if (const auto q = first_position(lists.ips, ip)) {
            // The address is this device's now: one entry per address, named and identified.
            spdlog::info("🔄 Updating entry at {} (MAC: {}): {} → {}", ip, mac, lists.name_at(*q),
                         display_name);
            lists.set_name(*q, display_name);
            // The index came from the address list; the padding in add_to_main_config makes it
            // valid here as well.
            lists.macs[*q] = mac;
            lists.changed = true;
            return;
        }
        spdlog::info("➕ New device (MAC: {}): {} ({})", mac, display_name, ip);
        lists.append(ip, display_name, mac);
        return;
    }
    // The MAC is already listed, so the device keeps its position and only its address may differ.
    // If its MAC sits at position 1 with address A and the record says B, position 1 gets B and
    // the new display name, and the MAC list stays as it is.
    const auto old_ip = text_at(lists.ips, *p, "device_ips");
    if (lists.ips[*p].is_string() && old_ip == ip) {
        spdlog::info("✅ Device current (MAC: {}): {} ({})", mac, nickname, ip);
        return;
    }
    const auto old_name = text_at(lists.names, *p, "device_names");
    spdlog::info("🔄 Updating IP (MAC: {}): {} {} → {}", mac, old_name, old_ip, ip);
    lists.ips[*p] = ip;
    lists.names[*p] = display_name;
    lists.changed = true;
}

} // namespace

// "Lamp (L530)" gives "Lamp", but "Desk (left) (L530)" gives "Desk", because the first bracket
// cuts.
std::string nickname_from_display_name(const std::string& display_name) {
    const auto cut = display_name.find(" (");
    return cut == std::string::npos ? display_name : display_name.substr(0, cut);
}

// The record has no "mac" member, so add_one would treat it by address.
Json placeholder_record(const std::string& ip, const std::string& nickname) {
    Json record;
    record["ip"] = ip;
    record["model"] = "L530";
    record["nickname"] = nickname;
    record["type"] = "L530";
    record["supports_color"] = true;
    record["device_on"] = false;
    record["description"] = "💡 Bilinmiyor";
    return record;
}

ConfigUpdate add_to_main_config(const fs::path& config_path, const std::vector<Json>& devices) {
    try {
        Json config = read_json_object(config_path);
        // The config keeps its old lists until every record has gone through, so one incomplete
        // record drops the whole batch. MACs are then padded with null up to the number of
        // addresses, because add_one indexes them by address position.
        DeviceLists lists{list_member(config, "device_ips"), list_member(config, "device_names"),
                          list_member(config, "device_macs")};
        while (lists.macs.size() < lists.ips.size())
            lists.macs.push_back(nullptr);

        for (const auto& record : devices)
            add_one(lists, record);

        // The empty result carries the default outcome, unchanged, and the file is not rewritten.
        if (!lists.changed) {
            spdlog::info("✅ No changes - {} devices already current", devices.size());
            return {};
        }
        config["device_ips"] = std::move(lists.ips);
        config["device_names"] = std::move(lists.names);
        config["device_macs"] = std::move(lists.macs);
        write_json_file(config_path, config);
        spdlog::info("✅ Config updated (MAC-based) - {} devices processed", devices.size());
        return {ConfigUpdate::Outcome::written, {}};
    } catch (const std::exception& e) {
        log_failure_details(std::string("❌ Config update error: ") + e.what(), e);
        return {ConfigUpdate::Outcome::failed, e.what()};
    }
}

ConfigUpdate remove_from_main_config(const fs::path& config_path, const Json& device) {
    try {
        Json config = read_json_object(config_path);
        const auto ip = required_string(device, "ip");
        const Json ips = list_member(config, "device_ips");
        // All matches are collected before anything is erased. For addresses A, B, A and a record
        // with A these are 0 and 2; erasing 2 and then 0 leaves B.
        std::vector<std::size_t> positions;
        for (std::size_t p = 0; p < ips.size(); ++p)
            if (ips[p].is_string() && ips[p] == ip)
                positions.push_back(p);
        if (positions.empty())
            return {};
        // From the last position back, so the earlier positions stay where they are.
        for (auto p = positions.rbegin(); p != positions.rend(); ++p) {
            for (const char* key : {"device_ips", "device_names", "device_macs"}) {
                auto it = config.find(key);
                // Names or MACs may be shorter than the addresses; a list without this position
                // has nothing to erase.
                if (it != config.end() && it->is_array() && *p < it->size())
                    it->erase(*p);
            }
        }
        write_json_file(config_path, config);
        spdlog::info("✅ {} removed from main config", string_member(device, "nickname"));
        return {ConfigUpdate::Outcome::written, {}};
    } catch (const std::exception& e) {
        spdlog::error("❌ Config removal error: {}", e.what());
        return {ConfigUpdate::Outcome::failed, e.what()};
    }
}

std::optional<std::string> sync_saved_with_config(const fs::path& config_path,
                                                  const fs::path& saved_path,
                                                  std::vector<Json>& saved_devices) {
    try {
        const Json config = read_json_object(config_path);
        const auto ips = string_list(config, "device_ips");
        const auto names = string_list(config, "device_names");

        std::vector<std::string> saved_ips;
        // A saved record without an address throws here, before any list has changed.
        for (const auto& record : saved_devices)
            saved_ips.push_back(required_string(record, "ip"));
        spdlog::info("🔄 Sync: {} devices in main config, {} in saved", ips.size(),
                     saved_devices.size());

        // The work happens on a copy because required_string can still throw; the caller's list is
        // replaced only once both passes are done.
        std::vector<Json> synced = saved_devices;
        bool changed = false;
        for (std::size_t i = 0; i < ips.size(); ++i) {
            if (std::find(saved_ips.begin(), saved_ips.end(), ips[i]) != saved_ips.end())
                continue;
            // Names pair with addresses by index. When the names run out, the fallback has the
            // same form as the one fill_names writes.
            const auto nickname =
                i < names.size() ? nickname_from_display_name(names[i]) : "Device " + ips[i];
            synced.push_back(placeholder_record(ips[i], nickname));
            spdlog::info("  ➕ Eklendi: {} ({})", nickname, ips[i]);
            changed = true;
        }
        const auto is_configured = [&](const Json& record) {
            return std::find(ips.begin(), ips.end(), required_string(record, "ip")) != ips.end();
        };
        // The iterator moves on only when a record is kept, since erase already returns the next
        // one. With no configured addresses, every record goes.
        for (auto it = synced.begin(); it != synced.end();) {
            if (is_configured(*it)) {
                ++it;
                continue;
            }
            spdlog::info("  🗑️ Removed: {} ({})", string_member(*it, "nickname"),
                         string_member(*it, "ip"));
            it = synced.erase(it);
            changed = true;
        }

        if (!changed) {
            spdlog::info("✅ Sync: No changes, devices already synchronized");
            return std::nullopt;
        }
        saved_devices = std::move(synced);
        auto save_error = write_saved_list(saved_path, saved_devices);
        if (!save_error)
            spdlog::info("✅ Sync completed");
        return save_error;
    } catch (const std::exception& e) {
        spdlog::error("❌ Main config sync error: {}", e.what());
        // The caller gets the same empty result as for an unchanged list; the reason is only in
        // the log.
        return std::nullopt;
    }
}

std::optional<std::string> write_saved_list(const fs::path& saved_path,
                                            const std::vector<Json>& saved_devices) {
    try {
        write_saved_devices(saved_path, saved_devices);
        return std::nullopt;
    } catch (const std::exception& e) {
        console_line(std::string("❌ Could not save device list: ") + e.what());
        spdlog::error("❌ Could not save device list: {}", e.what());
        return e.what();
    }
}

} // namespace lumora
