// The tapo-sim and lumora-cli programs end to end, as scripts and demos use them.
#include "process.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;
using lumora::test::Child;
using lumora::test::run_process;
using Json = nlohmann::ordered_json;

// The account password in the simulator configs and the LUMORA_PASSWORD of every run meant to sign
// in. One test searches the CLI's output for this exact text, so keep it a string that could not
// turn up there by chance.
const std::string password = "cli-secret-42";

// Binding to port 0 makes the system pick an unused port, whose number is then read back. The
// acceptor closes on return, which lets the simulator bind that number itself.
std::uint16_t free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
}

// Writes the config into the temporary directory and returns its path for `--config`. The process
// id in the name keeps test processes running side by side from overwriting each other's file;
// within one process the same name is overwritten. The caller removes the file.
std::string write_config(const Json& config, const std::string& name) {
    auto path = std::filesystem::temp_directory_path() /
                (name + "-" + std::to_string(::getpid()) + ".json");
    // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
    // closed before its path reaches a child process.
    std::ofstream(path) << config.dump(2);
    return path.string();
}

// Starts a fresh simulator process for each test, so state set by one test never reaches the next.
// The four devices share one port and differ by loopback address: .41 is a bulb that starts
// switched off, .42 a metering plug, .48 accepts no command in time because it never answers, and
// .44 refuses local access.
class CliAgainstSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = std::to_string(free_port());
        // Power is given in milliwatts and energy in watt-hours, while the CLI reports watts and
        // kilowatt-hours: 12345 becomes "12.3 W" in text and 12.345 in JSON, and 420 becomes 0.42.
        // Changing either number means changing the expected output in the energy cases.
        Json config = {
            {"account", {{"username", "owner@example.com"}, {"password", password}}},
            {"devices",
             {{{"bind", "127.0.0.41:" + port_},
               {"model", "L530"},
               {"nickname", "Lamp"},
               {"device_on", false}},
              {{"bind", "127.0.0.42:" + port_},
               {"model", "P110"},
               {"transport", "klap"},
               {"fault", nullptr},
               {"device_on", true},
               {"current_power_mw", 12345},
               {"today_energy_wh", 420}},
              {{"bind", "127.0.0.48:" + port_}, {"model", "P100"}, {"fault", "never_answer"}},
              {{"bind", "127.0.0.44:" + port_},
               {"model", "P110"},
               {"fault", "local_access_off"}}}}};
        config_ = write_config(config, "lumora-cli-test");
        sim_ = std::make_unique<Child>(std::vector<std::string>{TAPO_SIM, "--config", config_});
        // The simulator announces its devices in config order. Reading all four lines makes sure
        // each one is announced before a command runs, and leaves the simulator's output at the
        // first "REQ" line, where the tests start reading. Devices without a "transport" member
        // come up as klap.
        EXPECT_EQ(sim_->read_line(5s), "listening 127.0.0.41:" + port_ + " L530 klap");
        EXPECT_EQ(sim_->read_line(5s), "listening 127.0.0.42:" + port_ + " P110 klap");
        EXPECT_EQ(sim_->read_line(5s), "listening 127.0.0.48:" + port_ + " P100 klap");
        EXPECT_EQ(sim_->read_line(5s), "listening 127.0.0.44:" + port_ + " P110 klap");
    }
    // SIGTERM must end the simulator with status 0, so a crash during a test also shows up here.
    // The config is removed only after the process has ended.
    void TearDown() override {
        EXPECT_EQ(sim_->terminate(SIGTERM), 0);
        std::filesystem::remove(config_);
    }

    // Runs the CLI once against one device. The shared options come first and `command` is
    // appended, so a caller can put further options such as `--json` in it. The password travels
    // in the environment, since the program refuses it as an argument. Every run has a 3 second
    // timeout, which the "no answer" case relies on.
    lumora::test::ProcessResult cli(const std::string& host, std::vector<std::string> command,
                                    const std::string& pass = password) {
        std::vector<std::string> argv = {
            LUMORA_CLI,          "--host",    host, "--port", port_, "--username",
            "owner@example.com", "--timeout", "3"};
        argv.insert(argv.end(), command.begin(), command.end());
        return run_process(argv, {{"LUMORA_PASSWORD", pass}});
    }

    // Kept as text because it is only ever joined into addresses, expected lines and arguments.
    std::string port_;
    std::string config_;
    std::unique_ptr<Child> sim_;
};

// The cases build on each other: they run in order against one simulator, and the closing `info`
// reads back the state they left.
TEST_F(CliAgainstSimulator, CommandsReachTheDeviceAndReport) {
    struct Case {
        std::vector<std::string> command;
        std::string request_line; // what the simulator prints for the command's request
    } cases[] = {
        {{"on"}, "set_device_info {\"device_on\":true}"},
        {{"brightness", "40"}, "set_device_info {\"brightness\":40}"},
        {{"color", "120", "80"},
         "set_device_info {\"hue\":120,\"saturation\":80,\"color_temp\":0}"},
        {{"off"}, "set_device_info {\"device_on\":false}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command[0]);
        auto r = cli("127.0.0.41", c.command);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // Takes the next unread line of the simulator's output, so the command must have sent
        // exactly this request first. An additional request would be read in place of the next one
        // expected and fail there.
        EXPECT_EQ(sim_->read_line(2s), "REQ 127.0.0.41:" + port_ + " " + c.request_line);
    }
    auto info = cli("127.0.0.41", {"info"});
    ASSERT_EQ(info.exit_code, 0) << info.err;
    Json printed = Json::parse(info.out);
    EXPECT_EQ(printed["nickname"], "Lamp");
    EXPECT_EQ(printed["model"], "L530");
    // 40 was set by the brightness case, and device_on is false because "off" ran last, after
    // "on". Reordering the cases changes what is expected here.
    EXPECT_EQ(printed["brightness"], 40);
    EXPECT_EQ(printed["device_on"], false);
    EXPECT_EQ(sim_->read_line(2s), "REQ 127.0.0.41:" + port_ + " get_device_info null");
}

TEST_F(CliAgainstSimulator, FailuresExitNonZeroWithTheReason) {
    struct Case {
        const char* name;
        std::string host;
        std::vector<std::string> command;
        std::string pass;
        int exit_code;
        std::string error_part;
    } cases[] = {
        // Named as the main window names it, with what to do.
        {"wrong password",
         "127.0.0.41",
         {"info"},
         "not-it",
         1,
         "error: Wrong Password: the device did not accept the TP-Link e-mail or password. Enter "
         "your TP-Link account's current e-mail and password"},
        {"third-party access off",
         "127.0.0.44",
         {"on"},
         password,
         1,
         "error: Access Off: the device refuses local control: third-party access is off. In the "
         "Tapo app, open Me → Third-Party Services and switch on Third-Party Compatibility"},
        {"brightness on a plug", "127.0.0.42", {"brightness", "50"}, password, 1, "-1008"},
        {"nobody listening", "127.0.0.43", {"on"}, password, 1, "refused"},
        {"bad value", "127.0.0.41", {"brightness", "bright"}, password, 2, "usage"},
        {"unknown command", "127.0.0.41", {"dance"}, password, 2, "usage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = cli(c.host, c.command, c.pass);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_NE(r.err.find(c.error_part), std::string::npos) << r.err;
        // Both passwords are looked for in both streams in every case, so a message that echoes
        // the password it was given fails the test, whether that was the right one or the wrong
        // one.
        for (const auto& secret : {password, std::string("not-it")}) {
            EXPECT_EQ(r.out.find(secret), std::string::npos);
            EXPECT_EQ(r.err.find(secret), std::string::npos);
        }
    }
}

// Both commands read the device's info first and use it to decide whether the device can do what
// is asked. For 9000 K on a bulb with the range 2500-6500 K, the request list ends after
// get_device_info: the CLI refuses by itself and sends no set_device_info.
TEST_F(CliAgainstSimulator, ColourTemperatureAndEnergyExitZeroOnlyWhenDone) {
    const std::string lamp = "REQ 127.0.0.41:" + port_ + " ";
    struct Case {
        const char* name;
        std::string host;
        std::vector<std::string> command;
        int exit_code;
        std::string printed; // stdout on success, a part of stderr on failure
        std::vector<std::string> request_lines;
    } cases[] = {
        {"white at 2700 K",
         "127.0.0.41",
         {"color-temp", "2700"},
         0,
         "ok\n",
         {"get_device_info null", "set_device_info {\"color_temp\":2700}"}},
        {"above the bulb's range",
         "127.0.0.41",
         {"color-temp", "9000"},
         1,
         "9000 K is outside L530's range 2500-6500 K",
         {"get_device_info null"}},
        {"below the bulb's range",
         "127.0.0.41",
         {"color-temp", "1500"},
         1,
         "range 2500-6500 K",
         {"get_device_info null"}},
        {"a plug",
         "127.0.0.42",
         {"color-temp", "2700"},
         1,
         "P110 has no colour temperature",
         {"get_device_info null"}},
        {"a metering plug",
         "127.0.0.42",
         {"energy"},
         0,
         "12.3 W, 0.42 kWh today\n",
         {"get_device_info null", "get_energy_usage null"}},
        {"a bulb",
         "127.0.0.41",
         {"energy"},
         1,
         "L530 does not meter energy",
         {"get_device_info null"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = cli(c.host, c.command);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        // A success must print exactly this text and nothing else on stdout; a failure only has to
        // contain the given part on stderr.
        if (c.exit_code == 0)
            EXPECT_EQ(r.out, c.printed);
        else
            EXPECT_NE(r.err.find(c.printed), std::string::npos) << r.err;
        // These reads also use up the simulator's output, so each case must list all its requests.
        // One left out would be read as the first line of the next case.
        for (const auto& line : c.request_lines)
            EXPECT_EQ(sim_->read_line(2s), "REQ " + c.host + ":" + port_ + " " + line);
    }
    // 2700 comes from the first case. The later 9000 and 1500 were refused before anything was
    // set, so they must not have changed it.
    auto info = Json::parse(cli("127.0.0.41", {"info"}).out);
    EXPECT_EQ(info["color_temp"], 2700);
    EXPECT_EQ(info["hue"], 0);
}

// Checks that a failure, too, is reported as JSON on stdout, with the exit status still telling it
// from a success. Energy is not rounded here: 12345 mW is printed as 12.345, where text mode shows
// 12.3 W.
TEST_F(CliAgainstSimulator, JsonGivesOneObjectPerDeviceForEveryOutcome) {
    struct Case {
        const char* name;
        std::string host;
        std::vector<std::string> command;
        int exit_code;
        Json expected; // every member of it must be printed as given
    } cases[] = {
        {"on", "127.0.0.41", {"on"}, 0, {{"ip", "127.0.0.41"}, {"command", "on"}, {"ok", true}}},
        {"colour temperature",
         "127.0.0.41",
         {"color-temp", "4000"},
         0,
         {{"command", "color-temp"}, {"ok", true}, {"color_temp", 4000}}},
        {"energy",
         "127.0.0.42",
         {"energy"},
         0,
         {{"ip", "127.0.0.42"}, {"ok", true}, {"current_power", 12.345}, {"today_energy", 0.42}}},
        {"refused",
         "127.0.0.42",
         {"brightness", "50"},
         1,
         {{"command", "brightness"}, {"ok", false}}},
        {"no answer",
         "127.0.0.48",
         {"off"},
         1,
         {{"ip", "127.0.0.48"}, {"ok", false}, {"error", "no answer from 127.0.0.48 within 3 s"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The flag stands before the command here and after it in the `info` run below, so both
        // positions are covered.
        std::vector<std::string> command = {"--json"};
        command.insert(command.end(), c.command.begin(), c.command.end());
        auto r = cli(c.host, command);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        // One newline means one object on one line, which lets a script read the output line by
        // line. This is fatal because parsing the output makes no sense otherwise.
        ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        const Json printed = Json::parse(r.out);
        // Only the listed members are compared, so the CLI may print more of them without breaking
        // a case.
        for (const auto& [key, value] : c.expected.items())
            EXPECT_EQ(printed[key], value) << key << " in " << r.out;
        // "error" must be there exactly when the exit status is not zero, so a script can test
        // either one.
        EXPECT_EQ(printed.contains("error"), c.exit_code != 0) << r.out;
    }
    auto info = Json::parse(cli("127.0.0.41", {"info", "--json"}).out);
    EXPECT_EQ(info["info"]["nickname"], "Lamp");

    // A refused sign-in: its kind for scripts, and the words people read.
    const auto refused = cli("127.0.0.41", {"--json", "on"}, "not-it");
    EXPECT_EQ(refused.exit_code, 1);
    const Json printed = Json::parse(refused.out);
    EXPECT_EQ(printed["ok"], false);
    EXPECT_EQ(printed["sign_in_problem"], "wrong_password");
    // Searching backwards from position 0 can only match at the start, so this checks for a
    // prefix.
    EXPECT_EQ(printed["error"].get<std::string>().rfind("Wrong Password: ", 0), 0u) << refused.out;
    // `info` is the answer of the earlier successful run: the member belongs to refused sign-ins
    // and must be absent otherwise.
    EXPECT_FALSE(info.contains("sign_in_problem"));
}

// Devices that send what cannot be true, or text meant for the terminal. The CLI gives the values
// as sent (with a warning on stderr in text mode) and never lets device text drive the terminal.
class CliAgainstOddDevices : public ::testing::Test {
protected:
    // Each device is odd in one way: values out of range, negative power, a nickname that is not
    // base64, and a nickname full of control characters. The third nickname is given under "info"
    // and reaches the CLI as written, whereas the fourth decodes without a warning.
    void SetUp() override {
        port_ = std::to_string(free_port());
        Json config = {
            {"account", {{"username", "owner@example.com"}, {"password", password}}},
            {"devices",
             {{{"bind", "127.0.0.51:" + port_},
               {"model", "L530"},
               {"nickname", "Lamp"},
               {"brightness", 250},
               {"color_temp", 9000}},
              {{"bind", "127.0.0.52:" + port_},
               {"model", "P110"},
               {"device_on", true},
               {"current_power_mw", -5000},
               {"today_energy_wh", 420}},
              {{"bind", "127.0.0.53:" + port_},
               {"model", "L530"},
               {"info", {{"nickname", "@@@ not base64"}}}},
              {{"bind", "127.0.0.54:" + port_}, {"model", "L530"}, {"nickname", odd_nickname}}}}};
        config_ = write_config(config, "lumora-cli-odd-test");
        sim_ = std::make_unique<Child>(std::vector<std::string>{TAPO_SIM, "--config", config_});
        // Only the address is checked, but still in config order, so the hosts listed here must
        // follow the order of the devices above.
        for (const char* host : {"127.0.0.51", "127.0.0.52", "127.0.0.53", "127.0.0.54"})
            EXPECT_NE(sim_->read_line(5s).find(host), std::string::npos);
    }
    void TearDown() override {
        EXPECT_EQ(sim_->terminate(SIGTERM), 0);
        std::filesystem::remove(config_);
    }

    // Puts the command line together as the other fixture does, but always with the right
    // password, since these tests are about device data and not about sign-in.
    lumora::test::ProcessResult cli(const std::string& host, std::vector<std::string> command) {
        std::vector<std::string> argv = {
            LUMORA_CLI,          "--host",    host, "--port", port_, "--username",
            "owner@example.com", "--timeout", "3"};
        argv.insert(argv.end(), command.begin(), command.end());
        return run_process(argv, {{"LUMORA_PASSWORD", password}});
    }

    // A screen clear, a terminal title, a line break and a right-to-left override.
    static constexpr const char* odd_nickname = "\x1b[2J\x1b]0;owned\x07Lamp\n\xE2\x80\xAEgpj.exe";
    std::string port_;
    std::string config_;
    std::unique_ptr<Child> sim_;
};

// Covers text and `--json` output in one table. An implausible value is not a failure: each case
// must exit 0 and give the value as the device sent it, with the doubt voiced on stderr in text
// mode only.
TEST_F(CliAgainstOddDevices, PrintValuesAsSentWithWarningsAndDeviceTextEscaped) {
    struct Case {
        const char* name;
        std::string host;
        std::vector<std::string> command;
        Json expected;                     // members of the printed JSON (text mode: info's JSON)
        // An empty string marks a case whose stdout is JSON and is compared through `expected`;
        // otherwise `expected` is not looked at, which is why the negative power case can leave it
        // null.
        std::string text;                  // text mode's exact stdout, when it is not JSON
        std::vector<std::string> warnings; // on stderr; none with --json
    } cases[] = {
        {"brightness and colour temperature out of range",
         "127.0.0.51",
         {"info"},
         {{"brightness", 250}, {"color_temp", 9000}},
         "",
         {"warning: the device reports an implausible brightness: 250%",
          "warning: the device reports an implausible colour temperature: 9000 K (range "
          "2500-6500 K)"}},
        {"the same with --json",
         "127.0.0.51",
         {"--json", "info"},
         {{"ok", true}, {"info", {{"brightness", 250}, {"color_temp", 9000}}}},
         "",
         {}},
        {"negative power",
         "127.0.0.52",
         {"energy"},
         nullptr,
         "-5.0 W, 0.42 kWh today\n",
         {"warning: the device reports an implausible power: -5000 mW"}},
        {"negative power with --json",
         "127.0.0.52",
         {"--json", "energy"},
         {{"ok", true}, {"current_power", -5.0}, {"today_energy", 0.42}},
         "",
         {}},
        {"nickname that is not base64",
         "127.0.0.53",
         {"info"},
         {{"nickname", "@@@ not base64"}, {"model", "L530"}},
         "",
         {"warning: the device's nickname is not base64; printed as sent"}},
        {"nickname with terminal controls",
         "127.0.0.54",
         {"info"},
         {{"nickname", odd_nickname}},
         "",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = cli(c.host, c.command);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        for (const auto& output : {r.out, r.err}) {
            EXPECT_EQ(output.find('\x1b'), std::string::npos) << output;
            EXPECT_EQ(output.find("\xE2\x80\xAE"), std::string::npos) << output;
        }
        if (c.text.empty()) {
            const Json printed = Json::parse(r.out);
            for (const auto& [key, value] : c.expected.items()) {
                // With `--json` the device's values sit inside "info" among many others. Comparing
                // the inner members one by one leaves the others free, whereas comparing the whole
                // object would demand that it hold nothing else.
                if (value.is_object()) {
                    for (const auto& [inner, inner_value] : value.items())
                        EXPECT_EQ(printed[key][inner], inner_value) << key << "." << inner;
                } else {
                    EXPECT_EQ(printed[key], value) << key;
                }
            }
        } else {
            EXPECT_EQ(r.out, c.text);
        }
        // The added newline requires the warning to end its line, so trailing text after "250%",
        // for instance, would fail.
        for (const auto& warning : c.warnings)
            EXPECT_NE(r.err.find(warning + "\n"), std::string::npos) << r.err;
        // An empty list is a claim of its own: no warning may appear at all, as with `--json` or
        // for a nickname that is valid but needs escaping.
        if (c.warnings.empty())
            EXPECT_EQ(r.err.find("warning:"), std::string::npos) << r.err;
    }
}

// Runs without a host, a user name or a password, so help must be printed to stdout with status 0
// before any of them is required.
TEST(CliHelp, ListsEveryCommandAndOption) {
    auto r = run_process({LUMORA_CLI, "--help"});
    EXPECT_EQ(r.exit_code, 0);
    for (const char* part : {"info", "on, off", "brightness N", "color HUE SAT", "color-temp K",
                             "energy", "discover", "--json", "Exit status"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part << " in " << r.out;
}

TEST_F(CliAgainstSimulator, TimeoutBoundsTheWholeCommand) {
    struct Case {
        std::string timeout;
        int exit_code;
        std::string error_part;
        // For accepted timeouts the lower bound is the timeout itself and the upper one adds 800
        // ms for starting the program and signing off: 1 s gives 1000 to 1800 ms, 0.3 s gives 300
        // to 1100 ms. Usage errors have no lower bound but must come within a second.
        std::chrono::milliseconds at_least, below; // how long the command may take
    } cases[] = {
        {"1", 1, "no answer from 127.0.0.48 within 1 s", 1000ms, 1800ms},
        {"0.3", 1, "no answer from 127.0.0.48 within 0.3 s", 300ms, 1100ms},
        {"0", 2, "usage", 0ms, 1000ms},
        {"-2", 2, "usage", 0ms, 1000ms},
        {"inf", 2, "usage", 0ms, 1000ms},
        {"-inf", 2, "usage", 0ms, 1000ms},
        {"nan", 2, "usage", 0ms, 1000ms},
        {"1e300", 2, "usage", 0ms, 1000ms},
        {"3601", 2, "usage", 0ms, 1000ms},
        {"soon", 2, "usage", 0ms, 1000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeout);
        auto start = std::chrono::steady_clock::now();
        // The arguments are spelled out because the fixture's cli() always passes a timeout of 3.
        auto r = run_process({LUMORA_CLI, "--host", "127.0.0.48", "--port", port_, "--username",
                              "owner@example.com", "--timeout", c.timeout, "on"},
                             {{"LUMORA_PASSWORD", password}});
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_NE(r.err.find(c.error_part), std::string::npos) << r.err;
        // Finishing too early is an error as well: it would mean that the command gave up for some
        // reason other than the timeout.
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
    }
}

// Scripts read stdout as the answer; the client's warning about a device that fell back to a
// default account must not land in it.
TEST(CliDefaultAccount, WarningGoesToStderrNeverIntoTheAnswer) {
    // This test runs its own simulator, as neither fixture has a device with the "digest" setting
    // that brings up the default account warning.
    const auto port = std::to_string(free_port());
    Json config = {
        {"account", {{"username", "owner@example.com"}, {"password", password}}},
        {"devices", {{{"bind", "127.0.0.43:" + port}, {"model", "L530"}, {"digest", "tapo"}}}}};
    const auto path = write_config(config, "lumora-cli-default-account");
    Child sim({TAPO_SIM, "--config", path});
    ASSERT_EQ(sim.read_line(5s), "listening 127.0.0.43:" + port + " L530 klap");
    // The same command runs once in text mode and once with `--json`, because the warning must
    // stay out of stdout in both.
    for (const auto& mode : {std::vector<std::string>{}, std::vector<std::string>{"--json"}}) {
        std::vector<std::string> argv = {LUMORA_CLI, "--host",     "127.0.0.43",        "--port",
                                         port,       "--username", "owner@example.com", "--timeout",
                                         "3"};
        argv.insert(argv.end(), mode.begin(), mode.end());
        argv.push_back("info");
        SCOPED_TRACE(mode.empty() ? "text" : "json");
        auto r = run_process(argv, {{"LUMORA_PASSWORD", password}});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // accept() takes the whole of stdout as one JSON document, so any log line before or after
        // the answer makes it fail, whatever its wording.
        EXPECT_TRUE(Json::accept(r.out)) << r.out;
        EXPECT_EQ(r.out.find("default account"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(" - WARNING - Device 127.0.0.43 uses the default account \"tapo\""),
                  std::string::npos)
            << r.err;
    }
    EXPECT_EQ(sim.terminate(SIGTERM), 0);
    std::filesystem::remove(path);
}

TEST(CliPassword, NeverTakenFromTheCommandLineOrWithoutATerminal) {
    // No LUMORA_PASSWORD and no terminal (the child runs in a new session): refuse, don't hang.
    auto r = run_process({LUMORA_CLI, "--host", "127.0.0.44", "--username", "a@b.c", "on"});
    // No simulator runs in this test. Status 2 and the name of the variable show that the program
    // stops over the missing password, not over a failed connection.
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("LUMORA_PASSWORD"), std::string::npos) << r.err;
    // LUMORA_PASSWORD is set this time, so a missing password cannot be the cause of the refusal;
    // the `--password` option is.
    auto with_flag = run_process(
        {LUMORA_CLI, "--host", "127.0.0.44", "--username", "a@b.c", "--password", "x", "on"},
        {{"LUMORA_PASSWORD", "x"}});
    EXPECT_EQ(with_flag.exit_code, 2);
}

// The configuration is well formed, and only its address lies outside loopback. The message must
// name the flag that permits this, so the user learns how to go on.
TEST(SimulatorProgram, RefusesAddressesOutsideLoopbackWithoutTheFlag) {
    Json config = {{"devices", {{{"bind", "192.168.0.11:80"}, {"model", "L530"}}}}};
    auto path = write_config(config, "tapo-sim-outside");
    auto r = run_process({TAPO_SIM, "--config", path});
    std::filesystem::remove(path);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("--allow-any-address"), std::string::npos) << r.err;
}

// Each configuration has a single mistake, and the message must name the member at fault. The
// simulator has to exit with status 1 by itself instead of starting to listen, since the run is
// over only when the program ends.
TEST(SimulatorProgram, RejectsBadConfigurations) {
    struct Case {
        const char* name;
        Json config;
        const char* error_part;
    } cases[] = {
        {"unknown model", {{"devices", {{{"bind", "127.0.0.45:0"}, {"model", "X9"}}}}}, "model"},
        {"no bind", {{"devices", {{{"model", "L530"}}}}}, "bind"},
        {"unknown fault",
         {{"devices", {{{"bind", "127.0.0.45:0"}, {"model", "L530"}, {"fault", "explode"}}}}},
         "fault"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = write_config(c.config, "tapo-sim-bad");
        auto r = run_process({TAPO_SIM, "--config", path});
        std::filesystem::remove(path);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find(c.error_part), std::string::npos) << r.err;
    }
}

TEST(SimulatorProgram, RefusesAConfigurationNestedTooDeep) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("tapo-sim-deep-" + std::to_string(::getpid()) + ".json");
    // Written as plain text because write_config would first have to build and dump a value nested
    // this deep in the test's own process. The brackets balance, 100000 opening and 100000
    // closing, so the syntax is correct and only the limit of 64 levels can turn the file down.
    std::ofstream(path) << R"({"devices": )" << std::string(100000, '[') << std::string(100000, ']')
                        << "}";
    auto r = run_process({TAPO_SIM, "--config", path.string()});
    std::filesystem::remove(path);
    // An ordinary exit status with a message shows that the parser stopped at its limit; running
    // out of stack would have ended the process with a signal instead.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("is not valid JSON: nested deeper than 64 levels"), std::string::npos)
        << r.err;
}

} // namespace
