// libFuzzer target for the answers to the UDP discovery probe: header, length, JSON and every
// member a record takes. An answer that reads must name a device that can be asked.
#include "devices/udp_discovery.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto device = lumora::parse_discovery_answer({data, size});
    if (device && (device->ip.empty() || device->model.empty()))
        std::abort();
    return 0;
}
