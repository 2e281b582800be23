// Secure passthrough, the transport of older firmware: an RSA handshake hands over an AES key,
// login_device yields a token, and every envelope travels AES-encrypted inside a JSON wrapper.
#include "tapo/crypto.hpp"
#include "tapo/errors.hpp"
#include "tapo/http.hpp"
#include "tapo/passthrough_answer.hpp"
#include "tapo/session_gate.hpp"
#include "tapo/transport.hpp"

#include <array>
#include <mutex>
#include <optional>

namespace tapo {
namespace {

namespace asio = boost::asio;
using crypto::Bytes;
using envelope::Json;

// What one handshake and login yield. Key and IV stay the same for all envelopes of the session,
// so there is no counter to keep here, and the token stays empty until login_device has answered.
struct PassthroughSession {
    Bytes key;
    Bytes iv;
    std::string session_id;
    std::string token;
};

// The first two codes make send log in again once. The third makes handshake_and_login try the
// other login version.
constexpr int session_timeout = 9999;
constexpr int device_busy = -1301;
constexpr int login_refused = -1501;

std::string b64(std::string_view text) {
    return crypto::base64_encode(crypto::to_bytes(text));
}
// Yields the hash as hexadecimal text, 40 characters, not as 20 raw bytes; the login fields encode
// that text in base64.
std::string sha1_hex(std::string_view text) {
    return crypto::to_hex(crypto::sha1(crypto::to_bytes(text)));
}

// Handles one device's passthrough session. The gate lets one login or request run at a time, and
// the mutex guards session_ for the moments in which it is copied, replaced or dropped.
class PassthroughTransport final : public Transport {
public:
    PassthroughTransport(Endpoint endpoint, std::shared_ptr<const Credentials> credentials,
                         std::shared_ptr<const crypto::RsaKey> rsa_key,
                         std::optional<int> login_version)
        : endpoint_(std::move(endpoint)), credentials_(std::move(credentials)),
          terminal_uuid_(envelope::new_terminal_uuid()), rsa_(std::move(rsa_key)),
          login_version_(login_version) {
        // Without a key from the caller, each transport generates its own. The size is tied to
        // open_passthrough_key, which accepts a wrapped key of exactly 128 bytes: a 2048-bit key
        // would produce 256 and be rejected.
        if (!rsa_)
            rsa_ = std::make_shared<const crypto::RsaKey>(crypto::RsaKey::generate(1024));
    }

    TransportKind kind() const override { return TransportKind::passthrough; }
    // login_device hands the password to whoever answered; the device proves nothing.
    AccountProof proof() const override { return AccountProof::none; }

    asio::awaitable<void> login() override {
        // Held until the coroutine ends, by return or by exception, so a login cannot run in the
        // middle of another request.
        auto hold = co_await gate_.enter();
        co_await handshake_and_login();
    }

    // Logs in when there is no session, sends the envelope and hands back the answer, including
    // one with an error code: here the caller has to look at the code.
    asio::awaitable<Json> send(Json request) override {
        auto hold = co_await gate_.enter();
        const std::string text = request.dump();
        for (int attempt = 0;; ++attempt) {
            auto session = current();
            if (!session) {
                co_await handshake_and_login();
                // handshake_and_login returns nothing but stores the session or throws, so the
                // copy has to be fetched again before it is dereferenced.
                session = current();
            }
            Json answer = co_await exchange(*session, text, "/app?token=" + session->token);
            // The code may come from the inner or the outer answer, since exchange returns either.
            int code = envelope::error_code_of(answer);
            // Just the first attempt is repeated. If the new session meets the same code, that
            // answer goes back to the caller, so the loop ends after two rounds.
            if ((code == session_timeout || code == device_busy) && attempt == 0) {
                // The device ended the session: one fresh login, then the request again.
                drop_session();
                continue;
            }
            co_return answer;
        }
    }

private:
    std::optional<PassthroughSession> current() {
        std::lock_guard lock(mutex_);
        return session_;
    }
    void drop_session() {
        std::lock_guard lock(mutex_);
        session_.reset();
    }

    // Sends one body and turns any status but 200 into an error. A session that has ended is
    // recognised by the code inside a 200 answer, so statuses are not retried here.
    asio::awaitable<http::Response> post(const std::string& target, std::string body,
                                         std::string session_id) {
        http::Request request{endpoint_.host,  endpoint_.port,        target,
                              std::move(body), std::move(session_id), "application/json"};
        http::Response answer = co_await http::post(std::move(request), endpoint_.request_timeout);
        if (answer.status != 200)
            throw Error(Error::Kind::http_status,
                        "the device answered HTTP " + std::to_string(answer.status), answer.status);
        co_return answer;
    }

    // One encrypted envelope; returns the inner answer, or the outer one when it carries the
    // error (the session is gone before anything could be decrypted).
    asio::awaitable<Json> exchange(const PassthroughSession& s, const std::string& inner,
                                   const std::string& target) {
        // Base64 needs no escaping, so the wrapper is written as it stands.
        std::string outer = R"({"method":"securePassthrough","params":{"request":")" +
                            crypto::base64_encode(
                                crypto::aes128_cbc_encrypt(s.key, s.iv, crypto::to_bytes(inner))) +
                            R"("}})";
        http::Response answer = co_await post(target, std::move(outer), s.session_id);
        // The answer is opened with the same key and IV that encrypted the request.
        co_return open_passthrough_answer(answer.body, s.key, s.iv);
    }

    // Sends the public RSA key and receives the AES key and IV wrapped with it. The returned
    // session has no token yet and is not stored, so it serves just the login that follows.
    asio::awaitable<PassthroughSession> handshake() {
        const crypto::RsaKey& rsa = *rsa_;
        Json body = Json::object();
        body["method"] = "handshake";
        body["params"] = Json::object();
        body["params"]["key"] = rsa.public_pem();
        // The session id is empty because the device assigns one in its answer.
        http::Response answer = co_await post("/app", body.dump(), {});
        PassthroughSession s;
        s.session_id = std::move(answer.session_id);
        // 1003 here: the device speaks KLAP
        auto [key, iv] = open_passthrough_key(answer.body, rsa);
        s.key = std::move(key);
        s.iv = std::move(iv);
        co_return s;
    }

    // Login version 1 first and version 2 (hashed password) when the device refuses it; the
    // other way round where the device announced version 2.
    asio::awaitable<void> handshake_and_login() {
        const Credentials& c = *credentials_;
        // With version 2 announced the order is 2, 1. With version 1 or none it is 1, 2, because
        // an empty optional does not compare equal to 2.
        const std::array<int, 2> order = login_version_ == 2 ? std::array{2, 1} : std::array{1, 2};
        for (int version : order) {
            PassthroughSession s = co_await handshake();
            Json params = Json::object();
            // Both versions send the user name in this hashed form. They differ in the password:
            // version 1 sends its base64 under "password", version 2 the base64 of its SHA-1 hex
            // under "password2".
            params["username"] = b64(sha1_hex(c.username));
            if (version == 1)
                params["password"] = b64(c.password);
            else
                params["password2"] = b64(sha1_hex(c.password));
            Json request =
                envelope::make_request("login_device", std::move(params), terminal_uuid_);
            // The token is what this request asks for, so the target carries none.
            Json answer = co_await exchange(s, request.dump(), "/app");
            int code = envelope::error_code_of(answer);
            if (code == login_refused)
                continue; // a new handshake is needed after a refusal
            // Throws for any other error code. Only a refused login moves on to the next version,
            // so a different failure is not reported as a wrong password.
            Json result = envelope::result_of(answer);
            auto token = result.find("token");
            // An empty token counts as missing, as send would otherwise build its target from it.
            if (token == result.end() || !token->is_string() || token->get<std::string>().empty())
                throw Error(Error::Kind::malformed, "the device's login answer has no token");
            s.token = token->get<std::string>();
            // Stored only once the token is there, so send does not find a half-finished session.
            // The lock comes after the last co_await and is not held while suspended.
            std::lock_guard lock(mutex_);
            session_ = std::move(s);
            co_return;
        }
        // Reached when both versions were refused, each after a handshake of its own.
        throw Error(Error::Kind::credentials, "wrong e-mail or password");
    }

    Endpoint endpoint_;
    std::shared_ptr<const Credentials> credentials_;
    std::string terminal_uuid_;
    // Shared and const, so one generated key can serve several transports. It is set after
    // construction in any case, which handshake relies on.
    std::shared_ptr<const crypto::RsaKey> rsa_;
    std::optional<int> login_version_;
    // Waits without blocking a thread and may be held across network calls, unlike mutex_.
    SessionGate gate_;
    std::mutex mutex_;
    std::optional<PassthroughSession> session_;
};

} // namespace

// Sends nothing, but without an RSA key the constructor generates one, which takes noticeable
// time.
std::unique_ptr<Transport>
make_passthrough_transport(Endpoint endpoint, std::shared_ptr<const Credentials> credentials,
                           std::shared_ptr<const crypto::RsaKey> rsa_key,
                           std::optional<int> login_version) {
    return std::make_unique<PassthroughTransport>(std::move(endpoint), std::move(credentials),
                                                  std::move(rsa_key), login_version);
}

} // namespace tapo
