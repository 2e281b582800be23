// Answers that break the protocol: each must end in a tapo::Error, never a crash, a hang or an
// unbounded allocation. Runs under ASan and UBSan too.
#include "support/sim_fixture.hpp"
#include "tapo/client.hpp"
#include "tapo/device_info_parse.hpp"
#include "tapo/envelope.hpp"
#include "tapo/json_parse.hpp"
#include "tapo/klap_cipher.hpp"
#include "tapo/passthrough_answer.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace crypto = tapo::crypto;
namespace klap = tapo::klap;
using asio::ip::tcp;
using tapo::Error;

// The scripted device and the client both build their KLAP hashes from this one pair, so a
// handshake between them fails only where a script spoils it.
const std::string user = "user@example.com";
const std::string pass = "secret";

// Content-Length is taken from the body as passed in: a body cut before the call still makes a
// consistent HTTP answer, while cutting the returned string makes a truncated one. Text in
// extra_headers sits directly before the blank line, so each header in it must bring its own CRLF.
std::string http_answer(const std::string& body, const std::string& extra_headers = "") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nSet-Cookie: TP_SESSIONID=ABC;TIMEOUT=86400\r\n" + extra_headers + "\r\n" + body;
}

// What the scripted device sends for one stage of the KLAP exchange.
struct Script {
    // handshake1 answer from (client_seed, correct 48-byte body)
    std::function<std::string(const std::string& correct_body)> handshake1;
    // request answer from the session cipher and the request's seq
    std::function<std::string(const klap::Cipher&, std::int32_t)> request;
};

// A device on loopback that speaks KLAP correctly except where the script says otherwise.
class ScriptedDevice {
public:
    // The thread starts in the body, once every member is initialised and acceptor_ is listening.
    // A client may therefore connect as soon as the constructor returns, even if serve() has not
    // reached accept yet.
    explicit ScriptedDevice(Script script) : script_(std::move(script)) {
        thread_ = std::thread([this] { serve(); });
    }
    // serve() blocks in accept, so setting stop_ alone would not end it. The flag is set first,
    // then a throwaway connection wakes accept, and serve() sees the flag and returns. The join
    // must finish before the members the thread uses are destroyed.
    ~ScriptedDevice() {
        stop_ = true;
        boost::system::error_code ec;
        tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    // Handles one request per connection, then closes the socket at the end of the loop body. The
    // seeds and the cipher live outside the loop because handshake1, handshake2 and the requests
    // may each arrive on a connection of their own.
    void serve() {
        const auto seed = crypto::random_bytes(16);
        crypto::Bytes client_seed;
        std::unique_ptr<klap::Cipher> cipher;
        auto auth = klap::auth_hash_v2(user, pass);
        while (!stop_) {
            tcp::socket s(io_);
            boost::system::error_code ec;
            acceptor_.accept(s, ec);
            if (ec || stop_)
                return;
            std::string head;
            asio::read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", ec);
            auto end = head.find("\r\n\r\n") + 4;
            auto cl = head.find("Content-Length: ");
            std::size_t length = std::stoul(head.substr(cl + 16));
            // read_until may read past the blank line, so the start of the body can already be in
            // head. Only the remainder is read below: with 10 of 16 bytes here, 6 more are
            // awaited. Waiting for all 16 again would block.
            std::string body = head.substr(end);
            if (body.size() < length) {
                std::string rest(length - body.size(), '\0');
                asio::read(s, asio::buffer(rest), ec);
                body += rest;
            }
            std::string answer;
            if (head.find("/app/handshake1") != std::string::npos) {
                client_seed = crypto::to_bytes(body);
                // The correct body is the 16-byte device seed followed by the 32-byte server hash
                // over both seeds and the account hash, 48 bytes in all. The script receives it
                // whole and decides what to spoil.
                auto correct = crypto::concat({seed, klap::server_hash(client_seed, seed, auth)});
                answer = script_.handshake1(crypto::to_string(correct));
            } else if (head.find("/app/handshake2") != std::string::npos) {
                // Both seeds are known only after handshake1, so the session cipher is made here.
                // The request branch dereferences it and so relies on the client having sent
                // handshake2 first.
                cipher = std::make_unique<klap::Cipher>(client_seed, seed, auth);
                answer = http_answer("");
            } else {
                // The answer has to be encrypted under the sequence number of its request.
                // std::stoi accepts a sign and stops at the first character that is not a digit,
                // so whatever follows the number in the request line is ignored.
                auto q = head.find("seq=");
                answer = script_.request(*cipher, std::stoi(head.substr(q + 4)));
            }
            // A client that has already refused the answer may have closed the connection. The
            // error code overload keeps that from throwing, which would end the whole test program
            // from this thread.
            asio::write(s, asio::buffer(answer), ec);
        }
    }

    Script script_;
    asio::io_context io_;
    // Port 0 lets the system pick a free port, which port() reads back. io_ is declared earlier
    // because the acceptor is constructed from it.
    tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
    std::thread thread_;
    // Written by the test's thread and read by serve() on its own, hence atomic.
    std::atomic<bool> stop_{false};
};

std::string good_handshake(const std::string& correct) {
    return http_answer(correct);
}
std::string good_reply(const klap::Cipher& c, std::int32_t seq) {
    return http_answer(crypto::to_string(c.encrypt(seq, R"({"error_code":0,"result":{}})")));
}

struct Case {
    const char* name;
    Script script;
};

TEST(MalformedAnswers, EachEndsInAnError) {
    // Each script spoils one stage and keeps the other correct. In "truncated handshake1" the
    // headers take 83 of the 131 bytes, so cutting at 100 leaves 17 of the 48 body bytes that
    // Content-Length promises.
    const Case cases[] = {
        {"47-byte handshake1",
         {[](const std::string& b) { return http_answer(b.substr(0, 47)); }, good_reply}},
        {"49-byte handshake1",
         {[](const std::string& b) { return http_answer(b + "x"); }, good_reply}},
        {"truncated handshake1",
         {[](const std::string& b) { return http_answer(b).substr(0, 100); }, good_reply}},
        {"declared length 1 GB",
         {[](const std::string& b) {
              // Declares 2^30 bytes but sends only the 48 of the correct body, so a client that
              // trusts the header would reserve a gigabyte for them.
              return "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n" + b;
          },
          good_reply}},
        {"not HTTP",
         {[](const std::string&) { return std::string("\x01\x02garbage\r\n\r\n"); }, good_reply}},
        {"signature only",
         {good_handshake,
          [](const klap::Cipher& c, std::int32_t seq) {
              // An encrypted answer is a 32-byte signature followed by the ciphertext, so this
              // keeps the signature and leaves no ciphertext at all.
              return http_answer(crypto::to_string(c.encrypt(seq, "{}")).substr(0, 32));
          }}},
        {"31-byte signature",
         {good_handshake,
          [](const klap::Cipher& c, std::int32_t seq) {
              // Dropping the first byte leaves 31 bytes of signature, and every later byte sits
              // one place too early.
              return http_answer(crypto::to_string(c.encrypt(seq, "{}")).substr(1));
          }}},
        {"bad padding",
         {good_handshake,
          [](const klap::Cipher& c, std::int32_t seq) {
              // The 32 characters fill two AES blocks, so the padding becomes a third block of its
              // own. Removing those last 16 bytes leaves a plaintext that ends in a zero byte,
              // which is not a valid PKCS#7 padding length (1 to 16).
              auto body = c.encrypt(seq, std::string(31, 'x') + '\0');
              body.resize(body.size() - 16);
              return http_answer(crypto::to_string(body));
          }}},
        {"bad JSON",
         {good_handshake,
          [](const klap::Cipher& c, std::int32_t seq) {
              return http_answer(crypto::to_string(c.encrypt(seq, R"({"error_code":0,)")));
          }}},
        {"no error code",
         {good_handshake,
          [](const klap::Cipher& c, std::int32_t seq) {
              return http_answer(crypto::to_string(c.encrypt(seq, R"({"result":{}})")));
          }}},
        {"answer nested 30,000 levels under 64 KiB",
         {good_handshake,
          [](const klap::Cipher& c, std::int32_t seq) {
              // The text is 60,047 bytes long, below the 65,536 of 64 KiB, and is otherwise
              // well-formed with a valid model. The size limit cannot be what refuses it, so the
              // depth must be.
              return http_answer(crypto::to_string(
                  c.encrypt(seq, R"({"error_code":0,"result":{"model":"L530","x":)" +
                                     std::string(30000, '[') + std::string(30000, ']') + "}}")));
          }}},
        {"answer over 64 KiB",
         {good_handshake,
          [](const klap::Cipher& c, std::int32_t seq) {
              // Well-formed JSON with error code 0, so nothing but its length of over 70,000 bytes
              // gives a reason to refuse it.
              return http_answer(crypto::to_string(
                  c.encrypt(seq, R"({"error_code":0,"x":")" + std::string(70000, 'a') + "\"}")));
          }}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDevice device(c.script);
        tapo::ClientOptions options;
        options.port = device.port();
        // Longer than the 1500 ms allowed at the end of the loop. A client that merely waits for
        // the timeout fails both that check and the check on the error kind.
        options.request_timeout = std::chrono::milliseconds(2000);
        auto client = tapo::Client::create(user, pass, options);
        auto start = std::chrono::steady_clock::now();
        try {
            // Both calls stay inside the try, so the test does not depend on which of them reports
            // a handshake fault.
            auto handle = lumora::test::run(client->device("127.0.0.1", tapo::Family::L530));
            (void)lumora::test::run(handle->get_device_info());
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_NE(e.kind(), Error::Kind::timeout) << e.what();
            EXPECT_FALSE(std::string(e.what()).empty());
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    }
}

// Writing, copying and comparing a tree recurse once per level, so every reader refuses deep
// nesting while it parses.
TEST(JsonNesting, RefusedBeyondTheLimitWhileParsing) {
    const auto lists = [](int levels) {
        return std::string(levels, '[') + std::string(levels, ']');
    };
    // The innermost 0 is a scalar and adds no level: objects(2) is {"a":{"a":0}}, two levels deep.
    const auto objects = [](int levels) {
        std::string text;
        for (int i = 0; i < levels; ++i)
            text += R"({"a":)";
        return text + "0" + std::string(levels, '}');
    };
    const struct {
        const char* name;
        std::string text;
        bool accepted;
    } cases[] = {
        {"64 lists", lists(64), true},
        {"65 lists", lists(65), false},
        {"64 objects", objects(64), true},
        {"65 objects", objects(65), false},
        {"lists and objects mixed", "[" + objects(63) + "]", true},
        {"one level too many, mixed", "[" + objects(64) + "]", false},
        {"100,000 levels", lists(100000), false},
        {"deep but unfinished", std::string(100000, '['), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.accepted) {
            EXPECT_NO_THROW(tapo::parse_json(c.text));
            continue;
        }
        try {
            (void)tapo::parse_json(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const nlohmann::ordered_json::parse_error& e) {
            // The unfinished text of 100,000 open brackets must also be reported as nesting, not
            // as an unexpected end, which shows that parsing stops at the limit.
            EXPECT_TRUE(tapo::is_nesting_error(e)) << e.what();
        }
    }
    // The second argument replaces the default limit of 64: three levels are too many for a limit
    // of 2.
    EXPECT_THROW(tapo::parse_json(lists(3), 2), nlohmann::ordered_json::parse_error);
    // An ordinary syntax error has the same exception type, so only is_nesting_error tells the two
    // apart.
    try {
        (void)tapo::parse_json("[1,]");
        ADD_FAILURE() << "accepted";
    } catch (const nlohmann::ordered_json::parse_error& e) {
        EXPECT_FALSE(tapo::is_nesting_error(e)) << e.what();
    }
}

TEST(MalformedAnswers, GoodScriptWorks) {
    // The scripted device itself is sound: without a fault the same exchange succeeds.
    ScriptedDevice device({good_handshake, good_reply});
    tapo::ClientOptions options;
    options.port = device.port();
    auto client = tapo::Client::create(user, pass, options);
    auto handle = lumora::test::run(client->device("127.0.0.1", tapo::Family::L530));
    // good_reply carries an empty result object, and a missing model reads as an empty string.
    EXPECT_EQ(lumora::test::run(handle->get_device_info()).model, "");
}

TEST(MalformedAnswers, ParsersRejectBrokenInput) {
    // Some of these are valid JSON of the wrong shape: a list, null, or an error code that is a
    // string or a fraction. All must surface as tapo::Error, not as an exception of the JSON
    // library.
    const std::string envelopes[] = {"",
                                     "[]",
                                     "null",
                                     "{\"error_code\":\"0\"}",
                                     "{\"error_code\":1.5}",
                                     "{",
                                     std::string(100000, '[')};
    for (const auto& text : envelopes) {
        // Shortened because the last input is 100,000 characters long.
        SCOPED_TRACE(std::string(text).substr(0, 20));
        EXPECT_THROW(tapo::envelope::parse(text), Error);
    }
    try {
        (void)tapo::envelope::parse(R"({"error_code":0,"result":)" + std::string(70, '[') +
                                    std::string(70, ']') + "}");
        ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Error::Kind::malformed);
        EXPECT_STREQ(e.what(), "the device sent an answer nested deeper than 64 levels");
    }
    // 1e20 is a number but exceeds even a 64-bit integer, so hue must be dropped and not
    // converted. A wrong type in one field is tolerated, while a root that is not an object is
    // refused below.
    nlohmann::ordered_json info = {{"model", 5}, {"brightness", "high"}, {"hue", 1e20}};
    auto parsed = tapo::parse_device_info(info); // wrong types read as absent
    EXPECT_EQ(parsed.model, "");
    EXPECT_FALSE(parsed.brightness || parsed.hue);
    EXPECT_THROW(tapo::parse_device_info(nlohmann::ordered_json::array()), Error);
}

// A name is no reason to lose a device that answers: text that is not base64 stays as sent and
// is marked, so the window can show the device by its model and address instead.
TEST(DeviceInfoText, NicknameThatIsNotBase64IsKeptAsSent) {
    const struct {
        const char* name;
        nlohmann::ordered_json nickname;
        std::string decoded;
        bool unreadable;
    } cases[] = {
        {"base64", "S2l0Y2hlbi0x", "Kitchen-1", false},
        {"not base64", "@@@", "", true},
        {"plain text", "Kitchen lamp", "", true},
        {"missing", nullptr, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::ordered_json result = {{"model", "L530"}, {"ssid", "%%%"}, {"brightness", 40}};
        // A null in the table means the device sent no nickname, so the member is left out
        // entirely. That case must not be marked unreadable.
        if (!c.nickname.is_null())
            result["nickname"] = c.nickname;
        const auto info = tapo::parse_device_info(result);
        EXPECT_EQ(info.nickname, c.decoded);
        EXPECT_EQ(info.nickname_unreadable, c.unreadable);
        EXPECT_EQ(info.brightness, 40);
        // The ssid is not base64 either, and it must neither fail the parse nor be altered in raw.
        EXPECT_EQ(info.raw["ssid"], "%%%");
        if (c.unreadable)
            EXPECT_EQ(info.raw["nickname"], c.nickname);
    }
}

// A securePassthrough answer read with the session key: the fixed form devices send takes a
// shortcut past the JSON parser, so every other form must still be read by the parser alone.
TEST(PassthroughAnswers, ReadInEveryFormOrRefused) {
    const crypto::Bytes key(16, 0x11), iv(16, 0x22);
    const std::string inner = R"({"error_code":0,"result":{"device_on":true}})";
    auto sealed = [&](std::string_view plain) {
        return crypto::base64_encode(crypto::aes128_cbc_encrypt(key, iv, crypto::to_bytes(plain)));
    };
    const std::string ct = sealed(inner);
    auto hex = [](char c) { return crypto::to_hex(crypto::Bytes{static_cast<std::uint8_t>(c)}); };
    struct Answer {
        const char* name;
        std::string body;
        std::optional<std::string> opened; // the envelope read, or nullopt for Error(malformed)
    };
    // "usual frame around two documents" begins and ends exactly like the usual form, but the text
    // between is not one base64 string. Its real result.response is QUJD, which decodes to three
    // bytes and not to a whole 16-byte block, so it must be refused even though a valid ciphertext
    // follows under x.
    const Answer answers[] = {
        {"usual form", R"({"error_code":0,"result":{"response":")" + ct + R"("}})", inner},
        {"spaced", R"({ "error_code": 0, "result": { "response": ")" + ct + R"(" } })", inner},
        {"members reordered", R"({"result":{"response":")" + ct + R"("},"error_code":0})", inner},
        {"outer error kept", R"({"error_code":9999})", R"({"error_code":9999})"},
        {"unencrypted answer of old plugs",
         R"({"error_code":0,"result":{"response":"{\"error_code\":0}"}})", R"({"error_code":0})"},
        {"escaped character in the base64",
         R"({"error_code":0,"result":{"response":"\u00)" + hex(ct[0]) + ct.substr(1) + R"("}})",
         inner},
        {"usual frame around two documents",
         R"({"error_code":0,"result":{"response":"QUJD"},"x":{"response":")" + ct + R"("}})",
         std::nullopt},
        {"not base64", R"({"error_code":0,"result":{"response":"@@@@"}})", std::nullopt},
        {"not block-aligned", R"({"error_code":0,"result":{"response":"QUJD"}})", std::nullopt},
        {"decrypts to no JSON",
         R"({"error_code":0,"result":{"response":")" + sealed("not json") + R"("}})", std::nullopt},
        {"no response", R"({"error_code":0,"result":{}})", std::nullopt},
        {"truncated", R"({"error_code":0,"result":{"response":")" + ct, std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& a : answers) {
        SCOPED_TRACE(a.name);
        if (a.opened) {
            EXPECT_EQ(tapo::open_passthrough_answer(a.body, key, iv),
                      nlohmann::ordered_json::parse(*a.opened));
        } else {
            EXPECT_THROW(tapo::open_passthrough_answer(a.body, key, iv), Error);
        }
    }
    // Another session's key never yields an answer.
    const crypto::Bytes other(16, 0x33);
    // CBC carries no integrity check, so a wrong key shows up only as bad padding or as text that
    // is not JSON. The fixed keys and IV make the outcome the same on every run.
    EXPECT_THROW(tapo::open_passthrough_answer(answers[0].body, other, iv), Error);
}

} // namespace
