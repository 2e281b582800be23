#pragma once
// An isolated 192.168.0.0/24 network for tests that must use private-range addresses
// (discovery sweeps, the device manager's scan, end-to-end runs).
//
// The calling thread moves into a fresh network namespace, "the host": 192.168.0.2/24 on
// lab0, default route via 192.168.0.1, loopback up. A veth pair joins it to a second fresh
// namespace, "the devices' side", which holds 192.168.0.1 and every device address on lab1, so
// the host sees real neighbours (ARP, /proc/net/arp) and an unassigned address stays silent.
// A second veth pair joins a second network, 10.0.0.0/24 (the host 10.0.0.2 on lab2, the
// devices' side 10.0.0.1 and its devices on lab3). Nothing is routed anywhere else. Both namespaces
// are held only by this process (by file descriptors and by the sockets opened in them), so the
// kernel removes them on every exit path, a crash included; the destructor returns the thread to
// its own namespace at once.
//
//   NetworkLab lab;                                   // throws LabUnavailable (GTEST_SKIP it)
//   lab.start_devices({{"192.168.0.11", "L530"}, {"192.168.0.21", "P110"}});
//   // each answers 80-300 ms late; {"192.168.0.31", "L510", "Desk", {0, 0}} answers at once
//   ... run the code under test on this thread, or on threads it starts from now on ...
//
// Threads started before the lab stay in the namespace they were in.
#include "simulator.hpp"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumora::test {

class LabUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How long the lab's devices take per answer unless a test says otherwise: what bulbs and plugs
// take over Wi-Fi, so nothing passes only at loopback speed.
inline constexpr sim::Latency home_network_latency{80, 300};

struct LabDevice {
    std::string ip;            // 192.168.0.x or 10.0.0.x
    std::string model;         // L530, L630, L510, P100, P110
    std::string nickname = {}; // default "{model} {ip}"
    sim::Latency latency = home_network_latency;
    std::string transport = "klap";   // or "passthrough" (older firmware)
    bool udp = true;                  // answers the discovery probe
    bool sleeps_until_probed = false; // port 80 closed until it has answered a probe
    std::string digest = {}; // a default account's name ("blank", "tapo", "kasa"): not set up
    std::string mac = {};    // default: derived from the address
};

class NetworkLab {
public:
    static constexpr const char* host_address = "192.168.0.2";
    static constexpr const char* gateway_address = "192.168.0.1";
    static constexpr const char* second_host_address = "10.0.0.2";
    static constexpr const char* second_gateway_address = "10.0.0.1";
    // The account the simulated devices accept.
    static const sim::Account account;

    NetworkLab();
    ~NetworkLab();
    NetworkLab(const NetworkLab&) = delete;
    NetworkLab& operator=(const NetworkLab&) = delete;

    // Assigns the addresses on the devices' side and serves simulated devices on port 80.
    void start_devices(const std::vector<LabDevice>& devices);
    // Makes an address answer (refuse at once) without a device behind it.
    void add_device_address(const std::string& ip);
    sim::Simulator& simulator() { return *simulator_; }

    // Runs `work` on a thread inside the devices' side; sockets it opens stay there.
    void on_devices_side(const std::function<void()>& work) const;
    // Runs a command (no shell) in the host namespace; throws with its error output on failure.
    static void run(const std::vector<std::string>& argv);

private:
    void release();

    int original_ = -1; // this thread's namespace before the lab
    int host_ = -1;
    int devices_ = -1;
    std::unique_ptr<sim::Simulator> simulator_;
};

} // namespace lumora::test
