/*
 * Table-driven checks of how version strings are ordered and how a JSON version file is loaded,
 * compared, searched for changelog entries and rewritten. Most manager tests take the same path:
 * write version.json into a fresh TempDir, construct a VersionManager on it, then check the
 * returned values and, through LogCapture, the logged errors. The order matters, because the file
 * must be in place before the manager loads it and the capture must be running before the call
 * whose error is expected. One test instead constructs the manager without a path and so depends
 * on the shipped version.json.
 */
#include "log_capture.hpp"
#include "update/version_manager.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <random>

namespace lumora {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;

// Declare it before the objects that use its files: locals are destroyed in reverse order, so the
// directory is removed last.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        // The random suffix keeps cases, and test processes running at the same time, out of each
        // other's files.
        path_ = fs::temp_directory_path() / ("lumora-version-" + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // With an error_code, a failed removal is reported in ec instead of thrown. An exception
        // leaving this destructor would end the whole test program, while a leftover directory
        // does no harm to the result.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void write_file(const fs::path& file, const std::string& text) {
    // Binary mode stops Windows from turning "\n" into "\r\n", so the bytes on disk are the ones
    // given. Truncation lets a test write the same path twice. The stream closes on return, so a
    // manager constructed afterwards sees the full text.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // Stream-buffer iterators keep whitespace and line ends, which the byte-for-byte comparisons
    // need. A file that can't be opened reads as an empty string.
    return {std::istreambuf_iterator<char>(in), {}};
}

// Matches the exact level but only the start of the message, so callers needn't spell out the
// detail that follows. rfind with position 0 tests just the beginning of the string.
bool logged(const LogCapture& log, spdlog::level::level_enum level, const std::string& prefix) {
    for (const auto& r : log.records()) {
        if (r.level == level && r.message.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// ---- ordering ----------------------------------------------------------------------------------

enum class Order { less, equal, greater, invalid };

struct OrderCase {
    const char* a;
    const char* b;
    Order expected;
};

// Gives failed expectations a readable symbol in place of an enum's raw value.
std::string describe(Order o) {
    switch (o) {
    case Order::less:
        return "<";
    case Order::equal:
        return "==";
    case Order::greater:
        return ">";
    case Order::invalid:
        return "invalid";
    }
    return "?";
}

// Either string failing to parse makes the pair invalid. Both results are checked before they are
// dereferenced.
Order order_of(const std::string& a, const std::string& b) {
    const auto x = VersionNumber::parse(a);
    const auto y = VersionNumber::parse(b);
    if (!x || !y) {
        return Order::invalid;
    }
    const auto c = *x <=> *y;
    return c < 0 ? Order::less : (c == 0 ? Order::equal : Order::greater);
}

// Equal and invalid stay as they are, since neither depends on which side comes first.
Order reversed(Order o) {
    return o == Order::less ? Order::greater : (o == Order::greater ? Order::less : o);
}

TEST(VersionOrdering, PairsCompareAsExpectedBothWays) {
    // In the invalid rows the bad string is always in a, because only a is passed to
    // is_valid_version below. Some rows rule out shortcuts: as text "1.10.0" would sort before
    // "1.9.0", and the 23-digit parts don't fit a 64-bit integer. "1.0.post1.dev1" must land
    // between "1.0" and "1.0.post1".
    const OrderCase cases[] = {
        // release parts, numerically, padded with zeros
        {"1.2", "1.1.1", Order::greater},
        {"1.1.1", "1.1.1", Order::equal},
        {"1.1", "1.1.0", Order::equal},
        {"1.10.0", "1.9.0", Order::greater},
        {"1.0.0.0.1", "1.0", Order::greater},
        {"01.002", "1.2", Order::equal},
        {"99999999999999999999999.0", "99999999999999999999998.9", Order::greater},
        // pre-releases: dev < a < b < rc < release, then by number
        {"1.2.0rc1", "1.2.0", Order::less},
        {"1.2.0rc1", "1.1.9", Order::greater},
        {"1.0a1", "1.0b1", Order::less},
        {"1.0b2", "1.0rc1", Order::less},
        {"1.0rc2", "1.0rc10", Order::less},
        {"1.0.dev1", "1.0a1", Order::less},
        {"1.0a1.dev1", "1.0a1", Order::less},
        {"1.0.dev2", "1.0.dev10", Order::less},
        // post-releases
        {"1.0.post1", "1.0", Order::greater},
        {"1.0.post1", "1.0.1", Order::less},
        {"1.0.post1.dev1", "1.0.post1", Order::less},
        {"1.0.post1.dev1", "1.0", Order::greater},
        {"1.0rc1.post1", "1.0rc1", Order::greater},
        {"1.0rc1.post1", "1.0", Order::less},
        // local labels
        {"1.0+local", "1.0", Order::greater},
        {"1.0+abc", "1.0+ABC", Order::equal},
        {"1.0+2", "1.0+10", Order::less},
        {"1.0+abc", "1.0+1", Order::less},
        {"1.0+a.1", "1.0+a", Order::greater},
        {"1.0+a-1", "1.0+a_1", Order::equal},
        {"1.0+zzz", "1.0.post1", Order::less},
        // leading v and letter case
        {"v1.2", "1.2", Order::equal},
        {"V1.2RC1", "1.2rc1", Order::equal},
        {"1.0.POST1.DEV2", "1.0.post1.dev2", Order::equal},
        // not version numbers
        {"", "1.0", Order::invalid},
        {"latest", "1.0", Order::invalid},
        {"1.", "1.0", Order::invalid},
        {".1", "1.0", Order::invalid},
        {"1..2", "1.0", Order::invalid},
        {"vv1.0", "1.0", Order::invalid},
        {"v", "1.0", Order::invalid},
        {"-1.0", "1.0", Order::invalid},
        {"1.0rc", "1.0", Order::invalid},
        {"1.0c1", "1.0", Order::invalid},
        {"1.0a1b2", "1.0", Order::invalid},
        {"1.0.post", "1.0", Order::invalid},
        {"1.0.dev1.post1", "1.0", Order::invalid},
        {"1.0.dev1a1", "1.0", Order::invalid},
        {"1.0+", "1.0", Order::invalid},
        {"1.0+a..b", "1.0", Order::invalid},
        {"1.0+a!", "1.0", Order::invalid},
        {" 1.0", "1.0", Order::invalid},
        {"1.0\n", "1.0", Order::invalid},
        {"1.0-rc1", "1.0", Order::invalid},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(order_of(c.a, c.b)), describe(c.expected))
            << "'" << c.a << "' vs '" << c.b << "'";
        // Swapping the operands catches a comparison that is right in one direction only: "1.0rc2"
        // against "1.0rc10" expects <, and the swapped pair expects >.
        EXPECT_EQ(describe(order_of(c.b, c.a)), describe(reversed(c.expected)))
            << "'" << c.b << "' vs '" << c.a << "'";
        EXPECT_EQ(VersionManager::is_valid_version(c.a), c.expected != Order::invalid) << c.a;
    }
}

// ---- compare_versions --------------------------------------------------------------------------

struct CompareCase {
    const char* current;
    const char* remote;
    bool newer;
    const char* text;
    bool error_logged;
};

TEST(VersionManagerCompare, ResultTextsShowTheVersionsAsPassed) {
    const CompareCase cases[] = {
        {"1.1.1", "1.2", true, "Update available: 1.2 > 1.1.1", false},
        {"1.1.1", "v1.2.0RC1", true, "Update available: v1.2.0RC1 > 1.1.1", false},
        {"1.1.1", "1.1.1", false, "Up to date: 1.1.1", false},
        {"1.1.1", "v1.1.1.0", false, "Up to date: v1.1.1.0", false},
        {"1.1.1", "1.1.0", false, "Current version is newer: 1.1.1 > 1.1.0", false},
        {"1.1.1", "", false, "Error comparing versions: Invalid version: ''", true},
        {"1.1.1", "soon", false, "Error comparing versions: Invalid version: 'soon'", true},
        {"banana", "1.2", false, "Error comparing versions: Invalid version: 'banana'", true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // The version is pasted into the JSON unescaped, so a row's current value must not contain
        // a quote or a backslash.
        write_file(dir.path() / "version.json",
                   std::string(R"({"version": ")") + c.current + R"("})");
        LogCapture log;
        const VersionManager vm((dir.path() / "version.json").string());
        const auto [newer, text] = vm.compare_versions(c.remote);
        EXPECT_EQ(newer, c.newer) << c.remote;
        EXPECT_EQ(text, c.text);
        const std::string prefix = "Error comparing versions: ";
        // The log line carries the same detail under another prefix: "Error comparing versions:
        // Invalid version: 'soon'" is cut to "Invalid version: 'soon'". For rows without an error
        // e is empty, so the check below looks for the bare log prefix and must not find it.
        const std::string e = c.error_logged ? std::string(c.text).substr(prefix.size()) : "";
        EXPECT_EQ(logged(log, spdlog::level::err, "Version comparison error: " + e), c.error_logged)
            << log.text();
    }
}

// ---- loading -----------------------------------------------------------------------------------

struct LoadCase {
    const char* name;
    // Distinct from an empty string: a missing file is accepted without an error, while an empty
    // one must log it.
    std::optional<std::string> content; // no file when absent
    const char* formatted;
    std::vector<std::string> features;
    bool error_logged;
};

TEST(VersionManagerLoad, FallsBackToDefaultsForMissingOrDamagedFiles) {
    // Defaults apply at two levels. In a readable object, each absent or wrong-typed member falls
    // back alone and no error is logged, so "no build" keeps its version and date. If the file as
    // a whole is refused, everything falls back and an error is logged. The deeply nested row is
    // well-formed JSON but belongs to the second group, so its "1.1.1" must not show up.
    const LoadCase cases[] = {
        {"complete",
         R"({"version": "1.1.1", "build": "stable", "release_date": "2026-12-15", "features": ["a", "b"]})",
         "LUMORA v1.1.1 (stable) - 2026-12-15",
         {"a", "b"},
         false},
        {"no build",
         R"({"version": "1.1.1", "release_date": "2026-12-15"})",
         "LUMORA v1.1.1 (initial) - 2026-12-15",
         {},
         false},
        {"empty object", "{}", "LUMORA v1.0.0 (initial) - 2025-01-13", {}, false},
        {"wrong-typed members",
         R"({"version": 2, "build": null, "features": "x"})",
         "LUMORA v1.0.0 (initial) - 2025-01-13",
         {},
         false},
        {"missing file", std::nullopt, "LUMORA v1.0.0 (initial) - 2025-01-13", {}, false},
        {"not JSON", "{\"version\": \"1.1.1\",", "LUMORA v1.0.0 (initial) - 2025-01-13", {}, true},
        {"top level a list", R"(["1.1.1"])", "LUMORA v1.0.0 (initial) - 2025-01-13", {}, true},
        {"empty file", "", "LUMORA v1.0.0 (initial) - 2025-01-13", {}, true},
        {"byte-order mark",
         "\xEF\xBB\xBF{\"version\": \"1.1.1\"}",
         "LUMORA v1.0.0 (initial) - 2025-01-13",
         {},
         true},
        {"nested 100,000 levels",
         R"({"version": "1.1.1", "x": )" + std::string(100000, '[') + std::string(100000, ']') +
             "}",
         "LUMORA v1.0.0 (initial) - 2025-01-13",
         {},
         true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto file = dir.path() / "version.json";
        if (c.content) {
            write_file(file, *c.content);
        }
        LogCapture log;
        const VersionManager vm(file.string());
        EXPECT_EQ(vm.get_version_info_formatted(), c.formatted) << c.name;
        EXPECT_EQ(vm.get_features(), c.features) << c.name;
        // Compared with the flag rather than just expected true, so an unwanted error fails the
        // row too.
        EXPECT_EQ(logged(log, spdlog::level::err, "Error loading version file: "), c.error_logged)
            << c.name << "\n"
            << log.text();
    }
}

TEST(VersionManagerLoad, ShippedFileInTheResourceDirectoryIsTheRunningVersion) {
    const VersionManager vm; // "version.json" beside the executable
    EXPECT_EQ(vm.version_file().filename(), "version.json");
    EXPECT_TRUE(vm.version_file().is_absolute());
    // Pinned to the shipped file: raising the version there means changing this literal as well.
    EXPECT_EQ(vm.get_current_version(), "1.1.1");
    // "initial" is the fallback build, so another value shows that the file was really loaded.
    EXPECT_NE(vm.get_current_build(), "initial");
    EXPECT_FALSE(vm.get_features().empty());
    EXPECT_FALSE(vm.get_changelog().empty());
}

TEST(VersionManagerChangelog, EntryOfTheRunningOrTheGivenVersion) {
    TempDir dir;
    const auto file = dir.path() / "version.json";
    write_file(file, R"({"version": "1.1.1",
        "changelog": {"1.1.1": ["new", "fixed"], "1.0.0": ["first"], "0.9": "not a list"}})");
    const VersionManager vm(file.string());

    // With no version given, the lookup uses the running one, "1.1.1". An unknown key, or an entry
    // that isn't a list, yields an empty result.
    const struct {
        std::optional<std::string> version;
        std::vector<std::string> expected;
    } cases[] = {
        {std::nullopt, {"new", "fixed"}},
        {"1.0.0", {"first"}},
        {"1.0", {}}, // keys are looked up as written
        {"9.9.9", {}},
        {"0.9", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vm.get_changelog(c.version), c.expected) << c.version.value_or("(running)");
    }

    // A new manager is constructed because vm loaded the earlier content. Here the changelog
    // itself is a list, so there are no keys to look up.
    write_file(file, R"({"version": "1.1.1", "changelog": ["1.1.1"]})");
    EXPECT_TRUE(VersionManager(file.string()).get_changelog().empty());
}

// ---- update_version_info -----------------------------------------------------------------------

TEST(VersionManagerUpdate, WritesTheWholeFileInTheFileFormAndReloads) {
    TempDir dir;
    const auto file = dir.path() / "version.json";
    // "extra" is missing from the text expected below, which shows that an update replaces the
    // file instead of merging into it.
    write_file(file, R"({"version": "1.1.1", "build": "old", "extra": 1})");
    VersionManager vm(file.string());

    // ordered_json keeps the insertion order, whereas plain json would sort the keys and put
    // "build" first. In the braces, a list made up of string-and-value pairs becomes an object,
    // and {"Işık"} becomes an array of one.
    const nlohmann::ordered_json data = {{"version", "1.2.0"},
                                         {"build", "Türkçe ✅"},
                                         {"release_date", "2027-01-02"},
                                         {"changelog", {{"1.2.0", {"Işık"}}}}};
    ASSERT_TRUE(vm.update_version_info(data));

    EXPECT_EQ(read_file(file), "{\n"
                               "  \"version\": \"1.2.0\",\n"
                               "  \"build\": \"Türkçe ✅\",\n"
                               "  \"release_date\": \"2027-01-02\",\n"
                               "  \"changelog\": {\n"
                               "    \"1.2.0\": [\n"
                               "      \"Işık\"\n"
                               "    ]\n"
                               "  }\n"
                               "}");
    // The same vm must show the new data without being constructed again; the fresh manager below
    // proves that the file reads back as well.
    EXPECT_EQ(vm.get_version_info_formatted(), "LUMORA v1.2.0 (Türkçe ✅) - 2027-01-02");
    EXPECT_EQ(vm.get_changelog(), std::vector<std::string>{"Işık"});
    EXPECT_EQ(VersionManager(file.string()).get_current_build(), "Türkçe ✅");
}

TEST(VersionManagerUpdate, FailureLogsAndKeepsTheLoadedData) {
    const struct {
        const char* name;
        nlohmann::ordered_json data;
        bool file_becomes_a_folder; // the rename over it fails
    } cases[] = {
        {"cannot replace the file", {{"version", "2.0"}}, true},
        {"not an object", nlohmann::ordered_json::array({"2.0"}), false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto file = dir.path() / "version.json";
        write_file(file, R"({"version": "1.1.1", "build": "stable"})");
        VersionManager vm(file.string());
        // Done after vm has loaded the file, so there is data in memory to keep when the update
        // fails.
        if (c.file_becomes_a_folder) {
            fs::remove(file);
            fs::create_directory(file);
            // The entry makes the directory non-empty, so a plain remove can't clear the way for
            // the new file either.
            write_file(file / "keep", "x");
        }
        LogCapture log;
        EXPECT_FALSE(vm.update_version_info(c.data)) << c.name;
        EXPECT_TRUE(logged(log, spdlog::level::err, "Error updating version file: "))
            << c.name << "\n"
            << log.text();
        // The date is the default, as the file written above has none.
        EXPECT_EQ(vm.get_version_info_formatted(), "LUMORA v1.1.1 (stable) - 2025-01-13") << c.name;
        // Only the refused non-object leaves a regular file to read, and its bytes must be
        // unchanged.
        if (!c.file_becomes_a_folder) {
            EXPECT_EQ(read_file(file), R"({"version": "1.1.1", "build": "stable"})");
        }
    }
}

} // namespace
} // namespace lumora
