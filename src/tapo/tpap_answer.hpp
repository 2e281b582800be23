#pragma once
// Reading what a TPAP device answers: the login steps' JSON and the /ds bodies' error forms.
// Kept apart from the transport's I/O so that the fuzz target can take them in. Every reader
// throws tapo::Error: malformed for anything that breaks the protocol, the login errors typed
// (credentials, locked, setup_mode) and any other error_code as device_error.
#include "tapo/crypto.hpp"
#include "tapo/envelope.hpp"
#include "tapo/errors.hpp"
#include "tapo/transport.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tapo::tpap {

// The discover step's answer. 1003 (firmware before TPAP) is Error(device_error, 1003).
TpapDiscovery read_discover(std::string_view body);

// What a device must offer for this client to sign in: plain HTTP, the account password among
// its passcode types. Throws Error(setup_mode) for a device that only takes the setup
// passcode, Error(device_error) naming anything else it lacks.
void check_offer(const TpapOffer& offer);

// pake_register's answer, checked: suite 1, aes_128_ccm, the password-shadow transform,
// 32 random bytes, a share the size of a P-256 point, iterations within bounds.
struct Registration {
    crypto::Bytes dev_random;
    crypto::Bytes dev_salt;
    crypto::Bytes dev_share;
    int iterations = 0;
};
Registration read_register(std::string_view body);

// pake_share's answer: the device's confirmation and the session it grants.
// -2203 is Error(credentials).
struct Grant {
    crypto::Bytes dev_confirm;
    std::string stok;
    std::int64_t start_seq = 0; // within -2^31 .. 2^32-1
};
Grant read_share(std::string_view body);

// A /ds answer that is plain JSON with an error code instead of an encrypted body (how a device
// reports a session it no longer knows), or nothing when the body is not such an answer.
std::optional<envelope::Json> plain_error_answer(std::string_view body);

// The typed error of a login step's (or a /ds answer's) error code: -2101 locked (with the
// minutes of error_info.lockedMinute when given), -2203 credentials, -2201/-2202 naming what
// the device refused, else device_error.
Error login_error(int code, const envelope::Json& answer);

// The text of a lock-out: "... try again in N minutes", or without minutes when unknown (0).
std::string locked_text(int minutes);

} // namespace tapo::tpap
