// The update checker's time-out at its real length: a service that accepts the request and
// never answers ends the check after 10 s (not sooner, not much later) as offline.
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

} // namespace
} // namespace lumora::test
