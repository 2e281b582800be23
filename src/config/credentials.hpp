#pragma once
// The Tapo account: username in config.json, password in the operating system's credential
// store (service "lumora", account = the e-mail).
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace lumora {

struct Credentials {
    std::string username;
    std::string password;
};

// Why the credential store could not be used; what() says it in the user's words.
class CredentialStoreError : public std::runtime_error {
public:
    enum class Kind {
        no_session,    // no desktop session bus to reach a keyring through
        not_running,   // no keyring service on the session, or it went away
        not_answering, // a keyring service that does not answer at all
        locked,        // the keyring stayed locked: its unlock prompt was dismissed or failed
        failed,        // anything else the store reports
    };
    CredentialStoreError(Kind kind, const std::string& message)
        : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// The operating system's protected store. Calls are synchronous and safe from any thread. A
// locked store shows its unlock prompt and the call waits for the user's answer (minutes, not
// seconds: run it off the UI thread); a store that does not answer at all fails within seconds.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // Throws CredentialStoreError (a std::runtime_error) with a readable reason on failure.
    virtual void store(const std::string& account, const std::string& secret) = 0;
    // Absent when there is no entry. Throws CredentialStoreError when the store cannot be
    // reached or stays locked, so that a stored password is never mistaken for a missing one.
    virtual std::optional<std::string> lookup(const std::string& account) = 0;
    // Deletes the entry when there is one; best effort, never throws. A store that cannot
    // delete keeps the entry.
    virtual void remove(const std::string& /*account*/) {}
};

// The platform's store: Secret Service (libsecret) on Linux, Credential Manager on Windows.
std::shared_ptr<CredentialStore> system_credential_store();

// Reads the credentials from config.json at `config_path` (default get_config_path()) and the
// store. Throws ConfigError when the file cannot be read or parsed, CredentialStoreError when
// the store cannot give an answer (unreachable, locked).
Credentials load_credentials(const std::filesystem::path& config_path = {},
                             std::shared_ptr<CredentialStore> store = nullptr);

// Checks that an existing config.json can be parsed, stores the password, then blanks
// tapo_credentials.password and sets the username in config.json (created when missing; an
// unparsable file is never overwritten). Throws std::runtime_error with the reason on failure;
// after a store failure the file is unchanged. When the username changes, the previous account's
// secret is removed from the store.
void save_credentials(const std::string& username, const std::string& password,
                      const std::filesystem::path& config_path = {},
                      std::shared_ptr<CredentialStore> store = nullptr);

} // namespace lumora
