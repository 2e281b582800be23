// The discovery probe, the strict reading of answers, and the listening step against answering
// sockets on loopback (unicast only: nothing here leaves the machine).
#include "devices/udp_discovery.hpp"
#include "tapo/crypto.hpp"
#include "tapo/time_limit.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace lumora {
namespace {

namespace asio = boost::asio;
using asio::ip::address_v4;
using asio::ip::udp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Builds the one well-formed answer that the parsing and listening tests start from. Each call
// parses the text anew, so a test may edit its copy without affecting another.
nlohmann::ordered_json answer_json(const std::string& ip = "192.168.1.20") {
    auto json = nlohmann::ordered_json::parse(R"j({"error_code":0,"result":{
        "device_id":"80120C0A1B2C3D4E5F60718293A4B5C6","owner":"00000000000000000000000000000000",
        "device_type":"SMART.TAPOBULB","device_model":"L530E(EU)","ip":"",
        "mac":"5C-E9-31-12-34-56","is_support_iot_cloud":true,"obd_src":"tplink",
        "factory_default":false,"mgt_encrypt_schm":{"is_support_https":false,
        "encrypt_type":"KLAP","http_port":80,"lv":2}}})j");
    // The template leaves the address empty; it is filled in here so that a loopback responder can
    // name itself, or name another device.
    json["result"]["ip"] = ip;
    return json;
}

// 16-byte header as devices send it (clients ignore all but version and length) + the text.
Bytes datagram(const std::string& text, int declared = -1, std::uint8_t version = 2) {
    // A negative `declared` means the true text length. A value of 0 or more is written as given,
    // so a test can make the header disagree with the body.
    const auto length = declared < 0 ? text.size() : static_cast<std::size_t>(declared);
    Bytes out(discovery_header_size, 0);
    out[0] = version;
    out[3] = 1;
    // The length goes in big-endian: 300 bytes is 0x012C, stored as 0x01 then 0x2C. The field
    // holds 16 bits, so a text above 65535 bytes would wrap.
    out[4] = static_cast<std::uint8_t>(length >> 8);
    out[5] = static_cast<std::uint8_t>(length);
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// The declared length is that of the dumped text, so a test that edits the JSON still gets a
// consistent header.
Bytes datagram(const nlohmann::ordered_json& json) {
    return datagram(json.dump());
}

// Needed for string literals: one converts equally well to `std::string` and to a JSON value, so
// the call would be ambiguous between the two overloads above.
Bytes datagram(const char* text) {
    return datagram(std::string(text));
}

// Pins the exact bytes for fixed inputs. The payload is 26 characters, so bytes 4 and 5 read 001a;
// the second argument appears in bytes 8 to 11 as 01020304, and the last four header bytes are the
// CRC.
TEST(DiscoveryProbe, MatchesTheWorkedExample) {
    const auto probe = build_discovery_probe("X", 0x01020304);
    const std::string payload = R"({"params":{"rsa_key":"X"}})";
    ASSERT_EQ(probe.size(), 16 + payload.size());
    EXPECT_EQ(tapo::crypto::to_hex({probe.data(), 16}), "02000001001a110001020304cce1d1f9");
    EXPECT_EQ(std::string(probe.begin() + 16, probe.end()), payload);
}

TEST(DiscoveryProbe, CarriesAPublicKeyAndAFreshCrc) {
    const auto key = tapo::crypto::RsaKey::generate(1024);
    auto probe = build_discovery_probe(key.public_pem(), 0xA1B2C3D4);
    const auto json = nlohmann::json::parse(probe.begin() + 16, probe.end());
    EXPECT_EQ(json["params"]["rsa_key"], key.public_pem());
    // The PEM text takes the payload past 255 bytes, so the high length byte is tested too, which
    // the short worked example cannot do.
    EXPECT_EQ((probe[4] << 8 | probe[5]), static_cast<int>(probe.size() - 16));
    // The CRC covers the whole packet with the placeholder in its place.
    const Bytes crc(probe.begin() + 12, probe.begin() + 16);
    const Bytes placeholder = {0x5A, 0x6B, 0x7C, 0x8D};
    // This overwrites the CRC inside the probe, which is why it was copied out first. The checksum
    // then runs over the bytes as they stood before the result was written in.
    std::copy(placeholder.begin(), placeholder.end(), probe.begin() + 12);
    const auto expected = discovery_crc32(probe);
    // Compared most significant byte first, the order in which the packet carries it.
    EXPECT_EQ(
        crc,
        (Bytes{static_cast<std::uint8_t>(expected >> 24), static_cast<std::uint8_t>(expected >> 16),
               static_cast<std::uint8_t>(expected >> 8), static_cast<std::uint8_t>(expected)}));
}

TEST(DiscoveryAnswer, ReadsTheRecord) {
    const auto device = parse_discovery_answer(datagram(answer_json()));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->ip, "192.168.1.20");
    EXPECT_EQ(device->mac, "5C-E9-31-12-34-56");
    // The region suffix is cut off: "L530E(EU)" becomes "L530E".
    EXPECT_EQ(device->model, "L530E");
    EXPECT_EQ(device->device_type, "SMART.TAPOBULB");
    EXPECT_EQ(device->transport, tapo::TransportKind::klap);
    EXPECT_EQ(device->login_version, 2);
    EXPECT_EQ(device->http_port, 80);

    auto legacy = answer_json();
    // Replaces the whole scheme object, so `http_port` and `lv` vanish along with the old type.
    // The port then falls back to 80, while the login version stays empty instead of getting a
    // default.
    legacy["result"]["mgt_encrypt_schm"] = {{"encrypt_type", "AES"}};
    const auto old = parse_discovery_answer(datagram(legacy));
    ASSERT_TRUE(old);
    EXPECT_EQ(old->transport, tapo::TransportKind::passthrough);
    EXPECT_FALSE(old->login_version);
    EXPECT_EQ(old->http_port, 80);
}

// TPAP only where the device prefers it and says how: encrypt_type alone does not decide.
TEST(DiscoveryAnswer, TellsTheTransportByTheTpapOffer) {
    const auto tpap_object =
        nlohmann::ordered_json::parse(R"({"tls":0,"dac":0,"noc":0,"pake":[2],"port":80})");
    // `tpap_preferred` has three states: `nullopt` leaves the member out of the answer, which is a
    // different input from sending false. `tpap` says whether the offer object is added.
    struct Case {
        const char* what;
        const char* encrypt_type;
        std::optional<bool> tpap_preferred;
        bool tpap;
        tapo::TransportKind expected;
    };
    const Case cases[] = {
        {"TPAP mode", "TPAP", true, true, tapo::TransportKind::tpap},
        {"TPAP named, not preferred", "TPAP", false, false, tapo::TransportKind::klap},
        {"TPAP named, preferred without an offer", "TPAP", true, false, tapo::TransportKind::klap},
        {"TPAP named, nothing else", "TPAP", std::nullopt, false, tapo::TransportKind::klap},
        {"KLAP mode of TPAP firmware", "KLAP", false, false, tapo::TransportKind::klap},
        {"KLAP with an offer preferred", "KLAP", true, true, tapo::TransportKind::tpap},
        {"legacy", "AES", std::nullopt, false, tapo::TransportKind::passthrough},
    };
    for (const auto& c : cases) {
        auto json = answer_json();
        // Only the type changes; port 80 and `lv` 2 stay in the scheme in every case, so the
        // expected transport depends on the type and the two TPAP members alone.
        json["result"]["mgt_encrypt_schm"]["encrypt_type"] = c.encrypt_type;
        if (c.tpap_preferred)
            json["result"]["tpap_preferred"] = *c.tpap_preferred;
        if (c.tpap)
            json["result"]["tpap"] = tpap_object;
        const auto device = parse_discovery_answer(datagram(json));
        ASSERT_TRUE(device) << c.what;
        EXPECT_EQ(device->transport, c.expected) << c.what;
    }
}

TEST(DiscoveryAnswer, RefusesWhatIsNotAnAnswer) {
    // Changes or adds a single member of a good answer, so a refusal comes down to that member.
    // The pointer also creates members the template lacks, such as `/result/tpap`.
    const auto with = [](const char* pointer, nlohmann::ordered_json value) {
        auto json = answer_json();
        json[nlohmann::ordered_json::json_pointer(pointer)] = std::move(value);
        return datagram(json);
    };
    const auto without = [](const char* member) {
        auto json = answer_json();
        json["result"].erase(member);
        return datagram(json);
    };
    // Well-formed JSON with 21 objects inside each other: the outer one and 20 of `{"a":`. The
    // closing braces match, so it does not fail as broken syntax.
    std::string deep = R"({"error_code":0,"result":)";
    for (int i = 0; i < 20; ++i) {
        deep += R"({"a":)";
    }
    deep += "1" + std::string(20, '}') + "}";
    const std::string good = answer_json().dump();
    struct Case {
        const char* what;
        Bytes bytes;
    };
    const Case cases[] = {
        {"empty", {}},
        {"header only", datagram("", 0)},
        {"version 1", datagram(good, -1, 1)},
        {"length longer than the datagram", datagram(good, static_cast<int>(good.size()) + 1)},
        {"length shorter than the datagram", datagram(good, static_cast<int>(good.size()) - 1)},
        {"not JSON", datagram("{\"error_code\":0,")},
        {"nested deeper than an answer", datagram(deep)},
        {"a list", datagram("[1,2]")},
        {"an error", with("/error_code", -1)},
        {"no result", datagram(R"({"error_code":0})")},
        {"no address", without("ip")},
        {"address not dotted", with("/result/ip", "192.168.1")},
        {"address out of range", with("/result/ip", "192.168.1.300")},
        {"address a number", with("/result/ip", 3232235796)},
        {"no MAC", without("mac")},
        {"MAC too short", with("/result/mac", "5C-E9-31-12-34")},
        {"no model", without("device_model")},
        {"model too long", with("/result/device_model", std::string(200, 'L'))},
        {"a camera", with("/result/device_type", "IPCAMERA")},
        {"no transport scheme", without("mgt_encrypt_schm")},
        {"unknown transport", with("/result/mgt_encrypt_schm/encrypt_type", "SECURE")},
        {"tpap_preferred a text", with("/result/tpap_preferred", "true")},
        {"tpap not an object", with("/result/tpap", 2)},
        {"port 0", with("/result/mgt_encrypt_schm/http_port", 0)},
        {"port too high", with("/result/mgt_encrypt_schm/http_port", 70000)},
        {"port a text", with("/result/mgt_encrypt_schm/http_port", "80")},
        {"login version a text", with("/result/mgt_encrypt_schm/lv", "2")},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(parse_discovery_answer(c.bytes)) << c.what;
    }
    // Bounded size: the same answer padded past the limit.
    auto padded = answer_json();
    // The padding is an unknown member with valid content. That the same bytes parse under a limit
    // of 8192 shows that size is what the default limit refuses, not the extra member.
    padded["result"]["padding"] = std::string(5000, ' ');
    EXPECT_FALSE(parse_discovery_answer(datagram(padded)));
    EXPECT_TRUE(parse_discovery_answer(datagram(padded), 8192));
}

// An answering place on loopback: every probe it receives gets `answers` sent back from
// `from` (another socket, so an answer can come from elsewhere than the probe went).
struct Responder {
    udp::socket listening;
    udp::socket sending;
    std::vector<Bytes> answers;
    int probes = 0;

    // The receiving port is chosen by the caller, because a probe must find it there; the sending
    // port is 0, so the system picks a free one.
    Responder(asio::io_context& io, const std::string& at, std::uint16_t port,
              const std::string& from)
        : listening(io, udp::endpoint(asio::ip::make_address_v4(at), port)),
          sending(io, udp::endpoint(asio::ip::make_address_v4(from), 0)) {}

    // Loops without an end and uses the members throughout, so the responder must stay at the same
    // address for as long as the loop runs.
    asio::awaitable<void> serve() {
        // Large enough for any UDP datagram, so a probe is never cut short.
        Bytes buffer(65536);
        for (;;) {
            udp::endpoint sender;
            co_await listening.async_receive_from(asio::buffer(buffer), sender,
                                                  asio::use_awaitable);
            ++probes;
            for (const auto& answer : answers) {
                co_await sending.async_send_to(asio::buffer(answer), sender, asio::use_awaitable);
            }
        }
    }
};

class ListeningOnLoopback : public testing::Test {
protected:
    void SetUp() override {
        // A free port at one loopback address; the other responders share the number.
        udp::socket probe_port(io_, udp::endpoint(asio::ip::make_address_v4("127.0.0.21"), 0));
        port_ = probe_port.local_endpoint().port();
        probe_port.close();
        settings_.port = port_;
        settings_.listen_for = 300ms;
    }

    Responder& respond(const std::string& at, const std::string& from, std::vector<Bytes> answers) {
        responders_.push_back(std::make_unique<Responder>(io_, at, port_, from));
        // The answers are in place before the coroutine can run, since nothing runs until the test
        // drives `io_`. The returned reference survives later calls: a growing vector moves the
        // pointers, not the responders.
        responders_.back()->answers = std::move(answers);
        asio::co_spawn(io_, responders_.back()->serve(), asio::detached);
        return *responders_.back();
    }

    std::vector<AnnouncedDevice> listen(std::vector<LocalNetwork> networks,
                                        std::vector<address_v4> unicast) {
        auto future = asio::co_spawn(
            io_, listen_for_devices(std::move(networks), std::move(unicast), settings_),
            asio::use_future);
        settle(future);
        // Rethrows whatever the step threw, so a failure surfaces in the calling test.
        return future.get();
    }

    // Runs the loop until `future` is ready (the responders never finish on their own).
    template <class Future>
    void settle(Future& future) {
        // Caps the wait, so a step that never finishes cannot keep this loop turning. A plain
        // `run()` would not return, as each responder always has a receive pending.
        const auto give_up = std::chrono::steady_clock::now() + 3s;
        while (future.wait_for(0s) != std::future_status::ready &&
               std::chrono::steady_clock::now() < give_up) {
            io_.run_one_for(10ms);
        }
    }

    // 127.0.0.0/24 as if it were a local network.
    static LocalNetwork loopback_network() {
        return {"lo", asio::ip::make_address_v4("127.0.0.1"),
                asio::ip::make_address_v4("255.255.255.0"),
                asio::ip::make_address_v4("127.0.0.255")};
    }

    // Declared before the responders so that it is destroyed after them; their sockets belong to
    // it.
    asio::io_context io_;
    std::uint16_t port_ = 0;
    UdpDiscoverySettings settings_;
    std::vector<std::unique_ptr<Responder>> responders_;
};

// Malformed, oversized, duplicate, foreign-network and spoofed answers are all ignored; the
// one good answer is kept once though it came three times for each of three probes.
TEST_F(ListeningOnLoopback, KeepsOnlyGoodAnswersFromTheProbedNetworkOnce) {
    // Names its true sender, so only its size can rule it out.
    auto oversized = answer_json("127.0.0.22");
    oversized["result"]["padding"] = std::string(5000, ' ');
    const auto good = datagram(answer_json("127.0.0.21"));
    auto& device = respond("127.0.0.21", "127.0.0.21", {good, good, good});
    respond("127.0.0.22", "127.0.0.22",
            {datagram("garbage"), datagram(oversized), datagram(answer_json("127.0.0.23"))});
    // Probed in the network, answering from outside it, naming its outside address.
    respond("127.0.0.24", "127.0.1.9", {datagram(answer_json("127.0.1.9"))});

    const auto started = std::chrono::steady_clock::now();
    const auto found = listen({loopback_network()}, {asio::ip::make_address_v4("127.0.0.21"),
                                                     asio::ip::make_address_v4("127.0.0.22"),
                                                     asio::ip::make_address_v4("127.0.0.24")});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].ip, "127.0.0.21");
    EXPECT_EQ(device.probes, 3);
    // The step listens for its full `listen_for` even though the good answer arrives early,
    // because more devices may still reply.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 800ms);
}

TEST_F(ListeningOnLoopback, NothingToProbeEndsAtOnce) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(listen({}, {}).empty());
    // Well under the 300 ms of `listen_for`, so the step cannot have waited for answers.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
}

// A caller's time limit cancels the step: it costs the limit, not the step's own length.
TEST_F(ListeningOnLoopback, HonoursCancellation) {
    // Far beyond both the 150 ms limit and the 3 s cap in `settle`, so finishing quickly can only
    // come from the cancellation.
    settings_.listen_for = 5s;
    respond("127.0.0.21", "127.0.0.21", {datagram(answer_json("127.0.0.21"))});
    auto limited = tapo::within(
        listen_for_devices({}, {asio::ip::make_address_v4("127.0.0.21")}, settings_), 150ms);
    auto future = asio::co_spawn(io_, std::move(limited), asio::use_future);
    const auto started = std::chrono::steady_clock::now();
    settle(future);
    // The limit replaces the result: the device that answered in time is not returned as a partial
    // list.
    EXPECT_THROW(future.get(), tapo::TimeLimitExceeded);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
}

} // namespace
} // namespace lumora
