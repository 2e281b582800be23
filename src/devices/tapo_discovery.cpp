/*
 * Finds Tapo devices on the local network and records what each reports. discover_devices reads
 * the neighbour table, listens for UDP answers while checkers already verify them, then builds one
 * candidate list without repeats and checks it in batches. Sweeps, checkers, confirm_device and
 * test_single_ip share verify_tapo_device, which tries one device family after another until a
 * handle delivers the device's information. A contact plan carries what an address announced and
 * whether the legacy login is allowed there. Sign-in refusals do not end a scan; they collect
 * behind a mutex and are read through sign_in_refusals.
 */
#include "devices/tapo_discovery.hpp"

#include "config/saved_devices.hpp"
#include "devices/all_at_once.hpp"
#include "devices/device_readings.hpp"
#include "log/console.hpp"
#include "tapo/http.hpp"
#include "tapo/json_parse.hpp"
#include "tapo/time_limit.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <set>
#include <spdlog/spdlog.h>
#include <variant>

namespace lumora {
namespace asio = boost::asio;

namespace {

// Used twice: as the number of addresses discover_devices checks at once, and as the number of
// checkers running beside the UDP listening.
constexpr std::size_t batch_size = 15;

void say(const std::string& line) {
    console_line(line);
}

// There is no default label, so a compiler that warns about unhandled enumerators can point at a
// family added later. A value outside the list gives an empty string.
const char* family_name(tapo::Family family) {
    switch (family) {
    case tapo::Family::L530:
        return "L530";
    case tapo::Family::L630:
        return "L630";
    case tapo::Family::L510:
        return "L510";
    case tapo::Family::P110:
        return "P110";
    case tapo::Family::P100:
        return "P100";
    }
    return "";
}

// A handle of any family reaches any device: the record says what the device reports, and
// `type` only which family answered.
DiscoveredDevice make_record(const std::string& ip, tapo::Family family,
                             const tapo::DeviceInfo& info, tapo::AccountProof proof) {
    // The abilities come from the device's own information and not from the family, so colour
    // support and device type are right even when a handle of another family got the answer.
    const DeviceAbilities abilities = abilities_of(info);
    return DiscoveredDevice{
        .ip = ip,
        .model = info.model,
        .nickname = shown_nickname(info, ip),
        .type = family_name(family),
        .supports_color = abilities.color,
        .device_on = info.device_on,
        .mac = info.mac,
        .device_id = info.device_id,
        .hw_id = info.hw_id,
        .device_type = abilities.device_type(),
        .proof = proof,
    };
}

// Each address once, first occurrence first.
std::vector<std::string> without_repeats(const std::vector<std::string>& ips) {
    std::vector<std::string> unique;
    std::set<std::string> seen;
    for (const auto& ip : ips) {
        // insert reports in its second member whether the address was new; the vector keeps the
        // order, which the set alone would lose.
        if (seen.insert(ip).second) {
            unique.push_back(ip);
        }
    }
    return unique;
}

// Both ends are inclusive, and last is reached only if the step lands on it: 1 to 251 by 10 gives
// 1, 11, 21 and so on to 251, 26 addresses in all. The base comes without its trailing dot.
std::vector<std::string> host_range(const std::string& base, int first, int last, int step = 1) {
    std::vector<std::string> ips;
    for (int host = first; host <= last; host += step) {
        ips.push_back(base + "." + std::to_string(host));
    }
    return ips;
}

// An empty callback means the caller wants no progress. The percentage is passed separately from
// current and total, so callers compute it themselves.
void report(const ProgressCallback& callback, int current, int total, double percentage,
            const std::string& status) {
    if (callback) {
        callback(current, total, percentage, status);
    }
}

// A device not logged in to is shown by its model, since a record built by awaiting_confirmation
// has an empty nickname. One that is logged in gets its standing appended only when there is
// something to say.
void announce(const DiscoveredDevice& device) {
    const auto standing = standing_text(device);
    if (!device.logged_in) {
        say("  🔒 " + device.model + " at " + device.ip + " - " + standing);
        return;
    }
    say("  ✅ " + device.nickname + " (" + device.model + ") at " + device.ip +
        (standing.empty() ? "" : " - " + standing));
}

// Tells the caller of each device once, as soon as it is established. The checkers and the
// batches run on one executor, possibly one run by several threads.
class FoundOnce {
public:
    FoundOnce(FoundCallback callback, bool list_unconfirmed)
        : callback_(std::move(callback)), list_unconfirmed_(list_unconfirmed) {}

    void report(const DiscoveredDevice& device) {
        // The filter comes before the address is remembered, so a device withheld here does not
        // use up its one report: if it is later logged in to, it still gets through.
        if (!callback_ || (!device.logged_in && !list_unconfirmed_)) {
            return;
        }
        {
            // Looking up and inserting happen in one step under the lock, so two threads reporting
            // the same address cannot both pass.
            std::lock_guard lock(mutex_);
            if (!reported_.insert(device.ip).second) {
                return;
            }
        }
        // Called after the lock is released, so a slow callback does not hold up reports of other
        // devices, and one that leads back into report does not deadlock. It may therefore run on
        // several threads at once.
        callback_(device);
    }

private:
    FoundCallback callback_;
    bool list_unconfirmed_;
    std::mutex mutex_;
    std::set<std::string> reported_;
};

// An address a sweep merely reached: it gets no legacy login.
constexpr tapo::ContactOptions swept_address{.transport = std::nullopt,
                                             .allow_legacy_login = false,
                                             .login_version = std::nullopt,
                                             .user_asked = false,
                                             .asked_at = std::nullopt};

// A silent address (the time limit ran out) or one that refuses the connection.
bool nobody_answers(const std::exception& e) {
    if (dynamic_cast<const tapo::TimeLimitExceeded*>(&e)) {
        return true;
    }
    const auto* error = dynamic_cast<const tapo::Error*>(&e);
    return error && (error->kind() == tapo::Error::Kind::connection ||
                     error->kind() == tapo::Error::Kind::timeout);
}

bool is_legacy_refused(const std::exception& e) {
    const auto* error = dynamic_cast<const tapo::Error*>(&e);
    return error && error->kind() == tapo::Error::Kind::legacy_refused;
}

std::vector<std::string> addresses_of(const std::vector<AnnouncedDevice>& announced) {
    std::vector<std::string> ips;
    for (const auto& device : announced) {
        ips.push_back(device.ip);
    }
    return ips;
}

// How an address is contacted: an address the user configured or saved may have the legacy
// login (with the login version it announced); one that merely announced itself or that a
// sweep reached may not.
tapo::ContactOptions contact_for(const std::string& ip, const std::optional<AnnouncedDevice>& heard,
                                 const std::set<std::string>& named) {
    // Being named alone decides about the legacy login; what the device announced adds only
    // transport and login version. With nothing heard, those two keep the defaults of
    // ContactOptions.
    tapo::ContactOptions how;
    how.allow_legacy_login = named.contains(ip);
    if (heard) {
        how.transport = heard->transport;
        how.login_version = heard->login_version;
    }
    return how;
}

std::map<std::string, tapo::ContactOptions>
contact_plan(const std::vector<AnnouncedDevice>& announced,
             const std::vector<std::string>& also_check) {
    const std::set<std::string> named(also_check.begin(), also_check.end());
    std::map<std::string, tapo::ContactOptions> plan;
    // The named addresses go in first so that an announcement for the same address replaces the
    // entry. The replacement keeps the legacy permission, because named is looked up again: a
    // saved device that also answered ends up with its announced transport and the login allowed.
    for (const auto& ip : also_check) {
        plan[ip] = contact_for(ip, std::nullopt, named);
    }
    for (const auto& device : announced) {
        plan[device.ip] = contact_for(device.ip, device, named);
    }
    return plan;
}

// An old-firmware device that announced itself: listed from its answer, not logged in to.
DiscoveredDevice awaiting_confirmation(const AnnouncedDevice& device) {
    // The announcement carries only a type string, so anything without PLUG in it is listed as a
    // bulb. Fields the announcement does not supply stay empty or false until confirm_device reads
    // the device itself.
    const bool plug = device.device_type.find("PLUG") != std::string::npos;
    return DiscoveredDevice{
        .ip = device.ip,
        .model = device.model,
        .nickname = {},
        .type = {},
        .supports_color = false,
        .device_on = false,
        .mac = device.mac,
        .device_id = std::nullopt,
        .hw_id = std::nullopt,
        .device_type = plug ? "plug" : "bulb",
        .proof = tapo::AccountProof::none,
        .logged_in = false,
        .login_version = device.login_version,
    };
}

// Hands each announced device from the listening to the checkers; an empty one tells a checker
// the listening is over.
using Handover =
    asio::experimental::channel<void(boost::system::error_code, std::optional<AnnouncedDevice>)>;

// Announced devices checked at once at most; any beyond wait for the batches.
constexpr std::size_t early_check_limit = 256;

// The UDP step, handing each answer over as it arrives. A failure other than the caller's own
// cancellation is logged and counts as silence.
asio::awaitable<std::vector<AnnouncedDevice>>
listen_handing_over(std::vector<LocalNetwork> networks, std::vector<asio::ip::address_v4> unicast,
                    UdpDiscoverySettings settings, Handover& handover, std::size_t checkers) {
    // Counts only devices the channel accepted. With the limit at 256, a 257th answer is not
    // handed over but still stands in the returned list, so it becomes a candidate and is verified
    // in a batch.
    std::size_t handed = 0;
    const auto hand_over = [&handover, &handed](const AnnouncedDevice& device) {
        if (handed < early_check_limit &&
            handover.try_send(boost::system::error_code{}, std::optional{device})) {
            ++handed;
        }
    };
    std::vector<AnnouncedDevice> announced;
    // The exception is kept rather than rethrown on the spot because the end marks below have to
    // go out first; a checker that never receives one would go on waiting in async_receive.
    std::exception_ptr cancelled;
    try {
        announced = co_await listen_for_devices(std::move(networks), std::move(unicast), settings,
                                                hand_over);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) {
            cancelled = std::current_exception();
        } else {
            spdlog::error("UDP discovery failed: {}", e.what());
        }
    }
    // The channel has room for every end mark beside the devices handed over.
    for (std::size_t checker = 0; checker < checkers; ++checker) {
        // One mark for each checker, as a checker returns after taking a single mark. Marks queue
        // behind the devices already handed over, so those are worked off first.
        handover.try_send(boost::system::error_code{}, std::optional<AnnouncedDevice>{});
    }
    if (cancelled) {
        std::rethrow_exception(cancelled); // the caller's own cancellation
    }
    co_return announced;
}

// One of the checkers working beside the listening: verifies the devices handed over, one after
// another, until the end mark. A legacy device nobody named is not logged in to.
asio::awaitable<std::map<std::string, std::optional<DiscoveredDevice>>>
check_as_announced(const TapoDiscovery& discovery, Handover& handover,
                   const std::set<std::string>& named, std::chrono::milliseconds handle_timeout,
                   const std::function<void(const std::optional<DiscoveredDevice>&)>& on_checked) {
    // Records failures too: an empty outcome means the address was tried and gave no device, which
    // lets check_all skip a second attempt.
    std::map<std::string, std::optional<DiscoveredDevice>> checked;
    for (;;) {
        // The checkers share one channel and each entry goes to a single receiver, so a free
        // checker takes the next device while others are still busy with slow ones.
        const auto next = co_await handover.async_receive(asio::use_awaitable);
        if (!next) {
            co_return checked;
        }
        const auto how = contact_for(next->ip, next, named);
        std::optional<DiscoveredDevice> outcome;
        // Both conditions are needed: a named legacy device is logged in to like any other, and an
        // unnamed one with a different transport needs no legacy login.
        if (how.transport == tapo::TransportKind::passthrough && !how.allow_legacy_login) {
            outcome = awaiting_confirmation(*next);
        } else {
            outcome = co_await discovery.verify_tapo_device(next->ip, handle_timeout, how);
        }
        // Reported before the result is stored, because the move below leaves outcome without its
        // contents. The caller thus hears of a device while the listening is still going on.
        if (on_checked) {
            on_checked(outcome);
        }
        checked[next->ip] = std::move(outcome);
    }
}

// Wraps a known result as an awaitable so that check_all can put it in the same list as the real
// checks.
asio::awaitable<std::optional<DiscoveredDevice>> already(std::optional<DiscoveredDevice> outcome) {
    co_return outcome;
}

} // namespace

// The ordered JSON type keeps the keys in the sequence written here. Missing optional identifiers
// become null instead of being dropped, so each record has the same keys. Login state, proof,
// sign-in problem and login version are not written.
nlohmann::ordered_json to_json(const DiscoveredDevice& device) {
    const auto or_null = [](const std::optional<std::string>& value) {
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json record;
    record["ip"] = device.ip;
    record["model"] = device.model;
    record["nickname"] = device.nickname;
    record["type"] = device.type;
    record["supports_color"] = device.supports_color;
    record["device_on"] = device.device_on;
    record["mac"] = or_null(device.mac);
    record["device_id"] = or_null(device.device_id);
    record["hw_id"] = or_null(device.hw_id);
    record["device_type"] = device.device_type;
    return record;
}

// Held through a shared pointer, which lets const methods add refusals from concurrent checks and
// keeps the mutex from being a direct member. Both fields go together: by_ip is touched only with
// mutex held.
struct TapoDiscovery::Refusals {
    std::mutex mutex;
    std::map<std::string, SignInProblem> by_ip;
};

// Tells a Tapo device from any other web server without logging in. Each failure, whether no
// connection, timeout or a body that is not JSON, counts as a plain no, so callers need no error
// handling of their own.
asio::awaitable<bool> answers_as_tapo_device(std::string ip, std::uint16_t port,
                                             std::chrono::milliseconds limit) {
    // The question a client asks to tell the transports apart: KLAP firmware answers 1003, the
    // legacy one its own error code or the list.
    tapo::http::Request question{
        std::move(ip), port, "/app", R"({"method":"component_nego"})", {}, "application/json"};
    try {
        const auto answer = co_await tapo::http::post(std::move(question), limit);
        if (answer.status != 200) {
            co_return false;
        }
        const auto json = tapo::parse_json(answer.body);
        const auto code = json.is_object() ? json.find("error_code") : json.end();
        // The value of the code does not matter, only that it is an integer: {"error_code":1003}
        // counts as a device, while a missing code, a string or a JSON array does not.
        co_return code != json.end() && code->is_number_integer();
    } catch (const std::exception&) {
        co_return false;
    }
}

// Being logged in is not enough: a device that accepted the default account has not shown that it
// belongs to the user's account.
bool proved_account(const DiscoveredDevice& device) {
    return device.logged_in && device.proof == tapo::AccountProof::account;
}

// The order sets the priority. A refused sign-in is named first, even though such a device may
// also count as not logged in; then comes a missing confirmation, then the default account. An
// empty text means there is nothing to remark.
std::string standing_text(const DiscoveredDevice& device) {
    if (device.sign_in_problem) {
        return column_status_word(*device.sign_in_problem);
    }
    if (!device.logged_in) {
        return needs_confirmation_text;
    }
    if (device.proof == tapo::AccountProof::default_account) {
        return not_set_up_text;
    }
    return {};
}

TapoDiscovery::TapoDiscovery(std::string username, std::string password, DiscoverySettings settings)
    : username_(std::move(username)), password_(std::move(password)),
      settings_(std::move(settings)), refusals_(std::make_shared<Refusals>()) {
    // The body reads the members, because the constructor parameters of the same meaning have been
    // moved from. A client made by the factory does not get device_port from here; only the
    // built-in one does.
    if (settings_.client_factory) {
        client_ = settings_.client_factory(username_, password_);
    } else {
        tapo::ClientOptions options;
        options.port = settings_.device_port;
        client_ = tapo::Client::create(username_, password_, options);
    }
}

// Returns a copy made under the lock, so the caller can walk through it while checks are still
// adding refusals.
std::map<std::string, SignInProblem> TapoDiscovery::sign_in_refusals() const {
    std::lock_guard lock(refusals_->mutex);
    return refusals_->by_ip;
}

// Logs before taking the lock to keep the locked part short. A later refusal of the same address
// replaces the earlier one.
void TapoDiscovery::note_refusal(const std::string& ip, const SignInProblem& problem) const {
    spdlog::warn("{}", log_text(ip, problem));
    std::lock_guard lock(refusals_->mutex);
    refusals_->by_ip[ip] = problem;
}

std::string TapoDiscovery::get_network_base() const {
    if (settings_.network_base) {
        spdlog::info("Network base: {}", *settings_.network_base);
        return *settings_.network_base;
    }
    try {
        // Connecting a UDP socket sends nothing; it only makes the system pick the local address
        // of the outgoing route.
        asio::io_context io;
        asio::ip::udp::socket socket(io);
        socket.connect({asio::ip::make_address_v4(settings_.route_probe_address), 80});
        const auto local = socket.local_endpoint().address().to_string();
        socket.close();
        auto base = local.substr(0, local.rfind('.'));
        spdlog::info("Network base: {}", base);
        return base;
    } catch (const std::exception& e) {
        spdlog::error("Failed to get network base: {}", e.what());
        // A failure to find the route, or a probe address that does not parse, still leaves the
        // sweep with a base to work on instead of ending the discovery.
        return "192.168.0";
    }
}

// Each failure gives an empty list, the same as an empty table; the modes then fall back to wider
// ranges. The result may hold repeats, which callers remove.
std::vector<std::string> TapoDiscovery::get_arp_table_ips() const {
    spdlog::info("Reading ARP table...");
    try {
        const auto read = settings_.neighbour_table
                              ? settings_.neighbour_table()
                              : read_system_neighbour_table(settings_.neighbour_table_timeout);
        if (read.exit_status != 0) {
            spdlog::error("ARP command failed: {}", read.error_output);
            return {};
        }
        auto ips = neighbour_candidates(read);
        spdlog::info("Found {} IPs in ARP table", ips.size());
        return ips;
    } catch (const std::exception& e) {
        spdlog::error("ARP table error: {}", e.what());
        return {};
    }
}

asio::awaitable<std::optional<DiscoveredDevice>>
TapoDiscovery::verify_tapo_device(std::string ip, std::optional<std::chrono::milliseconds> timeout,
                                  tapo::ContactOptions how) const {
    // The limit applies to each family's attempt, not to the whole call, so an address that
    // answers but keeps failing can take several times as long.
    const auto handle_limit = timeout.value_or(settings_.handle_timeout);
    if (how.user_asked && !how.asked_at) {
        how.asked_at = std::chrono::steady_clock::now(); // one new attempt for all families
    }
    // Each model's family in the table's order.
    for (const DeviceModel& model : device_models()) {
        const tapo::Family family = model.family;
        // Separates silence at the address from a failure after a handle was obtained. A timeout
        // while reading the information must not be taken for a silent address, so then the next
        // family is still tried.
        bool reached = false;
        try {
            auto obtain = client_->contact(ip, family, how);
            auto handle = co_await tapo::within(std::move(obtain), handle_limit);
            // No handle and no exception means that this family did not get through; another may.
            if (!handle) {
                continue;
            }
            reached = true;
            auto read = handle->get_device_info();
            auto info = co_await tapo::within(std::move(read), settings_.info_timeout);
            // The proof is taken from the handle after the information was read, and the login
            // version is carried over from the contact options because make_record does not know
            // it.
            auto record = make_record(ip, family, info, handle->proof());
            record.login_version = how.login_version;
            co_return record;
        } catch (const std::exception& e) {
            // Another family would repeat the same exchange with the same outcome.
            if (!reached && nobody_answers(e)) {
                co_return std::nullopt;
            }
            // A refused sign-in ends the loop as well, so the remaining families do not send the
            // same credentials again. The caller sees no device here and finds the reason in
            // sign_in_refusals. Errors matching none of these cases fall through to the next
            // family.
            if (const auto problem = sign_in_problem_of(e)) {
                note_refusal(ip, *problem);
                co_return std::nullopt;
            }
            if (is_legacy_refused(e)) {
                spdlog::info("Skipping {}: it wants the legacy login and nobody named the address",
                             ip);
                co_return std::nullopt;
            }
        }
    }
    co_return std::nullopt;
}

asio::awaitable<std::vector<DiscoveredDevice>>
TapoDiscovery::check_all(const std::vector<std::string>& ips,
                         std::chrono::milliseconds handle_timeout, const ContactPlan& plan,
                         const EarlyChecks& checked) const {
    // Checks all given addresses at once, so the caller decides how many that is: the main sweep
    // passes at most batch_size, the recheck after a full scan passes the whole fresh table.
    if (ips.empty()) {
        co_return std::vector<DiscoveredDevice>{};
    }
    std::vector<asio::awaitable<std::optional<DiscoveredDevice>>> checks;
    checks.reserve(ips.size());
    for (const auto& ip : ips) {
        // An early result is final even when it is empty: an address the checkers found no device
        // at is not contacted again in this pass.
        if (const auto early = checked.find(ip); early != checked.end()) {
            checks.push_back(already(early->second));
            continue;
        }
        // An address outside the plan was neither named nor announced, so it gets the strictest
        // options.
        const auto known = plan.find(ip);
        checks.push_back(verify_tapo_device(ip, handle_timeout,
                                            known != plan.end() ? known->second : swept_address));
    }
    auto results = co_await all_at_once(std::move(checks));
    std::vector<DiscoveredDevice> found;
    for (auto& result : results) {
        if (result) {
            found.push_back(std::move(*result));
        }
    }
    co_return found;
}

std::vector<std::string>
TapoDiscovery::candidates_for(const std::string& mode, const std::string& base,
                              const std::vector<std::string>& arp_ips,
                              const std::vector<AnnouncedDevice>& announced) {
    // Devices that answered stand at the front, so the first batches consist largely of addresses
    // already checked and finish quickly.
    auto listed = addresses_of(announced);
    auto known = without_repeats(arp_ips);
    if (mode == "smart") {
        // Devices that answered the probe tell "smart" as much about the network as its
        // neighbour table: with three known, the fixed ranges do instead of the whole network.
        for (const auto& ip : listed) {
            // Stops at three because mode_candidates draws its line there: with one neighbour and
            // two answering devices known reaches three, and the fixed ranges are used instead of
            // all 254 addresses.
            if (known.size() >= 3) {
                break;
            }
            if (std::find(known.begin(), known.end(), ip) == known.end()) {
                known.push_back(ip);
            }
        }
    }
    auto own = mode_candidates(mode, base, known);
    listed.insert(listed.end(), own.begin(), own.end());
    return without_repeats(listed);
}

std::vector<std::string> TapoDiscovery::mode_candidates(const std::string& mode,
                                                        const std::string& base,
                                                        const std::vector<std::string>& arp) {
    if (mode == "quick") {
        // The table alone is enough for finding known devices again. Without one, a sparse sample
        // of 26 addresses is tried, not the whole network.
        if (!arp.empty()) {
            return arp;
        }
        say("⚠️ ARP table empty, falling back to common ranges...");
        return host_range(base, 1, 251, 10);
    }
    if (mode == "full") {
        return host_range(base, 1, 254);
    }
    if (arp.size() < 3) {
        say("⚠️ ARP table empty/insufficient, switching to full subnet scan...");
        return host_range(base, 1, 254);
    }
    // The table's entries come first, then the ranges without those already listed. The four
    // ranges hold 20, 40, 50 and 30 addresses, so at most 140 are added.
    std::set<std::string> listed(arp.begin(), arp.end());
    auto candidates = arp;
    for (const auto& [first, last] :
         {std::pair{10, 29}, std::pair{30, 69}, std::pair{100, 149}, std::pair{200, 229}}) {
        for (auto& ip : host_range(base, first, last)) {
            if (listed.insert(ip).second) {
                candidates.push_back(std::move(ip));
            }
        }
    }
    return candidates;
}

asio::awaitable<std::vector<DiscoveredDevice>>
TapoDiscovery::discover_devices(std::string mode, ProgressCallback progress_callback,
                                std::vector<std::string> also_check, FoundCallback on_found) const {
    say("🔍 LUMORA Discovery - Mode: " + mode);
    say(std::string(40, '='));
    const auto base = get_network_base();
    const auto arp = without_repeats(get_arp_table_ips());
    if (!arp.empty()) {
        say("📋 ARP table: " + std::to_string(arp.size()) + " active IPs");
    } else {
        say("📋 ARP table: Empty - will use full subnet scan");
    }
    // An unknown mode is run as "smart". This comes before the listening and before the callbacks
    // are used, so they can be moved on whole.
    if (mode != "quick" && mode != "smart" && mode != "full") {
        co_return co_await discover_devices("smart", std::move(progress_callback),
                                            std::move(also_check), std::move(on_found));
    }

    // "quick" finds the configured devices again; a device it could not log in to is of no use
    // there.
    const bool list_unconfirmed = mode != "quick";
    FoundOnce found_once(std::move(on_found), list_unconfirmed);
    const auto on_checked = [&found_once](const std::optional<DiscoveredDevice>& device) {
        if (device) {
            found_once.report(*device);
        }
    };
    // Announced devices reach the caller's callback during this wait; the result is needed in full
    // before the candidate list can be built.
    const auto heard = co_await listen_for_announcements(also_check, progress_callback, on_checked);
    const auto& announced = heard.devices;
    const auto plan = contact_plan(announced, also_check);
    auto candidates = candidates_for(mode, base, arp, announced);
    // A neighbour table forgets a quiet device within minutes; the addresses the caller knows
    // are checked anyway, after the table's, each once; then the networks the probe's broadcast
    // does not reach.
    auto more = without_repeats(also_check);
    for (const auto& network : settings_.extra_networks) {
        // In "quick" mode only single addresses (/32) of the extra networks are added, since
        // sweeping a whole range would defeat its purpose. The UDP step asks all of their
        // addresses in every mode.
        if (mode != "quick" || network.prefix_length == 32) {
            const auto ips = network.addresses();
            more.insert(more.end(), ips.begin(), ips.end());
        }
    }
    std::set<std::string> listed(candidates.begin(), candidates.end());
    for (auto& ip : more) {
        if (listed.insert(ip).second) {
            candidates.push_back(std::move(ip));
        }
    }
    // Includes addresses the checkers have already dealt with, so the progress counts run over the
    // full list.
    const int total = static_cast<int>(candidates.size());
    say("🎯 Testing " + std::to_string(total) + " IPs...");
    std::vector<DiscoveredDevice> found;
    // The one way into found, so that printing, callback and list agree. It returns whether the
    // device was accepted, which the recheck uses for its count; found_once suppresses a second
    // callback for devices already reported during the listening.
    const auto keep = [&](DiscoveredDevice device) {
        if (!device.logged_in && !list_unconfirmed) {
            return false;
        }
        announce(device);
        found_once.report(device);
        found.push_back(std::move(device));
        return true;
    };
    for (std::size_t start = 0; start < candidates.size(); start += batch_size) {
        const int current = static_cast<int>(start);
        // Progress shows the work finished before this batch: 40 candidates give 0, 37.5 and 75
        // percent at starts 0, 15 and 30, and 100 follows after the loop. With no candidates the
        // loop does not run, so total is never zero in the division.
        report(progress_callback, current, total, static_cast<double>(current) / total * 100.0,
               "Testing " + candidates[start] + "...");
        // The last batch is cut to what is left: with 40 candidates it holds 10.
        const auto end = std::min(candidates.size(), start + batch_size);
        const std::vector<std::string> batch(candidates.begin() +
                                                 static_cast<std::ptrdiff_t>(start),
                                             candidates.begin() + static_cast<std::ptrdiff_t>(end));
        for (auto& device :
             co_await check_all(batch, settings_.handle_timeout, plan, heard.checked)) {
            keep(std::move(device));
        }
    }
    report(progress_callback, total, total, 100.0, "Complete");

    if (mode == "full") {
        say("");
        say("🔄 Full scan complete, now checking populated ARP table...");
        report(progress_callback, 0, 1, 0.0, "Checking populated ARP table...");
        // The sweep has filled the table; an address listed under two interfaces is checked once.
        const auto fresh = without_repeats(get_arp_table_ips());
        if (!fresh.empty()) {
            const auto count = std::to_string(fresh.size());
            say("📋 Fresh ARP table: " + count + " IPs");
            say("🎯 Testing " + count + " ARP IPs with fast timeout...");
            // Addresses already found are contacted again by check_all, and this set keeps them
            // from being listed twice.
            std::set<std::string> known;
            for (const auto& device : found) {
                known.insert(device.ip);
            }
            int additional = 0;
            for (auto& device :
                 co_await check_all(fresh, settings_.recheck_handle_timeout, plan, {})) {
                // The order matters: keep prints and stores the device, so it must run only for an
                // unknown address. It gets a copy here, because device.ip is still read below.
                if (!known.contains(device.ip) && keep(device)) {
                    known.insert(device.ip);
                    ++additional;
                }
            }
            report(progress_callback, 1, 1, 100.0,
                   "ARP scan complete - " + std::to_string(additional) + " additional found");
            say("📋 ARP scan found " + std::to_string(additional) + " additional devices");
        }
    }

    say("");
    say("📱 Discovery complete: " + std::to_string(found.size()) + " devices found");
    co_return found;
}

asio::awaitable<std::optional<DiscoveredDevice>>
TapoDiscovery::confirm_device(DiscoveredDevice picked) const {
    // A device that refused the sign-in is asked again its own way; an old-firmware one by the
    // legacy login the user has just allowed.
    tapo::ContactOptions how;
    how.user_asked = true;
    // Without a sign-in problem the device is taken as one awaiting confirmation, so the transport
    // is fixed and the legacy login allowed for this call only. With a problem, the login
    // permission is not widened.
    if (!picked.sign_in_problem) {
        how.transport = tapo::TransportKind::passthrough;
        how.allow_legacy_login = true;
        how.login_version = picked.login_version;
    }
    auto confirmed =
        co_await verify_tapo_device(picked.ip, settings_.single_ip_handle_timeout, how);
    if (confirmed) {
        // After a refused sign-in the contact options carried no login version, so the one heard
        // in the announcement is put back and not lost.
        confirmed->login_version = picked.login_version;
    }
    co_return confirmed;
}

// Supplied networks take precedence, then a supplied neighbour table rules out probing, and only
// then are the host's interfaces read. An empty result makes the whole UDP step drop out.
std::vector<LocalNetwork> TapoDiscovery::probe_networks() const {
    if (settings_.local_networks) {
        return settings_.local_networks();
    }
    if (settings_.neighbour_table) {
        return {}; // a scripted network: the host's real one is not probed
    }
    return local_ipv4_networks();
}

std::string progress_text(int current, int total, const std::string& status) {
    // Compared by exact text, so the final status sent by discover_devices has to stay the same
    // word as here.
    if (status == "Complete")
        return "Scan complete";
    // A total of one stands for a step without countable parts, such as the listening, and is
    // shown without numbers. Otherwise the counts follow the status, as in "Testing
    // 192.168.0.16... (15/40)".
    if (total > 1)
        return status + " (" + std::to_string(current) + "/" + std::to_string(total) + ")";
    return status;
}

asio::awaitable<TapoDiscovery::Announcements> TapoDiscovery::listen_for_announcements(
    std::vector<std::string> also_ask, ProgressCallback progress_callback,
    const std::function<void(const std::optional<DiscoveredDevice>&)>& on_checked) const {
    using namespace asio::experimental::awaitable_operators;
    const auto networks = probe_networks();
    // Returning here also skips the direct questions to named addresses; discover_devices still
    // checks those as candidates.
    if (networks.empty()) {
        co_return Announcements{};
    }
    report(progress_callback, 0, 1, 0.0, "Listening for devices...");
    // The configured and saved addresses are asked directly too: one may sit behind a router
    // that keeps broadcasts to its own side; so is every address of the extra networks.
    auto asked = also_ask;
    for (const auto& network : settings_.extra_networks) {
        const auto ips = network.addresses();
        asked.insert(asked.end(), ips.begin(), ips.end());
    }
    std::vector<asio::ip::address_v4> unicast;
    for (const auto& ip : without_repeats(asked)) {
        // The overload with an error code does not throw, so an entry that is not an IPv4 address
        // is merely left out of the direct questions and does not end the discovery.
        boost::system::error_code ec;
        const auto address = asio::ip::make_address_v4(ip, ec);
        if (!ec) {
            unicast.push_back(address);
        }
    }
    // Answers come within a few hundred milliseconds; verifying each at once, instead of after
    // the whole listening, leaves little for the batches but reporting.
    const std::size_t checkers = batch_size;
    // Room for 256 devices and 15 end marks, 271 entries, so that try_send for a mark finds space
    // even if no checker has taken anything yet.
    Handover handover(co_await asio::this_coro::executor, early_check_limit + checkers);
    std::vector<asio::awaitable<EarlyChecks>> checking;
    // Lives in this coroutine's frame, like the channel, because the checkers hold references to
    // both; the wait below ends before either is destroyed.
    const std::set<std::string> named(also_ask.begin(), also_ask.end());
    for (std::size_t checker = 0; checker < checkers; ++checker) {
        checking.push_back(
            check_as_announced(*this, handover, named, settings_.handle_timeout, on_checked));
    }
    // Both sides must run together: the listening feeds the channel the checkers empty. Pushing
    // the awaitables above started nothing; the && operator starts both sides, and if one throws
    // it cancels the other.
    auto [announced, checked] = co_await (
        listen_handing_over(networks, std::move(unicast), settings_.udp, handover, checkers) &&
        all_at_once(std::move(checking)));
    say("📡 UDP discovery: " + std::to_string(announced.size()) + " devices answered");
    Announcements heard{.devices = std::move(announced), .checked = {}};
    for (auto& outcomes : checked) {
        // merge moves entries over without copying them. If two checkers had the same address, the
        // first outcome merged stays.
        heard.checked.merge(outcomes);
    }
    co_return heard;
}

asio::awaitable<std::optional<DiscoveredDevice>>
TapoDiscovery::test_single_ip(std::string ip) const {
    say("🎯 Testing " + ip + "...");
    // The user typed or picked this address: a sign-in it refused before is tried once more.
    tapo::ContactOptions how;
    // verify_tapo_device stamps the time of the request once when this is set, so that all
    // families count as one attempt.
    how.user_asked = true;
    auto device = co_await verify_tapo_device(ip, settings_.single_ip_handle_timeout, how);
    if (device) {
        say("✅ Found: " + device->nickname + " (" + device->model + ")");
    } else {
        // Also printed when the device was there but refused the sign-in; the reason is then in
        // sign_in_refusals.
        say("❌ No Tapo device at " + ip);
    }
    co_return device;
}

// Converts the devices in the order given and leaves combining them with the file to
// merge_saved_devices, whose result is passed back. Devices without a login are not filtered out
// here, so a caller that does not want them saved has to leave them out.
bool TapoDiscovery::save_devices(const std::vector<DiscoveredDevice>& devices,
                                 const std::string& filename) const {
    std::vector<nlohmann::ordered_json> records;
    records.reserve(devices.size());
    for (const auto& device : devices) {
        records.push_back(to_json(device));
    }
    return merge_saved_devices(records, filename);
}

} // namespace lumora
