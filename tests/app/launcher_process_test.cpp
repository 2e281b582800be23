// The lumora executable itself: exit statuses seen from outside.
#include "app/app_test_support.hpp"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace lumora::test {
namespace {

// Starts lumora in `folder` (its working and application directory), offscreen.
pid_t start_lumora(const std::filesystem::path& folder, const std::vector<std::string>& args) {
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    if (::chdir(folder.c_str()) != 0)
        ::_exit(127);
    ::setenv("LUMORA_APP_DIR", folder.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::unsetenv("LUMORA_NO_SPLASH");
    std::vector<char*> argv{const_cast<char*>(LUMORA_EXECUTABLE)};
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(LUMORA_EXECUTABLE, argv.data());
    ::_exit(127);
}

bool wait_for_line(const std::filesystem::path& log, const std::string& line,
                   std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (read_text(log).find(line) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int exit_status_of(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(LumoraProcess, InterruptFromTheConsoleEndsWithStatusZero) {
    ScratchFolder folder;
    const pid_t pid = start_lumora(folder.path(), {"--no-splash"});
    ASSERT_GT(pid, 0);
    const bool running = wait_for_line(folder / "lumora.log", "Starting main application loop...",
                                       std::chrono::seconds(30));
    ::kill(pid, SIGINT);
    const int status = exit_status_of(pid);
    ASSERT_TRUE(running) << read_text(folder / "lumora.log");
    EXPECT_EQ(status, 0);
    const auto log = read_text(folder / "lumora.log");
    EXPECT_NE(log.find(" - INFO - Application interrupted by user"), std::string::npos) << log;
    EXPECT_EQ(log.find("Main application ended normally"), std::string::npos);
}

} // namespace
} // namespace lumora::test
