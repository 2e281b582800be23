/*
 * Checks how the text of a neighbour table is reduced to addresses worth trying. One parser reads
 * Windows `arp -a` output and another reads /proc/net/arp; both choose lines by the form and state
 * of the entry. is_neighbour_candidate then judges an address on its text alone, and
 * neighbour_candidates joins the two steps for a read whose format tag must match its text. Order
 * and repeats in a listing survive both steps.
 */
#include "devices/neighbour_table.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace lumora {
namespace {

using Ips = std::vector<std::string>;

// A Windows `arp -a` listing with two interfaces; one address appears under both.
constexpr const char* windows_listing =
    "\r\n"
    "Interface: 192.168.1.34 --- 0x7\r\n"
    "  Internet Address      Physical Address      Type\r\n"
    "  192.168.1.1           a0-b1-c2-d3-e4-f5     dynamic   \r\n"
    "  192.168.1.11          50-91-e3-00-11-22     dynamic   \r\n"
    "  192.168.1.45          50-91-e3-00-11-33     dynamic   \r\n"
    "  192.168.1.46          50-91-E3-00-11-44     dynamic   \r\n"
    "  192.168.1.47          50-91-e3-00-11-55     static    \r\n"
    "  192.168.1.255         ff-ff-ff-ff-ff-ff     static    \r\n"
    "  224.0.0.22            01-00-5e-00-00-16     static    \r\n"
    "\r\n"
    "Interface: 10.0.0.5 --- 0x9\r\n"
    "  Internet Address      Physical Address      Type\r\n"
    "  10.0.0.17             50-91-e3-00-11-66     dynamic   \r\n"
    "  192.168.1.45          50-91-e3-00-11-33     dynamic   \r\n";

// Runs a whole listing through both steps. The Interface lines yield nothing although they contain
// an address, because an entry must begin with its address after optional blanks.
TEST(ArpAOutput, KeepsDynamicLowerCaseEntriesInOrderWithRepeats) {
    NeighbourTableRead read{NeighbourTableRead::Format::arp_a, 0, windows_listing, {}};
    EXPECT_EQ(neighbour_candidates(read),
              (Ips{"192.168.1.11", "192.168.1.45", "10.0.0.17", "192.168.1.45"}));
}

// One line goes in at a time, so a failing row points at one condition: address first, then a
// lower-case hyphenated hardware address of exactly 17 characters, then the word dynamic.
TEST(ArpAOutput, LineRule) {
    struct Case {
        const char* line;
        bool taken;
    };
    const Case cases[] = {
        {"192.168.1.11   50-91-e3-00-11-22   dynamic", true},
        {"\t192.168.1.11\t50-91-e3-00-11-22\tdynamic\t", true}, // tabs count as blanks
        {"192.168.1.11 50-91-e3-00-11-22 dynamicish", true},    // anything may follow the word
        {"192.168.1.11   50-91-e3-00-11-22   static", false},
        {"192.168.1.11   50-91-E3-00-11-22   dynamic", false}, // capitals
        {"192.168.1.11   50-91-e3-00-11-2    dynamic", false}, // 16 characters
        {"192.168.1.11   50-91-e3-00-11-223  dynamic", false}, // 18 characters
        {"192.168.1.11   50:91:e3:00:11:22   dynamic", false}, // colons are not hyphens
        {"192.168.1.11   50-91-g3-00-11-22   dynamic", false}, // not hexadecimal
        {"192.168.1.11 dynamic", false},
        {"192.168.1   50-91-e3-00-11-22   dynamic", false},     // three octets
        {"x192.168.1.11   50-91-e3-00-11-22   dynamic", false}, // must start the line
        {"10.0.0.17   50-91-e3-00-11-22   dynamic", true},      // any private network
        {"172.16.0.9   50-91-e3-00-11-22   dynamic", true},
        {"Internet Address      Physical Address      Type", false},
    };
    for (const auto& c : cases) {
        // Only the number of results is compared here; the returned text is covered by the full
        // listing above.
        EXPECT_EQ(parse_arp_a_output(c.line).size(), c.taken ? 1u : 0u) << c.line;
    }
}

// The function receives no netmask, so a last octet of 1 or 255 is refused whatever the real size
// of the network. That octet is compared whole: .100 and .101 begin with a 1 and still pass.
TEST(NeighbourCandidate, DropsGatewayAndBroadcastByText) {
    struct Case {
        const char* ip;
        bool candidate;
    };
    const Case cases[] = {
        {"192.168.1.11", true},
        {"192.168.0.21", true},
        {"192.168.1.100", true},
        {"192.168.1.1", false},
        {"192.168.1.255", false},
        {"192.168.0.1", false},
        {"192.168.10.254", true},
        {"192.168.1.101", true},
        {"192.169.1.11", false},
        {"192.168.1", false},
        {"", false},
        // Every private network, with the same gateway and broadcast rule.
        {"10.0.0.17", true},
        {"10.20.30.40", true},
        {"10.0.0.1", false},
        {"10.0.0.255", false},
        {"172.16.0.9", true},
        {"172.31.255.254", true},
        {"172.15.0.9", false},
        {"172.32.0.9", false},
        {"172.20.0.1", false},
        {"11.0.0.17", false},
        {"8.8.8.8", false},
        {"192.168.300.4", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_neighbour_candidate(c.ip), c.candidate) << c.ip;
    }
}

// /proc/net/arp as the kernel prints it: reachable (0x2), incomplete (0x0), permanent (0x6),
// published static (0x4 | 0x8 = 0xc), and a 192.168. gateway.
constexpr const char* proc_listing =
    "IP address       HW type     Flags       HW address            Mask     Device\n"
    "192.168.0.1      0x1         0x2         aa:bb:cc:dd:ee:01     *        v0\n"
    "192.168.0.11     0x1         0x2         aa:bb:cc:dd:ee:11     *        v0\n"
    "192.168.0.50     0x1         0x0         00:00:00:00:00:00     *        v0\n"
    "192.168.0.60     0x1         0x6         aa:bb:cc:dd:ee:60     *        v0\n"
    "192.168.0.61     0x1         0xc         aa:bb:cc:dd:ee:61     *        v0\n"
    "10.1.2.3         0x1         0x2         aa:bb:cc:dd:ee:99     *        eth0\n"
    "192.168.0.255    0x1         0x2         ff:ff:ff:ff:ff:ff     *        v0\n"
    "192.168.0.21     0x1         0xa         aa:bb:cc:dd:ee:21     *        v0\n"
    "192.168.0.11     0x1         0x2         aa:bb:cc:dd:ee:11     *        v1\n";

// An entry needs flag 0x2 set and 0x4 clear. So 0xa (0x8 | 0x2) is kept, while 0x6 (0x4 | 0x2) is
// dropped although it is reachable.
TEST(ProcNetArp, ReachableDynamicEntriesOnly) {
    EXPECT_EQ(parse_proc_net_arp(proc_listing),
              (Ips{"192.168.0.1", "192.168.0.11", "10.1.2.3", "192.168.0.255", "192.168.0.21",
                   "192.168.0.11"}));
    NeighbourTableRead read{NeighbourTableRead::Format::proc_net_arp, 0, proc_listing, {}};
    EXPECT_EQ(neighbour_candidates(read),
              (Ips{"192.168.0.11", "10.1.2.3", "192.168.0.21", "192.168.0.11"}));
}

// Text that does not fit the format gives an empty list, not an exception. The flags value 2 would
// mean reachable, yet without its 0x prefix the line is refused.
TEST(ProcNetArp, ToleratesOddText) {
    const char* cases[] = {
        "",
        "IP address       HW type     Flags       HW address            Mask     Device\n",
        "192.168.0.11 0x1\n",             // cut short
        "192.168.0.11 0x1 0xzz aa *  v0", // flags not hexadecimal
        "192.168.0.11 0x1 2 aa * v0",     // flags without 0x
    };
    for (const auto* text : cases) {
        EXPECT_TRUE(parse_proc_net_arp(text).empty()) << text;
    }
}

} // namespace
} // namespace lumora
