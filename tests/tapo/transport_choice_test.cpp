// Which transport the client signs in over: what the device's UDP answer said, else KLAP first
// and what the device answers to it (404: legacy; 403: ask the in-band discover whether it
// wants TPAP, else third-party access is off). Simulated devices at Wi-Fi latency.
#include "support/sim_fixture.hpp"
#include "tapo/client.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using lumora::test::run;
using lumora::test::SimDevice;
using lumora::test::SimFixture;
using lumora::test::test_account;
using tapo::Error;
using tapo::Family;
using tapo::TransportKind;

constexpr lumora::sim::Latency wifi{80, 300};

struct Seen {
    int klap_handshakes;        // KLAP handshake1 posts
    int passthrough_handshakes; // legacy handshakes
    int logins;                 // logins begun on the transport the device speaks
    friend bool operator==(const Seen&, const Seen&) = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "{klap " << s.klap_handshakes << ", passthrough " << s.passthrough_handshakes
              << ", logins " << s.logins << "}";
}

struct ChoiceCase {
    const char* what;
    SimDevice device;
    std::optional<TransportKind> announced; // from the UDP answer; absent: none came
    std::optional<Error::Kind> error;       // absent: signs in and reads the device
    Seen seen;
};

TEST(TransportChoice, FollowsTheAnnouncementThenTheDevicesAnswers) {
    const std::string host = "127.0.0.61";
    const auto device = [&](const char* transport) {
        return SimDevice(host, "P110", transport).with_latency(wifi);
    };
    const ChoiceCase cases[] = {
        {"UDP says TPAP", device("tpap"), TransportKind::tpap, {}, {0, 0, 1}},
        {"UDP says KLAP: TPAP firmware with third-party compatibility on",
         device("klap").with_tpap_capable(),
         TransportKind::klap,
         {},
         {1, 0, 1}},
        {"UDP says AES", device("passthrough"), TransportKind::passthrough, {}, {0, 1, 1}},
        {"UDP says TPAP, the device speaks KLAP: its discover decides",
         device("klap").with_tpap_capable(),
         TransportKind::tpap,
         {},
         {1, 0, 1}},
        {"nothing announced, KLAP", device("klap"), {}, {}, {1, 0, 1}},
        {"nothing announced, legacy: 404 then passthrough",
         device("passthrough"),
         {},
         {},
         {1, 1, 1}},
        {"nothing announced, TPAP: 403, discover, TPAP", device("tpap"), {}, {}, {1, 0, 1}},
        {"403 and the discover prefers KLAP: third-party access off",
         device("klap").with_tpap_capable().with_fault("local_access_off"),
         {},
         Error::Kind::access_denied,
         {1, 0, 1}},
        {"403 and the discover answers 1003: third-party access off",
         device("klap").with_fault("local_access_off"),
         {},
         Error::Kind::access_denied,
         {1, 0, 1}},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.what);
        SimFixture sim({c.device});
        tapo::ContactOptions options;
        options.transport = c.announced;
        auto client = sim.client();
        try {
            auto handle = run(client->contact(host, Family::P110, options));
            EXPECT_EQ(run(handle->get_device_info()).model, "P110");
            EXPECT_FALSE(c.error) << "signed in";
        } catch (const Error& e) {
            ASSERT_TRUE(c.error) << e.what();
            EXPECT_EQ(e.kind(), *c.error) << e.what();
            if (e.kind() == Error::Kind::access_denied) {
                EXPECT_NE(std::string(e.what()).find("Third-Party Compatibility"),
                          std::string::npos)
                    << e.what();
            }
        }
        const auto& s = sim.simulator();
        EXPECT_EQ((Seen{s.handshake_attempts(0, "klap"), s.handshake_attempts(0, "passthrough"),
                        s.login_counts(0).attempts}),
                  c.seen);
    }
}

// TPAP counts wrong passwords toward locking the device: however often the program contacts it
// on its own, the device sees one; a locked device is then left alone.
TEST(TransportChoice, ATpapDeviceSeesOneWrongPasswordAndNeverLocks) {
    const std::string host = "127.0.0.62";
    SimFixture sim({SimDevice(host, "L530", "tpap").with_latency(wifi).with_lockout(2, 60000ms)});
    for (int round = 0; round < 4; ++round) {
        auto client = sim.client(test_account.username, "wrong");
        try {
            run(client->contact(host, Family::L530, {.transport = TransportKind::tpap}));
            ADD_FAILURE() << "signed in with a wrong password";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), Error::Kind::credentials) << e.what();
        }
    }
    EXPECT_EQ(sim.simulator().login_counts(0).failed, 1);
}

} // namespace
