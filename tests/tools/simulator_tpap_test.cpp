// The simulator's TPAP mode, driven from the client's side of the shared TPAP cryptography over
// real HTTP: discover, the SPAKE2+ login, encrypted requests on /stok=<stok>/ds, wrong
// passwords and the lock-out they lead to, what firmware of each kind answers to the sign-ins
// it does not speak, the login counters, and the UDP answer's tpap block.
#include "support/sim_fixture.hpp"
#include "tapo/client.hpp"
#include "tapo/crypto.hpp"
#include "tapo/errors.hpp"
#include "tapo/tpap_crypto.hpp"
#include "tapo/transport.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <string>
#include <thread>

namespace lumora {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace crypto = tapo::crypto;
namespace tpap = tapo::tpap;
using namespace std::chrono_literals;
using crypto::Bytes;
using sim::Json;
using test::SimDevice;
using test::SimFixture;
using Clock = std::chrono::steady_clock;

struct HttpAnswer {
    int status = 0;
    std::string body;
    std::string cookie; // Set-Cookie
};

// Opens a new connection for each request, so whatever ties requests together must travel in the
// cookie, the path or the body. Connection failures throw, while HTTP error statuses are returned
// for the caller to check.
HttpAnswer post(const std::string& host, std::uint16_t port, const std::string& path,
                const std::string& body, const std::string& cookie = "") {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address(host), port});
    http::request<http::string_body> req{http::verb::post, path, 11};
    req.set(http::field::host, host);
    if (!cookie.empty())
        req.set(http::field::cookie, cookie);
    req.body() = body;
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    req.prepare_payload();
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return {static_cast<int>(res.result_int()), res.body(),
            std::string(res[http::field::set_cookie])};
}

Json json_of(const std::string& text) {
    // With exceptions turned off, text that is not JSON gives a discarded value, which fails the
    // callers' comparisons instead of throwing.
    return Json::parse(text, nullptr, false);
}

// A device under test: where it listens.
struct Target {
    std::string host;
    std::uint16_t port;
};

// Discover, register and share all travel as the method "login" to the root path. Refusals also
// come with HTTP status 200, so callers must look at error_code to learn the outcome.
Json login_step(const Target& t, const Json& params) {
    const auto answer =
        post(t.host, t.port, "/", Json{{"method", "login"}, {"params", params}}.dump());
    EXPECT_EQ(answer.status, 200);
    return json_of(answer.body);
}

Json discover(const Target& t) {
    return login_step(t, {{"sub_method", "discover"}});
}

std::string b64(const Bytes& bytes) {
    return crypto::base64_encode(bytes);
}
Bytes unb64(const Json& text) {
    return crypto::base64_decode(text.get<std::string>());
}

// Keeps the client's random next to the device's answer because prove needs both to rebuild the
// context of the exchange.
struct Registration {
    Bytes user_random;
    Json answer;
};

Registration register_user(const Target& t) {
    Registration r{crypto::random_bytes(tpap::random_size), {}};
    // The user name is the same for every caller and no password is sent; a wrong password can
    // only show in the share step that follows.
    r.answer = login_step(t, {{"sub_method", "pake_register"},
                              {"username", crypto::to_hex(crypto::md5(crypto::to_bytes("admin")))},
                              {"user_random", b64(r.user_random)},
                              {"cipher_suites", {1}},
                              {"encryption", {"aes_128_ccm"}},
                              {"passcode_type", "userpw"},
                              {"stok", nullptr}});
    return r;
}

// The client's share and confirmation for a registration answered with success.
struct Proof {
    Json share_params;
    tpap::Agreement agreement;
};

// Computes the second step without sending it, so a test can hold a proof back or send it after
// the device has moved on. The registration must have succeeded: at() throws when the answer has
// no result.
Proof prove(const Registration& r, const std::string& password) {
    const Json& result = r.answer.at("result");
    // The salt and iteration count come from the device's offer, so the client repeats the
    // derivation with the values this device announced.
    const auto scalars =
        tpap::derive_scalars(tpap::password_shadow(password), unb64(result.at("dev_salt")),
                             result.at("iterations").get<int>());
    // Both sides' randoms enter the context, which ties the proof to this one registration; a
    // proof made for another will not match.
    tpap::Prover prover(tpap::context(r.user_random, unb64(result.at("dev_random"))), scalars);
    // The agreement holds the confirmation to send, the one to expect from the device, and the
    // shared key for the session cipher.
    auto agreement = prover.finish(unb64(result.at("dev_share")));
    Json params{{"sub_method", "pake_share"},
                {"user_share", b64(prover.share())},
                {"user_confirm", b64(agreement.own_confirm)}};
    return {std::move(params), std::move(agreement)};
}

// seq stays at the device's start_seq; nothing here advances it, and callers pass offsets from it
// to ds.
struct Session {
    std::string stok;
    std::uint32_t seq;
    tpap::SessionCipher cipher;
};

// The session is empty exactly when a step was refused, and answer then holds that refusal, so
// tests can compare its code and counters.
struct Login {
    Json answer; // of the step that ended it
    std::optional<Session> session;
};

// One whole sign-in: register, then share; the session when the device granted one and proved
// the same key.
Login login(const Target& t, const std::string& password) {
    const auto registration = register_user(t);
    // The default of -1 makes an answer without error_code count as a refusal. Returning here also
    // keeps prove from reading an offer that does not exist.
    if (registration.answer.value("error_code", -1) != 0)
        return {registration.answer, std::nullopt};
    const auto proof = prove(registration, password);
    Json answer = login_step(t, proof.share_params);
    if (answer.value("error_code", -1) != 0)
        return {answer, std::nullopt};
    const Json& result = answer.at("result");
    // The device can send the expected confirmation only if it derived the same key, so this
    // checks its side of the login too.
    EXPECT_EQ(unb64(result.at("dev_confirm")), proof.agreement.peer_confirm);
    Session s{result.at("stok").get<std::string>(), result.at("start_seq").get<std::uint32_t>(),
              tpap::SessionCipher(proof.agreement.k_shared)};
    return {answer, std::move(s)};
}

// One request of a session at `seq`: the decrypted answer, or the plain JSON the device sent.
struct DsAnswer {
    int status = 0;
    std::optional<std::uint32_t> seq; // echoed, when the answer was encrypted
    Json json;
};

// The sequence number is a parameter rather than a counter, which lets tests replay, go back or
// leave gaps on purpose.
DsAnswer ds(const Target& t, const Session& s, std::uint32_t seq, const Json& envelope) {
    const Bytes sealed = s.cipher.seal(seq, envelope.dump());
    const auto answer = post(t.host, t.port, "/stok=" + s.stok + "/ds", crypto::to_string(sealed));
    DsAnswer out{answer.status, std::nullopt, Json()};
    // open throws when the body is not a sealed message, and the body is then read as plain JSON.
    // An empty seq therefore tells the caller that the answer was not encrypted.
    try {
        auto opened = s.cipher.open(crypto::to_bytes(answer.body));
        out.seq = opened.seq;
        out.json = json_of(opened.plain);
    } catch (const std::exception&) {
        out.json = json_of(answer.body);
    }
    return out;
}

Json info_request() {
    return {{"method", "get_device_info"}, {"terminalUUID", "00-00-00-00-00-00"}};
}

// Takes the login step by step rather than through login(), so that each intermediate answer can
// be checked before its values are used in the next step.
TEST(SimulatorTpap, SignsInWithTheAccountPasswordAndServesEncryptedRequests) {
    SimFixture sim({SimDevice("127.0.7.71", "L530", "tpap").with_latency({60, 80})});
    const Target t{"127.0.7.71", sim.port()};

    auto start = Clock::now();
    const Json found = discover(t);
    EXPECT_GE(Clock::now() - start, 60ms) << "the latency applies to TPAP answers too";
    // Comparing the whole object also catches members that should not be there.
    EXPECT_EQ(found,
              (Json{{"error_code", 0},
                    {"result",
                     {{"sub_method", "discover"},
                      {"tpap_preferred", true},
                      {"mac", "5CE931000747"},
                      {"tpap",
                       {{"tls", 0}, {"dac", 0}, {"noc", 0}, {"pake", {2}}, {"port", t.port}}}}}}));

    const auto registration = register_user(t);
    const Json& offer = registration.answer.at("result");
    EXPECT_EQ(offer.at("cipher_suites"), 1);
    EXPECT_EQ(offer.at("iterations"), 3000);
    EXPECT_EQ(offer.at("encryption"), "aes_128_ccm");
    EXPECT_EQ(offer.at("extra_crypt"),
              (Json{{"type", "password_shadow"}, {"params", {{"passwd_id", 2}}}}));
    EXPECT_EQ(unb64(offer.at("dev_salt")).size(), 16u);
    EXPECT_EQ(unb64(offer.at("dev_random")).size(), 32u);
    EXPECT_EQ(unb64(offer.at("dev_share")).size(), tpap::point_size);
    // The fixture's device accepts this password; the derivation uses the salt, random and share
    // checked just above.
    const auto proof = prove(registration, "secret");
    start = Clock::now();
    const Json granted = login_step(t, proof.share_params);
    EXPECT_GE(Clock::now() - start, 60ms);
    // An assertion that ends the test, because the lines below read members that exist only in a
    // granted login.
    ASSERT_EQ(granted.value("error_code", -1), 0) << granted.dump();
    EXPECT_EQ(unb64(granted["result"]["dev_confirm"]), proof.agreement.peer_confirm);
    EXPECT_TRUE(
        std::regex_match(granted["result"]["stok"].get<std::string>(), std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(granted["result"]["expired"], 604800);

    const Session s{granted["result"]["stok"].get<std::string>(),
                    granted["result"]["start_seq"].get<std::uint32_t>(),
                    tpap::SessionCipher(proof.agreement.k_shared)};
    // The first request carries start_seq itself; the answer echoes it under the same nonce.
    const auto info = ds(t, s, s.seq, info_request());
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(info.seq, s.seq);
    EXPECT_EQ(info.json["result"]["model"], "L530");
    // The next request must use a higher number than the last; s.seq itself has been spent on the
    // request above.
    const auto set =
        ds(t, s, s.seq + 1, {{"method", "set_device_info"}, {"params", {{"device_on", true}}}});
    EXPECT_EQ(set.json, (Json{{"error_code", 0}}));
    EXPECT_EQ(sim.device_info("127.0.7.71")["device_on"], true);
    // The device's state and its request log are both checked, so a command carried out twice
    // would be noticed.
    EXPECT_EQ(sim.requests("127.0.7.71", "set_device_info").size(), 1u);

    // The requests run in list order while the array is built, before the loop checks them. The
    // last one uses the right cipher and a fresh number, so only its stok is wrong; since it
    // belongs to no session, its seq + 9 does not block the later seq + 5.
    struct Refusal {
        const char* what;
        DsAnswer answer;
        int code;
    } refusals[] = {
        {"replayed sequence number", ds(t, s, s.seq + 1, info_request()), -40413},
        {"older sequence number", ds(t, s, s.seq, info_request()), -40413},
        {"unknown stok",
         ds(t, Session{std::string(32, 'a'), s.seq, s.cipher}, s.seq + 9, info_request()), -2402},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.answer.status, 200);
        EXPECT_FALSE(r.answer.seq) << "an error answer is plain JSON";
        EXPECT_EQ(r.answer.json, (Json{{"error_code", r.code}}));
    }
    // A gap is fine: a request the device never saw moved the client's counter on.
    EXPECT_EQ(ds(t, s, s.seq + 5, info_request()).json["error_code"], 0);

    // The session survives a second login; the expire_session fault ends one after an answer.
    const auto second = login(t, "secret");
    ASSERT_TRUE(second.session) << second.answer.dump();
    EXPECT_EQ(ds(t, s, s.seq + 6, info_request()).json["error_code"], 0);
    // The fault lets one more request through: the first answer is still a success, and the next
    // request finds the session gone.
    sim.set_fault("127.0.7.71", "expire_session");
    EXPECT_EQ(ds(t, *second.session, second.session->seq, info_request()).json["error_code"], 0);
    EXPECT_EQ(ds(t, *second.session, second.session->seq + 1, info_request()).json,
              (Json{{"error_code", -2402}}));
    // The manual login and the one through login() make two attempts with no failure; requests
    // refused inside a session do not count as failed logins.
    EXPECT_EQ(sim.login_counts("127.0.7.71"), (sim::LoginCounts{2, 0}));
    EXPECT_EQ(sim.simulator().handshakes(0), 2);
}

TEST(SimulatorTpap, TheSaltStaysWithTheDeviceAcrossLoginsAndRestarts) {
    // Registers without sending a share, since the salt is already in the first answer. The
    // registration left pending is replaced by the next one.
    auto salt_of = [](const SimFixture& sim, const std::string& host) {
        return register_user({host, sim.port()}).answer["result"]["dev_salt"].get<std::string>();
    };
    // Declared outside the block so the salts outlive the first simulator, which must be gone
    // before the restarted one can take over the same address.
    std::string first, other;
    {
        SimFixture sim(
            {SimDevice("127.0.7.72", "P110", "tpap"), SimDevice("127.0.7.73", "P110", "tpap")});
        first = salt_of(sim, "127.0.7.72");
        EXPECT_EQ(salt_of(sim, "127.0.7.72"), first);
        other = salt_of(sim, "127.0.7.73");
    }
    // Both devices have the same model, so the salt must depend on something that differs between
    // them.
    EXPECT_NE(first, other);
    SimFixture restarted({SimDevice("127.0.7.72", "P110", "tpap")});
    EXPECT_EQ(salt_of(restarted, "127.0.7.72"), first);
    // A full login proves that the repeated salt also works for the password check and is not
    // merely echoed.
    ASSERT_TRUE(login({"127.0.7.72", restarted.port()}, "secret").session);
}

TEST(SimulatorTpap, WrongPasswordsAreCountedAndLockTheDeviceForAWhile) {
    // Long enough for the checks made during the lock, short enough to wait out in a test.
    constexpr auto lockout = 1500ms;
    SimFixture sim({SimDevice("127.0.7.74", "P110", "tpap").with_lockout(3, lockout),
                    SimDevice("127.0.7.75", "L530", "tpap")});
    const Target t{"127.0.7.74", sim.port()};
    // Opened before the failures so the test can show what the lock does to an existing session.
    const auto before = login(t, "secret");
    ASSERT_TRUE(before.session);

    // With a limit of three, the first failure leaves 2 attempts and the second leaves 1;
    // lockedMinute stays 0 until the device locks.
    auto refusal = [](int failed, int remain) {
        return Json{
            {"error_code", -2203},
            {"error_info",
             {{"lockedMinute", 0}, {"failedAttempts", failed}, {"remainAttempts", remain}}}};
    };
    EXPECT_EQ(login(t, "wrong").answer, refusal(1, 2));
    EXPECT_EQ(login(t, "Secret").answer, refusal(2, 1));
    // The lock lasts 1.5 seconds but is announced as 1, since the answer speaks in whole minutes.
    const Json locked{
        {"error_code", -2101},
        {"error_info", {{"lockedMinute", 1}, {"failedAttempts", 3}, {"remainAttempts", 0}}}};
    EXPECT_EQ(login(t, "wrong").answer, locked) << "the failure that locks says so";
    // Taken after the locking answer arrived, so it cannot lie before the start of the lock, and
    // waiting from here covers its full length.
    const auto locked_at = Clock::now();

    // Every step answers the lock, discover and requests of a session begun before included.
    EXPECT_EQ(discover(t), locked);
    EXPECT_EQ(login(t, "secret").answer, locked);
    EXPECT_EQ(ds(t, *before.session, before.session->seq, info_request()).json, locked);
    // Five logins were begun: one good, three wrong, and one with the right password during the
    // lock, which counts as an attempt but not as a failure. Discover counts as neither.
    EXPECT_EQ(sim.login_counts("127.0.7.74"), (sim::LoginCounts{5, 3}));

    std::this_thread::sleep_until(locked_at + lockout + 100ms);
    EXPECT_EQ(discover(t).value("error_code", -1), 0);
    const auto after = login(t, "secret");
    ASSERT_TRUE(after.session) << after.answer.dump();
    EXPECT_EQ(ds(t, *after.session, after.session->seq, info_request()).json["error_code"], 0);
    // The sequence number is fresh, so the refusal can only come from the session itself having
    // ended.
    EXPECT_EQ(ds(t, *before.session, before.session->seq + 1, info_request()).json,
              (Json{{"error_code", -2402}}))
        << "locking ended the sessions";
    EXPECT_EQ(login(t, "wrong").answer, refusal(1, 2)) << "the count starts again";

    // Unconfigured: five wrong passwords lock for thirty minutes.
    const Target d{"127.0.7.75", sim.port()};
    // The limit is five here: failures one to four leave 4, 3, 2 and 1 attempts, and the fifth,
    // below, locks.
    for (int k = 1; k < 5; ++k)
        EXPECT_EQ(login(d, "wrong").answer, refusal(k, 5 - k));
    EXPECT_EQ(login(d, "wrong").answer["error_info"]["lockedMinute"], 30);
    EXPECT_EQ(discover(d)["error_code"], -2101);
    EXPECT_EQ(sim.login_counts("127.0.7.75"), (sim::LoginCounts{5, 5}));
}

TEST(SimulatorTpap, HoldsOneRegistrationWhichTheShareConsumes) {
    SimFixture sim({SimDevice("127.0.7.76", "L510", "tpap")});
    const Target t{"127.0.7.76", sim.port()};
    // The device keeps a single registration, so the second call pushes out the first while the
    // test still holds the data of both.
    const auto replaced = register_user(t);
    const auto pending = register_user(t);
    // The share of the first registration no longer matches what the device holds.
    EXPECT_EQ(login_step(t, prove(replaced, "secret").share_params)["error_code"], -2203);
    // This proof fits the second registration and uses the right password, yet gets a different
    // code from the mismatch above: nothing is left to check it against.
    EXPECT_EQ(login_step(t, prove(pending, "secret").share_params)["error_code"], -1008)
        << "the failed share consumed the pending registration";
    // Attempts are counted at registration, which makes two; the share without a registration adds
    // no failure.
    EXPECT_EQ(sim.login_counts("127.0.7.76"), (sim::LoginCounts{2, 1}));
    EXPECT_TRUE(login(t, "secret").session);
}

TEST(SimulatorTpap, EachFirmwareAnswersTheSignInsItDoesNotSpeak) {
    SimFixture sim(
        {SimDevice("127.0.7.81", "L530", "tpap"),
         SimDevice("127.0.7.82", "P110").with_tpap_capable(), SimDevice("127.0.7.83", "L510"),
         SimDevice("127.0.7.84", "P100").with_tpap_capable().with_fault("local_access_off"),
         SimDevice("127.0.7.85", "P110", "tpap").with_setup_mode(),
         SimDevice("127.0.7.86", "P100", "passthrough")});
    const Json pre_tpap{{"error_code", 1003}};
    const Json klap_mode{{"error_code", 0},
                         {"result", {{"sub_method", "discover"}, {"tpap_preferred", false}}}};
    // Each row gives one kind of firmware and its answers to three sign-ins: discover, the first
    // KLAP handshake and the legacy handshake. The row with local access switched off still
    // answers discover but refuses KLAP with 403.
    struct Case {
        const char* what;
        std::string host;
        std::optional<Json> discover; // absent: TPAP mode, checked below
        int handshake1;               // HTTP status
        int app_code;                 // error_code of a legacy handshake on /app
    } cases[] = {
        {"TPAP mode", "127.0.7.81", std::nullopt, 403, 1003},
        {"KLAP mode, knows TPAP", "127.0.7.82", klap_mode, 200, 1003},
        {"before TPAP", "127.0.7.83", pre_tpap, 200, 1003},
        {"third-party compatibility off", "127.0.7.84", klap_mode, 403, 1003},
        {"setup mode", "127.0.7.85", std::nullopt, 403, 1003},
        {"legacy firmware", "127.0.7.86", pre_tpap, 404, -1010},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Target t{c.host, sim.port()};
        const Json found = discover(t);
        if (c.discover)
            EXPECT_EQ(found, *c.discover);
        else
            EXPECT_EQ(found["result"]["tpap_preferred"], true);
        EXPECT_EQ(post(c.host, t.port, "/app/handshake1", std::string(16, 'x')).status,
                  c.handshake1);
        // The key is deliberately invalid, so no handshake can succeed; what matters is the code.
        // The passthrough device, the one that speaks this protocol, answers -1010, and the others
        // answer 1003.
        const Json legacy{{"method", "handshake"}, {"params", {{"key", "not a key"}}}};
        EXPECT_EQ(json_of(post(c.host, t.port, "/app", legacy.dump()).body)["error_code"],
                  c.app_code);
        // Without TPAP mode the path itself does not exist, hence an HTTP 404; the TPAP devices
        // are left out of this check.
        if (c.discover)
            EXPECT_EQ(post(c.host, t.port, "/stok=" + std::string(32, 'a') + "/ds", "x").status,
                      404);
    }
    // A firmware update switches a device to TPAP; the account password signs in there.
    sim.set_transport("127.0.7.83", "tpap");
    const Target updated{"127.0.7.83", sim.port()};
    EXPECT_EQ(discover(updated)["result"]["tpap_preferred"], true);
    EXPECT_EQ(post(updated.host, updated.port, "/app/handshake1", std::string(16, 'x')).status,
              403);
    EXPECT_TRUE(login(updated, "secret").session);

    // A device that is not set up announces so and takes no login with the account password.
    const Target setup{"127.0.7.85", sim.port()};
    // Set-up devices announce 2 in this list; the different value lets a client tell the two
    // states apart before it tries to sign in.
    EXPECT_EQ(discover(setup)["result"]["tpap"]["pake"], Json::array({0}));
    EXPECT_EQ(register_user(setup).answer["error_code"], -2202);
}

TEST(SimulatorTpap, CountsLoginsAndRefusalsOnEveryTransport) {
    SimFixture sim(
        {SimDevice("127.0.7.87", "L530"), SimDevice("127.0.7.88", "P100", "passthrough")});
    const std::uint16_t port = sim.port();
    // KLAP: handshake1 begins a login; a handshake2 with the wrong digest is a refused one.
    const auto first = post("127.0.7.87", port, "/app/handshake1", std::string(16, 'x'));
    ASSERT_EQ(first.status, 200);
    // Keeps only the name=value pair before the first semicolon, since attributes are not sent
    // back. The cookie links handshake2 to the handshake1 before it.
    const std::string cookie = first.cookie.substr(0, first.cookie.find(';'));
    EXPECT_EQ(post("127.0.7.87", port, "/app/handshake2", std::string(32, 'y'), cookie).status,
              403);
    EXPECT_EQ(sim.login_counts("127.0.7.87"), (sim::LoginCounts{1, 1}));
    // The real client completes both handshakes, so the attempts rise from 1 to 2 while the
    // failures stay at 1.
    test::run(sim.client()->device("127.0.7.87", tapo::Family::L530));
    EXPECT_EQ(sim.login_counts("127.0.7.87"), (sim::LoginCounts{2, 1}));

    // Passthrough: every login_device the device refuses.
    EXPECT_THROW(
        test::run(
            sim.client("user@example.com", "wrong")->device("127.0.7.88", tapo::Family::P100)),
        tapo::Error);
    // The client may try more than once before giving up, so the test fixes no number and requires
    // that every attempt was refused.
    const auto refused = sim.login_counts("127.0.7.88");
    EXPECT_GE(refused.attempts, 1);
    EXPECT_EQ(refused.failed, refused.attempts);
    test::run(sim.client()->device("127.0.7.88", tapo::Family::P100));
    // Measured against the earlier snapshot: a good login adds attempts but must leave the
    // failures unchanged.
    EXPECT_EQ(sim.login_counts("127.0.7.88").failed, refused.failed);
    EXPECT_GT(sim.login_counts("127.0.7.88").attempts, refused.attempts);
}

TEST(SimulatorTpap, ConfigurationNamesTheModeTheLockOutAndTheSalt) {
    // Takes the members by value and adds the two that every device here needs, so each case lists
    // just the setting it is about.
    auto device = [](Json members) {
        members["bind"] = "127.0.7.95:0";
        members["model"] = "P110";
        return Json{{"devices", {members}}};
    };
    // The lock-out is given in seconds and may be a fraction: 0.25 becomes 250 ms.
    const auto c = sim::parse_config(device({{"transport", "tpap"},
                                             {"lockout_attempts", 2},
                                             {"lockout_seconds", 0.25},
                                             {"tpap_salt", "000102030405060708090a0b0c0d0e0f"}}))
                       .devices.at(0);
    EXPECT_EQ(c.transport, "tpap");
    EXPECT_EQ(c.lockout_attempts, 2);
    EXPECT_EQ(c.lockout_duration, 250ms);
    // An empty member list shows the defaults, the same five attempts and thirty minutes that the
    // lock-out test meets on an unconfigured device.
    const auto plain = sim::parse_config(device(Json::object())).devices.at(0);
    EXPECT_EQ(plain.lockout_attempts, 5);
    EXPECT_EQ(plain.lockout_duration, 30min);
    EXPECT_FALSE(plain.tpap_capable);
    EXPECT_TRUE(sim::parse_config(device({{"tpap_capable", true}})).devices.at(0).tpap_capable);

    // Each entry breaks one setting: an unknown transport, a limit of zero, a negative or textual
    // duration, a salt that is not hex, and an unknown fault name.
    const Json bad[] = {
        {{"transport", "tls"}},        {{"lockout_attempts", 0}},  {{"lockout_seconds", -1}},
        {{"lockout_seconds", "long"}}, {{"tpap_salt", "not hex"}}, {{"fault", "third_party"}},
    };
    for (const auto& members : bad) {
        SCOPED_TRACE(members.dump());
        EXPECT_THROW(sim::Simulator(sim::parse_config(device(members))), std::invalid_argument);
    }

    // The configured salt is the one the device hands out.
    sim::Simulator simulator(sim::parse_config(
        device({{"transport", "tpap"}, {"tpap_salt", "000102030405060708090a0b0c0d0e0f"}})));
    // The bind address asks for port 0, so the system picks a free one, and port(0) is read after
    // the start. The salt is configured as hex and sent as base64 of the same bytes.
    simulator.start();
    EXPECT_EQ(register_user({"127.0.7.95", simulator.port(0)}).answer["result"]["dev_salt"],
              "AAECAwQFBgcICQoLDA0ODw==");
}

// Our own client's transports against the simulated device, with Wi-Fi latency.
TEST(SimulatorTpap, TheClientSignsInOnceAndIsToldWhyWhenRefused) {
    SimFixture sim(
        {SimDevice("127.0.7.89", "L530", "tpap").with_latency({50, 80}).with_lockout(2, 60s)});
    const tapo::Endpoint endpoint{"127.0.7.89", sim.port()};
    // Each call builds a separate credentials object, so the transports below share no password.
    auto credentials = [](std::string password) {
        return std::make_shared<const tapo::Credentials>(
            tapo::Credentials{"user@example.com", std::move(password)});
    };
    // Returns the kind of a tapo::Error, or nothing when the call succeeds. Exceptions of other
    // types pass through and fail the test.
    auto kind_of = [](auto&& fn) -> std::optional<tapo::Error::Kind> {
        try {
            fn();
        } catch (const tapo::Error& e) {
            return e.kind();
        }
        return std::nullopt;
    };

    const auto offer = test::run(tapo::tpap_discover(endpoint));
    EXPECT_TRUE(offer.tpap_preferred);
    ASSERT_TRUE(offer.tpap);
    EXPECT_EQ(offer.tpap->port, sim.port());
    // This transport is kept for several calls: it signs in once, and the requests that follow
    // reuse its session.
    auto transport = tapo::make_tpap_transport(endpoint, credentials("secret"));
    test::run(transport->login());
    EXPECT_EQ(test::run(transport->send(info_request()))["result"]["model"], "L530");
    sim.drop_sessions("127.0.7.89"); // as a restart would: one new sign-in, one resend
    EXPECT_EQ(test::run(transport->send(info_request()))["error_code"], 0);
    // One login at the start and one after the sessions were dropped; the recovery must not count
    // as a failure.
    EXPECT_EQ(sim.login_counts("127.0.7.89"), (sim::LoginCounts{2, 0}));

    // The other sign-ins are refused in the way the client names.
    EXPECT_EQ(kind_of([&] {
                  test::run(tapo::make_klap_transport(endpoint, credentials("secret"))->login());
              }),
              tapo::Error::Kind::access_denied);
    EXPECT_EQ(kind_of([&] {
                  test::run(tapo::make_tpap_transport(endpoint, credentials("wrong"))->login());
              }),
              tapo::Error::Kind::credentials);
    // One more attempt and one more failure than before: the wrong password was tried once, and
    // the KLAP attempt refused above was not counted.
    EXPECT_EQ(sim.login_counts("127.0.7.89"), (sim::LoginCounts{3, 1}))
        << "a rejected sign-in is not repeated";
    // The limit on this device is two, so the second wrong password is the one that locks it, and
    // the client reports the lock instead of bad credentials.
    EXPECT_EQ(kind_of([&] {
                  test::run(tapo::make_tpap_transport(endpoint, credentials("wrong"))->login());
              }),
              tapo::Error::Kind::locked);
    // Written out rather than passed to kind_of because the code of the error is checked as well
    // as its kind.
    try {
        test::run(tapo::tpap_discover(endpoint));
        ADD_FAILURE() << "a locked device answers the discover with its lock";
    } catch (const tapo::Error& e) {
        EXPECT_EQ(e.kind(), tapo::Error::Kind::locked);
        // For this kind of error the code carries the minutes: the 60-second lock is reported as
        // 1.
        EXPECT_EQ(e.code(), 1) << "minutes left";
    }
    EXPECT_EQ(sim.login_counts("127.0.7.89"), (sim::LoginCounts{4, 2}));
}

// The UDP answer's JSON (after the 16-byte header) of the device at host.
Json udp_answer(const std::string& host) {
    asio::io_context io;
    // Port 0 lets the system choose a free local port, to which the device sends its answer.
    asio::ip::udp::socket socket(io,
                                 asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string payload = R"({"params":{"rsa_key":"X"}})";
    // A 16-byte header built from a character list, so its zero bytes are kept. The sixth byte
    // holds the payload's length, 26 here; being a single byte, it limits how long the payload may
    // grow.
    std::string probe = {2, 0, 0, 1, 0, static_cast<char>(payload.size()), 0x11, 0, 1, 2, 3,
                         4, 0, 0, 0, 0};
    probe += payload;
    socket.send_to(asio::buffer(probe), {asio::ip::make_address(host), 20002});
    // Nothing else listens on this socket; a missing answer shows as a time-out below.
    socket.non_blocking(true);
    std::vector<char> buffer(4096);
    const auto deadline = Clock::now() + 2s;
    // The socket does not block, so an empty receive returns an error at once and the loop tries
    // again after 10 ms, up to the two-second deadline.
    while (Clock::now() < deadline) {
        boost::system::error_code ec;
        const auto size = socket.receive(asio::buffer(buffer), 0, ec);
        // Datagrams that hold no more than a header are passed over, which also keeps the length
        // below from wrapping around.
        if (!ec && size > 16)
            return json_of(std::string(buffer.data() + 16, size - 16));
        std::this_thread::sleep_for(10ms);
    }
    // Records the failure without ending the test and returns a null value to the caller.
    ADD_FAILURE() << "no UDP answer from " << host;
    return Json();
}

TEST(SimulatorTpap, TheUdpAnswerDescribesTheTpapEndpoint) {
    SimFixture sim({SimDevice("127.0.7.91", "P110", "tpap"),
                    SimDevice("127.0.7.92", "L530").with_tpap_capable(),
                    SimDevice("127.0.7.93", "L530"),
                    SimDevice("127.0.7.94", "L530", "tpap").with_setup_mode()});
    // The same block that discover returns over HTTP, including the port, so both ways of finding
    // a device must agree.
    const Json tpap_block{{"tls", 0}, {"dac", 0}, {"noc", 0}, {"pake", {2}}, {"port", sim.port()}};
    // A null in the last two columns means that the member must be missing: the lookups below
    // return null for an absent key. That separates a device that declines TPAP (false) from one
    // that does not know it (null).
    struct Case {
        const char* what;
        std::string host;
        const char* encrypt_type;
        Json tpap;           // null: none
        Json tpap_preferred; // null: absent
    } cases[] = {
        {"TPAP mode", "127.0.7.91", "TPAP", tpap_block, true},
        {"KLAP mode, knows TPAP", "127.0.7.92", "KLAP", nullptr, false},
        {"before TPAP", "127.0.7.93", "KLAP", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Json answer = udp_answer(c.host);
        const Json& result = answer["result"];
        EXPECT_EQ(result["mgt_encrypt_schm"], (Json{{"is_support_https", false},
                                                    {"encrypt_type", c.encrypt_type},
                                                    {"http_port", sim.port()},
                                                    {"lv", 2}}));
        EXPECT_EQ(result.value("tpap", Json()), c.tpap);
        EXPECT_EQ(result.value("tpap_preferred", Json()), c.tpap_preferred);
        // The version is checked just for devices that state a preference, with or without TPAP
        // mode.
        if (!c.tpap_preferred.is_null())
            EXPECT_EQ(result["protocol_version"], 1);
    }
    // A device in setup mode announces the same changed pake list here as in its discover answer,
    // along with a flag that it is not configured.
    const Json unset = udp_answer("127.0.7.94")["result"];
    EXPECT_EQ(unset["tpap"]["pake"], Json::array({0}));
    EXPECT_EQ(unset["factory_default"], true);
    EXPECT_EQ(unset["owner"], "");
}

} // namespace
} // namespace lumora
