#pragma once
// A transport knows bytes and sessions: it logs in to one device and carries envelopes.
#include "tapo/crypto.hpp"
#include "tapo/default_accounts.hpp"
#include "tapo/envelope.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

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
// one is made when null.
std::unique_ptr<Transport>
make_passthrough_transport(Endpoint endpoint, std::shared_ptr<const Credentials> credentials,
                           std::shared_ptr<const crypto::RsaKey> rsa_key = nullptr);

} // namespace tapo
