/*
 * Turns the text of a neighbour table into the private IPv4 addresses that may belong to devices.
 * neighbour_candidates picks the parser by the read's format; both parsers walk the text with
 * for_each_line and keep table order, duplicates included. is_neighbour_candidate then filters the
 * result. Lines that do not fit are skipped without an error, so empty text gives an empty list.
 */
#include "devices/neighbour_table.hpp"

#include <algorithm>
#include <charconv>
#include <regex>
#include <sstream>

namespace lumora {
namespace {

std::string_view trim(std::string_view s) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        // Without a further newline end is npos and substr takes the rest. A final newline adds no
        // extra empty line, but blank lines in between are passed on.
        fn(text.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
}

// The private ranges a home network uses: 10/8, 172.16/12, 192.168/16.
bool is_private_ipv4(std::string_view ip) {
    static const std::regex form(R"(([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3}))");
    std::match_results<std::string_view::const_iterator> octets;
    if (!std::regex_match(ip.begin(), ip.end(), octets, form)) {
        return false;
    }
    int value[4] = {};
    for (int i = 0; i < 4; ++i) {
        // The pattern allows one to three digits, so stoi cannot throw here; 256 to 999 still have
        // to be refused below.
        value[i] = std::stoi(octets[i + 1].str());
        if (value[i] > 255) {
            return false;
        }
    }
    return value[0] == 10 || (value[0] == 172 && value[1] >= 16 && value[1] <= 31) ||
           (value[0] == 192 && value[1] == 168);
}

constexpr unsigned atf_com = 0x02;  // entry complete (reachable)
constexpr unsigned atf_perm = 0x04; // static entry

} // namespace

std::vector<std::string> parse_arp_a_output(std::string_view text) {
    static const std::regex entry(R"(^([0-9]+\.[0-9]+\.[0-9]+\.[0-9]+)\s+[0-9a-f-]{17}\s+dynamic)");
    std::vector<std::string> addresses;
    for_each_line(text, [&](std::string_view raw) {
        // The pattern is anchored at the start, so an indented entry matches only after trimming.
        const auto line = trim(raw);
        std::match_results<std::string_view::const_iterator> match;
        if (std::regex_search(line.begin(), line.end(), match, entry)) {
            addresses.push_back(match[1].str());
        }
    });
    return addresses;
}

std::vector<std::string> parse_proc_net_arp(std::string_view text) {
    std::vector<std::string> addresses;
    for_each_line(text, [&](std::string_view line) {
        std::istringstream fields{std::string(line)};
        std::string ip, hw_type, flags;
        // The header splits into "IP", "address" and "HW", and "HW" is too short to be a flags
        // field.
        if (!(fields >> ip >> hw_type >> flags) || flags.size() < 3 || flags.substr(0, 2) != "0x") {
            return; // the header, or a line that is not an entry
        }
        unsigned value = 0;
        const auto* begin = flags.data() + 2;
        const auto* end = flags.data() + flags.size();
        // Hex digits must reach the end of the field. A number too large for unsigned also gets
        // there but leaves value at 0, so the next test drops it.
        if (std::from_chars(begin, end, value, 16).ptr != end) {
            return;
        }
        // 0x2 is kept; 0x0 (incomplete) and 0x6 (complete but static) are dropped.
        if ((value & atf_com) != 0 && (value & atf_perm) == 0) {
            addresses.push_back(ip);
        }
    });
    return addresses;
}

bool is_neighbour_candidate(std::string_view ip) {
    return is_private_ipv4(ip) && !ip.ends_with(".1") && !ip.ends_with(".255");
}

std::vector<std::string> neighbour_candidates(const NeighbourTableRead& read) {
    auto addresses = read.format == NeighbourTableRead::Format::arp_a
                         ? parse_arp_a_output(read.output)
                         : parse_proc_net_arp(read.output);
    std::erase_if(addresses, [](const std::string& ip) { return !is_neighbour_candidate(ip); });
    return addresses;
}

} // namespace lumora
