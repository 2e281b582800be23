/*
 * Simulates Tapo devices over HTTP and UDP, with all connections handled as coroutines on one
 * thread. parse_config turns JSON into a Config, the Simulator constructor validates it and builds
 * one SimDevice per entry, and start() opens the ports and launches the thread. A request passes
 * from accept_loop to serve, then to handle, which picks the transport's handler; once decrypted,
 * it reaches run_envelope and run_method, whatever the transport. One mutex guards device state,
 * sessions and counters between that thread and the public methods. Work on the listening sockets
 * goes through on_io instead, so that it happens on the simulator's thread.
 */
#include "simulator.hpp"

#include "device_profile.hpp"
#include "devices/device_models.hpp"
#include "tapo/crypto.hpp"
#include "tapo/klap_cipher.hpp"
#include "udp_responder.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <cmath>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

namespace lumora::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace crypto = tapo::crypto;
namespace klap = tapo::klap;
using asio::ip::tcp;
using crypto::Bytes;

namespace {

// The first entry, the empty string, is the normal state without a fault, so clearing a fault
// passes the same check as setting one.
constexpr const char* known_faults[] = {
    "", "never_answer", "refuse", "drop_mid_answer", "expire_session", "local_access_off"};
constexpr const char* known_transports[] = {"klap", "passthrough", "tpap"};

void check_transport(const std::string& transport) {
    if (std::find(std::begin(known_transports), std::end(known_transports), transport) ==
        std::end(known_transports))
        throw std::invalid_argument("unknown transport " + transport);
}

std::pair<std::string, std::uint16_t> split_bind(const std::string& bind) {
    auto colon = bind.rfind(':');
    if (colon == std::string::npos)
        return {bind, 80};
    int port = 0;
    try {
        port = std::stoi(bind.substr(colon + 1));
    } catch (const std::exception&) {
        // -1 sends text that is not a number, or too large for int, into the same range error as a
        // port such as 70000.
        port = -1;
    }
    if (port < 0 || port > 65535)
        throw std::invalid_argument("bad port in bind " + bind);
    return {bind.substr(0, colon), static_cast<std::uint16_t>(port)};
}

std::string mac_from(const asio::ip::address_v4& address) {
    auto b = address.to_bytes();
    char text[32];
    std::snprintf(text, sizeof text, "5C-E9-31-%02X-%02X-%02X", b[1], b[2], b[3]);
    return text;
}

// Two digits per byte: the 16 bytes used for session ids and tokens become 32 characters.
std::string random_upper_hex(std::size_t bytes) {
    std::string hex = crypto::to_hex(crypto::random_bytes(bytes));
    std::transform(hex.begin(), hex.end(), hex.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return hex;
}

// The digest a device answers with: its owner's, or (digest names a default account) that one.
Bytes digest_for(const std::string& digest, const Config& config) {
    if (digest.empty())
        return klap::auth_hash_v2(config.account.username, config.account.password);
    for (const auto& a : config.default_accounts)
        if (a.name == digest)
            return klap::auth_hash_v2(a.username, a.password);
    // check_digest relies on this throw to reject a name before it is stored, so that handshakes
    // later find a digest that exists.
    throw std::invalid_argument("unknown digest " + digest);
}

// A device seed whose session starts within headroom of the sequence number's wrap. The
// number is the tail of SHA256("iv" || client_seed || device_seed || auth): count up in the
// seed's bytes inside one buffer until it lands there.
Bytes seed_near_wrap(const Bytes& client_seed, const Bytes& auth, int headroom) {
    // The search is a matter of luck: headroom + 1 of the 2^32 possible numbers qualify, so a
    // headroom of 1000 takes about 4.3 million hashes on average. A smaller headroom makes each
    // handshake1 slower, and handle_klap runs this with the mutex held.
    Bytes buffer = crypto::concat(
        {crypto::to_bytes("iv"), client_seed, crypto::random_bytes(klap::seed_size), auth});
    // The device seed follows the 2 bytes of "iv" and the client seed; only these bytes may change
    // between tries.
    const std::size_t at = 2 + client_seed.size();
    const std::int32_t lowest = std::numeric_limits<std::int32_t>::max() - headroom;
    for (;;) {
        const Bytes hash = crypto::sha256(buffer);
        // Reads the last four hash bytes, highest first, as a signed number. The shifts are done
        // unsigned, so a top byte of 0x80 or more does not overflow; it gives a negative number,
        // which the test below rejects.
        const auto seq = static_cast<std::int32_t>(static_cast<std::uint32_t>(hash[28]) << 24 |
                                                   static_cast<std::uint32_t>(hash[29]) << 16 |
                                                   static_cast<std::uint32_t>(hash[30]) << 8 |
                                                   static_cast<std::uint32_t>(hash[31]));
        if (seq >= lowest)
            break;
        // Adds one with carry, lowest byte first: a byte at 0xFF becomes 0 and the next one goes
        // up, while any other byte ends the loop at once.
        for (std::size_t i = at; i < at + klap::seed_size; ++i)
            if (++buffer[i] != 0)
                break;
    }
    Bytes seed(buffer.begin() + static_cast<std::ptrdiff_t>(at),
               buffer.begin() + static_cast<std::ptrdiff_t>(at + klap::seed_size));
    // The loop repeats the derivation of klap::initial_seq for speed. Should the two ever differ,
    // this stops the handshake instead of starting a session at the wrong number.
    if (klap::initial_seq(client_seed, seed, auth) < lowest)
        throw std::logic_error("seed search disagrees with the session's derivation");
    return seed;
}

TpapSettings tpap_settings(const DeviceConfig& c) {
    TpapSettings s;
    s.setup_mode = c.setup_mode;
    s.lockout_attempts = c.lockout_attempts;
    s.lockout_duration = c.lockout_duration;
    s.seq_headroom = c.seq_headroom;
    // from_hex reports bad input without knowing where it came from, so the error is rethrown with
    // the field's name and value.
    try {
        s.salt = crypto::from_hex(c.tpap_salt);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("tpap_salt is not hex: " + c.tpap_salt);
    }
    return s;
}

void check_digest(const std::string& digest, const Config& config) {
    (void)digest_for(digest, config);
}

// draw_latency needs this order, since std::uniform_int_distribution requires its lower bound not
// to exceed the upper one. Equal bounds are fine and give a fixed delay.
void check_latency(const Latency& latency) {
    if (latency.min_ms < 0 || latency.max_ms < latency.min_ms)
        throw std::invalid_argument("latency_ms must be 0 <= min <= max, got [" +
                                    std::to_string(latency.min_ms) + ", " +
                                    std::to_string(latency.max_ms) + "]");
}

// "latency_ms": 120 (fixed) or [80, 300] (uniform per exchange).
Latency parse_latency(const Json& value) {
    if (value.is_number_integer())
        return {value.get<int>(), value.get<int>()};
    if (value.is_array() && value.size() == 2 && value[0].is_number_integer() &&
        value[1].is_number_integer())
        return {value[0].get<int>(), value[1].get<int>()};
    throw std::invalid_argument("\"latency_ms\" must be milliseconds or [min, max]");
}

// "lockout_seconds": a non-negative number, fractions allowed.
std::chrono::milliseconds parse_seconds(const Json& value) {
    if (!value.is_number() || value.get<double>() < 0)
        throw std::invalid_argument("\"lockout_seconds\" must be a number of seconds >= 0");
    // Rounds to whole milliseconds: 1.5 gives 1500, and 0.0004 gives 0.
    return std::chrono::milliseconds(std::llround(value.get<double>() * 1000));
}

struct Reply {
    int status = 200;
    std::string body;
    std::string set_cookie;
    std::string content_type = "text/html";
};

// Writes the HTTP text by hand as one string, which lets serve cut it in the middle for
// drop_mid_answer. "Connection: close" matches serve, which handles one request per connection.
// Statuses without a case of their own, such as 400 and 405, get the reason "Error".
std::string serialise(const Reply& r) {
    std::string reason = r.status == 200   ? "OK"
                         : r.status == 403 ? "Forbidden"
                         : r.status == 404 ? "Not Found"
                                           : "Error";
    std::string out =
        "HTTP/1.1 " + std::to_string(r.status) + " " + reason + "\r\nServer: SHIP 2.0\r\n";
    out += "Content-Type: " + r.content_type + "\r\n";
    if (!r.set_cookie.empty())
        out += "Set-Cookie: " + r.set_cookie + "\r\n";
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
    return out + r.body;
}

// Takes text that is already JSON and sends it unchanged; the overload below serialises a Json
// value first.
Reply json_reply(std::string text) {
    return Reply{200, std::move(text), "", "application/json;charset=UTF-8"};
}
Reply json_reply(const Json& j) {
    return json_reply(j.dump());
}
Reply status_reply(int status) {
    return Reply{status, "", "", "text/html"};
}
Reply binary_reply(std::string body) {
    return Reply{200, std::move(body), "", "application/octet-stream"};
}

// One KLAP login, stored under its cookie id. handshake1 creates it with the two seeds, handshake2
// adds the cipher, and until then klap_request answers 403. last_seq stays empty until a first
// request has been accepted.
struct KlapSession {
    Bytes client_seed, device_seed;
    std::unique_ptr<klap::Cipher> cipher; // set after a valid handshake2
    std::optional<std::int32_t> last_seq;
    int requests = 0;
};

// One passthrough session, stored under its cookie id. It starts with a key and IV from the
// handshake and gets its token from login_device. A dead session stays in the map, and its
// requests are answered with error 9999.
struct PassthroughSession {
    Bytes key, iv;
    std::string token; // set after login
    bool dead = false;
    int requests = 0;
};

// Everything one simulated device holds while running. Sessions, info, records and counters are
// used under Impl::mutex. asleep and the acceptor are changed only on the simulator's thread, or
// by the caller while that thread is not running.
struct SimDevice {
    DeviceConfig config;
    Profile profile;
    std::string host;
    std::uint16_t port = 0;
    Json info;
    std::deque<RequestRecord> records; // the latest max_records
    std::map<std::string, KlapSession> klap_sessions;
    std::map<std::string, PassthroughSession> pt_sessions;
    // Counts completed logins, not first steps: a right handshake2 for KLAP, a successful
    // login_device for passthrough, a granted login for TPAP.
    int handshakes = 0;
    int refused_requests = 0;
    std::map<std::string, int> handshake_attempts; // by transport
    LoginCounts logins;
    std::unique_ptr<TpapDevice> tpap; // kept in every mode: a lock-out outlives a mode switch
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<UdpResponder> udp;
    bool asleep = false; // port 80 closed until a discovery probe comes
    // The longest method delay of the request being handled (mutex held throughout).
    std::chrono::milliseconds answer_delay{0};
    std::string bind_text() const { return host + ":" + std::to_string(port); }
};

// Finds the session id in the Cookie header: "TP_SESSIONID=AB12;TIMEOUT=86400" gives "AB12".
// Without a semicolon the value runs to the end. A missing cookie gives an empty string, which
// matches no stored id, since those have 32 characters.
std::string cookie_session(const beast::http::request<beast::http::string_body>& req) {
    auto it = req.find(beast::http::field::cookie);
    if (it == req.end())
        return {};
    std::string_view v = it->value();
    for (std::string_view name : {"TP_SESSIONID=", "SESSIONID="}) {
        auto pos = v.find(name);
        if (pos != std::string_view::npos) {
            auto rest = v.substr(pos + name.size());
            return std::string(rest.substr(0, rest.find(';')));
        }
    }
    return {};
}

// Reads the signed number after "seq=": "/app/request?seq=-5" gives -5, and reading stops at a
// following "&". A missing, unreadable or out-of-range number gives nullopt, which klap_request
// answers with 403.
std::optional<std::int32_t> query_seq(std::string_view target) {
    auto pos = target.find("seq=");
    if (pos == std::string_view::npos)
        return std::nullopt;
    try {
        std::size_t used = 0;
        std::string digits(target.substr(pos + 4));
        long long v = std::stoll(digits, &used);
        if (v < INT32_MIN || v > INT32_MAX)
            return std::nullopt;
        return static_cast<std::int32_t>(v);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The stok of a "/stok=<stok>/ds" path; nothing for any other path.
std::optional<std::string> ds_stok(std::string_view path) {
    constexpr std::string_view prefix = "/stok=", suffix = "/ds";
    if (!path.starts_with(prefix) || !path.ends_with(suffix) ||
        path.size() < prefix.size() + suffix.size())
        return std::nullopt;
    // For "/stok=abc/ds" the length is 12 - 6 - 3 = 3, which leaves "abc".
    return std::string(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
}

// Firmware that knows TPAP, in whichever mode.
bool knows_tpap(const DeviceConfig& c) {
    return c.transport == "tpap" || c.tpap_capable;
}

// Returns the text between "token=" and the next "&" or the end, or an empty string when there is
// no token.
std::string query_token(std::string_view target) {
    auto pos = target.find("token=");
    if (pos == std::string_view::npos)
        return {};
    auto rest = target.substr(pos + 6);
    return std::string(rest.substr(0, rest.find('&')));
}

} // namespace

bool is_known_model(const std::string& model) {
    const DeviceModel* row = find_device_model(model);
    // The lookup's row must also carry exactly this name, so a model that the table finds under
    // another spelling is refused.
    return row != nullptr && row->name == model;
}
bool is_known_fault(const std::string& fault) {
    return std::find(std::begin(known_faults), std::end(known_faults), fault) !=
           std::end(known_faults);
}

// Checks shapes and types only; whether a transport, fault, digest, model or range is valid is
// decided in the Simulator constructor. Missing fields get their defaults here, and a missing
// account leaves the one in Config as it is.
Config parse_config(const Json& json) {
    if (!json.is_object())
        throw std::invalid_argument("the configuration is not a JSON object");
    Config config;
    if (auto a = json.find("account"); a != json.end() && a->is_object()) {
        config.account.username = a->value("username", "");
        config.account.password = a->value("password", "");
    }
    auto devices = json.find("devices");
    if (devices == json.end() || !devices->is_array())
        throw std::invalid_argument("the configuration has no \"devices\" list");
    for (const auto& d : *devices) {
        if (!d.is_object() || !d.contains("bind") || !d.contains("model"))
            throw std::invalid_argument("every device needs \"bind\" and \"model\"");
        DeviceConfig c;
        // Any wrong type in the block, such as a text for "udp_port", ends in one kind of
        // exception with the library's message. The errors thrown by parse_latency and
        // parse_seconds are not Json exceptions and pass through unchanged.
        try {
            c.bind = d.at("bind").get<std::string>();
            c.model = d.at("model").get<std::string>();
            c.nickname = d.value("nickname", "");
            c.mac = d.value("mac", "");
            c.transport = d.value("transport", "klap");
            c.delay_ms = d.value("delay_ms", 0);
            if (auto l = d.find("latency_ms"); l != d.end())
                c.latency = parse_latency(*l);
            // A null fault counts as no fault.
            if (auto f = d.find("fault"); f != d.end() && !f->is_null())
                c.fault = f->get<std::string>();
            c.digest = d.value("digest", "");
            c.seq_headroom = d.value("seq_headroom", 0);
            c.login_version = d.value("login_version", 0);
            c.tpap_capable = d.value("tpap_capable", false);
            c.setup_mode = d.value("setup_mode", false);
            // The present value of c is the fallback, so the default is written only once, in
            // DeviceConfig.
            c.lockout_attempts = d.value("lockout_attempts", c.lockout_attempts);
            if (auto l = d.find("lockout_seconds"); l != d.end())
                c.lockout_duration = parse_seconds(*l);
            c.tpap_salt = d.value("tpap_salt", "");
            c.udp = d.value("udp", true);
            c.udp_port = d.value("udp_port", std::uint16_t{20002});
            c.sleeps_until_probed = d.value("sleeps_until_probed", false);
            c.current_power_mw = d.value("current_power_mw", c.current_power_mw);
            c.today_energy_wh = d.value("today_energy_wh", c.today_energy_wh);
            if (auto e = d.find("errors"); e != d.end() && e->is_object())
                for (const auto& [method, code] : e->items())
                    c.method_errors[method] = code.get<int>();
            if (auto m = d.find("method_delays_ms"); m != d.end() && m->is_object())
                for (const auto& [method, ms] : m->items())
                    c.method_delays[method] = ms.get<int>();
        } catch (const Json::exception& e) {
            throw std::invalid_argument("bad device entry: " + std::string(e.what()));
        }
        // These values are kept as raw JSON and laid over the device's info in the Simulator
        // constructor.
        for (const char* key : {"device_on", "brightness", "hue", "saturation", "color_temp"})
            if (auto v = d.find(key); v != d.end())
                c.state[key] = *v;
        if (auto info = d.find("info"); info != d.end()) {
            if (!info->is_object())
                throw std::invalid_argument("\"info\" must be an object of device fields");
            // Runs after the loop above, so "info" wins: "brightness": 50 beside "info":
            // {"brightness": 80} starts the device at 80.
            for (const auto& [key, value] : info->items())
                c.state[key] = value;
        }
        config.devices.push_back(std::move(c));
    }
    return config;
}

struct Simulator::Impl {
    Config config;
    bool allow_any = false;
    // Declared before devices, so it is destroyed after them: the acceptors and UDP responders
    // they own were created on this io_context.
    asio::io_context io;
    std::thread thread;
    mutable std::mutex mutex;
    std::vector<std::unique_ptr<SimDevice>> devices;
    std::function<void(const std::string&)> on_line;
    bool running = false;
    std::map<std::string, std::shared_ptr<const crypto::RsaKey>> peer_keys; // PEM -> key
    std::mt19937 random{std::random_device{}()};

    // With mutex held.
    std::chrono::milliseconds draw_latency(const Latency& latency) {
        // Both bounds are included, so {80, 300} can give 80 or 300, and {120, 120} always gives
        // 120.
        std::uniform_int_distribution<int> ms(latency.min_ms, latency.max_ms);
        return std::chrono::milliseconds(ms(random));
    }

    void emit(const std::string& line) {
        if (on_line)
            on_line(line);
    }

    // --- protocol handling, called with mutex held ------------------------------------

    Json run_method(SimDevice& d, const std::string& method, const Json& params) {
        // Keeps the largest delay instead of adding them up: a multipleRequest whose parts have
        // 100 and 300 ms makes the answer wait 300 ms. It comes before the error check, so a
        // method set to fail is delayed as well.
        if (auto delay = d.config.method_delays.find(method); delay != d.config.method_delays.end())
            d.answer_delay = std::max(d.answer_delay, std::chrono::milliseconds(delay->second));
        // Returns before anything is applied, so a set_device_info with a configured error leaves
        // the device as it was.
        if (auto e = d.config.method_errors.find(method); e != d.config.method_errors.end())
            return Json{{"error_code", e->second}};
        // The parameters are checked as a whole first, so a refused call changes no field.
        if (method == "set_device_info") {
            int code = check_set_device_info(d.profile, params);
            if (code == 0)
                apply_set_device_info(d.info, params);
            return Json{{"error_code", code}};
        }
        // Runs the parts in order through run_method itself, so their configured errors and delays
        // apply too. The first failing part is still added to the list and ends the loop: if the
        // second of three fails, there are two responses. The outer error_code stays 0, and
        // clients have to look at each entry.
        if (method == "multipleRequest") {
            Json responses = Json::array();
            if (params.is_object() && params.contains("requests") &&
                params["requests"].is_array()) {
                for (const auto& sub : params["requests"]) {
                    std::string m = sub.is_object() ? sub.value("method", "") : "";
                    Json answer =
                        run_method(d, m, sub.is_object() ? sub.value("params", Json()) : Json());
                    Json entry{{"method", m}};
                    for (const auto& [k, v] : answer.items())
                        entry[k] = v;
                    responses.push_back(entry);
                    if (answer.value("error_code", 0) != 0)
                        break;
                }
            }
            return Json{{"error_code", 0}, {"result", {{"responses", responses}}}};
        }
        // Built anew for each call, so readings changed by set_state show up in the next answer.
        const EnergyReading energy{d.config.current_power_mw, d.config.today_energy_wh};
        if (auto result = read_only_method(d.profile, d.info, method, energy)) {
            // The profile comes from the model alone, so what depends on the configured firmware
            // is added here.
            if (method == "component_nego" && knows_tpap(d.config))
                (*result)["component_list"].push_back(Json{{"id", "tpap"}, {"ver_code", 1}});
            Json answer = Json::object();
            answer["error_code"] = 0;
            answer["result"] = std::move(*result);
            return answer;
        }
        return Json{{"error_code", -1002}};
    }

    // Runs one decrypted envelope; returns the answer and the REQ line.
    Json run_envelope(SimDevice& d, const Json& request, std::vector<std::string>& lines) {
        // The callers parse without exceptions, and text that is not JSON arrives as a discarded
        // value. It fails is_object and is answered with -1003, without a record.
        if (!request.is_object() || !request.contains("method") || !request["method"].is_string())
            return Json{{"error_code", -1003}};
        std::string method = request["method"];
        Json params = request.value("params", Json());
        Json envelope = request;
        // Logins keep their parameter names but lose the values, both in params and in the stored
        // envelope, so no credentials reach the records or the log.
        if (method == "login_device") {
            Json hidden = Json::object();
            if (params.is_object())
                for (const auto& [k, v] : params.items())
                    hidden[k] = "<hidden>";
            params = hidden;
            envelope["params"] = hidden;
        }
        record(d, {method, params, envelope}, lines);
        // Takes the parameters from request again, because params may hold the hidden copy by now.
        // The record is made first, so calls that fail are listed too.
        return run_method(d, method, request.value("params", Json()));
    }

    // The log line is only collected here, because the mutex is held; serve emits it later.
    // Without a listener the text is not built, but the request is still recorded.
    void record(SimDevice& d, RequestRecord r, std::vector<std::string>& lines) {
        if (on_line)
            lines.push_back("REQ " + d.bind_text() + " " + r.method + " " + r.params.dump());
        // Removes the oldest record before adding one, so there are never more than max_records.
        if (d.records.size() == max_records)
            d.records.pop_front();
        d.records.push_back(std::move(r));
    }

    Reply handle_klap(SimDevice& d, const std::string& path, std::string_view target,
                      const std::string& cookie, const std::string& body,
                      std::vector<std::string>& lines) {
        // Counted before the transport is checked, so attempts that this device refuses because of
        // its mode are included.
        if (path == "/app/handshake1")
            ++d.handshake_attempts["klap"];
        // TPAP firmware refuses KLAP; older passthrough firmware does not know the paths.
        if (d.config.transport == "tpap")
            return status_reply(403);
        if (d.config.transport != "klap")
            return status_reply(404);
        if (path == "/app/handshake1") {
            ++d.logins.attempts;
            if (d.config.fault == "local_access_off")
                return status_reply(403);
            // The body is the client's seed and nothing else. The hashes and the seed search
            // depend on its length, so any other size gets 400.
            if (body.size() != klap::seed_size)
                return status_reply(400);
            KlapSession s;
            s.client_seed = crypto::to_bytes(body);
            Bytes auth = digest_for(d.config.digest, config);
            s.device_seed = d.config.seq_headroom > 0
                                ? seed_near_wrap(s.client_seed, auth, d.config.seq_headroom)
                                : crypto::random_bytes(klap::seed_size);
            Reply r;
            // The answer is the device seed followed by the server hash, by which the client can
            // tell whether the device knows the same credentials.
            r.body = crypto::to_string(crypto::concat(
                {s.device_seed, klap::server_hash(s.client_seed, s.device_seed, auth)}));
            std::string id = random_upper_hex(16);
            r.set_cookie = "TP_SESSIONID=" + id + ";TIMEOUT=86400";
            // The session moves into the map last, as the lines above still read its seeds. Each
            // handshake1 gets a new id and leaves earlier sessions alone.
            d.klap_sessions[id] = std::move(s);
            return r;
        }
        auto it = d.klap_sessions.find(cookie);
        if (it == d.klap_sessions.end())
            return status_reply(403);
        KlapSession& s = it->second;
        if (path == "/app/handshake2") {
            Bytes auth = digest_for(d.config.digest, config);
            // A wrong hash erases the session, so the client has to begin again at handshake1; the
            // same seeds cannot be tried twice.
            if (crypto::to_bytes(body) != klap::client_hash(s.client_seed, s.device_seed, auth)) {
                ++d.logins.failed;
                d.klap_sessions.erase(it);
                return status_reply(403);
            }
            // Setting the cipher is what marks the session as logged in.
            s.cipher = std::make_unique<klap::Cipher>(s.client_seed, s.device_seed, auth);
            ++d.handshakes;
            return status_reply(200);
        }
        if (path != "/app/request")
            return status_reply(404);
        Reply r = klap_request(d, s, target, body, lines);
        if (r.status == 403)
            ++d.refused_requests;
        // The counter moves only under this fault, so the first answered request ends the session.
        // The erase comes after the answer is built, because s refers into the map.
        if (r.status == 200 && d.config.fault == "expire_session" && ++s.requests >= 1)
            d.klap_sessions.erase(it);
        return r;
    }

    // Handles one encrypted request: check the sequence number, check the signature, decrypt, run,
    // and encrypt the answer under the same number. Each failure on the way gives a bare 403,
    // including an exception from a body that cannot be decrypted.
    Reply klap_request(SimDevice& d, KlapSession& s, std::string_view target,
                       const std::string& body, std::vector<std::string>& lines) {
        auto seq = query_seq(target);
        if (!s.cipher || !seq)
            return status_reply(403);
        // Strict about order: a replayed or reordered sequence number ends the request.
        if (s.last_seq && *seq <= *s.last_seq)
            return status_reply(403);
        Bytes raw = crypto::to_bytes(body);
        std::string plain;
        try {
            if (!s.cipher->signature_valid(*seq, raw))
                return status_reply(403);
            plain = s.cipher->decrypt(*seq, raw);
        } catch (const std::exception&) {
            return status_reply(403);
        }
        // Stored only after signature and decryption have succeeded, so a request refused by them
        // does not use up its number. After 7 is accepted, 7 and 6 are refused, while 8 or 20
        // pass.
        s.last_seq = *seq;
        Json answer = run_envelope(d, Json::parse(plain, nullptr, false), lines);
        Reply r;
        r.body = crypto::to_string(s.cipher->encrypt(*seq, answer.dump()));
        return r;
    }

    Reply handle_app(SimDevice& d, std::string_view target, const std::string& cookie,
                     const std::string& body, std::vector<std::string>& lines) {
        Json outer = Json::parse(body, nullptr, false);
        // The default is a Json value, so a method that is not a string simply compares unequal; a
        // string default would make value() throw on it.
        if (outer.is_object() && outer.value("method", Json()) == "handshake")
            ++d.handshake_attempts["passthrough"];
        // KLAP and TPAP firmware answer any plain JSON on /app like this.
        if (d.config.transport != "passthrough")
            return json_reply(Json{{"error_code", 1003}});
        if (!outer.is_object() || !outer.contains("method"))
            return json_reply(Json{{"error_code", -1003}});
        std::string method = outer.value("method", "");
        if (method == "handshake")
            return pt_handshake(d, outer);
        if (method != "securePassthrough")
            return json_reply(Json{{"error_code", -1002}});
        // Unknown and dead sessions get the same answer, 9999, which is also the answer to a wrong
        // token below.
        auto it = d.pt_sessions.find(cookie);
        if (it == d.pt_sessions.end() || it->second.dead)
            return json_reply(Json{{"error_code", 9999}});
        PassthroughSession& s = it->second;
        std::string plain;
        try {
            // One try covers missing params, bad base64 and failed decryption, so all of them give
            // -1005.
            const Json& p = outer.at("params");
            Bytes ct = crypto::base64_decode(p.at("request").get<std::string>());
            plain = crypto::to_string(crypto::aes128_cbc_decrypt(s.key, s.iv, ct));
        } catch (const std::exception&) {
            return json_reply(Json{{"error_code", -1005}});
        }
        Json inner = Json::parse(plain, nullptr, false);
        Json answer;
        if (inner.is_object() && inner.value("method", "") == "login_device") {
            // The login is decided here and not in run_method, since it changes the session.
            // Attempts and failures are counted at this point too, so a handshake without a login
            // counts as neither.
            answer = pt_login(s, inner.value("params", Json()), d.config.login_version);
            ++d.logins.attempts;
            if (answer["error_code"] == 0)
                ++d.handshakes;
            else
                ++d.logins.failed;
            run_envelope(d, inner, lines); // records the (hidden) login; its answer is not used
        } else {
            // The check for an empty token comes first: before the login s.token is empty, and a
            // request without a token in its URL would otherwise match it.
            if (s.token.empty() || query_token(target) != s.token)
                return json_reply(Json{{"error_code", 9999}});
            answer = run_envelope(d, inner, lines);
            // Sits in the branch for ordinary requests, so the login does not use up the single
            // answer allowed.
            if (d.config.fault == "expire_session" && ++s.requests >= 1)
                s.dead = true;
        }
        // A failed login is still answered in encrypted form, because dead is only looked at when
        // the next request arrives.
        Bytes ct = crypto::aes128_cbc_encrypt(s.key, s.iv, crypto::to_bytes(answer.dump()));
        // Base64 needs no escaping; this is the form devices send.
        return json_reply(R"({"error_code":0,"result":{"response":")" + crypto::base64_encode(ct) +
                          R"("}})");
    }

    // Creates a session from the client's public key: the key and IV are drawn here, encrypted
    // with that key and returned. A missing, unreadable or wrongly sized key, and any other
    // failure, gives -1010.
    Reply pt_handshake(SimDevice& d, const Json& outer) {
        try {
            const crypto::RsaKey& key =
                peer_key(outer.at("params").at("key").get_ref<const std::string&>());
            if (key.bits() != 1024)
                return json_reply(Json{{"error_code", -1010}});
            PassthroughSession s;
            Bytes material = crypto::random_bytes(32);
            // The first 16 of the 32 random bytes are the AES key and the last 16 the IV; the
            // client has to split them the same way.
            s.key.assign(material.begin(), material.begin() + 16);
            s.iv.assign(material.begin() + 16, material.end());
            std::string wrapped = crypto::base64_encode(key.encrypt_pkcs1(material));
            std::string id = random_upper_hex(16);
            d.pt_sessions[id] = std::move(s);
            Reply r = json_reply(Json{{"error_code", 0}, {"result", {{"key", wrapped}}}});
            r.set_cookie = "TP_SESSIONID=" + id + ";TIMEOUT=86400";
            return r;
        } catch (const std::exception&) {
            return json_reply(Json{{"error_code", -1010}});
        }
    }

    // A client keeps its key pair, and decoding a PEM costs OpenSSL 3 about a millisecond: a
    // device that decoded it on every handshake would be slower than the protocol needs.
    const crypto::RsaKey& peer_key(const std::string& pem) {
        auto it = peer_keys.find(pem);
        if (it != peer_keys.end())
            return *it->second;
        // Bounds the cache by emptying it at 64 keys. That ends every reference handed out
        // earlier, so a caller must be done with its key before the next call.
        if (peer_keys.size() >= 64)
            peer_keys.clear();
        auto key = std::make_shared<const crypto::RsaKey>(crypto::RsaKey::from_public_pem(pem));
        return *peer_keys.emplace(pem, std::move(key)).first->second;
    }

    // Compares what the client sent with the same encoding of the account: the username as base64
    // of its SHA-1 in hex, password as plain base64, password2 encoded like the username. Version
    // 1 accepts only password, 2 only password2, and 0 either one.
    Json pt_login(PassthroughSession& s, const Json& params, int version) {
        auto b64 = [](const std::string& t) { return crypto::base64_encode(crypto::to_bytes(t)); };
        auto sha1_hex = [](const std::string& t) {
            return crypto::to_hex(crypto::sha1(crypto::to_bytes(t)));
        };
        const Account& a = config.account;
        bool v1 =
            version != 2 && params.is_object() && params.value("password", "") == b64(a.password);
        bool v2 = version != 1 && params.is_object() &&
                  params.value("password2", "") == b64(sha1_hex(a.password));
        bool ok = params.is_object() && params.value("username", "") == b64(sha1_hex(a.username)) &&
                  (v1 || v2);
        if (!ok) {
            s.dead = true; // a failed login needs a new handshake
            return Json{{"error_code", -1501}};
        }
        s.token = random_upper_hex(16);
        return Json{{"error_code", 0}, {"result", {{"token", s.token}}}};
    }

    // Picks the handler by path, with the query cut off, so "/app?token=X" goes to handle_app.
    // Anything but POST gets 405. Paths that match nothing here end in handle_klap, which also
    // answers unknown ones.
    Reply handle(SimDevice& d, const beast::http::request<beast::http::string_body>& req,
                 std::vector<std::string>& lines) {
        std::string_view target = req.target();
        std::string path(target.substr(0, target.find('?')));
        std::string cookie = cookie_session(req);
        if (req.method() != beast::http::verb::post)
            return status_reply(405);
        if (path == "/app")
            return handle_app(d, target, cookie, req.body(), lines);
        if (path == "/")
            return handle_login(d, req.body(), lines);
        if (auto stok = ds_stok(path))
            return handle_ds(d, *stok, req.body(), lines);
        return handle_klap(d, path, target, cookie, req.body(), lines);
    }

    // POST / {"method":"login","params":{"sub_method":...}}: TPAP's discover and login steps.
    Reply handle_login(SimDevice& d, const std::string& body, std::vector<std::string>& lines) {
        const Json outer = Json::parse(body, nullptr, false);
        const Json params = outer.is_object() ? outer.value("params", Json()) : Json();
        const std::string sub = params.is_object() ? params.value("sub_method", "") : "";
        if (outer.is_object() && outer.value("method", Json()) == "login") {
            // The shares and confirmations are of no use in a log.
            const Json shown{{"sub_method", sub}};
            record(d, {"login", shown, Json{{"method", "login"}, {"params", shown}}}, lines);
        }
        if (d.config.transport != "tpap") {
            if (sub == "discover" && d.config.tpap_capable)
                return json_reply(
                    Json{{"error_code", 0},
                         {"result", {{"sub_method", "discover"}, {"tpap_preferred", false}}}});
            return json_reply(Json{{"error_code", 1003}}); // firmware before TPAP
        }
        if (!outer.is_object() || !params.is_object())
            return json_reply(Json{{"error_code", -1003}});
        if (outer.value("method", Json()) != "login")
            return json_reply(Json{{"error_code", -1002}});
        // An attempt is counted at its first step, whereas its result is known only at a later
        // one.
        if (sub == "pake_register")
            ++d.logins.attempts;
        auto [answer, outcome] = d.tpap->login(params, TpapClock::now());
        // Any other outcome, such as a step that does not decide the login yet, changes neither
        // counter.
        if (outcome == TpapDevice::LoginAnswer::Outcome::granted)
            ++d.handshakes;
        else if (outcome == TpapDevice::LoginAnswer::Outcome::refused)
            ++d.logins.failed;
        return json_reply(answer);
    }

    // POST /stok=<stok>/ds: one request of a TPAP session.
    Reply handle_ds(SimDevice& d, const std::string& stok, const std::string& body,
                    std::vector<std::string>& lines) {
        if (d.config.transport != "tpap")
            return status_reply(404);
        // TPAP requests use the same run_envelope as the other transports, so records, configured
        // errors and delays work alike.
        auto run = [&](const Json& envelope) { return run_envelope(d, envelope, lines); };
        const auto answer =
            d.tpap->request(stok, body, TpapClock::now(), run, d.config.fault == "expire_session");
        if (answer.refused)
            ++d.refused_requests;
        // An encrypted answer goes out as binary data, while an error outside the encryption is
        // plain JSON text.
        return answer.encrypted ? binary_reply(answer.body) : json_reply(answer.body);
    }

    // --- I/O ---------------------------------------------------------------------------

    asio::awaitable<void> serve(SimDevice* d, tcp::socket socket) {
        beast::flat_buffer buffer;
        beast::http::request_parser<beast::http::string_body> parser;
        // A body above 64 KiB makes the read throw. Like any broken connection, this ends only the
        // present coroutine, because accept_loop starts it detached.
        parser.body_limit(64 * 1024);
        co_await beast::http::async_read(socket, buffer, parser, asio::use_awaitable);
        std::string fault;
        std::chrono::milliseconds delay{0};
        {
            // Copies what is needed and releases the mutex before the next co_await. Held across a
            // wait, it would block the other coroutines, which run on the same thread.
            std::lock_guard lock(mutex);
            fault = d->config.fault;
            delay = draw_latency(d->config.latency);
        }
        asio::steady_timer timer(socket.get_executor());
        // Keeps the connection open for a day without a reply. handle is not reached, so the
        // request is neither recorded nor run.
        if (fault == "never_answer") {
            timer.expires_after(std::chrono::hours(24));
            co_await timer.async_wait(asio::use_awaitable);
            co_return;
        }
        // A timer, not a sleep: the other devices on this thread keep answering meanwhile.
        if (delay.count() > 0) {
            timer.expires_after(delay);
            co_await timer.async_wait(asio::use_awaitable);
        }
        std::vector<std::string> lines;
        std::string out;
        std::chrono::milliseconds answer_delay{0};
        {
            // The whole request is handled under one lock, so a change is visible through
            // device_info before any method delay has passed. The delay is copied out, since the
            // next request overwrites the field.
            std::lock_guard lock(mutex);
            d->answer_delay = {};
            out = serialise(handle(*d, parser.get(), lines));
            answer_delay = d->answer_delay;
        }
        if (answer_delay.count() > 0) {
            timer.expires_after(answer_delay);
            co_await timer.async_wait(asio::use_awaitable);
        }
        // Emitted without the mutex, so a listener may call methods such as requests() that take
        // it.
        for (const auto& line : lines)
            emit(line);
        // Cuts the complete HTTP text in half while Content-Length still names the full size, so
        // the client can tell that the answer is broken.
        if (fault == "drop_mid_answer")
            out.resize(out.size() / 2);
        co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
    }

    asio::awaitable<void> accept_loop(SimDevice* d, tcp::acceptor* acceptor) {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket =
                co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
            // operation_aborted is tested first: it means that close() ended this loop, and the
            // acceptor is then left alone.
            if (ec == asio::error::operation_aborted || !acceptor->is_open())
                co_return;
            if (ec)
                continue;
            auto task = serve(d, std::move(socket));
            // Each connection gets its own coroutine, so a slow answer does not hold up the next
            // accept.
            asio::co_spawn(io, std::move(task), asio::detached);
        }
    }

    void open(SimDevice& d) {
        auto acceptor = std::make_unique<tcp::acceptor>(io);
        tcp::endpoint endpoint(asio::ip::make_address(d.host), d.port);
        acceptor->open(endpoint.protocol());
        // Allows binding again soon after a close, when old connections on the port may still be
        // winding down.
        acceptor->set_option(tcp::acceptor::reuse_address(true));
        boost::system::error_code ec;
        acceptor->bind(endpoint, ec);
        if (ec)
            throw std::runtime_error("cannot bind " + d.bind_text() + ": " + ec.message());
        acceptor->listen(asio::socket_base::max_listen_connections);
        // Replaces a configured 0 with the port the system chose. A later close and open therefore
        // return to the same port, and the TPAP side learns it as well.
        d.port = acceptor->local_endpoint().port();
        d.tpap->set_port(d.port);
        auto loop = accept_loop(&d, acceptor.get());
        asio::co_spawn(io, std::move(loop), asio::detached);
        // Stored last, so a failed bind leaves d.acceptor as it was. Moving the unique_ptr does
        // not move the acceptor, and the loop's pointer stays valid.
        d.acceptor = std::move(acceptor);
    }

    // A device that cannot have its discovery port (another simulator on the same address)
    // still serves port 80.
    void answer_probes(SimDevice& d) {
        UdpResponderHooks hooks;
        // wake comes before the lock because it takes the same mutex itself. It also has to come
        // before the answer, which names the port that open may only now have found out.
        hooks.answer = [this, &d] {
            wake(d);
            std::lock_guard lock(mutex);
            return discovery_answer_datagram(discovery_answer_json(d.config, d.info, d.port));
        };
        hooks.latency = [this, &d] {
            std::lock_guard lock(mutex);
            return draw_latency(d.config.latency);
        };
        hooks.on_line = [this, &d](const std::string& line) { emit(line + " at " + d.host); };
        try {
            d.udp = std::make_unique<UdpResponder>(io, d.host, d.config.udp_port, std::move(hooks));
        } catch (const std::exception& e) {
            emit(std::string("no discovery answers: ") + e.what());
        }
    }

    // On the simulator's thread: the web server comes up with the device's first answer.
    void wake(SimDevice& d) {
        if (!d.asleep)
            return;
        d.asleep = false;
        std::string fault;
        {
            std::lock_guard lock(mutex);
            fault = d.config.fault;
        }
        // A device set to refuse stays closed even when probed; set_fault opens it once that fault
        // is lifted.
        if (fault != "refuse" && (!d.acceptor || !d.acceptor->is_open()))
            open(d);
    }

    // Closes only the listening socket. Connections already accepted run to their end, and the UDP
    // responder stays, so that a probe can still wake the device.
    void close(SimDevice& d) {
        if (d.acceptor) {
            boost::system::error_code ignored;
            d.acceptor->close(ignored);
        }
    }

    // Runs fn on the simulator's thread and waits for it.
    void on_io(std::function<void()> fn) {
        // Before start() and after stop() no thread would run posted work, and waiting for it
        // would never end; fn runs in place instead.
        if (!running)
            return fn();
        std::promise<void> done;
        // Capturing by reference works because the caller waits below until fn is done. Exceptions
        // such as a failed bind travel back through the promise. Do not call this on the
        // simulator's thread, where it would wait for itself, nor with the mutex held if fn takes
        // it.
        asio::post(io, [&] {
            try {
                fn();
                done.set_value();
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        });
        done.get_future().get();
    }
};

// Validates each entry and builds its device without opening a port, so a bad configuration fails
// before start().
Simulator::Simulator(Config config, bool allow_any_address) : impl_(std::make_unique<Impl>()) {
    impl_->allow_any = allow_any_address;
    for (auto& c : config.devices) {
        if (!is_known_model(c.model))
            throw std::invalid_argument("unknown model " + c.model);
        check_transport(c.transport);
        if (c.lockout_attempts < 1)
            throw std::invalid_argument("lockout_attempts must be at least 1");
        if (c.lockout_duration.count() < 0)
            throw std::invalid_argument("lockout_seconds must not be negative");
        for (const auto& [method, ms] : c.method_delays)
            if (ms < 0)
                throw std::invalid_argument("method_delays_ms of " + method +
                                            " must not be negative");
        if (!is_known_fault(c.fault))
            throw std::invalid_argument("unknown fault " + c.fault);
        check_digest(c.digest, config);
        // The older delay_ms counts only if latency_ms has left the default: 50 becomes {50, 50}.
        // The range check follows, so it covers both forms.
        if (c.latency == Latency{} && c.delay_ms > 0)
            c.latency = {c.delay_ms, c.delay_ms};
        check_latency(c.latency);
        auto d = std::make_unique<SimDevice>();
        auto [host, port] = split_bind(c.bind);
        boost::system::error_code ec;
        auto address = asio::ip::make_address_v4(host, ec);
        if (ec)
            throw std::invalid_argument("bind address is not IPv4: " + c.bind);
        bool loopback = (address.to_uint() >> 24) == 127;
        if (!loopback && !allow_any_address)
            throw std::invalid_argument("refusing to bind " + c.bind +
                                        " outside 127.0.0.0/8 (use --allow-any-address)");
        d->host = host;
        d->port = port;
        if (c.mac.empty())
            c.mac = mac_from(address);
        if (c.nickname.empty())
            c.nickname = c.model + " " + host;
        d->profile = profile_of(c.model);
        d->info = initial_device_info(c.model, host, c.mac, c.nickname);
        // Fields that the model does not report are dropped, so a hue given to a plug has no
        // effect. device_on is set regardless, and the two energy readings go to the config, from
        // which run_method takes them.
        for (const auto& [k, v] : c.state.items()) {
            if (k == "current_power_mw")
                c.current_power_mw = v.get<int>();
            else if (k == "today_energy_wh")
                c.today_energy_wh = v.get<int>();
            else if (d->info.contains(k) || k == "device_on")
                d->info[k] = v;
        }
        if (knows_tpap(c))
            d->info["fw_ver"] = "1.4.2 Build 250917 Rel.103517"; // firmware of the TPAP era
        // The port may still be 0 here; open passes on the real one.
        d->tpap = std::make_unique<TpapDevice>(c.mac, d->port, tpap_settings(c));
        d->tpap->set_password(config.account.password);
        d->config = std::move(c);
        impl_->devices.push_back(std::move(d));
    }
    // From here on this copy serves for the account and the default accounts. Its device entries
    // have been moved from; the live settings are in each SimDevice::config.
    impl_->config = std::move(config);
}

Simulator::~Simulator() {
    stop();
}

// Opens all ports before the thread starts, so a failed bind is thrown to the caller and no
// handler runs yet.
void Simulator::start(std::function<void(const std::string&)> on_line) {
    impl_->on_line = std::move(on_line);
    for (auto& d : impl_->devices) {
        d->asleep = d->config.sleeps_until_probed;
        if (d->config.fault != "refuse" && !d->asleep)
            impl_->open(*d);
    }
    // Follows the TCP ports, because the discovery answers name them.
    for (auto& d : impl_->devices)
        if (d->config.udp)
            impl_->answer_probes(*d);
    impl_->running = true;
    impl_->thread = std::thread([this] { impl_->io.run(); });
    for (auto& d : impl_->devices)
        impl_->emit("listening " + d->bind_text() + " " + d->config.model + " " +
                    d->config.transport);
}

void Simulator::stop() {
    if (!impl_->running)
        return;
    // Ends the event loop without waiting for open requests or delays. After the join no further
    // line reaches the listener, and clearing running makes a second call do nothing.
    impl_->io.stop();
    impl_->thread.join();
    impl_->running = false;
}

std::size_t Simulator::size() const {
    return impl_->devices.size();
}
// Needs no lock, since hosts and the list of devices do not change after construction. Like the
// other methods taking an index, it throws std::out_of_range for a bad one.
std::string Simulator::host(std::size_t i) const {
    return impl_->devices.at(i)->host;
}
// With a configured port 0 this is 0 until the device has been opened for the first time.
std::uint16_t Simulator::port(std::size_t i) const {
    return impl_->devices.at(i)->port;
}

// Gives the first match when several devices share an address on different ports.
std::optional<std::size_t> Simulator::find(const std::string& host) const {
    for (std::size_t i = 0; i < impl_->devices.size(); ++i)
        if (impl_->devices[i]->host == host)
            return i;
    return std::nullopt;
}

std::vector<RequestRecord> Simulator::requests(std::size_t i) const {
    std::lock_guard lock(impl_->mutex);
    const auto& records = impl_->devices.at(i)->records;
    // Returns a copy made under the lock, so the caller can read it while new requests arrive.
    return {records.begin(), records.end()};
}

void Simulator::clear_requests(std::size_t i) {
    std::lock_guard lock(impl_->mutex);
    impl_->devices.at(i)->records.clear();
}

Json Simulator::device_info(std::size_t i) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->devices.at(i)->info;
}

// Writes the fields as given, without the rules for set_device_info, and adds ones the device did
// not have. This allows states that a client could not set.
void Simulator::set_state(std::size_t i, const Json& patch) {
    std::lock_guard lock(impl_->mutex);
    auto& d = *impl_->devices.at(i);
    for (const auto& [k, v] : patch.items()) {
        if (k == "current_power_mw")
            d.config.current_power_mw = v.get<int>();
        else if (k == "today_energy_wh")
            d.config.today_energy_wh = v.get<int>();
        else
            d.info[k] = v;
    }
}

void Simulator::set_fault(std::size_t i, const std::string& fault) {
    if (!is_known_fault(fault))
        throw std::invalid_argument("unknown fault " + fault);
    auto& d = *impl_->devices.at(i);
    // The acceptor belongs to the simulator's thread, so opening and closing happen there. The
    // inner lock is released first, because it is needed only for the config.
    impl_->on_io([&] {
        std::string before;
        {
            std::lock_guard lock(impl_->mutex);
            before = d.config.fault;
            d.config.fault = fault;
        }
        if (fault == "refuse" && before != "refuse")
            impl_->close(d);
        // Lifting "refuse" opens the port again, but a sleeping device stays closed until it is
        // probed.
        if (fault != "refuse" && !d.asleep && (!d.acceptor || !d.acceptor->is_open()))
            impl_->open(d);
    });
}

void Simulator::set_delay(std::size_t i, std::chrono::milliseconds delay) {
    const int ms = static_cast<int>(delay.count());
    set_latency(i, {ms, ms});
}

void Simulator::set_latency(std::size_t i, Latency latency) {
    // Checked before anything is stored, so an invalid range leaves the old one in force. A
    // request that has already drawn its delay keeps it.
    check_latency(latency);
    std::lock_guard lock(impl_->mutex);
    impl_->devices.at(i)->config.latency = latency;
}

Latency Simulator::latency(std::size_t i) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->devices.at(i)->config.latency;
}

void Simulator::set_method_error(std::size_t i, const std::string& method, int code) {
    std::lock_guard lock(impl_->mutex);
    auto& errors = impl_->devices.at(i)->config.method_errors;
    // Code 0 would mean success, so it removes the entry and the method answers normally again.
    if (code == 0)
        errors.erase(method);
    else
        errors[method] = code;
}

void Simulator::set_method_delay(std::size_t i, const std::string& method,
                                 std::chrono::milliseconds delay) {
    std::lock_guard lock(impl_->mutex);
    auto& delays = impl_->devices.at(i)->config.method_delays;
    if (delay.count() <= 0)
        delays.erase(method);
    else
        delays[method] = static_cast<int>(delay.count());
}

void Simulator::set_digest(std::size_t i, const std::string& digest) {
    // Throws for an unknown name before the device is touched. KLAP sessions that are already
    // logged in keep their cipher.
    check_digest(digest, impl_->config);
    std::lock_guard lock(impl_->mutex);
    impl_->devices.at(i)->config.digest = digest;
}

// Forgets the sessions of all three transports but keeps counters and records. Clients have to log
// in again.
void Simulator::drop_sessions(std::size_t i) {
    std::lock_guard lock(impl_->mutex);
    auto& d = *impl_->devices.at(i);
    d.klap_sessions.clear();
    d.pt_sessions.clear();
    d.tpap->drop_sessions();
}

void Simulator::set_transport(std::size_t i, const std::string& transport) {
    check_transport(transport);
    // Called before the lock, because drop_sessions takes the same mutex. An unknown transport has
    // thrown by now, so it costs no sessions.
    drop_sessions(i);
    std::lock_guard lock(impl_->mutex);
    impl_->devices.at(i)->config.transport = transport;
}

LoginCounts Simulator::login_counts(std::size_t i) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->devices.at(i)->logins;
}

// Ends the sessions and closes the port until a discovery probe reaches wake(). set_fault does not
// open a sleeping device either.
void Simulator::fall_asleep(std::size_t i) {
    drop_sessions(i);
    auto& d = *impl_->devices.at(i);
    impl_->on_io([&] {
        d.asleep = true;
        impl_->close(d);
    });
}

int Simulator::refused_requests(std::size_t i) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->devices.at(i)->refused_requests;
}

int Simulator::handshake_attempts(std::size_t i, const std::string& transport) const {
    std::lock_guard lock(impl_->mutex);
    const auto& attempts = impl_->devices.at(i)->handshake_attempts;
    // Looks up without inserting: a transport with no counted attempt gives 0.
    auto it = attempts.find(transport);
    return it == attempts.end() ? 0 : it->second;
}

int Simulator::handshakes(std::size_t i) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->devices.at(i)->handshakes;
}

} // namespace lumora::sim
