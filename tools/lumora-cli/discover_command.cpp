/*
 * Runs the discover subcommand: it reads its own options, listens for announcing devices on the
 * local IPv4 networks for a limited time, and prints what it heard as text lines or as one JSON
 * array. Parsing comes first, so a bad command line ends before a socket is needed. The listening
 * coroutine runs to its end on a local io_context, and its list or its exception comes back
 * through a future. Usage and failure texts go to stderr, which leaves stdout to the device list.
 */
#include "discover_command.hpp"

#include "devices/udp_discovery.hpp"
#include "terminal_output.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace lumora::cli {
namespace {

constexpr const char* discover_usage = "usage: lumora-cli discover [--timeout SECONDS] [--json]\n";

struct DiscoverOptions {
    double timeout_s = 1.5;
    bool json = false;
};

// Starts at index 2 because argv[1] is the subcommand itself. A repeated option overwrites the
// earlier one; an unknown word, or --timeout with nothing after it, gives nullopt.
std::optional<DiscoverOptions> parse_discover(int argc, char** argv) {
    DiscoverOptions options;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--json") {
            options.json = true;
        } else if (arg == "--timeout" && i + 1 < argc) {
            try {
                // stod stops at the first character it cannot use: "2s" gives 2 with used = 1
                // against a length of 2, and is refused.
                std::size_t used = 0;
                const std::string text = argv[++i];
                options.timeout_s = std::stod(text, &used);
                if (used != text.size() || !std::isfinite(options.timeout_s) ||
                    options.timeout_s <= 0 || options.timeout_s > 60) {
                    return std::nullopt;
                }
            } catch (const std::exception&) {
                // stod throws when the text has no number or exceeds double's range; both count as
                // usage errors.
                return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
    }
    return options;
}

const char* transport_name(const AnnouncedDevice& device) {
    return device.transport == tapo::TransportKind::klap ? "KLAP" : "AES";
}

void print_line(const AnnouncedDevice& device) {
    std::string transport = transport_name(device);
    if (device.login_version) {
        transport += " lv" + std::to_string(*device.login_version);
    }
    // The answer is unauthenticated: anyone on the network can send any model text.
    std::printf("%-15s  %-10s  %s  %s port %u\n", terminal_text(device.ip).c_str(),
                terminal_text(device.model).c_str(), terminal_text(device.mac).c_str(),
                transport.c_str(), static_cast<unsigned>(device.http_port));
}

nlohmann::ordered_json to_json(const AnnouncedDevice& device) {
    nlohmann::ordered_json record;
    record["ip"] = device.ip;
    record["model"] = device.model;
    record["mac"] = device.mac;
    record["device_type"] = device.device_type;
    record["encrypt_type"] = transport_name(device);
    // Both arms are JSON values because the conditional needs one common type. Without a login
    // version the key stays, holding null.
    record["lv"] = device.login_version ? nlohmann::ordered_json(*device.login_version)
                                        : nlohmann::ordered_json(nullptr);
    record["http_port"] = device.http_port;
    return record;
}

} // namespace

int run_discover_command(int argc, char** argv) {
    const auto options = parse_discover(argc, argv);
    if (!options) {
        std::cerr << discover_usage;
        return 2;
    }
    UdpDiscoverySettings settings;
    // 1.5 becomes 1500 ms; the parser's limit of 60 keeps the product at 60000 or less.
    settings.listen_for = std::chrono::milliseconds(std::lround(options->timeout_s * 1000));
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, listen_for_devices(local_ipv4_networks(), {}, settings),
                                        boost::asio::use_future);
    io.run();
    try {
        // run() has returned, so the coroutine is finished and get() does not wait; it rethrows
        // what the coroutine threw.
        const auto found = future.get();
        if (options->json) {
            auto list = nlohmann::ordered_json::array();
            for (const auto& device : found) {
                list.push_back(to_json(device));
            }
            // With no devices this prints an empty array, while the text form prints nothing; both
            // exit with 0.
            std::cout << terminal_json(list, 2) << "\n";
        } else {
            for (const auto& device : found) {
                print_line(device);
            }
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "error: " << terminal_text(e.what()) << "\n";
        return 1;
    }
}

} // namespace lumora::cli
