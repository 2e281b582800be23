// The real Secret Service when it cannot give the password: a locked keyring whose unlock prompt
// cannot be shown (no display, so the prompt fails as a dismissed one does), and a keyring
// daemon that went away mid-run. Each case runs in a session and keyring of its own.
#include "config/config_file.hpp"
#include "config/credential_private_session.hpp"
#include "config/credentials.hpp"
#include "config/temp_dir.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace lumora {
namespace {

using test::in_private_keyring_session;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;
using Kind = CredentialStoreError::Kind;

const std::string account = "keyring-case@lumora.test";
const std::string secret = " stored secret ";

std::string config_text(const std::string& username) {
    return R"({"tapo_credentials": {"username": ")" + username + R"("}, "device_ips": []})";
}

// The store's failure for `call`, or nothing when it did not fail with CredentialStoreError.
template <class Call>
std::optional<CredentialStoreError> store_failure(Call call) {
    try {
        call();
    } catch (const CredentialStoreError& e) {
        return e;
    }
    return std::nullopt;
}

struct Unreachable {
    const char* name;
    void (*break_keyring)();
    std::vector<std::pair<std::string, std::string>> environment; // of the private session
    Kind kind;
    const char* says;
};

void PrintTo(const Unreachable& c, std::ostream* out) {
    *out << c.name;
}

class KeyringCannotAnswer : public ::testing::TestWithParam<Unreachable> {};

// A stored password the keyring cannot give must never read as "no password": the caller
// would send the user to type it again while it is stored.
TEST_P(KeyringCannotAnswer, LookupLoadAndSaveSayWhy) {
    const auto& c = GetParam();
    if (!in_private_keyring_session(c.environment))
        return;
    TempDir dir;
    const auto config = dir / "config.json";
    write_bytes(config, config_text(account));
    system_credential_store()->store(account, secret);
    ASSERT_EQ(system_credential_store()->lookup(account), secret);

    c.break_keyring();

    const auto start = std::chrono::steady_clock::now();
    const auto lookup = store_failure([] { (void)system_credential_store()->lookup(account); });
    ASSERT_TRUE(lookup.has_value()) << "lookup reported no entry";
    EXPECT_EQ(lookup->kind(), c.kind) << lookup->what();
    EXPECT_NE(std::string(lookup->what()).find(c.says), std::string::npos) << lookup->what();
    EXPECT_EQ(std::string(lookup->what()).find(secret), std::string::npos);

    const auto load = store_failure([&] { (void)load_credentials(config); });
    ASSERT_TRUE(load.has_value()) << "load gave an empty password";
    EXPECT_EQ(load->kind(), c.kind) << load->what();

    const auto before = read_bytes(config);
    const auto save = store_failure([&] { save_credentials("other@lumora.test", "pw", config); });
    ASSERT_TRUE(save.has_value());
    EXPECT_EQ(save->kind(), c.kind) << save->what();
    EXPECT_NE(std::string(save->what()).find(c.says), std::string::npos) << save->what();
    EXPECT_EQ(read_bytes(config), before);
    // No prompt to wait for here: each answer comes at once, well inside the short limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

const std::pair<std::string, std::string> no_activation{
    "LUMORA_TEST_BUS_CONFIG",
    std::string(LUMORA_SOURCE_DIR) + "/tests/config/credential_bus_without_activation.conf"};

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyringCannotAnswer,
    ::testing::Values(Unreachable{"locked_collection",
                                  [] { test::lock_default_collection(); },
                                  {},
                                  Kind::locked,
                                  "keyring is locked"},
                      // Nothing restarts it: the bus cannot start a keyring daemon.
                      Unreachable{"daemon_gone",
                                  [] { test::stop_keyring_daemon(); },
                                  {no_activation},
                                  Kind::not_running,
                                  "keyring service is not running"},
                      // The bus starts a new daemon on demand, whose keyring is locked until the
                      // user unlocks it.
                      Unreachable{"daemon_restarted",
                                  [] { test::stop_keyring_daemon(); },
                                  {},
                                  Kind::locked,
                                  "keyring is locked"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UnlockedKeyring, AnswersFromAnotherThreadToo) {
    const std::string user = "thread-" + std::to_string(::getpid()) + "@lumora.test";
    system_credential_store()->store(user, secret);
    std::optional<std::string> seen;
    std::thread([&] { seen = system_credential_store()->lookup(user); }).join();
    system_credential_store()->remove(user);
    EXPECT_EQ(seen, secret);
    EXPECT_EQ(system_credential_store()->lookup(user), std::nullopt);
}

} // namespace
} // namespace lumora
