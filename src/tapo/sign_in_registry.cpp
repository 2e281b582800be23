/*
 * Shares one login per device and account among callers, and remembers refusals so that a device
 * is not asked again needlessly. sign_in decides whether to reuse a session, refuse or log in,
 * waits at the device's gate and decides again before it runs the caller's login. The new
 * transport is wrapped in a SharedSession, which reports later rejections back to the registry.
 * Registry and sessions refer to each other weakly, so the callers' handles keep a session alive.
 * The registry's mutex may be held while a session's is taken, but not the other way round.
 */
#include "tapo/sign_in_registry.hpp"

#include "tapo/crypto.hpp"
#include "tapo/session_gate.hpp"
#include "tapo/tpap_answer.hpp"

#include <algorithm>
#include <spdlog/spdlog.h>

namespace tapo {

namespace asio = boost::asio;

CredentialFingerprint fingerprint_of(const Credentials& credentials,
                                     const DefaultAccounts& fallbacks) {
    // Each part with its length first, so that no two lists of parts read the same.
    std::string parts;
    // "ab" and "c" give "2:ab1:c", while "a" and "bc" give "1:a2:bc". Without the lengths both
    // would read "abc" and share a fingerprint.
    const auto add = [&parts](const std::string& part) {
        parts += std::to_string(part.size()) + ":" + part;
    };
    add(credentials.username);
    add(credentials.password);
    for (const DefaultAccount& account : fallbacks) {
        add(account.username);
        add(account.password);
    }
    const crypto::Bytes digest = crypto::sha256(crypto::to_bytes(parts));
    CredentialFingerprint fingerprint{};
    // Keeps the leading bytes of the digest, so the fingerprint type must not be longer than the
    // 32 bytes of SHA-256.
    std::copy_n(digest.begin(), fingerprint.size(), fingerprint.begin());
    return fingerprint;
}

// Tells refusals, which asking again would not change by itself, from passing trouble such as a
// malformed answer. Only the former are remembered.
bool is_rejection(const Error& error) {
    switch (error.kind()) {
    case Error::Kind::credentials:
    case Error::Kind::access_denied:
    case Error::Kind::setup_mode:
    case Error::Kind::locked:
        return true;
    default:
        return false;
    }
}

// A session shared by every handle of one device and account. A rejection met while the
// transport renewed its session ends it for everyone, without asking the device again; a
// session that failed otherwise is not handed to new callers (they log in afresh).
class SignInRegistry::SharedSession final : public Transport {
public:
    SharedSession(std::weak_ptr<SignInRegistry> registry, DeviceAddress device,
                  CredentialFingerprint credentials, std::shared_ptr<Transport> inner)
        : registry_(std::move(registry)), device_(std::move(device)), credentials_(credentials),
          inner_(std::move(inner)) {}

    TransportKind kind() const override { return inner_->kind(); }
    AccountProof proof() const override { return inner_->proof(); }

    asio::awaitable<void> login() override {
        refuse_if_rejected();
        try {
            co_await inner_->login();
        } catch (const Error& e) {
            note(e);
            throw;
        }
    }

    asio::awaitable<envelope::Json> send(envelope::Json request) override {
        refuse_if_rejected();
        try {
            co_return co_await inner_->send(std::move(request));
        } catch (const Error& e) {
            // Takes note of the error and passes it on unchanged; the caller of this request still
            // sees the failure.
            note(e);
            throw;
        }
    }

    // Called by decide with the registry's mutex held, so nothing here may call back into the
    // registry.
    bool usable() const {
        std::lock_guard lock(mutex_);
        return !stale_ && !rejected_;
    }

private:
    void refuse_if_rejected() {
        std::optional<Error> rejected;
        {
            std::lock_guard lock(mutex_);
            // Copied out so that the registry is asked below without this mutex. decide locks the
            // registry first and the session second, and the opposite order here could deadlock.
            rejected = rejected_;
        }
        if (!rejected)
            return;
        if (rejected->kind() == Error::Kind::locked) {
            // Left alone until the lock-out ends; then the transport may log in again.
            auto registry = registry_.lock();
            // The registry computes the refusal anew with the minutes that are left now. Without a
            // registry or a remaining lock-out the result is empty and the request may go ahead.
            auto still = registry ? registry->lock_refusal(device_) : std::nullopt;
            if (still)
                throw *still;
            std::lock_guard lock(mutex_);
            // stale_ stays set: existing handles may go on with this transport, but new callers
            // still get a session of their own.
            rejected_.reset();
            return;
        }
        throw *rejected;
    }

    void note(const Error& e) {
        if (is_rejection(e)) {
            {
                std::lock_guard lock(mutex_);
                rejected_ = e;
                stale_ = true;
            }
            // Comes after the block above has released mutex_, because record takes the registry's
            // mutex.
            if (auto registry = registry_.lock())
                registry->record(device_, credentials_, e);
            return;
        }
        // A device_error is the device's reply to one request and says nothing against the
        // session. Other failures, such as an undecryptable answer, keep it from being handed out
        // again.
        if (e.kind() != Error::Kind::device_error) {
            std::lock_guard lock(mutex_);
            stale_ = true;
        }
    }

    std::weak_ptr<SignInRegistry> registry_;
    DeviceAddress device_;
    CredentialFingerprint credentials_;
    std::shared_ptr<Transport> inner_;
    mutable std::mutex mutex_;
    // Set once and not cleared, whereas rejected_ is reset when a lock-out has ended.
    bool stale_ = false;
    std::optional<Error> rejected_;
};

SignInRegistry::SignInRegistry() = default;

SignInRegistry::SignInRegistry(Settings settings) : settings_(std::move(settings)) {}

SignInRegistry::~SignInRegistry() = default;

std::shared_ptr<SignInRegistry> SignInRegistry::process_wide() {
    // Never destroyed: threads that outlive main may still sign in while the program exits.
    static auto* const registry =
        new std::shared_ptr<SignInRegistry>(std::make_shared<SignInRegistry>());
    return *registry;
}

// A clock from the settings takes precedence, so lock-outs can run out without real waiting.
SignInRegistry::Clock::time_point SignInRegistry::now() const {
    return settings_.now ? settings_.now() : Clock::now();
}

Error SignInRegistry::locked_error(Clock::time_point until) const {
    // Rounded up, so 61 seconds are shown as 2 minutes, and never below 1. The number also travels
    // as the error's code, from which record_locked can read it back.
    const auto left = std::chrono::ceil<std::chrono::minutes>(until - now());
    const int minutes = static_cast<int>(std::max<std::chrono::minutes::rep>(left.count(), 1));
    return Error(Error::Kind::locked, tpap::locked_text(minutes), minutes);
}

// The caller must hold mutex_. A lock-out can be extended but not shortened: with 10 minutes left,
// a report of 5 changes nothing. A code of zero or less falls back to the configured duration.
void SignInRegistry::record_locked(PerDevice& state, const Error& error) {
    const auto lasts =
        error.code() > 0 ? std::chrono::minutes(error.code()) : settings_.unknown_lock_out;
    const auto until = now() + lasts;
    if (!state.locked_until || *state.locked_until < until)
        state.locked_until = until;
}

// Takes mutex_ itself, so it must not be called with it held. A lock-out that has run out is
// cleared on the way.
std::optional<Error> SignInRegistry::lock_refusal(const DeviceAddress& device) {
    std::lock_guard lock(mutex_);
    auto found = devices_.find(device);
    if (found == devices_.end() || !found->second.locked_until)
        return std::nullopt;
    if (now() >= *found->second.locked_until) {
        found->second.locked_until.reset();
        return std::nullopt;
    }
    return locked_error(*found->second.locked_until);
}

SignInRegistry::Decision SignInRegistry::decide(const DeviceAddress& device,
                                                const CredentialFingerprint& credentials,
                                                const SignInRequest& request,
                                                Clock::time_point asked_at) {
    // A lock-out comes before everything else and applies to the device, whichever account is
    // used. It is checked before this function locks, because the mutex is not recursive.
    if (auto locked = lock_refusal(device))
        return Decision{Verdict::refuse, nullptr, std::move(locked)};
    std::lock_guard lock(mutex_);
    PerCredentials& account = devices_[device].accounts[credentials];
    // The weak reference is empty once the last handle is gone; a new login follows then, unless a
    // rejection is on record.
    if (auto session = account.session.lock(); session && session->usable())
        return Decision{Verdict::reuse, std::move(session), std::nullopt};
    if (account.rejection) {
        // A refusal at 10:00 does not stop a user who asks at 10:01. If two ask at 10:01 and the
        // first is refused at 10:02, the second, waiting at the gate, takes that refusal instead
        // of asking the device again.
        const bool asked_since = request.user_asked && account.rejection->at < asked_at;
        if (!asked_since)
            return Decision{Verdict::refuse, nullptr, account.rejection->error};
    }
    // Neither reuse nor refuse, so sign_in goes on to the login.
    return Decision{};
}

// Returned as a shared pointer so that the gate outlives its map entry: forget may erase the
// device while a login still holds it.
std::shared_ptr<SessionGate> SignInRegistry::gate_of(const DeviceAddress& device) {
    std::lock_guard lock(mutex_);
    auto& gate = devices_[device].login_gate;
    if (!gate)
        gate = std::make_shared<SessionGate>();
    return gate;
}

// Wraps a fresh login and records it for later callers. Success clears the account's old
// rejection, and weak_from_this needs the registry to be owned by a shared_ptr.
std::shared_ptr<Transport> SignInRegistry::keep(const DeviceAddress& device,
                                                const CredentialFingerprint& credentials,
                                                std::shared_ptr<Transport> transport) {
    auto session = std::make_shared<SharedSession>(weak_from_this(), device, credentials,
                                                   std::move(transport));
    std::lock_guard lock(mutex_);
    PerCredentials& account = devices_[device].accounts[credentials];
    account.rejection.reset();
    account.session = session;
    return session;
}

// The arguments are taken by value because the coroutine outlives the call expression's references
// while it waits.
asio::awaitable<std::shared_ptr<Transport>>
SignInRegistry::sign_in(DeviceAddress device, CredentialFingerprint credentials,
                        SignInRequest request, Login login) {
    // Fixed before any waiting, so that a refusal which arrives while this caller is at the gate
    // counts as later than its question.
    const auto asked_at = request.asked_at.value_or(now());
    auto before = decide(device, credentials, request, asked_at);
    if (before.verdict == Verdict::reuse)
        co_return before.session;
    if (before.verdict == Verdict::refuse)
        throw *before.refusal;

    // One login in flight per device: the others wait here and then take its outcome.
    auto gate = gate_of(device);
    auto hold = co_await gate->enter();
    // Whoever held the gate before may have logged in or been refused meanwhile, so the first
    // decision no longer counts.
    auto after = decide(device, credentials, request, asked_at);
    if (after.verdict == Verdict::reuse)
        co_return after.session;
    if (after.verdict == Verdict::refuse)
        throw *after.refusal;

    std::shared_ptr<Transport> transport;
    try {
        transport = co_await login();
    } catch (const Error& e) {
        // Other errors are not recorded, so the next caller at the gate tries a login of its own.
        if (is_rejection(e)) {
            record(device, credentials, e);
            spdlog::warn("Sign-in to {} refused ({}); not asked again until the user asks",
                         device.host, e.what());
        }
        throw;
    }
    co_return keep(device, credentials, std::move(transport));
}

// A lock-out is stored for the whole device, other rejections just for the fingerprint that met
// them, so another account can still be tried.
void SignInRegistry::record(const DeviceAddress& device, const CredentialFingerprint& credentials,
                            const Error& rejection) {
    std::lock_guard lock(mutex_);
    PerDevice& state = devices_[device];
    if (rejection.kind() == Error::Kind::locked) {
        record_locked(state, rejection);
        return;
    }
    state.accounts[credentials].rejection = Rejection{rejection, now()};
}

// Erases the accounts' rejections and the lock-out along with the session references. Handles that
// callers already have keep their sessions.
void SignInRegistry::forget(const DeviceAddress& device) {
    std::lock_guard lock(mutex_);
    devices_.erase(device);
}

void SignInRegistry::forget_all() {
    std::lock_guard lock(mutex_);
    devices_.clear();
}

} // namespace tapo
