#pragma once
// Runs the project's programs as child processes for end-to-end tests.
#include <chrono>
#include <map>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace lumora::test {

struct ProcessResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// A running child whose stdout is read line by line (stderr is inherited).
class Child {
public:
    Child(const std::vector<std::string>& argv);
    ~Child();
    // The next stdout line, or "" when none arrives within the limit or the child ended.
    std::string read_line(std::chrono::milliseconds limit);
    int terminate(int signal = SIGTERM); // exit code (128+signal when killed)
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// Runs argv to completion with extra environment variables; captures both streams.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {});

} // namespace lumora::test
