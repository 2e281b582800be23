#include "devices/neighbour_table.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lumora {

// The kernel's table is a file read, so the command time limit has nothing to bound here.
NeighbourTableRead read_system_neighbour_table(std::chrono::milliseconds /*limit*/) {
    // The calling thread's own namespace; /proc/net follows the process's first thread.
    std::ifstream file("/proc/thread-self/net/arp");
    if (!file) {
        file.open("/proc/net/arp");
    }
    if (!file) {
        throw std::runtime_error(std::string("cannot read /proc/net/arp: ") + std::strerror(errno));
    }
    std::ostringstream text;
    text << file.rdbuf();
    return {NeighbourTableRead::Format::proc_net_arp, 0, text.str(), {}};
}

} // namespace lumora
