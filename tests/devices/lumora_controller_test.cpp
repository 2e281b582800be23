// The controller against the real Tapo client and simulated devices on loopback: ladders as a
// real device walks them, configuration and credential failures, the status shapes, every
// command text and what reaches the device.
#include "devices/controller_sim_support.hpp"
#include "config/config_file.hpp"
#include "devices/controller_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <set>

namespace lumora::test {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// Lab starts its simulators with this account. It is built from the same two constants that the
// output checks search for, so a printed credential would be noticed.
const sim::Account account{test_username, test_password};

// The real client, except that the L530 family fails for chosen addresses: the one
// family-specific answer a real device cannot give, needed for an entry without colour.
class L530RefusingClient : public tapo::Client {
public:
    // An empty refused set makes this a plain pass-through, which is how most Lab tests use it.
    L530RefusingClient(std::shared_ptr<tapo::Client> real, std::set<std::string> refused)
        : real_(std::move(real)), refused_(std::move(refused)) {}

    // This is a coroutine, so ip is taken by value and lives in its frame while the real client is
    // awaited. A throw inside it reaches the caller at the co_await, not at the call.
    boost::asio::awaitable<std::shared_ptr<tapo::Device>> device(std::string ip,
                                                                 tapo::Family family) override {
        // Only the L530 request is refused for a listed address. The same address still succeeds
        // through another family, so the controller makes an entry by its fallback instead of
        // giving up.
        if (family == tapo::Family::L530 && refused_.contains(ip)) {
            throw tapo::Error(tapo::Error::Kind::device_error, "L530 refused", -1002);
        }
        // This is the last use of ip, so it can be moved. The refusal test above has to read it
        // first.
        co_return co_await real_->device(std::move(ip), family);
    }

private:
    std::shared_ptr<tapo::Client> real_;
    std::set<std::string> refused_;
};

// Short bounds keep the cases with silent devices fast, since such a device costs the whole wait.
// The command bound is left at its default here, and the test of that bound sets it itself.
ControllerTimeouts quick_limits() {
    ControllerTimeouts limits;
    limits.first = {400ms, 300ms};
    limits.fallback = {250ms, 250ms};
    limits.with_map = {250ms, 250ms};
    return limits;
}

// Simulated devices, a config.json listing them and the account in the keyring.
class Lab {
public:
    // The steps depend on each other: the simulators start first, then the configuration lists
    // their hosts, the account goes into the keyring, and last the controller is built on both.
    // names may be shorter than devices, and the controller then makes up the remaining names by
    // position.
    Lab(std::vector<SimDevice> devices, std::vector<std::string> names,
        std::set<std::string> refuse_l530 = {}, ControllerTimeouts limits = quick_limits())
        : sim(devices, account) {
        std::vector<std::string> ips;
        for (const auto& d : devices) {
            ips.push_back(d.host);
        }
        dir.write(ips, names);
        dir.store_account();
        ControllerOptions options;
        options.timeouts = limits;
        // The factory captures this to reach the simulators' client options, so a Lab has to stay
        // at the address where it was built. The refused set is captured by value because the
        // constructor parameter is gone by the time an initialisation calls the factory.
        options.client_factory = [this, refuse_l530](const std::string& user,
                                                     const std::string& password) {
            std::shared_ptr<tapo::Client> real =
                tapo::Client::create(user, password, sim.client_options());
            return std::make_shared<L530RefusingClient>(real, refuse_l530);
        };
        controller = std::make_unique<LumoraController>(dir.config_path(), options);
    }

    // Runs an initialisation and returns what it printed.
    std::string initialize(std::optional<DiscoveryResults> map = {}) {
        // Google Test allows one stdout capture at a time, so the capture is opened and closed
        // around the single call. Printing after GetCapturedStdout is not part of the returned
        // text.
        testing::internal::CaptureStdout();
        // Without a map the plain ladder runs. With one, even an empty one, the discovery variant
        // runs, which has its own time limits and its own messages.
        const bool ok =
            map ? run(controller->initialize_with_discovery(*map)) : run(controller->initialize());
        std::string output = testing::internal::GetCapturedStdout();
        // True means that the configuration could be read, not that something connected: the
        // silent and refusing devices also pass here with an empty table.
        EXPECT_TRUE(ok);
        EXPECT_THAT(output, Not(HasSubstr(test_username)));
        EXPECT_THAT(output, Not(HasSubstr(test_password)));
        return output;
    }

    // Counts the changes a host has received since its simulator started. Tests that share a Lab
    // between cases therefore compare against a count taken beforehand.
    std::size_t sent(const std::string& host) const {
        return sim.requests(host, "set_device_info").size();
    }

    SimFixture sim;
    ConfigDir dir;
    // Declared last so that it is destroyed first, while the simulators its factory uses and the
    // directory its path points into still exist.
    std::unique_ptr<LumoraController> controller;
};

// --- the ladders as a real device walks them: it answers through the first family, or every
// family fails the same way.

struct SimLadderCase {
    // Becomes part of the test's name through the generator at the end of the suite, so it has to
    // be unique and made of letters and digits.
    std::string name;
    std::string model;
    // Empty means a healthy device. Other values name a fault that the simulator applies from the
    // start, before the controller connects.
    std::string fault;
    bool with_map;
    // Pieces of output that must appear in this order, with other text allowed between them. They
    // stop where an error's own wording begins, so a change in that wording does not break the
    // case.
    std::vector<std::string> lines;
    std::optional<std::string> entry_line; // the printed line of a made entry
    // This and supports_color are compared only when entry_line is set. The failing rows fill them
    // with placeholders.
    std::string device_type;
    bool supports_color;
};

class SimLadder : public testing::TestWithParam<SimLadderCase> {};

TEST_P(SimLadder, ConnectsOrGivesUpWithTheLadderLines) {
    const auto& c = GetParam();
    // The list of names is empty on purpose: the printed name must then be made from the kind of
    // device and its position, such as "Ampül 1" for a bulb and "Fiş 1" for a plug.
    Lab lab({sim_device("127.0.0.11", c.model, "Desk", sim::Json::object(), c.fault)}, {});
    const std::string output = lab.initialize(
        c.with_map ? std::optional<DiscoveryResults>({{"127.0.0.11", true}}) : std::nullopt);
    // from moves past each match, so the next line is searched for only in the rest of the output.
    // Two expected lines in the wrong order fail although both are present.
    std::size_t from = 0;
    for (const auto& line : c.lines) {
        const auto at = output.find(line, from);
        ASSERT_NE(at, std::string::npos) << line << "\nin:\n" << output;
        from = at + line.size();
    }
    const auto entries = lab.controller->devices();
    // A device that gave no entry ends the test here, before entries[0] is read from an empty
    // table.
    if (!c.entry_line) {
        EXPECT_TRUE(entries.empty());
        return;
    }
    // The added line break pins the end of the line, so a longer model text such as "L530 Series"
    // would not pass for "L530".
    EXPECT_THAT(output, HasSubstr(*c.entry_line + "\n"));
    ASSERT_EQ(entries.size(), 1u);
    // The handle's family tells which request succeeded, not what the device is. A P110 that
    // answers through L530 keeps the L530 family, while its model and type come from what it
    // reports.
    EXPECT_EQ(entries[0].device->family(), tapo::Family::L530);
    EXPECT_EQ(entries[0].model, c.model);
    EXPECT_EQ(entries[0].nickname, "Desk");
    EXPECT_EQ(entries[0].device_type, c.device_type);
    EXPECT_EQ(entries[0].supports_color, c.supports_color);
}

// The rows pair a device with and without the discovery map, because the two paths print different
// lines. A refusing device shows this best: without a map two lines are expected, the L530 error
// and the final failure, while with a map the expected lines pass through the first attempt, L510
// and the P series before the last one says that no type fits.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimLadder,
    testing::Values(
        SimLadderCase{"ColourBulb", "L530", "", false, {}, "✅ Ampül 1 (Desk) - L530", "bulb", true},
        SimLadderCase{
            "ColourBulbWithMap", "L630", "", true, {}, "✅ Ampül 1 (Desk) - L630", "bulb", true},
        // An L510 answers through the L530 family but reports no hue or saturation: no colour.
        SimLadderCase{"DimmableBulbThroughL530",
                      "L510",
                      "",
                      false,
                      {},
                      "✅ Ampül 1 (Desk) - L510",
                      "bulb",
                      false},
        SimLadderCase{"DimmableBulbThroughL530WithMap",
                      "L510",
                      "",
                      true,
                      {},
                      "✅ Ampül 1 (Desk) - L510",
                      "bulb",
                      false},
        SimLadderCase{
            "PlugThroughL530", "P110", "", false, {}, "✅ Fiş 1 (Desk) - P110", "plug", false},
        SimLadderCase{
            "PlugThroughL530WithMap", "P100", "", true, {}, "✅ Fiş 1 (Desk) - P100", "plug", false},
        SimLadderCase{"SilentDevice",
                      "L530",
                      "never_answer",
                      false,
                      {"⏭️ 127.0.0.11 timeout - atlanıyor", "📊 Toplam 0 cihaz bağlandı"},
                      std::nullopt,
                      "",
                      false},
        SimLadderCase{
            "SilentDeviceWithMap",
            "L530",
            "never_answer",
            true,
            {"⏱️ 127.0.0.11 timeout - discovery'de online gözüktü ama bağlanamadı",
             "📊 0/1 cihaz bağlandı (discovery sonuçları kullanıldı)"},
            std::nullopt,
            "",
            false},
        SimLadderCase{"RefusingDevice",
                      "L530",
                      "refuse",
                      false,
                      {"❌ 127.0.0.11 L530 hatası: ", "❌ 127.0.0.11 bağlanamadı: "},
                      std::nullopt,
                      "",
                      false},
        SimLadderCase{"RefusingDeviceWithMap",
                      "P110",
                      "refuse",
                      true,
                      {"❌ 127.0.0.11 bağlantı hatası: ", "❌ 127.0.0.11 L510 de başarısız: ",
                       ", P serisi deneniyor...", "❌ 127.0.0.11 hiçbir cihaz türüne uymadı: "},
                      std::nullopt,
                      "",
                      false}),
    [](const auto& info) { return info.param.name; });

// Wrong account: every family fails with an error, no separate message, no credential printed.
TEST(SimLadderAccount, WrongPasswordLeavesTheDeviceUnconnected) {
    // The simulator expects a different password from the one store_account puts in the keyring.
    // Lab cannot be used for this because it gives its simulators the matching account.
    SimFixture sim({sim_device("127.0.0.11", "L530")},
                   sim::Account{test_username, "another password"});
    ConfigDir dir;
    dir.write({"127.0.0.11"}, {});
    dir.store_account();
    ControllerOptions options;
    options.timeouts = quick_limits();
    // The factory holds sim by reference, which works because sim is declared before the
    // controller and so outlives it.
    options.client_factory = [&sim](const std::string& u, const std::string& p) {
        return tapo::Client::create(u, p, sim.client_options());
    };
    LumoraController controller(dir.config_path(), options);
    testing::internal::CaptureStdout();
    // A rejected login counts as a device that did not connect, so the initialisation itself still
    // returns true.
    EXPECT_TRUE(run(controller.initialize()));
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_THAT(output, HasSubstr("❌ 127.0.0.11 L530 hatası: "));
    EXPECT_THAT(output, HasSubstr("❌ 127.0.0.11 bağlanamadı: "));
    EXPECT_THAT(output, Not(HasSubstr(test_username)));
    EXPECT_THAT(output, Not(HasSubstr(test_password)));
    EXPECT_TRUE(controller.devices().empty());
}

// --- configuration and credentials

TEST(ControllerStart, UnreadableConfigurationReturnsFalseAndChangesNothing) {
    struct Case {
        const char* name;
        std::optional<std::string> file; // absent: no file at all
        const char* line;                // empty: nothing printed
    };
    // The first three contents are load failures and print a line, the byte-order mark included
    // although well-formed JSON follows it. An empty object parses, yet it configures nothing and
    // gives false without a word.
    const std::vector<Case> cases = {
        {"missing", std::nullopt, "❌ Config yükleme hatası: "},
        {"not JSON", "{\"device_ips\": [", "❌ Config yükleme hatası: "},
        {"byte-order mark", "\xEF\xBB\xBF{\"device_ips\": []}", "❌ Config yükleme hatası: "},
        {"empty object", "{}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigDir dir;
        // With no content the directory is left without a config file, which is the "missing"
        // case.
        if (c.file) {
            dir.write_text(*c.file);
        }
        LumoraController controller(dir.config_path());
        // Both ways of starting run on the same controller, so the second also shows that a failed
        // start leaves it usable and still empty.
        for (bool with_map : {false, true}) {
            testing::internal::CaptureStdout();
            const bool ok = with_map ? run(controller.initialize_with_discovery({}))
                                     : run(controller.initialize());
            const std::string output = testing::internal::GetCapturedStdout();
            EXPECT_FALSE(ok);
            // StartsWith an empty string matches everything, so the silent case needs an exact
            // comparison with empty output.
            if (*c.line) {
                EXPECT_THAT(output, StartsWith(c.line));
            } else {
                EXPECT_EQ(output, "");
            }
            EXPECT_TRUE(controller.devices().empty());
            // The status map is built from the configured addresses. With no readable
            // configuration the call throws instead of returning an empty map, which a caller
            // could take for "no devices".
            EXPECT_THROW(run(controller.get_device_status()), std::exception);
        }
    }
}

TEST(ControllerStart, WithoutStoredCredentialsNothingConnectsAndAllAreListedOffline) {
    struct Case {
        const char* name;
        std::string username; // in config.json; the keyring holds nothing for it
    };
    // Credentials can be absent in two ways: no username to look up, or a username for which the
    // keyring has no secret. Both have to end the same way.
    for (const Case& c : {Case{"no username", ""}, Case{"no secret", "nobody@example.test"}}) {
        SCOPED_TRACE(c.name);
        SimFixture sim({sim_device("127.0.0.11", "L530")}, account);
        ConfigDir dir;
        // Two addresses but one name, so the second record has to show a made-up name.
        dir.write({"127.0.0.11", "127.0.0.12"}, {"Desk (L530)"}, c.username);
        LumoraController controller(dir.config_path());
        for (bool with_map : {false, true}) {
            testing::internal::CaptureStdout();
            const bool ok = with_map
                                ? run(controller.initialize_with_discovery({{"127.0.0.11", true}}))
                                : run(controller.initialize());
            const std::string output = testing::internal::GetCapturedStdout();
            // The configuration was readable, so the result is true although an error line is
            // printed. A caller cannot tell from the result alone that nothing is connected.
            EXPECT_TRUE(ok);
            // The prefix tells which of the two starts failed. The rest of the line is left open.
            EXPECT_THAT(output, StartsWith(with_map ? "❌ Discovery ile başlatma hatası: "
                                                    : "❌ Başlatma hatası: "));
            // Status still works with an empty table: each configured address gets an offline
            // record. The second is called "Cihaz 2", a neutral word, because without a connection
            // its kind is not known.
            const StatusMap statuses = run(controller.get_device_status());
            ASSERT_EQ(statuses.size(), 2u);
            EXPECT_TRUE(statuses[0].second.offline);
            EXPECT_EQ(statuses[0].second.friendly_name, "Desk (L530)");
            EXPECT_EQ(statuses[1].second.friendly_name, "Cihaz 2");
            EXPECT_TRUE(sim.requests("127.0.0.11").empty());
        }
    }
}

// --- names by position, and the status map's three shapes

TEST(ControllerStatus, ShortNameListAndTheThreeShapes) {
    // One name for four addresses. The others are numbered by their place in the configuration,
    // not by the count of connected devices: the plug is "Fiş 3" although the second device failed
    // and it is only the second to connect.
    Lab lab({sim_device("127.0.0.11", "L530", "Desk", {{"brightness", 40}, {"device_on", true}}),
             sim_device("127.0.0.12", "L530", "Gone", sim::Json::object(), "refuse"),
             sim_device("127.0.0.13", "P110", "Heater"),
             sim_device("127.0.0.14", "L630", "Ceiling")},
            {"Desk (L530)"});
    const std::string output = lab.initialize();
    EXPECT_THAT(output, HasSubstr("🔄 4 cihaza bağlanılmaya çalışılıyor...\n"));
    EXPECT_THAT(output, HasSubstr("✅ Desk (L530) (Desk) - L530\n"));
    EXPECT_THAT(output, HasSubstr("✅ Fiş 3 (Heater) - P110\n"));
    EXPECT_THAT(output, HasSubstr("✅ Ampül 4 (Ceiling) - L630\n"));
    EXPECT_THAT(output, HasSubstr("📊 Toplam 3 cihaz bağlandı\n"));

    // The third device stops answering: its record holds only the error, the fourth is still read.
    lab.sim.set_fault("127.0.0.13", "refuse");
    // Connecting already read the device's information, so the later check compares with this
    // count to see exactly one new read.
    const auto reads_before = lab.sim.requests("127.0.0.14", "get_device_info").size();
    const StatusMap statuses = run(lab.controller->get_device_status());

    // The map is an ordered list of pairs. Its order has to follow the configuration, with the
    // offline address kept in its place.
    std::vector<std::string> order;
    for (const auto& [ip, status] : statuses) {
        order.push_back(ip);
    }
    EXPECT_THAT(order, ElementsAre("127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"));

    const DeviceStatus& desk = statuses[0].second;
    EXPECT_FALSE(desk.error);
    EXPECT_FALSE(desk.offline);
    EXPECT_EQ(desk.nickname, "Desk");
    EXPECT_EQ(desk.friendly_name, "Desk (L530)");
    EXPECT_EQ(desk.model, "L530");
    EXPECT_TRUE(desk.is_on);
    EXPECT_EQ(desk.brightness, 40);
    EXPECT_TRUE(desk.supports_color);
    EXPECT_EQ(desk.device_type, "bulb");

    // An offline record is filled with fixed values, so a display can use it like a normal one.
    // Its brightness is 0, not absent, which differs from a connected plug, where the value is
    // missing.
    const DeviceStatus& gone = statuses[1].second;
    EXPECT_TRUE(gone.offline);
    EXPECT_FALSE(gone.error);
    EXPECT_EQ(gone.nickname, "Offline");
    EXPECT_EQ(gone.friendly_name, "Cihaz 2");
    EXPECT_EQ(gone.model, "Unknown");
    EXPECT_FALSE(gone.is_on);
    EXPECT_EQ(gone.brightness, 0);
    EXPECT_FALSE(gone.supports_color);
    EXPECT_EQ(gone.device_type, "bulb");

    const DeviceStatus& heater = statuses[2].second;
    // A fatal check, because the next line dereferences the optional. An error record leaves
    // offline false and the nickname empty, so a reader has to test error before using the other
    // fields.
    ASSERT_TRUE(heater.error);
    EXPECT_FALSE(heater.error->empty());
    EXPECT_FALSE(heater.offline);
    EXPECT_EQ(heater.nickname, "");

    const DeviceStatus& ceiling = statuses[3].second;
    EXPECT_FALSE(ceiling.error);
    EXPECT_EQ(ceiling.friendly_name, "Ampül 4");
    // Exactly one more read shows that the failure before it neither stopped the round nor caused
    // repeated reads of the next device.
    EXPECT_EQ(lab.sim.requests("127.0.0.14", "get_device_info").size(), reads_before + 1);

    // A plug reports no brightness.
    lab.sim.set_fault("127.0.0.13", "");
    const StatusMap again = run(lab.controller->get_device_status());
    EXPECT_FALSE(again[2].second.error);
    EXPECT_EQ(again[2].second.device_type, "plug");
    EXPECT_EQ(again[2].second.brightness, std::nullopt);
}

TEST(ControllerStatus, SingleDeviceRecordAndItsErrorShape) {
    Lab lab(
        {sim_device("127.0.0.11", "L530", "Desk",
                    {{"device_on", true}, {"brightness", 70}, {"hue", 120}, {"saturation", 55}}),
         sim_device("127.0.0.12", "P110", "Heater")},
        {"Desk (L530)", "Heater (P110)"});
    lab.initialize();

    // With an address the call returns a variant of one record or the whole map. std::get throws
    // if the other form comes back, so it also checks the form.
    auto bulb = std::get<SingleDeviceStatus>(run(lab.controller->get_device_status("127.0.0.11")));
    EXPECT_FALSE(bulb.error);
    EXPECT_EQ(bulb.ip, "127.0.0.11");
    EXPECT_EQ(bulb.nickname, "Desk");
    EXPECT_EQ(bulb.model, "L530");
    EXPECT_TRUE(bulb.is_on);
    EXPECT_EQ(bulb.brightness, 70);
    EXPECT_EQ(bulb.hue, 120);
    EXPECT_EQ(bulb.saturation, 55);
    EXPECT_EQ(bulb.device_type, "bulb");

    // What a plug does not report stays empty, so a brightness or hue of 0 cannot be confused with
    // "does not have one".
    auto plug = std::get<SingleDeviceStatus>(run(lab.controller->get_device_status("127.0.0.12")));
    EXPECT_EQ(plug.device_type, "plug");
    EXPECT_EQ(plug.brightness, std::nullopt);
    EXPECT_EQ(plug.hue, std::nullopt);

    lab.sim.set_fault("127.0.0.12", "refuse");
    auto failed =
        std::get<SingleDeviceStatus>(run(lab.controller->get_device_status("127.0.0.12")));
    // The failed record does not carry its address, so a caller that needs it has to remember
    // which one it asked for.
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.ip, "");

    // An address that is not connected gives the whole map.
    auto map = run(lab.controller->get_device_status("127.0.0.99"));
    ASSERT_TRUE(std::holds_alternative<StatusMap>(map));
    EXPECT_EQ(std::get<StatusMap>(map).size(), 2u);
}

// A name the user gave a device here stands in every record of it, the one read after a
// command included; the device keeps its own.
TEST(ControllerStatus, AUsersNameStandsInEveryRecord) {
    Lab lab({sim_device("127.0.0.11", "L530", "Desk")}, {"Reading (L530)"});
    // The alias is keyed by address and written before the initialisation, so the first entry
    // already carries it. It replaces the nickname "Desk" and is separate from the configured name
    // "Reading (L530)".
    update_json_object(lab.dir.config_path(), [](nlohmann::ordered_json& config) {
        config["device_aliases"] = {{"127.0.0.11", "Reading"}};
    });
    lab.initialize();
    EXPECT_EQ(lab.controller->devices().at(0).nickname, "Reading");
    // The map and the single record both read the device afresh, and the device reports "Desk".
    // The alias has to be applied again after each of those reads.
    EXPECT_EQ(run(lab.controller->get_device_status()).at(0).second.nickname, "Reading");
    const auto single =
        std::get<SingleDeviceStatus>(run(lab.controller->get_device_status("127.0.0.11")));
    EXPECT_EQ(single.nickname, "Reading");
}

// --- commands: every result text, target selection and what reaches the devices

class ControllerCommands : public testing::Test {
protected:
    // A colour bulb, a bulb without colour (L530 refused), a plug answering through L530,
    // and a configured address that does not connect.
    ControllerCommands()
        : lab({sim_device("127.0.0.11", "L530", "Desk"), sim_device("127.0.0.12", "L510", "Hall"),
               sim_device("127.0.0.13", "P110", "Heater"),
               sim_device("127.0.0.14", "L530", "Away", sim::Json::object(), "refuse")},
              {"Desk", "Hall", "Heater", "Away"}, {"127.0.0.12"}) {
        // Google Test builds a new fixture for each test, so request counts, faults and device
        // states from one test do not reach the next.
        lab.initialize();
    }

    // The refusing address is left out of the sum. The test that needs it checks that host on its
    // own.
    std::size_t sent_anywhere() const {
        return lab.sent("127.0.0.11") + lab.sent("127.0.0.12") + lab.sent("127.0.0.13");
    }

    Lab lab;
};

TEST_F(ControllerCommands, ResultTextsAndTargets) {
    auto& c = *lab.controller;
    // Fatal, because the next line indexes the table. If the refusal of L530 did not take effect,
    // Hall would not be the bulb without colour that later rows rely on.
    ASSERT_EQ(c.devices().size(), 3u);
    ASSERT_FALSE(c.devices()[1].supports_color);

    using Call = std::function<boost::asio::awaitable<CommandResult>()>;
    // call is a function and not a ready awaitable, so building the table starts nothing. Each
    // command begins inside the loop, after the request count has been taken.
    struct Case {
        const char* name;
        Call call;
        // The form matters as well as the text: a single target gives a string, while a command to
        // all devices gives a list.
        CommandResult expected;
        std::size_t requests_sent; // set_device_info requests over all devices
    };
    const std::string none;
    // Values are checked before targets are chosen: brightness 0 to the unconnected address gives
    // the range message, not an empty list. An empty address means all devices. A bright colour
    // costs two requests, one for hue and saturation and one for brightness, so "colour all" also
    // counts 2 because only Desk takes colours.
    const std::vector<Case> cases = {
        {"on one", [&] { return c.turn_on("127.0.0.11"); }, std::string("✅ Desk açıldı"), 1},
        {"off one", [&] { return c.turn_off("127.0.0.13"); }, std::string("✅ Heater kapandı"), 1},
        {"on all", [&] { return c.turn_on(); },
         std::vector<std::string>{"✅ Desk açıldı", "✅ Hall açıldı", "✅ Heater açıldı"}, 3},
        {"off all, empty address", [&] { return c.turn_off(""); },
         std::vector<std::string>{"✅ Desk kapandı", "✅ Hall kapandı", "✅ Heater kapandı"}, 3},
        {"brightness one", [&] { return c.set_brightness(40, "127.0.0.12"); },
         std::string("✅ Hall parlaklığı 40% olarak ayarlandı"), 1},
        {"brightness plug", [&] { return c.set_brightness(40, "127.0.0.13"); },
         std::string("⚠️ Heater Wi-Fi fiş - parlaklık ayarı desteklemiyor"), 0},
        {"brightness all", [&] { return c.set_brightness(100); },
         std::vector<std::string>{"✅ Desk parlaklığı 100%", "✅ Hall parlaklığı 100%",
                                  "⚠️ Heater Wi-Fi fiş - parlaklık ayarı yok"},
         2},
        {"brightness 0", [&] { return c.set_brightness(0, "127.0.0.11"); },
         std::string("❌ Parlaklık 1-100 arasında olmalı"), 0},
        {"brightness 101 to all", [&] { return c.set_brightness(101); },
         std::string("❌ Parlaklık 1-100 arasında olmalı"), 0},
        {"brightness 0 to unconnected", [&] { return c.set_brightness(0, "127.0.0.14"); },
         std::string("❌ Parlaklık 1-100 arasında olmalı"), 0},
        {"colour one", [&] { return c.set_color(255, 0, 0, "127.0.0.11"); },
         std::string("✅ Desk rengi RGB(255,0,0) olarak ayarlandı"), 2},
        {"colour without support", [&] { return c.set_color(255, 0, 0, "127.0.0.12"); },
         std::string("❌ Hall renk desteklemiyor"), 0},
        {"colour plug", [&] { return c.set_color(255, 0, 0, "127.0.0.13"); },
         std::string("⚠️ Heater Wi-Fi fiş - renk ayarı desteklemiyor"), 0},
        {"colour all", [&] { return c.set_color(0, 0, 255); },
         std::vector<std::string>{"✅ Desk rengi RGB(0,0,255)", "⚠️ Hall renk desteklemiyor",
                                  "⚠️ Heater renk desteklemiyor"},
         2},
        {"colour 256", [&] { return c.set_color(256, 0, 0, "127.0.0.11"); },
         std::string("❌ RGB değerleri 0-255 arasında olmalı"), 0},
        {"colour -1 to all", [&] { return c.set_color(0, -1, 0); },
         std::string("❌ RGB değerleri 0-255 arasında olmalı"), 0},
        {"configured, not connected", [&] { return c.turn_on("127.0.0.14"); },
         std::vector<std::string>{}, 0},
        {"unknown address", [&] { return c.set_color(1, 2, 3, "10.0.0.1"); },
         std::vector<std::string>{}, 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // The simulators keep their requests across the rows, so each row is judged by the
        // difference.
        const auto before = sent_anywhere();
        const CommandResult result = run(test.call());
        // texts_of turns both forms into a list, so a lone string and a list of one would compare
        // equal. The index check tells them apart.
        EXPECT_EQ(result.index(), test.expected.index());
        EXPECT_EQ(texts_of(result), texts_of(test.expected));
        EXPECT_EQ(sent_anywhere() - before, test.requests_sent);
    }
    // The refusing device received no request at all, not even while the fixture was connecting.
    EXPECT_EQ(lab.sim.requests("127.0.0.14").size(), 0u);
}

TEST_F(ControllerCommands, FailuresBecomeTexts) {
    auto& c = *lab.controller;
    // Two different failures: Hall no longer accepts connections, while Desk answers but rejects
    // the change with an error code. Both have to become text instead of an exception.
    lab.sim.set_fault("127.0.0.12", "refuse");
    lab.sim.set_method_error("127.0.0.11", "set_device_info", -1008);

    const auto one = texts_of(run(c.turn_on("127.0.0.12")));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_THAT(one[0], StartsWith("❌ Hata: "));
    // Something has to follow the prefix, so an error without a message would fail here.
    EXPECT_GT(one[0].size(), std::string("❌ Hata: ").size());

    // One failing device must not stop the others. Desk and Hall fail in two different ways, and
    // Heater, after them, is still switched off. In a list the text names the device, while a
    // single target gets the general "Hata" prefix.
    const auto all = texts_of(run(c.turn_off()));
    ASSERT_EQ(all.size(), 3u);
    EXPECT_THAT(all[0], StartsWith("❌ Desk hatası: "));
    EXPECT_THAT(all[1], StartsWith("❌ Hall hatası: "));
    EXPECT_EQ(all[2], "✅ Heater kapandı");

    EXPECT_THAT(texts_of(run(c.set_brightness(30, "127.0.0.11"))),
                ElementsAre(StartsWith("❌ Hata: ")));
    // Hall is still refusing, but it gets the warning and not an error: support is decided from
    // the table, without contacting the device.
    EXPECT_THAT(texts_of(run(c.set_color(1, 2, 3))),
                ElementsAre(StartsWith("❌ Desk hatası: "), "⚠️ Hall renk desteklemiyor",
                            "⚠️ Heater renk desteklemiyor"));
}

// A command has a bound of its own: a slow answer within it is a success, past it the command
// is cancelled and reported failed, one device or all of them.
TEST(ControllerCommandBound, SlowAnswerWithinTheBoundCountsAndPastItFails) {
    // The test chooses its own bound, so the delays can lie clearly on both sides of it: 300 ms is
    // within 700 ms and 1500 ms is past it.
    ControllerTimeouts limits = quick_limits();
    limits.command = 700ms;
    Lab lab({sim_device("127.0.0.21", "L530", "Desk", {{"device_on", false}})}, {"Desk"}, {},
            limits);
    lab.initialize();
    auto& c = *lab.controller;
    const struct {
        const char* name;
        std::chrono::milliseconds answer_delay;
        std::optional<std::string> ip;
        std::vector<std::string> expected;
    } cases[] = {
        {"within, one", 300ms, "127.0.0.21", {"✅ Desk açıldı"}},
        {"within, all", 300ms, std::nullopt, {"✅ Desk açıldı"}},
        {"past, one", 1500ms, "127.0.0.21", {"❌ Hata: timeout"}},
        {"past, all", 1500ms, std::nullopt, {"❌ Desk hatası: timeout"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // The delay applies to this method alone and is set again for each row, so connecting and
        // reading information are not slowed.
        lab.sim.set_method_delay("127.0.0.21", "set_device_info", test.answer_delay);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(texts_of(run(c.turn_on(test.ip))), test.expected);
        const auto took = std::chrono::steady_clock::now() - started;
        // The lower limit is whichever comes first: 300 ms for the answer in the first two rows,
        // 700 ms for the bound in the last two. It shows that the delay really took place.
        EXPECT_GE(took, std::min<std::chrono::nanoseconds>(test.answer_delay, limits.command));
        // The upper limit is 1200 ms, which is below the 1500 ms answer, so a command that waited
        // for the late answer would fail here.
        EXPECT_LT(took, limits.command + 500ms) << "the bound ends the wait";
        // The simulated bulb acts at once and only answers late.
        EXPECT_EQ(lab.sim.device_info("127.0.0.21")["device_on"], true);
        // Switched off again so that the next row's check proves its own command arrived. In the
        // rows past the bound the bulb was on although the command reported a timeout, so that
        // text does not mean nothing happened.
        lab.sim.set_state("127.0.0.21", {{"device_on", false}});
    }
    // A zero delay removes it.
    lab.sim.set_method_delay("127.0.0.21", "set_device_info", 0ms);
    // The handle still works after two cancelled commands, so a timeout does not require a new
    // connection.
    EXPECT_THAT(texts_of(run(c.turn_on("127.0.0.21"))), ElementsAre("✅ Desk açıldı"));
}

// The configured name comes first and the device's nickname stands in brackets; the fixture gives
// both the same text. The address that did not connect is missing because the list comes from the
// table, not from the configuration.
TEST_F(ControllerCommands, ListDevicesInTableOrder) {
    EXPECT_THAT(texts_of(lab.controller->list_devices()),
                ElementsAre("🔘 Desk (Desk) - L530 - 127.0.0.11",
                            "🔘 Hall (Hall) - L510 - 127.0.0.12",
                            "🔘 Heater (Heater) - P110 - 127.0.0.13"));
}

// The controller is never initialised and its directory has no config file, so these calls have to
// manage with the table alone.
TEST(ControllerCommandsEmpty, EmptyTable) {
    ConfigDir dir;
    LumoraController controller(dir.config_path());
    // Listing an empty table gives a message as a single string, whereas the commands below give
    // an empty list and no message, also when an address is named.
    EXPECT_EQ(std::get<std::string>(controller.list_devices()), "❌ Bağlı cihaz bulunamadı");
    for (auto result :
         {run(controller.turn_on()), run(controller.set_brightness(50)),
          run(controller.set_color(1, 2, 3)), run(controller.turn_off("127.0.0.1"))}) {
        EXPECT_EQ(std::get<std::vector<std::string>>(result), std::vector<std::string>{});
    }
}

// --- colour: the conversion, and what a colour bulb receives

TEST(ColourConversion, TruncatesInDoublePrecision) {
    struct Case {
        int r, g, b;
        HsvColor hsv;
    };
    // For 255,147,41 the largest and smallest differ by 214: hue 60*106/214 = 29.7 becomes 29 and
    // saturation 214/255 = 83.9% becomes 83. For 255,249,253 the hue is 320 on paper, but the
    // double falls just short and is cut to 319, so rounding or another order of operations would
    // fail here. For 2,1,1 the brightness is 0.78%, cut to 0.
    const std::vector<Case> cases = {
        {255, 0, 0, {0, 100, 100}},    {0, 0, 255, {240, 100, 100}},   {0, 255, 0, {120, 100, 100}},
        {255, 147, 41, {29, 83, 100}}, {255, 249, 253, {319, 2, 100}}, {2, 1, 1, {0, 50, 0}},
        {0, 0, 0, {0, 0, 0}},          {255, 255, 255, {0, 0, 100}},   {255, 0, 1, {359, 100, 100}},
        {128, 128, 0, {60, 100, 50}},
    };
    for (const auto& c : cases) {
        const HsvColor hsv = rgb_to_hsv(c.r, c.g, c.b);
        // std::tie compares the three numbers together and in order, and one message shows the
        // input that failed.
        EXPECT_EQ(std::tie(hsv.hue, hsv.saturation, hsv.brightness),
                  std::tie(c.hsv.hue, c.hsv.saturation, c.hsv.brightness))
            << c.r << "," << c.g << "," << c.b;
    }
}

TEST(ColourConversion, BulbReceivesHueSaturationAndBrightnessOnlyAboveZero) {
    struct Case {
        int r, g, b;
        // The exact parameters in the order they arrive, one element for each request.
        std::vector<sim::Json> sent;
    };
    // Hue and saturation go out together with color_temp 0, and brightness follows as a request of
    // its own. The colours 2,1,1 and 0,0,0 both come to brightness 0, so the second request is
    // left out and the bulb keeps the brightness it had.
    const std::vector<Case> cases = {
        {255,
         249,
         253,
         {{{"hue", 319}, {"saturation", 2}, {"color_temp", 0}}, {{"brightness", 100}}}},
        {2, 1, 1, {{{"hue", 0}, {"saturation", 50}, {"color_temp", 0}}}},
        {0, 0, 0, {{{"hue", 0}, {"saturation", 0}, {"color_temp", 0}}}},
    };
    Lab lab({sim_device("127.0.0.11", "L530", "Desk")}, {"Desk"});
    lab.initialize();
    for (const auto& c : cases) {
        // One bulb serves the three cases, so this count marks where the current case begins in
        // the growing list of requests.
        const auto before = lab.sim.requests("127.0.0.11", "set_device_info").size();
        EXPECT_EQ(
            std::get<std::string>(run(lab.controller->set_color(c.r, c.g, c.b, "127.0.0.11"))),
            "✅ Desk rengi RGB(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," +
                std::to_string(c.b) + ") olarak ayarlandı");
        const auto requests = lab.sim.requests("127.0.0.11", "set_device_info");
        std::vector<sim::Json> sent;
        for (auto i = before; i < requests.size(); ++i) {
            sent.push_back(requests[i].params);
        }
        // Compared as whole arrays, so an extra request, an extra key or a changed order fails as
        // well as a wrong number.
        EXPECT_EQ(sim::Json(sent), sim::Json(c.sent)) << c.r << "," << c.g << "," << c.b;
    }
}

// --- plug tests on models and on names of unconnected devices

TEST(PlugTests, ModelAndName) {
    struct Case {
        const char* text;
        bool plug_model;
        bool plug_name;
    };
    // The two tests differ. The model test looks at the leading letter in either case, so
    // "pişirici" passes while "Kitchen (P110)" does not. The name test searches the whole text:
    // "P100" and "FAN" need their capitals, and the Turkish word is found only when its dotted
    // capital İ is there or survives upper-casing.
    const std::vector<Case> cases = {
        {"P110", true, true},         {"p100", true, false},           {"L530", false, false},
        {"", false, false},           {"Kitchen (P110)", false, true}, {"Lamp P100", false, true},
        {"Ceiling FAN", false, true}, {"Ceiling fan", false, false},   {"FİŞ 2", false, true},
        {"Fiş 2", false, false}, // upper-cases to "FIŞ 2": plain I, no dot
        {"fiş", false, false},        {"Salon fİş", false, true},      {"Lamba", false, false},
        {"pişirici", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_plug_model(c.text), c.plug_model) << c.text;
        EXPECT_EQ(name_suggests_plug(c.text), c.plug_name) << c.text;
    }
}

// --- lifecycle: a second initialisation adds and replaces, never removes, and keeps the order

TEST(ControllerLifecycle, ReinitialisationKeepsEntriesAndFirstConnectionOrder) {
    // The third device refuses at first, so it joins the table in the second round, which is what
    // makes the order worth checking.
    Lab lab({sim_device("127.0.0.11", "L530", "One"), sim_device("127.0.0.12", "P110", "Two"),
             sim_device("127.0.0.13", "L530", "Three", sim::Json::object(), "refuse")},
            {"One", "Two", "Three"});
    lab.initialize();
    ASSERT_EQ(lab.controller->devices().size(), 2u);
    // A copy of the handle taken before the second round, to see later whether the entry still
    // holds the same object.
    const auto first_handle = lab.controller->devices()[0].device;

    // Now the first device is gone, the third answers, and the second leaves the configuration.
    lab.sim.set_fault("127.0.0.11", "refuse");
    lab.sim.set_fault("127.0.0.13", "");
    // The new configuration reverses the order and drops the second address, so an order taken
    // from the configuration would differ from the table's own.
    lab.dir.write({"127.0.0.13", "127.0.0.11"}, {"Three", "One"});
    lab.initialize();

    const auto entries = lab.controller->devices();
    std::vector<std::string> order;
    for (const auto& e : entries) {
        order.push_back(e.ip);
    }
    EXPECT_THAT(order, ElementsAre("127.0.0.11", "127.0.0.12", "127.0.0.13"));
    // A failed reconnection leaves the old handle in place and does not replace it with an empty
    // one.
    EXPECT_EQ(entries[0].device, first_handle);

    // Status follows the current configuration, so the dropped address is missing and the order is
    // the new one. The table decides only whether a listed address is connected.
    const StatusMap statuses = run(lab.controller->get_device_status());
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].first, "127.0.0.13");
    EXPECT_EQ(statuses[1].first, "127.0.0.11");
    EXPECT_TRUE(statuses[1].second.error) << "kept entry, read fails";
    // Commands to all devices follow the table, not the configuration. Three texts come back: one
    // for the dropped plug and one for the unreachable first device among them.
    EXPECT_EQ(texts_of(run(lab.controller->turn_on())).size(), 3u);
}

// --- the table of models, colour temperature and energy

namespace more {

// Builds a device's report directly, without a simulator. A field left out stays an empty
// optional, which stands for a device that does not report it. "range" is this helper's own key
// for a pair of lowest and highest kelvin.
tapo::DeviceInfo reported(std::string model, sim::Json fields = sim::Json::object()) {
    tapo::DeviceInfo info;
    info.model = std::move(model);
    // Hue brings a saturation with it, so the report looks like that of a colour bulb, which has
    // both.
    if (fields.contains("hue")) {
        info.hue = fields["hue"].get<int>();
        info.saturation = 100;
    }
    if (fields.contains("range")) {
        info.color_temp_range =
            tapo::ColorTempRange{fields["range"][0].get<int>(), fields["range"][1].get<int>()};
    }
    if (fields.contains("brightness")) {
        info.brightness = fields["brightness"].get<int>();
    }
    return info;
}

} // namespace more

TEST(DeviceModels, AbilitiesFollowTheModelAndWhatTheDeviceReports) {
    using more::reported;
    struct Case {
        const char* name;
        tapo::DeviceInfo info;
        const char* device_type;
        bool color;
        std::optional<tapo::ColorTempRange> range;
        bool energy;
    };
    // What the device reports can reduce what its model promises: an L630 without hue has no
    // colour, and a range of 2700 to 2700 leaves nothing to set. It cannot turn a plug into a
    // bulb, as the P110 with a hue shows. Models outside the table are judged by the plug test and
    // their report, and P300 gets no metering.
    const std::vector<Case> cases = {
        {"colour bulb", reported("L530", {{"hue", 0}, {"range", {2500, 6500}}}), "bulb", true,
         tapo::ColorTempRange{2500, 6500}, false},
        {"old firmware's model text",
         reported("L530 Series", {{"hue", 0}, {"range", {2500, 6500}}}), "bulb", true,
         tapo::ColorTempRange{2500, 6500}, false},
        {"equal bounds: no colour temperature", reported("L510", {{"range", {2700, 2700}}}), "bulb",
         false, std::nullopt, false},
        {"colour bulb whose firmware lacks hue", reported("L630", {{"range", {2200, 6500}}}),
         "bulb", false, tapo::ColorTempRange{2200, 6500}, false},
        {"metering plug", reported("P110"), "plug", false, std::nullopt, true},
        {"plug, lower case", reported("p100"), "plug", false, std::nullopt, false},
        {"plug reporting hue stays a plug", reported("P110", {{"hue", 5}}), "plug", false,
         std::nullopt, true},
        {"unknown plug by the plug test", reported("P300"), "plug", false, std::nullopt, false},
        {"unknown bulb by what it reports", reported("L900", {{"hue", 0}, {"range", {2000, 7000}}}),
         "bulb", true, tapo::ColorTempRange{2000, 7000}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DeviceAbilities abilities = abilities_of(c.info);
        // Compared as text, since comparing two const char pointers with EXPECT_EQ would compare
        // addresses.
        EXPECT_STREQ(abilities.device_type(), c.device_type);
        EXPECT_EQ(abilities.color, c.color);
        EXPECT_EQ(abilities.color_temp_range, c.range);
        EXPECT_EQ(abilities.energy_metering, c.energy);
    }
}

// Every row of the table, simulated, connects as the row says: a row added to the table is
// served by the simulator and read by the controller without other edits.
TEST(DeviceModels, EveryRowIsSimulatedAndConnectsAsTheTableSays) {
    std::vector<SimDevice> devices;
    std::vector<std::string> names;
    int host = 11;
    for (const DeviceModel& model : device_models()) {
        devices.push_back(sim_device("127.0.0." + std::to_string(host++), std::string(model.name),
                                     std::string(model.name), {{"device_on", true}}));
        names.push_back(std::string(model.name));
    }
    Lab lab(devices, names);
    lab.initialize();
    const auto entries = lab.controller->devices();
    const StatusMap statuses = run(lab.controller->get_device_status());
    // Fatal, because one device that failed to connect would shift the entries after it and
    // compare them with the wrong rows.
    ASSERT_EQ(entries.size(), device_models().size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const DeviceModel& model = device_models()[i];
        SCOPED_TRACE(std::string(model.name));
        EXPECT_EQ(entries[i].model, model.name);
        EXPECT_EQ(entries[i].device_type, model.kind == DeviceKind::plug ? "plug" : "bulb");
        EXPECT_EQ(entries[i].supports_color, model.color);
        // A row can state a range with equal bounds. That is a fixed white and not a setting, so
        // the entry must then have no range.
        const bool settable = model.color_temp_range && model.color_temp_range->settable();
        EXPECT_EQ(entries[i].color_temp_range,
                  settable ? model.color_temp_range : std::optional<tapo::ColorTempRange>{});
        EXPECT_EQ(entries[i].energy_metering, model.energy_metering);
        // Power is present exactly when the model meters energy, so a plug without metering must
        // leave it empty and not show 0.
        EXPECT_EQ(statuses[i].second.current_power.has_value(), model.energy_metering);
    }
}

class ColourTemperature : public testing::Test {
protected:
    // Bulbs in colour mode (hue 120, saturation 55), a dimmable bulb, a plug, and an address that
    // does not connect.
    ColourTemperature()
        : lab({sim_device("127.0.0.11", "L530", "Desk", colour_mode()),
               sim_device("127.0.0.12", "L630", "Shelf", colour_mode()),
               sim_device("127.0.0.13", "L510", "Hall"), sim_device("127.0.0.14", "P110", "Heater"),
               sim_device("127.0.0.15", "L530", "Away", sim::Json::object(), "refuse")},
              {"Desk", "Shelf", "Hall", "Heater", "Away"}) {
        lab.initialize();
    }
    // A color_temp of 0 together with a hue is colour mode, and a kelvin value there means white
    // mode. Starting in colour mode lets the tests see the change. It is static so that the
    // constructor can use it while lab is still being built.
    static sim::Json colour_mode() {
        return {{"device_on", true}, {"hue", 120}, {"saturation", 55}, {"color_temp", 0}};
    }
    // Returns the parameters of every change since the simulator started. Connecting sends none,
    // so a test that has sent nothing yet sees an empty list.
    std::vector<sim::Json> sent(const std::string& host) const {
        std::vector<sim::Json> params;
        for (const auto& request : lab.sim.requests(host, "set_device_info")) {
            params.push_back(request.params);
        }
        return params;
    }

    Lab lab;
};

TEST_F(ColourTemperature, WhiteModeAtTheKelvinClampedIntoTheReportedRange) {
    struct Case {
        const char* host;
        int kelvin;
        int sent;
        const char* text;
    };
    // Values outside a bulb's own range move to the nearest end: 2200 becomes 2500 on Desk but
    // stays 2200 on Shelf, 1000 becomes 2200 on Shelf, and 9000 becomes 6500. The text names the
    // value that was sent, not the one asked for.
    const std::vector<Case> cases = {
        {"127.0.0.11", 2700, 2700, "✅ Desk renk sıcaklığı 2700K olarak ayarlandı"},
        {"127.0.0.12", 2200, 2200, "✅ Shelf renk sıcaklığı 2200K olarak ayarlandı"},
        {"127.0.0.11", 2200, 2500, "✅ Desk renk sıcaklığı 2500K olarak ayarlandı"},
        {"127.0.0.12", 1000, 2200, "✅ Shelf renk sıcaklığı 2200K olarak ayarlandı"},
        {"127.0.0.11", 9000, 6500, "✅ Desk renk sıcaklığı 6500K olarak ayarlandı"},
        {"127.0.0.12", 6500, 6500, "✅ Shelf renk sıcaklığı 6500K olarak ayarlandı"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + std::to_string(c.kelvin));
        const auto before = sent(c.host).size();
        EXPECT_EQ(std::get<std::string>(run(lab.controller->set_color_temp(c.kelvin, c.host))),
                  c.text);
        const auto params = sent(c.host);
        // One request is enough for white mode, unlike a colour with its separate brightness. The
        // check is fatal because the next line reads the last element.
        ASSERT_EQ(params.size(), before + 1);
        EXPECT_EQ(params.back(), sim::Json({{"color_temp", c.sent}}));
        // White mode: the bulb keeps its colour for later and its brightness.
        const sim::Json state = lab.sim.device_info(c.host);
        EXPECT_EQ(state["color_temp"], c.sent);
        EXPECT_EQ(state["hue"], 120);
        EXPECT_EQ(state["saturation"], 55);
        EXPECT_EQ(state["brightness"], 100);
    }
}

TEST_F(ColourTemperature, DevicesWithoutARangeAreSentNothing) {
    auto& c = *lab.controller;
    using Call = std::function<boost::asio::awaitable<CommandResult>()>;
    // Zero is refused with a message, while a low positive value such as 1000 is moved into the
    // range. The plug and the bulb without a range have different texts, and an address that did
    // not connect gives an empty list.
    const std::vector<std::pair<Call, CommandResult>> cases = {
        {[&] { return c.set_color_temp(2700, "127.0.0.13"); },
         std::string("❌ Hall renk sıcaklığı desteklemiyor")},
        {[&] { return c.set_color_temp(2700, "127.0.0.14"); },
         std::string("⚠️ Heater Wi-Fi fiş - renk sıcaklığı ayarı desteklemiyor")},
        {[&] { return c.set_color_temp(0, "127.0.0.11"); },
         std::string("❌ Renk sıcaklığı 0 K'den büyük olmalı")},
        {[&] { return c.set_color_temp(2700, "127.0.0.15"); }, std::vector<std::string>{}},
    };
    for (const auto& [call, expected] : cases) {
        EXPECT_EQ(texts_of(run(call())), texts_of(expected));
    }
    // This has to come before the command to all devices, which does send to Desk and Shelf.
    for (const char* host : {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"}) {
        EXPECT_THAT(sent(host), testing::IsEmpty()) << host;
    }

    // 3000 lies inside both ranges, so both bulbs report the same number. In the list the plug
    // gets the same wording as the bulb without a range, not the longer text of a single target.
    EXPECT_THAT(texts_of(run(c.set_color_temp(3000))),
                ElementsAre("✅ Desk renk sıcaklığı 3000K", "✅ Shelf renk sıcaklığı 3000K",
                            "⚠️ Hall renk sıcaklığı desteklemiyor",
                            "⚠️ Heater renk sıcaklığı desteklemiyor"));
    EXPECT_THAT(sent("127.0.0.13"), testing::IsEmpty());
    EXPECT_THAT(sent("127.0.0.14"), testing::IsEmpty());

    // Set last, because from here on Desk rejects changes and the successful checks above would
    // fail.
    lab.sim.set_method_error("127.0.0.11", "set_device_info", -1008);
    EXPECT_THAT(std::get<std::string>(run(c.set_color_temp(2700, "127.0.0.11"))),
                StartsWith("❌ Hata: "));
}

TEST_F(ColourTemperature, AColourThatKeepsTheBrightnessSendsOnlyHueAndSaturation) {
    // Changes the simulator directly and sends no request, so the exact list below still contains
    // only what the command sent.
    lab.sim.set_state("127.0.0.11", {{"brightness", 50}});
    EXPECT_EQ(std::get<std::string>(run(
                  lab.controller->set_color(255, 197, 143, "127.0.0.11", ColorBrightness::keep))),
              "✅ Desk rengi RGB(255,197,143) olarak ayarlandı");
    // For 255,197,143 the difference is 112: hue 60*54/112 = 28.9 becomes 28 and saturation
    // 112/255 = 43.9% becomes 43. The brightness would come to 100, and without keep a second
    // request would raise the bulb from 50 to that.
    EXPECT_THAT(sent("127.0.0.11"),
                ElementsAre(sim::Json({{"hue", 28}, {"saturation", 43}, {"color_temp", 0}})));
    EXPECT_EQ(lab.sim.device_info("127.0.0.11")["brightness"], 50);
}

TEST(ControllerEnergy, MeteringPlugsCarryPowerAndEnergyAndAFailedReadLeavesOnlyThoseOut) {
    // The simulator takes power in milliwatts and energy in watt-hours, and the status gives both
    // divided by 1000: 12345 becomes 12.345 and 420 becomes 0.42.
    Lab lab(
        {sim_device("127.0.0.11", "P110", "Kettle",
                    {{"device_on", true}, {"current_power_mw", 12345}, {"today_energy_wh", 420}}),
         sim_device("127.0.0.12", "P100", "Lamp plug", {{"device_on", true}}),
         sim_device("127.0.0.13", "L530", "Desk"), sim_device("127.0.0.14", "L510", "Hall")},
        {"Kettle", "Lamp plug", "Desk", "Hall"});
    lab.initialize();
    // Wi-Fi speed, and one device that stops answering.
    for (const char* host : {"127.0.0.11", "127.0.0.12", "127.0.0.13"}) {
        lab.sim.set_latency(host, {80, 300});
    }
    lab.sim.set_fault("127.0.0.14", "never_answer");

    StatusMap statuses = run(lab.controller->get_device_status());
    ASSERT_EQ(statuses.size(), 4u);
    // This refers into statuses, which is assigned again further down, so it must not be used
    // after that point.
    const DeviceStatus& kettle = statuses[0].second;
    ASSERT_FALSE(kettle.error);
    // The fallback of -1 makes a missing reading fail as a plain mismatch, where dereferencing an
    // empty optional would be undefined behaviour.
    EXPECT_DOUBLE_EQ(kettle.current_power.value_or(-1), 12.345);
    EXPECT_DOUBLE_EQ(kettle.today_energy.value_or(-1), 0.42);
    EXPECT_FALSE(statuses[1].second.current_power);
    EXPECT_FALSE(statuses[2].second.current_power);
    EXPECT_EQ(statuses[2].second.color_temp_range, (tapo::ColorTempRange{2500, 6500}));
    // The silent device gives an error in its own record, while the slow ones before it are still
    // read in full.
    EXPECT_TRUE(statuses[3].second.error);
    // Only the metering plug is asked.
    EXPECT_EQ(lab.sim.requests("127.0.0.12", "get_energy_usage").size(), 0u);
    EXPECT_EQ(lab.sim.requests("127.0.0.13", "get_energy_usage").size(), 0u);

    // The single record makes its own reading and has to carry the same power and energy as the
    // map.
    auto plug = std::get<SingleDeviceStatus>(run(lab.controller->get_device_status("127.0.0.11")));
    EXPECT_DOUBLE_EQ(plug.current_power.value_or(-1), 12.345);
    EXPECT_DOUBLE_EQ(plug.today_energy.value_or(-1), 0.42);
    auto bulb = std::get<SingleDeviceStatus>(run(lab.controller->get_device_status("127.0.0.13")));
    EXPECT_EQ(bulb.color_temp_range, (tapo::ColorTempRange{2500, 6500}));
    EXPECT_FALSE(bulb.current_power);

    // A plug that is switched off draws nothing.
    lab.sim.set_state("127.0.0.11", {{"device_on", false}});
    statuses = run(lab.controller->get_device_status());
    // Zero is a real reading here. The fallback of -1 keeps it apart from a missing value, which
    // would also look like "no power" if only the number were compared with 0.
    EXPECT_DOUBLE_EQ(statuses[0].second.current_power.value_or(-1), 0.0);

    // Only the energy request fails while the device information is still readable. The record
    // therefore stays valid with its nickname, and both readings are empty instead of keeping the
    // values from the round before.
    lab.sim.set_method_error("127.0.0.11", "get_energy_usage", -1002);
    statuses = run(lab.controller->get_device_status());
    EXPECT_FALSE(statuses[0].second.error);
    EXPECT_EQ(statuses[0].second.nickname, "Kettle");
    EXPECT_FALSE(statuses[0].second.current_power);
    EXPECT_FALSE(statuses[0].second.today_energy);
}

} // namespace
} // namespace lumora::test
