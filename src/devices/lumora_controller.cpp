/*
 * Connects to the configured devices, keeps a table of those that answered, and turns status reads
 * and commands into records or printable texts. A round begins with the loaded configuration and a
 * client; each address then climbs a ladder of attempts, and a success enters the table through
 * _add_entry and _store_entry. Status reads and commands work on copies of the table's entries and
 * serve several devices side by side through all_at_once. The table, configuration, client and
 * sign-in problems are shared under mutex_, which is held for short copies and edits and not
 * across a co_await.
 */
#include "devices/lumora_controller.hpp"

#include "config/config_file.hpp"
#include "config/credentials.hpp"
#include "config/device_list.hpp"
#include "config/utils.hpp"
#include "devices/all_at_once.hpp"
#include "devices/udp_discovery.hpp"
#include "log/console.hpp"
#include "tapo/time_limit.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <exception>
#include <map>
#include <spdlog/spdlog.h>
#include <stdexcept>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace lumora {

namespace asio = boost::asio;
using tapo::Family;

namespace {

void print_line(const std::string& line) {
    console_line(line);
}

// The text a time-out gives where a line or a status record quotes the failure.
constexpr const char* timeout_text = "timeout";

std::string position_name(const std::vector<std::string>& names, std::size_t index,
                          const std::string& fallback_prefix) {
    // Names belong to addresses by position. With one name in the list, index 2 and the prefix
    // "Cihaz " give "Cihaz 3", since the shown number counts from one.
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
    // A time-out is kept apart from other failures because the ladders end on a first attempt that
    // timed out, but go on to another family after one that failed.
    enum class Result { connected, timed_out, failed };
    // Starting as failed means that a return before any answer, such as for a null handle, already
    // carries the right result.
    Result result = Result::failed;
    std::shared_ptr<tapo::Device> device;
    tapo::DeviceInfo info;
    std::string error;
    std::optional<SignInProblem> sign_in_problem;
    bool refused = false; // the connection was refused: nothing listens on the device's port
};

bool is_plug_model(const std::string& model) {
    return kind_of_model(model) == DeviceKind::plug;
}

bool name_suggests_plug(const std::string& name) {
    for (const char* marker : {"P100", "P110", "FAN"}) {
        if (name.find(marker) != std::string::npos) {
            return true;
        }
    }
    return upper_case(name).find("FİŞ") != std::string::npos;
}

// Finds the hue in sixths of the colour circle from the largest component, then scales hue to
// 0-359 and the other two to 0-100. Example: 255,128,0 has max 1 and min 0, so gc is 0.498 and bc
// is 1; h becomes 0.502, a sixth of that is 0.0837, and the result is hue 30, saturation 100,
// brightness 100.
HsvColor rgb_to_hsv(int red, int green, int blue) {
    const double r = red / 255.0;
    const double g = green / 255.0;
    const double b = blue / 255.0;
    const double max = std::max({r, g, b});
    const double min = std::min({r, g, b});
    const double v = max;
    double h = 0.0;
    double s = 0.0;
    // Greys, black included, have no span. Skipping them leaves hue and saturation at 0 and keeps
    // the divisions below from dividing by zero.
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
        // With red largest the hue can be negative, and fmod keeps the sign. Example: 255,0,128
        // gives -0.502, a sixth of it is -0.0837, and adding 1 turns it into 0.916, which is hue
        // 329.
        h = std::fmod(h / 6.0, 1.0);
        if (h < 0.0) {
            h += 1.0;
        }
    }
    // The casts cut the fraction instead of rounding, so a component of 127 as the largest gives a
    // brightness of 49.
    return HsvColor{static_cast<int>(h * 360), static_cast<int>(s * 100),
                    static_cast<int>(v * 100)};
}

LumoraController::LumoraController(std::string config_path, ControllerOptions options)
    : config_path_(config_path.empty() ? get_config_path() : std::move(config_path)),
      options_(std::move(options)) {
    // A factory or wake function given by the caller stays. Filling the gaps here lets the rest of
    // the class call both without testing them.
    if (!options_.client_factory) {
        options_.client_factory = [](const std::string& username, const std::string& password) {
            return tapo::Client::create(username, password);
        };
    }
    if (!options_.wake) {
        options_.wake = [](std::string ip) -> asio::awaitable<bool> {
            boost::system::error_code ec;
            const auto address = asio::ip::make_address_v4(ip, ec);
            // Text that is not an IPv4 address counts as no answer, so no probe goes out for it.
            if (ec) {
                co_return false;
            }
            UdpDiscoverySettings call;
            // _attempt_waking joins this call with an attempt that did not connect, so time spent
            // listening here can hold up that attempt's result.
            call.listen_for = std::chrono::milliseconds(1000);
            call.probes = 2;
            const auto answer = co_await probe_device(address, call);
            co_return answer.has_value();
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
    // The entries are copied so that callers can wait on devices while a round changes the table.
    // A copy shares its device handle with the row it came from.
    std::vector<DeviceEntry> snapshot;
    snapshot.reserve(devices_.size());
    for (const auto& row : devices_) {
        snapshot.push_back(row.entry);
    }
    return snapshot;
}

std::optional<DeviceEntry> LumoraController::_find_entry(const std::string& ip) const {
    std::lock_guard lock(mutex_);
    for (const auto& row : devices_) {
        if (row.ip == ip) {
            return row.entry;
        }
    }
    return std::nullopt;
}

void LumoraController::_store_entry(DeviceEntry entry,
                                    std::pair<std::uint64_t, std::size_t> place) {
    // The address is copied first because the entry is moved into the table below, while the
    // search and the listener still need it.
    const std::string ip = entry.ip;
    std::function<void(const std::string&)> listener;
    {
        std::lock_guard lock(mutex_);
        auto same = std::find_if(devices_.begin(), devices_.end(),
                                 [&ip](const TableRow& row) { return row.ip == ip; });
        if (same != devices_.end()) {
            // An address that connects again keeps its place.
            same->entry = std::move(entry);
        } else {
            // Places are pairs of round number and position, compared in that order, so the table
            // does not depend on which device answered first. Example: with positions 0 and 2 of a
            // round stored, position 1 goes in between; a row of a later round goes after all
            // three.
            auto later = std::find_if(devices_.begin(), devices_.end(),
                                      [&place](const TableRow& row) { return row.place > place; });
            devices_.insert(later, TableRow{ip, std::move(entry), place});
        }
        // Copying the listener lets it be called after the lock has ended. It may then ask the
        // controller for its devices without waiting for a lock its own thread holds.
        listener = connection_listener_;
    }
    if (listener) {
        listener(ip);
    }
}

std::optional<SignInProblem> LumoraController::sign_in_problem(const std::string& ip) const {
    std::lock_guard lock(mutex_);
    const auto found = sign_in_problems_.find(ip);
    if (found == sign_in_problems_.end())
        return std::nullopt;
    return found->second;
}

// The outcome of the address's latest attempt; a new problem is logged once, not per retry.
void LumoraController::_note_sign_in(const std::string& ip,
                                     const std::optional<SignInProblem>& problem) {
    {
        std::lock_guard lock(mutex_);
        const auto known = sign_in_problems_.find(ip);
        // An attempt without a problem removes the record, so the same problem is logged again if
        // it comes back later.
        if (!problem) {
            if (known != sign_in_problems_.end())
                sign_in_problems_.erase(known);
            return;
        }
        if (known != sign_in_problems_.end() && known->second == *problem)
            return;
        sign_in_problems_[ip] = *problem;
    }
    // The lock has ended by here, so writing to the log does not hold up others who need the
    // table.
    spdlog::warn("{}", log_text(ip, *problem));
}

std::size_t LumoraController::_device_count() const {
    std::lock_guard lock(mutex_);
    return devices_.size();
}

std::optional<nlohmann::ordered_json> LumoraController::_load_config() {
    try {
        auto config = read_json_object(config_path_);
        // An empty object counts as no configuration and prints nothing, while a read error prints
        // a line. In both cases config_ keeps what the last successful load put there.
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

std::string LumoraController::_shown_nickname(const std::string& ip,
                                              const std::optional<std::string>& mac,
                                              const std::string& own) const {
    std::lock_guard lock(mutex_);
    // The alias from the configuration wins over the device's own name. Before the first
    // successful load there is no alias to find, and the own name stands.
    if (config_) {
        if (auto alias = device_alias(*config_, ip, mac)) {
            return *alias;
        }
    }
    return own;
}

std::shared_ptr<tapo::Client> LumoraController::_create_client() {
    const Credentials credentials = load_credentials(config_path_, options_.credential_store);
    // One empty part is enough to stop. The exception ends the round in initialize or
    // initialize_with_discovery, which print it, and client_ keeps its former value.
    if (credentials.username.empty() || credentials.password.empty()) {
        throw std::runtime_error("no stored Tapo credentials");
    }
    auto client = options_.client_factory(credentials.username, credentials.password);
    if (!client) {
        throw std::runtime_error("the Tapo client could not be created");
    }
    std::lock_guard lock(mutex_);
    // Kept for connect_device, which starts rounds of its own without loading the credentials
    // again.
    client_ = client;
    return client;
}

LumoraController::Round LumoraController::_start_round(std::shared_ptr<tapo::Client> client,
                                                       std::vector<std::string> names,
                                                       bool user_asked) {
    // Every contact of the round carries the same moment: the user's act makes one new
    // attempt per device, not one per family tried.
    tapo::ContactOptions contact;
    contact.user_asked = user_asked;
    contact.asked_at = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    // Counting up under the lock gives each round a number of its own, higher than those before
    // it; _store_entry orders the table by it.
    return Round{std::move(client), std::move(names), ++rounds_, contact};
}

asio::awaitable<LumoraController::Attempt>
LumoraController::_attempt(Round round, std::string ip, Family family,
                           ControllerTimeouts::Step limits) {
    // Failures are returned as a value instead of thrown. The ladder can then choose its next
    // step, and the devices connecting beside this one are not disturbed.
    Attempt attempt;
    try {
        // The handle and the information read have a limit each, so one attempt can take about the
        // sum of the two.
        auto obtain = round.client->contact(ip, family, round.contact);
        attempt.device = co_await tapo::within(std::move(obtain), limits.handle);
        if (!attempt.device) {
            attempt.error = "no device handle";
            co_return attempt;
        }
        auto read = attempt.device->get_device_info();
        attempt.info = co_await tapo::within(std::move(read), limits.info);
        attempt.result = Attempt::Result::connected;
    } catch (const tapo::TimeLimitExceeded&) {
        attempt.result = Attempt::Result::timed_out;
        attempt.error = timeout_text;
    } catch (const std::exception& e) {
        attempt.result = Attempt::Result::failed;
        attempt.error = e.what();
        attempt.sign_in_problem = sign_in_problem_of(e);
        // The exception is caught by reference and keeps its real type. The cast gives null for
        // errors from elsewhere, and `refused` then stays false.
        const auto* error = dynamic_cast<const tapo::Error*>(&e);
        attempt.refused = error && error->kind() == tapo::Error::Kind::connection;
    }
    // Success and time-out arrive without a problem and so clear an older one for this address.
    // The return for a null handle does not come this way.
    _note_sign_in(ip, attempt.sign_in_problem);
    co_return attempt;
}

asio::awaitable<bool> LumoraController::_wake(std::string ip) {
    // The probe is only a help. An exception from it becomes "no answer", because thrown further
    // it would cancel the attempt that runs beside it in _attempt_waking.
    try {
        co_return co_await options_.wake(std::move(ip));
    } catch (const std::exception&) {
        co_return false;
    }
}

asio::awaitable<LumoraController::Attempt>
LumoraController::_attempt_waking(Round round, std::string ip, ControllerTimeouts::Step limits) {
    using namespace asio::experimental::awaitable_operators;
    // The call goes out beside the attempt, so a device that is simply unplugged costs no more
    // than before; a connected device ends the call at once.
    asio::steady_timer connected(co_await asio::this_coro::executor,
                                 asio::steady_timer::time_point::max());
    // The timer is set to the farthest time point and so serves as a signal: it is not meant to
    // run out, and cancelling it completes the wait inside `call`.
    const auto first = [&]() -> asio::awaitable<Attempt> {
        Attempt attempt = co_await _attempt(round, ip, Family::L530, limits);
        if (attempt.result == Attempt::Result::connected) {
            connected.cancel();
        }
        co_return attempt;
    };
    const auto call = [&]() -> asio::awaitable<bool> {
        boost::system::error_code ignored;
        auto answered = _wake(ip);
        // A cancelled wait ends with an error code. Redirecting it keeps it from being thrown,
        // since || waits for a success and would not take an exception as one.
        auto not_needed = connected.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        const auto outcome = co_await (std::move(answered) || std::move(not_needed));
        // The outcome's index tells which side ended first: 0 is the probe, 1 the timer. The
        // result is therefore true only when the probe ended first and was answered.
        co_return outcome.index() == 0 && std::get<0>(outcome);
    };
    auto trying = first();
    auto calling = call();
    // Both sides must end, because the next step needs both results: how the attempt failed and
    // whether the device answered the probe.
    auto [attempt, woke] = co_await (std::move(trying) && std::move(calling));
    // A second try needs a connection failure together with an answered probe. It happens once,
    // and its result replaces the first whatever it is; a time-out is not tried again here.
    if (attempt.refused && woke) {
        print_line("🔔 " + ip + " answered the discovery probe - trying again");
        attempt = co_await _attempt(round, ip, Family::L530, limits);
    }
    co_return attempt;
}

std::string LumoraController::_add_entry(const Attempt& attempt, const Round& round,
                                         const std::string& ip, Family family, std::size_t index,
                                         const std::string& line_suffix) {
    // Every family's handle reaches any device, so the family that answered says nothing about
    // the device: its own information does.
    const DeviceAbilities abilities = abilities_of(attempt.info);
    const bool plug = abilities.kind == DeviceKind::plug;
    // The success line is returned, not printed, so that _connect_all can print the lines in the
    // order of the configuration although devices answer in any order.
    DeviceEntry entry;
    entry.device = attempt.device;
    entry.ip = ip;
    entry.model = attempt.info.model;
    entry.nickname = _shown_nickname(ip, attempt.info.mac, shown_nickname(attempt.info, ip));
    // The position in the configuration picks the name. Without one the kind of device picks the
    // prefix: a plug at index 1 becomes "Fiş 2", a bulb there "Ampül 2".
    entry.friendly_name = position_name(round.names, index, plug ? "Fiş " : "Ampül ");
    entry.device_type = abilities.device_type();
    entry.mac = attempt.info.mac;
    entry.supports_color = abilities.color;
    entry.color_temp_range = abilities.color_temp_range;
    entry.energy_metering = abilities.energy_metering;
    entry.is_on = attempt.info.device_on;
    entry.brightness = attempt.info.brightness;
    reading_warnings_.note(ip, attempt.info);
    // The line is put together before the entry is moved into the table at the end of this method.
    std::string line = "✅ " + entry.friendly_name + " (" + entry.nickname + ") - " + entry.model;
    // The family that answered shapes the line alone. A plug reached through a plug family gets
    // the plug note, a bulb reached that way gets nothing, and the bulb families add the caller's
    // suffix, for example " (L510)".
    const bool plug_family = family == Family::P110 || family == Family::P100;
    if (plug_family && plug) {
        line += " (Wi-Fi Fiş)";
    } else if (!plug_family) {
        line += line_suffix;
    }
    // The pair of round number and position is what _store_entry sorts by.
    _store_entry(std::move(entry), {round.number, index});
    return line;
}

asio::awaitable<LumoraController::Lines>
LumoraController::_discover_devices(Round round, std::string ip, std::size_t index) {
    // This refers into options_, so the controller must outlive the coroutine.
    const auto& limits = options_.timeouts;
    using R = Attempt::Result;

    auto first = co_await _attempt_waking(round, ip, limits.first);
    if (first.result == R::connected) {
        co_return Lines{_add_entry(first, round, ip, Family::L530, index)};
    }
    if (first.result == R::timed_out) {
        // Any family's handle would have reached a device that is there: asking the others
        // would only multiply the cost of an unplugged one.
        co_return Lines{"⏭️ " + ip + " timeout - atlanıyor"};
    }
    // The first failure's line stays in the result even when the second family connects, so one
    // address can print an error and then a success.
    Lines lines{"❌ " + ip + " L530 hatası: " + first.error};
    auto dimmable = co_await _attempt(round, ip, Family::L510, limits.fallback);
    if (dimmable.result == R::connected) {
        lines.push_back(_add_entry(dimmable, round, ip, Family::L510, index));
    } else {
        lines.push_back("❌ " + ip + " bağlanamadı: " + dimmable.error);
    }
    co_return lines;
}

asio::awaitable<LumoraController::Lines>
LumoraController::_discover_devices_with_results(Round round, std::string ip, std::size_t index) {
    const auto& limits = options_.timeouts;
    using R = Attempt::Result;

    auto first = co_await _attempt_waking(round, ip, limits.first);
    if (first.result == R::connected) {
        co_return Lines{_add_entry(first, round, ip, Family::L530, index)};
    }
    // A time-out ends this longer ladder too, before L510 or a plug family is tried.
    if (first.result == R::timed_out) {
        co_return Lines{"⏱️ " + ip + " timeout - discovery'de online gözüktü ama bağlanamadı"};
    }

    Lines lines{"❌ " + ip + " bağlantı hatası: " + first.error};
    auto dimmable = co_await _attempt(round, ip, Family::L510, limits.with_map);
    if (dimmable.result == R::connected) {
        lines.push_back(_add_entry(dimmable, round, ip, Family::L510, index, " (L510)"));
        co_return lines;
    }
    lines.push_back("❌ " + ip + " L510 de başarısız: " + dimmable.error +
                    ", P serisi deneniyor...");
    // Each failure overwrites the one before, so the closing line quotes the P100 attempt; the
    // error of P110 is not shown.
    std::string last_error;
    for (Family family : {Family::P110, Family::P100}) {
        auto plug = co_await _attempt(round, ip, family, limits.with_map);
        if (plug.result == R::connected) {
            lines.push_back(_add_entry(plug, round, ip, family, index));
            co_return lines;
        }
        last_error = plug.error;
    }
    lines.push_back("❌ " + ip + " hiçbir cihaz türüne uymadı: " + last_error);
    co_return lines;
}

namespace {

using PositionLines = std::vector<std::pair<std::size_t, std::vector<std::string>>>;

// The positions of one address, one after another: they reach the same device.
asio::awaitable<PositionLines>
run_positions(std::vector<std::size_t> positions,
              std::function<asio::awaitable<std::vector<std::string>>(std::size_t)> ladder) {
    PositionLines done;
    // The index travels with the lines, so that _connect_all can put them back in their place
    // after grouping by address.
    for (std::size_t index : positions) {
        auto step = ladder(index);
        done.emplace_back(index, co_await std::move(step));
    }
    co_return done;
}

} // namespace

asio::awaitable<void> LumoraController::_connect_all(std::vector<std::string> ips, Ladder ladder) {
    std::vector<std::vector<std::size_t>> by_address;
    std::map<std::string, std::size_t> group_of;
    for (std::size_t i = 0; i < ips.size(); ++i) {
        // try_emplace gives an address the number of the group it opens, or finds the one it
        // already has. Example: the addresses A, B, A form the groups {0, 2} and {1}, so A is
        // contacted twice in turn while B runs beside it.
        auto [at, added] = group_of.try_emplace(ips[i], by_address.size());
        if (added) {
            by_address.emplace_back();
        }
        by_address[at->second].push_back(i);
    }
    std::vector<asio::awaitable<PositionLines>> runs;
    runs.reserve(by_address.size());
    for (auto& positions : by_address) {
        runs.push_back(run_positions(std::move(positions), ladder));
    }
    // Nothing is printed before the slowest address has ended.
    const auto finished = co_await all_at_once(std::move(runs));

    // One slot per position restores the configured order: for A, B, A the lines come out as
    // positions 0, 1, 2, although 0 and 2 ran in one group.
    std::vector<Lines> lines(ips.size());
    for (const auto& run : finished) {
        for (const auto& [index, printed] : run) {
            lines[index] = printed;
        }
    }
    for (const auto& position : lines) {
        for (const auto& line : position) {
            print_line(line);
        }
    }
}

asio::awaitable<bool> LumoraController::initialize(bool user_asked) {
    auto config = _load_config();
    if (!config) {
        // False means that no configuration could be used. A round that fails later, for instance
        // for lack of credentials, prints its error and still ends in true.
        co_return false;
    }
    try {
        const auto ips = configured_ips(*config);
        // The client is created before the progress line, so missing credentials print the error
        // alone.
        const Round round = _start_round(_create_client(), configured_names(*config), user_asked);
        print_line("🔄 " + std::to_string(ips.size()) + " cihaza bağlanılmaya çalışılıyor...");
        // The lambda holds its own copies of the round and the addresses, since it is copied into
        // each group's coroutine. The controller itself is held by plain pointer and must stay
        // alive until the round ends.
        Ladder ladder = [this, round, ips](std::size_t index) {
            return _discover_devices(round, ips[index], index);
        };
        co_await _connect_all(ips, std::move(ladder));
        // This counts the whole table, including devices connected in earlier rounds.
        print_line("📊 Toplam " + std::to_string(_device_count()) + " cihaz bağlandı");
    } catch (const std::exception& e) {
        print_line(std::string("❌ Başlatma hatası: ") + e.what());
    }
    co_return true;
}

namespace {

asio::awaitable<std::vector<std::string>> skipped_offline(std::string ip) {
    // Written as a coroutine so that a skipped address fits the same ladder type as a real
    // attempt, without any contact with the device.
    co_return std::vector<std::string>{"⏭️ " + ip + " offline (discovery sonucu) - atlanıyor"};
}

} // namespace

asio::awaitable<bool>
LumoraController::initialize_with_discovery(DiscoveryResults discovery_results) {
    // The results are stored before the configuration is loaded, so they are kept even when this
    // call returns false.
    set_discovery_results(discovery_results);
    auto config = _load_config();
    if (!config) {
        co_return false;
    }
    try {
        const auto ips = configured_ips(*config);
        const Round round = _start_round(_create_client(), configured_names(*config));
        print_line("🔄 Discovery sonuçlarına göre cihazlara bağlanılıyor...");
        Ladder ladder = [this, round, ips,
                         discovery_results](std::size_t index) -> asio::awaitable<Lines> {
            const auto online = discovery_results.find(ips[index]);
            // An address the map does not hold is treated like one marked offline.
            if (online == discovery_results.end() || !online->second) {
                // The start-up discovery has just probed this address and had no answer.
                return skipped_offline(ips[index]);
            }
            return _discover_devices_with_results(round, ips[index], index);
        };
        co_await _connect_all(ips, std::move(ladder));
        // The second number is the size of the discovery map, devices marked offline included, and
        // not the number of configured addresses.
        print_line("📊 " + std::to_string(_device_count()) + "/" +
                   std::to_string(discovery_results.size()) +
                   " cihaz bağlandı (discovery sonuçları kullanıldı)");
    } catch (const std::exception& e) {
        print_line(std::string("❌ Discovery ile başlatma hatası: ") + e.what());
    }
    co_return true;
}

std::vector<std::string> LumoraController::configured_addresses() const {
    std::optional<nlohmann::ordered_json> config;
    {
        std::lock_guard lock(mutex_);
        // The configuration is copied under the lock and searched after it, which keeps the lock
        // short.
        config = config_;
    }
    std::vector<std::string> ips;
    if (!config)
        return ips;
    for (std::string& ip : configured_ips(*config)) {
        // Empty texts and repeats are left out and the first occurrence sets the order. Positions
        // in this list can therefore differ from those in the configuration and must not be used
        // to look up names.
        if (!ip.empty() && std::find(ips.begin(), ips.end(), ip) == ips.end())
            ips.push_back(std::move(ip));
    }
    return ips;
}

asio::awaitable<ConnectResult> LumoraController::connect_device(std::string ip) {
    std::optional<nlohmann::ordered_json> config;
    std::shared_ptr<tapo::Client> client;
    {
        std::lock_guard lock(mutex_);
        config = config_;
        client = client_;
    }
    // Both come from an earlier initialize or initialize_with_discovery. Until one of them has
    // loaded a configuration and created a client, no single device can be connected.
    if (!config || !client)
        co_return ConnectResult::not_possible;
    const auto ips = configured_ips(*config);
    const auto position = std::find(ips.begin(), ips.end(), ip);
    if (position == ips.end())
        co_return ConnectResult::not_possible;
    // An address already in the table is not contacted, so this result says that it has connected
    // before, not that it answers now.
    if (_find_entry(ip))
        co_return ConnectResult::connected;
    // The position in the full configured list is needed here, because it selects the name and the
    // place within the round.
    const auto index = static_cast<std::size_t>(position - ips.begin());
    const Round round = _start_round(client, configured_names(*config));
    const Lines lines = co_await _discover_devices(round, ip, index);
    // The table is asked because the ladder returns lines for success and failure alike, and those
    // do not tell the outcome.
    if (_find_entry(ip)) {
        for (const auto& line : lines)
            print_line(line);
        co_return ConnectResult::connected;
    }
    // The record was refreshed by the last attempt just made, so a problem found here explains
    // this failure.
    if (sign_in_problem(ip)) {
        for (const auto& line : lines)
            print_line(line);
        co_return ConnectResult::rejected;
    }
    // Silence here: a device away for hours would print a line at every try.
    co_return ConnectResult::unreachable;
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
    const auto ips = configured_ips(*config);
    const auto names = configured_names(*config);

    // One read per connected address, all at the same time.
    std::vector<std::string> connected;
    // This list and `connected` grow together: the read at one index belongs to the address at the
    // same index. all_at_once keeps the order, which the lookup below depends on.
    std::vector<asio::awaitable<DeviceStatus>> reads;
    for (const auto& ip : ips) {
        if (std::find(connected.begin(), connected.end(), ip) != connected.end()) {
            continue;
        }
        if (auto entry = _find_entry(ip)) {
            connected.push_back(ip);
            // The entry moves into the coroutine's own parameter and so stays valid while the read
            // runs, whatever happens to the table meanwhile.
            reads.push_back(_connected_status(std::move(*entry)));
        }
    }
    const auto read = co_await all_at_once(std::move(reads));

    StatusMap statuses;
    for (std::size_t i = 0; i < ips.size(); ++i) {
        const std::string& ip = ips[i];
        DeviceStatus status;
        const auto at = std::find(connected.begin(), connected.end(), ip);
        if (at != connected.end()) {
            // The record is copied, since an address configured twice was read once and needs it
            // again.
            status = read[static_cast<std::size_t>(at - connected.begin())];
        } else {
            status.offline = true;
            status.nickname = "Offline";
            status.friendly_name = position_name(names, i, "Cihaz ");
            status.model = "Unknown";
            status.brightness = 0;
            // With no table entry the model is unknown, so the configured name is the one hint to
            // the kind of device.
            status.device_type = name_suggests_plug(status.friendly_name) ? "plug" : "bulb";
            status.sign_in_problem = sign_in_problem(ip);
        }
        // A repeated address keeps its first place and takes the later record.
        auto same = std::find_if(statuses.begin(), statuses.end(),
                                 [&ip](const auto& item) { return item.first == ip; });
        // Example: an unconnected, unnamed address at positions 0 and 2 stays first in the result
        // but carries the name "Cihaz 3" of its later position.
        if (same != statuses.end()) {
            same->second = std::move(status);
        } else {
            statuses.emplace_back(ip, std::move(status));
        }
    }
    co_return statuses;
}

namespace {

// A metering plug's energy within the limit; absent when it fails or is late, so the rest of
// the status stands.
asio::awaitable<std::optional<tapo::EnergyUsage>>
energy_within(std::shared_ptr<tapo::Device> device, std::chrono::milliseconds limit) {
    try {
        auto read = device->get_energy_usage();
        co_return co_await tapo::within(std::move(read), limit);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

// The device reports milliwatts and watt-hours.
template <typename Status>
void set_energy(Status& status, const std::optional<tapo::EnergyUsage>& energy) {
    // Both values are needed; half an answer leaves power and energy absent. Example: 1500 mW and
    // 250 Wh become 1.5 W and 0.25 kWh.
    if (!energy || !energy->current_power_mw || !energy->today_energy_wh)
        return;
    status.current_power = *energy->current_power_mw / 1000.0;
    status.today_energy = *energy->today_energy_wh / 1000.0;
}

} // namespace

asio::awaitable<std::pair<tapo::DeviceInfo, std::optional<tapo::EnergyUsage>>>
LumoraController::_read_status(const DeviceEntry& entry) {
    // One request after the other: a device serves one session, and two requests racing on it
    // after a time-out keep breaking each other's fresh session. Both share the one limit.
    const auto limit = options_.timeouts.status_read;
    const auto started = std::chrono::steady_clock::now();
    // `entry` is a reference held across the waits, so the caller must keep it alive until this
    // coroutine ends. Both callers keep it in their own frame.
    auto read_info = tapo::within(entry.device->get_device_info(), limit);
    tapo::DeviceInfo info = co_await std::move(read_info);
    std::optional<tapo::EnergyUsage> energy;
    // The energy read gets what the first one left over: of a limit of 3000 ms with 800 ms used,
    // 2200 ms remain. With nothing left it is not sent, and the energy stays absent.
    const auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - started);
    if (entry.energy_metering && left.count() > 0) {
        auto read_energy = energy_within(entry.device, left);
        energy = co_await std::move(read_energy);
    }
    co_return std::make_pair(std::move(info), std::move(energy));
}

asio::awaitable<DeviceStatus> LumoraController::_connected_status(DeviceEntry entry) {
    DeviceStatus status;
    // Failures become a record with an error text. Thrown onward, one device's failure would make
    // all_at_once drop the records of the others.
    try {
        auto read = _read_status(entry);
        const auto [info, energy] = co_await std::move(read);
        reading_warnings_.note(entry.ip, info, energy);
        // Nickname, model, power state and brightness come from this reading, whereas name, kind
        // and abilities are those found when the device connected.
        status.nickname = _shown_nickname(entry.ip, entry.mac, shown_nickname(info, entry.ip));
        status.friendly_name = entry.friendly_name;
        status.model = info.model;
        status.is_on = info.device_on;
        status.brightness = info.brightness;
        status.supports_color = entry.supports_color;
        status.device_type = entry.device_type;
        status.color_temp_range = entry.color_temp_range;
        set_energy(status, energy);
    } catch (const tapo::TimeLimitExceeded&) {
        // Starting from a fresh record keeps fields set before the failure out of the error
        // record.
        status = DeviceStatus{};
        status.error = timeout_text;
    } catch (const std::exception& e) {
        status = DeviceStatus{};
        status.error = e.what();
        // The problem goes into this record alone; the stored one that sign_in_problem returns
        // changes through _note_sign_in.
        status.sign_in_problem = sign_in_problem_of(e);
    }
    co_return status;
}

asio::awaitable<std::variant<SingleDeviceStatus, StatusMap>>
LumoraController::get_device_status(std::string ip) {
    // An empty address and one that is not in the table take the same path: the caller gets the
    // map of all configured devices and must look at the variant to tell which form came back.
    auto entry = ip.empty() ? std::nullopt : _find_entry(ip);
    if (!entry) {
        StatusMap statuses = co_await get_device_status();
        co_return statuses;
    }
    SingleDeviceStatus status;
    try {
        auto read = _read_status(*entry);
        const auto [info, energy] = co_await std::move(read);
        reading_warnings_.note(ip, info, energy);
        status.ip = ip;
        status.nickname = _shown_nickname(ip, entry->mac, shown_nickname(info, ip));
        status.model = info.model;
        status.is_on = info.device_on;
        status.brightness = info.brightness;
        status.color_temp = info.color_temp;
        status.hue = info.hue;
        status.saturation = info.saturation;
        // This is the range exactly as reported now. The range in the entry is present only when
        // it is settable, so the two can differ.
        status.color_temp_range = info.color_temp_range;
        status.device_type = entry->device_type;
        set_energy(status, energy);
    } catch (const tapo::TimeLimitExceeded&) {
        status = SingleDeviceStatus{};
        status.error = timeout_text;
    } catch (const std::exception& e) {
        status = SingleDeviceStatus{};
        status.error = e.what();
    }
    co_return status;
}

namespace {

// A command's text within its bound, else `failure`; the command is cancelled by then.
asio::awaitable<std::string> bounded(asio::awaitable<std::string> command,
                                     std::chrono::milliseconds limit, std::string failure) {
    // Only the time-out turns into text here. Other device errors are already text by then,
    // because the commands send their calls through failure_of or send_color.
    try {
        co_return co_await tapo::within(std::move(command), limit);
    } catch (const tapo::TimeLimitExceeded&) {
        co_return failure;
    }
}

} // namespace

asio::awaitable<CommandResult> LumoraController::_run_command(std::optional<std::string> ip,
                                                              const Command& single,
                                                              const Command& each) {
    const auto limit = options_.timeouts.command;
    // An absent address and an empty one both mean every connected device.
    if (ip && !ip->empty()) {
        auto entry = _find_entry(*ip);
        if (!entry) {
            // An unknown address gives an empty list instead of an error text, so callers can tell
            // it from a command that was sent and failed.
            co_return std::vector<std::string>{};
        }
        auto send = bounded(single(*entry), limit, std::string("❌ Hata: ") + timeout_text);
        std::string text = co_await std::move(send);
        co_return text;
    }
    // Every device at the same time; the texts in table order.
    std::vector<asio::awaitable<std::string>> sends;
    for (DeviceEntry& entry : devices()) {
        // The name is read before the entry is moved into the command in the next statement;
        // afterwards it may be gone. The entries are copies, so the table keeps its own.
        std::string failure = "❌ " + entry.friendly_name + " hatası: " + timeout_text;
        sends.push_back(bounded(each(std::move(entry)), limit, std::move(failure)));
    }
    co_return co_await all_at_once(std::move(sends));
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
                                                       HsvColor hsv, ColorBrightness brightness) {
    try {
        co_await device->set_hue_saturation(hsv.hue, hsv.saturation);
        // Black has brightness 0, below the lowest value the brightness command of this class
        // accepts, so then only hue and saturation are sent. Should this second call fail, the
        // text reports a failure although the colour has already changed.
        if (brightness == ColorBrightness::from_color && hsv.brightness > 0) {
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
    // These lambdas are coroutines and read their captures through the function object, so
    // `single` and `each` must outlive the calls they start. They do, as locals of the coroutine
    // that waits for _run_command; the other commands follow the same pattern.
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
        // Among several results the failure text has to name its device; the single form above
        // leaves the name out.
        co_return failure ? "❌ " + entry.friendly_name + " hatası: " + *failure
                          : "✅ " + entry.friendly_name + done;
    };
    co_return co_await _run_command(std::move(ip), single, each);
}

asio::awaitable<CommandResult> LumoraController::set_brightness(int brightness,
                                                                std::optional<std::string> ip) {
    // The range is checked before any device is looked up, so a wrong value gives this text even
    // for an unknown address. Zero is refused as well.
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
        // A plug in the group answers with a note and gets no request, so the bulbs beside it are
        // still set.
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
                                                           std::optional<std::string> ip,
                                                           ColorBrightness brightness) {
    for (int component : {red, green, blue}) {
        if (component < 0 || component > 255) {
            co_return std::string("❌ RGB değerleri 0-255 arasında olmalı");
        }
    }
    // The conversion is done once, so each device gets the same values, while the texts quote the
    // RGB numbers as given.
    const HsvColor hsv = rgb_to_hsv(red, green, blue);
    const std::string rgb = rgb_text(red, green, blue);
    Command single = [hsv, rgb, brightness](DeviceEntry entry) -> asio::awaitable<std::string> {
        if (entry.device_type == "plug") {
            co_return "⚠️ " + entry.friendly_name + " Wi-Fi fiş - renk ayarı desteklemiyor";
        }
        // A plug has no colour either, as abilities_of leaves it off; testing for plugs first
        // merely gives them their own text.
        if (!entry.supports_color) {
            co_return "❌ " + entry.friendly_name + " renk desteklemiyor";
        }
        auto failure = co_await send_color(entry.device, hsv, brightness);
        co_return failure ? "❌ Hata: " + *failure
                          : "✅ " + entry.friendly_name + " rengi " + rgb + " olarak ayarlandı";
    };
    Command each = [hsv, rgb, brightness](DeviceEntry entry) -> asio::awaitable<std::string> {
        // One test covers bulbs without colour and plugs alike, so the group form needs no text of
        // its own for plugs.
        if (!entry.supports_color) {
            co_return "⚠️ " + entry.friendly_name + " renk desteklemiyor";
        }
        auto failure = co_await send_color(entry.device, hsv, brightness);
        co_return failure ? "❌ " + entry.friendly_name + " hatası: " + *failure
                          : "✅ " + entry.friendly_name + " rengi " + rgb;
    };
    co_return co_await _run_command(std::move(ip), single, each);
}

asio::awaitable<CommandResult> LumoraController::set_color_temp(int kelvin,
                                                                std::optional<std::string> ip) {
    // Only the lower end is checked here. The upper one depends on the device and is left to the
    // clamp on each device's own range.
    if (kelvin < 1) {
        co_return std::string("❌ Renk sıcaklığı 0 K'den büyük olmalı");
    }
    // The kelvin actually sent: inside the range the device reported.
    auto sent = [kelvin](const DeviceEntry& entry) {
        // The range is dereferenced unchecked, so this may be called only for an entry that has
        // one. Both commands below return earlier when it is absent.
        return std::to_string(entry.color_temp_range->clamp(kelvin)) + "K";
    };
    Command single = [kelvin, sent](DeviceEntry entry) -> asio::awaitable<std::string> {
        if (entry.device_type == "plug") {
            co_return "⚠️ " + entry.friendly_name +
                " Wi-Fi fiş - renk sıcaklığı ayarı desteklemiyor";
        }
        if (!entry.color_temp_range) {
            co_return "❌ " + entry.friendly_name + " renk sıcaklığı desteklemiyor";
        }
        auto call = entry.device->set_color_temp(entry.color_temp_range->clamp(kelvin));
        auto failure = co_await failure_of(std::move(call));
        co_return failure
            ? "❌ Hata: " + *failure
            : "✅ " + entry.friendly_name + " renk sıcaklığı " + sent(entry) + " olarak ayarlandı";
    };
    Command each = [kelvin, sent](DeviceEntry entry) -> asio::awaitable<std::string> {
        if (!entry.color_temp_range) {
            co_return "⚠️ " + entry.friendly_name + " renk sıcaklığı desteklemiyor";
        }
        // The clamp works per device, so one group command can send different values. The text
        // uses the same clamp and therefore names the value that was sent.
        auto call = entry.device->set_color_temp(entry.color_temp_range->clamp(kelvin));
        auto failure = co_await failure_of(std::move(call));
        co_return failure ? "❌ " + entry.friendly_name + " hatası: " + *failure
                          : "✅ " + entry.friendly_name + " renk sıcaklığı " + sent(entry);
    };
    co_return co_await _run_command(std::move(ip), single, each);
}

CommandResult LumoraController::list_devices() const {
    // The list comes from the table without asking the devices, so one that has gone silent since
    // it connected is still listed. An empty table gives a single text, otherwise there is one
    // line per device.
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
