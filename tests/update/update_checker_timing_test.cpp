// Timing-sensitive checks of the update checker's limits, run one at a time and outside the
// sanitizer builds: the real 10 s limit, and a slow answer that must not count as a time-out.
#include "checker_fixture.hpp"
#include "log_capture.hpp"

#include <gtest/gtest.h>

namespace lumora::test {
namespace {

using namespace std::chrono_literals;

TEST_F(CheckerTest, SilentServiceTimesOutAfterTenSeconds) {
    auto server =
        start_server(routes({{"/api/latest", {200, "{}", {}, HttpReply::Stall::before_reply}}}));
    UpdateCheckerSettings settings; // the defaults, plus trust in the test CA
    settings.extra_ca_file = ca_file();
    ASSERT_EQ(settings.data_timeout, 10s);
    ASSERT_EQ(settings.connect_timeout, 10s);
    UpdateChecker checker(version_manager(), server->base_url(), settings);

    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    const auto [available, info] = checker.check_for_updates();
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_FALSE(available);
    EXPECT_EQ(info.error, "Connection timeout - working offline");
    EXPECT_TRUE(info.offline);
    EXPECT_GE(elapsed, 10s);
    EXPECT_LT(elapsed, 12s);
    EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(CheckerTest, ATrickleEndsAtTheWholeCheckDeadline) {
    ASSERT_EQ(UpdateCheckerSettings{}.total_timeout, 30s);
    // A byte every 100 ms never lets the 10 s data limit run out; the deadline ends it.
    HttpReply trickle{200, "{", {}, {}};
    trickle.endless = true;
    trickle.trickle_pause = 100ms;
    auto server = start_server(routes({{"/api/latest", trickle}}));
    auto settings = test_settings();
    settings.total_timeout = 1500ms;
    auto checker = checker_for(server->base_url(), settings);

    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    const auto [available, info] = checker.check_for_updates();
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_FALSE(available);
    EXPECT_EQ(info.error, "Connection timeout - working offline");
    EXPECT_TRUE(info.offline);
    EXPECT_GE(elapsed, 1500ms);
    EXPECT_LT(elapsed, 1800ms);
}

TEST_F(CheckerTest, SlowButSteadyAnswerIsNoTimeout) {
    // The limit applies to each wait for data, not to the whole answer: four parts 400 ms apart
    // take 1.6 s against a 1.2 s limit (wide gaps, so a busy machine doesn't make it flaky).
    HttpReply slow{200, R"({"latest_version": "1.2", "release_notes": ["steady"]})", {}, {}};
    slow.trickle_pause = 400ms;
    auto server = start_server(routes({{"/api/latest", slow}}));
    auto checker = checker_for(server->base_url(), test_settings(1200ms));
    const auto start = std::chrono::steady_clock::now();
    const auto [available, info] = checker.check_for_updates();
    EXPECT_TRUE(available) << info.error.value_or("");
    EXPECT_EQ(info.notes, "• steady");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1600ms);
}

} // namespace
} // namespace lumora::test
