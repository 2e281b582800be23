/*
 * Starts programs with fork and execv, connects their output to pipes and turns their wait status
 * into a single exit code. Child keeps a process running: the constructor leaves it a pid and the
 * read end of a stdout pipe, read_line takes text from there through a buffer, and terminate
 * signals and reaps it. run_process handles a whole run in one call, reading stdout to its end,
 * then stderr, and only then waiting. Both paths share the helpers for the argument array and the
 * exit code.
 */
#include "process.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>

namespace lumora::test {

namespace {

// The pointers borrow from argv, so argv must outlive the result; execv finds the end of the array
// by the closing null pointer.
std::vector<char*> c_args(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv)
        out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

std::string drain(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// A normal exit keeps its code, while death by SIGKILL (9) becomes 128 + 9 = 137, as shells report
// it.
int exit_code_of(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

Child::Child(const std::vector<std::string>& argv) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        auto args = c_args(argv);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // The parent's copy of the write end is closed by now; otherwise reads here would never see
    // end of file.
    out_ = pipe_fds[0];
}

Child::~Child() {
    if (pid_ > 0)
        terminate(SIGKILL);
    if (out_ >= 0)
        ::close(out_);
}

std::string Child::read_line(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // One read may bring several lines, so what an earlier call left in the buffer is served
        // before polling again.
        auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return {};
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return {};
        char buf[4096];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0)
            return {};
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

int Child::terminate(int signal) {
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Marks the child as reaped: a second call returns -1, and the destructor sends no signal to a
    // pid the system may have reused.
    pid_ = -1;
    return exit_code_of(status);
}

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        for (int fd : {out[0], out[1], err[0], err[1]})
            ::close(fd);
        // No terminal for password prompts: the child must rely on its environment.
        ::setsid();
        for (const auto& [k, v] : env)
            ::setenv(k.c_str(), v.c_str(), 1);
        auto args = c_args(argv);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    ProcessResult r;
    // Small outputs: reading one stream to its end before the other cannot dead-lock here.
    r.out = drain(out[0]);
    r.err = drain(err[0]);
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.exit_code = exit_code_of(status);
    return r;
}

} // namespace lumora::test
