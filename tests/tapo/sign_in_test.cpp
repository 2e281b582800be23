// Sign-ins shared across the process: one login in flight per device, a shared session, and a
// login the device rejected never repeated on the program's own initiative (the device counts
// failed logins and may lock itself). Simulated devices answer at Wi-Fi speed.
#include "support/sim_fixture.hpp"
#include "tapo/client.hpp"
#include "tapo/sign_in_registry.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using lumora::test::run;
using lumora::test::SimDevice;
using lumora::test::SimFixture;
using lumora::test::test_account;
using tapo::Error;
using tapo::Family;

constexpr lumora::sim::Latency wifi{80, 300};

// The kind of error `task` ends with; fails the test when it succeeds or throws anything else.
Error::Kind error_of(const std::function<void()>& task) {
    try {
        task();
    } catch (const Error& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no tapo::Error";
    return Error::Kind::malformed;
}

tapo::ContactOptions asked(std::chrono::steady_clock::time_point at) {
    tapo::ContactOptions options;
    options.user_asked = true;
    options.asked_at = at;
    return options;
}

// Several callers at once, on one loop and on threads of their own, each with its own client
// (as the controller, discovery and the device manager have): one login reaches the device.
TEST(SignIn, ConcurrentContactsShareOneLogin) {
    for (const bool right_password : {true, false}) {
        SCOPED_TRACE(right_password ? "right password" : "wrong password");
        const std::string host = "127.0.0.41";
        SimFixture sim({SimDevice(host, "L530").with_latency(wifi)});
        const std::string password = right_password ? test_account.password : "wrong";
        std::atomic<int> connected{0};
        std::atomic<int> refused{0};
        std::mutex mutex;
        std::vector<std::shared_ptr<tapo::Device>> held; // until every caller is done
        auto contact = [&]() -> asio::awaitable<void> {
            auto client = sim.client(test_account.username, password);
            try {
                auto device = co_await client->device(host, Family::L530);
                {
                    std::lock_guard lock(mutex);
                    held.push_back(device);
                }
                co_await device->get_device_info();
                ++connected;
            } catch (const Error& e) {
                EXPECT_EQ(e.kind(), Error::Kind::credentials) << e.what();
                ++refused;
            }
        };
        std::vector<std::thread> threads;
        for (int thread = 0; thread < 3; ++thread) {
            threads.emplace_back([&] {
                asio::io_context io;
                for (int caller = 0; caller < 3; ++caller)
                    asio::co_spawn(io, contact(), asio::detached);
                io.run();
            });
        }
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(connected + refused, 9);
        EXPECT_EQ(connected, right_password ? 9 : 0);
        EXPECT_EQ(sim.simulator().handshake_attempts(0, "klap"), 1);
        EXPECT_EQ(sim.simulator().handshakes(0), right_password ? 1 : 0);
    }
}

// Who may try again after the device refused the account, step by step on one device.
TEST(SignIn, ARefusedLoginIsRepeatedOnlyForTheUserOrNewCredentials) {
    const std::string host = "127.0.0.42";
    SimFixture sim({SimDevice(host, "P110").with_latency(wifi)});
    const auto attempts = [&] { return sim.simulator().handshake_attempts(0, "klap"); };
    struct Step {
        const char* what;
        std::string password;
        bool user_act; // part of the one act of the user below
        bool connects;
        int attempts_after;
    };
    const Step steps[] = {
        {"first login, wrong password", "wrong", false, false, 1},
        {"a background retry", "wrong", false, false, 1},
        {"the user asks", "wrong", true, false, 2},
        {"another contact of that same act", "wrong", true, false, 2},
        {"a background retry after it", "wrong", false, false, 2},
        {"the right password", test_account.password, false, true, 3},
        {"the right password again: its session", test_account.password, false, true, 3},
        {"the old wrong one: still refused", "wrong", false, false, 3},
    };
    std::vector<std::shared_ptr<tapo::Device>> held; // a live session is shared while held
    std::optional<std::chrono::steady_clock::time_point> act;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        tapo::ContactOptions options;
        if (step.user_act) {
            act = act.value_or(std::chrono::steady_clock::now());
            options = asked(*act);
        }
        // A fresh client each time, as each initialisation and scan makes its own.
        auto client = sim.client(test_account.username, step.password);
        if (step.connects) {
            held.push_back(run(client->contact(host, Family::P110, options)));
            EXPECT_EQ(run(held.back()->get_device_info()).model, "P110");
        } else {
            EXPECT_EQ(error_of([&] { run(client->contact(host, Family::P110, options)); }),
                      Error::Kind::credentials);
        }
        EXPECT_EQ(attempts(), step.attempts_after);
    }
}

// A session the device ends, renewed with credentials it no longer accepts: the handle's
// requests stop asking it, and so do new contacts.
TEST(SignIn, ARefusalDuringARenewalEndsTheSessionForEveryone) {
    const std::string host = "127.0.0.43";
    SimFixture sim({SimDevice(host, "L510").with_latency(wifi)});
    auto options = sim.client_options();
    options.default_accounts = {}; // the device's new digest is then simply a wrong password
    auto client = tapo::Client::create(test_account.username, test_account.password, options);
    auto device = run(client->device(host, Family::L510));
    run(device->get_device_info());
    ASSERT_EQ(sim.simulator().handshake_attempts(0, "klap"), 1);

    sim.simulator().set_digest(0, "kasa"); // as if the account's password changed
    sim.drop_sessions(host);
    EXPECT_EQ(error_of([&] { run(device->get_device_info()); }), Error::Kind::credentials);
    EXPECT_EQ(sim.simulator().handshake_attempts(0, "klap"), 2);
    EXPECT_EQ(error_of([&] { run(device->on()); }), Error::Kind::credentials);
    EXPECT_EQ(error_of([&] { run(client->device(host, Family::L530)); }), Error::Kind::credentials);
    EXPECT_EQ(sim.simulator().handshake_attempts(0, "klap"), 2);
}

// The registry on its own, with a clock the test moves: a locked device is left alone until
// its lock-out ends, whoever asks and with whatever credentials.
TEST(SignInRegistry, LeavesALockedDeviceAloneUntilItsLockOutEnds) {
    auto now = std::chrono::steady_clock::now();
    tapo::SignInRegistry::Settings settings;
    settings.now = [&now] { return now; };
    settings.unknown_lock_out = 30min;
    auto registry = std::make_shared<tapo::SignInRegistry>(settings);
    const tapo::DeviceAddress device{"127.0.0.44", 80};
    const auto owner = tapo::fingerprint_of({"user@example.com", "secret"});
    const auto other = tapo::fingerprint_of({"user@example.com", "changed"});

    struct Case {
        const char* what;
        int locked_minutes; // as the device says; 0: it does not say
        std::chrono::minutes left_alone;
    };
    const Case cases[] = {{"five minutes", 5, 5min}, {"unknown", 0, 30min}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        registry->forget_all();
        int logins = 0;
        bool lock = true;
        tapo::SignInRegistry::Login login =
            [&]() -> asio::awaitable<std::shared_ptr<tapo::Transport>> {
            ++logins;
            if (lock)
                throw Error(Error::Kind::locked, "locked", c.locked_minutes);
            throw Error(Error::Kind::connection, "gone");
        };
        const auto sign_in = [&](tapo::CredentialFingerprint who, tapo::SignInRequest request) {
            return error_of([&] { run(registry->sign_in(device, who, request, login)); });
        };
        EXPECT_EQ(sign_in(owner, {}), Error::Kind::locked);
        lock = false;
        now += c.left_alone - 1min;
        EXPECT_EQ(sign_in(owner, {}), Error::Kind::locked);
        EXPECT_EQ(sign_in(owner, {true, now}), Error::Kind::locked);
        EXPECT_EQ(sign_in(other, {}), Error::Kind::locked);
        EXPECT_EQ(logins, 1);
        try {
            run(registry->sign_in(device, owner, {}, login));
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), 1) << "minutes left: " << e.what();
        }
        now += 1min;
        EXPECT_EQ(sign_in(owner, {}), Error::Kind::connection);
        EXPECT_EQ(logins, 2);
    }
}

} // namespace
