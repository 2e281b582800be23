/*
 * Keeps two JSON files in step about the user's devices: parallel lists in the main config and
 * full records in the saved file. A device is recognised by its normalised MAC first, then by its
 * address unless two known MACs contradict. Config edits run inside an update callback on copies
 * held by EntryLists and RemovedMacs, which write_into puts back. Saved records are edited through
 * change_saved, which applies the same edit to the caller's own records when the file cannot be
 * saved. Callbacks return whether they changed anything.
 */
#include "config/device_list.hpp"

#include "config/saved_devices.hpp"
#include "log/console.hpp"
#include "log/logging.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>
#include <spdlog/spdlog.h>
#include <stdexcept>

namespace lumora {
namespace fs = std::filesystem;

namespace {

// A missing, non-string or empty "mac" all count as no MAC, so callers have one case to test.
std::optional<std::string> mac_member(const Json& record) {
    const auto it = record.find("mac");
    if (it == record.end() || !it->is_string() || it->get<std::string>().empty())
        return std::nullopt;
    return it->get<std::string>();
}

std::string ip_member(const Json& record) {
    return string_member(record, "ip");
}

// Throws where ip_member is used for a plain read: the public functions that call it turn the
// exception into an error result. An empty string passes.
std::string required_string(const Json& record, const char* field) {
    const auto it = record.find(field);
    if (it == record.end() || !it->is_string())
        throw std::runtime_error(std::string("device record has no '") + field + "'");
    return it->get<std::string>();
}

// Two known MACs that differ: certainly two devices.
bool macs_contradict(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    // Not the opposite of same_mac: when either MAC is missing or has no hex digits, both
    // functions return false, because nothing is known. That middle case is what lets an address
    // decide.
    return a && b && !mac_key(*a).empty() && !mac_key(*b).empty() && mac_key(*a) != mac_key(*b);
}

// The device of `record` is the one described by (ip, mac): the same MAC, or, where one of
// them has none, the same address.
bool is_same_device(const std::string& ip, const std::optional<std::string>& mac,
                    const Json& record) {
    const auto other = mac_member(record);
    if (same_mac(mac, other))
        return true;
    // An equal address is not enough when both MACs are known and differ: the address has then
    // passed to another device.
    return ip_member(record) == ip && !macs_contradict(mac, other);
}

// A missing member or one of another type reads as an empty list. The result is a copy, so editing
// it leaves the config alone until write_into.
Json list_member(const Json& config, const char* key) {
    const auto it = config.find(key);
    return it != config.end() && it->is_array() ? *it : Json::array();
}

// config.json's three parallel lists, edited in place: elements nobody touches are written back
// exactly, a device_macs longer than device_ips included.
class EntryLists {
public:
    enum class NameFallback { position, address }; // "Device {i + 1}" or "Device {ip}"

    explicit EntryLists(const Json& config)
        : ips_(list_member(config, "device_ips")), names_(list_member(config, "device_names")),
          macs_(list_member(config, "device_macs")), had_names_(config.contains("device_names")),
          had_macs_(config.contains("device_macs")) {}

    // device_ips alone sets the number of entries; the other two lists may be shorter or longer.
    std::size_t size() const { return ips_.size(); }
    std::string ip(std::size_t i) const {
        return ips_[i].is_string() ? ips_[i].get<std::string>() : "";
    }
    std::optional<std::string> name(std::size_t i) const {
        if (i < names_.size() && names_[i].is_string())
            return names_[i].get<std::string>();
        return std::nullopt;
    }
    std::string name_or(std::size_t i, NameFallback fallback) const {
        return name(i).value_or(fallback_name(i, fallback));
    }
    // Null, an empty string and a list that ends before i all mean that the MAC is unknown.
    std::optional<std::string> mac(std::size_t i) const {
        if (i < macs_.size() && macs_[i].is_string() && !macs_[i].get<std::string>().empty())
            return macs_[i].get<std::string>();
        return std::nullopt;
    }
    // Ignores MACs, unlike find: it tells whether an address is taken at all, even by a different
    // device.
    std::optional<std::size_t> position_of_ip(const std::string& ip) const {
        for (std::size_t i = 0; i < size(); ++i)
            if (this->ip(i) == ip)
                return i;
        return std::nullopt;
    }
    // The entry that is the device (ip, mac): its MAC first, then its address.
    std::optional<std::size_t> find(const std::string& ip,
                                    const std::optional<std::string>& mac) const {
        // The MAC is tried on all entries before any address is. With entry 0 at address A without
        // a MAC and entry 1 at address B with MAC M, looking for (A, M) gives entry 1, although
        // entry 0 has the address.
        for (std::size_t i = 0; i < size(); ++i)
            if (same_mac(this->mac(i), mac))
                return i;
        for (std::size_t i = 0; i < size(); ++i)
            if (this->ip(i) == ip && !macs_contradict(this->mac(i), mac))
                return i;
        return std::nullopt;
    }

    void set_ip(std::size_t i, const std::string& ip) { ips_[i] = ip; }
    void set_name(std::size_t i, const std::string& name, NameFallback fallback) {
        // Fills the gap up to i so that the name lands on its own entry. With one name and i = 2,
        // position 1 gets a fallback name, and so does position 2, which the next line overwrites.
        pad_names(i + 1, fallback);
        names_[i] = name;
    }
    void set_mac(std::size_t i, const std::optional<std::string>& mac) {
        // Null marks an entry whose MAC is unknown and keeps the positions in line with
        // device_ips.
        while (macs_.size() <= i)
            macs_.push_back(nullptr);
        macs_[i] = mac ? Json(*mac) : Json(nullptr);
    }
    void append(const std::string& ip, const std::string& name,
                const std::optional<std::string>& mac, NameFallback fallback) {
        // Both lists are padded before the address is added, while size() is still the old count;
        // the new entry must not get a fallback name or a null of its own.
        pad_names(size(), fallback);
        while (macs_.size() < size())
            macs_.push_back(nullptr);
        // Inserted at i rather than pushed to the end, because names or MACs may reach past the
        // last address. With two addresses and three MACs, the new MAC goes to index 2 and the
        // surplus one moves to 3.
        const auto i = size();
        ips_.push_back(ip);
        names_.insert(names_.begin() + static_cast<std::ptrdiff_t>(i), name);
        macs_.insert(macs_.begin() + static_cast<std::ptrdiff_t>(i),
                     mac ? Json(*mac) : Json(nullptr));
    }
    // device_macs as long as device_ips once it holds anything, so the lists read as parallel.
    void pad_macs() {
        // A config that had no device_macs and gained no MAC stays without the key. One that had
        // the key is padded with nulls, even if its list was empty.
        if (!had_macs_ && macs_.empty())
            return;
        while (macs_.size() < size())
            macs_.push_back(nullptr);
    }
    // Removes entry i from each list that reaches it.
    void erase(std::size_t i) {
        // Later entries move down by one in each list, so callers that erase several must go from
        // the highest index to the lowest. The size check is needed because erasing past the end
        // of a JSON array throws.
        for (Json* list : {&ips_, &names_, &macs_})
            if (i < list->size())
                list->erase(i);
    }

    void write_into(Json& config) const {
        config["device_ips"] = ips_;
        if (had_names_ || !names_.empty())
            config["device_names"] = names_;
        if (had_macs_ || !macs_.empty())
            config["device_macs"] = macs_;
    }

private:
    std::string fallback_name(std::size_t i, NameFallback fallback) const {
        return fallback == NameFallback::position ? "Device " + std::to_string(i + 1)
                                                  : "Device " + ip(i);
    }
    // A names list shorter than the addresses would give a new name to an earlier entry.
    void pad_names(std::size_t count, NameFallback fallback) {
        // The current length is the index of the entry being filled, so each fallback name carries
        // its own entry's number or address. The address form needs count to stay within the
        // number of entries.
        while (names_.size() < count)
            names_.push_back(fallback_name(names_.size(), fallback));
    }

    Json ips_;
    Json names_;
    Json macs_;
    // These two remember whether the key was there when the config was read. An existing key is
    // written back even with an empty list, while an absent one is created only when its list
    // holds something.
    bool had_names_;
    bool had_macs_;
};

// removed_device_macs, edited in place.
class RemovedMacs {
public:
    explicit RemovedMacs(const Json& config)
        : list_(list_member(config, "removed_device_macs")),
          had_(config.contains("removed_device_macs")) {}

    bool contains(const std::optional<std::string>& mac) const {
        if (!mac)
            return false;
        return std::any_of(list_.begin(), list_.end(), [&](const Json& element) {
            return element.is_string() && same_mac(element.get<std::string>(), mac);
        });
    }
    bool add(const std::optional<std::string>& mac) {
        // A MAC without hex digits could never be matched later, so it is not recorded. The same
        // MAC in another spelling counts as present. The result tells the caller whether the list
        // grew.
        if (!mac || mac_key(*mac).empty() || contains(mac))
            return false;
        list_.push_back(*mac);
        return true;
    }
    bool clear(const std::optional<std::string>& mac) {
        const auto before = list_.size();
        // Goes backwards because erasing shifts the later elements, and does not stop at the first
        // hit, so repeated spellings of one MAC all go. Without a MAC nothing matches and nothing
        // is removed.
        for (std::size_t i = list_.size(); i-- > 0;)
            if (list_[i].is_string() && same_mac(list_[i].get<std::string>(), mac))
                list_.erase(i);
        return list_.size() != before;
    }
    void write_into(Json& config) const {
        if (had_ || !list_.empty())
            config["removed_device_macs"] = list_;
    }

private:
    Json list_;
    bool had_;
};

// ------------------------------------------------------------------ start-up matching

struct StartupMatch {
    std::vector<std::optional<std::size_t>> device_of; // per entry: the found device serving it
    std::vector<bool> used;                            // per found device
};

// Each found device (that proved the account) serves one entry: by MAC, then by address, then
// by name; a MAC that contradicts never matches.
StartupMatch match_found(const EntryLists& lists, const std::vector<FoundDevice>& found) {
    StartupMatch m{std::vector<std::optional<std::size_t>>(lists.size()),
                   std::vector<bool>(found.size(), false)};
    // Runs one rule over all entries before the next rule starts, so a weak match cannot take a
    // device that a later entry owns by MAC. Say entry 0 is at A without a MAC, entry 1 is at B
    // with MAC M, and M is found at A: the first pass gives the device to entry 1, and entry 0
    // stays unserved.
    const auto pass = [&](const std::function<bool(std::size_t, const Json&)>& fits) {
        for (std::size_t i = 0; i < lists.size(); ++i) {
            if (m.device_of[i])
                continue;
            for (std::size_t d = 0; d < found.size(); ++d) {
                // A device serves at most one entry, and one that has not proved the account
                // serves none, whatever its MAC or address.
                if (m.used[d] || !found[d].proved_account || !fits(i, found[d].record))
                    continue;
                m.used[d] = true;
                m.device_of[i] = d;
                break;
            }
        }
    };
    pass([&](std::size_t i, const Json& r) { return same_mac(lists.mac(i), mac_member(r)); });
    pass([&](std::size_t i, const Json& r) {
        return ip_member(r) == lists.ip(i) && !macs_contradict(lists.mac(i), mac_member(r));
    });
    // The weakest rule, for an entry whose device changed address and whose MAC was never
    // recorded. An entry without a name matches nothing; of two devices with the same name, the
    // first unused one is taken.
    pass([&](std::size_t i, const Json& r) {
        return lists.name(i) == display_name_of(r) && !macs_contradict(lists.mac(i), mac_member(r));
    });
    return m;
}

// Where the start-up placed each found device, for saved_devices.json.
struct Placed {
    Json record;
};

std::vector<ListChange> apply_found(Json& config, const std::vector<FoundDevice>& found,
                                    std::vector<Placed>& placed, bool& changed) {
    using Fallback = EntryLists::NameFallback;
    EntryLists lists(config);
    const RemovedMacs removed(config);
    // The entry indexes in this match fit the lists as they are now. They hold through the next
    // two loops; once entries are erased, only match.used is read, which is indexed by found
    // device.
    const auto match = match_found(lists, found);
    std::vector<ListChange> changes;

    // Served entries follow their device: its address, and its MAC where they had none.
    for (std::size_t i = 0; i < lists.size(); ++i) {
        if (!match.device_of[i])
            continue;
        const Json& record = found[*match.device_of[i]].record;
        const auto ip = ip_member(record);
        if (ip != lists.ip(i)) {
            // Recorded before set_ip, while the entry still gives its old address.
            changes.push_back(
                {ListChange::Kind::moved, lists.name_or(i, Fallback::position), lists.ip(i), ip});
            lists.set_ip(i, ip);
            changed = true;
        }
        // Only a gap is filled: an entry that has a MAC keeps its own spelling of it.
        if (!lists.mac(i) && mac_member(record)) {
            lists.set_mac(i, mac_member(record));
            changed = true;
        }
        Json stored = record;
        // The name in the list wins over the nickname the device reports, so a renamed device
        // keeps its name in the saved record: "Desk (L530)" is stored as "Desk".
        if (const auto name = lists.name(i))
            stored["nickname"] = nickname_from_display_name(*name);
        // Done for each served entry, changed or not, so that the saved file can catch up even
        // when the config needs no edit.
        placed.push_back({std::move(stored)});
    }
    // An entry nobody answered for, at the address of another entry's device, was a second entry
    // for that device (a MAC of its own would say otherwise).
    std::vector<std::size_t> second_entries;
    // Compares addresses as the loop above left them. If entry 1 just moved from B to A and entry
    // 0 sits unserved at A without a MAC, entry 0 is the duplicate and goes.
    for (std::size_t i = 0; i < lists.size(); ++i) {
        if (match.device_of[i])
            continue;
        for (std::size_t j = 0; j < lists.size(); ++j) {
            if (match.device_of[j] && lists.ip(j) == lists.ip(i) &&
                !macs_contradict(lists.mac(i), lists.mac(j))) {
                changes.push_back({ListChange::Kind::dropped, lists.name_or(i, Fallback::position),
                                   lists.ip(i), lists.ip(i)});
                // Only noted here: erasing during the scan would shift the entries away from their
                // indexes in match.device_of.
                second_entries.push_back(i);
                break;
            }
        }
    }
    // Highest index first, so that the indexes still to come stay valid.
    for (auto i = second_entries.rbegin(); i != second_entries.rend(); ++i) {
        lists.erase(*i);
        changed = true;
    }
    // Devices that serve no entry join the list, unless the user deleted them or their address
    // is someone else's.
    for (std::size_t d = 0; d < found.size(); ++d) {
        const Json& record = found[d].record;
        const auto mac = mac_member(record);
        if (match.used[d] || !found[d].proved_account)
            continue;
        // Checked by MAC only, so a device that reports none is never held back here.
        if (removed.contains(mac)) {
            spdlog::info("Removed device not added again: {} ({})", display_name_of(record),
                         ip_member(record));
            continue;
        }
        // MACs are left out on purpose: even an entry that belongs to a different device keeps the
        // address. It also stops a second found device with the address of one appended earlier in
        // this loop.
        if (lists.position_of_ip(ip_member(record)))
            continue;
        const auto name = display_name_of(record);
        lists.append(ip_member(record), name, mac, Fallback::position);
        changes.push_back({ListChange::Kind::added, name, "", ip_member(record)});
        placed.push_back({record});
        changed = true;
    }
    // Padding does not set changed, so it is not by itself reported as a reason to write the file.
    lists.pad_macs();
    lists.write_into(config);
    return changes;
}

// ------------------------------------------------------------------ saved records

std::optional<std::size_t> saved_position(const std::vector<Json>& saved, const Json& device) {
    const auto ip = ip_member(device);
    const auto mac = mac_member(device);
    // The same order as EntryLists::find: a MAC match anywhere in the list beats an address match
    // that comes earlier.
    for (std::size_t r = 0; r < saved.size(); ++r)
        if (same_mac(mac, mac_member(saved[r])))
            return r;
    for (std::size_t r = 0; r < saved.size(); ++r)
        if (ip_member(saved[r]) == ip && !macs_contradict(mac, mac_member(saved[r])))
            return r;
    return std::nullopt;
}

// A placeholder becomes the device's record under the placeholder's name.
Json identified(const Json& placeholder, Json record) {
    // The placeholder's nickname was taken from the config entry, so it outlives the one the
    // device reports. Everything else comes from the new record.
    if (placeholder.contains("nickname"))
        record["nickname"] = placeholder["nickname"];
    return record;
}

// The saved record of the device follows it: its address, and its MAC where it had none.
bool follow_device(Json& saved, const Json& device) {
    bool changed = false;
    const auto ip = ip_member(device);
    // An empty address is no news and must not overwrite a known one. Fields other than address
    // and MAC stay as saved, the nickname among them.
    if (!ip.empty() && ip_member(saved) != ip) {
        saved["ip"] = ip;
        changed = true;
    }
    if (!mac_member(saved) && mac_member(device)) {
        saved["mac"] = *mac_member(device);
        changed = true;
    }
    return changed;
}

enum class WhenAbsent { append, skip };

// There are three cases: an unknown device is appended or skipped, a placeholder is replaced
// whole, and a real record only takes over address and MAC. Returns whether the list was changed.
bool put_record(std::vector<Json>& saved, const Json& record, WhenAbsent absent) {
    const auto r = saved_position(saved, record);
    if (!r) {
        if (absent == WhenAbsent::skip)
            return false;
        saved.push_back(record);
        return true;
    }
    if (is_placeholder(saved[*r])) {
        saved[*r] = identified(saved[*r], record);
        return true;
    }
    return follow_device(saved[*r], record);
}

// The callback must work on the vector it is given and must bear being run again: after a failed
// save it is applied to `known`.
SavedUpdate change_saved(const fs::path& saved_path, std::vector<Json> known,
                         const std::function<bool(std::vector<Json>&)>& change) {
    try {
        return {update_saved_devices(saved_path, change), std::nullopt, std::nullopt};
    } catch (const std::exception& e) {
        console_line(std::string("❌ Could not save device list: ") + e.what());
        spdlog::error("❌ Could not save device list: {}", e.what());
        // The caller still gets a list with the change in it, together with the error text,
        // although the file could not be saved. The callback's result does not matter here.
        change(known);
        return {std::move(known), e.what(), std::nullopt};
    }
}

} // namespace

// "AA:BB:CC:00:11:22" and "aa-bb-cc-00-11-22" both give "aabbcc001122". The length is not checked,
// and a text without hex digits gives an empty key, which callers treat as unknown.
std::string mac_key(std::string_view mac) {
    std::string digits;
    // Unsigned, because isxdigit and tolower are undefined for negative values, which plain char
    // can hold for bytes above 127.
    for (unsigned char c : mac)
        if (std::isxdigit(c))
            digits.push_back(static_cast<char>(std::tolower(c)));
    return digits;
}

bool same_mac(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    // Two empty keys do not count as equal, or all devices with unreadable MACs would be one.
    // Testing a is enough, since an equal key for b is then not empty either.
    return a && b && !mac_key(*a).empty() && mac_key(*a) == mac_key(*b);
}

std::vector<ConfiguredDevice> configured_devices(const Json& config) {
    const EntryLists lists(config.is_object() ? config : Json::object());
    std::vector<ConfiguredDevice> entries;
    // One result per element of device_ips, in file order; an element that is not a string keeps
    // its position with an empty address.
    for (std::size_t i = 0; i < lists.size(); ++i)
        entries.push_back({lists.ip(i), lists.name(i), lists.mac(i)});
    return entries;
}

std::vector<std::string> configured_ips(const Json& config) {
    std::vector<std::string> ips;
    for (auto& entry : configured_devices(config))
        ips.push_back(std::move(entry.ip));
    return ips;
}

std::vector<std::string> configured_names(const Json& config) {
    return string_list(config, "device_names");
}

namespace {

// Keyed by MAC where there is one, so an alias follows its device to a new address. Without a
// usable MAC the address is the key.
std::string alias_key(const std::string& ip, const std::optional<std::string>& mac) {
    const auto key = mac ? mac_key(*mac) : std::string();
    return key.empty() ? ip : key;
}

// The device is gone from the list: a later add starts from its own nickname again.
void forget_alias(Json& config, const std::string& ip, const std::optional<std::string>& mac) {
    const auto aliases = config.find("device_aliases");
    if (aliases != config.end() && aliases->is_object())
        aliases->erase(alias_key(ip, mac));
}

} // namespace

std::optional<std::string> device_alias(const Json& config, const std::string& ip,
                                        const std::optional<std::string>& mac) {
    const auto aliases = config.find("device_aliases");
    if (aliases == config.end() || !aliases->is_object())
        return std::nullopt;
    // The address comes second because an alias saved while no MAC was known sits under it.
    // Without a MAC both keys are the same, and the second try changes nothing.
    for (const auto& key : {alias_key(ip, mac), ip}) {
        const auto alias = aliases->find(key);
        if (alias != aliases->end() && alias->is_string() && !alias->get<std::string>().empty())
            return alias->get<std::string>();
    }
    return std::nullopt;
}

std::vector<std::string> removed_device_macs(const Json& config) {
    return string_list(config, "removed_device_macs");
}

std::string display_name_of(const Json& record) {
    return string_member(record, "nickname") + " (" + string_member(record, "model") + ")";
}

std::string nickname_from_display_name(const std::string& display_name) {
    // Cuts at the first " (", so "Desk (L530)" gives "Desk"; a name without one comes back whole.
    const auto cut = display_name.find(" (");
    return cut == std::string::npos ? display_name : display_name.substr(0, cut);
}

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

// Recognises what placeholder_record builds by its exact description text, so the two must change
// together. A device_type member marks a real record even if the description matches.
bool is_placeholder(const Json& record) {
    return record.is_object() && string_member(record, "description") == "💡 Bilinmiyor" &&
           !record.contains("device_type");
}

FoundMerge merge_found_devices(const fs::path& config_path, const fs::path& saved_path,
                               const std::vector<FoundDevice>& found) {
    std::vector<ListChange> changes;
    std::vector<Placed> placed;
    // The config is settled first, and its callback fills `placed`, which the saved file then
    // follows.
    const bool written = update_json_object_if(config_path, [&](Json& config) {
        // Decided on the file as it is now: another window may have changed it since it was read.
        changes.clear();
        // Both lists start empty on each run of the callback, so a repeated run would not report a
        // change twice.
        placed.clear();
        bool changed = false;
        changes = apply_found(config, found, placed, changed);
        return changed;
    });
    // Tests `placed` and not `written`: served entries are in it even when the config stayed as it
    // was, and their saved records may still need the new address or MAC.
    if (placed.empty())
        return {changes, written};
    // The returned list is dropped, so no known records are passed; a failed save shows up only in
    // the console and the log.
    change_saved(saved_path, {}, [&](std::vector<Json>& saved) {
        bool changed = false;
        // put_record stands left of the ||, so it runs for each device; the other way round, the
        // first change would skip the rest.
        for (const auto& p : placed)
            changed = put_record(saved, p.record, WhenAbsent::append) || changed;
        return changed;
    });
    return {changes, written};
}

// ------------------------------------------------------------------ device manager

namespace {

void add_one(EntryLists& lists, RemovedMacs& removed, const Json& record, bool& changed) {
    using Fallback = EntryLists::NameFallback;
    const auto ip = required_string(record, "ip");
    const auto nickname = required_string(record, "nickname");
    // Called only for its check, as the display name is built from the model. An exception here
    // leaves the callback before write_into, so one bad record keeps the whole batch out of the
    // config.
    required_string(record, "model");
    const auto display_name = display_name_of(record);
    const auto mac = mac_member(record);
    if (!mac)
        spdlog::warn("⚠️ {} MAC address not found, adding by IP", nickname);
    // Added by hand: no longer a device the user deleted.
    changed = removed.clear(mac) || changed;

    // An entry of this same device keeps its name and takes over the address, plus the MAC if it
    // had none.
    if (const auto i = lists.find(ip, mac)) {
        if (lists.ip(*i) != ip) {
            spdlog::info("🔄 Updating IP (MAC: {}): {} {} → {}", mac.value_or(""),
                         lists.name_or(*i, Fallback::address), lists.ip(*i), ip);
            lists.set_ip(*i, ip);
            changed = true;
        }
        if (mac && !lists.mac(*i)) {
            spdlog::info("🔄 Identified entry at {} (MAC: {}): {}", ip, *mac,
                         lists.name_or(*i, Fallback::address));
            lists.set_mac(*i, mac);
            changed = true;
        } else {
            spdlog::info("✅ Device current (MAC: {}): {} ({})", mac.value_or(""), nickname, ip);
        }
        return;
    }
    // find has failed, so an entry at this address must have a known MAC that differs from the new
    // device's. Name and MAC are both replaced, because they describe the other device.
    if (const auto i = lists.position_of_ip(ip)) {
        // Another device was configured here; the address is this one's now.
        spdlog::info("🔄 Replacing entry at {} (MAC: {}): {} → {}", ip, mac.value_or(""),
                     lists.name_or(*i, Fallback::address), display_name);
        lists.set_name(*i, display_name, Fallback::address);
        lists.set_mac(*i, mac);
        changed = true;
        return;
    }
    if (mac)
        spdlog::info("➕ New device (MAC: {}): {} ({})", *mac, display_name, ip);
    else
        spdlog::info("➕ New device (no MAC): {} ({})", display_name, ip);
    lists.append(ip, display_name, mac, Fallback::address);
    changed = true;
}

} // namespace

ConfigUpdate add_to_main_config(const fs::path& config_path, const std::vector<Json>& devices) {
    try {
        const bool written = update_json_object_if(config_path, [&](Json& config) {
            EntryLists lists(config);
            RemovedMacs removed(config);
            bool changed = false;
            // The records share one pair of lists, so each sees the entries made before it; the
            // same device given twice ends up as one entry.
            for (const auto& record : devices)
                add_one(lists, removed, record, changed);
            if (changed) {
                lists.pad_macs();
                lists.write_into(config);
                removed.write_into(config);
            }
            return changed;
        });
        if (!written) {
            spdlog::info("✅ No changes - {} devices already current", devices.size());
            return {};
        }
        spdlog::info("✅ Config updated (MAC-based) - {} devices processed", devices.size());
        return {ConfigUpdate::Outcome::written, {}};
    } catch (const std::exception& e) {
        log_failure_details(std::string("❌ Config update error: ") + e.what(), e);
        return {ConfigUpdate::Outcome::failed, e.what()};
    }
}

ConfigUpdate remove_from_main_config(const fs::path& config_path, const Json& device) {
    try {
        const auto ip = required_string(device, "ip");
        const auto mac = mac_member(device);
        // Kept apart from the callback's changed: remembering the MAC alone changes the config
        // even when no entry matched, and then no removal is logged.
        bool removed_any = false;
        const bool written = update_json_object_if(config_path, [&](Json& config) {
            EntryLists lists(config);
            RemovedMacs removed(config);
            // Remembered so that the start-up merge does not add the device again; add_one clears
            // the mark when the user adds it by hand.
            bool changed = removed.add(mac);
            removed_any = false;
            // Goes backwards because erase shifts later entries, and through the whole list, so
            // duplicates of the device go as well.
            for (std::size_t i = lists.size(); i-- > 0;) {
                // For a device at address A with MAC M, an entry at B with M goes, and so does one
                // at A without a MAC. An entry at A with a different known MAC stays.
                if (!same_mac(lists.mac(i), mac) &&
                    (lists.ip(i) != ip || macs_contradict(lists.mac(i), mac)))
                    continue;
                // Covers a device passed without a MAC whose entry has one; a MAC already recorded
                // above is not added twice.
                removed.add(lists.mac(i));
                // Must come before erase, after which index i means the next entry or none.
                forget_alias(config, lists.ip(i), lists.mac(i));
                lists.erase(i);
                removed_any = changed = true;
            }
            if (changed) {
                lists.write_into(config);
                removed.write_into(config);
            }
            return changed;
        });
        if (removed_any)
            spdlog::info("✅ {} removed from main config", string_member(device, "nickname"));
        return {written ? ConfigUpdate::Outcome::written : ConfigUpdate::Outcome::unchanged, {}};
    } catch (const std::exception& e) {
        spdlog::error("❌ Config removal error: {}", e.what());
        return {ConfigUpdate::Outcome::failed, e.what()};
    }
}

ConfigUpdate rename_in_main_config(const fs::path& config_path, const Json& device,
                                   const std::string& name) {
    try {
        const auto ip = required_string(device, "ip");
        const auto mac = mac_member(device);
        const bool written = update_json_object_if(config_path, [&](Json& config) {
            EntryLists lists(config);
            const auto i = lists.find(ip, mac);
            if (!i)
                return false;
            // The entry's own MAC comes first, since remove_from_main_config uses it to find the
            // alias to delete. The device's MAC fills in when the entry has none.
            const auto key = alias_key(ip, lists.mac(*i) ? lists.mac(*i) : mac);
            auto aliases = config.contains("device_aliases") && config["device_aliases"].is_object()
                               ? config["device_aliases"]
                               : Json::object();
            const auto display_name = name + " (" + string_member(device, "model") + ")";
            // Both places must already hold the name. A missing alias reads as null, which equals
            // no string, so an entry with the right name but no alias is still written.
            if (lists.name(*i) == display_name && aliases.value(key, Json()) == Json(name))
                return false;
            lists.set_name(*i, display_name, EntryLists::NameFallback::position);
            // The alias holds the bare name, while the list holds it with the model: "Desk" here,
            // "Desk (L530)" there.
            aliases[key] = name;
            lists.write_into(config);
            config["device_aliases"] = aliases;
            return true;
        });
        if (written)
            spdlog::info("✏️ Renamed in main config: {} ({})", name, ip);
        return {written ? ConfigUpdate::Outcome::written : ConfigUpdate::Outcome::unchanged, {}};
    } catch (const std::exception& e) {
        spdlog::error("❌ Config update error: {}", e.what());
        return {ConfigUpdate::Outcome::failed, e.what()};
    }
}

SavedUpdate sync_saved_with_config(const fs::path& config_path, const fs::path& saved_path,
                                   std::vector<Json> known) {
    std::vector<ConfiguredDevice> entries;
    try {
        entries = configured_devices(read_json_object(config_path));
        // Checked up front because change_saved falls back to these records if the save fails. On
        // an error they go back unchanged, with the reason in sync_error rather than in error,
        // which is for failed saves.
        for (const auto& record : known)
            required_string(record, "ip");
    } catch (const std::exception& e) {
        spdlog::error("❌ Main config sync error: {}", e.what());
        return {std::move(known), std::nullopt, e.what()};
    }
    bool synced = false;
    bool record_without_ip = false;
    auto update = change_saved(saved_path, std::move(known), [&](std::vector<Json>& saved) {
        // One saved record without a text address stops the sync before anything is matched or
        // removed. The flag carries the reason out, as the callback can only answer that nothing
        // changed.
        record_without_ip = std::any_of(saved.begin(), saved.end(), [](const Json& record) {
            return !record.contains("ip") || !record["ip"].is_string();
        });
        if (record_without_ip)
            return false;
        spdlog::info("🔄 Sync: {} devices in main config, {} in saved", entries.size(),
                     saved.size());
        // Each entry keeps the one record that is its device.
        std::vector<bool> kept(saved.size(), false);
        std::vector<std::size_t> unmatched;
        bool changed = false;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            std::optional<std::size_t> r;
            // Marked records are passed over, so one record cannot serve two entries; the second
            // entry gets a placeholder instead.
            for (std::size_t k = 0; k < saved.size() && !r; ++k)
                if (!kept[k] && same_mac(entries[i].mac, mac_member(saved[k])))
                    r = k;
            for (std::size_t k = 0; k < saved.size() && !r; ++k)
                if (!kept[k] && ip_member(saved[k]) == entries[i].ip &&
                    !macs_contradict(entries[i].mac, mac_member(saved[k])))
                    r = k;
            if (!r) {
                unmatched.push_back(i);
                continue;
            }
            kept[*r] = true;
            // The config decides the address, and the record follows it.
            if (ip_member(saved[*r]) != entries[i].ip) {
                saved[*r]["ip"] = entries[i].ip;
                changed = true;
            }
        }
        // Kept records stay in their saved order, and placeholders follow in config order. With A,
        // B, C saved and C, A, D configured, the result is A, C and a placeholder for D; B is
        // dropped.
        std::vector<Json> result;
        for (std::size_t k = 0; k < saved.size(); ++k) {
            if (kept[k]) {
                result.push_back(saved[k]);
                continue;
            }
            spdlog::info("  🗑️ Removed: {} ({})", string_member(saved[k], "nickname"),
                         ip_member(saved[k]));
            changed = true;
        }
        for (const auto i : unmatched) {
            const auto& entry = entries[i];
            const auto nickname =
                entry.name ? nickname_from_display_name(*entry.name) : "Device " + entry.ip;
            // The placeholder has no MAC, so the real device is later matched to it by address and
            // takes its place through identified.
            result.push_back(placeholder_record(entry.ip, nickname));
            spdlog::info("  ➕ Eklendi: {} ({})", nickname, entry.ip);
            changed = true;
        }
        saved = std::move(result);
        synced = changed;
        return changed;
    });
    // A refused sync is reported first. When the save itself failed, neither success line is
    // logged, as change_saved has already reported the error.
    if (record_without_ip) {
        update.sync_error = "device record has no 'ip'";
        spdlog::error("❌ Main config sync error: {}", *update.sync_error);
    } else if (!synced)
        spdlog::info("✅ Sync: No changes, devices already synchronized");
    else if (!update.error)
        spdlog::info("✅ Sync completed");
    return update;
}

// The result is an index into this very vector and goes stale once records are added or removed.
std::optional<std::size_t> find_saved_record(const std::vector<Json>& saved, const Json& device) {
    return saved_position(saved, device);
}

SavedUpdate store_added_records(const fs::path& saved_path, const std::vector<Json>& records,
                                std::vector<Json> known) {
    return change_saved(saved_path, std::move(known), [&](std::vector<Json>& saved) {
        bool changed = false;
        for (const auto& record : records)
            changed = put_record(saved, record, WhenAbsent::append) || changed;
        return changed;
    });
}

SavedUpdate refresh_placeholders(const fs::path& saved_path, const std::vector<Json>& records,
                                 std::vector<Json> known) {
    return change_saved(saved_path, std::move(known), [&](std::vector<Json>& saved) {
        bool changed = false;
        for (const auto& record : records) {
            const auto r = saved_position(saved, record);
            // Real records are left alone, address included, and devices that are not in the list
            // are not added; store_added_records does both.
            if (r && is_placeholder(saved[*r])) {
                saved[*r] = identified(saved[*r], record);
                changed = true;
            }
        }
        return changed;
    });
}

SavedUpdate remove_saved_record(const fs::path& saved_path, const Json& device,
                                std::vector<Json> known) {
    const auto ip = ip_member(device);
    const auto mac = mac_member(device);
    return change_saved(saved_path, std::move(known), [&](std::vector<Json>& saved) {
        const auto before = saved.size();
        // Removes all records that match, not just the first, so duplicates of the device go
        // together. A record at the same address with a different known MAC stays.
        std::erase_if(saved, [&](const Json& record) { return is_same_device(ip, mac, record); });
        return saved.size() != before;
    });
}

SavedUpdate rename_saved_record(const fs::path& saved_path, const Json& device,
                                const std::string& nickname, std::vector<Json> known) {
    return change_saved(saved_path, std::move(known), [&](std::vector<Json>& saved) {
        // Only the first match is renamed, with a MAC match preferred. The config's list and alias
        // are changed separately, by rename_in_main_config.
        const auto r = saved_position(saved, device);
        if (!r)
            return false;
        saved[*r]["nickname"] = nickname;
        return true;
    });
}

} // namespace lumora
