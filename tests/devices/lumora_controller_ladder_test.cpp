// The family ladders of both initialisations, driven through the scripted client: these are the
// branches in which one family fails while another answers, which a real device never does.
#include "devices/controller_test_support.hpp"
#include "support/scripted_client.hpp"

#include <chrono>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>

namespace lumora::test {
namespace {

using namespace std::chrono_literals;
using tapo::Family;
using testing::HasSubstr;

// The only configured address in this suite's fixture, so one ladder runs per test and generated
// names end in 1.
const std::string ip = "127.0.0.2";

// Scaled-down limits: long enough for an immediate answer on a loaded machine, short enough
// for a table of hangs.
ControllerTimeouts scaled_limits() {
    // Each pair holds two limits of one rung: one for getting the handle, one for reading the
    // information. The limits not set here keep their defaults.
    ControllerTimeouts limits;
    limits.first = {300ms, 200ms};
    limits.fallback = {200ms, 100ms};
    limits.with_map = {200ms, 150ms};
    return limits;
}

// The information a device of that model reports: colour bulbs report hue and saturation.
FamilyScript answers(const std::string& model, const std::string& nickname) {
    auto info = scripted_info(model, nickname);
    if (model == "L530" || model == "L630") {
        info.hue = 0;
        info.saturation = 100;
    }
    // The three parts are the step for the handle, the step for the information, and the
    // information handed over when both answer.
    return {ScriptedStep::answer(), ScriptedStep::answer(), info};
}
// The handle itself is refused, so the second step is never reached and the information stays
// empty.
FamilyScript fails(const std::string& error) {
    return {ScriptedStep::fail(error), ScriptedStep::answer(), {}};
}
// The attempt can end only through the handle limit. The answering second step shows that the hang
// before it is what decides.
FamilyScript hangs_on_handle() {
    return {ScriptedStep::hang(), ScriptedStep::answer(), {}};
}
// The handle is obtained and only the information hangs, so the other limit of the rung is the one
// that runs out.
FamilyScript hangs_on_info() {
    return {ScriptedStep::answer(), ScriptedStep::hang(), {}};
}
// An error after a successful handle. The ladder has to treat it like a refused handle and go on
// to the next family.
FamilyScript info_fails(const std::string& error) {
    return {ScriptedStep::answer(), ScriptedStep::fail(error), {}};
}

// The family that answered and the model reported are kept apart because they may differ: a P110
// reached through L530 has handle_family L530 but model "P110" and type "plug".
struct ExpectedEntry {
    Family handle_family;
    std::string model;
    std::string friendly_name;
    std::string device_type;
    bool supports_color;
};

// One scenario: what each family does, and what the controller must then try, print and keep. The
// same type feeds both initialisations, whose ladders differ after the first error.
struct LadderCase {
    std::string name;
    std::map<Family, FamilyScript> scripts; // unscripted families fail at once
    // The exact sequence of handle requests. One family too many fails the case just as one too
    // few does.
    std::vector<Family> families_tried;
    std::vector<std::string> lines; // in this order, among the printed lines
    // Without a value the address must be missing from the table, and the summary line must count
    // 0 devices.
    std::optional<ExpectedEntry> entry;
};

// One controller over one scripted address. The members are declared so that the controller is
// destroyed first, while its client and configuration directory still exist.
class LadderFixture {
public:
    explicit LadderFixture(const LadderCase& c) : client(std::make_shared<ScriptedClient>()) {
        // No names are configured, so the controller has to make one from the reported kind and
        // the position: "Ampül 1" for a bulb, "Fiş 1" for a plug.
        dir.write({ip}, {});
        dir.store_account();
        for (const auto& [family, script] : c.scripts) {
            // The scripts are in place before the controller exists, so no call can meet a family
            // that is still unscripted by accident.
            client->script(ip, family, script);
        }
        ControllerOptions options;
        options.timeouts = scaled_limits();
        // The controller gets the fixture's own client whatever the credentials, which is how the
        // tests can read its calls and pending work afterwards. The lambda holds this, so the
        // fixture must stay at the address where it was built.
        options.client_factory = [this](const std::string&, const std::string&) { return client; };
        // Scripted addresses have no device to wake; the ladders' costs stay their own.
        options.wake = [](std::string) -> boost::asio::awaitable<bool> { co_return false; };
        controller = std::make_unique<LumoraController>(dir.config_path(), options);
    }

    // Derives the path through the ladder from the client's call log. Only "device" calls count,
    // since each family tried asks for its handle once; counting the information calls too would
    // list an answering family twice.
    std::vector<Family> families_tried() const {
        std::vector<Family> families;
        for (const auto& call : client->calls()) {
            if (call.operation == "device") {
                families.push_back(call.family);
            }
        }
        return families;
    }

    // The checks common to both ladders, run after the initialisation has ended. The output is
    // passed in because the capture has to be closed first.
    void check(const LadderCase& c, const std::string& output) const {
        EXPECT_EQ(families_tried(), c.families_tried);
        // The search position only moves forward, so the expected lines must appear in order,
        // though others may stand between them.
        std::size_t from = 0;
        for (const auto& line : c.lines) {
            // The line break is part of the search, so a line must end where expected: "✅ Ampül 1
            // (Hall) - L510" does not match a printed "✅ Ampül 1 (Hall) - L510 (L510)".
            const auto at = output.find(line + "\n", from);
            EXPECT_NE(at, std::string::npos) << "missing line, in order: " << line << "\nin:\n"
                                             << output;
            // After a missing line the position stays put, so one absence is reported once and the
            // later lines are still looked for.
            from = at == std::string::npos ? from : at + line.size();
        }
        // A hung step never finishes by itself. Zero here means the limit that won the race also
        // cancelled the call it was racing.
        EXPECT_EQ(client->pending(), 0) << "a losing attempt was left running";
        const auto entries = controller->devices();
        if (!c.entry) {
            EXPECT_TRUE(entries.empty());
            return;
        }
        // This must be fatal: front() on an empty vector is undefined, so the function has to
        // return here when nothing connected.
        ASSERT_EQ(entries.size(), 1u);
        const auto& entry = entries.front();
        EXPECT_EQ(entry.ip, ip);
        // The handle keeps the family that answered, while the fields below follow the reported
        // information. A mix-up shows in the cases where the two differ.
        EXPECT_EQ(entry.device->family(), c.entry->handle_family);
        EXPECT_EQ(entry.model, c.entry->model);
        EXPECT_EQ(entry.friendly_name, c.entry->friendly_name);
        EXPECT_EQ(entry.device_type, c.entry->device_type);
        EXPECT_EQ(entry.supports_color, c.entry->supports_color);
        EXPECT_THAT(output, testing::Not(HasSubstr(test_username)));
        EXPECT_THAT(output, testing::Not(HasSubstr(test_password)));
    }

    ConfigDir dir;
    std::shared_ptr<ScriptedClient> client;
    std::unique_ptr<LumoraController> controller;
};

// Becomes part of the test's name, so each case name must be unique within its suite and made of
// letters, digits or underscores, as GoogleTest demands.
std::string case_name(const testing::TestParamInfo<LadderCase>& info) {
    return info.param.name;
}

// --- initialize: an L530 time-out ends the attempt (a handle of any family reaches a device
// that is there), an L530 error leads only to L510. The entry is what the device reports.

class InitializeLadder : public testing::TestWithParam<LadderCase> {};

// Runs one case through the initialisation without a map. The shared check then compares the
// families, lines and entry.
TEST_P(InitializeLadder, TriesFamiliesPrintsLinesAndMakesEntry) {
    const LadderCase& c = GetParam();
    LadderFixture fixture(c);
    testing::internal::CaptureStdout();
    const bool result = run_to_end(fixture.controller->initialize());
    const std::string output = testing::internal::GetCapturedStdout();
    // True is expected even in the cases that end without an entry: a device that cannot be
    // reached does not make the initialisation fail.
    EXPECT_TRUE(result);
    EXPECT_THAT(output, HasSubstr("🔄 1 cihaza bağlanılmaya çalışılıyor...\n"));
    EXPECT_THAT(output,
                HasSubstr("📊 Toplam " + std::to_string(c.entry ? 1 : 0) + " cihaz bağlandı\n"));
    fixture.check(c, output);
}

// The nickname a device reports, such as "Desk", appears only in the printed line. The entry's
// name is the generated one.
const ExpectedEntry colour_bulb{Family::L530, "L530", "Ampül 1", "bulb", true};
const ExpectedEntry plain_bulb{Family::L510, "L510", "Ampül 1", "bulb", false};

// Scripts nicknamed "never asked" would answer if they were tried, so a ladder that goes too far
// shows up twice: as an extra family and as an entry where none is expected. In the give-up case
// after e1 and e2, the P110 script would have connected.
INSTANTIATE_TEST_SUITE_P(
    Cases, InitializeLadder,
    testing::Values(
        LadderCase{"AnswersAsL530",
                   {{Family::L530, answers("L530", "Desk")}},
                   {Family::L530},
                   {"✅ Ampül 1 (Desk) - L530"},
                   colour_bulb},
        LadderCase{"PlugAnswersThroughL530",
                   {{Family::L530, answers("P110", "Heater")}},
                   {Family::L530},
                   {"✅ Fiş 1 (Heater) - P110"},
                   ExpectedEntry{Family::L530, "P110", "Fiş 1", "plug", false}},
        LadderCase{"L530ErrorThenOnlyL510Answers",
                   {{Family::L530, fails("unsupported")}, {Family::L510, answers("L510", "Hall")}},
                   {Family::L530, Family::L510},
                   {"❌ 127.0.0.2 L530 hatası: unsupported", "✅ Ampül 1 (Hall) - L510"},
                   plain_bulb},
        LadderCase{"L530ErrorThenL510ErrorGivesUpWithoutPlugs",
                   {{Family::L530, fails("e1")},
                    {Family::L510, fails("e2")},
                    {Family::P110, answers("P110", "never asked")}},
                   {Family::L530, Family::L510},
                   {"❌ 127.0.0.2 L530 hatası: e1", "❌ 127.0.0.2 bağlanamadı: e2"},
                   std::nullopt},
        LadderCase{
            "L530InfoErrorCountsAsError",
            {{Family::L530, info_fails("bad answer")}, {Family::L510, answers("L510", "Hall")}},
            {Family::L530, Family::L510},
            {"❌ 127.0.0.2 L530 hatası: bad answer", "✅ Ampül 1 (Hall) - L510"},
            plain_bulb},
        // The family that answers is no evidence of kind: an L530 reached through the L510
        // family is still a colour bulb, a plug reached through it still a plug.
        LadderCase{"ColourBulbThroughL510",
                   {{Family::L530, fails("busy")}, {Family::L510, answers("L530", "Desk")}},
                   {Family::L530, Family::L510},
                   {"✅ Ampül 1 (Desk) - L530"},
                   ExpectedEntry{Family::L510, "L530", "Ampül 1", "bulb", true}},
        LadderCase{"PlugThroughL510",
                   {{Family::L530, fails("busy")}, {Family::L510, answers("P100", "Kettle")}},
                   {Family::L530, Family::L510},
                   {"✅ Fiş 1 (Kettle) - P100"},
                   ExpectedEntry{Family::L510, "P100", "Fiş 1", "plug", false}},
        LadderCase{"DimmableBulbThroughL530HasNoColour",
                   {{Family::L530, answers("L510", "Hall")}},
                   {Family::L530},
                   {"✅ Ampül 1 (Hall) - L510"},
                   ExpectedEntry{Family::L530, "L510", "Ampül 1", "bulb", false}},
        // A silent bulb never falls through to the plug families and becomes "Fiş 1".
        LadderCase{"L530HandleTimeOutGivesUp",
                   {{Family::L530, hangs_on_handle()},
                    {Family::L510, answers("L510", "never asked")},
                    {Family::P110, answers("P110", "never asked")}},
                   {Family::L530},
                   {"⏭️ 127.0.0.2 timeout - atlanıyor"},
                   std::nullopt},
        LadderCase{"L530InfoTimeOutGivesUp",
                   {{Family::L530, hangs_on_info()},
                    {Family::L510, answers("L510", "never asked")},
                    {Family::P100, answers("P100", "never asked")}},
                   {Family::L530},
                   {"⏭️ 127.0.0.2 timeout - atlanıyor"},
                   std::nullopt}),
    case_name);

// --- initialize_with_discovery: an L530 time-out ends the attempt, an L530 error leads
// through L510, P110 and P100.

class DiscoveryLadder : public testing::TestWithParam<LadderCase> {};

// Same course as the test without a map, but the address must first be marked online before its
// ladder starts.
TEST_P(DiscoveryLadder, TriesFamiliesPrintsLinesAndMakesEntry) {
    const LadderCase& c = GetParam();
    LadderFixture fixture(c);
    testing::internal::CaptureStdout();
    // The second address is in the map but not in the configuration. It is never connected, yet it
    // counts in the summary, whose total is the size of the map: "1/2" when the ladder succeeds,
    // "0/2" when it does not.
    const bool result = run_to_end(
        fixture.controller->initialize_with_discovery({{ip, true}, {"127.0.0.9", false}}));
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(result);
    EXPECT_THAT(output, HasSubstr("🔄 Discovery sonuçlarına göre cihazlara bağlanılıyor...\n"));
    EXPECT_THAT(output, HasSubstr("📊 " + std::to_string(c.entry ? 1 : 0) +
                                  "/2 cihaz bağlandı (discovery sonuçları kullanıldı)\n"));
    fixture.check(c, output);
}

// Here only a time-out of L530 is final. A time-out further down counts as an error: L510 hanging
// on its handle leads to P110, and P110 hanging on its information leads to P100. Entries found on
// a lower rung may print a suffix such as "(Wi-Fi Fiş)", but a colour bulb found through P100
// prints the plain "- L530" line.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiscoveryLadder,
    testing::Values(
        LadderCase{"AnswersAsL530",
                   {{Family::L530, answers("L530", "Desk")}},
                   {Family::L530},
                   {"✅ Ampül 1 (Desk) - L530"},
                   colour_bulb},
        LadderCase{"PlugAnswersThroughL530",
                   {{Family::L530, answers("P110", "Heater")}},
                   {Family::L530},
                   {"✅ Fiş 1 (Heater) - P110"},
                   ExpectedEntry{Family::L530, "P110", "Fiş 1", "plug", false}},
        LadderCase{"L530TimeOutEndsTheAttempt",
                   {{Family::L530, hangs_on_info()}, {Family::L510, answers("L510", "never")}},
                   {Family::L530},
                   {"⏱️ 127.0.0.2 timeout - discovery'de online gözüktü ama bağlanamadı"},
                   std::nullopt},
        LadderCase{"L530ErrorThenL510Answers",
                   {{Family::L530, fails("e1")}, {Family::L510, answers("L510", "Hall")}},
                   {Family::L530, Family::L510},
                   {"❌ 127.0.0.2 bağlantı hatası: e1", "✅ Ampül 1 (Hall) - L510 (L510)"},
                   plain_bulb},
        LadderCase{"L510TimeOutStillLeadsToPlugs",
                   {{Family::L530, fails("e1")},
                    {Family::L510, hangs_on_handle()},
                    {Family::P110, answers("P110", "Kettle")}},
                   {Family::L530, Family::L510, Family::P110},
                   {"❌ 127.0.0.2 bağlantı hatası: e1",
                    "❌ 127.0.0.2 L510 de başarısız: timeout, P serisi deneniyor...",
                    "✅ Fiş 1 (Kettle) - P110 (Wi-Fi Fiş)"},
                   ExpectedEntry{Family::P110, "P110", "Fiş 1", "plug", false}},
        // A bulb that only the last family reaches is still the bulb it reports.
        LadderCase{"ColourBulbThroughP100IsNoPlug",
                   {{Family::L530, fails("e1")},
                    {Family::L510, fails("e2")},
                    {Family::P110, fails("e3")},
                    {Family::P100, answers("L530", "Desk")}},
                   {Family::L530, Family::L510, Family::P110, Family::P100},
                   {"❌ 127.0.0.2 L510 de başarısız: e2, P serisi deneniyor...",
                    "✅ Ampül 1 (Desk) - L530"},
                   ExpectedEntry{Family::P100, "L530", "Ampül 1", "bulb", true}},
        LadderCase{"P110ErrorThenP100Answers",
                   {{Family::L530, fails("e1")},
                    {Family::L510, fails("e2")},
                    {Family::P110, hangs_on_info()},
                    {Family::P100, answers("P100", "Lamp plug")}},
                   {Family::L530, Family::L510, Family::P110, Family::P100},
                   {"❌ 127.0.0.2 L510 de başarısız: e2, P serisi deneniyor...",
                    "✅ Fiş 1 (Lamp plug) - P100 (Wi-Fi Fiş)"},
                   ExpectedEntry{Family::P100, "P100", "Fiş 1", "plug", false}},
        LadderCase{"NoFamilyFits",
                   {{Family::L530, fails("e1")},
                    {Family::L510, fails("e2")},
                    {Family::P110, fails("e3")},
                    {Family::P100, fails("e4")}},
                   {Family::L530, Family::L510, Family::P110, Family::P100},
                   {"❌ 127.0.0.2 bağlantı hatası: e1",
                    "❌ 127.0.0.2 L510 de başarısız: e2, P serisi deneniyor...",
                    "❌ 127.0.0.2 hiçbir cihaz türüne uymadı: e4"},
                   std::nullopt}),
    case_name);

// An address the map marks offline, or does not list at all, is skipped without a call.
TEST(DiscoveryMap, SkipsAddressesNotMarkedOnline) {
    // The three ways of not being online: listed as offline, absent while another address is
    // listed, and absent from an empty map.
    const std::vector<DiscoveryResults> maps = {{{ip, false}}, {{"127.0.0.3", true}}, {}};
    for (const auto& map : maps) {
        // The device would answer on the first family, so an empty call log proves that the map
        // alone stopped the attempt. A new fixture for each map starts with an empty log.
        LadderFixture fixture(
            LadderCase{"", {{Family::L530, answers("L530", "Desk")}}, {}, {}, {}});
        testing::internal::CaptureStdout();
        EXPECT_TRUE(run_to_end(fixture.controller->initialize_with_discovery(map)));
        const std::string output = testing::internal::GetCapturedStdout();
        EXPECT_THAT(output,
                    HasSubstr("⏭️ 127.0.0.2 offline (discovery sonucu) - atlanıyor\n"));
        // The total follows the map and not the configuration: the three passes expect "0/1",
        // "0/1" and "0/0".
        EXPECT_THAT(output, HasSubstr("📊 0/" + std::to_string(map.size()) + " cihaz bağlandı"));
        EXPECT_TRUE(fixture.client->calls().empty());
        EXPECT_TRUE(fixture.controller->devices().empty());
    }
}

// A limit is a race: the attempt that runs out costs its limit and no more, a silent address
// costs the first limit once, and a fast error does not wait for the timer.
TEST(LadderCost, SilentAddressCostsItsFirstLimitAndErrorsCostNothing) {
    // The expected time serves twice: as the least the initialisation may take and, with some
    // slack added, as the most.
    struct CostCase {
        const char* name;
        FamilyScript every_family;
        std::chrono::milliseconds expected;
    };
    const auto limits = scaled_limits();
    // For the fast failures the lower bound of 0 ms always holds, so the upper bound alone does
    // the checking there.
    const std::vector<CostCase> cases = {
        {"info never answers", hangs_on_info(), limits.first.info},
        {"handle never answers", hangs_on_handle(), limits.first.handle},
        {"every family fails fast", fails("refused"), 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LadderCase ladder{"", {}, {}, {}, {}};
        // All four families get the same script because an unscripted one fails at once, which
        // would hide the cost of a ladder that went on after a time-out.
        for (Family f : {Family::L530, Family::L510, Family::P110, Family::P100}) {
            ladder.scripts[f] = c.every_family;
        }
        LadderFixture fixture(ladder);
        testing::internal::CaptureStdout();
        // The clock starts after the fixture is built, so writing the configuration is not
        // counted. A steady clock is not moved by adjustments of the system time.
        const auto start = std::chrono::steady_clock::now();
        run_to_end(fixture.controller->initialize());
        const auto spent = std::chrono::steady_clock::now() - start;
        testing::internal::GetCapturedStdout();
        EXPECT_GE(spent, c.expected);
        // The 250 ms are slack for scheduling and for the work around the race.
        EXPECT_LT(spent, c.expected + 250ms);
        EXPECT_EQ(fixture.client->pending(), 0);
    }
}

} // namespace
} // namespace lumora::test
