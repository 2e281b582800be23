#include "log/console.hpp"
#include "log/logging.hpp"

#include <chrono>
#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <regex>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <unistd.h>

namespace lumora {
namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/lumora-log.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        log_ = dir_ / "lumora.log";
    }
    void TearDown() override {
        spdlog::drop_all();
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
    std::filesystem::path log_;
};

TEST_F(LoggingTest, LinesCarryTimeLevelNameAndMessage) {
    setup_logging(log_);
    testing::internal::CaptureStderr();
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
            ASSERT_TRUE(std::regex_search(line, m, stamp) && m.position(0) == 0) << line;
            without_stamps += line.substr(m.length(0)) + "\n";
        }
        EXPECT_EQ(without_stamps, lines);
    }
}

TEST_F(LoggingTest, TimeIsLocalWithMilliseconds) {
    const char* old_tz = std::getenv("TZ");
    const std::string saved = old_tz ? old_tz : "";
    ::setenv("TZ", "LUM-9", 1); // nine hours east of UTC, no tz database needed
    ::tzset();
    setup_logging(log_);
    const auto before = std::chrono::system_clock::now();
    spdlog::info("tick");
    const auto text = read_file(log_);
    if (old_tz)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();

    std::tm when{};
    ASSERT_NE(::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &when), nullptr) << text;
    const auto logged_utc = ::timegm(&when) - 9 * 3600;
    const auto now_utc = std::chrono::system_clock::to_time_t(before);
    EXPECT_LE(std::abs(logged_utc - now_utc), 2) << text;
    EXPECT_EQ(text[19], ',');
}

TEST_F(LoggingTest, AppendsToAnExistingLog) {
    {
        std::ofstream out(log_, std::ios::binary);
        out << "earlier line\n";
    }
    setup_logging(log_);
    spdlog::info("later");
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
            std::throw_with_nested(std::runtime_error("cannot build window"));
        }
    } catch (const std::exception& e) {
        log_failure_details("LumoraGUI creation error:", e);
        log_failure_details("Application error:", std::current_exception());
    }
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
    std::ofstream(dir_ / "not-a-folder") << "x";
    testing::internal::CaptureStderr();
    setup_logging(dir_ / "not-a-folder" / "lumora.log");
    spdlog::info("still logged");
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" - WARNING - Log file unavailable"), std::string::npos) << err;
    EXPECT_NE(err.find(" - INFO - still logged\n"), std::string::npos) << err;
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
    const std::regex whole("💾 thread [0-3] line \\d+");
    for (std::string line; std::getline(in, line); ++count)
        ASSERT_TRUE(std::regex_match(line, whole)) << line;
    EXPECT_EQ(count, 800);
}

} // namespace
} // namespace lumora
