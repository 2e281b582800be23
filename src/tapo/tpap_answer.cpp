/*
 * Turns a device's sign-in answers from raw text into checked values, or into typed errors that
 * say what went wrong. The three step readers pass the body through result_of, which has
 * parse_answer check the outer form, throws login_error's result for a code other than 0 and hands
 * back the inner object. Small helpers then check type, size and range before a value is stored.
 * check_offer judges the offer read_discover produced, while plain_error_answer reuses the parsing
 * but returns nothing instead of throwing.
 */
#include "tapo/tpap_answer.hpp"

#include "tapo/errors.hpp"
#include "tapo/json_parse.hpp"
#include "tapo/tpap_crypto.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace tapo::tpap {
namespace {

using crypto::Bytes;
using envelope::Json;

[[noreturn]] void malformed(const std::string& what) {
    throw Error(Error::Kind::malformed, what);
}

Json parse_answer(std::string_view body, const char* step) {
    Json answer;
    try {
        answer = parse_json(body);
    } catch (const Json::parse_error&) {
        malformed(std::string("the device's answer to the ") + step + " is not JSON");
    }
    if (!answer.is_object())
        malformed(std::string("the device's answer to the ") + step + " is not a JSON object");
    auto code = answer.find("error_code");
    if (code == answer.end() || !code->is_number_integer())
        malformed(std::string("the device's answer to the ") + step + " has no error code");
    return answer;
}

// The result of a successful login step; typed errors otherwise.
Json result_of(std::string_view body, const char* step) {
    Json answer = parse_answer(body, step);
    // The code is judged before `result` is looked for: a refusal need not carry a result, and
    // would otherwise be reported as malformed instead of, say, locked.
    if (int code = envelope::error_code_of(answer); code != 0)
        throw login_error(code, answer);
    auto result = answer.find("result");
    if (result == answer.end() || !result->is_object())
        malformed(std::string("the device's answer to the ") + step + " has no result");
    return std::move(*result);
}

// An explicit null counts as a missing key. The pointer leads into `object`, so callers must keep
// that object alive and unchanged while they use it.
const Json* find(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Bounds are inclusive. The fallback stands in for a missing or null key but not for a wrong type:
// without a port read_offer gets 80, while a port given as text throws. `max` must not be
// negative, since the unsigned comparison casts it and would turn it into a huge limit.
std::int64_t integer(const Json& object, const char* key, std::int64_t min, std::int64_t max,
                     std::optional<std::int64_t> fallback = std::nullopt) {
    const Json* value = find(object, key);
    if (!value) {
        if (fallback)
            return *fallback;
        malformed(std::string("the device's answer has no ") + key);
    }
    if (!value->is_number_integer())
        malformed(std::string("the device's ") + key + " is not a whole number");
    // Unsigned values above INT64_MAX read back negative here; treat them as out of range.
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() > static_cast<std::uint64_t>(max))
        malformed(std::string("the device's ") + key + " is out of range");
    const auto v = value->get<std::int64_t>();
    if (v < min || v > max)
        malformed(std::string("the device's ") + key + " is out of range (" + std::to_string(v) +
                  ")");
    return v;
}

// A missing key means false. The numbers 0 and 1 are taken as well as booleans; 2 or the text
// "true" throws malformed.
bool flag(const Json& object, const char* key) {
    const Json* value = find(object, key);
    if (!value)
        return false;
    if (value->is_boolean())
        return value->get<bool>();
    return integer(object, key, 0, 1) == 1;
}

// Returns a reference into `object`, not a copy, so it must not outlive it. An empty string
// passes; callers check the content.
const std::string& text(const Json& object, const char* key) {
    const Json* value = find(object, key);
    if (!value || !value->is_string())
        malformed(std::string("the device's answer has no ") + key);
    return value->get_ref<const std::string&>();
}

Bytes base64_field(const Json& object, const char* key, std::size_t min, std::size_t max) {
    const std::string& value = text(object, key);
    // Bounds the text before decoding it. For a max of 1024 the limit is 4 * (341 + 1) = 1368
    // characters, just what 1024 bytes take with padding.
    if (value.size() > 4 * (max / 3 + 1))
        malformed(std::string("the device's ") + key + " is too long");
    Bytes raw;
    try {
        raw = crypto::base64_decode(value);
    } catch (const std::invalid_argument&) {
        malformed(std::string("the device's ") + key + " is not base64");
    }
    // The text limit works in groups of three bytes: 1026 bytes also fit in 1368 characters, so
    // the decoded size needs its own check.
    if (raw.size() < min || raw.size() > max)
        malformed(std::string("the device's ") + key + " has " + std::to_string(raw.size()) +
                  " bytes");
    return raw;
}

// Missing tls and port read as 0 and 80, so a sparse description is still an offer. Whether this
// client can use it is left to check_offer; here only broken types and ranges throw.
TpapOffer read_offer(const Json& tpap) {
    if (!tpap.is_object())
        malformed("the device's tpap description is not an object");
    TpapOffer offer;
    offer.tls = static_cast<int>(integer(tpap, "tls", 0, 255, 0));
    offer.port = static_cast<std::uint16_t>(integer(tpap, "port", 1, 65535, 80));
    if (const Json* pake = find(tpap, "pake")) {
        if (!pake->is_array() || pake->size() > 16)
            malformed("the device's passcode types are not a short list");
        for (const Json& type : *pake) {
            if (!type.is_number_integer() || type.get<std::int64_t>() < 0 ||
                type.get<std::int64_t>() > 255)
                malformed("the device's passcode types are not small numbers");
            offer.pake.push_back(type.get<int>());
        }
    }
    offer.dac = flag(tpap, "dac");
    offer.noc = flag(tpap, "noc");
    return offer;
}

std::string list_text(const std::vector<int>& values) {
    std::string out;
    for (int v : values)
        out += (out.empty() ? "" : ", ") + std::to_string(v);
    return out.empty() ? "none" : out;
}

// A stok goes into the request line: only characters a path segment may carry unescaped.
bool safe_token(std::string_view token) {
    return !token.empty() && token.size() <= 256 &&
           std::all_of(token.begin(), token.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
           });
}

} // namespace

std::string locked_text(int minutes) {
    std::string text = "the device is locked after too many failed sign-ins; try again ";
    if (minutes <= 0)
        return text + "later";
    return text + "in " + std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
}

Error login_error(int code, const Json& answer) {
    switch (code) {
    case -2101: {
        // 0 stands for an unknown length. A missing, non-numeric or out-of-range lockedMinute
        // keeps it, so a badly formed detail still reports the lock-out itself. The ceiling of
        // 100000 also makes the conversion to int fit.
        int minutes = 0;
        const Json* info = find(answer, "error_info");
        if (info && info->is_object()) {
            const Json* m = find(*info, "lockedMinute");
            if (m && m->is_number_integer() && m->get<std::int64_t>() > 0 &&
                m->get<std::int64_t>() <= 100000)
                minutes = m->get<int>();
        }
        return Error(Error::Kind::locked, locked_text(minutes), minutes);
    }
    case -2203:
        return Error(Error::Kind::credentials,
                     "wrong e-mail or password: the device did not accept the account's password");
    case -2201:
        return Error(Error::Kind::device_error,
                     "the device takes none of the cipher suites offered (suite 1) (device error "
                     "-2201)",
                     code);
    case -2202:
        return Error(Error::Kind::device_error,
                     "the device does not take the account password as passcode (device error "
                     "-2202)",
                     code);
    default:
        return Error(Error::Kind::device_error, envelope::error_text(code), code);
    }
}

// Fields the device leaves out keep the defaults of TpapDiscovery, so a result without tpap is no
// error here; a field present in the wrong shape is.
TpapDiscovery read_discover(std::string_view body) {
    const Json result = result_of(body, "discover");
    TpapDiscovery d;
    if (const Json* preferred = find(result, "tpap_preferred")) {
        if (!preferred->is_boolean())
            malformed("the device's tpap_preferred is not true or false");
        d.tpap_preferred = preferred->get<bool>();
    }
    if (const Json* tpap = find(result, "tpap"))
        d.tpap = read_offer(*tpap);
    if (const Json* mac = find(result, "mac")) {
        if (!mac->is_string() || mac->get_ref<const std::string&>().size() > 32)
            malformed("the device's MAC address is not a short text");
        d.mac = mac->get<std::string>();
    }
    return d;
}

// The order decides the error: TLS first, then the passcode types. {0, 2} passes, {0} without 2
// means setup mode, and {3} ends in the last error, which lists it.
void check_offer(const TpapOffer& offer) {
    if (offer.tls != 0)
        throw Error(Error::Kind::device_error, "the device wants its sign-in over TLS (mode " +
                                                   std::to_string(offer.tls) +
                                                   "), which Lumora does not support");
    const auto has = [&](int type) {
        return std::find(offer.pake.begin(), offer.pake.end(), type) != offer.pake.end();
    };
    if (has(2))
        return;
    if (has(0))
        throw Error(Error::Kind::setup_mode,
                    "the device is in setup mode; finish its set-up in the Tapo app");
    throw Error(Error::Kind::device_error, "the device does not take the account password (it "
                                           "offers the passcode types " +
                                               list_text(offer.pake) + ")");
}

// The first checks compare what the device asks for with the one combination this client speaks; a
// mismatch there is a device_error, not malformed. Only then are the random bytes, salt, share and
// iterations read, whose faults are malformed.
Registration read_register(std::string_view body) {
    const Json result = result_of(body, "registration");
    if (const Json* suite = find(result, "cipher_suites");
        !suite || !suite->is_number_integer() || suite->get<std::int64_t>() != 1)
        throw Error(Error::Kind::device_error,
                    "the device asks for cipher suite " + (suite ? suite->dump() : "(none)") +
                        ", which Lumora does not support (only suite 1)");
    if (const Json* enc = find(result, "encryption");
        !enc || !enc->is_string() || enc->get_ref<const std::string&>() != "aes_128_ccm")
        throw Error(Error::Kind::device_error,
                    "the device asks for the encryption " + (enc ? enc->dump() : "(none)") +
                        ", which Lumora does not support (only aes_128_ccm)");
    const Json* extra = find(result, "extra_crypt");
    if (!extra)
        throw Error(Error::Kind::device_error,
                    "the device asks for the account password without the password shadow, "
                    "which Lumora does not send");
    // Each lookup runs only if the level above is an object, so an odd shape ends as a null
    // pointer and in the error below, not in an exception from the JSON library.
    const Json* params = extra->is_object() ? find(*extra, "params") : nullptr;
    const Json* type = extra->is_object() ? find(*extra, "type") : nullptr;
    const Json* id = params && params->is_object() ? find(*params, "passwd_id") : nullptr;
    if (!type || !type->is_string() || type->get_ref<const std::string&>() != "password_shadow" ||
        !id || !id->is_number_integer() || id->get<std::int64_t>() != 2)
        throw Error(Error::Kind::device_error,
                    "the device asks for the password transform " + extra->dump().substr(0, 120) +
                        ", which Lumora does not support (only password_shadow 2)");

    Registration r;
    r.dev_random = base64_field(result, "dev_random", random_size, random_size);
    r.dev_salt = base64_field(result, "dev_salt", 1, 1024);
    r.dev_share = base64_field(result, "dev_share", compressed_point_size, point_size);
    // base64_field checks a range, here 33 to 65 bytes, so the sizes 34 to 64 still have to be
    // ruled out. Whether the bytes name a point of the curve shows when the key exchange decodes
    // them.
    if (r.dev_share.size() != point_size && r.dev_share.size() != compressed_point_size)
        malformed("the device's share is not an encoded P-256 point");
    r.iterations = static_cast<int>(integer(result, "iterations", 1, max_iterations));
    return r;
}

Grant read_share(std::string_view body) {
    const Json result = result_of(body, "sign-in");
    Grant g;
    g.dev_confirm = base64_field(result, "dev_confirm", confirm_size, confirm_size);
    // sessionId is a second name for the token, looked at when stok is missing or null. A stok of
    // the wrong type is not passed over: it throws.
    const Json* stok = find(result, "stok");
    if (!stok)
        stok = find(result, "sessionId");
    if (!stok || !stok->is_string() || !safe_token(stok->get_ref<const std::string&>()))
        malformed("the device's session token is missing or not a plain token");
    g.stok = stok->get<std::string>();
    // The range covers 32 bits read as signed or as unsigned: -1 and 4294967295 are both accepted
    // and kept as they came, which needs the 64-bit field.
    g.start_seq = integer(result, "start_seq", std::numeric_limits<std::int32_t>::min(),
                          std::numeric_limits<std::uint32_t>::max());
    return g;
}

// Failing to parse is an ordinary outcome here: an encrypted body may happen to begin with a
// brace, and then the catch turns parse_answer's error into nothing. The first-character test
// spares other bodies the parse.
std::optional<Json> plain_error_answer(std::string_view body) {
    const auto first = body.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || body[first] != '{')
        return std::nullopt;
    try {
        Json answer = parse_answer(body, "request");
        if (envelope::error_code_of(answer) == 0)
            return std::nullopt;
        return answer;
    } catch (const Error&) {
        return std::nullopt;
    }
}

} // namespace tapo::tpap
