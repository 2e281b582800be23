// The Secret Service (GNOME Keyring, KWallet) through libsecret.
#include "config/credentials.hpp"

#include <chrono>
#include <condition_variable>
#include <libsecret/secret.h>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace lumora {
namespace {

using Kind = CredentialStoreError::Kind;

// A service that does not answer a plain call within this limit is stuck; the call is cancelled
// so the caller never hangs.
constexpr auto answer_limit = std::chrono::seconds(5);
// An unlock prompt waits for the user, who may have stepped away; this only keeps a prompt
// nobody answers from holding the caller for ever.
constexpr auto prompt_limit = std::chrono::minutes(3);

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

// Cancels a GCancellable when the call it guards outlives its limit.
class Watchdog {
public:
    explicit Watchdog(std::chrono::milliseconds limit)
        : limit_(limit), cancellable_(g_cancellable_new()), thread_([this] { watch(); }) {}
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
        if (!wake_.wait_for(lock, limit_, [this] { return done_; })) {
            fired_ = true;
            g_cancellable_cancel(cancellable_);
        }
    }

    std::chrono::milliseconds limit_;
    GCancellable* cancellable_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    bool fired_ = false;
    std::thread thread_;
};

// The GError a call fills in, freed with it.
class ErrorSlot {
public:
    ErrorSlot() = default;
    ~ErrorSlot() {
        if (error_)
            g_error_free(error_);
    }
    ErrorSlot(const ErrorSlot&) = delete;
    ErrorSlot& operator=(const ErrorSlot&) = delete;
    GError** out() { return &error_; }
    const GError* get() const { return error_; }
    std::string message() const { return error_ ? error_->message : "unknown error"; }

private:
    GError* error_ = nullptr;
};

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

// What the call was doing when it failed decides what a failure means.
enum class Step {
    bus,     // reaching the session bus
    service, // a plain call to the keyring service
    prompt,  // waiting for the user at an unlock prompt
};

// The keyring's owner left the bus, or never was there.
bool service_gone(const GError* error) {
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FAILED:
            return true;
        default:
            break;
        }
    }
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_BROKEN_PIPE) ||
           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED);
}

CredentialStoreError failure(Step step, const ErrorSlot& error, const Watchdog& watchdog) {
    if (watchdog.fired()) {
        return step == Step::prompt
                   ? CredentialStoreError(Kind::locked,
                                          "the keyring is locked (its unlock prompt was not "
                                          "answered)")
                   : CredentialStoreError(Kind::not_answering,
                                          "the keyring service did not answer in time");
    }
    const GError* e = error.get();
    if (step == Step::bus)
        return {Kind::no_session, "no D-Bus session bus (" + error.message() + ")"};
    if (e && service_gone(e))
        return {Kind::not_running, "the keyring service is not running (" + error.message() + ")"};
    if (e && g_error_matches(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED))
        return {Kind::locked, "the keyring is locked (" + error.message() + ")"};
    if (step == Step::prompt)
        return {Kind::locked,
                "the keyring is locked (its unlock prompt failed: " + error.message() + ")"};
    return {Kind::failed, error.message()};
}

// The shared service object; libsecret keeps one per process.
GPtr<SecretService> connect_service() {
    Watchdog watchdog(answer_limit);
    ErrorSlot error;
    // Asked for first so that a missing bus is told apart from a missing keyring.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, watchdog.cancellable(), error.out());
    if (!bus)
        throw failure(Step::bus, error, watchdog);
    g_object_unref(bus);
    SecretService* service =
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, watchdog.cancellable(), error.out());
    if (!service)
        throw failure(Step::service, error, watchdog);
    return GPtr<SecretService>(service);
}

// Shows the keyring's unlock prompt for `object` (an item or a collection) and waits for the
// user's answer. Throws the "locked" error when the prompt is dismissed or fails.
void unlock(SecretService* service, gpointer object) {
    Watchdog watchdog(prompt_limit);
    ErrorSlot error;
    GList objects{object, nullptr, nullptr};
    GList* unlocked = nullptr;
    secret_service_unlock_sync(service, &objects, watchdog.cancellable(), &unlocked, error.out());
    const bool done = unlocked != nullptr;
    g_list_free_full(unlocked, g_object_unref);
    if (error.get() || watchdog.fired())
        throw failure(Step::prompt, error, watchdog);
    if (!done)
        throw CredentialStoreError(Kind::locked,
                                   "the keyring is locked (its unlock prompt was dismissed)");
}

// Runs `call` once more on a fresh connection when the keyring service it reached went away
// (a daemon restarted by the desktop); libsecret would keep talking to the old one.
template <class Call>
auto with_service(Call call) {
    try {
        return call();
    } catch (const CredentialStoreError& e) {
        if (e.kind() != Kind::not_running)
            throw;
        secret_service_disconnect();
        return call();
    }
}

struct ItemList {
    GList* items = nullptr;
    ItemList() = default;
    ~ItemList() { g_list_free_full(items, g_object_unref); }
    ItemList(ItemList&& other) noexcept : items(std::exchange(other.items, nullptr)) {}
    ItemList& operator=(ItemList&& other) noexcept {
        std::swap(items, other.items);
        return *this;
    }
};

ItemList find_items(SecretService* service, const std::string& account) {
    GHashTable* attributes = secret_attributes_build(lumora_schema(), "service", service_name,
                                                     "account", account.c_str(), nullptr);
    Watchdog watchdog(answer_limit);
    ErrorSlot error;
    ItemList found;
    // SECRET_SEARCH_ALL without UNLOCK: locked items are unlocked below, through a prompt we wait
    // for as long as the user needs.
    found.items =
        secret_service_search_sync(service, lumora_schema(), attributes, SECRET_SEARCH_ALL,
                                   watchdog.cancellable(), error.out());
    g_hash_table_unref(attributes);
    if (error.get() || watchdog.fired())
        throw failure(Step::service, error, watchdog);
    return found;
}

bool all_locked(const ItemList& found) {
    for (GList* l = found.items; l; l = l->next) {
        if (!secret_item_get_locked(SECRET_ITEM(l->data)))
            return false;
    }
    return true;
}

// Reads the secret of an unlocked entry through libsecret's own lookup.
std::optional<std::string> read_secret(const std::string& account) {
    Watchdog watchdog(answer_limit);
    ErrorSlot error;
    gchar* secret =
        secret_password_lookup_sync(lumora_schema(), watchdog.cancellable(), error.out(), "service",
                                    service_name, "account", account.c_str(), nullptr);
    if (error.get() || watchdog.fired())
        throw failure(Step::service, error, watchdog);
    if (!secret)
        return std::nullopt;
    std::string result(secret);
    secret_password_free(secret); // wipes the copy libsecret held
    return result;
}

// The default collection, or null when there is none yet.
GPtr<SecretCollection> default_collection(SecretService* service) {
    Watchdog watchdog(answer_limit);
    ErrorSlot error;
    GPtr<SecretCollection> collection(
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                         watchdog.cancellable(), error.out()));
    if (error.get() || watchdog.fired())
        throw failure(Step::service, error, watchdog);
    return collection;
}

// Unlocks the default collection when it is locked (through its prompt). False when there is
// no default collection yet.
bool unlock_default_collection(SecretService* service) {
    const auto collection = default_collection(service);
    if (!collection)
        return false;
    if (secret_collection_get_locked(collection.get()))
        unlock(service, collection.get());
    return true;
}

bool default_collection_locked(SecretService* service) {
    const auto collection = default_collection(service);
    return collection && secret_collection_get_locked(collection.get());
}

std::optional<std::string> lookup_once(const std::string& account) {
    const auto service = connect_service();
    ItemList found = find_items(service.get(), account);
    // A keyring freshly loaded from disk and still locked may not list its items at all.
    if (!found.items && default_collection_locked(service.get())) {
        unlock_default_collection(service.get());
        found = find_items(service.get(), account);
    }
    if (!found.items)
        return std::nullopt;
    if (all_locked(found))
        unlock(service.get(), found.items->data);
    return read_secret(account);
}

void store_once(const std::string& account, const std::string& secret) {
    const auto service = connect_service();
    // Unlocked first, so that storing meets no prompt of its own under the short limit.
    const bool collection_ready = unlock_default_collection(service.get());
    // Creating the default collection asks the user for its password: a prompt.
    Watchdog watchdog(collection_ready ? std::chrono::milliseconds(answer_limit)
                                       : std::chrono::milliseconds(prompt_limit));
    ErrorSlot error;
    const gboolean ok = secret_password_store_sync(
        lumora_schema(), SECRET_COLLECTION_DEFAULT, "Lumora Tapo account", secret.c_str(),
        watchdog.cancellable(), error.out(), "service", service_name, "account", account.c_str(),
        nullptr);
    if (!ok)
        throw failure(collection_ready ? Step::service : Step::prompt, error, watchdog);
}

CredentialStoreError with_context(const CredentialStoreError& e, const std::string& context) {
    return {e.kind(), context + e.what()};
}

class SecretServiceStore final : public CredentialStore {
public:
    void store(const std::string& account, const std::string& secret) override {
        try {
            with_service([&] {
                store_once(account, secret);
                return true;
            });
        } catch (const CredentialStoreError& e) {
            throw with_context(e, "Could not store the password in the system keyring: ");
        }
    }

    std::optional<std::string> lookup(const std::string& account) override {
        try {
            return with_service([&] { return lookup_once(account); });
        } catch (const CredentialStoreError& e) {
            throw with_context(e, "Could not read the password from the system keyring: ");
        }
    }

    void remove(const std::string& account) override {
        try {
            const auto service = connect_service();
        } catch (const CredentialStoreError&) {
            return; // nothing to remove from where nothing can be reached
        }
        Watchdog watchdog(answer_limit);
        ErrorSlot error;
        secret_password_clear_sync(lumora_schema(), watchdog.cancellable(), error.out(), "service",
                                   service_name, "account", account.c_str(), nullptr);
    }
};

} // namespace

std::shared_ptr<CredentialStore> system_credential_store() {
    static const auto store = std::make_shared<SecretServiceStore>();
    return store;
}

} // namespace lumora
