#include "devices/lumora_controller.hpp"

#include "config/config_file.hpp"
#include "config/credentials.hpp"
#include "config/utils.hpp"
#include "log/console.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace lumora {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using tapo::Family;

namespace {

void print_line(const std::string& line) {
    console_line(line);
}

std::string error_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// The text a time-out gives where a line quotes the failure.
constexpr const char* timeout_text = "timeout";

// A plain struct, not a std::variant: Asio's operator|| mistakes a variant result for its own.
template <typename T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr failure;
};

// Turns a failure into a value so that a fast error ends the race at once instead of letting
// the timer run out.
template <typename T>
asio::awaitable<Outcome<T>> capture(asio::awaitable<T> operation) {
    Outcome<T> outcome;
    try {
        outcome.value.emplace(co_await std::move(operation));
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    co_return outcome;
}

// Races the operation against a timer; the loser is cancelled. Empty when the limit ran out.
template <typename T>
asio::awaitable<std::optional<Outcome<T>>> within(asio::awaitable<T> operation,
                                                  std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto raced = co_await (capture(std::move(operation)) || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1) {
        co_return std::nullopt;
    }
    co_return std::get<0>(std::move(raced));
}

std::string position_name(const std::vector<std::string>& names, std::size_t index,
                          const std::string& fallback_prefix) {
    if (index < names.size()) {
        return names[index];
    }
    return fallback_prefix + std::to_string(index + 1);
}

std::string upper_case(const std::string& text) {
    std::string upper;
    // The root locale: a Turkish system locale must not turn "i" into "İ".
    icu::UnicodeString::fromUTF8(text).toUpper(icu::Locale::getRoot()).toUTF8String(upper);
    return upper;
}

} // namespace

// One family attempt: obtain a handle and read its information, each within its limit.
struct LumoraController::Attempt {
    enum class Result { connected, timed_out, failed };
    Result result = Result::failed;
    std::shared_ptr<tapo::Device> device;
    tapo::DeviceInfo info;
    std::string error;
};

bool is_plug_model(const std::string& model) {
    return upper_case(model).starts_with("P");
}

bool name_suggests_plug(const std::string& name) {
    for (const char* marker : {"P100", "P110", "FAN"}) {
        if (name.find(marker) != std::string::npos) {
            return true;
        }
    }
    return upper_case(name).find("FİŞ") != std::string::npos;
}

HsvColor rgb_to_hsv(int red, int green, int blue) {
    const double r = red / 255.0;
    const double g = green / 255.0;
    const double b = blue / 255.0;
    const double max = std::max({r, g, b});
    const double min = std::min({r, g, b});
    const double v = max;
    double h = 0.0;
    double s = 0.0;
    if (min != max) {
        const double span = max - min;
        s = span / max;
        const double rc = (max - r) / span;
        const double gc = (max - g) / span;
        const double bc = (max - b) / span;
        if (r == max) {
            h = bc - gc;
        } else if (g == max) {
            h = 2.0 + rc - bc;
        } else {
            h = 4.0 + gc - rc;
        }
        h = std::fmod(h / 6.0, 1.0);
        if (h < 0.0) {
            h += 1.0;
        }
    }
    return HsvColor{static_cast<int>(h * 360), static_cast<int>(s * 100),
                    static_cast<int>(v * 100)};
}

LumoraController::LumoraController(std::string config_path, ControllerOptions options)
    : config_path_(config_path.empty() ? get_config_path() : std::move(config_path)),
      options_(std::move(options)) {
    if (!options_.client_factory) {
        options_.client_factory = [](const std::string& username, const std::string& password) {
            return tapo::Client::create(username, password);
        };
    }
}

void LumoraController::set_discovery_results(DiscoveryResults discovery_results) {
    std::lock_guard lock(mutex_);
    discovery_results_ = std::move(discovery_results);
}

void LumoraController::set_connection_listener(
    std::function<void(const std::string& ip)> listener) {
    std::lock_guard lock(mutex_);
    connection_listener_ = std::move(listener);
}

std::vector<DeviceEntry> LumoraController::devices() const {
    std::lock_guard lock(mutex_);
    std::vector<DeviceEntry> snapshot;
    snapshot.reserve(devices_.size());
    for (const auto& [ip, entry] : devices_) {
        snapshot.push_back(entry);
    }
    return snapshot;
}

std::optional<DeviceEntry> LumoraController::_find_entry(const std::string& ip) const {
    std::lock_guard lock(mutex_);
    for (const auto& [key, entry] : devices_) {
        if (key == ip) {
            return entry;
        }
    }
    return std::nullopt;
}

void LumoraController::_store_entry(DeviceEntry entry) {
    const std::string ip = entry.ip;
    std::function<void(const std::string&)> listener;
    {
        std::lock_guard lock(mutex_);
        auto same = std::find_if(devices_.begin(), devices_.end(),
                                 [&ip](const auto& item) { return item.first == ip; });
        if (same != devices_.end()) {
            same->second = std::move(entry);
        } else {
            devices_.emplace_back(ip, std::move(entry));
        }
        listener = connection_listener_;
    }
    if (listener) {
        listener(ip);
    }
}

std::size_t LumoraController::_device_count() const {
    std::lock_guard lock(mutex_);
    return devices_.size();
}

std::optional<nlohmann::ordered_json> LumoraController::_load_config() {
    try {
        auto config = read_json_object(config_path_);
        if (config.empty()) {
            return std::nullopt;
        }
        std::lock_guard lock(mutex_);
        config_ = config;
        return config;
    } catch (const std::exception& e) {
        print_line(std::string("❌ Config yükleme hatası: ") + e.what());
        return std::nullopt;
    }
}

std::shared_ptr<tapo::Client> LumoraController::_create_client() {
    const Credentials credentials = load_credentials(config_path_, options_.credential_store);
    if (credentials.username.empty() || credentials.password.empty()) {
        throw std::runtime_error("no stored Tapo credentials");
    }
    auto client = options_.client_factory(credentials.username, credentials.password);
    if (!client) {
        throw std::runtime_error("the Tapo client could not be created");
    }
    std::lock_guard lock(mutex_);
    client_ = client;
    return client;
}

asio::awaitable<LumoraController::Attempt>
LumoraController::_attempt(std::shared_ptr<tapo::Client> client, std::string ip, Family family,
                           ControllerTimeouts::Step limits) {
    Attempt attempt;
    auto obtain = client->device(ip, family);
    auto handle = co_await within(std::move(obtain), limits.handle);
    if (!handle) {
        attempt.result = Attempt::Result::timed_out;
        attempt.error = timeout_text;
        co_return attempt;
    }
    if (handle->failure) {
        attempt.error = error_text(handle->failure);
        co_return attempt;
    }
    attempt.device = std::move(*handle->value);
    if (!attempt.device) {
        attempt.error = "no device handle";
        co_return attempt;
    }
    auto read = attempt.device->get_device_info();
    auto info = co_await within(std::move(read), limits.info);
    if (!info) {
        attempt.result = Attempt::Result::timed_out;
        attempt.error = timeout_text;
        co_return attempt;
    }
    if (info->failure) {
        attempt.error = error_text(info->failure);
        co_return attempt;
    }
    attempt.info = std::move(*info->value);
    attempt.result = Attempt::Result::connected;
    co_return attempt;
}

void LumoraController::_add_entry(const Attempt& attempt, const std::string& ip, Family family,
                                  std::size_t index, const std::vector<std::string>& names,
                                  const std::string& line_suffix) {
    const bool plug_family = family == Family::P110 || family == Family::P100;
    const bool plug = plug_family || is_plug_model(attempt.info.model);
    DeviceEntry entry;
    entry.device = attempt.device;
    entry.ip = ip;
    entry.model = attempt.info.model;
    entry.nickname = attempt.info.nickname;
    entry.friendly_name = position_name(names, index, plug ? "Fiş " : "Ampül ");
    entry.device_type = plug ? "plug" : "bulb";
    entry.supports_color = !plug && (family == Family::L530 || family == Family::L630);
    std::string line = "✅ " + entry.friendly_name + " (" + entry.nickname + ") - " + entry.model;
    if (plug_family) {
        line += " (Wi-Fi Fiş)";
    } else {
        line += line_suffix;
    }
    _store_entry(std::move(entry));
    print_line(line);
}

asio::awaitable<void> LumoraController::_discover_devices(std::shared_ptr<tapo::Client> client,
                                                          std::string ip, std::size_t index,
                                                          std::vector<std::string> names) {
    const auto& limits = options_.timeouts;
    using R = Attempt::Result;

    auto first = co_await _attempt(client, ip, Family::L530, limits.first);
    if (first.result == R::connected) {
        _add_entry(first, ip, Family::L530, index, names);
        co_return;
    }
    if (first.result == R::failed) {
        print_line("❌ " + ip + " L530 hatası: " + first.error);
        auto dimmable = co_await _attempt(client, ip, Family::L510, limits.fallback);
        if (dimmable.result == R::connected) {
            _add_entry(dimmable, ip, Family::L510, index, names);
        } else {
            print_line("❌ " + ip + " bağlanamadı: " + dimmable.error);
        }
        co_return;
    }

    print_line("⏱️ " + ip + " timeout - L530 denendi, L510 deneniyor...");
    auto dimmable = co_await _attempt(client, ip, Family::L510, limits.fallback);
    if (dimmable.result == R::connected) {
        _add_entry(dimmable, ip, Family::L510, index, names);
        co_return;
    }
    if (dimmable.result == R::failed) {
        print_line("❌ " + ip + " L510 hatası: " + dimmable.error + ", P serisi deneniyor...");
        auto plug = co_await _attempt(client, ip, Family::P110, limits.fallback);
        if (plug.result == R::connected) {
            _add_entry(plug, ip, Family::P110, index, names);
        } else {
            print_line("❌ " + ip + " bağlanamadı: " + plug.error);
        }
        co_return;
    }

    print_line("⏱️ " + ip + " timeout - L510 denendi, P serisi deneniyor...");
    for (Family family : {Family::P110, Family::P100}) {
        auto plug = co_await _attempt(client, ip, family, limits.fallback);
        if (plug.result == R::connected) {
            _add_entry(plug, ip, family, index, names);
            co_return;
        }
    }
    print_line("⏭️ " + ip + " timeout - atlanıyor");
}

asio::awaitable<void>
LumoraController::_discover_devices_with_results(std::shared_ptr<tapo::Client> client,
                                                 std::string ip, std::size_t index,
                                                 std::vector<std::string> names) {
    const auto& limits = options_.timeouts;
    using R = Attempt::Result;

    auto first = co_await _attempt(client, ip, Family::L530, limits.first);
    if (first.result == R::connected) {
        _add_entry(first, ip, Family::L530, index, names);
        co_return;
    }
    if (first.result == R::timed_out) {
        print_line("⏱️ " + ip + " timeout - discovery'de online gözüktü ama bağlanamadı");
        co_return;
    }

    print_line("❌ " + ip + " bağlantı hatası: " + first.error);
    auto dimmable = co_await _attempt(client, ip, Family::L510, limits.with_map);
    if (dimmable.result == R::connected) {
        _add_entry(dimmable, ip, Family::L510, index, names, " (L510)");
        co_return;
    }
    print_line("❌ " + ip + " L510 de başarısız: " + dimmable.error + ", P serisi deneniyor...");
    std::string last_error;
    for (Family family : {Family::P110, Family::P100}) {
        auto plug = co_await _attempt(client, ip, family, limits.with_map);
        if (plug.result == R::connected) {
            _add_entry(plug, ip, family, index, names);
            co_return;
        }
        last_error = plug.error;
    }
    print_line("❌ " + ip + " hiçbir cihaz türüne uymadı: " + last_error);
}

asio::awaitable<bool> LumoraController::initialize() {
    auto config = _load_config();
    if (!config) {
        co_return false;
    }
    try {
        const auto ips = string_list(*config, "device_ips");
        const auto names = string_list(*config, "device_names");
        auto client = _create_client();
        print_line("🔄 " + std::to_string(ips.size()) + " cihaza bağlanılmaya çalışılıyor...");
        for (std::size_t i = 0; i < ips.size(); ++i) {
            co_await _discover_devices(client, ips[i], i, names);
        }
        print_line("📊 Toplam " + std::to_string(_device_count()) + " cihaz bağlandı");
    } catch (const std::exception& e) {
        print_line(std::string("❌ Başlatma hatası: ") + e.what());
    }
    co_return true;
}

asio::awaitable<bool>
LumoraController::initialize_with_discovery(DiscoveryResults discovery_results) {
    set_discovery_results(discovery_results);
    auto config = _load_config();
    if (!config) {
        co_return false;
    }
    try {
        const auto ips = string_list(*config, "device_ips");
        const auto names = string_list(*config, "device_names");
        auto client = _create_client();
        print_line("🔄 Discovery sonuçlarına göre cihazlara bağlanılıyor...");
        for (std::size_t i = 0; i < ips.size(); ++i) {
            const auto online = discovery_results.find(ips[i]);
            if (online == discovery_results.end() || !online->second) {
                print_line("⏭️ " + ips[i] + " offline (discovery sonucu) - atlanıyor");
                continue;
            }
            co_await _discover_devices_with_results(client, ips[i], i, names);
        }
        print_line("📊 " + std::to_string(_device_count()) + "/" +
                   std::to_string(discovery_results.size()) +
                   " cihaz bağlandı (discovery sonuçları kullanıldı)");
    } catch (const std::exception& e) {
        print_line(std::string("❌ Discovery ile başlatma hatası: ") + e.what());
    }
    co_return true;
}

asio::awaitable<StatusMap> LumoraController::get_device_status() {
    std::optional<nlohmann::ordered_json> config;
    {
        std::lock_guard lock(mutex_);
        config = config_;
    }
    if (!config) {
        throw std::runtime_error("no configuration loaded");
    }
    const auto ips = string_list(*config, "device_ips");
    const auto names = string_list(*config, "device_names");

    StatusMap statuses;
    for (std::size_t i = 0; i < ips.size(); ++i) {
        const std::string& ip = ips[i];
        DeviceStatus status;
        if (auto entry = _find_entry(ip)) {
            status = co_await _connected_status(*entry);
        } else {
            status.offline = true;
            status.nickname = "Offline";
            status.friendly_name = position_name(names, i, "Cihaz ");
            status.model = "Unknown";
            status.brightness = 0;
            status.device_type = name_suggests_plug(status.friendly_name) ? "plug" : "bulb";
        }
        // A repeated address keeps its first place and takes the later record.
        auto same = std::find_if(statuses.begin(), statuses.end(),
                                 [&ip](const auto& item) { return item.first == ip; });
        if (same != statuses.end()) {
            same->second = std::move(status);
        } else {
            statuses.emplace_back(ip, std::move(status));
        }
    }
    co_return statuses;
}

asio::awaitable<DeviceStatus> LumoraController::_connected_status(DeviceEntry entry) {
    DeviceStatus status;
    try {
        const tapo::DeviceInfo info = co_await entry.device->get_device_info();
        status.nickname = info.nickname;
        status.friendly_name = entry.friendly_name;
        status.model = info.model;
        status.is_on = info.device_on;
        status.brightness = info.brightness;
        status.supports_color = entry.supports_color;
        status.device_type = entry.device_type;
    } catch (const std::exception& e) {
        status = DeviceStatus{};
        status.error = e.what();
    }
    co_return status;
}

asio::awaitable<std::variant<SingleDeviceStatus, StatusMap>>
LumoraController::get_device_status(std::string ip) {
    auto entry = ip.empty() ? std::nullopt : _find_entry(ip);
    if (!entry) {
        StatusMap statuses = co_await get_device_status();
        co_return statuses;
    }
    SingleDeviceStatus status;
    try {
        const tapo::DeviceInfo info = co_await entry->device->get_device_info();
        status.ip = ip;
        status.nickname = info.nickname;
        status.model = info.model;
        status.is_on = info.device_on;
        status.brightness = info.brightness;
        status.color_temp = info.color_temp;
        status.hue = info.hue;
        status.saturation = info.saturation;
        status.device_type = entry->device_type;
    } catch (const std::exception& e) {
        status = SingleDeviceStatus{};
        status.error = e.what();
    }
    co_return status;
}

asio::awaitable<CommandResult> LumoraController::_run_command(std::optional<std::string> ip,
                                                              const Command& single,
                                                              const Command& each) {
    if (ip && !ip->empty()) {
        auto entry = _find_entry(*ip);
        if (!entry) {
            co_return std::vector<std::string>{};
        }
        std::string text = co_await single(*entry);
        co_return text;
    }
    std::vector<std::string> texts;
    for (const DeviceEntry& entry : devices()) {
        texts.push_back(co_await each(entry));
    }
    co_return texts;
}

namespace {

// Runs a device call and turns a failure into its text; empty on success.
asio::awaitable<std::optional<std::string>> failure_of(asio::awaitable<void> call) {
    try {
        co_await std::move(call);
    } catch (const std::exception& e) {
        co_return std::string(e.what());
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> send_color(std::shared_ptr<tapo::Device> device,
                                                       HsvColor hsv) {
    try {
        co_await device->set_hue_saturation(hsv.hue, hsv.saturation);
        if (hsv.brightness > 0) {
            co_await device->set_brightness(hsv.brightness);
        }
    } catch (const std::exception& e) {
        co_return std::string(e.what());
    }
    co_return std::nullopt;
}

std::string rgb_text(int red, int green, int blue) {
    return "RGB(" + std::to_string(red) + "," + std::to_string(green) + "," + std::to_string(blue) +
           ")";
}

} // namespace

asio::awaitable<CommandResult> LumoraController::turn_on(std::optional<std::string> ip) {
    return _switch(std::move(ip), true);
}

asio::awaitable<CommandResult> LumoraController::turn_off(std::optional<std::string> ip) {
    return _switch(std::move(ip), false);
}

asio::awaitable<CommandResult> LumoraController::_switch(std::optional<std::string> ip, bool on) {
    const std::string done = on ? " açıldı" : " kapandı";
    Command single = [on, done](DeviceEntry entry) -> asio::awaitable<std::string> {
        // Named first: g++ 12 destroys a temporary awaitable in a co_await expression twice.
        asio::awaitable<void> call = on ? entry.device->on() : entry.device->off();
        auto failure = co_await failure_of(std::move(call));
        co_return failure ? "❌ Hata: " + *failure : "✅ " + entry.friendly_name + done;
    };
    Command each = [on, done](DeviceEntry entry) -> asio::awaitable<std::string> {
        // Named first: g++ 12 destroys a temporary awaitable in a co_await expression twice.
        asio::awaitable<void> call = on ? entry.device->on() : entry.device->off();
        auto failure = co_await failure_of(std::move(call));
        co_return failure ? "❌ " + entry.friendly_name + " hatası: " + *failure
                          : "✅ " + entry.friendly_name + done;
    };
    co_return co_await _run_command(std::move(ip), single, each);
}

asio::awaitable<CommandResult> LumoraController::set_brightness(int brightness,
                                                                std::optional<std::string> ip) {
    if (brightness < 1 || brightness > 100) {
        co_return std::string("❌ Parlaklık 1-100 arasında olmalı");
    }
    const std::string percent = std::to_string(brightness) + "%";
    Command single = [brightness, percent](DeviceEntry entry) -> asio::awaitable<std::string> {
        if (entry.device_type == "plug") {
            co_return "⚠️ " + entry.friendly_name +
                " Wi-Fi fiş - parlaklık ayarı desteklemiyor";
        }
        asio::awaitable<void> call = entry.device->set_brightness(brightness);
        auto failure = co_await failure_of(std::move(call));
        co_return failure
            ? "❌ Hata: " + *failure
            : "✅ " + entry.friendly_name + " parlaklığı " + percent + " olarak ayarlandı";
    };
    Command each = [brightness, percent](DeviceEntry entry) -> asio::awaitable<std::string> {
        if (entry.device_type == "plug") {
            co_return "⚠️ " + entry.friendly_name + " Wi-Fi fiş - parlaklık ayarı yok";
        }
        asio::awaitable<void> call = entry.device->set_brightness(brightness);
        auto failure = co_await failure_of(std::move(call));
        co_return failure ? "❌ " + entry.friendly_name + " hatası: " + *failure
                          : "✅ " + entry.friendly_name + " parlaklığı " + percent;
    };
    co_return co_await _run_command(std::move(ip), single, each);
}

asio::awaitable<CommandResult> LumoraController::set_color(int red, int green, int blue,
                                                           std::optional<std::string> ip) {
    for (int component : {red, green, blue}) {
        if (component < 0 || component > 255) {
            co_return std::string("❌ RGB değerleri 0-255 arasında olmalı");
        }
    }
    const HsvColor hsv = rgb_to_hsv(red, green, blue);
    const std::string rgb = rgb_text(red, green, blue);
    Command single = [hsv, rgb](DeviceEntry entry) -> asio::awaitable<std::string> {
        if (entry.device_type == "plug") {
            co_return "⚠️ " + entry.friendly_name + " Wi-Fi fiş - renk ayarı desteklemiyor";
        }
        if (!entry.supports_color) {
            co_return "❌ " + entry.friendly_name + " renk desteklemiyor";
        }
        auto failure = co_await send_color(entry.device, hsv);
        co_return failure ? "❌ Hata: " + *failure
                          : "✅ " + entry.friendly_name + " rengi " + rgb + " olarak ayarlandı";
    };
    Command each = [hsv, rgb](DeviceEntry entry) -> asio::awaitable<std::string> {
        if (!entry.supports_color) {
            co_return "⚠️ " + entry.friendly_name + " renk desteklemiyor";
        }
        auto failure = co_await send_color(entry.device, hsv);
        co_return failure ? "❌ " + entry.friendly_name + " hatası: " + *failure
                          : "✅ " + entry.friendly_name + " rengi " + rgb;
    };
    co_return co_await _run_command(std::move(ip), single, each);
}

CommandResult LumoraController::list_devices() const {
    const auto entries = devices();
    if (entries.empty()) {
        return std::string("❌ Bağlı cihaz bulunamadı");
    }
    std::vector<std::string> lines;
    lines.reserve(entries.size());
    for (const auto& entry : entries) {
        lines.push_back("🔘 " + entry.friendly_name + " (" + entry.nickname + ") - " + entry.model +
                        " - " + entry.ip);
    }
    return lines;
}

} // namespace lumora
