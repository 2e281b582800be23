/*
 * Checks how JSON config files are read, changed and written, and how extra networks are parsed
 * and stored. Most tests make a TempDir, put raw bytes in it, call one function under test and
 * compare the bytes or values that come back, so formatting and member order count as part of the
 * contract. The read cases come from a table that pairs bad input with an error kind and a piece
 * of its message. Later tests cover temporaries, links, permissions and threads. The last group
 * swaps spdlog's default logger, which is process-wide state, and has to put it back.
 */
#include "config/config_file.hpp"
#include "config/temp_dir.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <thread>

namespace lumora {
namespace {

using test::read_bytes;
using test::TempDir;
using test::write_bytes;

TEST(ConfigFileForm, WritesTheFixedFormByteForByte) {
    Json config = Json::object();
    // Braces holding pairs that start with a string become an object, while braces of plain
    // strings, as for device_ips below, become a list. The expected text depends on that
    // difference.
    config["tapo_credentials"] = {{"username", "ayşe@example.com"}, {"password", ""}};
    config["device_ips"] = {"192.168.0.11", "192.168.0.21"};
    config["device_names"] = {"Salon Işığı (L530)", "Kahve 💡 (P110)"};
    config["device_macs"] = {"AA-BB-CC-DD-EE-FF", nullptr};
    // The nested objects cover three things: an empty object stays on one line as {}, a filled one
    // indents two spaces per level, and a negative number keeps its sign.
    config["user_preferences"] = {{"last_brightness", 40},
                                  {"main_window", Json::object()},
                                  {"startup_window", {{"x", 10}, {"y", -5}}}};
    config["empty_list"] = Json::array();
    config["ratio"] = 0.5;
    config["flag"] = true;

    // The json delimiter is needed because the device names contain a closing parenthesis followed
    // by a quote, which would end a plain raw string early.
    const std::string expected = R"json({
  "tapo_credentials": {
    "username": "ayşe@example.com",
    "password": ""
  },
  "device_ips": [
    "192.168.0.11",
    "192.168.0.21"
  ],
  "device_names": [
    "Salon Işığı (L530)",
    "Kahve 💡 (P110)"
  ],
  "device_macs": [
    "AA-BB-CC-DD-EE-FF",
    null
  ],
  "user_preferences": {
    "last_brightness": 40,
    "main_window": {},
    "startup_window": {
      "x": 10,
      "y": -5
    }
  },
  "empty_list": [],
  "ratio": 0.5,
  "flag": true
})json";
    EXPECT_EQ(to_file_text(config), expected);

    // The same text is checked again on disk, since the file must hold exactly what to_file_text
    // returns, with nothing appended.
    TempDir dir;
    write_json_file(dir / "config.json", config);
    EXPECT_EQ(read_bytes(dir / "config.json"), expected) << "no line break after the brace";
}

TEST(ConfigFileForm, ReadModifyWriteKeepsOrderAndUnknownMembers) {
    TempDir dir;
    const auto path = dir / "config.json";
    // Compact, oddly ordered input with members this program does not know.
    write_bytes(path, "{\"zeta\":{\"nested\":[1,{\"k\":\"ö\"}]},\"device_ips\":[\"10.0.0.1\"],"
                      "\"user_preferences\":{\"theme_x\":\"dark\",\"last_brightness\":20},"
                      "\"alpha\":null}\n");
    // The callback changes one existing member, adds one inside an existing object and adds one at
    // the top level, so each kind of placement shows in the result.
    update_json_object(path, [](Json& config) {
        config["user_preferences"]["last_brightness"] = 90;
        config["user_preferences"]["main_window"] = {{"x", nullptr}, {"width", 1400}};
        config["device_names"] = {"Lamba (L510)"};
    });
    // Existing members keep their places: zeta stays first and last_brightness changes from 20 to
    // 90 where it stood. New members go to the end of their own object, so main_window follows
    // last_brightness and device_names follows alpha. The compact input is rewritten in the fixed
    // form and loses its final line break.
    EXPECT_EQ(read_bytes(path), R"json({
  "zeta": {
    "nested": [
      1,
      {
        "k": "ö"
      }
    ]
  },
  "device_ips": [
    "10.0.0.1"
  ],
  "user_preferences": {
    "theme_x": "dark",
    "last_brightness": 90,
    "main_window": {
      "x": null,
      "width": 1400
    }
  },
  "alpha": null,
  "device_names": [
    "Lamba (L510)"
  ]
})json");
}

TEST(ConfigFileForm, InvalidUtf8IsReplacedInsteadOfFailingTheWrite) {
    Json value = {{"name", std::string("bad \xC3\x28 byte")}};
    // C3 opens a two-byte sequence, but 28 is a plain "(" and cannot continue it. Only C3 is
    // replaced, by EF BF BD (U+FFFD), and the parenthesis survives.
    EXPECT_EQ(to_file_text(value), "{\n  \"name\": \"bad \xEF\xBF\xBD( byte\"\n}");
}

// {"a": [[...]]}: an object whose member holds lists, `levels` deep in all.
std::string nested_config(int levels) {
    // The object is the first level and the lists supply the other levels - 1, so 65 gives one
    // brace and 64 brackets. Pass at least 2: with 1 the member has no value and the text is not
    // JSON.
    return "{\"a\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}
// ReadCase stores only the pointer from c_str(), so this string has to live at namespace scope
// until the parameterised tests have run.
const std::string too_deep_config = nested_config(65);

// One rejected input: the bytes to write, the error kind expected and a fragment that the error
// message must contain.
struct ReadCase {
    const char* name;
    const char* bytes; // nullptr: no file
    ConfigError::Kind kind;
    const char* reason_part;
};

// The instantiated cases run under the name Cases/ConfigFileRead, apart from the plain
// ConfigFileRead tests further down. A test filter has to allow for both.
class ConfigFileRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ConfigFileRead, RejectsWithAReason) {
    const auto& c = GetParam();
    TempDir dir;
    const auto path = dir / "config.json";
    // The pointer is tested, not the text: the "empty" case has a valid pointer to "" and must
    // create a file of zero bytes, which is malformed and not missing.
    if (c.bytes)
        write_bytes(path, c.bytes);
    try {
        (void)read_json_object(path);
        // FAIL returns from the test, so the update checks below run only after the read has been
        // refused.
        FAIL() << "accepted " << c.name;
    } catch (const ConfigError& e) {
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_NE(std::string(e.what()).find(c.reason_part), std::string::npos) << e.what();
    }
    if (c.bytes) {
        // A writer that must read first refuses and leaves the file as it was.
        EXPECT_THROW(update_json_object(path, [](Json& j) { j["x"] = 1; }), ConfigError);
        EXPECT_EQ(read_bytes(path), c.bytes);
    } else {
        // With no file the update must fail too, because creating one is left to
        // update_or_create_json_object.
        EXPECT_THROW(update_json_object(path, [](Json& j) { j["x"] = 1; }), ConfigError);
        EXPECT_FALSE(std::filesystem::exists(path)) << "update must not create a missing file";
    }
}

// Each name becomes part of a test name, so it must be unique and use only letters, digits and
// underscores. The list, string, number and null rows are valid JSON refused for not being an
// object; the other malformed rows fail earlier, as text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigFileRead,
    ::testing::Values(
        ReadCase{"missing", nullptr, ConfigError::Kind::missing, "not found"},
        ReadCase{"bom", "\xEF\xBB\xBF{\"device_ips\": []}", ConfigError::Kind::malformed,
                 "byte-order mark"},
        ReadCase{"empty", "", ConfigError::Kind::malformed, "not valid JSON"},
        ReadCase{"truncated", "{\"device_ips\": [\"10.0.0.1\"", ConfigError::Kind::malformed,
                 "line 1"},
        ReadCase{"trailing", "{} {}", ConfigError::Kind::malformed, "not valid JSON"},
        ReadCase{"comment", "{/* no */}", ConfigError::Kind::malformed, "not valid JSON"},
        ReadCase{"list", "[1, 2]", ConfigError::Kind::malformed, "not a JSON object"},
        ReadCase{"string", "\"config\"", ConfigError::Kind::malformed, "not a JSON object"},
        ReadCase{"number", "42", ConfigError::Kind::malformed, "not a JSON object"},
        ReadCase{"null", "null", ConfigError::Kind::malformed, "not a JSON object"},
        ReadCase{"nested_too_deep", too_deep_config.c_str(), ConfigError::Kind::malformed,
                 "is not valid JSON: parse error: nested deeper than 64 levels"}),
    [](const auto& info) { return std::string(info.param.name); });

// Writing, copying and comparing a tree recurse once per level: a 200 KB file nested 100,000
// deep must be refused while it is read, or its rewrite exhausts the stack.
TEST(ConfigFileRead, NestingIsLimitedForEveryShapeOfFile) {
    // The limit is tried on both sides, 64 accepted and 65 refused, then far beyond it. The bytes
    // are owned strings here because they are built at run time.
    const struct {
        const char* name;
        std::string bytes;
        bool accepted;
    } cases[] = {
        {"64 levels", nested_config(64), true},
        {"65 levels", nested_config(65), false},
        {"objects 65 levels",
         [] {
             // Builds 65 nested objects around the number 1 with no list in them, to show that
             // braces count towards the limit just as brackets do.
             std::string text;
             for (int i = 0; i < 65; ++i)
                 text += "{\"a\": ";
             return text + "1" + std::string(65, '}');
         }(),
         false},
        {"100,000 levels", nested_config(100000), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "config.json";
        write_bytes(path, c.bytes);
        if (c.accepted) {
            EXPECT_NO_THROW(update_json_object(path, [](Json& j) { j["b"] = 1; }));
            // Two members are the original "a" and the added "b", so the deepest accepted file
            // also survives being rewritten and read again.
            EXPECT_EQ(read_json_object(path).size(), 2u);
            continue;
        }
        // The limit applies to read_json_file as well, not just to the readers that require an
        // object. Even the function that may create a file must refuse here and not start afresh
        // over the existing content.
        EXPECT_THROW(read_json_file(path), ConfigError);
        EXPECT_THROW(update_json_object(path, [](Json& j) { j["b"] = 1; }), ConfigError);
        EXPECT_THROW(update_or_create_json_object(path, [](Json& j) { j["b"] = 1; }), ConfigError);
        EXPECT_EQ(read_bytes(path), c.bytes);
    }
}

TEST(ConfigFileRead, FolderInPlaceOfTheFileIsUnreadable) {
    TempDir dir;
    std::filesystem::create_directory(dir / "config.json");
    try {
        (void)read_json_object(dir / "config.json");
        FAIL();
    } catch (const ConfigError& e) {
        // A folder at the path exists but cannot be read as a file, so it must be told apart from
        // both missing and malformed.
        EXPECT_EQ(e.kind(), ConfigError::Kind::unreadable);
    }
}

TEST(ConfigFileRead, BareListIsAValueButNotAnObject) {
    TempDir dir;
    write_bytes(dir / "f.json", "[{\"ip\": \"1.2.3.4\"}]");
    // The "list" case above shows read_json_object refusing the same shape; only that function
    // insists on an object at the top.
    EXPECT_EQ(read_json_file(dir / "f.json"), Json::parse("[{\"ip\": \"1.2.3.4\"}]"));
}

// A member value, the list it must yield and whether a problem text must be reported with it.
struct ListCase {
    const char* json;
    std::vector<std::string> expected;
    bool problem;
};

TEST(ConfigAccessors, StringListNeverThrowsAndKeepsPositions) {
    // Wrong entries turn into empty strings and are not dropped: ["a", null, 3, ["x"], "b"] gives
    // five entries, so "b" stays at index 4. An absent member, or a top-level value that is not an
    // object, gives an empty list without a problem; a member of the wrong type gives an empty
    // list with one.
    const ListCase cases[] = {
        {R"({})", {}, false},
        {R"({"device_ips": ["a", "b"]})", {"a", "b"}, false},
        {R"({"device_ips": 5})", {}, true},
        {R"({"device_ips": null})", {}, true},
        {R"({"device_ips": "10.0.0.1"})", {}, true},
        {R"({"device_ips": {"0": "a"}})", {}, true},
        {R"({"device_ips": ["a", null, 3, ["x"], "b"]})", {"a", "", "", "", "b"}, true},
        {R"([1, 2])", {}, false},
        {R"("text")", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const Json object = Json::parse(c.json);
        // Declared inside the loop so that a text left by one case cannot make the next appear to
        // have a problem.
        std::string problem;
        EXPECT_EQ(string_list(object, "device_ips", problem), c.expected);
        EXPECT_EQ(!problem.empty(), c.problem) << problem;
        EXPECT_EQ(string_list(object, "device_ips"), c.expected);
    }
}

TEST(ConfigAccessors, OtherMembersFallBackWhenWrongTyped) {
    const Json config = Json::parse(R"({
        "tapo_credentials": "not an object",
        "user_preferences": {"last_brightness": "75", "x": 12.0, "y": 12.5, "big": 1e300,
                             "u": 18446744073709551615, "neg": -3},
        "name": null,
        "device_macs": ["AA", null, 7]
    })");
    EXPECT_EQ(object_member(config, "tapo_credentials"), Json::object());
    EXPECT_EQ(object_member(config, "missing"), Json::object());
    EXPECT_EQ(string_member(config, "name", "fallback"), "fallback");
    EXPECT_EQ(string_member(Json::array(), "name"), "");

    const Json prefs = object_member(config, "user_preferences");
    // Numbers are taken only when they are whole and in range: 12.0 gives 12, while 12.5, 1e300
    // and 18446744073709551615, the largest unsigned 64-bit value, give nothing. The text "75" is
    // not converted.
    EXPECT_EQ(integer_member(prefs, "last_brightness"), std::nullopt);
    EXPECT_EQ(integer_member(prefs, "x"), 12);
    EXPECT_EQ(integer_member(prefs, "y"), std::nullopt);
    EXPECT_EQ(integer_member(prefs, "big"), std::nullopt);
    EXPECT_EQ(integer_member(prefs, "u"), std::nullopt);
    EXPECT_EQ(integer_member(prefs, "neg"), -3);

    // Unlike string_list, this reader marks a null or wrongly typed entry as nullopt, so a caller
    // can tell it from an empty string. Positions are still kept.
    const std::vector<std::optional<std::string>> macs{"AA", std::nullopt, std::nullopt};
    EXPECT_EQ(optional_string_list(config, "device_macs"), macs);
    EXPECT_TRUE(optional_string_list(config, "name").empty());
}

TEST(ConfigFileWrite, CreatesMissingFoldersAndFilesOnlyWhenAskedTo) {
    TempDir dir;
    // Neither "new" nor "lumora" exists yet, so both folders must be made before the file can be
    // written.
    const auto path = dir / "new" / "lumora" / "config.json";
    update_or_create_json_object(path, [](Json& j) { j["device_ips"] = Json::array(); });
    EXPECT_EQ(read_bytes(path), "{\n  \"device_ips\": []\n}");
}

TEST(ConfigFileWrite, FailedReplaceLeavesNoTemporaryFile) {
    TempDir dir;
    std::filesystem::create_directory(dir / "config.json"); // rename onto a folder fails
    EXPECT_THROW(write_json_file(dir / "config.json", Json::object()), ConfigError);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    // The one entry is the config.json folder itself; a second would be a temporary left behind by
    // the failed write.
    EXPECT_EQ(entries, 1);
}

// A write cut short (power loss between mkstemp and rename) leaves ".config.json.XXXXXX".
TEST(ConfigFileWrite, LeftoverTemporariesAreRemovedAndNothingElse) {
    TempDir dir;
    const auto config = dir / "config.json";
    write_bytes(config, "{}");
    // A leftover is a dot, the config file's own name, another dot and exactly six letters or
    // digits. The kept names each miss one part: five or seven characters, a hyphen, no leading
    // dot, or another file's name.
    const char* leftovers[] = {".config.json.a1B2c3", ".config.json.XXXXXX"};
    const char* kept[] = {"config.json",         ".config.json.a1B2c", ".config.json.a1B2c3d",
                          ".config.json.a1-2c3", "config.json.a1B2c3", ".saved_devices.json.a1B2c3",
                          ".other.json.a1B2c3",  "notes.txt"};
    for (const auto* name : leftovers)
        write_bytes(dir / name, "{\"device_ips\": [");
    for (const auto* name : kept)
        if (std::string(name) != "config.json")
            write_bytes(dir / name, "x");
    // Dir123 fits the name pattern, so only its being a folder keeps it from removal.
    std::filesystem::create_directory(dir / ".config.json.Dir123");

    remove_leftover_temporaries(config);

    for (const auto* name : leftovers)
        EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    for (const auto* name : kept)
        EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
    EXPECT_TRUE(std::filesystem::is_directory(dir / ".config.json.Dir123"));
    EXPECT_EQ(read_bytes(config), "{}");

    // Through a link the temporaries lie beside the file it points to, where the write made them.
    TempDir other;
    // The name is built from real.json, the link's target, not from linked.json. Cleaning by the
    // link's own name and folder would miss it.
    write_bytes(other / ".real.json.q1W2e3", "");
    write_bytes(other / "real.json", "{}");
    std::filesystem::create_symlink(other / "real.json", dir / "linked.json");
    remove_leftover_temporaries(dir / "linked.json");
    EXPECT_FALSE(std::filesystem::exists(other / ".real.json.q1W2e3"));
    // No folder at all is no failure.
    EXPECT_NO_THROW(remove_leftover_temporaries(dir / "missing" / "config.json"));
}

// Replacing a file by rename would turn the link into a plain file unless its target is resolved
// first, and mkstemp creates files with mode 0600, so the old mode has to be carried over. 0640
// makes a lost mode visible.
TEST(ConfigFileWrite, KeepsSymlinkAndPermissions) {
    TempDir dir;
    const auto real = dir / "real.json";
    const auto link = dir / "config.json";
    write_bytes(real, "{}");
    ::chmod(real.c_str(), 0640);
    std::filesystem::create_symlink(real, link);

    update_json_object(link, [](Json& j) { j["a"] = 1; });

    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_bytes(real), "{\n  \"a\": 1\n}");
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(ConfigFileWrite, ReaderOnAnotherThreadNeverSeesAPartialFile) {
    TempDir dir;
    const auto path = dir / "config.json";
    // Two versions of very different sizes, large enough to take several write calls.
    Json small = {{"device_ips", {"10.0.0.1"}}};
    Json large = Json::object();
    for (int i = 0; i < 4000; ++i)
        large["device_names"].push_back("Cihaz " + std::to_string(i) + " (L530) ışık");
    // The file must exist before the reader starts, because a missing file raises ConfigError and
    // would count as a bad read.
    write_json_file(path, small);

    // The threads share only these atomics. The reader just counts, and the expectations run after
    // the join.
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!done) {
            try {
                const Json seen = read_json_object(path);
                // Every read must equal one whole version or the other; a mixture or a cut-off
                // text counts as bad.
                if (seen != small && seen != large)
                    ++bad;
            } catch (const ConfigError&) {
                ++bad;
            }
            ++reads;
        }
    });
    for (int i = 0; i < 150; ++i)
        write_json_file(path, i % 2 ? small : large);
    // Must be set before the join, since the reader loops until it sees it.
    done = true;
    reader.join();

    EXPECT_EQ(bad, 0) << "of " << reads << " reads";
    // Without a minimum number of reads, the check for bad ones could pass because the reader
    // hardly ran.
    EXPECT_GT(reads, 10);
}

// Each thread raises only its own counter, but both rewrite the whole file. If reading and writing
// were not one step, a thread that read {a: 3, b: 7} could write back b: 7 after the other had
// stored 8, and the total would fall short of 50.
TEST(ConfigFileWrite, ConcurrentUpdatesLoseNoChange) {
    TempDir dir;
    const auto path = dir / "config.json";
    write_json_file(path, Json::object());
    auto add = [&](const std::string& key) {
        for (int i = 0; i < 50; ++i)
            update_json_object(path, [&](Json& j) { j[key] = j.value(key, 0) + 1; });
    };
    std::thread a(add, "a");
    std::thread b(add, "b");
    a.join();
    b.join();
    const Json result = read_json_object(path);
    EXPECT_EQ(result["a"], 50);
    EXPECT_EQ(result["b"], 50);
}

// The networks the broadcast does not reach: what an entry may be, and what it stands for.
TEST(ExtraNetworks, EntriesAcceptedOrRefusedWithAReason) {
    const struct {
        const char* text;
        const char* normalised; // empty: refused
        const char* reason;     // part of the refusal
        std::size_t addresses;
        const char* first;
        const char* last;
    } cases[] = {
        {"192.168.20.0/24", "192.168.20.0/24", "", 254, "192.168.20.1", "192.168.20.254"},
        {" 10.0.5.17 ", "10.0.5.17", "", 1, "10.0.5.17", "10.0.5.17"},
        {"10.0.5.17/32", "10.0.5.17", "", 1, "10.0.5.17", "10.0.5.17"},
        {"192.168.20.7/24", "192.168.20.0/24", "", 254, "192.168.20.1", "192.168.20.254"},
        {"172.16.4.0/22", "172.16.4.0/22", "", 1022, "172.16.4.1", "172.16.7.254"},
        {"172.31.255.254/31", "172.31.255.254/31", "", 2, "172.31.255.254", "172.31.255.255"},
        {"10.1.0.0/21", "", "wider than a /22", 0, "", ""},
        {"192.168.0.0/16", "", "wider than a /22", 0, "", ""},
        {"8.8.8.8", "", "not a private network", 0, "", ""},
        {"172.32.0.0/24", "", "not a private network", 0, "", ""},
        {"100.64.0.0/24", "", "not a private network", 0, "", ""},
        {"127.0.0.1", "", "not a private network", 0, "", ""},
        {"192.168.20.0/33", "", "not an IPv4", 0, "", ""},
        {"192.168.20.0/", "", "not an IPv4", 0, "", ""},
        {"192.168.020.1", "", "not an IPv4", 0, "", ""},
        {"192.168.20.256", "", "not an IPv4", 0, "", ""},
        {"192.168.20", "", "not an IPv4", 0, "", ""},
        {"lamp.local", "", "not an IPv4", 0, "", ""},
        {"", "", "not an IPv4", 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_extra_network(c.text);
        if (!*c.normalised) {
            ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
            EXPECT_NE(std::get<std::string>(parsed).find(c.reason), std::string::npos)
                << std::get<std::string>(parsed);
            continue;
        }
        // The message is evaluated only when the assertion fails, and then the variant does hold
        // the text.
        ASSERT_TRUE(std::holds_alternative<ExtraNetwork>(parsed)) << std::get<std::string>(parsed);
        const auto& network = std::get<ExtraNetwork>(parsed);
        EXPECT_EQ(network.text(), c.normalised);
        const auto ips = network.addresses();
        // This has to stop the case on a mismatch, because front() and back() on an empty list are
        // undefined.
        ASSERT_EQ(ips.size(), c.addresses);
        EXPECT_EQ(ips.front(), c.first);
        EXPECT_EQ(ips.back(), c.last);
    }
}

// config.json's member: the good entries in order and once each; every bad one is left out with
// a warning in the log, and so is a member of the wrong shape.
TEST(ExtraNetworks, ReadFromTheConfigWithAWarningPerRefusedEntry) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
    auto previous = spdlog::default_logger();
    // The logger is replaced for the whole process, so the previous one is restored before the
    // first expectation. The sink keeps the last 32 lines, more than the four warnings expected.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
    const auto config = Json::parse(R"({"extra_networks": ["192.168.20.0/24", "8.8.8.0/24", 7,
        "10.0.5.17", "192.168.20.9/24", "10.0.0.0/8"]})");
    const auto networks = extra_networks_of(config);
    const auto wrong_shape = extra_networks_of(Json::parse(R"({"extra_networks": "10.0.5.17"})"));
    const auto absent = extra_networks_of(Json::object());
    const auto lines = sink->last_formatted();
    spdlog::set_default_logger(previous);

    std::vector<std::string> texts;
    for (const auto& network : networks)
        texts.push_back(network.text());
    EXPECT_EQ(texts, (std::vector<std::string>{"192.168.20.0/24", "10.0.5.17"}));
    EXPECT_TRUE(wrong_shape.empty());
    EXPECT_TRUE(absent.empty());
    std::size_t warnings = 0;
    for (const auto& line : lines)
        warnings += line.find("[warning]") != std::string::npos ? 1 : 0;
    EXPECT_EQ(warnings, 4u) << "8.8.8.0/24, 7, 10.0.0.0/8 and the text in place of a list";
}

// What the device manager's field saves: every line checked first, then only that member of
// the file changes.
TEST(ExtraNetworks, TypedLinesAreCheckedAndSavedKeepingTheRestOfTheFile) {
    // One bad line refuses the whole input, and the message quotes that line. The blank line
    // before it is not an error.
    const auto refused = parse_extra_network_lines({"192.168.20.0/24", "", "10.0.0.0/16"});
    ASSERT_TRUE(std::holds_alternative<std::string>(refused));
    EXPECT_NE(std::get<std::string>(refused).find("\"10.0.0.0/16\""), std::string::npos);

    TempDir dir;
    const auto path = dir / "config.json";
    write_bytes(path, R"({"zeta": 1, "device_ips": ["10.0.0.1"]})");
    // Spaces are trimmed, the blank line is skipped and the last line repeats the first once its
    // host bits are cleared, so four lines give two networks.
    const auto accepted =
        parse_extra_network_lines({" 192.168.20.5/24", "  ", "10.0.5.17", "192.168.20.0/24"});
    ASSERT_TRUE(std::holds_alternative<std::vector<ExtraNetwork>>(accepted));
    write_extra_networks(path, std::get<std::vector<ExtraNetwork>>(accepted));
    const auto written = read_json_object(path);
    EXPECT_EQ(written.dump(), R"({"zeta":1,"device_ips":["10.0.0.1"],)"
                              R"("extra_networks":["192.168.20.0/24","10.0.5.17"]})");
    EXPECT_EQ(read_extra_networks(path).size(), 2u);

    // Saving no networks removes the member altogether instead of leaving an empty list, and the
    // other members stay as they were.
    write_extra_networks(path, {});
    EXPECT_EQ(read_json_object(path).dump(), R"({"zeta":1,"device_ips":["10.0.0.1"]})");
}

} // namespace
} // namespace lumora
