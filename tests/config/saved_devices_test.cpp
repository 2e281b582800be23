/*
 * Checks loading, saving and merging of the device list against real files, comparing exact bytes
 * and, where messages matter, captured console text. A case starts in its own temporary folder,
 * writes a starting file if it has one, calls the function and looks at what is on disk
 * afterwards. Loading takes either an object with a devices list or a bare list, while writing
 * puts out the object form. A file that cannot be understood loads as empty but must survive
 * saving and merging byte for byte, so those cases read it back.
 */
#include "config/saved_devices.hpp"
#include "config/temp_dir.hpp"

#include <gtest/gtest.h>

namespace lumora {
namespace {

using test::read_bytes;
using test::TempDir;
using test::write_bytes;

// Reduces records to their addresses so a load result can be compared with a plain list. A record
// without an address shows up as "?" instead of vanishing, so a wrong count or order still fails
// the comparison.
std::vector<std::string> ips(const std::vector<Json>& records) {
    std::vector<std::string> result;
    for (const auto& r : records)
        result.push_back(r.value("ip", "?"));
    return result;
}

// The address comes before the nickname, and the expected file texts in the merge cases rely on
// that member order.
Json record(const std::string& ip, const std::string& nickname) {
    return {{"ip", ip}, {"nickname", nickname}};
}

// A record holding a value nested `levels` deep.
std::string nested_record_file(int levels) {
    // Brackets are balanced, so the text is valid JSON and only its depth can make it fail: 2
    // levels give "x": [[]].
    return R"({"devices": [{"ip": "10.0.0.8", "x": )" + std::string(levels, '[') +
           std::string(levels, ']') + "}]}";
}
// Kept at namespace scope because the case tables below store its c_str() pointer, which must stay
// valid while they run.
const std::string too_deep_file = nested_record_file(100000);

struct LoadCase {
    const char* name;
    const char* bytes; // nullptr: no file
    std::vector<std::string> ips;
    const char* console; // expected start of standard output
};

TEST(SavedDevicesLoad, AcceptsBothShapesAndFallsBackToEmpty) {
    const LoadCase cases[] = {
        {"missing", nullptr, {}, ""},
        {"empty object", "{}", {}, ""},
        {"object",
         R"({"devices": [{"ip": "10.0.0.1"}, {"ip": "10.0.0.2"}], "x": 1})",
         {"10.0.0.1", "10.0.0.2"},
         ""},
        {"bare list", R"([{"ip": "10.0.0.3"}, {"ip": "10.0.0.4"}])", {"10.0.0.3", "10.0.0.4"}, ""},
        {"non-object elements skipped",
         R"({"devices": [1, {"ip": "10.0.0.5"}, null]})",
         {"10.0.0.5"},
         ""},
        {"devices not a list", R"({"devices": {"ip": "10.0.0.6"}})", {}, ""},
        {"number", "42", {}, ""},
        {"string", "\"devices\"", {}, ""},
        {"malformed", "{\"devices\": [", {}, "❌ Could not load device list: "},
        {"byte-order mark", "\xEF\xBB\xBF{}", {}, "❌ Could not load device list: "},
        {"nested too deep", too_deep_file.c_str(), {}, "❌ Could not load device list: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "saved_devices.json";
        // The "missing" case skips this, which keeps a file that does not exist apart from one
        // that exists but is empty.
        if (c.bytes)
            write_bytes(path, c.bytes);
        // GoogleTest allows one stdout capture at a time, so it must be ended by GetCapturedStdout
        // before the next round begins.
        testing::internal::CaptureStdout();
        const auto records = load_saved_devices(path);
        const auto out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ips(records), c.ips);
        // An empty expected text demands complete silence and is not a prefix that would match
        // anything.
        if (*c.console) {
            // rfind with position 0 can match only at the start, so this is a prefix test; the
            // rest of the message is left open.
            EXPECT_EQ(out.rfind(c.console, 0), 0u) << out;
            EXPECT_EQ(out.back(), '\n');
        } else {
            EXPECT_EQ(out, "");
        }
    }
}

// Starts from the bare list, so one load and save shows the conversion to the object form with the
// old record kept first.
TEST(SavedDevicesSave, WritesTheObjectShapeAndRewritesTheOldShape) {
    TempDir dir;
    const auto path = dir / "saved_devices.json";
    write_bytes(path, R"([{"ip": "10.0.0.9", "nickname": "Eski"}])");
    auto records = load_saved_devices(path);
    records.push_back({{"ip", "10.0.0.10"},
                       {"model", "L530"},
                       {"nickname", "Salon Işığı"},
                       {"supports_color", true},
                       {"mac", nullptr},
                       {"description", "💡 Bilinmiyor"}});
    ASSERT_TRUE(save_saved_devices(path, records));
    EXPECT_EQ(read_bytes(path), R"json({
  "devices": [
    {
      "ip": "10.0.0.9",
      "nickname": "Eski"
    },
    {
      "ip": "10.0.0.10",
      "model": "L530",
      "nickname": "Salon Işığı",
      "supports_color": true,
      "mac": null,
      "description": "💡 Bilinmiyor"
    }
  ]
})json");

    // An empty vector is a valid request that clears the list; the records from the first save
    // must not linger.
    ASSERT_TRUE(save_saved_devices(path, {}));
    EXPECT_EQ(read_bytes(path), "{\n  \"devices\": []\n}");
}

TEST(SavedDevicesSave, KeepsOtherTopLevelMembersInTheirOrder) {
    const struct {
        const char* name;
        const char* before;
        const char* after;
    } cases[] = {
        {"members around the list",
         R"({"version": 2, "devices": [{"ip": "10.0.0.1"}], "owner": {"name": "Ayşe"}})",
         "{\n  \"version\": 2,\n  \"devices\": [\n    {\n      \"ip\": \"10.0.0.2\"\n    }\n  ],"
         "\n  \"owner\": {\n    \"name\": \"Ayşe\"\n  }\n}"},
        {"no list yet", R"({"note": "x"})",
         "{\n  \"note\": \"x\",\n  \"devices\": [\n    {\n      \"ip\": \"10.0.0.2\"\n    }\n  "
         "]\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "saved_devices.json";
        write_bytes(path, c.before);
        ASSERT_TRUE(save_saved_devices(path, {Json{{"ip", "10.0.0.2"}}}));
        EXPECT_EQ(read_bytes(path), c.after);
    }
}

// Here an existing file of zero bytes counts as damaged, unlike a missing one. The same goes for a
// devices member that is not a list, although loading accepts that quietly as empty.
TEST(SavedDevicesSave, NeverWritesOverADamagedFile) {
    const struct {
        const char* name;
        const char* bytes;
    } cases[] = {
        {"not JSON", "{\"devices\": [{\"ip\": \"10.0.0.7\", \"nickname\": \"Salon\"}"},
        {"byte-order mark", "\xEF\xBB\xBF{\"devices\": [{\"ip\": \"10.0.0.7\"}]}"},
        {"truncated to nothing", ""},
        {"device list of another shape", "{\"devices\": {\"ip\": \"10.0.0.7\"}}"},
        {"nested too deep", too_deep_file.c_str()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "saved_devices.json";
        write_bytes(path, c.bytes);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(save_saved_devices(path, {record("10.0.0.1", "a")}));
        const auto out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.rfind("❌ Could not save device list: ", 0), 0u) << out;
        EXPECT_NE(out.find("left as it is"), std::string::npos) << out;
        // A false result alone would not show that the file was left untouched, for it could have
        // been truncated before the failure.
        EXPECT_EQ(read_bytes(path), c.bytes);
        // The throwing function underneath must refuse too, even for an empty list, and again
        // before it touches the file.
        EXPECT_THROW(write_saved_devices(path, {}), ConfigError);
        EXPECT_EQ(read_bytes(path), c.bytes);
    }
}

TEST(SavedDevicesSave, ReportsAFailedWrite) {
    // A directory in the file's place makes the write fail whatever permissions the test user has.
    TempDir dir;
    std::filesystem::create_directory(dir / "saved_devices.json");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(save_saved_devices(dir / "saved_devices.json", {record("10.0.0.1", "a")}));
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("❌ Could not save device list: ", 0), 0u) << out;
}

// One merge call: the starting file, the records given, and the expected return value and file
// text.
struct MergeCase {
    const char* name;
    const char* before; // nullptr: no file
    std::vector<Json> input;
    bool result;
    const char* after; // expected file text; nullptr: same as before
};

// A match replaces the whole record at its old position, so "mac": "M" is gone after the merge.
// Matching looks at records already in the file and not at those added by the same call, so c1 and
// c2 with one address are both appended. One record without an address refuses the entire call:
// the valid record a before it is not written either.
TEST(SavedDevicesMerge, MergesByAddress) {
    const Json a = record("10.0.0.1", "A new");
    const Json c1 = record("10.0.0.3", "C first");
    const Json c2 = record("10.0.0.3", "C second");
    const MergeCase cases[] = {
        {"nothing given", R"({"devices": []})", {}, false, nullptr},
        {"missing file",
         nullptr,
         {a},
         true,
         "{\n  \"devices\": [\n    {\n      \"ip\": \"10.0.0.1\",\n      \"nickname\": \"A new\"\n"
         "    }\n  ]\n}"},
        {"known address replaced in place",
         R"({"devices": [{"ip": "10.0.0.1", "nickname": "A old", "mac": "M"}, {"ip": "10.0.0.2"}]})",
         {a},
         true,
         "{\n  \"devices\": [\n    {\n      \"ip\": \"10.0.0.1\",\n      \"nickname\": \"A new\"\n"
         "    },\n    {\n      \"ip\": \"10.0.0.2\"\n    }\n  ]\n}"},
        {"two new records with one address are both appended",
         R"({"devices": []})",
         {c1, c2},
         true,
         "{\n  \"devices\": [\n    {\n      \"ip\": \"10.0.0.3\",\n      \"nickname\": \"C "
         "first\"\n"
         "    },\n    {\n      \"ip\": \"10.0.0.3\",\n      \"nickname\": \"C second\"\n    }\n  "
         "]\n}"},
        {"other top-level members kept",
         R"({"version": 2, "devices": [], "z": null})",
         {a},
         true,
         "{\n  \"version\": 2,\n  \"devices\": [\n    {\n      \"ip\": \"10.0.0.1\",\n"
         "      \"nickname\": \"A new\"\n    }\n  ],\n  \"z\": null\n}"},
        {"object without devices",
         R"({"z": 1})",
         {a},
         true,
         "{\n  \"z\": 1,\n  \"devices\": [\n    {\n      \"ip\": \"10.0.0.1\",\n"
         "      \"nickname\": \"A new\"\n    }\n  ]\n}"},
        {"bare list",
         R"([{"ip": "10.0.0.1", "nickname": "A old"}, {"ip": "10.0.0.2"}])",
         {a},
         true,
         "{\n  \"devices\": [\n    {\n      \"ip\": \"10.0.0.1\",\n      \"nickname\": \"A new\"\n"
         "    },\n    {\n      \"ip\": \"10.0.0.2\"\n    }\n  ]\n}"},
        // A damaged file may hold the only copy of the user's devices: never written over.
        {"malformed file left as it is",
         "{\"devices\": [{\"ip\": \"10.0.0.7\"}",
         {a},
         false,
         nullptr},
        {"byte-order mark left as it is", "\xEF\xBB\xBF{\"devices\": []}", {a}, false, nullptr},
        {"record without address refused",
         R"({"devices": []})",
         {a, Json{{"nickname", "x"}}},
         false,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "saved_devices.json";
        if (c.before)
            write_bytes(path, c.before);
        testing::internal::CaptureStdout();
        EXPECT_EQ(merge_saved_devices(c.input, path), c.result);
        const auto out = testing::internal::GetCapturedStdout();

        // Rows with a null after need a non-null before, since that text is then the expected
        // content.
        if (c.after)
            EXPECT_EQ(read_bytes(path), c.after);
        else
            EXPECT_EQ(read_bytes(path), c.before);

        // Empty input is tested first because it also returns false, yet has its own message
        // without the save error prefix.
        if (c.input.empty())
            EXPECT_EQ(out, "❌ No devices to save\n");
        else if (c.result)
            EXPECT_EQ(out, "💾 Saved " + std::to_string(c.input.size()) + " devices to " +
                               path.string() + "\n");
        else
            EXPECT_EQ(out.rfind("❌ Save error: ", 0), 0u) << out;
    }
}

// The parsing refusals above never get as far as writing; here the directory blocks the path
// itself, and merging must turn that into false and a message as well.
TEST(SavedDevicesMerge, WriteFailureIsReported) {
    TempDir dir;
    std::filesystem::create_directory(dir / "saved_devices.json");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(merge_saved_devices({record("10.0.0.1", "a")}, dir / "saved_devices.json"));
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("❌ Save error: ", 0), 0u) << out;
}

} // namespace
} // namespace lumora
