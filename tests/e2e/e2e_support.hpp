#pragma once
// Running the real programs from end-to-end tests: child processes with their own environment,
// working folder and output files; a private Xvfb display with the few window-manager acts the
// tests need (list top-level windows, ask one to close as a close button does); screenshots.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace lumora::e2e {

using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, const std::string& text);

// A folder under the system's temporary folder, removed with everything in it.
class TempFolder {
public:
    explicit TempFolder(const std::string& tag);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

struct Launch {
    std::vector<std::string> argv;
    // Changes to this process's environment; an empty value removes the variable.
    std::map<std::string, std::string> env;
    std::filesystem::path cwd;
    std::filesystem::path stdout_file; // empty: /dev/null
    std::filesystem::path stderr_file; // empty: /dev/null
};

// A child process that is killed (SIGKILL) and reaped when the object goes away unless it has
// already ended, so a failing test leaves nothing running.
class Process {
public:
    explicit Process(const Launch& launch);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    // The exit status (128 + signal when killed), or nothing when it runs on past `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit);
    bool running();
    void signal(int number);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

struct CommandResult {
    int status = -1;
    std::string output; // standard output and error together
};

// Runs a command (no shell) to its end; `env` as in Launch.
CommandResult run_command(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {});

// Polls `done` every 50 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit);

struct TopLevelWindow {
    unsigned int id = 0;
    std::string title;
    bool viewable = false;
    int x = 0, y = 0, width = 0, height = 0;
};

// Xvfb on the first free display number; stopped (and its lock released) with the object.
class VirtualDisplay {
public:
    VirtualDisplay(int width, int height);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    const std::string& name() const { return name_; } // ":N"
    std::vector<TopLevelWindow> windows() const;
    std::optional<TopLevelWindow> viewable_window(const std::string& title) const;
    // Sends WM_DELETE_WINDOW, as a window manager does when the close button is pressed.
    bool close_window(const std::string& title) const;
    // The whole screen as PNG (ImageMagick's import); true when the file was written.
    bool screenshot(const std::filesystem::path& png) const;

private:
    pid_t server_pid_ = -1;
    std::string name_;
};

// Number of distinct colours in a picture (ImageMagick), -1 when it cannot be read.
long distinct_colours(const std::filesystem::path& picture);

} // namespace lumora::e2e
