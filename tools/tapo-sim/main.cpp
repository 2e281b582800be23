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

int usage() {
    std::cerr << "usage: tapo-sim --config FILE [--allow-any-address]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string config_path;
    bool allow_any = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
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
        const std::string text{std::istreambuf_iterator<char>(file),
                               std::istreambuf_iterator<char>()};
        lumora::sim::Json json;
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
        std::mutex out;
        simulator.start([&out](const std::string& line) {
            std::lock_guard lock(out);
            std::fputs((line + "\n").c_str(), stdout);
            std::fflush(stdout);
        });
        int received = 0;
        sigwait(&stop_signals, &received);
        simulator.stop();
    } catch (const std::exception& e) {
        std::cerr << "tapo-sim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
