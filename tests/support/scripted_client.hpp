#pragma once
// A scripted Tapo client for the ladder branches a real device cannot produce (one family fails
// while another answers). Per address and family it answers after a delay, fails with a
// tapo::Error, or never finishes (until cancelled); it records every call.
#include "tapo/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumora::test {

struct ScriptedStep {
    enum class Outcome { answer, fail, hang };
    Outcome outcome = Outcome::answer;
    std::chrono::milliseconds delay{0};
    std::string error = "scripted failure"; // what() of the tapo::Error when failing
    tapo::Error::Kind kind = tapo::Error::Kind::connection; // of that error

    static ScriptedStep answer(std::chrono::milliseconds delay = {}) {
        return {Outcome::answer, delay, {}};
    }
    static ScriptedStep fail(std::string error = "connection refused",
                             std::chrono::milliseconds delay = {}) {
        return {Outcome::fail, delay, std::move(error)};
    }
    // An address that answers, but not as this family expects.
    static ScriptedStep fail_as(tapo::Error::Kind kind, std::string error = "scripted failure") {
        return {Outcome::fail, {}, std::move(error), kind};
    }
    static ScriptedStep hang() { return {Outcome::hang, {}, {}}; }
};

// What one (address, family) pair does.
struct FamilyScript {
    ScriptedStep handle;          // obtaining the handle
    ScriptedStep info;            // each read of the device information
    tapo::DeviceInfo device_info; // what a read yields
};

struct ScriptedCall {
    std::string ip;
    tapo::Family family;
    std::string operation; // device, get_device_info, on, off, set_brightness, set_hue_saturation,
                           // set_color_temp, get_energy_usage
    std::vector<int> arguments;
};

class ScriptedClient : public tapo::Client {
public:
    // Unscripted pairs fail at once with a connection error. Scripts may change at any time; a
    // handle reads its pair's current script on every call.
    void script(const std::string& ip, tapo::Family family, FamilyScript script);
    // What on, off, set_brightness and set_hue_saturation do on every handle of `ip`.
    void script_commands(const std::string& ip, ScriptedStep step);

    std::vector<ScriptedCall> calls() const;
    std::vector<ScriptedCall> calls_to(const std::string& ip) const;
    // Scripted operations started and not yet finished (a cancelled one counts as finished).
    int pending() const;

    boost::asio::awaitable<std::shared_ptr<tapo::Device>> device(std::string ip,
                                                                 tapo::Family family) override;

    // Used by the handles.
    boost::asio::awaitable<void> perform(ScriptedCall call, ScriptedStep step);
    std::optional<FamilyScript> script_of(const std::string& ip, tapo::Family family) const;
    ScriptedStep command_step(const std::string& ip) const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, tapo::Family>, FamilyScript> scripts_;
    std::map<std::string, ScriptedStep> commands_;
    std::vector<ScriptedCall> calls_;
    int pending_ = 0;
};

// Shorthand for device information in scripts.
tapo::DeviceInfo scripted_info(std::string model, std::string nickname, bool device_on = false,
                               std::optional<int> brightness = {});

} // namespace lumora::test
