/*
 * Plays the device's side of a TPAP login and of the encrypted requests that follow it. A client
 * first registers, which leaves one half-finished exchange pending, then sends its share and
 * confirmation, which consume that exchange and open a session under a fresh token. Later requests
 * name the token; their bodies are decrypted, checked for sequence order, handed to the caller's
 * callback and answered under the same cipher. The failure count and lock deadline are shared by
 * both entrances, so a locked device refuses logins and session requests alike. The caller passes
 * in the current time.
 */
#include "tpap_device.hpp"

#include "tapo/crypto.hpp"
#include "tapo/tpap_crypto.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <random>

namespace lumora::sim {

namespace crypto = tapo::crypto;
namespace tpap = tapo::tpap;
using crypto::Bytes;
using Json = TpapDevice::Json;

namespace {

constexpr int iterations = 3000;        // what every recorded device asks for
constexpr int session_seconds = 604800; // the lifetime a P110 grants
constexpr std::size_t stok_bytes = 16;  // 32 hex digits
constexpr std::uint32_t max_start_seq = 1u << 30;

// Error codes of the login steps and of /ds.
constexpr int bad_parameters = -1008;
constexpr int unknown_method = -1002;
constexpr int undecryptable = -1005;
constexpr int locked = -2101;
constexpr int suite_unsupported = -2201;
constexpr int passcode_type_unsupported = -2202;
constexpr int credentials_rejected = -2203;
constexpr int session_invalid = -2402;
constexpr int invalid_nonce = -40413;

Json error(int code) {
    return Json{{"error_code", code}};
}

// A missing key or a value that is not an array counts as not offered, so the caller answers with
// an error code instead of throwing.
bool array_holds(const Json& params, const char* key, const Json& wanted) {
    auto it = params.find(key);
    return it != params.end() && it->is_array() &&
           std::find(it->begin(), it->end(), wanted) != it->end();
}

// Base64 of exactly `size` bytes, or nothing.
std::optional<Bytes> decoded(const Json& params, const char* key, std::size_t size) {
    auto it = params.find(key);
    if (it == params.end() || !it->is_string())
        return std::nullopt;
    try {
        Bytes bytes = crypto::base64_decode(it->get<std::string>());
        // Size 0 waives the length check: pake_share reads user_share that way and leaves judging
        // the point to the verifier.
        if (size != 0 && bytes.size() != size)
            return std::nullopt;
        return bytes;
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

// The register user name every client sends: MD5 of "admin", never the e-mail.
const std::string& admin_name() {
    static const std::string name = crypto::to_hex(crypto::md5(crypto::to_bytes("admin")));
    return name;
}

// With headroom 10 the session starts at 2147483637, ten below 2^31 - 1. Otherwise the result lies
// in 1 to 2^30: four zero bytes give 1, four 0xFF bytes give 2^30. As 2^32 is a multiple of 2^30,
// the modulo favours no value.
std::uint32_t draw_start_seq(int headroom) {
    if (headroom > 0)
        return static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max() - headroom);
    const Bytes r = crypto::random_bytes(4);
    const std::uint32_t v = static_cast<std::uint32_t>(r[0]) << 24 |
                            static_cast<std::uint32_t>(r[1]) << 16 |
                            static_cast<std::uint32_t>(r[2]) << 8 | r[3];
    return 1 + v % max_start_seq;
}

} // namespace

// Keeps the hex digits in upper case: "aa:bb-0c" becomes "AABB0C". The length is not checked. The
// loop takes unsigned char because isxdigit and toupper are undefined for negative values.
std::string bare_mac(std::string_view mac) {
    std::string out;
    for (unsigned char c : mac)
        if (std::isxdigit(c))
            out += static_cast<char>(std::toupper(c));
    return out;
}

// Hashing the bare form gives one MAC the same salt however it is punctuated or cased, and the
// same again after a restart. The 32-byte digest is cut to its first 16 bytes.
std::vector<std::uint8_t> salt_for_mac(std::string_view mac) {
    Bytes digest = crypto::sha256(crypto::to_bytes("tapo-sim dev_salt " + bare_mac(mac)));
    digest.resize(16);
    return digest;
}

Json tpap_object(bool setup_mode, std::uint16_t port) {
    return Json{{"tls", 0},
                {"dac", 0},
                {"noc", 0},
                {"pake", Json::array({setup_mode ? 0 : 2})},
                {"port", port}};
}

struct TpapDevice::State {
    struct Pending {
        tpap::Verifier verifier;
        Bytes share; // Y
    };
    struct Session {
        tpap::SessionCipher cipher;
        std::uint32_t next_seq; // the lowest sequence number still accepted
    };

    std::string credential; // hex SHA-1 of the account password
    // Empty until the first registration after a password change. The point l below belongs to
    // these scalars and is only meaningful while they are set.
    std::optional<tpap::Scalars> scalars;
    Bytes l; // w1·G
    std::optional<Pending> pending;
    std::map<std::string, Session> sessions;
    // Goes back to zero on a successful login or when a lock runs out; dropping the sessions
    // leaves it alone.
    int failures = 0; // wrong passwords in a row
    std::optional<TpapClock::time_point> locked_until;
};

TpapDevice::TpapDevice(std::string mac, std::uint16_t port, TpapSettings settings)
    : mac_(std::move(mac)), port_(port), settings_(std::move(settings)),
      state_(std::make_unique<State>()) {
    if (settings_.salt.empty())
        settings_.salt = salt_for_mac(mac_);
}

TpapDevice::~TpapDevice() = default;
// A move hands over the state pointer and leaves the source without one, so a moved-from device
// may only be destroyed or assigned to.
TpapDevice::TpapDevice(TpapDevice&&) noexcept = default;
TpapDevice& TpapDevice::operator=(TpapDevice&&) noexcept = default;

// Setting the same password again keeps the derived scalars. A new one discards them, so the next
// registration derives afresh, while open sessions and a pending exchange carry on.
void TpapDevice::set_password(std::string_view password) {
    const std::string credential = tpap::password_shadow(password);
    if (credential == state_->credential)
        return;
    state_->credential = credential;
    state_->scalars.reset();
}

// More than a query: the first call at or after the deadline lifts the lock and clears the failure
// count. Remaining time is rounded up to whole minutes, so 61 seconds reads as 2.
std::optional<Json> TpapDevice::lockout_answer(TpapClock::time_point now) {
    auto& s = *state_;
    if (!s.locked_until)
        return std::nullopt;
    if (now >= *s.locked_until) {
        s.locked_until.reset();
        s.failures = 0;
        return std::nullopt;
    }
    const auto left = *s.locked_until - now;
    const auto minutes =
        std::max<long long>(1, std::chrono::ceil<std::chrono::minutes>(left).count());
    return Json{
        {"error_code", locked},
        {"error_info",
         {{"lockedMinute", minutes}, {"failedAttempts", s.failures}, {"remainAttempts", 0}}}};
}

TpapDevice::LoginAnswer TpapDevice::login(const Json& params, TpapClock::time_point now) {
    const std::string sub = params.is_object() ? params.value("sub_method", "") : "";
    // Tested before the sub-method, so even discover gets the lock answer while the device is
    // locked.
    if (auto answer = lockout_answer(now))
        return {std::move(*answer)};
    if (sub == "discover")
        return {Json{{"error_code", 0},
                     {"result",
                      {{"sub_method", "discover"},
                       {"tpap_preferred", true},
                       {"mac", bare_mac(mac_)},
                       {"tpap", tpap_object(settings_.setup_mode, port_)}}}}};
    if (sub == "pake_register")
        return {pake_register(params)};
    if (sub == "pake_share")
        return pake_share(params, now);
    return {error(unknown_method)};
}

Json TpapDevice::pake_register(const Json& params) {
    auto& s = *state_;
    if (!array_holds(params, "cipher_suites", 1) ||
        !array_holds(params, "encryption", "aes_128_ccm"))
        return error(suite_unsupported);
    // A device in setup mode wants its default passcode, which this simulator does not model.
    if (settings_.setup_mode || params.value("passcode_type", Json()) != "userpw")
        return error(passcode_type_unsupported);
    const auto user_random = decoded(params, "user_random", tpap::random_size);
    // The null default makes a missing or non-string username compare unequal instead of throwing.
    if (!user_random || params.value("username", Json()) != admin_name())
        return error(bad_parameters);
    // The iterated derivation runs once per password; later registrations reuse w0 and l.
    if (!s.scalars) {
        s.scalars = tpap::derive_scalars(s.credential, settings_.salt, iterations);
        s.l = tpap::verifier_point(s.scalars->w1);
    }
    const Bytes dev_random = crypto::random_bytes(tpap::random_size);
    tpap::Verifier verifier(tpap::context(*user_random, dev_random), s.scalars->w0, s.l);
    Bytes share = verifier.share();
    // There is a single slot, so a second registration replaces an unfinished first one. The share
    // was taken beforehand because the verifier is moved away here.
    s.pending.emplace(State::Pending{std::move(verifier), share});
    return Json{{"error_code", 0},
                {"result",
                 {{"sub_method", "pake_register"},
                  {"dev_random", crypto::base64_encode(dev_random)},
                  {"dev_salt", crypto::base64_encode(settings_.salt)},
                  {"dev_share", crypto::base64_encode(share)},
                  {"cipher_suites", 1},
                  {"iterations", iterations},
                  {"encryption", "aes_128_ccm"},
                  {"extra_crypt", {{"type", "password_shadow"}, {"params", {{"passwd_id", 2}}}}}}}};
}

TpapDevice::LoginAnswer TpapDevice::pake_share(const Json& params, TpapClock::time_point now) {
    using Outcome = LoginAnswer::Outcome;
    auto& s = *state_;
    if (!s.pending)
        return {error(bad_parameters)};
    // Consumed whether or not it succeeds: a second try needs a new registration.
    State::Pending pending = std::move(*s.pending);
    s.pending.reset();
    const auto user_share = decoded(params, "user_share", 0);
    const auto user_confirm = decoded(params, "user_confirm", tpap::confirm_size);
    if (!user_share || !user_confirm)
        return {error(bad_parameters)};
    std::optional<tpap::Agreement> agreement;
    try {
        agreement = pending.verifier.finish(*user_share);
    } catch (const std::exception&) {
        return {error(bad_parameters)}; // not a point of the curve
    }
    // Only a failed confirmation counts towards the lock; missing or malformed fields were
    // answered above without touching the count. The device's own confirmation is sent only after
    // the client's has passed.
    if (!agreement->peer_confirms(*user_confirm))
        return {refuse(now), Outcome::refused};
    s.failures = 0;
    const std::string stok = crypto::to_hex(crypto::random_bytes(stok_bytes));
    const std::uint32_t start_seq = draw_start_seq(settings_.seq_headroom);
    // Sessions opened earlier stay valid beside the new one.
    s.sessions.insert_or_assign(
        stok, State::Session{tpap::SessionCipher(agreement->k_shared), start_seq});
    return {Json{{"error_code", 0},
                 {"result",
                  {{"sub_method", "pake_share"},
                   {"dev_confirm", crypto::base64_encode(agreement->own_confirm)},
                   {"stok", stok},
                   {"start_seq", start_seq},
                   {"expired", session_seconds}}}},
            Outcome::granted};
}

// A wrong password: -2203 with what is left, or -2101 when this one locks the device.
Json TpapDevice::refuse(TpapClock::time_point now) {
    auto& s = *state_;
    // With a limit of 5, failures 1 to 4 report 4 down to 1 attempts left, and the fifth sets the
    // deadline and ends every open session.
    ++s.failures;
    if (s.failures >= settings_.lockout_attempts) {
        s.locked_until = now + settings_.lockout_duration;
        s.sessions.clear();
        return *lockout_answer(now);
    }
    return Json{{"error_code", credentials_rejected},
                {"error_info",
                 {{"lockedMinute", 0},
                  {"failedAttempts", s.failures},
                  {"remainAttempts", settings_.lockout_attempts - s.failures}}}};
}

// The first field of the answer tells sealed bodies (true) from plain JSON errors (false). The
// callback must not drop this device's sessions, since the session reference is used again after
// it returns.
TpapDevice::DsAnswer TpapDevice::request(const std::string& stok, std::string_view body,
                                         TpapClock::time_point now,
                                         const std::function<Json(const Json&)>& run,
                                         bool end_session) {
    auto plain = [](const Json& answer, bool refused = false) {
        return DsAnswer{false, answer.dump(), refused};
    };
    if (auto answer = lockout_answer(now))
        return plain(*answer);
    auto it = state_->sessions.find(stok);
    if (it == state_->sessions.end())
        return plain(error(session_invalid));
    State::Session& session = it->second;
    tpap::SessionCipher::Opened opened;
    try {
        opened = session.cipher.open(crypto::to_bytes(body));
    } catch (const std::exception&) {
        // A body that fails to open leaves the session and its expected sequence number as they
        // were.
        return plain(error(undecryptable), true);
    }
    // A replayed or older sequence number is refused; a gap is not (a request the device
    // never saw moved the client's counter on).
    if (opened.seq < session.next_seq)
        return plain(error(invalid_nonce), true);
    // Moved on before the callback runs, so a request that has been acted on cannot be repeated.
    // If 100 is expected and 103 arrives, 104 comes next and 101 is refused.
    session.next_seq = opened.seq + 1;
    // Parsing without exceptions turns invalid JSON into a discarded value, which the callback has
    // to handle.
    const Json answer = run(Json::parse(opened.plain, nullptr, false));
    DsAnswer out{true, crypto::to_string(session.cipher.seal(opened.seq, answer.dump())), false};
    // Erased only after sealing, because the cipher lives in the map entry.
    if (end_session)
        state_->sessions.erase(it);
    return out;
}

// Ends a half-finished login too, but keeps the password, the failure count and any lock.
void TpapDevice::drop_sessions() {
    state_->sessions.clear();
    state_->pending.reset();
}

} // namespace lumora::sim
