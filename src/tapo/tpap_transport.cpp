// TPAP: a SPAKE2+ sign-in proves that both sides know the account password's shadow without
// revealing it, then every request travels AES-128-CCM-encrypted under the session's token.
#include "tapo/errors.hpp"
#include "tapo/http.hpp"
#include "tapo/session_gate.hpp"
#include "tapo/tpap_answer.hpp"
#include "tapo/tpap_crypto.hpp"
#include "tapo/transport.hpp"

#include <chrono>
#include <limits>
#include <optional>
#include <spdlog/spdlog.h>

namespace tapo {
namespace {

namespace asio = boost::asio;
using crypto::Bytes;
using envelope::Json;

// Session codes after which a device wants a new sign-in: session invalid, session expired,
// nonce refused.
bool session_over(int code) {
    return code == -2402 || code == -40401 || code == -40413;
}

// Built outside any coroutine: g++ 12 miscompiles braced JSON inside one.
std::string login_body(Json params) {
    Json body = Json::object();
    body["method"] = "login";
    body["params"] = std::move(params);
    return body.dump();
}

Json discover_params() {
    Json p = Json::object();
    p["sub_method"] = "discover";
    return p;
}

Json register_params(const Bytes& user_random) {
    Json p = Json::object();
    p["sub_method"] = "pake_register";
    // The device's local account is always "admin"; the e-mail plays no part in this sign-in.
    p["username"] = crypto::to_hex(crypto::md5(crypto::to_bytes("admin")));
    p["user_random"] = crypto::base64_encode(user_random);
    p["cipher_suites"] = Json::array({1});
    p["encryption"] = Json::array({"aes_128_ccm"});
    p["passcode_type"] = "userpw";
    return p;
}

Json share_params(const Bytes& user_share, const Bytes& user_confirm) {
    Json p = Json::object();
    p["sub_method"] = "pake_share";
    p["user_share"] = crypto::base64_encode(user_share);
    p["user_confirm"] = crypto::base64_encode(user_confirm);
    return p;
}

std::string http_status_text(int status, const char* step) {
    return "the device answered HTTP " + std::to_string(status) + " to the " + step;
}

// One login step: POST / with JSON; the answer's body when the device answered 200.
asio::awaitable<std::string> login_step(const Endpoint& endpoint, std::string body,
                                        const char* step) {
    http::Request request{endpoint.host,     endpoint.port, "/", std::move(body), {},
                          "application/json"};
    http::Response answer = co_await http::post(std::move(request), endpoint.request_timeout);
    if (answer.status != 200)
        throw Error(Error::Kind::http_status, http_status_text(answer.status, step), answer.status);
    co_return std::move(answer.body);
}

struct TpapSession {
    std::shared_ptr<const tpap::SessionCipher> cipher;
    std::string target; // /stok=<stok>/ds
    std::int64_t next_seq = 0;
    std::int64_t last_seq = 0; // the last number this session may use before it would wrap
};

// How a /ds exchange went wrong in a way a new session may cure.
struct Lost {
    Error error;
};

class TpapTransport final : public Transport {
public:
    TpapTransport(Endpoint endpoint, std::shared_ptr<const Credentials> credentials,
                  TpapOptions options)
        : endpoint_(std::move(endpoint)), credentials_(std::move(credentials)),
          options_(std::move(options)) {}

    TransportKind kind() const override { return TransportKind::tpap; }

    // An explicit sign-in; only a lock-out whose end is known still holds it back.
    asio::awaitable<void> login() override {
        auto hold = co_await gate_.enter();
        if (locked_until_ && std::chrono::steady_clock::now() < *locked_until_)
            throw locked_error();
        co_await sign_in();
    }

    asio::awaitable<Json> send(Json request) override {
        auto hold = co_await gate_.enter();
        const std::string text = request.dump();
        for (int attempt = 0;; ++attempt) {
            if (!session_ || session_->next_seq > session_->last_seq) {
                // A rejected sign-in is never repeated on the transport's own account.
                if (refusal_)
                    throw *refusal_;
                co_await sign_in();
            }
            std::optional<Error> lost;
            try {
                co_return co_await exchange(text, attempt > 0);
            } catch (const Lost& l) {
                lost = l.error;
            }
            session_.reset();
            if (attempt > 0)
                throw *lost;
            spdlog::debug("TPAP session with {} is over ({}); signing in again", endpoint_.host,
                          lost->what());
        }
    }

private:
    // One request on the current session. Throws Lost for what a new session may cure (when
    // `last_try`, the encrypted error answer is handed back as it is instead).
    asio::awaitable<Json> exchange(const std::string& text, bool last_try) {
        TpapSession& s = *session_;
        const auto seq = static_cast<std::uint32_t>(s.next_seq++);
        const auto cipher = s.cipher;
        http::Request request{endpoint_.host,
                              endpoint_.port,
                              s.target,
                              crypto::to_string(cipher->seal(seq, text)),
                              {},
                              "application/octet-stream"};
        http::Response answer = co_await http::post(std::move(request), endpoint_.request_timeout);
        if (answer.status != 200)
            throw Lost{Error(Error::Kind::http_status, http_status_text(answer.status, "request"),
                             answer.status)};
        std::optional<tpap::SessionCipher::Opened> opened;
        try {
            opened = cipher->open(crypto::to_bytes(answer.body));
        } catch (const Error&) {
            // Decrypt first: a valid body may itself start with '{'.
            auto plain = tpap::plain_error_answer(answer.body);
            if (!plain) {
                session_.reset();
                throw Error(Error::Kind::malformed, "the device's answer could not be decrypted");
            }
            const int code = envelope::error_code_of(*plain);
            if (code == -2101) {
                session_.reset();
                throw remember(tpap::login_error(code, *plain));
            }
            throw Lost{Error(Error::Kind::device_error, envelope::error_text(code), code)};
        }
        if (opened->seq != seq)
            spdlog::debug("TPAP device {} answered request {} under number {}", endpoint_.host, seq,
                          opened->seq);
        Json envelope = envelope::parse(opened->plain);
        const int code = envelope::error_code_of(envelope);
        if (code == -2101) {
            session_.reset();
            throw remember(tpap::login_error(code, envelope));
        }
        if (session_over(code) && !last_try)
            throw Lost{Error(Error::Kind::device_error, envelope::error_text(code), code)};
        co_return envelope;
    }

    // Remembers a rejected sign-in (wrong password, lock-out) so that it is not repeated.
    asio::awaitable<void> sign_in() {
        session_.reset();
        std::optional<Error> refused;
        try {
            co_await sign_in_steps();
            co_return;
        } catch (const Error& e) {
            if (e.kind() != Error::Kind::credentials && e.kind() != Error::Kind::locked)
                throw;
            refused = e;
        }
        throw remember(*refused);
    }

    asio::awaitable<void> sign_in_steps() {
        TpapOffer offer;
        if (options_.offer) {
            offer = *options_.offer;
        } else {
            TpapDiscovery found = co_await tpap_discover(endpoint_);
            if (!found.tpap)
                throw Error(Error::Kind::device_error, "the device does not offer the TPAP sign-in",
                            1003);
            offer = *found.tpap;
        }
        tpap::check_offer(offer);

        const Bytes user_random = options_.user_random.empty()
                                      ? crypto::random_bytes(tpap::random_size)
                                      : options_.user_random;
        const tpap::Registration reg = tpap::read_register(co_await login_step(
            endpoint_, login_body(register_params(user_random)), "registration"));

        const tpap::Prover prover(
            tpap::context(user_random, reg.dev_random),
            tpap::derive_scalars(tpap::password_shadow(credentials_->password), reg.dev_salt,
                                 reg.iterations),
            options_.x);
        const tpap::Agreement agreement = prover.finish(reg.dev_share);

        std::string body = login_body(share_params(prover.share(), agreement.own_confirm));
        const tpap::Grant grant =
            tpap::read_share(co_await login_step(endpoint_, std::move(body), "sign-in"));
        if (!agreement.peer_confirms(grant.dev_confirm))
            throw Error(Error::Kind::malformed,
                        "the device could not prove that it knows the account's password");

        TpapSession session;
        session.cipher = std::make_shared<const tpap::SessionCipher>(agreement.k_shared);
        session.target = "/stok=" + grant.stok + "/ds";
        session.next_seq = grant.start_seq;
        // Where the device keeps the number signed, it wraps after 2^31-1; a number above that
        // can only come from a device that keeps it unsigned.
        session.last_seq = grant.start_seq <= std::numeric_limits<std::int32_t>::max()
                               ? std::numeric_limits<std::int32_t>::max()
                               : std::numeric_limits<std::uint32_t>::max();
        session_ = std::move(session);
        refusal_.reset();
        locked_until_.reset();
    }

    const Error& remember(const Error& refused) {
        refusal_ = refused;
        if (refused.kind() == Error::Kind::locked && refused.code() > 0)
            locked_until_ = std::chrono::steady_clock::now() + std::chrono::minutes(refused.code());
        return *refusal_;
    }

    Error locked_error() const {
        using namespace std::chrono;
        const auto left = *locked_until_ - steady_clock::now();
        const int minutes = static_cast<int>(ceil<std::chrono::minutes>(left).count());
        return Error(Error::Kind::locked, tpap::locked_text(minutes), minutes);
    }

    Endpoint endpoint_;
    std::shared_ptr<const Credentials> credentials_;
    TpapOptions options_;
    SessionGate gate_;
    // Touched only while the gate is held.
    std::optional<TpapSession> session_;
    std::optional<Error> refusal_;
    std::optional<std::chrono::steady_clock::time_point> locked_until_;
};

} // namespace

asio::awaitable<TpapDiscovery> tpap_discover(Endpoint endpoint) {
    const std::string body =
        co_await login_step(endpoint, login_body(discover_params()), "discover");
    co_return tpap::read_discover(body);
}

std::unique_ptr<Transport> make_tpap_transport(Endpoint endpoint,
                                               std::shared_ptr<const Credentials> credentials,
                                               TpapOptions options) {
    return std::make_unique<TpapTransport>(std::move(endpoint), std::move(credentials),
                                           std::move(options));
}

} // namespace tapo
