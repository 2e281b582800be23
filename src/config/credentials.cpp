/*
 * Splits an account in two: the config file keeps the username, a credential store keeps the
 * password under that username. Loading reads the file first, because the username is the key for
 * the store. Saving checks the file, writes the store, then the file, and removes the former
 * account's secret last.
 */
#include "config/credentials.hpp"

#include "config/config_file.hpp"
#include "config/utils.hpp"

namespace lumora {
namespace fs = std::filesystem;

namespace {

fs::path config_file_or_default(const fs::path& config_path) {
    return config_path.empty() ? path_from_utf8(get_config_path()) : config_path;
}

std::shared_ptr<CredentialStore> store_or_default(std::shared_ptr<CredentialStore> store) {
    return store ? std::move(store) : system_credential_store();
}

} // namespace

Credentials load_credentials(const fs::path& config_path, std::shared_ptr<CredentialStore> store) {
    const Json config = read_json_object(config_file_or_default(config_path));
    const Json account = object_member(config, "tapo_credentials");
    Credentials result{string_member(account, "username"), string_member(account, "password")};
    // A password in the file was written by an earlier version; it wins until the next save.
    if (!result.password.empty() || result.username.empty())
        return result;
    result.password = store_or_default(std::move(store))->lookup(result.username).value_or("");
    return result;
}

void save_credentials(const std::string& username, const std::string& password,
                      const fs::path& config_path, std::shared_ptr<CredentialStore> store) {
    const auto path = config_file_or_default(config_path);
    store = store_or_default(std::move(store));

    // Refuse before touching the store when the file exists but cannot be rewritten.
    std::string previous_username;
    try {
        previous_username =
            string_member(object_member(read_json_object(path), "tapo_credentials"), "username");
    } catch (const ConfigError& e) {
        // A missing file is fine, since the update below creates it; other config errors end the
        // save here.
        if (e.kind() != ConfigError::Kind::missing)
            throw;
    }

    store->store(username, password);
    update_or_create_json_object(path, [&](Json& config) {
        auto& account = config["tapo_credentials"];
        if (!account.is_object())
            account = Json::object();
        account["username"] = username;
        // Left empty so that load_credentials asks the store; a password here would be returned
        // first.
        account["password"] = "";
    });
    // Comes after the file names the new account, so a failed file update leaves the old account's
    // secret in place.
    if (!previous_username.empty() && previous_username != username)
        store->remove(previous_username);
}

} // namespace lumora
