// The lumora executable itself: exit statuses seen from outside.
#include "app/app_test_support.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>

namespace lumora::test {
namespace {

// A private X server; Xvfb picks a free display and writes its number on descriptor 3.
class PrivateDisplay {
public:
    // The constructor returns only once the server has reported its display number, so name() can
    // be connected to at once. A reported "99\n" becomes ":99".
    PrivateDisplay() {
        int fds[2];
        // Close-on-exec keeps stray copies of the pipe out of the server, which should hold the
        // write end only as descriptor 3.
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            // dup2 onto the same number does nothing and would leave close-on-exec set, so the
            // flag is cleared by hand in that case. Otherwise dup2 makes a copy at 3 without the
            // flag.
            if (fds[1] == 3)
                ::fcntl(3, F_SETFD, 0);
            else
                ::dup2(fds[1], 3);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten",
                     "tcp", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char buffer[32];
        // The number may come in pieces, so reading goes on to the newline. If the child ends
        // without writing, read returns 0, because the parent has already closed its own write
        // end.
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
            number.append(buffer, static_cast<std::size_t>(n));
            if (number.find('\n') != std::string::npos)
                break;
        }
        ::close(fds[0]);
        // If the text is empty or all blanks, find_last_not_of gives npos, and npos + 1 wraps to
        // 0, so the whole string is erased.
        number.erase(number.find_last_not_of(" \n") + 1);
        // A failed fork also ends up here, with pid_ at -1 and nothing read. stop() is called by
        // hand because no destructor runs for an object whose constructor throws.
        if (pid_ < 0 || number.empty()) {
            stop();
            throw std::runtime_error("Xvfb did not start");
        }
        name_ = ":" + number;
    }
    ~PrivateDisplay() { stop(); }
    // Two copies would both signal and reap the same server process.
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;
    const std::string& name() const { return name_; }

    // Asks the top-level window titled `title` to close, as a window manager does for its close
    // button. False while there is no such window.
    bool close_window(const std::string& title) const {
        // xcb_connect returns an object even on failure, so the error is asked for separately and
        // xcb_disconnect runs on both paths.
        xcb_connection_t* c = xcb_connect(name_.c_str(), nullptr);
        bool sent = false;
        if (!xcb_connection_has_error(c)) {
            const auto net_wm_name = atom(c, "_NET_WM_NAME");
            const auto protocols = atom(c, "WM_PROTOCOLS");
            const auto delete_window = atom(c, "WM_DELETE_WINDOW");
            const auto root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
            auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
            // Only direct children of the root are searched. No window manager is started on this
            // display, so top-level windows are not moved into frame windows.
            const int count = tree ? xcb_query_tree_children_length(tree) : 0;
            for (int i = 0; i < count && !sent; ++i) {
                const auto window = xcb_query_tree_children(tree)[i];
                // The title must match exactly; a window without the property gives an empty text
                // and is passed over.
                if (text_property(c, window, net_wm_name) != title)
                    continue;
                xcb_client_message_event_t event{};
                // This is the WM_DELETE_WINDOW message of the window manager protocol: five 32-bit
                // values, with the protocol atom first and a timestamp second. With an empty event
                // mask the server delivers it to the client that created the window.
                event.response_type = XCB_CLIENT_MESSAGE;
                event.format = 32;
                event.window = window;
                event.type = protocols;
                event.data.data32[0] = delete_window;
                event.data.data32[1] = XCB_CURRENT_TIME;
                xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT,
                               reinterpret_cast<const char*>(&event));
                // Sending only queues the request; the flush writes it out before the connection
                // is closed.
                xcb_flush(c);
                sent = true;
            }
            std::free(tree);
        }
        xcb_disconnect(c);
        return sent;
    }

private:
    // The guard matters beyond a repeated call: kill with -1 would signal every process this user
    // may signal. Waiting after SIGTERM reaps the server, so no zombie stays behind.
    void stop() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // The 0 asks the server to create the atom if no client has used the name yet. A failed
    // request gives XCB_ATOM_NONE.
    static xcb_atom_t atom(xcb_connection_t* c, const char* name) {
        auto* reply = xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t result = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return result;
    }
    // The length 1024 counts 32-bit units, so up to 4096 bytes are read. The value has no
    // terminating zero, which is why its length is passed on.
    static std::string text_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name) {
        auto* reply = xcb_get_property_reply(
            c, xcb_get_property(c, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
        std::string text;
        if (reply) {
            text.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                        static_cast<std::size_t>(xcb_get_property_value_length(reply)));
            std::free(reply);
        }
        return text;
    }

    pid_t pid_ = -1;
    std::string name_;
};

// Starts lumora in `folder` (its working and application directory), offscreen or on `display`.
pid_t start_lumora(const std::filesystem::path& folder, const std::vector<std::string>& args,
                   const std::string& display = {}) {
    // The parent gets the child's pid, or -1 if fork failed, so callers check for a positive value
    // before they wait or signal. All lines below run in the child.
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    if (::chdir(folder.c_str()) != 0)
        ::_exit(127);
    ::setenv("LUMORA_APP_DIR", folder.c_str(), 1);
    if (display.empty()) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    } else {
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("DISPLAY", display.c_str(), 1);
    }
    ::unsetenv("LUMORA_NO_SPLASH");
    // The pointers refer to the strings in `args`, which live until execv replaces the process.
    std::vector<char*> argv{const_cast<char*>(LUMORA_EXECUTABLE)};
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(LUMORA_EXECUTABLE, argv.data());
    ::_exit(127);
}

// Rereads the whole log every 20 ms and accepts `line` as any part of the text. False means the
// limit passed first.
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

// Uses the shell's convention for signals: an end by SIGKILL (9) gives 137. It reaps the child, so
// it can be called only once for a pid.
int exit_status_of(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(LumoraProcess, ClosingTheMainWindowEndsWithStatusZero) {
    PrivateDisplay display;
    ScratchFolder folder;
    const pid_t pid = start_lumora(folder.path(), {"--no-splash"}, display.name());
    ASSERT_GT(pid, 0);
    const bool running = wait_for_line(folder / "lumora.log", "Starting main application loop...",
                                       std::chrono::seconds(30));
    // Asked again until it ends: a request can reach a native window that Qt replaces while
    // it sets the window up.
    bool asked = false;
    // Neither an exit status nor 128 plus a signal is negative, so -1 means the program has not
    // ended by itself.
    int status = -1;
    int wait_status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (running && std::chrono::steady_clock::now() < until) {
        // WNOHANG returns 0 while the program still runs. Once it returns the pid the child is
        // reaped, and the loop must not wait for it again.
        if (::waitpid(pid, &wait_status, WNOHANG) == pid) {
            status =
                WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
            break;
        }
        // close_window stands first so that it is called in every round; with `asked` first, the
        // || would skip it after one success.
        asked = display.close_window("LUMORA - Smart Home Control") || asked;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    if (status == -1) {
        ::kill(pid, SIGKILL);
        // Reaps the killed program but drops its result: `status` stays -1 and the check for 0
        // below fails.
        exit_status_of(pid);
    }
    const auto log = read_text(folder / "lumora.log");
    ASSERT_TRUE(asked) << log;
    // The window, its LumoraGUI and the background loop all end cleanly, with no crash at exit.
    EXPECT_EQ(status, 0) << log;
    EXPECT_NE(log.find(" - INFO - Main application ended normally"), std::string::npos) << log;
}

TEST(LumoraProcess, InterruptFromTheConsoleEndsWithStatusZero) {
    ScratchFolder folder;
    const pid_t pid = start_lumora(folder.path(), {"--no-splash"});
    ASSERT_GT(pid, 0);
    const bool running = wait_for_line(folder / "lumora.log", "Starting main application loop...",
                                       std::chrono::seconds(30));
    ::kill(pid, SIGINT);
    // The child is reaped before the first assertion that can leave the test.
    const int status = exit_status_of(pid);
    ASSERT_TRUE(running) << read_text(folder / "lumora.log");
    EXPECT_EQ(status, 0);
    const auto log = read_text(folder / "lumora.log");
    EXPECT_NE(log.find(" - INFO - Application interrupted by user"), std::string::npos) << log;
    EXPECT_EQ(log.find("Main application ended normally"), std::string::npos);
}

// Without a window system Qt cannot start: the program says so in its log and on standard
// output and ends with status 1, instead of Qt's abort and a core dump.
TEST(LumoraProcess, AWindowSystemThatCannotStartEndsWithStatusOne) {
    struct Case {
        const char* name;
        const char* platform;
    };
    const Case cases[] = {
        {"xcb without a display", "xcb"},
        {"a platform plugin that does not exist", "no-such-platform"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        const auto output = folder / "stdout.txt";
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::chdir(folder.path().c_str()) != 0)
                ::_exit(127);
            ::setenv("LUMORA_APP_DIR", folder.path().c_str(), 1);
            ::setenv("QT_QPA_PLATFORM", c.platform, 1);
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
            const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::execl(LUMORA_EXECUTABLE, LUMORA_EXECUTABLE, "--no-splash",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
        int wait_status = 0;
        ASSERT_EQ(::waitpid(pid, &wait_status, 0), pid);
        const auto log = read_text(folder / "lumora.log");
        // WEXITSTATUS has a meaning only after a normal exit, so this is asserted first. An abort
        // inside Qt would be reported here with its signal.
        ASSERT_TRUE(WIFEXITED(wait_status))
            << "ended by signal " << WTERMSIG(wait_status) << "\n"
            << log;
        EXPECT_EQ(WEXITSTATUS(wait_status), 1) << log;
        const auto starting = log.find(" - INFO - LUMORA starting...");
        const auto fatal = log.find(" - ERROR - Fatal error: ");
        ASSERT_NE(starting, std::string::npos) << log;
        ASSERT_NE(fatal, std::string::npos) << log;
        EXPECT_LT(starting, fatal);
        // The reason is Qt's own, not an empty text.
        EXPECT_GT(log.find('\n', fatal), fatal + std::string(" - ERROR - Fatal error: ").size())
            << log;
        EXPECT_NE(read_text(output).find("Fatal error: "), std::string::npos);
    }
}

} // namespace
} // namespace lumora::test
