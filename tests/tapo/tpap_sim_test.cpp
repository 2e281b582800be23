// The TPAP transport against the simulated device in TPAP mode, answering at Wi-Fi latency:
// what a user does with a bulb, a session that ends mid-use, a wrong password, a lock-out.
#include "support/sim_fixture.hpp"
#include "tapo/errors.hpp"
#include "tapo/time_limit.hpp"
#include "tapo/transport.hpp"

#include <gtest/gtest.h>

namespace {

using lumora::test::run;
using lumora::test::SimDevice;
using lumora::test::SimFixture;
using tapo::Error;
using Json = tapo::envelope::Json;

const std::string bulb = "127.0.0.61";

std::unique_ptr<tapo::Transport> transport_for(const SimFixture& sim, std::string password) {
    return tapo::make_tpap_transport(
        {bulb, sim.port(), std::chrono::seconds(5)},
        std::make_shared<const tapo::Credentials>(
            tapo::Credentials{lumora::test::test_account.username, std::move(password)}));
}

Json call(tapo::Transport& transport, const char* method, std::optional<Json> params = {}) {
    Json answer = run(transport.send(tapo::envelope::make_request(method, params, "tpap-test")));
    return tapo::envelope::result_of(std::move(answer));
}

Json params(const char* key, Json value) {
    Json p = Json::object();
    p[key] = std::move(value);
    return p;
}

TEST(TpapSim, ControlsABulbAtWiFiLatency) {
    SimFixture sim({SimDevice(bulb, "L530", "tpap").with_latency({80, 300})});
    auto transport = transport_for(sim, lumora::test::test_account.password);
    run(transport->login());
    EXPECT_EQ(call(*transport, "get_device_info").at("model"), "L530");

    const struct {
        const char* name;
        Json params;
        Json expected; // fields of get_device_info afterwards
    } steps[] = {
        {"off", params("device_on", false), {{"device_on", false}}},
        {"on", params("device_on", true), {{"device_on", true}}},
        {"brightness", params("brightness", 37), {{"brightness", 37}}},
        {"colour",
         {{"hue", 200}, {"saturation", 60}, {"color_temp", 0}},
         {{"hue", 200}, {"saturation", 60}, {"color_temp", 0}}},
        {"colour temperature", params("color_temp", 2700), {{"color_temp", 2700}}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        call(*transport, "set_device_info", step.params);
        const Json info = call(*transport, "get_device_info");
        for (const auto& [key, value] : step.expected.items())
            EXPECT_EQ(info.at(key), value) << key;
    }
    EXPECT_EQ(sim.login_counts(bulb).attempts, 1) << "one sign-in carried every request";
}

// A session the device forgets (expiry, restart) costs one new sign-in, and the request that
// found it gone still gets its answer.
TEST(TpapSim, SessionEndingMidUseSignsInAgain) {
    SimFixture sim({SimDevice(bulb, "P110", "tpap").with_latency({80, 300})});
    auto transport = transport_for(sim, lumora::test::test_account.password);
    run(transport->login());
    call(*transport, "get_device_info");

    sim.drop_sessions(bulb);
    call(*transport, "set_device_info", params("device_on", false));
    EXPECT_EQ(sim.device_info(bulb).at("device_on"), false);
    EXPECT_EQ(sim.login_counts(bulb).attempts, 2);

    // A device whose sessions end after every answer: each later request signs in once, no more.
    sim.set_fault(bulb, "expire_session");
    for (int i = 0; i < 3; ++i)
        call(*transport, "get_device_info");
    EXPECT_EQ(sim.login_counts(bulb).attempts, 4);
}

// A caller's time limit ends a request at once, and the session serves the next request.
TEST(TpapSim, CallersLimitCancelsARequest) {
    SimFixture sim({SimDevice(bulb, "L530", "tpap")});
    auto transport = transport_for(sim, lumora::test::test_account.password);
    run(transport->login());
    sim.set_latency(bulb, {2000, 2000});
    const auto started = std::chrono::steady_clock::now();
    const auto request = tapo::envelope::make_request("get_device_info", std::nullopt, "tpap-test");
    EXPECT_THROW(run(tapo::within(transport->send(request), std::chrono::milliseconds(100))),
                 tapo::TimeLimitExceeded);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));

    sim.set_latency(bulb, {80, 300});
    EXPECT_EQ(call(*transport, "get_device_info").at("model"), "L530");
}

// A wrong password is refused after exactly one pake_share, and the transport does not try it
// again; enough wrong ones lock the device, which then says for how long.
TEST(TpapSim, WrongPasswordAndLockOut) {
    SimFixture sim({SimDevice(bulb, "L530", "tpap")
                        .with_latency({80, 300})
                        .with_lockout(2, std::chrono::minutes(7))});
    auto wrong = transport_for(sim, "not-the-password");
    try {
        run(wrong->login());
        ADD_FAILURE() << "signed in with a wrong password";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Error::Kind::credentials) << e.what();
    }
    EXPECT_THROW(call(*wrong, "get_device_info"), Error);
    EXPECT_EQ(sim.login_counts(bulb), (lumora::sim::LoginCounts{1, 1}));
    EXPECT_EQ(sim.requests(bulb).size(), 3u) << "discover, pake_register, pake_share";

    try {
        run(transport_for(sim, "still-not-it")->login());
        ADD_FAILURE() << "signed in with a wrong password";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Error::Kind::locked) << e.what();
    }
    auto right = transport_for(sim, lumora::test::test_account.password);
    try {
        run(right->login());
        ADD_FAILURE() << "a locked device let a sign-in through";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Error::Kind::locked) << e.what();
        EXPECT_EQ(e.code(), 7);
        EXPECT_NE(std::string(e.what()).find("try again in 7 minutes"), std::string::npos)
            << e.what();
    }
    const auto contacts = sim.requests(bulb).size();
    EXPECT_THROW(call(*right, "get_device_info"), Error);
    EXPECT_EQ(sim.requests(bulb).size(), contacts) << "a locked device was asked again";
}

} // namespace
