// The user's device list as before/after file contents: what the start-up's scan, the device
// manager's additions, deletions and synchronisation do to config.json and saved_devices.json.
// "Not written" is checked by the file's identity: every write replaces the file (new inode), so
// an untouched file keeps its inode and its bytes.
#include "config/device_list.hpp"
#include "config/saved_devices.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lumora {
namespace {

namespace fs = std::filesystem;

// Each value stands for one call in the test body's switch. add, remove and rename are given
// config.json alone; startup and sync also get saved_devices.json and refresh the list the test
// holds in memory. A removed device therefore leaves the saved list only at a later sync or
// startup step.
enum class Op { startup, add, remove, sync, rename };

// Steps run in order on the same two files, so each one sees what the earlier ones wrote. In
// AddThenRemoveThenSyncLeavesNoTrace the add gives the entry its MAC "M5", the remove can
// therefore remember "M5", and the sync then drops the saved record.
struct Step {
    Op op;
    // startup: the found devices' records ("proof": "none" marks one that did not prove the
    // account); add: list of records; remove: one record; rename: one record with "to"; sync:
    // unused
    const char* arg = "";
};

// Expected files are given as JSON in a free layout, because the test parses them and writes them
// out again before comparing. The order of members does count: a "device_macs" list the code has
// to create is expected after the members that were already there.
struct SyncCase {
    const char* name;
    const char* config_before; // nullptr: no config.json
    const char* saved_before;  // nullptr: no saved_devices.json
    std::vector<Step> steps;
    // A case that writes and ends with its starting content still needs the JSON here, since
    // nullptr also demands the old inode.
    const char* config_after;       // nullptr: config.json untouched (same file, same bytes)
    // Must be an object with a "devices" list, because that list is also compared with the records
    // in memory. This holds even where saved_before is a bare list, as in
    // SyncAddsPlaceholdersWithNicknameFallbacks: the file is expected back as an object.
    const char* saved_after;        // nullptr: saved_devices.json untouched (or still absent)
    // Searched for as a part of the whole captured log, so the start of a message is enough, as
    // with "❌ Config update error". nullptr skips the check.
    const char* log_line = nullptr; // a line the log must contain
};

// A config written in another layout than ours: any rewrite would change its bytes.
constexpr const char* compact_no_macs =
    R"j({"theme":"dark","device_ips":["192.168.0.11","192.168.0.12"],)j"
    R"j("device_names":["Desk (L530)","Plug (P110)"],"user_preferences":{"last_brightness":40}})j";

const std::vector<SyncCase> cases = {
    {"NoMacsAndNothingChangesLeavesFileByteForByte",
     compact_no_macs,
     nullptr,
     {{Op::add, R"j([{"ip":"192.168.0.12","nickname":"Plug","model":"P110","mac":null}])j"}},
     nullptr,
     nullptr,
     "✅ No changes - 1 devices already current"},
    {"NoMacsAndNewDeviceCreatesPaddedMacList",
     compact_no_macs,
     nullptr,
     {{Op::add, R"j([{"ip":"192.168.0.30","nickname":"Lamp","model":"L630","mac":"AA-01"}])j"}},
     R"j({"theme":"dark","device_ips":["192.168.0.11","192.168.0.12","192.168.0.30"],
         "device_names":["Desk (L530)","Plug (P110)","Lamp (L630)"],
         "user_preferences":{"last_brightness":40},"device_macs":[null,null,"AA-01"]})j",
     nullptr,
     "➕ New device (MAC: AA-01): Lamp (L630) (192.168.0.30)"},
    {"ShortMacListPaddedBeforeAppending",
     R"j({"device_ips":["10.0.0.1","10.0.0.2","10.0.0.3"],"device_names":["A (L530)","B (L530)","C (L530)"],
         "device_macs":["M1"]})j",
     nullptr,
     {{Op::add, R"j([{"ip":"10.0.0.4","nickname":"D","model":"P100","mac":"M4"}])j"}},
     R"j({"device_ips":["10.0.0.1","10.0.0.2","10.0.0.3","10.0.0.4"],
         "device_names":["A (L530)","B (L530)","C (L530)","D (P100)"],
         "device_macs":["M1",null,null,"M4"]})j",
     nullptr},
    {"MacAtAnotherAddressUpdatesInPlace",
     R"j({"device_ips":["10.0.0.1","10.0.0.2"],"device_names":["A (L530)","B (P110)"],
         "device_macs":["M1","M2"]})j",
     nullptr,
     {{Op::add, R"j([{"ip":"10.0.0.9","nickname":"B2","model":"P110","mac":"M2"}])j"}},
     R"j({"device_ips":["10.0.0.1","10.0.0.9"],"device_names":["A (L530)","B (P110)"],
         "device_macs":["M1","M2"]})j",
     nullptr,
     "🔄 Updating IP (MAC: M2): B (P110) 10.0.0.2 → 10.0.0.9"},
    {"MacAtSameAddressKeepsStoredNameAndFile",
     R"j({"device_ips": ["10.0.0.1"], "device_names": ["Old (L530)"], "device_macs": ["M1"]})j",
     nullptr,
     {{Op::add, R"j([{"ip":"10.0.0.1","nickname":"Renamed","model":"L630","mac":"M1"}])j"}},
     nullptr,
     nullptr,
     "✅ Device current (MAC: M1): Renamed (10.0.0.1)"},
    // Devices write their MAC as "AA-BB" or "aa:bb": one device, whose stored form stays.
    {"MacMatchIgnoresCaseAndSeparators",
     R"j({"device_ips":["10.0.0.1"],"device_names":["A (L530)"],"device_macs":["aa-bb"]})j",
     nullptr,
     {{Op::add, R"j([{"ip":"10.0.0.2","nickname":"X","model":"L530","mac":"AA:BB"}])j"}},
     R"j({"device_ips":["10.0.0.2"],"device_names":["A (L530)"],"device_macs":["aa-bb"]})j",
     nullptr},
    // A scanned device at an address configured without its MAC (say, written at start-up) is
    // that entry: it gets the MAC, keeps the user's name, and no second entry appears.
    {"NewMacAtConfiguredAddressUpdatesThatEntry",
     R"j({"device_ips":["10.0.0.4","10.0.0.5"],"device_names":["Hall (L510)","Lamp (L530)"]})j",
     nullptr,
     {{Op::add, R"j([{"ip":"10.0.0.5","nickname":"Desk Lamp","model":"L630","mac":"M5"}])j"}},
     R"j({"device_ips":["10.0.0.4","10.0.0.5"],"device_names":["Hall (L510)","Lamp (L530)"],
         "device_macs":[null,"M5"]})j",
     nullptr,
     "🔄 Identified entry at 10.0.0.5 (MAC: M5): Lamp (L530)"},
    {"NewMacAtAddressWithoutNameEntryGetsAName",
     R"j({"device_ips":["10.0.0.4","10.0.0.5"],"device_names":[],"device_macs":["M4","OLD"]})j",
     nullptr,
     {{Op::add, R"j([{"ip":"10.0.0.5","nickname":"Desk","model":"L530","mac":"M5"}])j"}},
     R"j({"device_ips":["10.0.0.4","10.0.0.5"],"device_names":["Device 10.0.0.4","Desk (L530)"],
         "device_macs":["M4","M5"]})j",
     nullptr},
    {"WithoutMacNewAddressAppendedWithNull",
     R"j({"device_ips":["10.0.0.1"],"device_names":["A (L530)"],"device_macs":["M1"]})j",
     nullptr,
     {{Op::add, R"j([{"ip":"10.0.0.7","nickname":"Bare","model":"L510","mac":""},
                    {"ip":"10.0.0.1","nickname":"Again","model":"L530"}])j"}},
     R"j({"device_ips":["10.0.0.1","10.0.0.7"],"device_names":["A (L530)","Bare (L510)"],
         "device_macs":["M1",null]})j",
     nullptr,
     "⚠️ Again MAC address not found, adding by IP"},
    {"ShortNameListKeepsNewNameAtItsPosition",
     R"j({"device_ips":["10.0.0.1","10.0.0.2"],"device_names":["A (L530)"]})j",
     nullptr,
     {{Op::add, R"j([{"ip":"10.0.0.3","nickname":"C","model":"L530","mac":"M3"}])j"}},
     R"j({"device_ips":["10.0.0.1","10.0.0.2","10.0.0.3"],
         "device_names":["A (L530)","Device 10.0.0.2","C (L530)"],"device_macs":[null,null,"M3"]})j",
     nullptr},
    {"RecordWithoutModelChangesNothing",
     R"j({"device_ips":["10.0.0.1"],"device_names":["A (L530)"]})j",
     nullptr,
     {{Op::add, R"j([{"ip":"10.0.0.3","nickname":"C","mac":"M3"}])j"}},
     nullptr,
     nullptr,
     "❌ Config update error: device record has no 'model'"},
    {"AddWithoutConfigFileCreatesNothing",
     nullptr,
     nullptr,
     {{Op::add, R"j([{"ip":"10.0.0.3","nickname":"C","model":"L530","mac":"M3"}])j"}},
     nullptr,
     nullptr,
     "❌ Config update error"},
    {"RemoveSecondOfThreeKeepsListsAligned",
     R"j({"device_ips":["10.0.0.1","10.0.0.2","10.0.0.3"],"x":1,
         "device_names":["A (L530)","B (L530)","C (P110)"],"device_macs":["M1","M2","M3"]})j",
     nullptr,
     {{Op::remove, R"j({"ip":"10.0.0.2","nickname":"B"})j"}},
     R"j({"device_ips":["10.0.0.1","10.0.0.3"],"x":1,"device_names":["A (L530)","C (P110)"],
         "device_macs":["M1","M3"],"removed_device_macs":["M2"]})j",
     nullptr,
     "✅ B removed from main config"},
    {"RemoveWhereMacListDoesNotReachPosition",
     R"j({"device_ips":["10.0.0.1","10.0.0.2"],"device_names":["A (L530)","B (L530)"],
         "device_macs":["M1"]})j",
     nullptr,
     {{Op::remove, R"j({"ip":"10.0.0.2","nickname":"B"})j"}},
     R"j({"device_ips":["10.0.0.1"],"device_names":["A (L530)"],"device_macs":["M1"]})j",
     nullptr},
    {"RemoveUnknownAddressWritesNothing",
     compact_no_macs,
     nullptr,
     {{Op::remove, R"j({"ip":"10.9.9.9","nickname":"Ghost"})j"}},
     nullptr,
     nullptr},
    // A deleted device is gone: every entry with its address leaves, so no sync brings it back.
    {"RemoveTwiceListedAddressRemovesEveryEntryAndSyncKeepsItGone",
     R"j({"device_ips":["10.0.0.5","10.0.0.6","10.0.0.5","10.0.0.7"],
         "device_names":["Lamp (L530)","Other (P110)","Lamp copy (L630)","Last (L510)"],
         "device_macs":[null,"M6","M5"]})j",
     R"j({"devices":[{"ip":"10.0.0.6","nickname":"Other","model":"P110"},
                     {"ip":"10.0.0.7","nickname":"Last","model":"L510"}]})j",
     {{Op::remove, R"j({"ip":"10.0.0.5","nickname":"Lamp"})j"}, {Op::sync}},
     R"j({"device_ips":["10.0.0.6","10.0.0.7"],"device_names":["Other (P110)","Last (L510)"],
         "device_macs":["M6"],"removed_device_macs":["M5"]})j",
     nullptr},
    {"AddThenRemoveThenSyncLeavesNoTrace",
     R"j({"device_ips":["10.0.0.5"],"device_names":["Lamp (L530)"]})j",
     R"j({"devices":[{"ip":"10.0.0.5","nickname":"Lamp","model":"L530"}]})j",
     {{Op::add, R"j([{"ip":"10.0.0.5","nickname":"Lamp","model":"L530","mac":"M5"}])j"},
      {Op::remove, R"j({"ip":"10.0.0.5","nickname":"Lamp"})j"},
      {Op::sync}},
     R"j({"device_ips":[],"device_names":[],"device_macs":[],"removed_device_macs":["M5"]})j",
     R"j({"devices":[]})j",
     "  🗑️ Removed: Lamp (10.0.0.5)"},
    {"SyncAddsPlaceholdersWithNicknameFallbacks",
     R"j({"device_ips":["10.0.0.1","10.0.0.2","10.0.0.3","10.0.0.3"],
         "device_names":["Desk (L530) (old)","Kitchen"]})j",
     R"j([{"ip":"10.0.0.1","nickname":"Desk","model":"L630","mac":"M1","extra":[1,2]}])j",
     {{Op::sync}},
     nullptr,
     R"j({"devices":[{"ip":"10.0.0.1","nickname":"Desk","model":"L630","mac":"M1","extra":[1,2]},
       {"ip":"10.0.0.2","model":"L530","nickname":"Kitchen","type":"L530","supports_color":true,
        "device_on":false,"description":"💡 Bilinmiyor"},
       {"ip":"10.0.0.3","model":"L530","nickname":"Device 10.0.0.3","type":"L530",
        "supports_color":true,"device_on":false,"description":"💡 Bilinmiyor"},
       {"ip":"10.0.0.3","model":"L530","nickname":"Device 10.0.0.3","type":"L530",
        "supports_color":true,"device_on":false,"description":"💡 Bilinmiyor"}]})j",
     "  ➕ Eklendi: Kitchen (10.0.0.2)"},
    {"SyncRemovesRecordsNoLongerConfigured",
     R"j({"device_ips":["10.0.0.2"],"device_names":["B (P110)"]})j",
     R"j({"devices":[{"ip":"10.0.0.1","nickname":"Gone"},{"ip":"10.0.0.2","nickname":"B"}],"other":1})j",
     {{Op::sync}},
     nullptr,
     R"j({"devices":[{"ip":"10.0.0.2","nickname":"B"}],"other":1})j",
     "  🗑️ Removed: Gone (10.0.0.1)"},
    {"SyncWhenAlreadyInStepWritesNothing",
     R"j({"device_ips":["10.0.0.2"],"device_names":["B (P110)"]})j",
     R"j({"devices": [{"ip": "10.0.0.2", "nickname": "B"}]})j",
     {{Op::sync}},
     nullptr,
     nullptr,
     "✅ Sync: No changes, devices already synchronized"},
    {"SyncWithoutConfigKeepsSavedList",
     nullptr,
     R"j({"devices": [{"ip": "10.0.0.2", "nickname": "B"}]})j",
     {{Op::sync}},
     nullptr,
     nullptr,
     "❌ Main config sync error"},
    // ---- the start-up's scan
    // A device whose configured name is not its own (typed at manual add, renamed in the phone
    // app) answers at its address: that entry takes its MAC and keeps its name, and a second
    // start changes nothing.
    {"StartupRenamedDeviceAtItsAddressIsNoSecondEntry",
     R"j({"device_ips":["10.0.0.5"],"device_names":["Reading Lamp (L530)"],"theme":"dark"})j",
     nullptr,
     {{Op::startup,
       R"j([{"ip":"10.0.0.5","model":"L530","nickname":"Lamp","mac":"5C-62-8B-00-00-05"}])j"},
      {Op::startup,
       R"j([{"ip":"10.0.0.5","model":"L530","nickname":"Lamp","mac":"5C-62-8B-00-00-05"}])j"}},
     R"j({"device_ips":["10.0.0.5"],"device_names":["Reading Lamp (L530)"],"theme":"dark",
         "device_macs":["5C-62-8B-00-00-05"]})j",
     R"j({"devices":[{"ip":"10.0.0.5","model":"L530","nickname":"Reading Lamp",
                      "mac":"5C-62-8B-00-00-05"}]})j"},
    // DHCP gave the lamp (renamed since, so its name does not help) a new address: its entry
    // follows it by MAC, whatever the MAC's form; the stored form stays.
    {"StartupFollowsADhcpMoveByMac",
     R"j({"device_ips":["10.0.0.5","10.0.0.6"],"device_names":["Reading Lamp (L530)","Kettle (P110)"],
         "device_macs":["aa:00:05","AA-00-06"]})j",
     nullptr,
     {{Op::startup, R"j([{"ip":"10.0.0.9","model":"L530","nickname":"Lamp","mac":"AA-00-05"},
                        {"ip":"10.0.0.6","model":"P110","nickname":"Kettle","mac":"AA-00-06"}])j"}},
     R"j({"device_ips":["10.0.0.9","10.0.0.6"],"device_names":["Reading Lamp (L530)","Kettle (P110)"],
         "device_macs":["aa:00:05","AA-00-06"]})j",
     R"j({"devices":[{"ip":"10.0.0.9","model":"L530","nickname":"Reading Lamp","mac":"AA-00-05"},
                     {"ip":"10.0.0.6","model":"P110","nickname":"Kettle","mac":"AA-00-06"}]})j"},
    {"StartupNeverAddsBackADeletedDevice",
     R"j({"device_ips":["10.0.0.6"],"device_names":["Kettle (P110)"],"device_macs":["M6"],
         "removed_device_macs":["5c:62:8b:00:00:05"]})j",
     R"j({"devices":[{"ip":"10.0.0.6","model":"P110","nickname":"Kettle","mac":"M6"}]})j",
     {{Op::startup,
       R"j([{"ip":"10.0.0.5","model":"L530","nickname":"Lamp","mac":"5C-62-8B-00-00-05"},
                        {"ip":"10.0.0.6","model":"P110","nickname":"Kettle","mac":"M6"}])j"}},
     nullptr,
     nullptr,
     "Removed device not added again: Lamp (L530) (10.0.0.5)"},
    // Only a device that proved the user's account joins on its own; one on a default account
    // (or an impostor) is left for the user to add.
    {"StartupAddsOnlyDevicesThatProvedTheAccount",
     R"j({"device_ips":["10.0.0.6"],"device_names":["Kettle (P110)"]})j",
     nullptr,
     {{Op::startup,
       R"j([{"ip":"10.0.0.7","model":"L530","nickname":"Guest","mac":"M7","proof":"none"},
                        {"ip":"10.0.0.8","model":"L530","nickname":"Lamp","mac":"M8"},
                        {"ip":"10.0.0.6","model":"P110","nickname":"Kettle","mac":"M6"}])j"}},
     R"j({"device_ips":["10.0.0.6","10.0.0.8"],"device_names":["Kettle (P110)","Lamp (L530)"],
         "device_macs":["M6","M8"]})j",
     R"j({"devices":[{"ip":"10.0.0.6","model":"P110","nickname":"Kettle","mac":"M6"},
                     {"ip":"10.0.0.8","model":"L530","nickname":"Lamp","mac":"M8"}]})j"},
    // An unproven device cannot move an entry either: its MAC is only its word.
    {"StartupUnprovenDeviceMovesNothing",
     R"j({"device_ips":["10.0.0.5"],"device_names":["Lamp (L530)"],"device_macs":["M5"]})j",
     nullptr,
     {{Op::startup,
       R"j([{"ip":"10.0.0.66","model":"L530","nickname":"Lamp","mac":"M5","proof":"none"}])j"}},
     nullptr,
     nullptr},
    // Written by an earlier version: the device's own name appended beside the user's at one
    // address. The second entry goes.
    {"StartupDropsASecondEntryOfOneDevice",
     R"j({"device_ips":["10.0.0.5","10.0.0.5","10.0.0.6"],
         "device_names":["Reading Lamp (L530)","Lamp (L530)","Kettle (P110)"]})j",
     nullptr,
     {{Op::startup, R"j([{"ip":"10.0.0.5","model":"L530","nickname":"Lamp","mac":"M5"}])j"}},
     R"j({"device_ips":["10.0.0.5","10.0.0.6"],"device_names":["Reading Lamp (L530)","Kettle (P110)"],
         "device_macs":["M5",null]})j",
     R"j({"devices":[{"ip":"10.0.0.5","model":"L530","nickname":"Reading Lamp","mac":"M5"}]})j"},
    // The manager showed the plug as a colour bulb "L530": the device's own record replaces the
    // placeholder, under the placeholder's name.
    {"StartupReplacesAPlaceholderWithTheDevicesRecord",
     R"j({"device_ips":["10.0.0.21"],"device_names":["Kettle (P110)"]})j",
     R"j({"devices":[{"ip":"10.0.0.21","model":"L530","nickname":"Kettle","type":"L530",
                      "supports_color":true,"device_on":false,"description":"💡 Bilinmiyor"}]})j",
     {{Op::startup, R"j([{"ip":"10.0.0.21","model":"P110","nickname":"Su ısıtıcı","type":"P110",
                         "supports_color":false,"device_on":true,"mac":"M21","device_id":"d21",
                         "hw_id":null,"device_type":"plug"}])j"}},
     R"j({"device_ips":["10.0.0.21"],"device_names":["Kettle (P110)"],"device_macs":["M21"]})j",
     R"j({"devices":[{"ip":"10.0.0.21","model":"P110","nickname":"Kettle","type":"P110",
                      "supports_color":false,"device_on":true,"mac":"M21","device_id":"d21",
                      "hw_id":null,"device_type":"plug"}]})j"},
    {"StartupKeepsUnknownMembersAndALongerMacList",
     R"j({"device_ips":["10.0.0.5"],"device_names":["Lamp (L530)"],"device_macs":["M5","M-old"],
         "future":{"a":[1,"ü"]}})j",
     nullptr,
     {{Op::startup, R"j([{"ip":"10.0.0.9","model":"L530","nickname":"Lamp","mac":"M5"}])j"}},
     R"j({"device_ips":["10.0.0.9"],"device_names":["Lamp (L530)"],"device_macs":["M5","M-old"],
         "future":{"a":[1,"ü"]}})j",
     R"j({"devices":[{"ip":"10.0.0.9","model":"L530","nickname":"Lamp","mac":"M5"}]})j"},
    // Deleted in the manager (its record had no MAC: config.json's is remembered), the lamp stays
    // away over two starts and comes back only when the user adds it.
    {"DeletedDeviceStaysDeletedOverTwoStartsUntilAddedByHand",
     R"j({"device_ips":["10.0.0.6"],"device_names":["Kettle (P110)"],"device_macs":["M6"]})j",
     nullptr,
     {{Op::startup, R"j([{"ip":"10.0.0.5","model":"L530","nickname":"Lamp","mac":"M5"},
                        {"ip":"10.0.0.6","model":"P110","nickname":"Kettle","mac":"M6"}])j"},
      {Op::remove, R"j({"ip":"10.0.0.5","nickname":"Lamp"})j"},
      {Op::sync},
      {Op::startup, R"j([{"ip":"10.0.0.5","model":"L530","nickname":"Lamp","mac":"M5"},
                        {"ip":"10.0.0.6","model":"P110","nickname":"Kettle","mac":"M6"}])j"},
      {Op::startup, R"j([{"ip":"10.0.0.5","model":"L530","nickname":"Lamp","mac":"m5"}])j"},
      {Op::add, R"j([{"ip":"10.0.0.5","model":"L530","nickname":"Lamp","mac":"M5"}])j"}},
     R"j({"device_ips":["10.0.0.6","10.0.0.5"],"device_names":["Kettle (P110)","Lamp (L530)"],
         "device_macs":["M6","M5"],"removed_device_macs":[]})j",
     R"j({"devices":[{"ip":"10.0.0.6","model":"P110","nickname":"Kettle","mac":"M6"}]})j"},
    // The synchronisation keeps a record that is an entry's device, at the entry's new address.
    {"SyncMovesARecordWithItsEntry",
     R"j({"device_ips":["10.0.0.9"],"device_names":["Lamp (L530)"],"device_macs":["M5"]})j",
     R"j({"devices":[{"ip":"10.0.0.5","model":"L630","nickname":"Lamp","mac":"m5"}]})j",
     {{Op::sync}},
     nullptr,
     R"j({"devices":[{"ip":"10.0.0.9","model":"L630","nickname":"Lamp","mac":"m5"}]})j"},
    // A rename finds the device by its MAC wherever it is now; its alias follows the MAC.
    {"RenameFindsTheDeviceByMac",
     R"j({"device_ips":["10.0.0.2","10.0.0.3"],"device_names":["Desk (L530)","Plug (P110)"],
          "device_macs":["AA-01","AA-02"]})j",
     nullptr,
     {{Op::rename, R"j({"ip":"10.0.0.9","mac":"aa:02","model":"P110","to":"Kettle"})j"}},
     R"j({"device_ips":["10.0.0.2","10.0.0.3"],"device_names":["Desk (L530)","Kettle (P110)"],
          "device_macs":["AA-01","AA-02"],"device_aliases":{"aa02":"Kettle"}})j",
     nullptr,
     "✏️ Renamed in main config: Kettle (10.0.0.9)"},
    // Deleting the device forgets its alias: added again, it shows its own name.
    {"RemoveForgetsTheAlias",
     R"j({"device_ips":["10.0.0.2"],"device_names":["Desk (L530)"]})j",
     nullptr,
     {{Op::rename, R"j({"ip":"10.0.0.2","model":"L530","to":"Reading"})j"},
      {Op::remove, R"j({"ip":"10.0.0.2","nickname":"Reading"})j"}},
     R"j({"device_ips":[],"device_names":[],"device_aliases":{}})j",
     nullptr},
    {"RenameOfADeviceNotInTheListWritesNothing",
     R"j({"device_ips":["10.0.0.2"],"device_names":["Desk (L530)"],"device_macs":["AA-01"]})j",
     nullptr,
     {{Op::rename, R"j({"ip":"10.0.0.2","mac":"BB-01","model":"L530","to":"Other"})j"}},
     nullptr,
     nullptr},
    {"SyncWithRecordLackingAddressChangesNothing",
     R"j({"device_ips":["10.0.0.2"]})j",
     R"j({"devices": [{"nickname": "No address"}]})j",
     {{Op::sync}},
     nullptr,
     nullptr,
     "❌ Main config sync error: device record has no 'ip'"},
};

// A missing file gives an empty string, just like an empty one. Callers that must tell them apart
// check fs::exists too.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next call reads it.
void write_bytes(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Gives 0 for a missing file, so a file absent both before and after compares as equal.
ino_t inode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Gives each case a folder of its own and swaps spdlog's default logger for one that keeps its
// messages in memory, where log_text can search them.
class DeviceList : public testing::TestWithParam<SyncCase> {
protected:
    void SetUp() override {
        // The process id keeps programs running side by side apart, the counter the cases within
        // one program: the first case of process 4711 gets "lumora-devsync-4711-0".
        dir_ = fs::temp_directory_path() /
               ("lumora-devsync-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::create_directories(dir_);
        // The ring keeps the last 100 messages and drops older ones, so a case must log fewer than
        // that for its line to be found for certain.
        sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
        // Bare message text, without time or level, so the expected lines can be compared as
        // written.
        sink_->set_pattern("%v");
        // The old logger has to be taken before the next line replaces it; TearDown puts it back,
        // so later tests do not log into this case's sink.
        previous_ = spdlog::default_logger();
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("sync", sink_));
    }
    void TearDown() override {
        spdlog::set_default_logger(previous_);
        fs::remove_all(dir_);
    }
    std::string log_text() const {
        // Each formatted line already ends with a line break, so joining needs no separator.
        std::string text;
        for (const auto& line : sink_->last_formatted())
            text += line;
        return text;
    }

    fs::path dir_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> previous_;
    // Static because GoogleTest builds a new fixture object for every test: an ordinary member
    // would start at 0 each time and the cases would share one folder name.
    static inline int counter_ = 0;
};

TEST_P(DeviceList, FilesBeforeAndAfter) {
    const SyncCase& c = GetParam();
    const auto config = dir_ / "config.json";
    const auto saved = dir_ / "saved_devices.json";
    if (c.config_before)
        write_bytes(config, c.config_before);
    if (c.saved_before)
        write_bytes(saved, c.saved_before);
    // Bytes and inodes are taken after the files are set up and before the first call into the
    // tested code, so a rewrite by load_saved_devices would be noticed as well.
    const auto config_bytes = read_bytes(config);
    const auto saved_bytes = read_bytes(saved);
    const auto config_inode = inode_of(config);
    const auto saved_inode = inode_of(saved);

    // Stands for the list the running program holds. The sync step gets it as an argument, so it
    // has to follow the steps before it.
    auto saved_list = load_saved_devices(saved);
    for (const auto& step : c.steps) {
        switch (step.op) {
        case Op::startup: {
            std::vector<FoundDevice> found;
            for (auto record : Json::parse(step.arg)) {
                const bool proved = !record.contains("proof");
                // The marker belongs to the test. Left in, it would be saved with the record and
                // break the comparison.
                record.erase("proof");
                found.push_back({record, proved});
            }
            merge_found_devices(config, saved, found);
            // The merge changes the file and not this variable. Without reloading, a following
            // sync would work from the old list and the comparison with memory would fail.
            saved_list = load_saved_devices(saved);
            break;
        }
        case Op::add: {
            const auto records = Json::parse(step.arg);
            add_to_main_config(config, {records.begin(), records.end()});
            break;
        }
        case Op::remove:
            // Each position holding the address leaves all the lists together, and its MAC is
            // remembered. With addresses .5, .6, .5, .7 and MACs [null,"M6","M5"], positions 0 and
            // 2 go: the MACs become ["M6"], "M5" is remembered and the null is not. The last
            // device had no MAC position before and gets none now.
            remove_from_main_config(config, Json::parse(step.arg));
            break;
        case Op::sync:
            saved_list = sync_saved_with_config(config, saved, saved_list).records;
            break;
        case Op::rename: {
            const auto record = Json::parse(step.arg);
            rename_in_main_config(config, record, record["to"].get<std::string>());
            break;
        }
        }
    }

    if (c.config_after) {
        // Both sides are text, so this checks indentation and the order of members along with the
        // values.
        EXPECT_EQ(read_bytes(config), to_file_text(Json::parse(c.config_after)));
    } else {
        // Needed beside the two checks below, since a missing file and an empty one read the same.
        EXPECT_EQ(fs::exists(config), c.config_before != nullptr);
        EXPECT_EQ(inode_of(config), config_inode) << "config.json was rewritten";
        EXPECT_EQ(read_bytes(config), config_bytes);
    }
    if (c.saved_after) {
        const auto expected = Json::parse(c.saved_after);
        EXPECT_EQ(read_bytes(saved), to_file_text(expected));
        // The program goes on working with the list in memory, so it must agree with what was
        // written.
        EXPECT_EQ(Json(saved_list), expected["devices"]) << "list in memory";
    } else {
        EXPECT_EQ(fs::exists(saved), c.saved_before != nullptr);
        EXPECT_EQ(inode_of(saved), saved_inode) << "saved_devices.json was rewritten";
        EXPECT_EQ(read_bytes(saved), saved_bytes);
        // With nothing written, the list must still be what the file gives when loaded, also after
        // a sync that failed, as in SyncWithoutConfigKeepsSavedList.
        EXPECT_EQ(Json(saved_list), Json(load_saved_devices(saved))) << "list in memory";
    }
    // Prints the whole captured log on failure, because the expected line may differ in a single
    // character.
    if (c.log_line) {
        EXPECT_NE(log_text().find(c.log_line), std::string::npos) << log_text();
    }
}

// The case name becomes the end of the test name, for example
// Cases/DeviceList.FilesBeforeAndAfter/SyncMovesARecordWithItsEntry. It must therefore be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DeviceList, testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// saved_devices.json that cannot be parsed may hold the only copy of the user's devices: the
// synchronisation keeps its result in memory and says why it could not write it.
TEST(DeviceSyncDamagedSavedFile, IsNeverWrittenOver) {
    const auto dir =
        fs::temp_directory_path() / ("lumora-devsync-damaged-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const auto config = dir / "config.json";
    const auto saved = dir / "saved_devices.json";
    write_bytes(config, R"j({"device_ips":["10.0.0.1"],"device_names":["A (L530)"]})j");
    const std::string damaged = R"j({"devices":[{"ip":"10.0.0.9","nickname":"Only copy"})j";
    write_bytes(saved, damaged);
    auto log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
    log->set_pattern("%v");
    const auto previous = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("sync", log));
    // The failure is expected on standard output as well as in the log. The capture starts before
    // the load, so it covers both calls.
    testing::internal::CaptureStdout();
    const auto update = sync_saved_with_config(config, saved, load_saved_devices(saved));
    // These two refer into update, which lives to the end of the test.
    const auto& error = update.error;
    const auto& list = update.records;
    // Capture and logger are both undone before the first check, so the messages of failed checks
    // reach the real output.
    const auto out = testing::internal::GetCapturedStdout();
    spdlog::set_default_logger(previous);
    std::string log_text;
    for (const auto& line : log->last_formatted())
        log_text += line;
    EXPECT_NE(log_text.find("❌ Could not save device list: "), std::string::npos) << log_text;
    // A failed write must not be followed by the message of a successful one.
    EXPECT_EQ(log_text.find("Sync completed"), std::string::npos) << log_text;
    // Stops the test here when there is no error, because the next line dereferences it.
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("left as it is"), std::string::npos) << *error;
    EXPECT_NE(out.find("❌ Could not save device list: "), std::string::npos) << out;
    EXPECT_EQ(read_bytes(saved), damaged);
    EXPECT_EQ(list.size(), 1u) << "the synchronised list stays in memory";
    fs::remove_all(dir);
}

TEST(DeviceSyncTwice, SecondSyncWritesNothing) {
    const auto dir =
        fs::temp_directory_path() / ("lumora-devsync-twice-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const auto config = dir / "config.json";
    const auto saved = dir / "saved_devices.json";
    // One name for two addresses, so the second device gets its fallback nickname.
    write_bytes(config, R"j({"device_ips":["10.0.0.1","10.0.0.2"],"device_names":["A (L530)"]})j");
    // Starts with an empty list and no saved file, so both records are placeholders made by this
    // call, which also creates the file.
    auto list = sync_saved_with_config(config, saved, {}).records;
    ASSERT_EQ(list.size(), 2u);
    // Taken after the first sync, which has to write; the second is measured against it.
    const auto inode = inode_of(saved);
    const auto bytes = read_bytes(saved);
    // Gets back the list the first call returned. Placeholders must count as being in step with
    // their entries, or each synchronisation would replace the file again.
    list = sync_saved_with_config(config, saved, list).records;
    EXPECT_EQ(inode_of(saved), inode);
    EXPECT_EQ(read_bytes(saved), bytes);
    EXPECT_EQ(list.size(), 2u);
    fs::remove_all(dir);
}

// Two Lumora windows on one folder: several processes add devices, and one runs start-ups, all at
// once; every change reaches both files and none is lost to another's write-back.
TEST(DeviceListAcrossProcesses, ConcurrentChangesLoseNothing) {
    const auto dir =
        fs::temp_directory_path() / ("lumora-devlist-processes-" + std::to_string(::getpid()));
    // An earlier run that was stopped may have left a folder under the same process id; its
    // entries would spoil the counts below.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto config = dir / "config.json";
    const auto saved = dir / "saved_devices.json";
    write_bytes(config,
                R"j({"device_ips":["10.9.0.1"],"device_names":["Hall (L510)"],"theme":"dark"})j");
    constexpr int adders = 3;
    constexpr int devices_each = 15;
    const auto device = [](int process, int n) {
        const auto tag = std::to_string(process) + "." + std::to_string(n);
        return Json{{"ip", "10.1." + tag},
                    {"model", "P110"},
                    {"nickname", "Plug " + tag},
                    {"mac", "MAC-" + tag}};
    };
    std::vector<pid_t> children;
    // Runs one step past the adders: with three of them, p goes from 0 to 3 and the child with p
    // == 3 does the start-ups.
    for (int p = 0; p <= adders; ++p) {
        // Both processes go on from here. The parent notes the child's id and continues the loop;
        // the child falls through to its work and leaves with _exit, so it neither forks again nor
        // runs the checks below.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid != 0) {
            children.push_back(pid);
            continue;
        }
        // The exit status is the way a child's result reaches the parent: a failed GoogleTest
        // check in the child would be recorded in the child's memory alone.
        bool ok = true;
        // The same device at its own address each time, so the first merge that goes through gives
        // the entry its MAC. What matters is that these merges read and write both files while the
        // adders do the same.
        if (p == adders) { // the start-up of another window, again and again
            for (int n = 0; n < devices_each; ++n)
                merge_found_devices(config, saved,
                                    {{Json{{"ip", "10.9.0.1"},
                                           {"model", "L510"},
                                           {"nickname", "Hall"},
                                           {"mac", "MAC-HALL"}},
                                      true}});
        } else {
            for (int n = 0; n < devices_each; ++n) {
                const auto record = device(p, n);
                // The call stands left of && so it runs even after an earlier failure, while ok,
                // once false, stays false.
                ok = !add_to_main_config(config, {record}).failed() && ok;
                // The second half of adding a device: the line above changes config.json, this one
                // saved_devices.json. Each file is thus contested by all the children.
                ok = !store_added_records(saved, {record}, {}).error && ok;
            }
        }
        ::_exit(ok ? 0 : 1);
    }
    // All children must have ended before the files are read, or the counts would be taken in the
    // middle of the work.
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // WIFEXITED is false for a child ended by a signal, so a crash fails here as well as a
        // reported error.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    const auto written = read_json_object(config);
    const auto ips = configured_ips(written);
    // A set drops repeats, so a smaller size than the list's means that two writers entered the
    // same address.
    std::set<std::string> unique(ips.begin(), ips.end());
    EXPECT_EQ(unique.size(), ips.size()) << "an address listed twice";
    // The entry from the start plus 3 times 15 additions makes 46. A change overwritten by another
    // process would leave fewer.
    EXPECT_EQ(ips.size(), 1u + adders * devices_each);
    // Additions go to the end, so the first entry is still the hall lamp. Its MAC came from the
    // start-up child and has to survive the adders' writes.
    EXPECT_EQ(written["device_macs"][0], "MAC-HALL");
    EXPECT_EQ(written["theme"], "dark");
    const auto records = load_saved_devices(saved);
    for (int p = 0; p < adders; ++p)
        for (int n = 0; n < devices_each; ++n) {
            // Rebuilt instead of passed over from the child. The order of records depends on how
            // the processes took turns, so each is searched for by its whole content and not
            // expected at a position.
            const auto record = device(p, n);
            EXPECT_TRUE(unique.contains(record["ip"].get<std::string>())) << record.dump();
            EXPECT_NE(std::find(records.begin(), records.end(), record), records.end())
                << record.dump();
        }
    fs::remove_all(dir);
}

} // namespace
} // namespace lumora
