// tapo-sim: serves simulated Tapo devices from a JSON configuration until SIGINT or SIGTERM.
#include "simulator.hpp"
#include "tapo/json_parse.hpp"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>

namespace {

// Runs the simulator from the command line. main reads the options, blocks the stop signals,
// parses the configuration file and hands the result to a Simulator, together with a callback that
// prints its log lines. It then waits in sigwait while the simulator's own thread serves the
// devices, and stops that thread before it returns. The exit code is 0 after help or a normal
// stop, 2 for bad arguments, and 1 when the file, the configuration or the start fails.
constexpr const char* usage_line = "usage: tapo-sim --config FILE [--allow-any-address]\n";

constexpr const char* help_text = R"(
Serves simulated Tapo bulbs and plugs on the addresses FILE names, until SIGINT or SIGTERM.
Addresses outside 127.0.0.0/8 need --allow-any-address. Each request is logged as a REQ line.

FILE is JSON: {"account": {"username": U, "password": P}, "devices": [DEVICE, ...]}
Each DEVICE is an object:
  bind              "127.0.0.11:80" (port 0: a free one)                       required
  model             L530, L630, L510, P100, P110, ...                          required
  nickname, mac     default: "<model> <address>", derived from the address
  transport         "klap" (default), "passthrough" or "tpap"
  latency_ms        each answer's delay: N or [min, max] (delay_ms: older fixed form)
  fault             never_answer, refuse, drop_mid_answer, expire_session (a session ends
                    after one answer), local_access_off (KLAP handshake1 answers 403)
  digest            answer KLAP with a default account's digest: blank, tapo, kasa
  errors            {"method": error_code, ...} answered instead of the method's result
  method_delays_ms  {"method": N, ...} the device acts at once but answers N ms later
  seq_headroom      sessions start this close to the sequence number's wrap
  login_version     passthrough: 1 only password, 2 only password2, 0 both
  udp, udp_port     answer the UDP discovery probe (default true, 20002)
  tpap_capable      a KLAP/passthrough device whose firmware knows TPAP: the in-band
                    discover answers tpap_preferred false instead of error 1003
  setup_mode        tpap: not set up (pake [0], factory_default); takes no login
  lockout_attempts  tpap: wrong passwords in a row that lock the device (default 5)
  lockout_seconds   tpap: how long it stays locked, answering -2101 (default 1800)
  tpap_salt         tpap: the PBKDF2 salt in hex (default: 16 bytes derived from the MAC)
  device_on, brightness, hue, saturation, color_temp, current_power_mw, today_energy_wh
                    the device's starting state
  info              {"field": value, ...}: get_device_info fields sent as given (a nickname
                    that is not base64, a model with odd text); also the UDP answer's model

A device in TPAP mode answers POST / {"method":"login"} (discover, pake_register,
pake_share) and AES-128-CCM requests on /stok=<stok>/ds; an unknown or ended session there
answers {"error_code":-2402}, a replayed sequence number -40413. KLAP handshake1 answers 403
and legacy /app error 1003.
)";

// Returns the exit code 2, so that main can end with "return usage()" from any argument check.
int usage() {
    std::cerr << usage_line;
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string config_path;
    bool allow_any = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << usage_line << help_text;
            return 0;
        }
        // The value is taken only if another argument follows, so a trailing --config without a
        // file ends in usage(). When the option is repeated, the last file wins.
        if (arg == "--config" && i + 1 < argc)
            config_path = argv[++i];
        else if (arg == "--allow-any-address")
            allow_any = true;
        else
            return usage();
    }
    if (config_path.empty())
        return usage();

    // Block the stop signals before any thread starts, so only sigwait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        std::ifstream file(config_path);
        if (!file) {
            std::cerr << "tapo-sim: cannot read " << config_path << "\n";
            return 1;
        }
        // The braces matter: with parentheses this line would declare a function instead of
        // reading the whole file into text.
        const std::string text{std::istreambuf_iterator<char>(file),
                               std::istreambuf_iterator<char>()};
        lumora::sim::Json json;
        // Caught here rather than by the outer handler, so that the message can name the file and,
        // for input nested too deeply, the limit.
        try {
            json = tapo::parse_json(text);
        } catch (const lumora::sim::Json::parse_error& e) {
            std::cerr << "tapo-sim: " << config_path << " is not valid JSON";
            if (tapo::is_nesting_error(e))
                std::cerr << ": nested deeper than " << tapo::max_json_depth << " levels";
            std::cerr << "\n";
            return 1;
        }
        lumora::sim::Simulator simulator(lumora::sim::parse_config(json), allow_any);
        // Lines come from this thread, while start() announces the devices, and from the
        // simulator's thread; the lock keeps them whole and in turn.
        std::mutex out;
        simulator.start([&out](const std::string& line) {
            std::lock_guard lock(out);
            std::fputs((line + "\n").c_str(), stdout);
            // Without the flush, stdout going to a pipe or file is buffered, and a reader would
            // see the lines late.
            std::fflush(stdout);
        });
        int received = 0;
        // sigwait takes only signals that are blocked, which the mask above ensures; which of the
        // two arrived makes no difference.
        sigwait(&stop_signals, &received);
        // The callback refers to out, which is destroyed before simulator. Stopping here joins the
        // serving thread while the mutex still exists.
        simulator.stop();
    } catch (const std::exception& e) {
        std::cerr << "tapo-sim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
