// The TPAP transport against a device on loopback that runs the verifier's side of the same
// cryptography, with answers a test can replace step by step: the sign-in, the session's
// numbers, the typed errors of the login steps, and what a lost session costs.
#include "support/https_server.hpp"
#include "support/sim_fixture.hpp"
#include "tapo/errors.hpp"
#include "tapo/tpap_crypto.hpp"
#include "tapo/transport.hpp"

#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>

namespace {

namespace crypto = tapo::crypto;
namespace tpap = tapo::tpap;
using crypto::Bytes;
using lumora::test::HttpReply;
using lumora::test::HttpRequestRecord;
using lumora::test::run;
using Json = nlohmann::json;
using tapo::Error;

HttpReply reply(int status, std::string body) {
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

HttpReply json_reply(const Json& answer) {
    return reply(200, answer.dump());
}

// The scripted offer says "tls":0, so the server has to speak plain HTTP for the transport to
// reach it.
lumora::test::HttpsServer::Options plain_http() {
    lumora::test::HttpsServer::Options options;
    options.tls = false;
    return options;
}

// A TPAP device in TPAP mode, owned by the account with password `password`.
class ScriptedTpapDevice {
public:
    // With a value other than the one account() holds, the device derives different scalars, the
    // client's confirmation fails in shared(), and the answer is -2203.
    std::string password = "secret";
    // Signed and 64 bits wide, so that a test can grant both a negative number such as -2 and one
    // above 2^31 such as 4294967294; it goes into the share answer unchanged.
    std::int64_t start_seq = 7;
    // Sent inside an answer with error_code 0. Tests edit single fields here; to send an error
    // instead, they set discover_answer.
    Json discover_result = Json::parse(
        R"({"sub_method":"discover","tpap_preferred":true,"mac":"AABBCCDDEEFF",
            "tpap":{"tls":0,"dac":0,"noc":0,"pake":[2],"port":80}})");
    // Nested objects merge key by key: {"extra_crypt":{"params":{"passwd_id":3}}} changes that one
    // number and leaves "type" as it was.
    Json register_patch = Json::object(); // merged into pake_register's result
    std::optional<Json> discover_answer;  // replaces the whole answer
    std::optional<Json> register_answer;
    std::optional<Json> share_answer;
    std::optional<std::string> stok; // default: a fresh hex token per session
    bool bad_dev_confirm = false;
    Bytes salt = crypto::to_bytes("fixed-salt-16by!");
    Bytes dev_random, y;                  // empty: fresh ones per registration
    // These go out before the session is looked at, so the request they answer is not opened and
    // its number does not appear in seqs().
    std::deque<HttpReply> ds_replies;     // sent instead of the next /ds answers
    // Used only when ds_replies is empty and the request names the current token. The request is
    // opened first, so its number is in seqs().
    std::deque<std::string> ds_envelopes; // encrypted answers of the next /ds requests

    ScriptedTpapDevice()
        : server_(plain_http(), [this](const HttpRequestRecord& r) { return answer(r); }) {}

    tapo::Endpoint endpoint() const {
        return {"127.0.0.1", server_.port(), std::chrono::seconds(5)};
    }

    // Steps go by their sub_method; requests to a target other than "/" count as "ds". A step that
    // never came gives 0, and find() keeps the lookup from adding an entry.
    int count(const std::string& step) const {
        std::lock_guard lock(mutex_);
        auto it = counts_.find(step);
        return it == counts_.end() ? 0 : it->second;
    }
    // Returns a copy made under the lock, because the handler may still append while the test
    // reads.
    std::vector<std::uint32_t> seqs() const {
        std::lock_guard lock(mutex_);
        return seqs_;
    }
    std::vector<HttpRequestRecord> requests() const { return server_.requests(); }
    // For a test that changes the script once requests have begun. While holding it, the test must
    // not call count() or seqs(): they take the same mutex, which is not recursive.
    std::mutex& lock() { return mutex_; }

private:
    // One lock covers the whole request, so registered() and shared() run with it held and must
    // not take it again. Sign-in steps arrive at "/" and are told apart by sub_method; a session
    // request names its token in the path.
    HttpReply answer(const HttpRequestRecord& r) {
        std::lock_guard lock(mutex_);
        if (r.target == "/") {
            const Json params = Json::parse(r.body).at("params");
            const std::string step = params.at("sub_method");
            ++counts_[step];
            if (step == "discover")
                return json_reply(
                    discover_answer.value_or(Json{{"error_code", 0}, {"result", discover_result}}));
            if (step == "pake_register")
                return registered(params);
            if (step == "pake_share")
                return shared(params);
        }
        // Counted ahead of the checks, so refused requests and those answered from ds_replies
        // count as well.
        ++counts_["ds"];
        // The cipher and the token stay as they are, so a scripted refusal only looks like a lost
        // session: the old token keeps working until a new sign-in replaces it.
        if (!ds_replies.empty()) {
            HttpReply next = ds_replies.front();
            ds_replies.pop_front();
            return next;
        }
        // Only the token of the latest completed share is accepted. Before the first one cipher_
        // is empty, and testing that first keeps open() from being reached without a key.
        if (!cipher_ || r.target != "/stok=" + session_stok_ + "/ds")
            return json_reply({{"error_code", -2402}});
        // Opening checks the tag, so a number enters seqs_ only if the body was sealed under the
        // session's key.
        const auto opened = cipher_->open(crypto::to_bytes(r.body));
        seqs_.push_back(opened.seq);
        // The request is JSON text and goes in unquoted, so {"method":"get_device_info"} becomes
        // an object that a test reaches as result.echo.method.
        std::string answer = R"({"error_code":0,"result":{"echo":)" + opened.plain + "}}";
        if (!ds_envelopes.empty()) {
            answer = ds_envelopes.front();
            ds_envelopes.pop_front();
        }
        // The answer is sealed under the request's own number and carries it in front, whether it
        // is the echo or a scripted envelope.
        return reply(200, crypto::to_string(cipher_->seal(opened.seq, answer)));
    }

    // Keeps a verifier for the share to come and tells the client what it needs to derive the
    // matching secrets. A second registration replaces the verifier of the first.
    HttpReply registered(const Json& params) {
        if (register_answer)
            return json_reply(*register_answer);
        // The salt and the 3000 iterations must be the ones announced in the result below. The
        // client derives its scalars from those, and a difference would look like a wrong
        // password.
        const auto scalars = tpap::derive_scalars(tpap::password_shadow(password), salt, 3000);
        // One local value serves both the context and the answer, which must agree. The field
        // itself stays empty, so the next registration draws new bytes.
        const Bytes dev_random =
            this->dev_random.empty() ? crypto::random_bytes(32) : this->dev_random;
        const Bytes user_random =
            crypto::base64_decode(params.at("user_random").get<std::string>());
        verifier_.emplace(tpap::context(user_random, dev_random), scalars.w0,
                          tpap::verifier_point(scalars.w1), y);
        // Where the client offers a list, such as cipher_suites [1], the answer names the one
        // choice, 1.
        Json result = {
            {"sub_method", "pake_register"},
            {"dev_random", crypto::base64_encode(dev_random)},
            {"dev_salt", crypto::base64_encode(salt)},
            {"dev_share", crypto::base64_encode(verifier_->share())},
            {"cipher_suites", 1},
            {"iterations", 3000},
            {"encryption", "aes_128_ccm"},
            {"extra_crypt", {{"type", "password_shadow"}, {"params", {{"passwd_id", 2}}}}}};
        // Patched last, so only what the client is told changes; verifier_ keeps the values it was
        // built with.
        result.merge_patch(register_patch);
        return json_reply({{"error_code", 0}, {"result", result}});
    }

    // The client has to prove itself first. Only then does the device give its own proof, the
    // token and the first number, and only then is an earlier session replaced.
    HttpReply shared(const Json& params) {
        if (share_answer)
            return json_reply(*share_answer);
        // A registration is consumed by one share, whatever its outcome.
        auto verifier = std::exchange(verifier_, std::nullopt);
        // Reached by a share without a registration, or by a second share after one registration.
        if (!verifier)
            return json_reply({{"error_code", -2402}});
        const auto a =
            verifier->finish(crypto::base64_decode(params.at("user_share").get<std::string>()));
        // A password that differs between the sides shows up here and not earlier: both compute
        // keys without complaint, but the confirmations do not match.
        if (!a.peer_confirms(crypto::base64_decode(params.at("user_confirm").get<std::string>())))
            return json_reply({{"error_code", -2203}});
        Bytes confirm = a.own_confirm;
        // One bit is enough. The device still sets up the session, so nothing but the client's own
        // check can end the sign-in.
        if (bad_dev_confirm)
            confirm[0] ^= 1;
        cipher_.emplace(a.k_shared);
        session_stok_ = stok.value_or(crypto::to_hex(crypto::random_bytes(16)));
        return json_reply({{"error_code", 0},
                           {"result",
                            {{"dev_confirm", crypto::base64_encode(confirm)},
                             {"stok", session_stok_},
                             {"start_seq", start_seq},
                             {"expired", 604800}}}});
    }

    // Mutable so that the const readers count() and seqs() can lock it.
    mutable std::mutex mutex_;
    std::map<std::string, int> counts_;
    std::vector<std::uint32_t> seqs_;
    std::optional<tpap::Verifier> verifier_;
    std::optional<tpap::SessionCipher> cipher_;
    std::string session_stok_;
    // Declared last, so it is built after the state its handler reaches through this and destroyed
    // before it. Further up, a request could meet members that do not exist yet or any more.
    lumora::test::HttpsServer server_;
};

// The default equals the scripted device's password, so a plain account() signs in.
std::shared_ptr<const tapo::Credentials> account(std::string password = "secret") {
    return std::make_shared<const tapo::Credentials>(
        tapo::Credentials{"user@example.com", std::move(password)});
}

tapo::envelope::Json request(const char* method) {
    return tapo::envelope::make_request(method, std::nullopt, "test-terminal");
}

TEST(TpapTransport, SignsInAndCarriesRequests) {
    ScriptedTpapDevice device;
    auto transport = tapo::make_tpap_transport(device.endpoint(), account());
    EXPECT_EQ(transport->kind(), tapo::TransportKind::tpap);
    run(transport->login());
    const auto answer = run(transport->send(request("get_device_info")));
    EXPECT_EQ(answer.at("result").at("echo").at("method"), "get_device_info");
    run(transport->send(request("get_device_info")));
    EXPECT_EQ(device.seqs(), (std::vector<std::uint32_t>{7, 8}));
    EXPECT_EQ(device.count("discover"), 1);
    EXPECT_EQ(device.count("pake_register"), 1);

    const auto requests = device.requests();
    // One discover, one registration, one share and two session requests. The indices below rely
    // on that order, so another count ends the test here.
    ASSERT_EQ(requests.size(), 5u);
    const Json reg = Json::parse(requests[1].body).at("params");
    EXPECT_EQ(reg.at("username"), "21232f297a57a5a743894a0e4a801fc3");
    EXPECT_EQ(reg.at("cipher_suites"), Json::array({1}));
    EXPECT_EQ(reg.at("encryption"), Json::array({"aes_128_ccm"}));
    EXPECT_EQ(reg.at("passcode_type"), "userpw");
    EXPECT_EQ(requests[1].headers.at("content-type"), "application/json");
    EXPECT_TRUE(requests[3].target.starts_with("/stok="));
    EXPECT_EQ(requests[3].headers.at("content-type"), "application/octet-stream");
    for (const auto& r : requests)
        EXPECT_EQ(r.body.find("secret"), std::string::npos) << "the password never travels";
}

// counting(0x30, 32) gives 30..4f; the cast makes values past ff start again at 00.
Bytes counting(std::uint8_t from, std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(from + i);
    return b;
}

// With the client's randoms injected and the device's fixed, the exchange is the worked example
// byte for byte: the shares, the confirmation, the first request's body.
TEST(TpapTransport, ReplaysTheWorkedExample) {
    // Every value that would otherwise be random is fixed, three on the device and two in the
    // options. start_seq 1 puts 00000001 at the front of the first body.
    ScriptedTpapDevice device;
    device.salt = counting(0x00, 16);
    device.dev_random = counting(0x30, 32);
    device.y = Bytes(32, 0x22);
    device.start_seq = 1;
    tapo::TpapOptions options;
    options.user_random = counting(0x10, 32);
    options.x = Bytes(32, 0x11);
    auto transport = tapo::make_tpap_transport(device.endpoint(), account(), options);
    run(transport->login());
    // The example's text is exactly {"method":"get_device_info"}, so the request is built by hand;
    // request() also passes a terminal name.
    tapo::envelope::Json bare;
    bare["method"] = "get_device_info";
    run(transport->send(bare));

    const auto requests = device.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(Json::parse(requests[1].body).at("params").at("user_random"),
              crypto::base64_encode(options.user_random));
    const Json share = Json::parse(requests[2].body).at("params");
    EXPECT_EQ(share.at("user_share"),
              "BPdMTkNiuy0lgBGDA8mSkFpW7UZCjb5iD+EIhX5NxjiPTJNR7RlF8JQIXoIRjA"
              "VFCjEsBZ2Nfrx9AVfcHUgLHPM=");
    EXPECT_EQ(share.at("user_confirm"), "LW6Eo/YnEhEHPO7iM+qM087gSa8uL1t/9JMUWY4SbmA=");
    // The body is 4 bytes of number, 28 of encrypted text and 16 of tag: 48 bytes, or 96 hex
    // digits.
    EXPECT_EQ(crypto::to_hex(crypto::to_bytes(requests[3].body)),
              "00000001a5a67f4ba6c695007175429cd5eaf3ac8f83d8865f5489572cdd74380d3292fee411c198d3"
              "54d35788fb57cd");
}

TEST(TpapTransport, OfferFromDiscoverySkipsTheDeviceDiscover) {
    ScriptedTpapDevice device;
    tapo::TpapOptions options;
    // Holds the same 0, 80 and {2} that the scripted discover answer gives for tls, port and pake,
    // so the sign-in goes on as usual, one request shorter.
    options.offer = tapo::TpapOffer{0, 80, {2}, false, false};
    auto transport = tapo::make_tpap_transport(device.endpoint(), account(), options);
    run(transport->login());
    EXPECT_EQ(device.count("discover"), 0);
    EXPECT_EQ(device.count("pake_share"), 1);
}

// The first request uses start_seq itself; a session is renewed before its number would wrap
// the way the device keeps it.
TEST(TpapTransport, SequenceNumbersFollowTheGrant) {
    // A start of -2 is fffffffe as an unsigned number and runs through 0 to 1 in one session. From
    // 2147483646 only two numbers are left up to 2^31 - 1, so the third request signs in again and
    // the device grants the same start once more. 4294967294 does the same at 2^32 - 1.
    const struct {
        std::int64_t start;
        std::vector<std::uint32_t> seqs; // of four requests
        int sign_ins;
    } cases[] = {
        {1, {1, 2, 3, 4}, 1},
        {-2, {0xfffffffe, 0xffffffff, 0, 1}, 1},
        {2147483646, {2147483646, 2147483647, 2147483646, 2147483647}, 2},
        {4294967294, {4294967294, 4294967295, 4294967294, 4294967295}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        ScriptedTpapDevice device;
        device.start_seq = c.start;
        auto transport = tapo::make_tpap_transport(device.endpoint(), account());
        run(transport->login());
        for (int i = 0; i < 4; ++i)
            run(transport->send(request("get_device_info")));
        // The list spans all sessions of the case in order of arrival, so a renewal shows as a
        // jump back to the start.
        EXPECT_EQ(device.seqs(), c.seqs);
        EXPECT_EQ(device.count("pake_share"), c.sign_ins);
    }
}

// Each rejected or unusable sign-in ends in its own typed error, and the refusals are not
// repeated by the transport: a later request does not sign in again.
TEST(TpapTransport, SignInErrorsAreTyped) {
    const Json locked_30 = {{"error_code", -2101}, {"error_info", {{"lockedMinute", 30}}}};
    const struct {
        const char* name;
        std::function<void(ScriptedTpapDevice&)> set_up;
        Error::Kind kind;
        // Depends on the kind: the minutes of a lock-out that states them, 1003 for a device
        // without TPAP, otherwise 0.
        int code;
        const char* text; // part of what()
        bool refusal;     // not repeated on a later request
    } cases[] = {
        {"wrong password", [](auto& d) { d.password = "other"; }, Error::Kind::credentials, 0,
         "did not accept", true},
        {"locked on share", [&](auto& d) { d.share_answer = locked_30; }, Error::Kind::locked, 30,
         "try again in 30 minutes", true},
        {"locked on discover",
         [](auto& d) {
             // Without a lockedMinute there is no time to report, so the code is 0 and the text
             // says "later".
             d.discover_answer = Json{{"error_code", -2101}};
         },
         Error::Kind::locked, 0, "try again later", true},
        {"setup mode", [](auto& d) { d.discover_result["tpap"]["pake"] = {0}; },
         Error::Kind::setup_mode, 0, "setup mode", false},
        {"before TPAP",
         [](auto& d) {
             d.discover_answer = Json{{"error_code", 1003}};
         },
         Error::Kind::device_error, 1003, "1003", false},
        {"KLAP mode",
         [](auto& d) {
             // The device reports no error here. The 1003 comes from the transport, which treats
             // an answer without a tpap offer like a device that answers 1003.
             d.discover_result = {{"sub_method", "discover"}, {"tpap_preferred", false}};
         },
         Error::Kind::device_error, 1003, "does not offer", false},
        {"TLS", [](auto& d) { d.discover_result["tpap"]["tls"] = 2; }, Error::Kind::device_error, 0,
         "TLS", false},
        {"cipher suite",
         [](auto& d) {
             d.register_patch = {{"cipher_suites", 2}};
         },
         Error::Kind::device_error, 0, "cipher suite 2", false},
        {"encryption",
         [](auto& d) {
             d.register_patch = {{"encryption", "aes_256_ccm"}};
         },
         Error::Kind::device_error, 0, "aes_256_ccm", false},
        {"transform",
         [](auto& d) {
             d.register_patch = {{"extra_crypt", {{"params", {{"passwd_id", 3}}}}}};
         },
         Error::Kind::device_error, 0, "passwd_id\":3", false},
        {"iterations",
         [](auto& d) {
             // The device still derives with 3000, so the refusal rests on the announced count
             // alone.
             d.register_patch = {{"iterations", 100001}};
         },
         Error::Kind::malformed, 0, "iterations", false},
        {"short random",
         [](auto& d) {
             d.register_patch = {{"dev_random", crypto::base64_encode(Bytes(16, 1))}};
         },
         Error::Kind::malformed, 0, "dev_random", false},
        {"share off the curve",
         [](auto& d) {
             // Length and prefix are those of an uncompressed point, so only the curve equation
             // can refuse it.
             Bytes point(65, 1);
             point[0] = 4;
             d.register_patch = {{"dev_share", crypto::base64_encode(point)}};
         },
         Error::Kind::malformed, 0, "not a point", false},
        {"device's proof", [](auto& d) { d.bad_dev_confirm = true; }, Error::Kind::malformed, 0,
         "could not prove", false},
        {"token in the request line", [](auto& d) { d.stok = "abc\r\nX: y"; },
         Error::Kind::malformed, 0, "session token", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTpapDevice device;
        c.set_up(device);
        auto transport = tapo::make_tpap_transport(device.endpoint(), account());
        try {
            run(transport->login());
            ADD_FAILURE() << "signed in";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            EXPECT_EQ(e.code(), c.code);
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
        // Cases that fail before the share give 0, the others 1. A second share would mean that
        // login() retried by itself.
        EXPECT_LE(device.count("pake_share"), 1);
        // Taken after login(), so that the comparison below covers the later request alone.
        const auto contacts = device.requests().size();
        // After a refusal the same kind of error has to come back without traffic. In the other
        // cases the transport may try again, and meets the same scripted answer.
        try {
            run(transport->send(request("get_device_info")));
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
        }
        if (c.refusal) {
            EXPECT_EQ(device.requests().size(), contacts) << "a rejected sign-in was repeated";
        }
    }
}

// A request the device refuses as a session matter gets one new sign-in and one resend; a
// second refusal is the error. A lock-out reported on a request ends at once.
TEST(TpapTransport, LostSessionCostsOneNewSignIn) {
    const std::string plain_2402 = R"({"error_code":-2402})";
    const struct {
        const char* name;
        std::vector<std::pair<int, std::string>> replies; // raw answers to the first requests
        std::vector<std::string> envelopes;               // encrypted answers to the first requests
        bool succeeds;
        Error::Kind kind;
        // The HTTP status, the device's error number or the minutes of a lock-out, depending on
        // the kind; not looked at when the request succeeds.
        int code;
        // Includes the login() that opens each case, so 2 means one renewal and 1 means none.
        int sign_ins;
    } cases[] = {
        {"HTTP 403 once", {{403, ""}}, {}, true, {}, 0, 2},
        {"plain -2402 once", {{200, plain_2402}}, {}, true, {}, 0, 2},
        {"encrypted -40401 once", {}, {R"({"error_code":-40401})"}, true, {}, 0, 2},
        {"HTTP 401 twice", {{401, ""}, {401, ""}}, {}, false, Error::Kind::http_status, 401, 2},
        {"plain -2402 twice",
         {{200, plain_2402}, {200, plain_2402}},
         {},
         false,
         Error::Kind::device_error,
         -2402,
         2},
        {"locked",
         {{200, R"({"error_code":-2101,"error_info":{"lockedMinute":5}})"}},
         {},
         false,
         Error::Kind::locked,
         5,
         1},
        {"locked, encrypted", {}, {R"({"error_code":-2101})"}, false, Error::Kind::locked, 0, 1},
        {"garbage", {{200, "not an answer at all"}}, {}, false, Error::Kind::malformed, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTpapDevice device;
        auto transport = tapo::make_tpap_transport(device.endpoint(), account());
        run(transport->login());
        {
            // The handler reads both queues under this lock, so the test fills them under it too.
            std::lock_guard lock(device.lock());
            for (const auto& [status, body] : c.replies)
                device.ds_replies.push_back(reply(status, body));
            device.ds_envelopes.assign(c.envelopes.begin(), c.envelopes.end());
        }
        try {
            // With one scripted refusal the transport signs in again, and the resend finds the
            // queue empty and gets the echo. With two, the resend takes the second refusal, which
            // comes out as the error, still after 2 sign-ins.
            const auto answer = run(transport->send(request("get_device_info")));
            EXPECT_TRUE(c.succeeds);
            EXPECT_EQ(answer.at("error_code"), 0);
        } catch (const Error& e) {
            EXPECT_FALSE(c.succeeds) << e.what();
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            EXPECT_EQ(e.code(), c.code);
        }
        EXPECT_EQ(device.count("pake_share"), c.sign_ins);
    }
}

} // namespace
