/*
 * Signs in to devices and sends them commands. A contact hands the sign-in registry a login
 * function; that function tries one transport after another until a login succeeds, and the
 * resulting session is wrapped in a device handle. The handle puts each command into a request
 * envelope, sends it over the session and takes the result out of the answer. A client's devices
 * share its credentials, one RSA key pair and a map of the transport that worked per address; a
 * mutex guards the key and the map and is not held across a co_await.
 */
#include "tapo/client.hpp"

#include "tapo/device_info_parse.hpp"
#include "tapo/sign_in_registry.hpp"
#include "tapo/transport.hpp"

#include <map>
#include <mutex>
#include <set>

namespace tapo {
namespace {

namespace asio = boost::asio;
using envelope::Json;

// Holds no connection state of its own: the session is shared through transport_, and the other
// fields stay as constructed. Values go to the device as given, without a range check here.
class DeviceHandle final : public Device {
public:
    DeviceHandle(std::string ip, Family family, std::shared_ptr<Transport> transport,
                 std::string terminal_uuid)
        : ip_(std::move(ip)), family_(family), transport_(std::move(transport)),
          terminal_uuid_(std::move(terminal_uuid)) {}

    const std::string& ip() const override { return ip_; }
    Family family() const override { return family_; }
    AccountProof proof() const override { return transport_->proof(); }

    asio::awaitable<DeviceInfo> get_device_info() override {
        // The parameters are left out altogether with nullopt, which is not the same as passing an
        // empty object.
        Json result = co_await call("get_device_info", std::nullopt);
        co_return parse_device_info(std::move(result));
    }
    // Parameters are built before co_await: g++ 12 miscompiles braced JSON inside it.
    asio::awaitable<void> on() override { return set(param("device_on", true)); }
    asio::awaitable<void> off() override { return set(param("device_on", false)); }
    // Like on() and off(), a plain function that returns the awaitable of set(). That awaitable
    // starts only when awaited, after this function has returned, which is fine because set() owns
    // its parameters.
    asio::awaitable<void> set_brightness(int brightness) override {
        return set(param("brightness", brightness));
    }
    asio::awaitable<void> set_hue_saturation(int hue, int saturation) override {
        Json params = Json::object();
        params["hue"] = hue;
        params["saturation"] = saturation;
        params["color_temp"] = 0; // a bulb stays in white mode while color_temp is non-zero
        return set(std::move(params));
    }
    asio::awaitable<void> set_color_temp(int kelvin) override {
        return set(param("color_temp", kelvin));
    }
    asio::awaitable<EnergyUsage> get_energy_usage() override {
        Json result = co_await call("get_energy_usage", std::nullopt);
        co_return parse_energy_usage(result);
    }

private:
    // The type of `value` decides the JSON type: true gives {"device_on": true}, while an int
    // gives a number.
    template <typename T>
    static Json param(const char* key, T value) {
        Json params = Json::object();
        params[key] = value;
        return params;
    }

    // `method` is a view that must stay valid until the request is built, which happens after the
    // awaitable is started; the callers pass string literals. `params` is taken by value so that
    // the coroutine owns it.
    asio::awaitable<Json> call(std::string_view method, std::optional<Json> params) {
        Json answer = co_await transport_->send(
            envelope::make_request(method, std::move(params), terminal_uuid_));
        co_return envelope::result_of(std::move(answer));
    }
    // Waits for the answer so that an error thrown on the way reaches the caller, then drops the
    // result.
    asio::awaitable<void> set(Json params) { co_await call("set_device_info", std::move(params)); }

    std::string ip_;
    Family family_;
    std::shared_ptr<Transport> transport_;
    std::string terminal_uuid_;
};

class TapoClient final : public Client {
public:
    // Members are initialised in the order of their declaration, and this one matters: the default
    // accounts are moved out of `options` first, the registry and the fingerprint follow, and only
    // then is the rest moved into options_. Afterwards use default_accounts_, since the copy
    // inside options_ has been emptied by the move.
    TapoClient(std::string username, std::string password, ClientOptions options)
        : credentials_(std::make_shared<const Credentials>(
              Credentials{std::move(username), std::move(password)})),
          default_accounts_(
              std::make_shared<const DefaultAccounts>(std::move(options.default_accounts))),
          registry_(options.sign_in_registry ? options.sign_in_registry
                                             : SignInRegistry::process_wide()),
          fingerprint_(fingerprint_of(*credentials_, *default_accounts_)),
          options_(std::move(options)), terminal_uuid_(envelope::new_terminal_uuid()) {}

    asio::awaitable<std::shared_ptr<Device>> device(std::string ip, Family family) override {
        return contact(std::move(ip), family, {});
    }

    // The registry decides whether and when the login function runs, going by address, fingerprint
    // and whether the user asked. So negotiate may not run for this call, and the session can be
    // one that other handles use too.
    asio::awaitable<std::shared_ptr<Device>> contact(std::string ip, Family family,
                                                     ContactOptions options) override {
        Endpoint endpoint{ip, options_.port, options_.request_timeout};
        // Endpoint and options are captured by value, and negotiate takes them by value again, so
        // its coroutine does not depend on the lambda staying alive.
        SignInRegistry::Login login = [this, endpoint, options] {
            return negotiate(endpoint, options);
        };
        auto signing_in = registry_->sign_in(DeviceAddress{ip, options_.port}, fingerprint_,
                                             SignInRequest{options.user_asked, options.asked_at},
                                             std::move(login));
        std::shared_ptr<Transport> session = co_await std::move(signing_in);
        co_return std::make_shared<DeviceHandle>(std::move(ip), family, std::move(session),
                                                 terminal_uuid_);
    }

private:
    // Logs in over the transport the address speaks: the one the caller knows or this client
    // remembers, else KLAP; moving on where the device names another, each tried once.
    asio::awaitable<std::shared_ptr<Transport>> negotiate(Endpoint endpoint,
                                                          ContactOptions options) {
        // What the caller knows wins over what this client remembers, and KLAP is the last resort.
        TransportKind kind =
            options.transport.value_or(remembered(endpoint.host).value_or(TransportKind::klap));
        // Filled only after a 403 to KLAP. A first attempt over TPAP therefore starts without an
        // offer.
        std::optional<TpapOffer> offer;
        std::set<TransportKind> tried;
        for (;;) {
            // Checked in every round, before a transport is made, so that a 404 to KLAP cannot
            // lead to the legacy login where the options forbid it.
            refuse_unless_allowed(kind, options);
            std::shared_ptr<Transport> transport =
                make(kind, endpoint, offer, options.login_version);
            tried.insert(kind);
            // The error is carried out of the handler because co_await is not allowed inside a
            // catch block, and the next step may need it. Exceptions other than tapo::Error leave
            // the loop at once.
            std::optional<Error> failure;
            try {
                co_await transport->login();
                // Stored only after a successful login, so a failed attempt does not change where
                // the next contact starts.
                remember(endpoint.host, kind);
                co_return transport;
            } catch (const Error& e) {
                failure = e;
            }
            std::optional<TransportKind> next = other_transport(kind, *failure);
            if (kind == TransportKind::klap && failure->kind() == Error::Kind::access_denied) {
                // 403 on handshake1: newer firmware that wants TPAP, or local access switched
                // off. One discover tells them apart.
                offer = co_await tpap_offer(endpoint);
                // TPAP already tried means the device has now turned down both ways, so the user
                // gets the advice on the app's setting instead of the bare 403.
                if (!offer || tried.contains(TransportKind::tpap))
                    throw third_party_access_off();
                next = TransportKind::tpap;
            }
            // This ends the loop. If KLAP answers 404 and passthrough then answers 1003, the next
            // choice would be KLAP again; it is in `tried`, so the passthrough error, the latest
            // one, is thrown.
            if (!next || tried.contains(*next))
                throw *failure;
            kind = *next;
        }
    }

    // Where a failed login names the transport the device speaks instead: 404 on handshake1
    // (no KLAP here), 1003 to a passthrough handshake or a TPAP discover (firmware that knows
    // neither: KLAP).
    static std::optional<TransportKind> other_transport(TransportKind tried, const Error& e) {
        const bool not_found = e.kind() == Error::Kind::http_status && e.code() == 404;
        const bool unknown_method = e.kind() == Error::Kind::device_error && e.code() == 1003;
        if (tried == TransportKind::klap && not_found)
            return TransportKind::passthrough;
        if (tried != TransportKind::klap && unknown_method)
            return TransportKind::klap;
        return std::nullopt;
    }

    // The device's TPAP offer when it prefers TPAP; nothing when it does not, answers 1003
    // (firmware before TPAP) or fails otherwise. A lock-out is the device's answer and stands.
    static asio::awaitable<std::optional<TpapOffer>> tpap_offer(Endpoint endpoint) {
        try {
            TpapDiscovery found = co_await tpap_discover(std::move(endpoint));
            if (found.tpap_preferred && found.tpap)
                co_return found.tpap;
        } catch (const Error& e) {
            // Swallowing this one would let negotiate replace it with the advice on third-party
            // access and hide the lock-out.
            if (e.kind() == Error::Kind::locked)
                throw;
        }
        co_return std::nullopt;
    }

    // Keeps the kind and code of the refused handshake, so callers that test for those see no
    // difference; only the text is more helpful.
    static Error third_party_access_off() {
        return Error(Error::Kind::access_denied,
                     "the device refuses local access: switch on Third-Party Compatibility in the "
                     "Tapo app (Me → Third-Party Services → Third-Party Compatibility), and again "
                     "after each firmware update",
                     403);
    }

    static void refuse_unless_allowed(TransportKind kind, const ContactOptions& options) {
        if (kind == TransportKind::passthrough && !options.allow_legacy_login)
            throw Error(Error::Kind::legacy_refused,
                        "the device wants the legacy login, which is not sent to an address "
                        "that did not announce itself");
    }

    // login_version: what the device announced; 2 has the legacy login send password2 first.
    std::shared_ptr<Transport> make(TransportKind kind, const Endpoint& endpoint,
                                    const std::optional<TpapOffer>& offer,
                                    std::optional<int> login_version) const {
        switch (kind) {
        case TransportKind::klap:
            return make_klap_transport(endpoint, credentials_, default_accounts_);
        case TransportKind::passthrough:
            return make_passthrough_transport(endpoint, credentials_, rsa_key(), login_version);
        case TransportKind::tpap:
            // Leaves the switch for the code below it. Only passthrough uses login_version and the
            // RSA key, so the key is not generated for clients that never need it.
            break;
        }
        TpapOptions tpap;
        tpap.offer = offer; // absent: the transport asks the device first
        return make_tpap_transport(endpoint, credentials_, std::move(tpap));
    }
    // One key pair per client: the key only wraps each session's fresh AES key, and making
    // one per handshake would dominate the handshake's cost.
    std::shared_ptr<const crypto::RsaKey> rsa_key() const {
        // Held while the key is generated: threads that arrive together wait and share one key
        // instead of each making its own. The shared_ptr lets a transport keep the key beyond the
        // client's life.
        std::lock_guard lock(mutex_);
        if (!rsa_)
            rsa_ = std::make_shared<const crypto::RsaKey>(crypto::RsaKey::generate(1024));
        return rsa_;
    }
    std::optional<TransportKind> remembered(const std::string& ip) {
        std::lock_guard lock(mutex_);
        auto it = transports_.find(ip);
        if (it == transports_.end())
            return std::nullopt;
        return it->second;
    }
    void remember(const std::string& ip, TransportKind kind) {
        std::lock_guard lock(mutex_);
        transports_[ip] = kind;
    }

    mutable std::mutex mutex_;
    mutable std::shared_ptr<const crypto::RsaKey> rsa_;
    // Keyed by address alone, which suffices because one client uses a single port.
    std::map<std::string, TransportKind> transports_; // what worked per address
    std::shared_ptr<const Credentials> credentials_;
    std::shared_ptr<const DefaultAccounts> default_accounts_;
    std::shared_ptr<SignInRegistry> registry_;
    CredentialFingerprint fingerprint_;
    ClientOptions options_;
    std::string terminal_uuid_;
};

} // namespace

std::shared_ptr<Client> Client::create(std::string username, std::string password,
                                       ClientOptions options) {
    return std::make_shared<TapoClient>(std::move(username), std::move(password),
                                        std::move(options));
}

} // namespace tapo
