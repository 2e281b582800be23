// KLAP: two handshakes prove that both sides know the account digest, then every request is
// AES-encrypted and signed with keys derived from both seeds.
#include "tapo/errors.hpp"
#include "tapo/http.hpp"
#include "tapo/klap_cipher.hpp"
#include "tapo/session_gate.hpp"
#include "tapo/transport.hpp"

#include <limits>
#include <mutex>
#include <optional>
#include <spdlog/spdlog.h>

namespace tapo {
namespace {

namespace asio = boost::asio;
using crypto::Bytes;

// The state of one login. The cipher is shared and const, so a copy of the session is cheap and
// still works after the stored one has been dropped.
struct KlapSession {
    std::shared_ptr<const klap::Cipher> cipher;
    std::string session_id;
    // The number used last, not the next one: next_request increments it before use.
    std::int32_t seq = 0;
};

// Handles one device's KLAP session. The gate lets one login or request run at a time, across its
// network waits; the mutex covers short reads and writes of session_ and proof_.
class KlapTransport final : public Transport {
public:
    KlapTransport(Endpoint endpoint, std::shared_ptr<const Credentials> credentials,
                  std::shared_ptr<const DefaultAccounts> default_accounts)
        : endpoint_(std::move(endpoint)), credentials_(std::move(credentials)),
          default_accounts_(std::move(default_accounts)) {}

    TransportKind kind() const override { return TransportKind::klap; }
    AccountProof proof() const override {
        // This getter does not pass the gate, so the mutex is what keeps it apart from a handshake
        // that is storing a new proof.
        std::lock_guard lock(mutex_);
        return proof_;
    }

    asio::awaitable<void> login() override {
        // The hold lives until the coroutine ends, so the gate reopens after an exception too.
        auto hold = co_await gate_.enter();
        co_await handshake();
    }

    // Logs in first when there is no session, then sends the request under the next sequence
    // number. A 403 on the first attempt leads to one retry with a new session; other failures go
    // to the caller as errors.
    asio::awaitable<envelope::Json> send(envelope::Json request) override {
        auto hold = co_await gate_.enter();
        // Serialized once, but encrypted again on a retry, because the new session has another key
        // and sequence number.
        const std::string text = request.dump();
        for (int attempt = 0;; ++attempt) {
            auto session = current();
            // Renew before the sequence number would wrap; devices' behaviour there is unknown.
            if (!session || session->seq == std::numeric_limits<std::int32_t>::max())
                co_await handshake();
            // session_ is set here: it was there already or the handshake has just stored it, and
            // the gate keeps other requests from dropping it in between.
            auto [cipher, session_id, seq] = next_request();
            http::Response answer = co_await post("/app/request?seq=" + std::to_string(seq),
                                                  cipher->encrypt(seq, text), session_id);
            if (answer.status == 403 && attempt == 0) {
                // The device ended the session (expiry or restart): one fresh login.
                drop_session();
                continue;
            }
            if (answer.status == 403)
                throw Error(Error::Kind::http_status,
                            "the device ended the session again right after a new login", 403);
            expect_ok(answer, "request");
            std::string plain;
            try {
                // Must use the number the request was sent with, since the IV for the answer is
                // built from it.
                plain = cipher->decrypt(seq, crypto::to_bytes(answer.body));
            } catch (const std::exception&) {
                // An answer that these keys cannot open casts doubt on the session, so the next
                // send starts with a handshake.
                drop_session();
                throw Error(Error::Kind::malformed, "the device's answer could not be decrypted");
            }
            // Parsed outside the try block: a decrypted text that fails to parse raises its own
            // error and leaves the session in place.
            co_return envelope::parse(plain);
        }
    }

private:
    std::optional<KlapSession> current() {
        std::lock_guard lock(mutex_);
        return session_;
    }

    void drop_session() {
        std::lock_guard lock(mutex_);
        session_.reset();
    }

    // Takes the next sequence number under the lock.
    KlapSession next_request() {
        std::lock_guard lock(mutex_);
        // Incremented before the copy is taken, so a session that starts at 41 sends its first
        // request as 42. The caller has to make sure that session_ is set and below the maximum.
        ++session_->seq;
        return *session_;
    }

    // The body is taken by reference. Callers may pass a temporary because they await the call in
    // the same expression, which keeps it alive until the answer is there.
    asio::awaitable<http::Response> post(std::string target, const Bytes& body,
                                         std::string session_id) {
        http::Request request{endpoint_.host, endpoint_.port, std::move(target),
                              crypto::to_string(body), std::move(session_id)};
        co_return co_await http::post(std::move(request), endpoint_.request_timeout);
    }

    void expect_ok(const http::Response& answer, const char* step) const {
        if (answer.status == 200)
            return;
        throw Error(Error::Kind::http_status,
                    "the device answered HTTP " + std::to_string(answer.status) + " to the " + step,
                    answer.status);
    }

    // Runs both handshake steps and stores the session at the end, so a failure on the way leaves
    // session_ and proof_ as they were. The caller must hold the gate.
    asio::awaitable<void> handshake() {
        const Bytes client_seed = crypto::random_bytes(klap::seed_size);
        http::Response first = co_await post("/app/handshake1", client_seed, {});
        // In this step no digest has been sent yet, so a 403 is reported as refused access. The
        // same status in the second step means that the login was not accepted.
        if (first.status == 403)
            throw Error(Error::Kind::access_denied,
                        "the device refuses local access; enable Third-Party Compatibility in "
                        "the Tapo app",
                        403);
        expect_ok(first, "handshake");
        const auto [device_seed, server_hash] = klap::read_handshake1(first.body);
        // Throws when no known digest fits, before the client sends a proof of its own.
        const auto [auth, proved] = matching_digest(client_seed, device_seed, server_hash);

        // The second step has to carry the session id from the first answer, which ties the two
        // requests together.
        http::Response second = co_await post(
            "/app/handshake2", klap::client_hash(client_seed, device_seed, auth), first.session_id);
        if (second.status == 403)
            throw Error(Error::Kind::credentials, "the device did not accept the login", 403);
        expect_ok(second, "handshake");

        KlapSession session;
        session.cipher = std::make_shared<const klap::Cipher>(client_seed, device_seed, auth);
        session.session_id = first.session_id;
        session.seq = session.cipher->initial_seq();
        // Locked after the last co_await, so the mutex is not held while the coroutine is
        // suspended.
        std::lock_guard lock(mutex_);
        session_ = std::move(session);
        proof_ = proved;
    }

    // The digest the device proved to know: the owner's, else a known default one.
    std::pair<Bytes, AccountProof> matching_digest(const Bytes& client_seed,
                                                   const Bytes& device_seed,
                                                   const Bytes& server_hash) const {
        auto proves = [&](const Bytes& auth) {
            // Recomputes the device's proof for one candidate digest and compares. Candidates are
            // tried locally, without another request to the device.
            return klap::server_hash(client_seed, device_seed, auth) == server_hash;
        };
        Bytes own = klap::auth_hash_v2(credentials_->username, credentials_->password);
        if (proves(own))
            return {own, AccountProof::account};
        if (default_accounts_) {
            // The first account that fits wins, so the order of the list matters if two of them
            // share a digest.
            for (const auto& account : *default_accounts_) {
                Bytes auth = klap::auth_hash_v2(account.username, account.password);
                if (proves(auth)) {
                    spdlog::warn("Device {} uses the default account \"{}\" instead of the "
                                 "configured one; continuing with it",
                                 endpoint_.host, account.name);
                    return {auth, AccountProof::default_account};
                }
            }
        }
        throw Error(Error::Kind::credentials, "wrong e-mail or password");
    }

    Endpoint endpoint_;
    std::shared_ptr<const Credentials> credentials_;
    std::shared_ptr<const DefaultAccounts> default_accounts_;
    // Held across network waits, which mutex_ must not be.
    SessionGate gate_;
    mutable std::mutex mutex_;
    std::optional<KlapSession> session_;
    AccountProof proof_ = AccountProof::account;
};

} // namespace

// Nothing is sent here: the first login or send does the handshake.
std::unique_ptr<Transport>
make_klap_transport(Endpoint endpoint, std::shared_ptr<const Credentials> credentials,
                    std::shared_ptr<const DefaultAccounts> default_accounts) {
    return std::make_unique<KlapTransport>(std::move(endpoint), std::move(credentials),
                                           std::move(default_accounts));
}

} // namespace tapo
