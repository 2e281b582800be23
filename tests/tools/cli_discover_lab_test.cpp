// `lumora-cli discover`, the real program, run inside the network lab (support/network_lab.hpp):
// it inherits the lab's host namespace, so its probe reaches the lab's two networks and nothing
// else. No account is given: answering the probe needs none.
#include "process.hpp"
#include "support/lab_test.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace lumora {
namespace {

using test::NetworkLab;

std::vector<std::string> words_of(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

class CliDiscoverLab : public test::LabTest {
protected:
    void SetUp() override {
        LabTest::SetUp();
        if (IsSkipped())
            return;
        // A KLAP bulb, an older (AES) plug on the second network, and a bulb that keeps quiet.
        lab_->start_devices(
            {{"192.168.0.11", "L530"},
             {"10.0.0.21", "P100", "", test::home_network_latency, "passthrough"},
             {"192.168.0.31", "L510", "Quiet", test::home_network_latency, "klap", false}});
    }
};

// One line per device that answered: address, model, MAC, transport; --json says the same.
TEST_F(CliDiscoverLab, PrintsTheDevicesThatAnswerInTextAndJson) {
    const auto text = test::run_process({LUMORA_CLI, "discover", "--timeout", "1"});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    std::map<std::string, std::vector<std::string>> lines; // ip -> the line's words
    std::istringstream out(text.out);
    for (std::string line; std::getline(out, line);) {
        const auto words = words_of(line);
        ASSERT_GE(words.size(), 4u) << line;
        lines[words[0]] = words;
    }
    ASSERT_EQ(lines.size(), 2u) << text.out;
    ASSERT_TRUE(lines.contains("192.168.0.11")) << text.out;
    ASSERT_TRUE(lines.contains("10.0.0.21")) << text.out;
    EXPECT_EQ(lines["192.168.0.11"][1], "L530");
    EXPECT_EQ(lines["192.168.0.11"][3], "KLAP");
    EXPECT_EQ(lines["10.0.0.21"][1], "P100");
    EXPECT_EQ(lines["10.0.0.21"][3], "AES");

    const auto json = test::run_process({LUMORA_CLI, "discover", "--timeout", "1", "--json"});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    const auto list = nlohmann::json::parse(json.out);
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), 2u) << json.out;
    for (const auto& device : list) {
        const auto ip = device.at("ip").get<std::string>();
        ASSERT_TRUE(lines.contains(ip)) << json.out;
        EXPECT_EQ(device.at("model"), lines[ip][1]);
        EXPECT_EQ(device.at("mac"), lines[ip][2]);
        EXPECT_FALSE(device.at("mac").get<std::string>().empty());
        EXPECT_EQ(device.at("encrypt_type"), lines[ip][3]);
        EXPECT_EQ(device.at("http_port"), 80);
    }
}

// The probe's answers carry no proof of who sent them: a model with terminal controls is printed
// escaped, so it cannot clear the screen, retitle the terminal or forge a second device line.
TEST_F(CliDiscoverLab, DeviceTextIsEscapedOneLinePerDevice) {
    const struct {
        const char* name;
        std::string model;
        std::string shown;
    } cases[] = {
        {"screen clear", "\x1b[2J\x1b[HL530", "\\x1b[2J\\x1b[HL530"},
        {"terminal title", "\x1b]0;owned\x07L530", "\\x1b]0;owned\\x07L530"},
        {"forged device line", "L530\n192.168.0.99     P110", "L530\\n192.168.0.99"},
        {"8-bit CSI and right-to-left override",
         "\xC2\x9B"
         "2JL530\xE2\x80\xAE",
         "\\u009b2JL530\\u202e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lab_->simulator().set_state(0, {{"model", c.model}}); // the bulb at 192.168.0.11
        const auto text = test::run_process({LUMORA_CLI, "discover", "--timeout", "1"});
        ASSERT_EQ(text.exit_code, 0) << text.err;
        EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << text.out;
        EXPECT_EQ(text.out.find("\xE2\x80\xAE"), std::string::npos) << text.out;
        std::vector<std::string> lines;
        std::istringstream out(text.out);
        for (std::string line; std::getline(out, line);)
            lines.push_back(line);
        ASSERT_EQ(lines.size(), 2u) << text.out;
        const auto bulb = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.starts_with("192.168.0.11 ");
        });
        ASSERT_NE(bulb, lines.end()) << text.out;
        EXPECT_EQ(words_of(*bulb)[1], c.shown);

        const auto json = test::run_process({LUMORA_CLI, "discover", "--timeout", "1", "--json"});
        ASSERT_EQ(json.exit_code, 0) << json.err;
        EXPECT_EQ(json.out.find("\xE2\x80\xAE"), std::string::npos) << json.out;
        bool found = false;
        for (const auto& device : nlohmann::json::parse(json.out)) {
            if (device.at("ip") == "192.168.0.11") {
                found = true;
                EXPECT_EQ(device.at("model"), c.model); // the same text, escaped as JSON
            }
        }
        EXPECT_TRUE(found) << json.out;
    }
}

} // namespace
} // namespace lumora
