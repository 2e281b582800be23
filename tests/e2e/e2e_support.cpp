/*
 * Starts child programs with fork and execve, collects their output and exit status, and uses them
 * to run a private X server whose windows can be listed, closed and photographed. Both
 * long-running processes and one-shot commands go through the same spawn step, which builds the
 * child's arguments and environment before forking. Anything that has to wait for a condition
 * polls through one helper with a time limit. Queries about the display open a short-lived X
 * connection of their own, so between calls only the server's process id and its display name are
 * kept.
 */
#include "e2e/e2e_support.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <xcb/xcb.h>

extern char** environ;

namespace lumora::e2e {
namespace fs = std::filesystem;

// A file that does not exist or cannot be opened gives an empty string, so a caller can poll a log
// that its program has yet to create.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

// The process id and a random number keep test runs that share a tag and the temporary folder
// apart.
TempFolder::TempFolder(const std::string& tag) {
    std::random_device random;
    path_ = fs::temp_directory_path() /
            ("lumora-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    fs::create_directories(path_);
}

TempFolder::~TempFolder() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

namespace {

// This process's environment with the changes applied, as "NAME=value" texts.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& changes) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // Splitting at the first '=' keeps later ones in the value: "A=b=c" becomes A with "b=c".
        // Entries without '=' are dropped.
        const auto equals = text.find('=');
        if (equals != std::string::npos)
            merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : changes) {
        // An empty value means removal, so a variable cannot be passed to the child as set but
        // empty.
        if (value.empty())
            merged.erase(name);
        else
            merged[name] = value;
    }
    std::vector<std::string> result;
    for (const auto& [name, value] : merged)
        result.push_back(name + "=" + value);
    return result;
}

// The result points into the strings of texts, so that vector must outlive it and stay unchanged.
// The closing null pointer is how execve finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

int open_output(const fs::path& file) {
    const char* path = file.empty() ? "/dev/null" : file.c_str();
    // Close-on-exec keeps this descriptor itself out of started programs; the child gets its
    // output through the dup2 copies, which do not inherit the flag.
    return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

// Folds a wait status into one number as a shell does: exit(3) gives 3, death by SIGKILL (9) gives
// 137.
int decode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Starts argv with the given descriptors as its standard output and error, and `extra` (when
// not -1) kept open as descriptor 3. Everything the child needs is prepared before fork.
pid_t spawn(const Launch& launch, int out, int err, int extra = -1) {
    // These locals own the text behind argv and envp. The child works on its own copy of this
    // memory after fork, so the pointers stay good until execve.
    auto args = launch.argv;
    auto env = environment_with(launch.env);
    auto argv = pointers(args);
    auto envp = pointers(env);
    const std::string cwd = launch.cwd.string();
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    // Only async-signal-safe calls from here on: the parent has threads.
    const int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    // When the descriptor is already 3, dup2 onto itself would change nothing and leave
    // close-on-exec set, so the flag is cleared directly.
    if (extra == 3)
        ::fcntl(3, F_SETFD, 0);
    else if (extra >= 0)
        ::dup2(extra, 3); // dup2 clears close-on-exec on the copy
    ::setpgid(0, 0);      // its own group, so a stray grandchild can be found and ended too
    // The child can report failure only by its exit status: 126 when the working folder cannot be
    // entered, 127 when execve fails.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
        ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

// execve does not search PATH, so bare names are looked up here and the first executable match
// wins. A name found nowhere comes back unchanged, and the failed start then shows as status 127.
std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos)
        return name;
    for (const char* dir : {"/usr/bin", "/usr/sbin", "/bin", "/sbin", "/usr/local/bin"}) {
        const auto path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return name;
}

} // namespace

Process::Process(const Launch& launch) {
    Launch resolved = launch;
    // at(0) throws on an empty argv before any file is opened or process started.
    resolved.argv.at(0) = find_program(launch.argv.at(0));
    const int out = open_output(launch.stdout_file);
    const int err = open_output(launch.stderr_file);
    // Only a failed fork makes the constructor throw. A program that cannot be executed still
    // gives a valid object, whose wait returns 127.
    pid_ = spawn(resolved, out, err);
    ::close(out);
    ::close(err);
    if (pid_ < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
}

Process::~Process() {
    // running() also reaps a child that has just ended, so no signal goes to a process id the
    // system may have given away. The group is killed first, then the process itself in case it
    // has not yet moved into its own group.
    if (running()) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

bool Process::running() {
    // A child can be reaped only once, so the stored status answers every later call without
    // another waitpid.
    if (status_ || pid_ <= 0)
        return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = decode(status);
        return false;
    }
    return true;
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
    // The result of the poll is not needed: running() fills status_ when the child ends, and it
    // stays empty on a timeout.
    eventually([this] { return !running(); }, limit);
    return status_;
}

void Process::signal(int number) {
    if (running())
        ::kill(pid_, number);
}

CommandResult run_command(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env) {
    std::array<int, 2> pipe_fds{};
    if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0)
        return {};
    Launch launch{argv, env, {}, {}, {}};
    launch.argv.at(0) = find_program(argv.at(0));
    // Both streams share one pipe, so their text arrives in the order written. The parent must
    // then close its own write end, or the read loop would never see end of file.
    const pid_t pid = spawn(launch, pipe_fds[1], pipe_fds[1]);
    ::close(pipe_fds[1]);
    CommandResult result;
    std::array<char, 4096> buffer{};
    // The output is drained before waitpid because a child that fills the pipe blocks until
    // someone reads. If fork failed there is no writer left, the loop ends at once and status
    // stays -1.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer.data(), buffer.size())) > 0;)
        result.output.append(buffer.data(), static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid)
        result.status = decode(status);
    return result;
}

// The condition is tested before the clock, so a zero limit still tests it once. With 120 ms and a
// quick condition, the tests fall at about 0, 50, 100 and 150 ms, the last one just past the
// limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(50ms);
    }
}

// --- the virtual display -------------------------------------------------------------------

namespace {

struct Connection {
    xcb_connection_t* c = nullptr;
    explicit Connection(const std::string& display) {
        c = xcb_connect(display.c_str(), nullptr);
        // xcb_connect returns an object even on failure, and that object must be released too.
        // Afterwards a null c means no connection, which callers check before using the other
        // methods.
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            c = nullptr;
        }
    }
    ~Connection() {
        if (c != nullptr)
            xcb_disconnect(c);
    }
    xcb_atom_t atom(const char* name) const {
        // The 0 asks the server to create the atom if it does not exist yet. A failed request
        // gives XCB_ATOM_NONE.
        auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
        auto* reply = xcb_intern_atom_reply(c, cookie, nullptr);
        const xcb_atom_t result = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return result;
    }
    std::string text_property(xcb_window_t window, xcb_atom_t property) const {
        // The length is counted in 32-bit units, so 4096 allows up to 16384 bytes of text. A
        // missing property yields an empty string.
        auto cookie = xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096);
        auto* reply = xcb_get_property_reply(c, cookie, nullptr);
        std::string text;
        if (reply != nullptr) {
            text.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                        static_cast<std::size_t>(xcb_get_property_value_length(reply)));
            std::free(reply);
        }
        return text;
    }
};

} // namespace

VirtualDisplay::VirtualDisplay(int width, int height) {
    std::array<int, 2> pipe_fds{};
    if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // For example, 1600 and 1000 give "1600x1000x24", the last part being the colour depth.
    const auto screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    Launch launch{{find_program("Xvfb"), "-displayfd", "3", "-screen", "0", screen, "-nolisten",
                   "tcp", "-noreset"},
                  {},
                  {},
                  {},
                  {}};
    const int null_out = open_output({});
    // The pipe's write end becomes descriptor 3 in the child, matching the "-displayfd 3"
    // argument. Closing the parent's copy afterwards lets a server that dies early show up as end
    // of file instead of a read that never returns.
    const pid_t pid = spawn(launch, null_out, null_out, pipe_fds[1]);
    ::close(null_out);
    ::close(pipe_fds[1]);
    // Xvfb writes its display number once it accepts connections.
    std::string number;
    std::array<char, 32> buffer{};
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer.data(), buffer.size())) > 0;) {
        number.append(buffer.data(), static_cast<std::size_t>(n));
        if (number.find('\n') != std::string::npos)
            break;
    }
    ::close(pipe_fds[0]);
    // "99\n" is cut to "99", so the display name becomes ":99".
    while (!number.empty() && (number.back() == '\n' || number.back() == ' '))
        number.pop_back();
    // An empty number covers a server that could not be executed or ended before it was ready. The
    // child is reaped here because the destructor does not run when a constructor throws.
    if (pid < 0 || number.empty()) {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        throw std::runtime_error("Xvfb did not start");
    }
    name_ = ":" + number;
    server_pid_ = pid;
}

VirtualDisplay::~VirtualDisplay() {
    if (server_pid_ > 0) {
        ::kill(server_pid_, SIGTERM);
        // SIGTERM comes first so that the server can remove its lock and socket. The poll reaps
        // it, and SIGKILL follows only after five seconds without an exit.
        int status = 0;
        if (!eventually([&] { return ::waitpid(server_pid_, &status, WNOHANG) == server_pid_; },
                        5s)) {
            ::kill(server_pid_, SIGKILL);
            ::waitpid(server_pid_, &status, 0);
        }
    }
}

std::vector<TopLevelWindow> VirtualDisplay::windows() const {
    std::vector<TopLevelWindow> result;
    Connection x(name_);
    if (x.c == nullptr)
        return result;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x.c)).data->root;
    const auto net_wm_name = x.atom("_NET_WM_NAME");
    // With no window manager to put frames around them, the programs' top-level windows are direct
    // children of the root. They are listed from the bottom of the stack to the top.
    auto* tree = xcb_query_tree_reply(x.c, xcb_query_tree(x.c, root), nullptr);
    if (tree == nullptr)
        return result;
    const auto* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        TopLevelWindow window;
        window.id = children[i];
        window.title = x.text_property(children[i], net_wm_name);
        // Programs that do not set the UTF-8 title are still recognised by the older WM_NAME.
        if (window.title.empty())
            window.title = x.text_property(children[i], XCB_ATOM_WM_NAME);
        // A window may vanish after the tree was read. Its replies are then null, and it stays in
        // the list as not viewable with zero geometry.
        auto* attributes = xcb_get_window_attributes_reply(
            x.c, xcb_get_window_attributes(x.c, children[i]), nullptr);
        window.viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        auto* geometry = xcb_get_geometry_reply(x.c, xcb_get_geometry(x.c, children[i]), nullptr);
        if (geometry != nullptr) {
            window.x = geometry->x;
            window.y = geometry->y;
            window.width = geometry->width;
            window.height = geometry->height;
            std::free(geometry);
        }
        result.push_back(std::move(window));
    }
    // children points into this reply, so it can be freed only after the loop.
    std::free(tree);
    return result;
}

std::optional<TopLevelWindow> VirtualDisplay::viewable_window(const std::string& title) const {
    // If several visible windows share the title, the lowest in the stack is returned.
    for (auto& window : windows()) {
        if (window.viewable && window.title == title)
            return window;
    }
    return std::nullopt;
}

bool VirtualDisplay::close_window(const std::string& title) const {
    const auto window = viewable_window(title);
    if (!window)
        return false;
    Connection x(name_);
    if (x.c == nullptr)
        return false;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window->id;
    event.type = x.atom("WM_PROTOCOLS");
    event.data.data32[0] = x.atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the X server delivers the event to the client that created the
    // window. It is a request the program may act on later, so success here means sent, not
    // closed.
    xcb_send_event(x.c, 0, window->id, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&event));
    return xcb_flush(x.c) > 0;
}

bool VirtualDisplay::screenshot(const fs::path& png) const {
    const auto result = run_command({"import", "-display", name_, "-window", "root", png.string()});
    std::error_code ec;
    return result.status == 0 && fs::file_size(png, ec) > 0;
}

long distinct_colours(const fs::path& picture) {
    const auto result = run_command({"convert", picture.string(), "-format", "%k", "info:"});
    if (result.status != 0)
        return -1;
    try {
        // stol ignores whatever follows the digits, such as a line break. Output that does not
        // begin with a number makes it throw, which becomes -1.
        return std::stol(result.output);
    } catch (const std::exception&) {
        return -1;
    }
}

} // namespace lumora::e2e
