/*
 * Exercises the logging and console output functions by writing through them and comparing what
 * arrives byte for byte. The fixture gives each logging test a temporary folder and log path; a
 * test installs the logger, emits records through spdlog's global functions, then reads back the
 * file, the captured stderr or both. The default logger and the process's standard streams are
 * global state, so logger setup has to come before the first record and teardown drops the logger
 * again. The remaining tests need no logger: they check how console lines and widget text treat
 * control characters, and that lines written by several threads stay whole.
 */
#include "log/console.hpp"
#include "log/logging.hpp"

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <regex>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumora {
namespace {

// Returns the raw bytes, with no newline conversion. A file that cannot be opened gives an empty
// string rather than an error, so a missing log shows up as a failed comparison in the caller.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal. Each test gets its own folder, so no records carry over from one
        // test to the next.
        char pattern[] = "/tmp/lumora-log.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        log_ = dir_ / "lumora.log";
    }
    void TearDown() override {
        // Also drops spdlog's default logger, so that it does not outlive the folder its file is
        // in. The next test has to call setup_logging before it logs.
        spdlog::drop_all();
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
    std::filesystem::path log_;
};

TEST_F(LoggingTest, LinesCarryTimeLevelNameAndMessage) {
    setup_logging(log_);
    testing::internal::CaptureStderr();
    // Expected nowhere: the list below has four records and the comparison is exact, so a debug
    // line in either output fails the test. The same holds for the console_line text further down.
    spdlog::debug("below the level");
    spdlog::info("Cihaz bulundu 💡 Işık");
    spdlog::warn("Update check error: {}", "timed out");
    spdlog::error("ERROR: Failed to create LumoraGUI: {}", "boom");
    spdlog::critical("very bad");
    console_line("🔍 not a log record");
    const auto err = testing::internal::GetCapturedStderr();

    struct Expected {
        const char* level;
        const char* message;
    };
    const Expected expected[] = {{"INFO", "Cihaz bulundu 💡 Işık"},
                                 {"WARNING", "Update check error: timed out"},
                                 {"ERROR", "ERROR: Failed to create LumoraGUI: boom"},
                                 {"CRITICAL", "very bad"}};
    std::string lines;
    for (const auto& e : expected)
        lines += std::string(" - ") + e.level + " - " + e.message + "\n";

    const std::regex stamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3})");
    for (const auto& [name, text] :
         {std::pair{"file", read_file(log_)}, std::pair{"stderr", err}}) {
        SCOPED_TRACE(name);
        std::string without_stamps;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            // The stamp has to start at column 0. A line without one, such as the tail of a record
            // broken in two, ends the test here.
            ASSERT_TRUE(std::regex_search(line, m, stamp) && m.position(0) == 0) << line;
            without_stamps += line.substr(m.length(0)) + "\n";
        }
        EXPECT_EQ(without_stamps, lines);
    }
}

TEST_F(LoggingTest, TimeIsLocalWithMilliseconds) {
    const char* old_tz = std::getenv("TZ");
    // Copied because the setenv below may invalidate the pointer getenv returned.
    const std::string saved = old_tz ? old_tz : "";
    ::setenv("TZ", "LUM-9", 1); // nine hours east of UTC, no tz database needed
    ::tzset();
    setup_logging(log_);
    const auto before = std::chrono::system_clock::now();
    spdlog::info("tick");
    const auto text = read_file(log_);
    // The zone is restored before the first assertion, since a failing ASSERT returns at once and
    // would leave later tests in the altered zone. An unset TZ is unset again, which differs from
    // setting it to an empty string.
    if (old_tz)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();

    std::tm when{};
    ASSERT_NE(::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &when), nullptr) << text;
    // timegm reads the local fields as if they were UTC, so the nine hours are taken off again: a
    // logged 09:00:05 becomes 00:00:05 UTC. Two seconds of difference are allowed for the time
    // between the clock reading and the record.
    const auto logged_utc = ::timegm(&when) - 9 * 3600;
    const auto now_utc = std::chrono::system_clock::to_time_t(before);
    EXPECT_LE(std::abs(logged_utc - now_utc), 2) << text;
    // The date takes 10 characters, the space 1 and the time 8, so the comma before the
    // milliseconds is at index 19.
    EXPECT_EQ(text[19], ',');
}

TEST_F(LoggingTest, AppendsToAnExistingLog) {
    {
        std::ofstream out(log_, std::ios::binary);
        out << "earlier line\n";
    }
    setup_logging(log_);
    spdlog::info("later");
    // Read while the logger is still open, so the record has to be flushed by the time the logging
    // call returns.
    const auto text = read_file(log_);
    EXPECT_EQ(text.rfind("earlier line\n", 0), 0u);
    EXPECT_NE(text.find(" - INFO - later\n"), std::string::npos);
}

TEST_F(LoggingTest, FailureDetailsFollowTheErrorRecord) {
    setup_logging(log_);
    try {
        try {
            throw std::out_of_range("index 7");
        } catch (...) {
            // Has to run inside the handler: it attaches the out_of_range being handled to the new
            // error, which gives the "Caused by" line its content.
            std::throw_with_nested(std::runtime_error("cannot build window"));
        }
    } catch (const std::exception& e) {
        log_failure_details("LumoraGUI creation error:", e);
        // Passes the same exception as a pointer instead of a reference; both forms must print the
        // same details, outermost error first.
        log_failure_details("Application error:", std::current_exception());
    }
    // An int does not derive from std::exception, so there is no message to print and a fixed text
    // stands in.
    log_failure_details("Unknown:", std::make_exception_ptr(42));

    const auto text = read_file(log_);
    const std::string details = "std::runtime_error: cannot build window\n"
                                "Caused by: std::out_of_range: index 7\n";
    EXPECT_NE(text.find(" - ERROR - LumoraGUI creation error:\n" + details), std::string::npos)
        << text;
    EXPECT_NE(text.find(" - ERROR - Application error:\n" + details), std::string::npos) << text;
    EXPECT_NE(text.find(" - ERROR - Unknown:\nan exception of unknown type\n"), std::string::npos)
        << text;
}

TEST_F(LoggingTest, UnwritableLogFileFallsBackToStderr) {
    // A regular file used as a parent folder makes the open fail even for root, which removing
    // write permission would not.
    std::ofstream(dir_ / "not-a-folder") << "x";
    // Capture starts before setup_logging so that a warning given during setup is caught as well.
    testing::internal::CaptureStderr();
    setup_logging(dir_ / "not-a-folder" / "lumora.log");
    spdlog::info("still logged");
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" - WARNING - Log file unavailable"), std::string::npos) << err;
    EXPECT_NE(err.find(" - INFO - still logged\n"), std::string::npos) << err;
}

// Text from a device or the update service goes into records as it came; none may start a
// line of its own in the log.
TEST_F(LoggingTest, NetworkTextCannotForgeARecord) {
    const struct {
        const char* name;
        std::string text;
        std::string logged;
    } cases[] = {
        {"line feed", "1.2.3\n2026-01-01 00:00:00,000 - INFO - forged",
         "1.2.3\\n2026-01-01 00:00:00,000 - INFO - forged"},
        {"carriage return", "Salon\r2026-01-01 - ERROR - x", "Salon\\r2026-01-01 - ERROR - x"},
        {"terminal escape", "\x1b[2Kname\x07", "\\x1b[2Kname\\x07"},
        {"tab and delete", "a\tb\x7f", "a\\tb\\x7f"},
        {"next line (C1)",
         "a\xC2\x85"
         "b",
         "a\\u0085b"},
        {"line separator",
         "a\xE2\x80\xA8"
         "b\xE2\x80\xA9"
         "c",
         "a\\u2028b\\u2029c"},
        {"right-to-left override and isolate",
         "Lamp\xE2\x80\xAE"
         "exe.\xE2\x81\xA6"
         "x\xD8\x9C",
         "Lamp\\u202eexe.\\u2066x\\u061c"},
        {"ordinary text", "Işık 💡 Fiş ✅ C:\\Lumora\\lumora.log – “x”",
         "Işık 💡 Fiş ✅ C:\\Lumora\\lumora.log – “x”"},
    };
    setup_logging(log_);
    testing::internal::CaptureStderr();
    for (const auto& c : cases)
        spdlog::info("Latest version: {}", c.text);
    const auto err = testing::internal::GetCapturedStderr();
    for (const auto& [name, text] :
         {std::pair{"file", read_file(log_)}, std::pair{"stderr", err}}) {
        SCOPED_TRACE(name);
        std::istringstream in(text);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::string line;
            ASSERT_TRUE(std::getline(in, line));
            const auto message = line.find(" - INFO - Latest version: ");
            // The stamp is 23 characters long (10 + 1 + 8 + 1 + 3), and the text searched for is
            // 26, so the logged value starts at 49.
            ASSERT_EQ(message, 23u) << line;
            EXPECT_EQ(line.substr(message + 26), c.logged);
        }
        // One line per case has been consumed; anything left means some text broke into an extra
        // line.
        std::string rest;
        EXPECT_FALSE(std::getline(in, rest)) << rest;
    }
}

TEST_F(LoggingTest, FailureDetailsKeepTheirLinesButEscapeWhatTheyQuote) {
    setup_logging(log_);
    // The line feed inside the title is escaped, while the one after the title comes from the
    // formatter and stays real. The substr below cuts off the 23-character stamp.
    log_failure_details("Update check failed for v1.0\nforged",
                        std::runtime_error("bad answer\r\nforged too"));
    EXPECT_EQ(read_file(log_).substr(23), " - ERROR - Update check failed for v1.0\\nforged\n"
                                          "std::runtime_error: bad answer\\r\\nforged too\n");
}

// A lumora.log planted as a link (or anything but a file) is never written through.
TEST_F(LoggingTest, LogFileThatIsNoRegularFileIsNotWritten) {
    const auto other = dir_ / "elsewhere.txt";
    const struct {
        const char* name;
        // Must return void, because ASSERT_EQ in the pipe case expands to a plain return. That
        // return leaves only the lambda, not the test.
        std::function<void()> plant;
        const char* reason;
    } cases[] = {
        {"link to a file",
         [&] {
             std::ofstream(other) << "keep";
             std::filesystem::create_symlink(other, log_);
         },
         "symbolic link"},
        {"dangling link", [&] { std::filesystem::create_symlink(other, log_); }, "symbolic link"},
        {"named pipe", [&] { ASSERT_EQ(::mkfifo(log_.c_str(), 0600), 0); }, "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(other);
        // Removes the link itself and not its target, which is why the target is removed
        // separately above.
        std::filesystem::remove(log_);
        c.plant();
        // False for the dangling link and the pipe, true for the link to a file. Comparing it
        // again afterwards catches a target created through the dangling link.
        const bool other_existed = std::filesystem::exists(other);
        testing::internal::CaptureStderr();
        setup_logging(log_);
        spdlog::info("after the link");
        const auto err = testing::internal::GetCapturedStderr();
        // Each case sets up logging afresh, so the logger of this one is dropped first.
        spdlog::drop_all();
        EXPECT_NE(err.find(" - WARNING - Log file unavailable, logging to the console only: "),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        EXPECT_NE(err.find(" - INFO - after the link\n"), std::string::npos) << err;
        EXPECT_EQ(std::filesystem::exists(other), other_existed);
        if (other_existed)
            EXPECT_EQ(read_file(other), "keep");
    }
}

TEST_F(LoggingTest, ConsoleLoggingWritesRecordsToStderrOnly) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    setup_console_logging();
    spdlog::warn("Device {} uses the default account", "10.0.0.2\nforged");
    const auto out = testing::internal::GetCapturedStdout();
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find(" - WARNING - Device 10.0.0.2\\nforged uses the default account\n"),
              std::string::npos)
        << err;
}

TEST(ConsoleLine, WritesWholeLinesFromManyThreads) {
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                console_line("💾 thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    for (auto& thread : threads)
        thread.join();
    const auto out = testing::internal::GetCapturedStdout();
    std::istringstream in(out);
    int count = 0;
    // Matched against the whole line, so two threads' output mixed on one line fails, as does a
    // line cut short. The final count of 4 × 200 = 800 catches lost or extra lines.
    const std::regex whole("💾 thread [0-3] line \\d+");
    for (std::string line; std::getline(in, line); ++count)
        ASSERT_TRUE(std::regex_match(line, whole)) << line;
    EXPECT_EQ(count, 800);
}

// Device and network text reaches the console in every line; none of it may drive the
// terminal (clear it, retitle it, move the cursor) or start a line of its own.
const struct {
    const char* name;
    // The raw bytes as a device might send them; the next field holds what the console must show
    // instead.
    std::string text;
    std::string shown;
} device_texts[] = {
    {"screen clear", "\x1b[2J\x1b[HLamp", "\\x1b[2J\\x1b[HLamp"},
    {"terminal title", "\x1b]0;pwned\x07Lamp", "\\x1b]0;pwned\\x07Lamp"},
    {"forged second line", "Lamp\n192.168.0.99  L530", "Lamp\\n192.168.0.99  L530"},
    {"8-bit CSI",
     "\xC2\x9B"
     "2JLamp",
     "\\u009b2JLamp"},
    {"right-to-left override", "Lamp\xE2\x80\xAEgpj.exe", "Lamp\\u202egpj.exe"},
    {"Turkish and emoji", "Işık 💡 Fiş", "Işık 💡 Fiş"},
};

TEST(ConsoleLine, EscapesDeviceText) {
    for (const auto& c : device_texts) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        // The escaping covers the whole argument, so the only real line feed in the output is the
        // one console_line appends.
        console_line("WARNING: " + c.text + " is offline");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "WARNING: " + c.shown + " is offline\n");
    }
}

// A widget shows the text without its bidirectional controls; other controls read as escapes.
TEST(DisplayableText, DropsBidiControlsAndEscapesTheRest) {
    const struct {
        const char* name;
        std::string text;
        std::string shown;
    } cases[] = {
        {"override", "Lamp\xE2\x80\xAEgpj.exe", "Lampgpj.exe"},
        {"embedding, isolate, mark",
         "\xE2\x80\xAB"
         "a\xE2\x81\xA7"
         "b\xE2\x80\x8F"
         "c\xE2\x80\xAC",
         "abc"},
        {"line break", "Lamp\nforged", "Lamp\\nforged"},
        {"escape sequence", "\x1b[31mRed", "\\x1b[31mRed"},
        {"Hebrew and Turkish letters", "מנורה Işık", "מנורה Işık"},
        {"emoji with joiner",
         "👩\xE2\x80\x8D"
         "💻",
         "👩\xE2\x80\x8D"
         "💻"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(displayable_text(c.text), c.shown);
    }
}

} // namespace
} // namespace lumora
