// The Secret Service (GNOME Keyring, KWallet) through libsecret.
#include "config/credentials.hpp"

#include <chrono>
#include <condition_variable>
#include <libsecret/secret.h>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace lumora {
namespace {

// A locked keyring or a stuck service can make libsecret wait for a prompt; past this limit
// the call is cancelled so the caller never hangs.
constexpr auto call_limit = std::chrono::seconds(5);

const SecretSchema* lumora_schema() {
    static const SecretSchema schema = {"org.lumora.Account",
                                        SECRET_SCHEMA_NONE,
                                        {
                                            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SecretSchemaAttributeType(0)},
                                        },
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

constexpr const char* service_name = "lumora";

// Cancels a GCancellable when the call it guards outlives call_limit.
class Watchdog {
public:
    Watchdog() : cancellable_(g_cancellable_new()), thread_([this] { watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        thread_.join();
        g_object_unref(cancellable_);
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    bool fired() const {
        std::lock_guard lock(mutex_);
        return fired_;
    }

private:
    void watch() {
        std::unique_lock lock(mutex_);
        if (!wake_.wait_for(lock, call_limit, [this] { return done_; })) {
            fired_ = true;
            g_cancellable_cancel(cancellable_);
        }
    }

    GCancellable* cancellable_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    bool fired_ = false;
    std::thread thread_;
};

std::string take_message(GError* error, const Watchdog& watchdog) {
    std::string message = watchdog.fired() ? "the system keyring did not answer in time"
                          : error          ? error->message
                                           : "unknown error";
    if (error)
        g_error_free(error);
    return message;
}

class SecretServiceStore final : public CredentialStore {
public:
    void store(const std::string& account, const std::string& secret) override {
        Watchdog watchdog;
        GError* error = nullptr;
        const gboolean ok = secret_password_store_sync(
            lumora_schema(), SECRET_COLLECTION_DEFAULT, "Lumora Tapo account", secret.c_str(),
            watchdog.cancellable(), &error, "service", service_name, "account", account.c_str(),
            nullptr);
        if (!ok)
            throw std::runtime_error("Could not store the password in the system keyring: " +
                                     take_message(error, watchdog));
    }

    std::optional<std::string> lookup(const std::string& account) override {
        Watchdog watchdog;
        GError* error = nullptr;
        gchar* secret =
            secret_password_lookup_sync(lumora_schema(), watchdog.cancellable(), &error, "service",
                                        service_name, "account", account.c_str(), nullptr);
        if (error)
            g_error_free(error);
        if (!secret)
            return std::nullopt;
        std::string result(secret);
        secret_password_free(secret); // wipes the copy libsecret held
        return result;
    }

    void remove(const std::string& account) override {
        Watchdog watchdog;
        GError* error = nullptr;
        secret_password_clear_sync(lumora_schema(), watchdog.cancellable(), &error, "service",
                                   service_name, "account", account.c_str(), nullptr);
        if (error)
            g_error_free(error);
    }
};

} // namespace

std::shared_ptr<CredentialStore> system_credential_store() {
    static const auto store = std::make_shared<SecretServiceStore>();
    return store;
}

} // namespace lumora
