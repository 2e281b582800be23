#pragma once
#include <stdexcept>
#include <string>

namespace tapo {

// Every failure of the client is a tapo::Error; what() is a short readable text (the {e} the
// user sees). Cancellation by a caller's time limit is not an Error: it surfaces as the
// awaitable's own cancellation (boost::system::system_error with operation_aborted).
class Error : public std::runtime_error {
public:
    enum class Kind {
        connection,    // refused, unreachable, reset, closed early
        timeout,       // the client's own per-request limit
        http_status,   // an unexpected HTTP status (code() holds it)
        access_denied, // 403 on handshake1: local access disabled on the device
        credentials,   // wrong e-mail or password
        device_error,  // the device answered a non-zero error_code (code() holds it)
        malformed,     // an answer that breaks the protocol
        legacy_refused, // the address wants the legacy login, which the caller did not allow
        locked,        // too many failed logins; code() holds the minutes left when known, else 0
        setup_mode,    // the device is not set up yet (factory default, no owner)
    };
    Error(Kind kind, const std::string& text, int code = 0)
        : std::runtime_error(text), kind_(kind), code_(code) {}
    Kind kind() const { return kind_; }
    int code() const { return code_; }

private:
    Kind kind_;
    int code_;
};

} // namespace tapo
