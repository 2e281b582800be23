// Against the real Secret Service of the test session (scripts/with-test-session.sh).
#include "config/config_file.hpp"
#include "config/credentials.hpp"
#include "config/temp_dir.hpp"

#include <array>
#include <cstdio>
#include <gtest/gtest.h>
#include <unistd.h>

namespace lumora {
namespace {

using test::read_bytes;
using test::TempDir;
using test::write_bytes;

// Accounts unique to this process, so runs never see each other's entries.
std::string account(const std::string& name) {
    return name + "." + std::to_string(::getpid()) + "@lumora.test";
}

// What another program sees in the keyring under the service attribute "lumora".
std::optional<std::string> keyring_entry(const std::string& user) {
    // The name stands between single quotes in a shell command, so it must not contain one itself.
    const std::string command =
        "secret-tool lookup service lumora account '" + user + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return std::nullopt;
    std::string out;
    std::array<char, 256> buffer{};
    // fgets hands over at most 255 characters at a time, so longer output is joined from pieces.
    // Nothing is trimmed: the tests compare the text exactly as the tool prints it.
    while (std::fgets(buffer.data(), buffer.size(), pipe))
        out += buffer.data();
    // The exit status tells a missing entry from an empty one. A command that could not run ends
    // in nullopt as well, just as an absent entry does.
    const int status = ::pclose(pipe);
    if (status != 0)
        return std::nullopt;
    return out;
}

class CredentialsTest : public ::testing::Test {
protected:
    // Runs after failed assertions too, because keyring entries outlive the process. Some
    // registered names have no entry by then, such as "refused" or the old address after a
    // username change, so remove is also called for absent ones.
    void TearDown() override {
        for (const auto& user : created_)
            system_credential_store()->remove(user);
    }
    // Registers the name before the test stores anything under it, so the clean-up knows it
    // however the test ends. The copy returned stays valid when created_ grows and moves its
    // strings.
    std::string user(const std::string& name) {
        created_.push_back(account(name));
        return created_.back();
    }
    TempDir dir_;
    std::filesystem::path config_ = dir_ / "config.json";

private:
    std::vector<std::string> created_;
};

TEST_F(CredentialsTest, SaveWithoutFileCreatesItAndPutsThePasswordInTheKeyringOnly) {
    // Letters outside ASCII in both values check that the bytes survive the JSON file, the keyring
    // and the command line unchanged.
    const auto email = user("ayşe");
    const std::string password = "Şifre-😀-secret";
    save_credentials(email, password, config_);

    // Pins the layout as well: two spaces per level, non-ASCII text unescaped, no newline at the
    // end, and a "password" member that is present but empty.
    EXPECT_EQ(read_bytes(config_), "{\n  \"tapo_credentials\": {\n    \"username\": \"" + email +
                                       "\",\n    \"password\": \"\"\n  }\n}");
    EXPECT_EQ(keyring_entry(email), password);

    const auto loaded = load_credentials(config_);
    EXPECT_EQ(loaded.username, email);
    EXPECT_EQ(loaded.password, password);
}

TEST_F(CredentialsTest, SaveReplacesTheSecretAndKeepsTheRestOfTheFile) {
    const auto email = user("replace");
    // "extra" sits between the two known members, and "unknown" follows them. The expected text
    // below has them in the same places, so saving must edit members where they stand instead of
    // rebuilding the object.
    write_bytes(config_, R"({"device_ips": ["10.0.0.5"], "tapo_credentials": {"username": "x",)"
                         R"( "extra": 1, "password": ""}, "unknown": {"k": [1]}})");
    save_credentials(email, "first", config_);
    save_credentials(email, "second", config_);

    EXPECT_EQ(keyring_entry(email), "second");
    EXPECT_EQ(read_bytes(config_), "{\n  \"device_ips\": [\n    \"10.0.0.5\"\n  ],\n"
                                   "  \"tapo_credentials\": {\n    \"username\": \"" +
                                       email +
                                       "\",\n    \"extra\": 1,\n    \"password\": \"\"\n  },\n"
                                       "  \"unknown\": {\n    \"k\": [\n      1\n    ]\n  }\n}");
}

TEST_F(CredentialsTest, LegacyPasswordInTheFileIsHonouredUntilTheNextSave) {
    const auto email = user("legacy");
    // Both places now hold a password, and different ones, so the load below shows which wins.
    system_credential_store()->store(email, "from-keyring");
    write_bytes(config_, R"({"tapo_credentials": {"username": ")" + email +
                             R"(", "password": "from-file"}})");
    EXPECT_EQ(load_credentials(config_).password, "from-file");

    // Saving moves the password: the file's member becomes empty and the keyring entry
    // "from-keyring" is overwritten. The last load therefore gets the same password from the other
    // place.
    save_credentials(email, "from-file", config_);
    const Json after = read_json_object(config_);
    EXPECT_EQ(after["tapo_credentials"]["password"], "");
    EXPECT_EQ(read_bytes(config_).find("from-file"), std::string::npos);
    EXPECT_EQ(keyring_entry(email), "from-file");
    EXPECT_EQ(load_credentials(config_).password, "from-file");
}

TEST_F(CredentialsTest, UnparsableFileIsNeverOverwrittenAndTheKeyringIsUntouched) {
    const auto email = user("refused");
    // Three ways to be refused: JSON cut short, a byte order mark before a valid object, and valid
    // JSON whose top level is a list. The keyring check shows that no password stays stored when
    // the file is refused.
    for (const std::string bytes : {"{\"tapo_credentials\": ", "\xEF\xBB\xBF{}", "[]"}) {
        SCOPED_TRACE(bytes);
        write_bytes(config_, bytes);
        EXPECT_THROW(save_credentials(email, "pw", config_), ConfigError);
        EXPECT_EQ(read_bytes(config_), bytes);
        EXPECT_EQ(keyring_entry(email), std::nullopt);
    }
}

TEST_F(CredentialsTest, ChangingTheUsernameRemovesTheOldEntry) {
    const auto old_email = user("old");
    const auto new_email = user("new");
    save_credentials(old_email, "old-pw", config_);
    // The old username is known here only from the file the first save wrote; the call itself
    // names just the new one.
    save_credentials(new_email, "new-pw", config_);
    EXPECT_EQ(keyring_entry(old_email), std::nullopt);
    EXPECT_EQ(keyring_entry(new_email), "new-pw");
}

struct LoadCase {
    const char* name;
    std::string file;
    std::string username;
    std::string password;
};

TEST_F(CredentialsTest, LoadFallsBackToEmptyStrings) {
    const auto stored = user("stored");
    system_credential_store()->store(stored, "kept");
    // A wrong type counts as absent: the password 5 is ignored and the keyring gives "kept", while
    // a null username becomes an empty string. A username without an entry gives an empty password
    // and no error, unlike a store that cannot be reached.
    const LoadCase cases[] = {
        {"empty object", "{}", "", ""},
        {"no entry in keyring", R"({"tapo_credentials": {"username": "nobody@lumora.test"}})",
         "nobody@lumora.test", ""},
        {"credentials not an object", R"({"tapo_credentials": "x"})", "", ""},
        {"username null", R"({"tapo_credentials": {"username": null, "password": ""}})", "", ""},
        {"password wrong-typed",
         R"({"tapo_credentials": {"username": ")" + stored + R"(", "password": 5}})", stored,
         "kept"},
        {"keyring", R"({"tapo_credentials": {"username": ")" + stored + R"("}})", stored, "kept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(config_, c.file);
        const auto loaded = load_credentials(config_);
        EXPECT_EQ(loaded.username, c.username);
        EXPECT_EQ(loaded.password, c.password);
    }
}

TEST_F(CredentialsTest, LoadFailsOnMissingOrMalformedFile) {
    // Nothing has written config_ yet. The kind must say that the file is missing, so a caller can
    // tell a first start from a damaged file.
    try {
        (void)load_credentials(config_);
        FAIL();
    } catch (const ConfigError& e) {
        EXPECT_EQ(e.kind(), ConfigError::Kind::missing);
    }
    write_bytes(config_, "{oops");
    EXPECT_THROW((void)load_credentials(config_), ConfigError);
}

TEST_F(CredentialsTest, DefaultPathIsTheApplicationDirectory) {
    ::setenv("LUMORA_APP_DIR", dir_.path().c_str(), 1);
    const auto email = user("default");
    // No path is passed, so LUMORA_APP_DIR has to be set before this call. The file must then
    // appear as config.json in that folder, which is what config_ names.
    save_credentials(email, "pw");
    ::unsetenv("LUMORA_APP_DIR");
    EXPECT_TRUE(std::filesystem::exists(config_));
    EXPECT_EQ(load_credentials(config_).password, "pw");
}

} // namespace
} // namespace lumora
