// libFuzzer target for the neighbour-table readers: `arp -a` output and /proc/net/arp. Every
// address they give must be one discovery may try.
#include "devices/neighbour_table.hpp"
#include "fuzz_support.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Format = lumora::NeighbourTableRead::Format;
    const std::string text(fuzz::as_text(data, size));
    (void)lumora::parse_arp_a_output(text);
    (void)lumora::parse_proc_net_arp(text);
    for (auto format : {Format::arp_a, Format::proc_net_arp}) {
        lumora::NeighbourTableRead read{format, 0, text, {}};
        for (const auto& ip : lumora::neighbour_candidates(read))
            if (!lumora::is_neighbour_candidate(ip))
                std::abort();
    }
    return 0;
}
