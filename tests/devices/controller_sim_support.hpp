#pragma once
// Simulated devices for the controller tests that run against the real client.
#include "support/sim_fixture.hpp"

#include <string>

namespace lumora::test {

// A simulated device in one call.
inline SimDevice sim_device(std::string host, std::string model, std::string nickname = {},
                            sim::Json state = sim::Json::object(), std::string fault = {},
                            int delay_ms = 0) {
    SimDevice device(std::move(host), std::move(model));
    device.nickname = std::move(nickname);
    device.state = std::move(state);
    device.fault = std::move(fault);
    device.delay_ms = delay_ms;
    return device;
}

} // namespace lumora::test
