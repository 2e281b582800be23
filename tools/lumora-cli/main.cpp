// lumora-cli: script a Tapo device or check that this computer can reach it.
//   lumora-cli --host IP [--port N] --username EMAIL [--timeout S] [--json] COMMAND
// The exit status is 0 only when the device did what was asked.
// The password comes from LUMORA_PASSWORD or is asked for on the terminal without echo.
#include "devices/device_models.hpp"
#include "devices/device_readings.hpp"
#include "devices/sign_in_problem.hpp"
#include "discover_command.hpp"
#include "log/logging.hpp"
#include "tapo/client.hpp"
#include "tapo/time_limit.hpp"
#include "terminal_output.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

namespace asio = boost::asio;
using lumora::cli::terminal_json;
using lumora::cli::terminal_text;

// host, username and command have no usable default; parse() refuses a line that leaves one of
// them empty.
struct Options {
    std::string host;
    std::uint16_t port = 80;
    std::string username;
    double timeout_s = 5.0;
    bool json = false; // one JSON object per device on stdout
    // The command word first, then its arguments, such as {"color", "120", "80"}. After parse()
    // there is at least one element, and the numeric arguments are known to pass to_int.
    std::vector<std::string> command;
};

using Json = nlohmann::ordered_json;

// What a command reports: a line for people, members for --json, and what in the device's
// answer cannot be true (said on stderr beside the line; --json gives the values as sent).
struct Answer {
    // report() prints this without escaping, so device text has to go through terminal_json or
    // terminal_text before it is stored here, as the info command does.
    std::string text;
    // Merged into the top level of the printed object, so a member named "ip", "command" or "ok"
    // would replace the one report() put there.
    Json members = Json::object();
    std::vector<std::string> warnings = {};
};

// Without an energy reading only the device information is judged. The texts may quote device
// values unescaped; report() escapes them when it prints.
std::vector<std::string> warnings_about(const tapo::DeviceInfo& info,
                                        const std::optional<tapo::EnergyUsage>& energy = {}) {
    std::vector<std::string> warnings;
    if (info.nickname_unreadable)
        warnings.push_back("the device's nickname is not base64; printed as sent");
    for (const auto& reading : lumora::implausible_readings(info, energy))
        warnings.push_back("the device reports an implausible " + reading.what + ": " +
                           reading.value);
    return warnings;
}

constexpr const char* usage_text =
    "usage: lumora-cli --host IP [--port N] --username EMAIL [--timeout SECONDS] "
    "[--json] COMMAND\n"
    "       lumora-cli discover [--timeout SECONDS] [--json]\n"
    "       lumora-cli --help | --version\n"
    "Commands:\n"
    "  info             the device information\n"
    "  on, off          switch the device\n"
    "  brightness N     a bulb's brightness, 1-100\n"
    "  color HUE SAT    a colour bulb's colour, hue 0-360, saturation 0-100\n"
    "  color-temp K     a bulb's white at K kelvin, inside the range the bulb reports\n"
    "  energy           a metering plug's power now and energy today\n"
    "  discover         the devices that answer on the local networks (no --host or account)\n"
    "--json prints one JSON object per device on stdout, failures included.\n"
    "Exit status: 0 when the device did what was asked, 1 when it did not or did not answer,\n"
    "2 for a wrong command line.\n"
    "The password is read from LUMORA_PASSWORD or asked for on the terminal.\n";

// No device takes an hour to answer; a longer --timeout is a typing error.
constexpr double max_timeout_s = 3600;

// The whole text must be one decimal int. from_chars skips no spaces and takes no plus sign, so "
// 5", "+5", "5x", an empty text and an overflowing number all give nullopt, while "-5" gives -5.
std::optional<int> to_int(const std::string& text) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Options and command words may come in any order, and the last of a repeated option wins. Any
// mistake gives nullopt without saying which, and main prints the usage text.
std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the word after the option and moves the loop's own i past it, hence the capture by
        // reference. The word is not inspected, so one starting with "--" is accepted as a value
        // too.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc)
                return std::nullopt;
            return std::string(argv[++i]);
        };
        if (arg == "--host") {
            auto v = value();
            if (!v)
                return std::nullopt;
            o.host = *v;
        } else if (arg == "--username") {
            auto v = value();
            if (!v)
                return std::nullopt;
            o.username = *v;
        } else if (arg == "--port") {
            auto v = value();
            // Kept as an int until the range is checked: 70000 narrowed to 16 bits first would
            // turn into 4464 and look valid.
            auto port = v ? to_int(*v) : std::nullopt;
            if (!port || *port < 1 || *port > 65535)
                return std::nullopt;
            o.port = static_cast<std::uint16_t>(*port);
        } else if (arg == "--timeout") {
            auto v = value();
            if (!v)
                return std::nullopt;
            char* end = nullptr;
            // An empty value leaves end on the terminator and so passes the first test, but it
            // yields 0, which the lower bound refuses.
            o.timeout_s = std::strtod(v->c_str(), &end);
            // Also refuses inf, NaN and values whose milliseconds overflow the limit's clock.
            if (*end != '\0' || !(o.timeout_s > 0 && o.timeout_s <= max_timeout_s))
                return std::nullopt;
        } else if (arg == "--json") {
            o.json = true;
        } else if (arg.rfind("--", 0) == 0) {
            return std::nullopt;
        } else {
            // A word with a single dash lands here as well, so a negative number reaches to_int as
            // a command argument.
            o.command.push_back(arg);
        }
    }
    // The test for an empty command must come before the code below, which reads c[0] and
    // subtracts 1 from an unsigned size.
    if (o.host.empty() || o.username.empty() || o.command.empty())
        return std::nullopt;
    const auto& c = o.command;
    const std::size_t args = c.size() - 1;
    // Settles the number of words and that numeric arguments are integers, not their ranges.
    // set_color_temp compares its kelvin value with what the device reports.
    bool ok =
        ((c[0] == "info" || c[0] == "on" || c[0] == "off" || c[0] == "energy") && args == 0) ||
        ((c[0] == "brightness" || c[0] == "color-temp") && args == 1 && to_int(c[1])) ||
        (c[0] == "color" && args == 2 && to_int(c[1]) && to_int(c[2]));
    if (!ok)
        return std::nullopt;
    return o;
}

// Reads the password from the terminal with echo switched off.
std::optional<std::string> ask_password() {
    // Opening the terminal directly keeps the prompt out of a redirected stdout and the password
    // out of a piped stdin. Without a controlling terminal this fails, and main ends with status
    // 2.
    std::FILE* tty = std::fopen("/dev/tty", "r+");
    if (!tty)
        return std::nullopt;
    int fd = fileno(tty);
    termios saved{};
    // If the settings cannot be read, nothing is changed and nothing is restored; the password is
    // then read with the terminal as it is.
    bool restore = tcgetattr(fd, &saved) == 0;
    if (restore) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also discards input typed before the prompt, so it does not become part of the
        // password.
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    std::fputs("Password: ", tty);
    // Shows the prompt now, and a stream opened for both directions needs a flush between writing
    // and reading.
    std::fflush(tty);
    std::string password;
    // ch is an int so that EOF stays distinct from the byte 0xFF. End of input straight away gives
    // an empty password, not nullopt.
    for (int ch; (ch = std::fgetc(tty)) != EOF && ch != '\n';)
        password.push_back(static_cast<char>(ch));
    if (restore)
        tcsetattr(fd, TCSAFLUSH, &saved);
    // The user's Enter was not echoed, so the cursor still stands on the prompt line.
    std::fputs("\n", tty);
    std::fclose(tty);
    return password;
}

// Asks the device for its information first, because the permitted range depends on the model. The
// shared_ptr is taken by value so that the coroutine keeps the device alive while it is suspended.
asio::awaitable<Answer> set_color_temp(std::shared_ptr<tapo::Device> device, int kelvin) {
    const tapo::DeviceInfo info = co_await device->get_device_info();
    const auto range = lumora::abilities_of(info).color_temp_range;
    if (!range)
        throw std::runtime_error(info.model + " has no colour temperature to set");
    // A value that clamping would change is refused, not adjusted, so the user learns the range
    // instead of getting another white than the one asked for.
    if (range->clamp(kelvin) != kelvin)
        throw std::runtime_error(std::to_string(kelvin) + " K is outside " + info.model +
                                 "'s range " + std::to_string(range->min) + "-" +
                                 std::to_string(range->max) + " K");
    co_await device->set_color_temp(kelvin);
    co_return Answer{"ok", Json{{"color_temp", kelvin}}};
}

asio::awaitable<Answer> read_energy(std::shared_ptr<tapo::Device> device) {
    const tapo::DeviceInfo info = co_await device->get_device_info();
    if (!lumora::abilities_of(info).energy_metering)
        throw std::runtime_error(info.model + " does not meter energy");
    const tapo::EnergyUsage usage = co_await device->get_energy_usage();
    // Both readings are optional in the answer. A missing one is an error here, since printing 0
    // would look like a measurement.
    if (!usage.current_power_mw || !usage.today_energy_wh)
        throw std::runtime_error("the energy answer lacks current_power or today_energy");
    // Milliwatts become watts and watt-hours become kilowatt-hours: 12345 mW prints as "12.3 W"
    // and 1500 Wh as "1.50 kWh". The JSON members carry the same units without the rounding.
    const double watts = *usage.current_power_mw / 1000.0;
    const double kwh = *usage.today_energy_wh / 1000.0;
    char text[64];
    std::snprintf(text, sizeof text, "%.1f W, %.2f kWh today", watts, kwh);
    co_return Answer{text, Json{{"current_power", watts}, {"today_energy", kwh}},
                     warnings_about(info, usage)};
}

// Holds o by reference across suspensions, so the Options must outlive the coroutine; main keeps
// them until after io.run(). Failures leave as exceptions, and a returned Answer means success.
asio::awaitable<Answer> run_command(const Options& o, std::string password) {
    tapo::ClientOptions options;
    options.port = o.port;
    auto client = tapo::Client::create(o.username, std::move(password), options);
    // Any family's handle speaks to any device; the device reports its real model.
    // Running the tool is the user's own act: a sign-in refused before is tried once more.
    tapo::ContactOptions how;
    how.user_asked = true;
    auto device = co_await client->contact(o.host, tapo::Family::L530, how);
    const auto& c = o.command;
    if (c[0] == "info") {
        tapo::DeviceInfo info = co_await device->get_device_info();
        // People get the raw device answer as indented JSON; with --json the same object is nested
        // under "info".
        co_return Answer{terminal_json(info.raw, 2), Json{{"info", info.raw}},
                         warnings_about(info)};
    }
    if (c[0] == "color-temp")
        co_return co_await set_color_temp(device, *to_int(c[1]));
    if (c[0] == "energy")
        co_return co_await read_energy(device);
    // The commands from here on have nothing to report but success and share the "ok" at the end.
    // parse() admits no other command words, so an unknown one cannot reach that "ok". It has also
    // run to_int on the arguments, which is why the results are dereferenced unchecked.
    if (c[0] == "on")
        co_await device->on();
    if (c[0] == "off")
        co_await device->off();
    if (c[0] == "brightness")
        co_await device->set_brightness(*to_int(c[1]));
    if (c[0] == "color")
        co_await device->set_hue_saturation(*to_int(c[1]), *to_int(c[2]));
    co_return Answer{"ok"};
}

// Turns running out of time into nullopt, so that main can word that message itself. Other
// exceptions pass through to the future. The limit covers the whole command, contact included, not
// each request.
asio::awaitable<std::optional<Answer>> with_limit(const Options& o, std::string password) {
    auto limit = std::chrono::milliseconds(static_cast<long long>(o.timeout_s * 1000));
    try {
        co_return co_await tapo::within(run_command(o, std::move(password)), limit);
    } catch (const tapo::TimeLimitExceeded&) {
        co_return std::nullopt;
    }
}

// Prints the outcome (a JSON object with --json) and gives the exit status.
int report(const Options& o, const std::optional<Answer>& answer, const std::string& error,
           const std::optional<lumora::SignInProblem>& refused = std::nullopt) {
    // The presence of an answer alone decides between success and failure, and with it the exit
    // status.
    const bool done = answer.has_value();
    if (o.json) {
        // Insertion order is kept, so each object begins with ip, command and ok. "command" is the
        // bare word without its arguments.
        Json line{{"ip", o.host}, {"command", o.command[0]}, {"ok", done}};
        if (done)
            line.update(answer->members);
        else
            line["error"] = error;
        if (refused)
            line["sign_in_problem"] = lumora::json_key(*refused);
        // Without an indent the object stays on one line, so a script can read the output line by
        // line.
        std::cout << terminal_json(line) << "\n";
    } else if (done) {
        std::cout << answer->text << "\n";
        for (const auto& warning : answer->warnings)
            std::cerr << "warning: " << terminal_text(warning) << "\n";
    }
    // Runs in both modes: with --json a failure appears in the object on stdout and again here on
    // stderr.
    if (!done)
        std::cerr << "error: " << terminal_text(error) << "\n";
    return done ? 0 : 1;
}

// --help and --version answer before anything else is checked, as every command's do.
std::optional<int> answer_information_option(int argc, char** argv) {
    // Looks at each word, not just the first, so --help works on an otherwise incomplete line.
    // Whichever of the two options comes first is answered.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--version") {
            std::cout << "lumora-cli " << LUMORA_VERSION << "\n";
            return 0;
        }
        if (arg == "--help" || arg == "-h") {
            std::cout << usage_text;
            return 0;
        }
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv) {
    if (const auto answered = answer_information_option(argc, argv))
        return *answered;
    // Recognised only as the first word. After an option, as in "--json discover", it goes to
    // parse(), which has no such command and refuses it.
    if (argc >= 2 && std::string(argv[1]) == "discover")
        return lumora::cli::run_discover_command(argc, argv);
    auto options = parse(argc, argv);
    if (!options) {
        std::cerr << usage_text;
        return 2;
    }
    // Warnings of the client (a device on a default account) go to stderr: stdout carries
    // only the answer, which scripts read.
    lumora::setup_console_logging();
    std::optional<std::string> password;
    // A variable that is set but empty counts as an empty password, and no prompt follows.
    if (const char* env = std::getenv("LUMORA_PASSWORD"))
        password = env;
    if (!password)
        password = ask_password();
    if (!password) {
        std::cerr << "error: no password: set LUMORA_PASSWORD or run from a terminal\n";
        return 2;
    }

    asio::io_context io;
    // co_spawn only queues the coroutine; io.run() drives it on this thread and returns when no
    // work is left. options is still needed then, because with_limit refers to it.
    auto future = asio::co_spawn(io, with_limit(*options, std::move(*password)), asio::use_future);
    io.run();
    try {
        auto answer = future.get();
        // Filled only when time ran out; report() ignores it when there is an answer. A stream
        // prints the default limit as "5", where std::to_string would give "5.000000".
        std::ostringstream late;
        if (!answer)
            late << "no answer from " << options->host << " within " << options->timeout_s << " s";
        return report(*options, answer, late.str());
    } catch (const std::exception& e) {
        // A refused sign-in is named as the main window names it, with what to do.
        if (const auto refused = lumora::sign_in_problem_of(e))
            return report(*options, std::nullopt, lumora::test_result_text(*refused), refused);
        // Refusals raised by this tool, such as a colour temperature outside the range, arrive
        // here too, and their message is printed with status 1.
        return report(*options, std::nullopt, e.what());
    }
}
