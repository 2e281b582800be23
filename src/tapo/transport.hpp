#pragma once
// A transport knows bytes and sessions: it logs in to one device and carries envelopes.
#include "tapo/crypto.hpp"
#include "tapo/default_accounts.hpp"
#include "tapo/envelope.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tapo {

struct Endpoint {
    std::string host;
    std::uint16_t port = 80;
    std::chrono::milliseconds request_timeout{5000};
};

// Held in memory only; never logged or printed.
struct Credentials {
    std::string username;
    std::string password;
};

enum class TransportKind { klap, passthrough, tpap };

// What a session proved about the device's owner: the user's own account (KLAP with the
// account's digest, TPAP), only a default digest (blank or a default account: not set up with
// the user's account), or nothing (the legacy login trusts whoever answers).
enum class AccountProof { account, default_account, none };

class Transport {
public:
    virtual ~Transport() = default;
    virtual TransportKind kind() const = 0;
    // Meaningful once login() succeeded.
    virtual AccountProof proof() const { return AccountProof::account; }
    // Establishes a session (handshake, login).
    virtual boost::asio::awaitable<void> login() = 0;
    // Sends one envelope and returns the device's answer (error_code not yet checked). A session
    // the device declares over is renewed once and the request repeated.
    virtual boost::asio::awaitable<envelope::Json> send(envelope::Json request) = 0;
};

// default_accounts: what to try when the device's handshake proves another digest (none: no
// fallback).
std::unique_ptr<Transport>
make_klap_transport(Endpoint endpoint, std::shared_ptr<const Credentials> credentials,
                    std::shared_ptr<const DefaultAccounts> default_accounts = nullptr);
// rsa_key: the client's key pair for the handshake (generating one costs tens of ms); a fresh
// one is made when null. login_version: what the device announced; 2 sends the hashed
// password2 first, so the plain password goes out only if the device refuses that.
std::unique_ptr<Transport>
make_passthrough_transport(Endpoint endpoint, std::shared_ptr<const Credentials> credentials,
                           std::shared_ptr<const crypto::RsaKey> rsa_key = nullptr,
                           std::optional<int> login_version = std::nullopt);

// What a device says about its TPAP sign-in (the `tpap` object of its discovery answers).
struct TpapOffer {
    int tls = 0;             // 0 plain HTTP; 1 and 2 (HTTPS) are not supported
    std::uint16_t port = 80; // where its TPAP endpoints are
    std::vector<int> pake;   // passcode types: 2 the account password, 0 setup mode
    bool dac = false;        // holds an attestation certificate (not asked for)
    bool noc = false;
};

// The in-band discover's answer.
struct TpapDiscovery {
    bool tpap_preferred = false;
    std::optional<TpapOffer> tpap;
    std::string mac; // as the device writes it (12 hex digits), empty when absent
};

// Asks the device at `endpoint` whether it wants the TPAP sign-in (POST / with the login
// method's discover). Throws Error(device_error, code 1003) from firmware before TPAP,
// Error(locked) from a device locked after failed sign-ins, and the usual connection errors.
boost::asio::awaitable<TpapDiscovery> tpap_discover(Endpoint endpoint);

struct TpapOptions {
    // What the caller already knows from the device's discovery answer: login() then skips its
    // own discover. Absent: login() asks first.
    std::optional<TpapOffer> offer;
    // Tests replay a known exchange with these (32 bytes each); empty: fresh ones per login.
    crypto::Bytes user_random;
    crypto::Bytes x;
};

// The PAKE sign-in of newer firmware: the device proves it knows the account password's shadow
// without either side revealing it, then requests go AES-CCM-encrypted. A login the device
// rejects (wrong password, locked) is never repeated by the transport on its own.
std::unique_ptr<Transport> make_tpap_transport(Endpoint endpoint,
                                               std::shared_ptr<const Credentials> credentials,
                                               TpapOptions options = {});

} // namespace tapo
