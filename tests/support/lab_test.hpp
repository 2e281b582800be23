#pragma once
// A test fixture in the network lab: each test gets a fresh lab, and is skipped where no network
// namespace can be made.
#include "support/network_lab.hpp"

#include <gtest/gtest.h>
#include <memory>

namespace lumora::test {

class LabTest : public ::testing::Test {
protected:
    void SetUp() override {
        try {
            lab_ = std::make_unique<NetworkLab>();
        } catch (const LabUnavailable& e) {
            GTEST_SKIP() << "network lab unavailable here: " << e.what();
        }
    }
    void TearDown() override { lab_.reset(); }

    std::unique_ptr<NetworkLab> lab_;
};

} // namespace lumora::test
