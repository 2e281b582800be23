// The simulator's latency: each exchange of a device is answered after a delay drawn from its
// range, on timers, so a slow or silent device never holds up another one.
#include "support/sim_fixture.hpp"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace lumora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test::SimDevice;
using test::SimFixture;

// One raw exchange (a KLAP handshake1) with the device at host; how long until the answer was
// read to its end, and its first line.
struct Exchange {
    milliseconds took{0};
    std::string status_line;
};

Exchange exchange(const std::string& host, std::uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    // The request announces this length in Content-Length, so the header follows if the seed
    // changes.
    const std::string seed(16, 'x');
    const std::string request = "POST /app/handshake1 HTTP/1.1\r\nHost: " + host +
                                "\r\nContent-Length: " + std::to_string(seed.size()) + "\r\n\r\n" +
                                seed;
    // The clock starts before connecting, so the measured time covers connection, request and the
    // whole answer.
    const auto start = Clock::now();
    socket.connect({asio::ip::make_address(host), port});
    asio::write(socket, asio::buffer(request));
    std::string answer;
    boost::system::error_code ec;
    // Reading goes on until the connection closes, which Asio reports as an end-of-file error;
    // passing ec keeps that normal ending from throwing.
    asio::read(socket, asio::dynamic_buffer(answer), ec); // the device closes after answering
    Exchange result;
    result.took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    // Without a line break find returns npos and substr keeps the whole text, so an empty answer
    // gives an empty status line and fails the caller's comparison.
    result.status_line = answer.substr(0, answer.find("\r\n"));
    return result;
}

// `count` exchanges with one device, all at once, each on a thread of its own.
std::vector<Exchange> exchanges_at_once(const std::string& host, std::uint16_t port, int count) {
    std::vector<std::future<Exchange>> pending;
    // std::launch::async forces a new thread for each exchange; the default policy could defer
    // them until get() and run them one by one.
    for (int i = 0; i < count; ++i)
        pending.push_back(std::async(std::launch::async, exchange, host, port));
    std::vector<Exchange> results;
    // get() waits for each exchange in the order of launch and rethrows an exception from its
    // thread here, so a failed connection fails the test.
    for (auto& p : pending)
        results.push_back(p.get());
    return results;
}

TEST(SimulatorLatency, EachAnswerTakesADelayFromTheDevicesRange) {
    SimFixture sim({SimDevice("127.0.0.61", "L530")});
    // Twelve exchanges at once: answered one after another they would take twelve delays.
    constexpr int at_once = 12;
    struct Case {
        const char* name;
        sim::Latency latency;
        // Bounds for a single answer: at_least is the low end of the latency, and below is its
        // high end plus room for scheduling, for example 300 + 80 = 380 ms for the Wi-Fi range.
        milliseconds at_least, below;
        milliseconds spread_at_least; // between the fastest and slowest answer
    } cases[] = {
        {"none", {0, 0}, 0ms, 100ms, 0ms},
        {"fixed", {150, 150}, 150ms, 250ms, 0ms},
        {"Wi-Fi range", {200, 300}, 200ms, 380ms, 25ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture stays up between cases, so this also shows that a running device takes on a
        // new latency.
        sim.set_latency("127.0.0.61", c.latency);
        EXPECT_EQ(sim.simulator().latency(0), c.latency);
        const auto start = Clock::now();
        const auto results = exchanges_at_once("127.0.0.61", sim.port(), at_once);
        const auto all = Clock::now() - start;
        // Starting from the opposite extremes lets the first result replace both values.
        milliseconds fastest = milliseconds::max(), slowest{0};
        for (const auto& r : results) {
            EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
            EXPECT_GE(r.took, c.at_least);
            EXPECT_LT(r.took, c.below);
            fastest = std::min(fastest, r.took);
            slowest = std::max(slowest, r.took);
        }
        // If each answer draws its own delay from 200 to 300 ms, twelve draws all lying within 25
        // ms of each other are very unlikely; one shared delay would show up here.
        EXPECT_GE(slowest - fastest, c.spread_at_least) << "no jitter";
        // For the fixed case twelve delays in a row would take 12 x 150 = 1800 ms, far above the
        // limit of 250 + 100 = 350 ms.
        EXPECT_LT(all, c.below + 100ms) << "answers were delayed one after another";
    }
}

TEST(SimulatorLatency, ASlowOrSilentDeviceDoesNotDelayAnother) {
    SimFixture sim(
        {SimDevice("127.0.0.62", "L530").with_latency({250, 300}),
         SimDevice("127.0.0.63", "P100").with_fault("never_answer").with_latency({50, 60}),
         SimDevice("127.0.0.64", "P110")});
    // Keep the slow and the silent device busy while the quick one is asked.
    std::vector<std::future<Exchange>> busy;
    // Six exchanges wait at the slow device together, each for at least 250 ms, which is longer
    // than a quick answer may take.
    for (int i = 0; i < 6; ++i)
        busy.push_back(std::async(std::launch::async, exchange, "127.0.0.62", sim.port()));
    std::vector<std::thread> silent;
    for (int i = 0; i < 3; ++i)
        silent.emplace_back([&] {
            // Nothing is read here: the socket just stays open through the sleep, so the device
            // holds an unanswered request while the quick one is asked.
            asio::io_context io;
            asio::ip::tcp::socket socket(io);
            socket.connect({asio::ip::make_address("127.0.0.63"), sim.port()});
            asio::write(socket, asio::buffer(std::string(
                                    "POST /app/handshake1 HTTP/1.1\r\nContent-Length: 0\r\n\r\n")));
            std::this_thread::sleep_for(400ms); // no answer expected; closing ends it
        });
    // Gives the other threads time to connect and send, so that the quick requests really meet a
    // busy simulator.
    std::this_thread::sleep_for(30ms);
    // Asked one after another, so each has its own limit of 100 ms; waiting behind a slow exchange
    // would push it past that.
    for (int i = 0; i < 3; ++i) {
        const auto quick = exchange("127.0.0.64", sim.port());
        EXPECT_EQ(quick.status_line, "HTTP/1.1 200 OK");
        EXPECT_LT(quick.took, 100ms);
    }
    for (auto& b : busy) {
        const auto slow = b.get();
        EXPECT_EQ(slow.status_line, "HTTP/1.1 200 OK");
        // Confirms that the slow device did delay its answers; without this the test could pass
        // with no latency in force.
        EXPECT_GE(slow.took, 250ms);
    }
    // A std::thread destroyed while joinable ends the program, and these threads use sim by
    // reference, so they must finish before it goes out of scope.
    for (auto& t : silent)
        t.join();
}

TEST(SimulatorLatency, ConfigurationNamesAFixedDelayOrARange) {
    struct Case {
        const char* name;
        sim::Json device; // members besides bind and model
        sim::Latency expected;
    } cases[] = {
        {"absent", sim::Json::object(), {0, 0}},
        {"one number", {{"latency_ms", 120}}, {120, 120}},
        {"range", {{"latency_ms", {80, 300}}}, {80, 300}},
        {"older fixed delay", {{"delay_ms", 40}}, {40, 40}},
        {"range wins over the older delay", {{"delay_ms", 40}, {"latency_ms", {5, 9}}}, {5, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The table entry is const, so the bind address and model are added to a copy.
        sim::Json device = c.device;
        device["bind"] = "127.0.0.65:0";
        device["model"] = "L510";
        // The simulator is constructed but not started: the latency can be read from its
        // configuration without any network traffic.
        sim::Simulator simulator(sim::parse_config({{"devices", {device}}}));
        EXPECT_EQ(simulator.latency(0), c.expected);
    }
}

TEST(SimulatorLatency, RefusesRangesThatCannotBeDrawn) {
    // In order: a reversed range, a negative number, a string, three bounds, a single bound in an
    // array, and a bound that is not a whole number.
    const sim::Json bad[] = {{80, 30}, -5, "slow", {1, 2, 3}, {10}, {10.5, 20}};
    for (const auto& latency : bad) {
        SCOPED_TRACE(latency.dump());
        sim::Json config = {
            {"devices", {{{"bind", "127.0.0.66:0"}, {"model", "P110"}, {"latency_ms", latency}}}}};
        // Parsing and construction sit in one expression, so the test accepts the refusal from
        // either of them.
        EXPECT_THROW(sim::Simulator(sim::parse_config(config)), std::invalid_argument);
    }
    SimFixture sim({SimDevice("127.0.0.67", "P110")});
    EXPECT_THROW(sim.set_latency("127.0.0.67", {50, 10}), std::invalid_argument);
    // The refused range must leave the earlier setting in place, here the default of no delay.
    EXPECT_EQ(sim.simulator().latency(0), (sim::Latency{0, 0}));
}

TEST(SimulatorLatency, MethodDelaysAreMillisecondsPerMethod) {
    const auto config = [](const sim::Json& delays) {
        return sim::Json{
            {"devices",
             {{{"bind", "127.0.0.68:0"}, {"model", "L530"}, {"method_delays_ms", delays}}}}};
    };
    // A valid delay goes through the same helper first, which shows that the refusals below come
    // from the bad values and not from the rest of the configuration.
    EXPECT_NO_THROW(sim::Simulator(sim::parse_config(config({{"set_device_info", 2500}}))));
    for (const sim::Json& bad :
         {sim::Json{{"set_device_info", -1}}, sim::Json{{"set_device_info", "slow"}}}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_THROW(sim::Simulator(sim::parse_config(config(bad))), std::invalid_argument);
    }
}

} // namespace
} // namespace lumora
