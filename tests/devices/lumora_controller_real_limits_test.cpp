// The ladder at its real time limits: ten simulated devices of which three never answer. The
// addresses connect at the same time and a silent one is given up after its first limit, so the
// whole start costs that limit once.
#include "devices/controller_sim_support.hpp"
#include "devices/controller_test_support.hpp"

#include <gtest/gtest.h>
#include <iostream>
#include <set>

namespace lumora::test {
namespace {

using namespace std::chrono_literals;

TEST(ControllerRealLimits, TenDevicesThreeSilent) {
    std::vector<SimDevice> devices;
    std::vector<std::string> ips;
    const std::set<int> silent = {2, 5, 9};
    for (int i = 0; i < 10; ++i) {
        const std::string host = "127.0.0." + std::to_string(41 + i);
        devices.push_back(sim_device(host, i % 2 ? "P110" : "L530", "", sim::Json::object(),
                                     silent.contains(i) ? "never_answer" : ""));
        ips.push_back(host);
    }
    SimFixture sim(devices, {test_username, test_password});
    ConfigDir dir;
    dir.write(ips, {});
    dir.store_account();
    ControllerOptions options; // the default, real limits
    options.client_factory = [&sim](const std::string& u, const std::string& p) {
        return tapo::Client::create(u, p, sim.client_options());
    };
    LumoraController controller(dir.config_path(), options);

    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(run_to_end(controller.initialize()));
    const auto spent = std::chrono::steady_clock::now() - start;
    const std::string output = testing::internal::GetCapturedStdout();

    EXPECT_EQ(controller.devices().size(), 7u);
    for (int i : silent) {
        EXPECT_NE(output.find("⏭️ " + ips[i] + " timeout - atlanıyor\n"), std::string::npos);
    }
    // The handshake never completes, so each silent address runs into the first handle limit.
    const ControllerTimeouts limits;
    EXPECT_GE(spent, limits.first.handle);
    EXPECT_LT(spent, limits.first.handle + 1s);
    std::cout << "initialize, 10 devices, 3 silent: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(spent).count()
              << " ms (limit " << limits.first.handle.count() << " ms)\n";
}

} // namespace
} // namespace lumora::test
