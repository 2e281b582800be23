#pragma once
// Shared set-up of the controller tests: a throw-away config.json, the account in the real
// keyring, and a way to run one coroutine to its end.
#include "config/credentials.hpp"
#include "devices/lumora_controller.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace lumora::test {

// The account the tests store; no output of the controller may contain either part.
inline const std::string test_username = "ctrl-tester@example.test";
inline const std::string test_password = "s3cret-Tapo-pass";

template <typename T>
T run_to_end(boost::asio::awaitable<T> operation) {
    boost::asio::io_context loop;
    auto result = boost::asio::co_spawn(loop, std::move(operation), boost::asio::use_future);
    loop.run();
    return result.get();
}

inline std::vector<std::string> texts_of(const CommandResult& result) {
    if (const auto* one = std::get_if<std::string>(&result)) {
        return {*one};
    }
    return std::get<std::vector<std::string>>(result);
}

class ConfigDir {
public:
    ConfigDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "lumora-ctrl-XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
    }
    ~ConfigDir() { std::filesystem::remove_all(dir_); }
    ConfigDir(const ConfigDir&) = delete;
    ConfigDir& operator=(const ConfigDir&) = delete;

    std::string config_path() const { return (dir_ / "config.json").string(); }

    // Writes config.json with the username only; the password goes to the keyring.
    void write(const std::vector<std::string>& ips, const std::vector<std::string>& names,
               const std::string& username = test_username) const {
        nlohmann::ordered_json config;
        config["device_ips"] = ips;
        config["device_names"] = names;
        config["tapo_credentials"] = {{"username", username}, {"password", ""}};
        write_text(config.dump(2));
    }
    void write_text(const std::string& text) const {
        std::ofstream(config_path(), std::ios::binary | std::ios::trunc) << text;
    }
    // The account in the real Secret Service, the way the credentials window stores it.
    void store_account() const { save_credentials(test_username, test_password, config_path()); }

private:
    std::filesystem::path dir_;
};

} // namespace lumora::test
