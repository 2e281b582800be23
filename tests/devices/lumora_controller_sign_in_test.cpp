// The controller remembers why each configured address refused to sign in: the status map's
// offline shape carries it, a later connection clears it, and the log names it once, without a
// credential.
#include "devices/controller_sim_support.hpp"
#include "devices/controller_test_support.hpp"
#include "support/refusing_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

namespace lumora::test {
namespace {

using namespace std::chrono_literals;
using K = SignInProblemKind;
using testing::HasSubstr;
using testing::Not;

// Short enough to test a silent device quickly, yet each limit must leave room for exchanges of 50
// to 120 ms. If a limit ran out before the refusal arrived, the device would count as silent and
// the status map would carry no reason.
ControllerTimeouts quick_limits() {
    ControllerTimeouts limits;
    limits.first = {600ms, 400ms};
    limits.fallback = {400ms, 400ms};
    limits.with_map = {400ms, 400ms};
    return limits;
}

// WARNING records of the default logger while it lives.
class Warnings {
public:
    // The buffer keeps the newest 256 records; older ones drop out, so a count is right only while
    // fewer are logged.
    Warnings() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
        // The level is set on this sink alone, so the logger's other sinks keep printing what they
        // did before.
        sink_->set_level(spdlog::level::warn);
        // spdlog does not lock this list, so the object must be created and destroyed while no
        // other thread is logging.
        spdlog::default_logger()->sinks().push_back(sink_);
    }
    ~Warnings() {
        auto& sinks = spdlog::default_logger()->sinks();
        // Removes just this object's sink, found by pointer. Left in place, it would stay attached
        // to the process-wide logger and go on collecting in later tests.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    std::vector<std::string> lines() const { return sink_->last_formatted(); }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// An empty result could mean "no problem" or "not listed", so an absent address also records a
// test failure.
std::optional<SignInProblem> problem_at(const StatusMap& statuses, const std::string& ip) {
    for (const auto& [address, status] : statuses)
        if (address == ip)
            return status.sign_in_problem;
    ADD_FAILURE() << ip << " not in the status map";
    return std::nullopt;
}

// No separator is needed, since each formatted record already ends with a line break.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines)
        text += line;
    return text;
}

// A changed password: the simulated devices know another one than the keyring holds.
TEST(ControllerSignIn, ADeviceThatRejectsThePasswordSaysSoInTheStatusMapWithOrWithoutAMap) {
    for (const bool with_map : {false, true}) {
        // The devices know "the new password" while store_account() saves the test account, so the
        // first two answer and refuse. The third never answers.
        SimFixture sim({sim_device("127.0.0.11", "L530").with_latency({50, 120}),
                        sim_device("127.0.0.12", "P110").with_latency({50, 120}),
                        sim_device("127.0.0.13", "L530", "", {}, "never_answer")},
                       sim::Account{test_username, "the new password"});
        ConfigDir dir;
        dir.write({"127.0.0.11", "127.0.0.12", "127.0.0.13"}, {"Lamp", "Kettle"});
        dir.store_account();
        ControllerOptions options;
        options.timeouts = quick_limits();
        options.client_factory = [&sim](const std::string& u, const std::string& p) {
            return tapo::Client::create(u, p, sim.client_options());
        };
        LumoraController controller(dir.config_path(), options);
        // Created before the initialisation so that no warning is missed, and anew in each pass so
        // that the counts do not add up across the two.
        const Warnings warnings;
        testing::internal::CaptureStdout();
        if (with_map)
            run(controller.initialize_with_discovery(
                {{"127.0.0.11", true}, {"127.0.0.12", true}, {"127.0.0.13", true}}));
        else
            run(controller.initialize());
        testing::internal::GetCapturedStdout();

        // The status map lists the configured addresses that never connected too, which is where
        // the reasons are found.
        const auto statuses = run(controller.get_device_status());
        EXPECT_EQ(problem_at(statuses, "127.0.0.11"), SignInProblem{K::wrong_password});
        EXPECT_EQ(problem_at(statuses, "127.0.0.12"), SignInProblem{K::wrong_password});
        // The map keeps the configured order, so index 0 is 127.0.0.11. A refusing device is still
        // shown as offline; the reason comes on top.
        EXPECT_TRUE(statuses[0].second.offline);
        // Silence is not a refusal.
        EXPECT_EQ(problem_at(statuses, "127.0.0.13"), std::nullopt);
        // The direct query must agree with the status map.
        EXPECT_EQ(controller.sign_in_problem("127.0.0.11"), SignInProblem{K::wrong_password});

        // One warning per device, however many families its ladder tried.
        const auto lines = warnings.lines();
        // Counts the records by their wording and address, so other warnings do not disturb the
        // result.
        const auto about = [&lines](const std::string& ip) {
            return std::count_if(lines.begin(), lines.end(), [&ip](const std::string& line) {
                return line.find("Sign-in to " + ip + " failed") != std::string::npos;
            });
        };
        EXPECT_EQ(about("127.0.0.11"), 1) << joined(lines);
        EXPECT_EQ(about("127.0.0.12"), 1) << joined(lines);
        EXPECT_EQ(about("127.0.0.13"), 0) << joined(lines);
        EXPECT_THAT(joined(lines), Not(HasSubstr(test_password)));
        EXPECT_THAT(joined(lines), Not(HasSubstr(test_username)));
    }
}

// An error as the client raises it, paired with what the controller must remember of it.
struct RefusalCase {
    std::string name;
    tapo::Error error;
    SignInProblem problem;
};

TEST(ControllerSignIn, EachRefusalIsRememberedPerAddressAndClearedWhenTheDeviceSignsIn) {
    SimFixture sim({sim_device("127.0.0.11", "L530").with_latency({50, 120}),
                    sim_device("127.0.0.12", "P110").with_latency({50, 120})},
                   sim::Account{test_username, test_password});
    ConfigDir dir;
    dir.write({"127.0.0.11", "127.0.0.12"}, {});
    dir.store_account();

    // Only the locked cases expect a number to be carried over: 25 in the error becomes 25 in the
    // problem, and 0 stays 0. The 403 of the denied access is not expected in the result.
    const std::vector<RefusalCase> cases = {
        {"access off",
         tapo::Error(tapo::Error::Kind::access_denied, "local access refused", 403),
         {K::access_off}},
        {"locked with minutes",
         tapo::Error(tapo::Error::Kind::locked, "locked", 25),
         {K::locked, 25}},
        {"locked", tapo::Error(tapo::Error::Kind::locked, "locked", 0), {K::locked, 0}},
        {"setup mode", tapo::Error(tapo::Error::Kind::setup_mode, "setup mode"), {K::setup_mode}},
        {"wrong password",
         tapo::Error(tapo::Error::Kind::credentials, "wrong e-mail or password"),
         {K::wrong_password}},
    };
    for (const auto& c : cases) {
        // The factory holds this flag by reference and reads it at each call, so it is declared
        // before the controller and outlives it.
        bool refusing = true;
        ControllerOptions options;
        options.timeouts = quick_limits();
        // Each initialisation makes its client.
        options.client_factory = [&](const std::string& u, const std::string& p) {
            auto client =
                std::make_shared<RefusingClient>(tapo::Client::create(u, p, sim.client_options()));
            if (refusing)
                client->refuse("127.0.0.12", c.error);
            return client;
        };
        LumoraController controller(dir.config_path(), options);
        testing::internal::CaptureStdout();
        run(controller.initialize());
        testing::internal::GetCapturedStdout();
        auto statuses = run(controller.get_device_status());
        // The neighbour stays clean: a refusal belongs to its address and not to the account.
        EXPECT_EQ(problem_at(statuses, "127.0.0.11"), std::nullopt) << c.name;
        EXPECT_EQ(problem_at(statuses, "127.0.0.12"), c.problem) << c.name;

        // The device accepts again: its next connection clears the problem.
        refusing = false;
        testing::internal::CaptureStdout();
        // The same controller is initialised again, because a new one would have nothing to clear.
        // This run calls the factory again and gets a client that no longer refuses.
        run(controller.initialize());
        testing::internal::GetCapturedStdout();
        // The earlier map is a snapshot, so it has to be read again to see the change.
        statuses = run(controller.get_device_status());
        EXPECT_EQ(problem_at(statuses, "127.0.0.12"), std::nullopt) << c.name;
        // Index 1 is 127.0.0.12. Being online shows that the problem went away through a real
        // connection.
        EXPECT_FALSE(statuses[1].second.offline) << c.name;
        EXPECT_EQ(controller.sign_in_problem("127.0.0.12"), std::nullopt) << c.name;
    }
}

} // namespace
} // namespace lumora::test
