#pragma once
// The Tapo account: username in config.json, password in the operating system's credential
// store (service "lumora", account = the e-mail).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace lumora {

struct Credentials {
    std::string username;
    std::string password;
};

// The operating system's protected store. Calls are synchronous and safe from any thread;
// they fail fast (never hang) when the store cannot be reached.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // Throws std::runtime_error with a readable reason on failure.
    virtual void store(const std::string& account, const std::string& secret) = 0;
    // Absent when there is no entry or the store cannot be reached.
    virtual std::optional<std::string> lookup(const std::string& account) = 0;
    // Deletes the entry when there is one; best effort, never throws. A store that cannot
    // delete keeps the entry.
    virtual void remove(const std::string& /*account*/) {}
};

// The platform's store: Secret Service (libsecret) on Linux, Credential Manager on Windows.
std::shared_ptr<CredentialStore> system_credential_store();

// Reads the credentials from config.json at `config_path` (default get_config_path()) and the
// store. Throws ConfigError when the file cannot be read or parsed.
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
