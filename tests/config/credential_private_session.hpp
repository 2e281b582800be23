#pragma once
// Runs one test inside a D-Bus session and keyring of its own, so that it may lock or stop that
// keyring without disturbing the tests that share the suite's session.
//
//   TEST(Keyring, Locked) {
//       if (!lumora::test::in_private_keyring_session())
//           return; // the parent: the child's verdict has been checked
//       ... lock the keyring, check what the program does ...
//   }
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace lumora::test {

// The keyring test session script of this source tree.
inline std::string test_session_script() {
    return std::string(LUMORA_SOURCE_DIR) + "/scripts/with-test-session.sh";
}

// False in the calling process, after it ran the current test again in a child inside a fresh
// session (scripts/with-test-session.sh) and checked that it passed; true in that child.
// `environment` is set in the child before the session starts.
inline bool in_private_keyring_session(
    const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    const char* marker = std::getenv("LUMORA_PRIVATE_KEYRING");
    if (marker && std::string(marker) == "1")
        return true;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::unsetenv("LUMORA_IN_TEST_SESSION"); // asks the script for a new session
        ::setenv("LUMORA_PRIVATE_KEYRING", "1", 1);
        for (const auto& [name, value] : environment)
            ::setenv(name.c_str(), value.c_str(), 1);
        const auto script = test_session_script();
        ::execl(script.c_str(), script.c_str(), self.c_str(), filter.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the test failed in its private keyring session (output above)";
    return false;
}

// Output and status of a shell command.
inline std::pair<std::string, int> run_command(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return {out, -1};
    std::array<char, 256> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe))
        out += buffer.data();
    return {out, ::pclose(pipe)};
}

// Locks the session keyring's default collection, as the screen lock or the user does.
inline void lock_default_collection() {
    const auto [out, status] =
        run_command("gdbus call --session --dest org.freedesktop.secrets --object-path "
                    "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.Lock "
                    "\"['/org/freedesktop/secrets/collection/login']\" 2>&1");
    ASSERT_EQ(status, 0) << out;
    const auto [locked, _] =
        run_command("gdbus introspect --session --dest org.freedesktop.secrets --object-path "
                    "/org/freedesktop/secrets/collection/login --only-properties");
    ASSERT_NE(locked.find("Locked = true"), std::string::npos) << locked;
}

// Ends the keyring daemon of this private session (found by its bus name, ended by its id).
inline void stop_keyring_daemon() {
    const auto [out, status] = run_command(
        "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
        "--method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets");
    ASSERT_EQ(status, 0) << out;
    // "(uint32 12345,)": the number after the type name
    const auto type = out.find("uint32 ");
    ASSERT_NE(type, std::string::npos) << out;
    const pid_t daemon = static_cast<pid_t>(std::stol(out.substr(type + 7)));
    ASSERT_GT(daemon, 1) << out;
    // Only this session's daemon: the process must be gnome-keyring-daemon.
    const auto [name, _] = run_command("cat /proc/" + std::to_string(daemon) + "/comm");
    ASSERT_EQ(name.rfind("gnome-keyring-d", 0), 0u) << name;
    ASSERT_EQ(::kill(daemon, SIGTERM), 0);
    for (int i = 0; i < 100 && ::kill(daemon, 0) == 0; ++i)
        ::usleep(20'000);
}

} // namespace lumora::test
