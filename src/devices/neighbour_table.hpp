#pragma once
// The system's neighbour (ARP) table as a source of discovery candidates. The readers are pure
// functions over text so that both platforms' formats are tested everywhere.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lumora {

// One read of the neighbour table: the text of `arp -a` (Windows) or of /proc/net/arp (Linux).
struct NeighbourTableRead {
    enum class Format { arp_a, proc_net_arp };
    Format format = Format::proc_net_arp;
    int exit_status = 0; // of the arp command; always 0 for a file read
    std::string output;
    std::string error_output; // the command's standard error
};

// Reads the table once; throws std::runtime_error with a readable reason (the time limit
// included) when it cannot.
using NeighbourTableSource = std::function<NeighbourTableRead()>;

// The platform's table: `arp -a` run without a shell under `limit` on Windows, /proc/net/arp on
// Linux (whose arp -a prints another format).
NeighbourTableRead read_system_neighbour_table(std::chrono::milliseconds limit);

// Lines of `arp -a` that read "N.N.N.N  <17 chars of 0-9a-f->  dynamic ...", in order.
std::vector<std::string> parse_arp_a_output(std::string_view text);

// Reachable dynamic entries of /proc/net/arp (ATF_COM set, ATF_PERM clear), in order.
std::vector<std::string> parse_proc_net_arp(std::string_view text);

// A private address (10/8, 172.16/12, 192.168/16) whose text ends neither in ".1" nor in ".255"
// (gateways and broadcasts).
bool is_neighbour_candidate(std::string_view ip);

// Parses a read in its format and applies is_neighbour_candidate.
std::vector<std::string> neighbour_candidates(const NeighbourTableRead& read);

} // namespace lumora
