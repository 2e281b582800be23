/*
 * Plays back scripted behaviour in place of real Tapo devices and logs each operation asked of it.
 * Obtaining a handle and every operation on a handle end in perform(), which records the call,
 * counts it as pending, and then answers, fails or hangs as its step says. Handles hold no script
 * of their own but look it up in the client when an operation runs, so a test can change the
 * behaviour of a handle it already has. One mutex guards scripts, log and counter, and it is
 * released before any co_await.
 */
#include "support/scripted_client.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lumora::test {

namespace asio = boost::asio;

namespace {

// Owns a share of the client, so the scripts and the log outlive the handle. The client keeps no
// pointer back, so there is no cycle.
class ScriptedDevice : public tapo::Device {
public:
    ScriptedDevice(std::shared_ptr<ScriptedClient> client, std::string ip, tapo::Family family)
        : client_(std::move(client)), ip_(std::move(ip)), family_(family) {}

    const std::string& ip() const override { return ip_; }
    tapo::Family family() const override { return family_; }

    asio::awaitable<tapo::DeviceInfo> get_device_info() override {
        // A copy taken at the start: changing the script during the delay does not alter this
        // read. If the pair has no script, the read succeeds at once with default information.
        auto script = client_->script_of(ip_, family_).value_or(FamilyScript{});
        // Named, not braced in the co_await: g++ 12 destroys such temporaries twice.
        ScriptedCall call{ip_, family_, "get_device_info", {}};
        co_await client_->perform(std::move(call), script.info);
        co_return script.device_info;
    }
    // The commands are plain functions that hand on the coroutine of command(). Nothing is
    // recorded until the result is awaited, and the handle must live until then.
    asio::awaitable<void> on() override { return command("on", {}); }
    asio::awaitable<void> off() override { return command("off", {}); }
    asio::awaitable<void> set_brightness(int brightness) override {
        return command("set_brightness", {brightness});
    }
    asio::awaitable<void> set_hue_saturation(int hue, int saturation) override {
        return command("set_hue_saturation", {hue, saturation});
    }
    asio::awaitable<void> set_color_temp(int kelvin) override {
        return command("set_color_temp", {kelvin});
    }
    // Scripted devices do not meter.
    asio::awaitable<tapo::EnergyUsage> get_energy_usage() override {
        // The step runs first, so the call is logged and a scripted failure or hang takes
        // precedence over the metering error.
        co_await command("get_energy_usage", {});
        throw tapo::Error(tapo::Error::Kind::device_error, "no energy metering", -1002);
    }

private:
    asio::awaitable<void> command(std::string operation, std::vector<int> arguments) {
        ScriptedCall call{ip_, family_, std::move(operation), std::move(arguments)};
        // Looked up by address alone, so handles of different families at one address share the
        // step.
        ScriptedStep step = client_->command_step(ip_);
        co_await client_->perform(std::move(call), std::move(step));
    }

    std::shared_ptr<ScriptedClient> client_;
    std::string ip_;
    tapo::Family family_;
};

} // namespace

void ScriptedClient::script(const std::string& ip, tapo::Family family, FamilyScript script) {
    std::lock_guard lock(mutex_);
    scripts_[{ip, family}] = std::move(script);
}

void ScriptedClient::script_commands(const std::string& ip, ScriptedStep step) {
    std::lock_guard lock(mutex_);
    commands_[ip] = std::move(step);
}

std::vector<ScriptedCall> ScriptedClient::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<ScriptedCall> ScriptedClient::calls_to(const std::string& ip) const {
    std::vector<ScriptedCall> selected;
    // calls() locks and returns a copy. Taking the mutex here as well would deadlock, since it is
    // not recursive.
    for (auto& call : calls()) {
        if (call.ip == ip) {
            selected.push_back(call);
        }
    }
    return selected;
}

int ScriptedClient::pending() const {
    std::lock_guard lock(mutex_);
    return pending_;
}

std::optional<FamilyScript> ScriptedClient::script_of(const std::string& ip,
                                                      tapo::Family family) const {
    std::lock_guard lock(mutex_);
    auto found = scripts_.find({ip, family});
    if (found == scripts_.end()) {
        return std::nullopt;
    }
    return found->second;
}

ScriptedStep ScriptedClient::command_step(const std::string& ip) const {
    std::lock_guard lock(mutex_);
    auto found = commands_.find(ip);
    // Commands to an address without a step succeed at once, whereas device() fails for an
    // unscripted pair.
    return found == commands_.end() ? ScriptedStep{} : found->second;
}

asio::awaitable<void> ScriptedClient::perform(ScriptedCall call, ScriptedStep step) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        ++pending_;
    }
    // Lowers the counter however the coroutine ends: by return, by exception or by cancellation.
    // Its destructor takes the mutex, so the lock above must already be released.
    struct Finished {
        ScriptedClient* client;
        ~Finished() {
            std::lock_guard lock(client->mutex_);
            --client->pending_;
        }
    } finished{this};

    auto executor = co_await asio::this_coro::executor;
    if (step.outcome == ScriptedStep::Outcome::hang) {
        // Ends only through cancellation (operation_aborted), like a silent device.
        asio::steady_timer forever(executor, asio::steady_timer::time_point::max());
        co_await forever.async_wait(asio::use_awaitable);
    }
    // The delay comes before the outcome, so a step with 50 ms and a failure throws after 50 ms.
    if (step.delay.count() > 0) {
        asio::steady_timer timer(executor, step.delay);
        co_await timer.async_wait(asio::use_awaitable);
    }
    if (step.outcome == ScriptedStep::Outcome::fail) {
        throw tapo::Error(step.kind, step.error);
    }
}

asio::awaitable<std::shared_ptr<tapo::Device>> ScriptedClient::device(std::string ip,
                                                                      tapo::Family family) {
    auto script = script_of(ip, family);
    const ScriptedStep step =
        script ? script->handle : ScriptedStep::fail("connection refused (unscripted)");
    ScriptedCall call{ip, family, "device", {}};
    co_await perform(std::move(call), step);
    // shared_from_this() needs the client to be owned by a shared_ptr already; one on the stack
    // would throw here.
    auto self = std::static_pointer_cast<ScriptedClient>(shared_from_this());
    co_return std::make_shared<ScriptedDevice>(std::move(self), std::move(ip), family);
}

tapo::DeviceInfo scripted_info(std::string model, std::string nickname, bool device_on,
                               std::optional<int> brightness) {
    tapo::DeviceInfo info;
    info.model = std::move(model);
    info.nickname = std::move(nickname);
    info.device_on = device_on;
    info.brightness = brightness;
    return info;
}

} // namespace lumora::test
