// The client against simulated devices on loopback: every model, errors, time limits, threads.
#include "support/sim_fixture.hpp"
#include "tapo/client.hpp"
#include "tapo/time_limit.hpp"

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using lumora::test::run;
using lumora::test::SimFixture;
using Clock = std::chrono::steady_clock;
using tapo::Error;
using tapo::Family;
using Json = nlohmann::ordered_json;

// One row of the model table. The two flags choose which commands a test expects to succeed: a
// bulb takes brightness, a colour model also takes hue and saturation, and the others must refuse
// them.
struct ModelCase {
    const char* model;
    Family family;
    bool bulb;
    bool colour;
};

const ModelCase models[] = {
    {"L530", Family::L530, true, true},   {"L630", Family::L630, true, true},
    {"L510", Family::L510, true, false},  {"P100", Family::P100, false, false},
    {"P110", Family::P110, false, false},
};

// Every model over both transports.
class EveryModel : public ::testing::TestWithParam<std::tuple<ModelCase, const char*>> {
protected:
    ModelCase model() const { return std::get<0>(GetParam()); }
    std::string transport() const { return std::get<1>(GetParam()); }
};

// Expects task to fail with a tapo::Error of the given kind (and device code, when non-zero).
void expect_error(std::function<void()> task, Error::Kind kind, int code = 0) {
    // Only tapo::Error is caught; an exception of another type leaves the function and fails the
    // test by itself. A code of 0 means the caller does not check the number, and the message must
    // not be empty in either case.
    try {
        task();
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), kind) << e.what();
        if (code) {
            EXPECT_EQ(e.code(), code) << e.what();
        }
        EXPECT_FALSE(std::string(e.what()).empty());
    }
}

TEST_P(EveryModel, ReadsAndCommandsTheDevice) {
    const ModelCase m = model();
    const std::string host = "127.0.0.21";
    // The nickname mixes Turkish letters with an emoji, so the comparisons below also check that
    // multi-byte text arrives intact, both in the parsed field and in the raw answer.
    SimFixture sim({lumora::test::SimDevice(host, m.model, transport())
                        .with_nickname("Salon Lambası 💡")
                        .with_state(Json{{"device_on", false}})});
    auto client = sim.client();
    auto device = run(client->device(host, m.family));
    // KLAP proved the account's digest; the legacy login proves nothing about the answerer.
    EXPECT_EQ(device->proof(),
              transport() == "klap" ? tapo::AccountProof::account : tapo::AccountProof::none);

    tapo::DeviceInfo info = run(device->get_device_info());
    EXPECT_EQ(info.model, m.model);
    EXPECT_EQ(info.nickname, "Salon Lambası 💡");
    EXPECT_EQ(info.raw["nickname"], "Salon Lambası 💡");
    EXPECT_FALSE(info.device_on);
    // Compares presence, not value: a plug must leave the optional empty instead of reporting a
    // brightness of 0, and a model without colour must do the same for hue, saturation and colour
    // temperature.
    EXPECT_EQ(info.brightness.has_value(), m.bulb);
    EXPECT_EQ(info.hue.has_value(), m.colour);
    EXPECT_EQ(info.saturation.has_value(), m.colour);
    EXPECT_EQ(info.color_temp.has_value(), m.colour);
    EXPECT_EQ(info.mac, sim.device_info(host)["mac"]);
    ASSERT_TRUE(info.device_id && info.hw_id);
    EXPECT_EQ(info.device_id->size(), 40u);
    EXPECT_EQ(info.hw_id->size(), 32u);

    run(device->on());
    // The switch is checked from both sides: first in the simulator's own state, then through a
    // fresh read by the client.
    EXPECT_TRUE(sim.device_info(host)["device_on"].get<bool>());
    EXPECT_TRUE(run(device->get_device_info()).device_on);
    run(device->off());
    EXPECT_FALSE(sim.device_info(host)["device_on"].get<bool>());

    if (m.bulb) {
        run(device->set_brightness(42));
        EXPECT_EQ(run(device->get_device_info()).brightness, 42);
    } else {
        // The refusal has to come from the device and not from a check in the client, because the
        // request is expected in the device's log further down.
        expect_error([&] { run(device->set_brightness(42)); }, Error::Kind::device_error, -1008);
    }
    if (m.colour) {
        run(device->set_hue_saturation(120, 80));
        auto after = run(device->get_device_info());
        EXPECT_EQ(after.hue, 120);
        EXPECT_EQ(after.saturation, 80);
        // Setting a hue also sends a colour temperature of 0, which the next read has to show.
        EXPECT_EQ(after.color_temp, 0);
    } else {
        expect_error([&] { run(device->set_hue_saturation(120, 80)); }, Error::Kind::device_error,
                     -1008);
    }

    // What went over the wire: exact parameters, and every envelope carries its terminal id and
    // request time.
    auto sets = sim.requests(host, "set_device_info");
    // Every model sends four: on, off, brightness, and hue with saturation, the refused ones
    // included. ASSERT stops the test before the fixed indexes below could run past the end, and
    // those indexes rely on the order of the commands above.
    ASSERT_GE(sets.size(), 4u);
    EXPECT_EQ(sets[0].params.dump(), R"({"device_on":true})");
    EXPECT_EQ(sets[1].params.dump(), R"({"device_on":false})");
    EXPECT_EQ(sets[2].params.dump(), R"({"brightness":42})");
    EXPECT_EQ(sets[3].params.dump(), R"({"hue":120,"saturation":80,"color_temp":0})");
    for (const auto& r : sim.requests(host)) {
        EXPECT_TRUE(r.envelope["terminalUUID"].is_string()) << r.envelope;
        EXPECT_TRUE(r.envelope["requestTimeMils"].is_number_integer()) << r.envelope;
    }
}

TEST_P(EveryModel, RefusesOutOfRangeValues) {
    const ModelCase m = model();
    if (!m.bulb)
        GTEST_SKIP() << "plugs refuse every brightness";
    SimFixture sim({{"127.0.0.22", m.model, transport()}});
    // The client pointer is gone after this statement, so the handle has to go on working without
    // the test holding its client.
    auto device = run(sim.client()->device("127.0.0.22", m.family));
    // Brightness runs from 1 to 100: 0 and 101 lie just outside it, and -5 covers a negative
    // number.
    for (int brightness : {0, 101, -5}) {
        SCOPED_TRACE(brightness);
        expect_error([&] { run(device->set_brightness(brightness)); }, Error::Kind::device_error,
                     -1008);
    }
    if (m.colour) {
        // Each pair breaks one limit only: hue 361 is above 360, hue -1 is below 0, and saturation
        // 101 is above 100 while its hue of 100 is valid.
        for (auto hue_sat : {std::pair{361, 50}, {-1, 50}, {100, 101}}) {
            SCOPED_TRACE(hue_sat.first);
            expect_error([&] { run(device->set_hue_saturation(hue_sat.first, hue_sat.second)); },
                         Error::Kind::device_error, -1008);
        }
        run(device->set_hue_saturation(360, 0)); // bounds themselves are fine
    }
}

INSTANTIATE_TEST_SUITE_P(Models, EveryModel,
                         ::testing::Combine(::testing::ValuesIn(models),
                                            ::testing::Values("klap", "passthrough")),
                         [](const auto& info) {
                             // GoogleTest wants instance names that are unique and made of
                             // letters, digits and underscores. Model and transport together give
                             // that, for example L530_klap, for the ten combinations of five
                             // models and two transports.
                             return std::string(std::get<0>(info.param).model) + "_" +
                                    std::get<1>(info.param);
                         });

TEST(ClientErrors, WrongCredentialsFailAtOnceOnEitherTransport) {
    SimFixture sim({{"127.0.0.23", "L530"}, {"127.0.0.33", "P100", "passthrough"}});
    // Each row spoils one half of the account. The last differs from the right user name only in
    // its capital U, so the passthrough login has to treat the name as case-sensitive.
    struct Case {
        const char* host;
        const char* username;
        const char* password;
    } cases[] = {
        {"127.0.0.23", "user@example.com", "not-the-password"},
        {"127.0.0.23", "someone@example.com", "secret"},
        {"127.0.0.33", "user@example.com", "not-the-password"},
        {"127.0.0.33", "User@example.com", "secret"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.username);
        auto client = sim.client(c.username, c.password);
        // The time starts after the client is built, so the 500 ms cover only the sign-in. A
        // refusal that came back through some time limit or a long series of retries would exceed
        // them.
        auto start = Clock::now();
        expect_error([&] { run(client->device(c.host, Family::L530)); }, Error::Kind::credentials);
        EXPECT_LT(Clock::now() - start, 500ms);
    }
}

TEST(ClientErrors, FaultsGiveTypedErrorsWithinTheLimit) {
    SimFixture sim({{"127.0.0.34", "L530"}, {"127.0.0.35", "P110", "passthrough"}});
    auto options = sim.client_options();
    // Shorter than the 1200 ms that within() allows below. A device that never answers therefore
    // runs into the client's own limit and gives a typed timeout error before the caller's limit
    // can end the call.
    options.request_timeout = 800ms;
    auto client = tapo::Client::create(lumora::test::test_account.username,
                                       lumora::test::test_account.password, options);
    struct Case {
        const char* fault;
        Error::Kind kind;
    } cases[] = {
        {"never_answer", Error::Kind::timeout},
        {"refuse", Error::Kind::connection},
        {"drop_mid_answer", Error::Kind::connection},
    };
    for (const char* host : {"127.0.0.34", "127.0.0.35"}) {
        // Obtained while the device still works, so each fault is met twice: by a handle that is
        // already signed in and by a new contact. Both hosts are addressed as L530, although one
        // simulates a P110; the family makes no difference to these errors.
        auto device = run(client->device(host, Family::L530));
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(host) + " " + c.fault);
            sim.set_fault(host, c.fault);
            auto start = Clock::now();
            expect_error([&] { run(tapo::within(device->on(), 1200ms)); }, c.kind);
            expect_error([&] { run(tapo::within(client->device(host, Family::L530), 1200ms)); },
                         c.kind);
            // Covers both calls together, each of which may take 1200 ms at most. With
            // never_answer about 2 x 800 = 1600 ms are expected.
            EXPECT_LT(Clock::now() - start, 2 * 1200ms);
            sim.set_fault(host, "");
        }
        run(device->on()); // and the handle recovers with the device
    }
}

TEST(ClientErrors, DeviceErrorCodesCarryTheirNumber) {
    SimFixture sim({{"127.0.0.36", "L630"}, {"127.0.0.37", "L630", "passthrough"}});
    for (const char* host : {"127.0.0.36", "127.0.0.37"}) {
        SCOPED_TRACE(host);
        auto device = run(sim.client()->device(host, Family::L630));
        // The error is set only after the sign-in, so it strikes the read and not the contact. The
        // same handle must then read normally once the code is back at 0, which shows that a
        // device error does not spoil it.
        sim.set_method_error(host, "get_device_info", -1003);
        expect_error([&] { run(device->get_device_info()); }, Error::Kind::device_error, -1003);
        sim.set_method_error(host, "get_device_info", 0);
        EXPECT_EQ(run(device->get_device_info()).model, "L630");
    }
}

TEST(ClientTransports, OneClientServesBothTransportsAtOnce) {
    SimFixture sim({{"127.0.0.38", "L530"}, {"127.0.0.39", "P100", "passthrough"}});
    auto client = sim.client();
    std::atomic<int> ok{0};
    // run() makes a new event loop for each call, so the two threads share the client but no loop.
    // Each round asks for a fresh handle, which makes the client serve sign-ins and commands for
    // both transports side by side.
    auto worker = [&](std::string host, Family family) {
        for (int i = 0; i < 10; ++i) {
            auto device = run(client->device(host, family));
            run(device->on());
            if (run(device->get_device_info()).device_on)
                ++ok;
        }
    };
    std::thread a(worker, "127.0.0.38", Family::L530);
    std::thread b(worker, "127.0.0.39", Family::P100);
    // Both threads use locals of this test by reference, so they must end before the counter is
    // read and before the locals go away. Two threads with ten rounds each make 20.
    a.join();
    b.join();
    EXPECT_EQ(ok, 20);
}

TEST(ClientSessions, ExpiredSessionsAreRenewedOnEitherTransport) {
    SimFixture sim({lumora::test::SimDevice("127.0.0.40", "L530").with_fault("expire_session"),
                    lumora::test::SimDevice("127.0.0.41", "P110", "passthrough")
                        .with_fault("expire_session")});
    for (const char* host : {"127.0.0.40", "127.0.0.41"}) {
        SCOPED_TRACE(host);
        auto device = run(sim.client()->device(host, Family::L530));
        // Three commands and the read after them make four requests. The first uses the session
        // from the sign-in and each of the other three needs a renewal, so the count below is 1 +
        // 3 = 4.
        for (int i = 0; i < 3; ++i)
            run(device->on());
        EXPECT_TRUE(run(device->get_device_info()).device_on);
        // The first login, then one renewal for each request after the first.
        EXPECT_EQ(sim.simulator().handshakes(*sim.simulator().find(host)), 4);
    }
}

TEST(ClientErrors, ClosedPortFailsAtOnce) {
    SimFixture sim({lumora::test::SimDevice("127.0.0.24", "P110").with_fault("refuse")});
    auto start = Clock::now();
    // Written out instead of using expect_error because the text is checked too: the message has
    // to tell the user that the connection was refused.
    try {
        run(sim.client()->device("127.0.0.24", Family::P110));
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Error::Kind::connection);
        EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos) << e.what();
    }
    EXPECT_LT(Clock::now() - start, 500ms);
}

// Races op against the caller's own timer, as the controller does.
template <typename T>
asio::awaitable<bool> finished_within(asio::awaitable<T> op, std::chrono::milliseconds limit) {
    // Only the caller's limit turns into false. Any other error passes through, so a failed
    // operation cannot be mistaken for a slow one. The result of op is dropped, as the callers
    // only ask whether it ended in time.
    try {
        co_await tapo::within(std::move(op), limit);
        co_return true;
    } catch (const tapo::TimeLimitExceeded&) {
        co_return false;
    }
}

TEST(ClientTimeLimits, AnErrorInsideALimitArrivesAtOnce) {
    SimFixture sim({{"127.0.0.31", "L510"}});
    auto client = sim.client(lumora::test::test_account.username, "wrong");
    auto start = Clock::now();
    // The limit is deliberately far longer than a refused login takes. within() has to end as soon
    // as the operation fails; if it waited for its timer, the call would last 2000 ms and miss the
    // 500 ms bound.
    expect_error([&] { run(tapo::within(client->device("127.0.0.31", Family::L510), 2000ms)); },
                 Error::Kind::credentials);
    EXPECT_LT(Clock::now() - start, 500ms);
}

TEST(ClientTimeLimits, CallersLimitEndsASlowDeviceRightAway) {
    SimFixture sim({{"127.0.0.25", "L530"}});
    auto client = sim.client();
    // Takes a function instead of an awaitable, so the operation is created inside the measured
    // time. The lower bound shows that the call did not fail early. The upper one leaves 100 ms
    // for the cancellation, far less than the 3000 ms the device would take to answer.
    const auto ends_at_the_limit = [](const char* name,
                                      const std::function<asio::awaitable<bool>()>& race) {
        SCOPED_TRACE(name);
        auto start = Clock::now();
        EXPECT_FALSE(run(race()));
        auto elapsed = Clock::now() - start;
        EXPECT_GE(elapsed, 1200ms);
        EXPECT_LT(elapsed, 1300ms);
    };
    // Before any handle holds a session: a held one is shared without a new login.
    sim.set_delay("127.0.0.25", 3000);
    ends_at_the_limit("obtain handle", [&] {
        return finished_within(client->device("127.0.0.25", Family::L530), 1200ms);
    });
    sim.set_delay("127.0.0.25", 0);
    auto device = run(client->device("127.0.0.25", Family::L530));
    // Made slow again only after the sign-in has finished, so the next two races time a single
    // request on a live session and not the login.
    sim.set_delay("127.0.0.25", 3000);
    ends_at_the_limit("read information",
                      [&] { return finished_within(device->get_device_info(), 1200ms); });
    ends_at_the_limit("switch on", [&] { return finished_within(device->on(), 1200ms); });
    // The handle still works once the device is quick again.
    sim.set_delay("127.0.0.25", 0);
    EXPECT_TRUE(run(finished_within(device->get_device_info(), 2000ms)));
}

TEST(ClientTimeLimits, OwnRequestLimitIsATimeoutError) {
    SimFixture sim({{"127.0.0.26", "P100"}});
    auto options = sim.client_options();
    // No caller's limit is involved here, so the error can come only from the client. The bound
    // below is twice this value: a second full wait, for instance on a retry, would reach 600 ms
    // and fail the test.
    options.request_timeout = 300ms;
    auto client = tapo::Client::create(lumora::test::test_account.username,
                                       lumora::test::test_account.password, options);
    sim.set_fault("127.0.0.26", "never_answer");
    auto start = Clock::now();
    expect_error([&] { run(client->device("127.0.0.26", Family::P100)); }, Error::Kind::timeout);
    EXPECT_LT(Clock::now() - start, 600ms);
}

// A plain function, not a capturing lambda: the coroutine outlives the loop iteration.
asio::awaitable<void> mixed_command(std::shared_ptr<tapo::Device> device, int thread, int i,
                                    std::atomic<int>& ok) {
    // asio::detached discards an exception that leaves the coroutine, so a failure has to be
    // reported here or it would show only as a count that is too low.
    try {
        // The values stay in range for every thread and step. Brightness is at least 1 and at most
        // 100: thread 2 with i = 18 gives 1 + 58 = 59. The largest hue comes from i = 19, which is
        // 190.
        if (i % 3 == 0)
            co_await device->set_brightness(1 + (thread * 20 + i) % 100);
        else if (i % 3 == 1)
            co_await device->set_hue_saturation(i * 10, 50);
        else
            (void)co_await device->get_device_info();
        ++ok;
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
}

TEST(ClientThreads, ThreeThreadsShareOneHandle) {
    SimFixture sim({{"127.0.0.27", "L530"}});
    auto client = sim.client();
    auto device = run(client->device("127.0.0.27", Family::L530));
    std::atomic<int> ok{0};
    auto worker = [&](int thread) {
        asio::io_context io; // each thread has its own loop, as the app's workers do
        // All twenty coroutines are queued before the loop runs, so their requests overlap on this
        // thread as well as with those of the other two.
        for (int i = 0; i < 20; ++i)
            asio::co_spawn(io, mixed_command(device, thread, i, ok), asio::detached);
        io.run();
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back(worker, t);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ok, 60);
    // Three threads with twenty operations each make 60. An equal number in the device's log shows
    // that no request was lost or sent twice.
    EXPECT_EQ(sim.requests("127.0.0.27").size(), 60u);
    // The device refuses out-of-order sequence numbers: one session carried all of them.
    EXPECT_EQ(sim.simulator().handshakes(0), 1);
}

TEST(ClientSessions, RenewsAnEndedSessionTransparently) {
    SimFixture sim({{"127.0.0.28", "L630"}});
    auto device = run(sim.client()->device("127.0.0.28", Family::L630));
    // Each round ends the session before the command, so the command itself has to sign in again
    // and still take effect. The last one sets 10 + 2 = 12, and one login plus three renewals make
    // the 4 handshakes checked below.
    for (int round = 0; round < 3; ++round) {
        sim.drop_sessions("127.0.0.28"); // as a device restart or expiry does
        run(device->set_brightness(10 + round));
    }
    EXPECT_EQ(sim.device_info("127.0.0.28")["brightness"], 12);
    EXPECT_EQ(sim.simulator().handshakes(*sim.simulator().find("127.0.0.28")), 4);
}

TEST(ClientDefaultAccounts, FallsBackToTheDefaultDigestTheDeviceUses) {
    SimFixture sim({lumora::test::SimDevice("127.0.0.29", "P110").with_digest("blank"),
                    lumora::test::SimDevice("127.0.0.32", "L530").with_digest("tapo"),
                    lumora::test::SimDevice("127.0.0.43", "L510").with_digest("kasa")});
    // The family is P110 for all three hosts, so the model is compared with what the simulator
    // itself reports for the address.
    for (const char* host : {"127.0.0.29", "127.0.0.32", "127.0.0.43"}) {
        SCOPED_TRACE(host);
        auto device = run(sim.client()->device(host, Family::P110));
        EXPECT_EQ(run(device->get_device_info()).model, sim.device_info(host)["model"]);
        EXPECT_EQ(device->proof(), tapo::AccountProof::default_account);
        // With the setting emptied the same answer is a credentials error.
        auto options = sim.client_options();
        // The handle above is still alive with its session when the strict client makes contact.
        // That client must be refused all the same and not get in through the session of a client
        // with other settings.
        options.default_accounts.clear();
        auto strict = tapo::Client::create(lumora::test::test_account.username,
                                           lumora::test::test_account.password, options);
        expect_error([&] { run(strict->device(host, Family::P110)); }, Error::Kind::credentials);
    }
}

// Declared ahead of the test that uses it and defined after it. The unnamed namespace keeps it
// apart from the function of the same name in the fixture's source.
std::uint16_t free_port();

TEST(ClientDefaultAccounts, UsesTheAccountsOfItsSetting) {
    const tapo::DefaultAccount installer{"installer", "setup@example.net", "fitter-42"};
    std::uint16_t port = free_port();
    // SimFixture fills in only the account and the devices, so this test builds the simulator
    // itself in order to give it one more account. The device refers to that account by its name,
    // through the digest field.
    lumora::sim::Config config{lumora::test::test_account, {}, {installer}};
    lumora::sim::DeviceConfig d;
    d.bind = "127.0.0.44:" + std::to_string(port);
    d.model = "L530";
    d.digest = "installer";
    config.devices.push_back(d);
    lumora::sim::Simulator sim(config);
    sim.start();

    tapo::ClientOptions options;
    options.port = port;
    auto with_defaults = tapo::Client::create(lumora::test::test_account.username,
                                              lumora::test::test_account.password, options);
    // The client's ordinary default accounts do not include the installer's, so the sign-in has to
    // fail. This shows that the success below comes from the setting alone.
    expect_error([&] { run(with_defaults->device("127.0.0.44", Family::L530)); },
                 Error::Kind::credentials);
    // Replaces the whole list, so the installer's account is the only default left to fall back on
    // when the owner's account does not match.
    options.default_accounts = {installer};
    auto with_installer = tapo::Client::create(lumora::test::test_account.username,
                                               lumora::test::test_account.password, options);
    auto device = run(with_installer->device("127.0.0.44", Family::L530));
    EXPECT_EQ(run(device->get_device_info()).model, "L530");
}

// Binding to port 0 makes the system choose a number. It is free again as soon as the acceptor
// closes on return, so the simulator should bind to it soon.
std::uint16_t free_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
}

// Sends switch commands until the device has seen a second login (or too many requests).
asio::awaitable<int> switch_until_second_login(std::shared_ptr<tapo::Device> device,
                                               lumora::sim::Simulator& sim, int limit) {
    int sent = 0;
    // The handshake count is read between commands. If the renewal happens during a command, that
    // command is still counted, and the loop then ends with sent equal to the number of commands
    // completed. The limit keeps the loop finite if no renewal ever comes.
    while (sim.handshakes(0) < 2 && sent < limit) {
        auto command = sent % 2 ? device->off() : device->on();
        // An awaitable can only be moved, so the named one is passed on with std::move.
        co_await std::move(command);
        ++sent;
    }
    co_return sent;
}

TEST(ClientSessions, RenewsTheKlapSessionBeforeTheSequenceNumberWraps) {
    constexpr int headroom = 4096;
    SimFixture sim({lumora::test::SimDevice("127.0.0.45", "L530").with_seq_headroom(headroom)});
    // The simulator finds a seed near the wrap by trying about a million hashes per handshake;
    // under ThreadSanitizer that can outlast the usual 5 s request limit.
    tapo::ClientOptions options;
    options.port = sim.port();
    options.request_timeout = std::chrono::seconds(60);
    auto client = tapo::Client::create(lumora::test::test_account.username,
                                       lumora::test::test_account.password, options);
    auto device = run(client->device("127.0.0.45", Family::L530));
    // The limit of 4096 + 2 = 4098 commands is larger than the headroom. A client that never
    // renewed would therefore stop there or fail earlier, and the next check reports how many
    // commands it had sent.
    int sent = run(switch_until_second_login(device, sim.simulator(), headroom + 2));
    EXPECT_EQ(sim.simulator().handshakes(0), 2) << "no renewal after " << sent << " requests";
    // Every request was accepted: no repeated or wrapped sequence number reached the device.
    EXPECT_EQ(sim.simulator().refused_requests(0), 0);
    // Every command reached the device exactly once, including the one during which the session
    // was renewed.
    EXPECT_EQ(static_cast<int>(sim.requests("127.0.0.45").size()), sent);
    // The loop may have ended on either on or off, so one more command puts the device in a known
    // state and shows that the new session works.
    run(device->on());
    EXPECT_TRUE(sim.device_info("127.0.0.45")["device_on"].get<bool>());
}

// Version 1 first, then 2; where the device announced version 2, the hashed password2 first, so
// the plain password goes out only to a device that refuses the hash.
TEST(ClientSessions, PassthroughLoginOrderFollowsTheAnnouncedVersion) {
    struct Case {
        int accepted;                 // what the device takes: 0 both forms, 1 or 2 only that one
        std::optional<int> announced; // the login version its discovery answer named
        std::vector<std::string> password_fields; // of the login_device requests, in order
    } cases[] = {
        {0, std::nullopt, {"password"}},
        {1, std::nullopt, {"password"}},
        {2, std::nullopt, {"password", "password2"}},
        {0, 2, {"password2"}},
        {2, 2, {"password2"}},
        {1, 2, {"password2", "password"}},
    };
    // In the last row the device announced version 2 but accepts only version 1. The client sends
    // password2, is refused, and then sends password, so two login requests and two handshakes are
    // expected.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.accepted) + " announced " +
                     std::to_string(c.announced.value_or(0)));
        // A new simulator for each row, so the request log and the handshake counts start at zero.
        SimFixture sim({lumora::test::SimDevice("127.0.0.46", "P100", "passthrough")
                            .with_login_version(c.accepted)});
        // The announced version travels with this one contact and is not a setting of the client.
        // Left empty, it makes the client begin with version 1.
        tapo::ContactOptions how;
        how.login_version = c.announced;
        auto device = run(sim.client()->contact("127.0.0.46", Family::P100, how));
        EXPECT_EQ(run(device->get_device_info()).model, "P100");
        std::vector<std::string> fields;
        for (const auto& login : sim.requests("127.0.0.46", "login_device")) {
            EXPECT_TRUE(login.params.contains("username"));
            // Notes which of the two password fields each login carried, in the order of arrival,
            // so the comparison below checks the sequence as well as the choice.
            fields.push_back(login.params.contains("password2") ? "password2" : "password");
        }
        EXPECT_EQ(fields, c.password_fields);
        // A refused login costs a new handshake.
        EXPECT_EQ(sim.simulator().handshake_attempts(0, "passthrough"),
                  static_cast<int>(c.password_fields.size()));
    }
}

TEST(ClientTransports, RemembersWhichTransportAnAddressSpeaks) {
    struct Case {
        const char* transport;
        int klap_first, passthrough_first;   // handshakes begun by the first contact
        int klap_second, passthrough_second; // after a second contact by the same client
    } cases[] = {
        {"klap", 1, 0, 2, 0},
        {"passthrough", 1, 1, 1, 2}, // the second contact skips the KLAP probe
    };
    // In the passthrough row the first contact tries KLAP once and then signs in by passthrough,
    // giving 1 and 1. The second goes straight to passthrough, so the KLAP count stays at 1 and
    // the other rises to 2.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.transport);
        SimFixture sim({{"127.0.0.47", "L530", c.transport}});
        auto& s = sim.simulator();
        auto client = sim.client();
        // The handle is dropped at once on purpose. If it were kept, the next contact could share
        // its session and begin no handshake, and the counts would say nothing about the
        // remembered transport.
        run(client->device("127.0.0.47", Family::L530));
        EXPECT_EQ(s.handshake_attempts(0, "klap"), c.klap_first);
        EXPECT_EQ(s.handshake_attempts(0, "passthrough"), c.passthrough_first);
        // Asks for another family at the same address: what the client remembers has to depend on
        // the address and not on the family.
        auto device = run(client->device("127.0.0.47", Family::L510));
        EXPECT_EQ(s.handshake_attempts(0, "klap"), c.klap_second);
        EXPECT_EQ(s.handshake_attempts(0, "passthrough"), c.passthrough_second);
        EXPECT_EQ(run(device->get_device_info()).model, "L530");
        // The memory is the client's: a new client probes again (once no handle holds the
        // session, which every client of the process would share).
        device.reset();
        run(sim.client()->device("127.0.0.47", Family::L530));
        // The new client begins with KLAP again, so the count rises by one in both rows: to 3 for
        // the KLAP device and to 2 for the passthrough one.
        EXPECT_EQ(s.handshake_attempts(0, "klap"), c.klap_second + 1);
    }
}

TEST(ClientFamilies, AHandleOfAnotherFamilyReportsTheRealModel) {
    SimFixture sim({{"127.0.0.30", "P100"}});
    auto device = run(sim.client()->device("127.0.0.30", Family::L530));
    // The handle's family is just what the caller asked for and is not corrected after the
    // contact. Code that needs the real model has to read it from the device information, as the
    // next line does.
    EXPECT_EQ(device->family(), Family::L530);
    EXPECT_EQ(run(device->get_device_info()).model, "P100");
}

} // namespace
