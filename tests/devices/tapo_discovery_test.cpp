// TapoDiscovery over a scripted client (no network traffic at all) and on loopback: candidate
// lists, progress reports, family order and time limits, concurrency, the "full" second look.
#include "devices/tapo_discovery.hpp"
#include "support/scripted_client.hpp"
#include "tapo/errors.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <set>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace lumora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using Ips = std::vector<std::string>;

using test::FamilyScript;
using test::scripted_info;
using test::ScriptedClient;
using test::ScriptedStep;

// Drives one coroutine to its end on the test's own thread. `use_future` stores the result or the
// exception, `io.run()` returns only when the loop has no work left, and `get()` then hands over
// the value or rethrows. Other coroutines spawned on the same `io` must therefore finish too, or
// this call does not return.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> operation) {
    auto future = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.run();
    // A loop that has run out of work stays stopped, so without this a second `run()` on the same
    // `io_` would return at once and `get()` would block. It comes before `get()` so that the loop
    // is usable again even when the operation threw.
    io.restart();
    return future.get();
}

// Splits captured output for line-by-line matching. A blank line in the middle is kept as an empty
// string, while the newline that ends the last line adds no extra entry: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Builds a neighbour source that returns the same table on each read, laid out like Linux's
// /proc/net/arp. The addresses are captured by copy, so the source can outlive the argument. An
// empty list gives the header line alone, which is how the tests express an empty table;
// duplicates are written out as given, leaving their removal to the code under test.
NeighbourTableSource fixed_table(std::vector<std::string> ips) {
    return [ips] {
        std::string text =
            "IP address       HW type     Flags       HW address            Mask     Device\n";
        for (const auto& ip : ips) {
            text += ip + "     0x1         0x2         50:91:e3:00:00:01     *        eth0\n";
        }
        return NeighbourTableRead{NeighbourTableRead::Format::proc_net_arp, 0, text, {}};
    };
}

// One call of the progress callback. The status is stored as a string of its own because the
// callback only receives a reference to it.
struct Report {
    int current;
    int total;
    double percentage;
    std::string status;
};

// Formats a log record as level and message only, for example "info - Network base: 127.0.0".
// Leaving out the time and using an empty line ending lets tests compare whole records exactly.
std::unique_ptr<spdlog::formatter> plain_formatter() {
    return std::make_unique<spdlog::pattern_formatter>("%l - %v", spdlog::pattern_time_type::local,
                                                       "");
}

// Gives each test a scripted client, an empty neighbour table, a fixed network base and a log kept
// in memory. Tests adjust `settings_` or the scripts first and call `make()` or `discover()`
// afterwards, since the settings are handed over when the discovery object is constructed.
class Discovery : public testing::Test {
protected:
    void SetUp() override {
        sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200);
        sink_->set_formatter(plain_formatter());
        // The default logger is global to the process, so the old one is kept here and put back in
        // `TearDown()`. Otherwise later tests would go on logging into this fixture's sink.
        previous_ = spdlog::default_logger();
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink_));
        settings_.network_base = "192.168.0";
        settings_.neighbour_table = fixed_table({});
        // The lambda captures the fixture rather than the client, so it returns whatever `client_`
        // holds at the time of the call. Tests can thus swap in a fresh client without setting the
        // factory again.
        settings_.client_factory = [this](const std::string&, const std::string&) {
            return client_;
        };
    }
    void TearDown() override { spdlog::set_default_logger(previous_); }

    std::vector<std::string> log() const { return sink_->last_formatted(); }

    // What a device of that model reports: only colour bulbs report hue and saturation.
    static tapo::DeviceInfo reported_info(const std::string& model, const std::string& nickname) {
        // Hue and saturation are filled in only for the two colour models, whichever family
        // answers. A test can therefore tell colour support taken from the report apart from
        // colour support guessed from the family.
        auto info = scripted_info(model, nickname, true);
        if (model == "L530" || model == "L630") {
            info.hue = 30;
            info.saturation = 80;
        }
        return info;
    }

    // A device answering through every family from `first` on; earlier ones answer at once
    // with something else (a silent or refusing first family ends the check).
    void place(const std::string& ip, tapo::Family first, const std::string& model,
               const std::string& nickname) {
        bool answering = false;
        for (auto family : {tapo::Family::L530, tapo::Family::L630, tapo::Family::L510,
                            tapo::Family::P110, tapo::Family::P100}) {
            // Once set, the flag stays set. With `first` as L510, the handles for L530 and L630
            // fail as malformed, while L510, P110 and P100 all answer. The list must stay in the
            // order in which discovery tries the families, or `first` would not be the first one
            // to answer.
            answering = answering || family == first;
            // A malformed failure is used because the check moves on to the next family after it.
            // A hanging or refused first handle would end the check before `first` was reached.
            const auto handle = answering ? ScriptedStep::answer()
                                          : ScriptedStep::fail_as(tapo::Error::Kind::malformed);
            client_->script(
                ip, family,
                FamilyScript{handle, ScriptedStep::answer(), reported_info(model, nickname)});
        }
    }

    TapoDiscovery make() { return TapoDiscovery("user@example.com", "secret-pass", settings_); }

    std::vector<DiscoveredDevice> discover(const std::string& mode,
                                           std::vector<Report>* reports = nullptr) {
        auto discovery = make();
        // Stays empty when no reports are wanted, so these scans also cover running without a
        // progress callback.
        ProgressCallback callback;
        if (reports != nullptr) {
            callback = [reports](int current, int total, double percentage,
                                 const std::string& status) {
                reports->push_back({current, total, percentage, status});
            };
        }
        // `discovery` is a local that the coroutine works on, which is sound because `run()` does
        // not return before the scan has finished.
        return run(io_, discovery.discover_devices(mode, callback));
    }

    asio::io_context io_;
    std::shared_ptr<ScriptedClient> client_ = std::make_shared<ScriptedClient>();
    DiscoverySettings settings_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

// Checks the address list built for each mode from the neighbours alone: its length, its first and
// last entries, the notice printed and the absence of duplicates. No client or event loop is
// involved.
TEST(DiscoveryCandidates, PerMode) {
    const Ips five_arp = {"192.168.0.77", "192.168.0.12", "192.168.0.240", "192.168.0.101",
                          "192.168.0.90"};
    struct Case {
        const char* mode;
        Ips arp;
        std::size_t count;
        Ips head; // the first addresses, in order
        const char* last;
        const char* notice; // printed, or empty
    };
    // The fallback of "quick" takes every tenth host from .1 to .251, which makes 26. "smart"
    // needs three different neighbours to avoid the whole network, so one address listed three
    // times still leads to 254 candidates. "full" ignores the neighbours here, even when there are
    // five.
    const Case cases[] = {
        {"quick",
         {},
         26,
         {"10.1.2.1", "10.1.2.11", "10.1.2.21"},
         "10.1.2.251",
         "⚠️ ARP table empty, falling back to common ranges..."},
        {"quick",
         {"192.168.0.9", "192.168.0.5", "192.168.0.9"},
         2,
         {"192.168.0.9", "192.168.0.5"},
         "192.168.0.5",
         ""},
        {"smart",
         {"192.168.0.9", "192.168.0.5"},
         254,
         {"10.1.2.1", "10.1.2.2"},
         "10.1.2.254",
         "⚠️ ARP table empty/insufficient, switching to full subnet scan..."},
        {"smart",
         {"192.168.0.9", "192.168.0.9", "192.168.0.9"},
         254,
         {"10.1.2.1"},
         "10.1.2.254",
         "⚠️ ARP table empty/insufficient, switching to full subnet scan..."},
        // Neighbours outside the base never coincide with the fixed ranges: 5 + 140.
        {"smart",
         five_arp,
         145,
         {"192.168.0.77", "192.168.0.12", "192.168.0.240", "192.168.0.101", "192.168.0.90",
          "10.1.2.10"},
         "10.1.2.229",
         ""},
        {"full", five_arp, 254, {"10.1.2.1", "10.1.2.2", "10.1.2.3"}, "10.1.2.254", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " with " + std::to_string(c.arp.size()) + " neighbours");
        testing::internal::CaptureStdout();
        const auto candidates = TapoDiscovery::candidates_for(c.mode, "10.1.2", c.arp);
        const auto printed = testing::internal::GetCapturedStdout();
        // Must be an ASSERT: the comparison below steps `head.size()` entries into the list and
        // would run past its end if the list were too short.
        ASSERT_EQ(candidates.size(), c.count);
        EXPECT_EQ(Ips(candidates.begin(), candidates.begin() + static_cast<long>(c.head.size())),
                  c.head);
        EXPECT_EQ(candidates.back(), c.last);
        // An empty notice means that nothing at all may be printed, not even a line break, so the
        // newline is added only when there is a text.
        EXPECT_EQ(printed, *c.notice ? std::string(c.notice) + "\n" : "");
        // A set drops repeated entries, so equal sizes prove that no address would be checked
        // twice.
        EXPECT_EQ(std::set<std::string>(candidates.begin(), candidates.end()).size(),
                  candidates.size());
    }
}

// Devices that answered the probe come first in every mode, and "smart" counts them with the
// neighbours: three known spare it the whole network, and the fixed ranges are swept still for
// devices that keep quiet.
TEST(DiscoveryCandidates, AnnouncedDevicesFirstAndCountedByTheSmartScan) {
    // Turns plain addresses into probe answers with only `ip` filled in. The list is taken by
    // value so that its strings can be moved out.
    const auto heard = [](std::vector<std::string> ips) {
        std::vector<AnnouncedDevice> devices;
        for (auto& ip : ips) {
            AnnouncedDevice device;
            device.ip = std::move(ip);
            devices.push_back(std::move(device));
        }
        return devices;
    };
    const struct {
        const char* mode;
        Ips arp;
        std::vector<AnnouncedDevice> announced;
        std::size_t count;
        Ips head;
        const char* last;
    } cases[] = {
        // One neighbour and two answers: three known, so the fixed ranges (140, .12 among them).
        {"smart",
         {"10.1.2.77"},
         heard({"10.1.2.12", "10.9.9.5"}),
         142,
         {"10.1.2.12", "10.9.9.5", "10.1.2.77", "10.1.2.10"},
         "10.1.2.229"},
        // Two known: the whole network after the answers.
        {"smart",
         {},
         heard({"10.1.2.12", "10.9.9.5"}),
         255,
         {"10.1.2.12", "10.9.9.5", "10.1.2.1"},
         "10.1.2.254"},
        // "quick" keeps its fallback range: answers do not stand for the configured devices.
        {"quick",
         {},
         heard({"10.1.2.12"}),
         27,
         {"10.1.2.12", "10.1.2.1", "10.1.2.11"},
         "10.1.2.251"},
        {"full", {}, heard({"10.9.9.5"}), 255, {"10.9.9.5", "10.1.2.1"}, "10.1.2.254"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " with " + std::to_string(c.announced.size()));
        testing::internal::CaptureStdout();
        const auto candidates = TapoDiscovery::candidates_for(c.mode, "10.1.2", c.arp, c.announced);
        // Ends the capture and drops the text; the notices are checked in `PerMode`.
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(candidates.size(), c.count);
        EXPECT_EQ(Ips(candidates.begin(), candidates.begin() + static_cast<long>(c.head.size())),
                  c.head);
        EXPECT_EQ(candidates.back(), c.last);
        EXPECT_EQ(std::set<std::string>(candidates.begin(), candidates.end()).size(),
                  candidates.size());
    }
}

TEST(DiscoveryCandidates, SmartWithFiveNeighboursTwoInsideTheRanges) {
    // .12 and .101 lie inside the fixed ranges, so 5 + 138 addresses.
    const Ips arp = {"192.168.1.77", "192.168.1.12", "192.168.1.240", "192.168.1.101",
                     "192.168.1.90"};
    testing::internal::CaptureStdout();
    const auto candidates = TapoDiscovery::candidates_for("smart", "192.168.1", arp);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(candidates.size(), 143u);
    // Neighbours come first and keep the order of the table. Those outside the fixed ranges, such
    // as .240, are kept as well.
    EXPECT_EQ(Ips(candidates.begin(), candidates.begin() + 5), arp);
    EXPECT_EQ(candidates[5], "192.168.1.10");
    const auto count = [&](const char* ip) {
        return std::count(candidates.begin(), candidates.end(), ip);
    };
    // An address that is both a neighbour and part of a range must appear once, at its place among
    // the neighbours.
    EXPECT_EQ(count("192.168.1.12"), 1);
    EXPECT_EQ(count("192.168.1.101"), 1);
    // These two hosts lie outside the fixed ranges and are not neighbours either, so they must be
    // missing although the list runs from .10 up to .229.
    EXPECT_EQ(count("192.168.1.70"), 0);
    EXPECT_EQ(count("192.168.1.230"), 0);
}

TEST_F(Discovery, NetworkBaseFromTheRouteOrTheFallback) {
    struct Case {
        const char* probe;
        const char* base;
        const char* logged;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0", "info - Network base: 127.0.0"},
        {"not-an-address", "192.168.0", "error - Failed to get network base: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.probe);
        // With no base configured, `get_network_base()` has to work it out from the route to the
        // probe address.
        settings_.network_base.reset();
        // The loopback address gives 127.0.0 on any host without needing a real network. Text that
        // is not an address makes the lookup fail, and the result is then the fallback 192.168.0
        // together with an error in the log.
        settings_.route_probe_address = c.probe;
        EXPECT_EQ(make().get_network_base(), c.base);
        // Only the last record and its beginning are compared: both cases log into the same sink,
        // and the end of the error message depends on the system.
        EXPECT_THAT(log().back(), testing::StartsWith(c.logged));
    }
}

TEST_F(Discovery, NeighbourTableReadOutcomes) {
    struct Case {
        const char* what;
        NeighbourTableSource source;
        Ips ips;
        std::vector<std::string> logged;
    };
    // In the first case only .11 remains: .12 is a static entry, and .1 is left out although it is
    // dynamic. In the second the text holds a usable entry, but the non-zero code makes the whole
    // read count as failed. In the third the source throws, which must end in an empty list and a
    // log record rather than reach the caller.
    const Case cases[] = {
        {"arp -a text",
         [] {
             return NeighbourTableRead{NeighbourTableRead::Format::arp_a,
                                       0,
                                       "  192.168.1.11   50-91-e3-00-11-22   dynamic\n"
                                       "  192.168.1.1    50-91-e3-00-11-23   dynamic\n"
                                       "  192.168.1.12   50-91-e3-00-11-24   static\n",
                                       {}};
         },
         {"192.168.1.11"},
         {"info - Reading ARP table...", "info - Found 1 IPs in ARP table"}},
        {"command failed",
         [] {
             return NeighbourTableRead{NeighbourTableRead::Format::arp_a, 1,
                                       "192.168.1.11 50-91-e3-00-11-22 dynamic",
                                       "No ARP Entries Found."};
         },
         {},
         {"info - Reading ARP table...", "error - ARP command failed: No ARP Entries Found."}},
        {"cannot run",
         []() -> NeighbourTableRead {
             throw std::runtime_error("arp -a took longer than 5000 ms");
         },
         {},
         {"info - Reading ARP table...",
          "error - ARP table error: arp -a took longer than 5000 ms"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new sink for each case lets the whole log be compared with exactly the expected
        // records. `previous_` is left alone, so `TearDown()` still restores the logger that was
        // active before the test.
        sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200);
        sink_->set_formatter(plain_formatter());
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink_));
        settings_.neighbour_table = c.source;
        EXPECT_EQ(make().get_arp_table_ips(), c.ips);
        EXPECT_EQ(log(), c.logged);
    }
}

// `type` names the family that answered; kind and colour are what the device reports.
TEST_F(Discovery, FamiliesTriedInOrderTheFirstAnsweringOneNamesTheTypeTheDeviceItsKind) {
    using tapo::Family;
    struct Case {
        const char* what;
        Family first_answering;
        const char* model;
        const char* type;
        bool supports_color;
        const char* device_type;
    };
    // The cases mix family and model on purpose. A P110 answering through L530 gets type "L530"
    // but kind "plug", and an L630 answering only through P110 gets type "P110" but stays a colour
    // bulb. The lower-case "p100" shows that recognising a plug must not depend on letter case.
    const Case cases[] = {
        {"colour bulb", Family::L530, "L530", "L530", true, "bulb"},
        {"plug through the L530 family", Family::L530, "P110", "L530", false, "plug"},
        {"lower-case plug model", Family::L530, "p100", "L530", false, "plug"},
        {"L630 bulb", Family::L630, "L630", "L630", true, "bulb"},
        {"colour bulb answering only as L510", Family::L510, "L530", "L510", true, "bulb"},
        {"dimmable bulb through the L530 family", Family::L530, "L510", "L530", false, "bulb"},
        {"plug answering only as P110", Family::P110, "P110", "P110", false, "plug"},
        {"dimmable bulb answering only as P100", Family::P100, "L510", "P100", false, "bulb"},
        {"colour bulb answering only as P110", Family::P110, "L630", "P110", true, "bulb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts without the scripts and recorded calls of the case before, so that the last call
        // examined below belongs to this case.
        client_ = std::make_shared<ScriptedClient>();
        place("192.168.0.40", c.first_answering, c.model, "Salon");
        auto discovery = make();
        const auto found = run(io_, discovery.verify_tapo_device("192.168.0.40"));
        ASSERT_TRUE(found);
        EXPECT_EQ(found->type, c.type);
        EXPECT_EQ(found->model, c.model);
        EXPECT_EQ(found->nickname, "Salon");
        EXPECT_EQ(found->supports_color, c.supports_color);
        EXPECT_EQ(found->device_type, c.device_type);
        EXPECT_TRUE(found->device_on);
        // The last call went to the first family that answered, so the check stopped there,
        // although `place()` has the later families answer too.
        EXPECT_EQ(client_->calls_to("192.168.0.40").back().family, c.first_answering);
    }
}

// Takes one address through all five families, each failing at a different point: a malformed
// handle, an information request that hangs, a device error on the handle, a failing information
// request, and a handle that comes too late. Each failure must lead on to the next family, and the
// last one to an empty result.
TEST_F(Discovery, EveryFamilyFailingInEveryWayGivesNothing) {
    using tapo::Family;
    // The two limits differ so that the total time shows which of them ran out: L630 uses up 100
    // ms waiting for information and P100 uses up 150 ms waiting for its handle, 250 ms together.
    settings_.handle_timeout = 150ms;
    settings_.info_timeout = 100ms;
    const auto info = scripted_info("L530", "x");
    const auto odd = ScriptedStep::fail_as(tapo::Error::Kind::malformed);
    client_->script("192.168.0.7", Family::L530, {odd, ScriptedStep::answer(), info});
    client_->script("192.168.0.7", Family::L630,
                    {ScriptedStep::answer(), ScriptedStep::hang(), info});
    client_->script(
        "192.168.0.7", Family::L510,
        {ScriptedStep::fail_as(tapo::Error::Kind::device_error), ScriptedStep::answer(), info});
    client_->script("192.168.0.7", Family::P110,
                    {ScriptedStep::answer(), ScriptedStep::fail(), info});
    client_->script("192.168.0.7", Family::P100,
                    {ScriptedStep::answer(1000ms), ScriptedStep::answer(), info});
    auto discovery = make();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(run(io_, discovery.verify_tapo_device("192.168.0.7")));
    const auto took = std::chrono::steady_clock::now() - started;
    // One information limit and one handle limit; failures cost nothing, and nothing waits
    // for the slow P100 second.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 410ms);
    // Records each call as family and operation. A family whose handle failed has no
    // "get_device_info" entry, which shows that information is requested only after a handle was
    // obtained.
    std::vector<std::string> steps;
    for (const auto& call : client_->calls()) {
        steps.push_back(std::string(tapo::to_string(call.family)) + " " + call.operation);
    }
    EXPECT_THAT(steps,
                ElementsAre("L530 device", "L630 device", "L630 get_device_info", "L510 device",
                            "P110 device", "P110 get_device_info", "P100 device"));
    EXPECT_EQ(client_->pending(), 0); // the losers of each race were cancelled
}

// Every family's handle speaks to any device: an address that stays silent, refuses, or wants a
// login it may not have is asked once, and costs at most one handle limit.
TEST_F(Discovery, AnAddressThatDoesNotAnswerIsAskedOnce) {
    using tapo::Family;
    settings_.handle_timeout = 150ms;
    struct Case {
        const char* what;
        ScriptedStep first;
        std::chrono::milliseconds at_most;
    };
    // Only the silent address may use up the 150 ms limit. The bound of 100 ms for the other two
    // lies below that limit, so the test fails if a refusal is waited out instead of ending the
    // check at once.
    const Case cases[] = {
        {"silent", ScriptedStep::hang(), 300ms},
        {"refusing", ScriptedStep::fail("connection refused"), 100ms},
        {"wanting the legacy login", ScriptedStep::fail_as(tapo::Error::Kind::legacy_refused),
         100ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        client_ = std::make_shared<ScriptedClient>();
        for (auto family : {Family::L530, Family::L630, Family::L510, Family::P110, Family::P100}) {
            // The later families would all answer with a lamp. An empty result therefore proves
            // that they were not asked, rather than that they failed as well.
            const auto handle = family == Family::L530 ? c.first : ScriptedStep::answer();
            client_->script("192.168.0.9", family,
                            {handle, ScriptedStep::answer(), reported_info("L530", "Lamp")});
        }
        auto discovery = make();
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(run(io_, discovery.verify_tapo_device("192.168.0.9")));
        EXPECT_LT(std::chrono::steady_clock::now() - started, c.at_most);
        EXPECT_EQ(client_->calls().size(), 1u);
    }
}

TEST_F(Discovery, InformationLimitStaysFixedWhateverTheHandleLimit) {
    // L530 hands out its handle at once but needs 150 ms for the information, three times this
    // limit. It must be given up in favour of L630 even though the call below allows 5000 ms for
    // the handle; if that value also stretched the information limit, the type would be "L530".
    settings_.info_timeout = 50ms;
    client_->script(
        "192.168.0.8", tapo::Family::L530,
        {ScriptedStep::answer(), ScriptedStep::answer(150ms), scripted_info("L530", "Slow")});
    client_->script(
        "192.168.0.8", tapo::Family::L630,
        {ScriptedStep::answer(), ScriptedStep::answer(), scripted_info("L530", "Slow")});
    auto discovery = make();
    const auto found = run(io_, discovery.verify_tapo_device("192.168.0.8", 5000ms));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->type, "L630");
}

// A sweep reports once before each batch of 15 and once at the end. 254 addresses make 16 full
// batches and a last one of 14, so 17 reports plus "Complete" give 18.
TEST_F(Discovery, ProgressOverAFullSweep) {
    std::vector<Report> reports;
    testing::internal::CaptureStdout();
    discover("smart", &reports); // fewer than 3 neighbours: the full sweep
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(reports.size(), 18u);
    for (int batch = 0; batch < 17; ++batch) {
        const auto& r = reports[static_cast<std::size_t>(batch)];
        // `current` counts the addresses already finished, and the status names the first address
        // of the batch about to start. The second report thus says 15 of 254, or 5.905 %, and
        // names host 16.
        EXPECT_EQ(r.current, batch * 15);
        EXPECT_EQ(r.total, 254);
        EXPECT_DOUBLE_EQ(r.percentage, batch * 15 / 254.0 * 100.0);
        EXPECT_EQ(r.status, "Testing 192.168.0." + std::to_string(batch * 15 + 1) + "...");
    }
    EXPECT_NEAR(reports[1].percentage, 5.905, 0.001);
    EXPECT_NEAR(reports[16].percentage, 94.488, 0.001);
    EXPECT_EQ(reports.back().current, 254);
    EXPECT_EQ(reports.back().total, 254);
    EXPECT_EQ(reports.back().percentage, 100.0);
    EXPECT_EQ(reports.back().status, "Complete");
}

TEST_F(Discovery, FifteenChecksRunAtTheSameTimeAndBatchesDoNot) {
    settings_.handle_timeout = 80ms;
    settings_.info_timeout = 80ms;
    // Three neighbours are just enough to keep "smart" off the whole network. All three lie below
    // .10 and so outside the fixed ranges, which gives 3 + 140 = 143 candidates.
    settings_.neighbour_table = fixed_table({"192.168.0.5", "192.168.0.6", "192.168.0.7"});
    for (int host = 1; host <= 254; ++host) {
        for (auto family : {tapo::Family::L530, tapo::Family::L630, tapo::Family::L510,
                            tapo::Family::P110, tapo::Family::P100}) {
            // With the first family hanging, each check lasts exactly one handle limit. That keeps
            // a batch pending long enough to be counted and makes the total time predictable.
            client_->script("192.168.0." + std::to_string(host), family,
                            {ScriptedStep::hang(), ScriptedStep::answer(), {}});
        }
    }
    // Samples the number of checks under way while the scan runs on the same loop.
    std::atomic<bool> done{false};
    int most = 0;
    // The coroutine reaches its captures through the lambda object, so `sampler` must stay alive
    // until it ends. Being a local of the test, it does, as does `scan` below. It looks every 5
    // ms, many times within the 80 ms of one batch.
    auto sampler = [&]() -> asio::awaitable<void> {
        asio::steady_timer tick(io_);
        while (!done) {
            most = std::max(most, client_->pending());
            tick.expires_after(5ms);
            co_await tick.async_wait(asio::use_awaitable);
        }
    };
    asio::co_spawn(io_, sampler(), asio::detached);
    auto discovery = make();
    auto scan = [&]() -> asio::awaitable<std::vector<DiscoveredDevice>> {
        auto found = co_await discovery.discover_devices("smart");
        // Lets the sampler leave its loop. It would otherwise keep setting its timer, the loop
        // would still have work, and `run()` would not return.
        done = true;
        co_return found;
    };
    testing::internal::CaptureStdout();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(run(io_, scan()).empty());
    const auto took = std::chrono::steady_clock::now() - started;
    testing::internal::GetCapturedStdout();
    // 143 candidates in 10 batches; a silent address is asked once, so a batch costs one limit.
    EXPECT_EQ(most, 15);
    EXPECT_GE(took, 10 * 80ms);
    EXPECT_LT(took, 10 * 80ms + 1000ms);
    EXPECT_EQ(client_->calls().size(), 143u);
}

TEST_F(Discovery, FullScanTranscriptAndTheSecondLookAddsNothingTwice) {
    place("192.168.0.11", tapo::Family::L530, "L530", "Salon");
    place("192.168.0.21", tapo::Family::L530, "P110", "Kettle");
    place("192.168.7.30", tapo::Family::L510, "L510", "Hall"); // another subnet, seen only by ARP
    int reads = 0;
    // The first read finds an empty table and later reads a filled one, as if the sweep had
    // populated it. The list holds a device already found, a new one listed twice and an address
    // without a device, so the second look must add exactly one. The trailing `()` calls the
    // source built on the spot, because a read result is wanted here and not another source.
    settings_.neighbour_table = [&reads] {
        return fixed_table(
            reads++ == 0 ? Ips{}
                         : Ips{"192.168.0.21", "192.168.7.30", "192.168.7.30", "192.168.0.99"})();
    };
    std::vector<Report> reports;
    testing::internal::CaptureStdout();
    const auto found = discover("full", &reports);
    const auto printed = lines_of(testing::internal::GetCapturedStdout());
    // An ASSERT protects the indexing that follows. Devices from the sweep come first, in the
    // order of their addresses, and the find of the second look is appended.
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].ip, "192.168.0.11");
    EXPECT_EQ(found[1].ip, "192.168.0.21");
    EXPECT_EQ(found[2].ip, "192.168.7.30");
    EXPECT_THAT(
        printed,
        ElementsAre("🔍 LUMORA Discovery - Mode: full", std::string(40, '='),
                    "📋 ARP table: Empty - will use full subnet scan", "🎯 Testing 254 IPs...",
                    "  ✅ Salon (L530) at 192.168.0.11", "  ✅ Kettle (P110) at 192.168.0.21", "",
                    "🔄 Full scan complete, now checking populated ARP table...",
                    "📋 Fresh ARP table: 3 IPs", "🎯 Testing 3 ARP IPs with fast timeout...",
                    "  ✅ Hall (L510) at 192.168.7.30", "📋 ARP scan found 1 additional devices", "",
                    "📱 Discovery complete: 3 devices found"));
    // The 18 reports of the sweep are followed by two for the second look. These count the look as
    // a single step, 0 of 1 and then 1 of 1, even though it tests three addresses.
    ASSERT_EQ(reports.size(), 20u);
    EXPECT_EQ(reports[17].status, "Complete");
    EXPECT_EQ(reports[18].current, 0);
    EXPECT_EQ(reports[18].total, 1);
    EXPECT_EQ(reports[18].percentage, 0.0);
    EXPECT_EQ(reports[18].status, "Checking populated ARP table...");
    EXPECT_EQ(reports[19].current, 1);
    EXPECT_EQ(reports[19].percentage, 100.0);
    EXPECT_EQ(reports[19].status, "ARP scan complete - 1 additional found");
}

// The neighbour table is still empty after the sweep. The second look is announced all the same,
// but then ends without a table line, a test of addresses or a closing report, so its announcement
// remains the last report.
TEST_F(Discovery, FullScanWithAnEmptySecondLookReportsNoMore) {
    std::vector<Report> reports;
    testing::internal::CaptureStdout();
    discover("full", &reports);
    const auto printed = lines_of(testing::internal::GetCapturedStdout());
    EXPECT_EQ(reports.back().status, "Checking populated ARP table...");
    EXPECT_THAT(printed, testing::Not(testing::Contains(HasSubstr("Fresh ARP table"))));
    EXPECT_EQ(printed.back(), "📱 Discovery complete: 0 devices found");
}

TEST_F(Discovery, QuickWithNeighboursChecksOnlyThem) {
    // Of the three entries only .31 remains, once: the duplicate is merged and .1 is left out.
    // Since one neighbour is known, the fallback range of "quick" must not be used.
    settings_.neighbour_table = fixed_table({"192.168.0.31", "192.168.0.1", "192.168.0.31"});
    place("192.168.0.31", tapo::Family::L530, "L530", "Desk");
    testing::internal::CaptureStdout();
    const auto found = discover("quick");
    const auto printed = lines_of(testing::internal::GetCapturedStdout());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_THAT(printed, ElementsAre("🔍 LUMORA Discovery - Mode: quick", std::string(40, '='),
                                     "📋 ARP table: 1 active IPs", "🎯 Testing 1 IPs...",
                                     "  ✅ Desk (L530) at 192.168.0.31", "",
                                     "📱 Discovery complete: 1 devices found"));
}

// An unknown mode prints its own banner and then starts over as "smart", which prints banner and
// table line again. Only one sweep follows, hence the same 18 reports as for a plain "smart" scan.
TEST_F(Discovery, UnknownModeRunsAsSmartWithTheBannerTwice) {
    testing::internal::CaptureStdout();
    std::vector<Report> reports;
    discover("thorough", &reports);
    const auto printed = lines_of(testing::internal::GetCapturedStdout());
    // Guarantees that the first seven lines can be copied out below without running past the end.
    ASSERT_GE(printed.size(), 8u);
    EXPECT_THAT(
        std::vector<std::string>(printed.begin(), printed.begin() + 7),
        ElementsAre("🔍 LUMORA Discovery - Mode: thorough", std::string(40, '='),
                    "📋 ARP table: Empty - will use full subnet scan",
                    "🔍 LUMORA Discovery - Mode: smart", std::string(40, '='),
                    "📋 ARP table: Empty - will use full subnet scan",
                    "⚠️ ARP table empty/insufficient, switching to full subnet scan..."));
    EXPECT_EQ(reports.size(), 18u);
}

TEST_F(Discovery, AnErrorFromTheProgressCallbackEndsTheScan) {
    auto discovery = make();
    int calls = 0;
    ProgressCallback callback = [&calls](int current, int, double, const std::string&) {
        ++calls;
        // The callback is told 0, 15 and then 30, so it throws on the third call, before the third
        // batch. Two batches of 15 have been checked by then, which accounts for the 30 client
        // calls expected at the end.
        if (current == 30) {
            throw std::runtime_error("window closed");
        }
    };
    testing::internal::CaptureStdout();
    // The exception leaves the scan coroutine, is stored in the future and comes out of `run()`.
    // The inner handler checks its message and throws it again, because `EXPECT_THROW` can only
    // judge what leaves the block.
    EXPECT_THROW(
        {
            try {
                run(io_, discovery.discover_devices("full", callback));
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "window closed");
                throw;
            }
        },
        std::runtime_error);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(client_->calls().size(), 30u); // the third batch never started
}

TEST_F(Discovery, SingleAddressCheck) {
    // The device needs 100 ms for its handle, between the 10 ms of a sweep and the 300 ms of a
    // single check. It can only be found if `test_single_ip()` uses its own limit.
    settings_.handle_timeout = 10ms;
    settings_.single_ip_handle_timeout = 300ms;
    // Answers only after the sweep's limit but within the single check's.
    client_->script(
        "192.168.0.44", tapo::Family::L530,
        {ScriptedStep::answer(100ms), ScriptedStep::answer(), scripted_info("L530", "Lamba")});
    struct Case {
        const char* ip;
        bool found;
        std::vector<std::string> printed;
    };
    const Case cases[] = {
        {"192.168.0.44", true, {"🎯 Testing 192.168.0.44...", "✅ Found: Lamba (L530)"}},
        {"192.168.0.45", false, {"🎯 Testing 192.168.0.45...", "❌ No Tapo device at 192.168.0.45"}},
    };
    for (const auto& c : cases) {
        auto discovery = make();
        testing::internal::CaptureStdout();
        const auto device = run(io_, discovery.test_single_ip(c.ip));
        EXPECT_EQ(lines_of(testing::internal::GetCapturedStdout()), c.printed);
        EXPECT_EQ(device.has_value(), c.found) << c.ip;
    }
}

TEST_F(Discovery, CredentialsNeverPrintedOrLogged) {
    place("192.168.0.11", tapo::Family::L530, "L530", "Salon");
    settings_.neighbour_table = fixed_table({"192.168.0.11"});
    testing::internal::CaptureStdout();
    // The two modes together cover the sweep, the second look at the neighbours and the quick
    // check, each with a device that answers, so the lines about finds are examined too.
    discover("full");
    discover("quick");
    const auto printed = testing::internal::GetCapturedStdout();
    for (const auto& text : {printed, testing::PrintToString(log())}) {
        // Both texts must stay the same as those passed in `make()`; if only one side were
        // changed, these checks would pass without testing anything.
        EXPECT_THAT(text, testing::Not(HasSubstr("user@example.com")));
        EXPECT_THAT(text, testing::Not(HasSubstr("secret-pass")));
    }
}

// Fills the record by position, so the values must follow the order in which `DiscoveredDevice`
// declares its fields. The empty optional is the hardware id, which the saved file shows as null.
DiscoveredDevice saved_record(std::string ip, std::string nickname) {
    return {ip,           "L530", std::move(nickname), "L530",
            true,         false,  "50-91-E3-00-00-01", "80A1",
            std::nullopt, "bulb"};
}

// Reads the file byte for byte, without translating line ends, so that it can be compared exactly.
// A file that cannot be opened gives an empty string.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST_F(Discovery, RecordsAreSavedInTheFileFormByAddress) {
    // The process id in the name keeps test runs going on at the same time out of each other's
    // folder.
    const auto folder =
        std::filesystem::temp_directory_path() / ("lumora-disc-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto path = folder / "saved_devices.json";
    struct Case {
        const char* what;
        const char* before; // nullptr: no file
        std::vector<DiscoveredDevice> records;
        bool written;
        const char* after; // nullptr: the file is as before
    };
    // With no records the call returns false and leaves the file as it was. In the second case a
    // bare list becomes an object with "devices": .11 is replaced where it stood, .12 keeps just
    // the fields it had, and .13 goes to the end. The expected text also fixes the key order, the
    // indent of two, unescaped UTF-8 and the missing newline at the end.
    const Case cases[] = {
        {"nothing to save", R"({"devices": []})", {}, false, nullptr},
        {"bare list: replaced in place, new appended",
         R"([{"ip": "192.168.0.11", "nickname": "Old"}, {"ip": "192.168.0.12", "nickname": "Keep"}])",
         {saved_record("192.168.0.11", "Salon"), saved_record("192.168.0.13", "Çalışma")},
         true,
         R"({
  "devices": [
    {
      "ip": "192.168.0.11",
      "model": "L530",
      "nickname": "Salon",
      "type": "L530",
      "supports_color": true,
      "device_on": false,
      "mac": "50-91-E3-00-00-01",
      "device_id": "80A1",
      "hw_id": null,
      "device_type": "bulb"
    },
    {
      "ip": "192.168.0.12",
      "nickname": "Keep"
    },
    {
      "ip": "192.168.0.13",
      "model": "L530",
      "nickname": "Çalışma",
      "type": "L530",
      "supports_color": true,
      "device_on": false,
      "mac": "50-91-E3-00-00-01",
      "device_id": "80A1",
      "hw_id": null,
      "device_type": "bulb"
    }
  ]
})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(path);
        if (c.before != nullptr) {
            // The temporary stream is closed at the end of this statement, so the content is on
            // disk before `save_devices()` reads it.
            std::ofstream(path, std::ios::binary) << c.before;
        }
        testing::internal::CaptureStdout();
        const bool written = make().save_devices(c.records, path.string());
        const auto printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(read_text(path), c.after ? c.after : c.before);
        EXPECT_EQ(printed, written ? "💾 Saved " + std::to_string(c.records.size()) +
                                         " devices to " + path.string() + "\n"
                                   : "❌ No devices to save\n");
    }
    // A folder that cannot exist: a plain file stands in its place.
    std::ofstream(folder / "plain-file") << "x";
    testing::internal::CaptureStdout();
    // A failed write must show up as a false result and a printed message, not as an exception.
    // Only the start of the message is compared, because the rest depends on the system.
    EXPECT_FALSE(make().save_devices({saved_record("192.168.0.11", "x")},
                                     (folder / "plain-file" / "s.json").string()));
    EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::StartsWith("❌ Save error: "));
    std::filesystem::remove_all(folder);
}

// Every step of a scan reads as a sentence wherever it is shown; only the sweep counts.
TEST(ProgressText, EachStepReadsNaturally) {
    const struct {
        int current, total;
        const char* status;
        const char* shown;
    } table[] = {
        {0, 1, "Listening for devices...", "Listening for devices..."},
        {3, 254, "Testing 192.168.0.5...", "Testing 192.168.0.5... (3/254)"},
        {254, 254, "Complete", "Scan complete"},
        {0, 1, "Checking populated ARP table...", "Checking populated ARP table..."},
        {1, 1, "ARP scan complete - 2 additional found", "ARP scan complete - 2 additional found"},
    };
    for (const auto& row : table)
        EXPECT_EQ(progress_text(row.current, row.total, row.status), row.shown) << row.status;
}

} // namespace
} // namespace lumora
