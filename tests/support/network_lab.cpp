/*
 * Builds two network namespaces joined by veth pairs, keeps the constructing thread in one and
 * runs simulated devices in the other. A namespace belongs to a thread, so work on the devices'
 * side goes through a short-lived helper thread that enters it first. The constructor creates the
 * namespaces, then links, addresses and the default route; start_devices() adds an address per
 * device before the simulator binds to it. The lab must be destroyed on the thread that built it,
 * because release() moves the calling thread back.
 */
#include "support/network_lab.hpp"

#include "tapo/sign_in_registry.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace lumora::test {
namespace {

std::string errno_text(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

int open_own_namespace() {
    // Uses thread-self because /proc/self would show the main thread's namespace. The open
    // descriptor keeps the namespace alive after the thread that made it has ended.
    const int fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw LabUnavailable(errno_text("cannot open this thread's network namespace"));
    }
    return fd;
}

// `ip` lives in /usr/sbin or /sbin, which a test's PATH may lack.
std::string ip_program() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(path, X_OK) == 0) {
            return path;
        }
    }
    throw LabUnavailable("the ip program (iproute2) is not installed");
}

// Runs fn on a new thread that first enters the namespace `fd`.
void in_namespace(int fd, const std::function<void()>& fn) {
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            if (::setns(fd, CLONE_NEWNET) != 0) {
                throw LabUnavailable(errno_text("setns"));
            }
            fn();
        } catch (...) {
            // An exception leaving a thread's function would end the process, so it is carried
            // over and rethrown in the caller after the join.
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace

const sim::Account NetworkLab::account{"lab@example.com", "lab-password"};

// The child inherits the calling thread's namespace, so the same function configures either side,
// depending on where it is called.
void NetworkLab::run(const std::vector<std::string>& argv) {
    std::array<int, 2> pipe_fds{};
    if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) {
        throw LabUnavailable(errno_text("pipe"));
    }
    // Built before the fork so that the child needs no allocation, which could deadlock if another
    // thread held the heap lock.
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipe_fds[1], STDERR_FILENO);
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    std::string output;
    std::array<char, 512> buffer{};
    // Reads to the end before waiting, since a child with more output than the pipe holds would
    // block. The end is seen only because the parent closed its own write end.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer.data(), buffer.size())) > 0;) {
        output.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    // A failed fork is tested first: waitpid(-1) would wait for some other child. A failed exec
    // arrives here as exit status 127.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        std::string command;
        for (const auto& arg : argv) {
            command += (command.empty() ? "" : " ") + arg;
        }
        throw LabUnavailable(command + " failed: " + output);
    }
}

NetworkLab::NetworkLab() {
    const auto ip = ip_program();
    original_ = open_own_namespace();
    try {
        // Created on a helper thread, so this thread is not moved into the devices' namespace; the
        // descriptor outlives the helper.
        in_namespace(original_, [this] {
            if (::unshare(CLONE_NEWNET) != 0) {
                throw LabUnavailable(errno_text("cannot create a network namespace (unshare)"));
            }
            devices_ = open_own_namespace();
        });
        // This call moves the constructing thread itself into the new host namespace.
        if (::unshare(CLONE_NEWNET) != 0) {
            throw LabUnavailable(errno_text("cannot create a network namespace (unshare)"));
        }
        host_ = open_own_namespace();
        const auto devices_path =
            "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(devices_);
        // The fd must survive exec for ip to open it by path; it is closed again below.
        ::fcntl(devices_, F_SETFD, 0);
        // Loopback starts out down in a new namespace.
        run({ip, "link", "set", "lo", "up"});
        run({ip, "link", "add", "lab0", "type", "veth", "peer", "name", "lab1", "netns",
             devices_path});
        run({ip, "link", "add", "lab2", "type", "veth", "peer", "name", "lab3", "netns",
             devices_path});
        ::fcntl(devices_, F_SETFD, FD_CLOEXEC);
        // The /24 also creates the route to the local network, and "brd +" derives the broadcast
        // address, here 192.168.0.255.
        run({ip, "addr", "add", std::string(host_address) + "/24", "dev", "lab0", "brd", "+"});
        run({ip, "link", "set", "lab0", "up"});
        run({ip, "addr", "add", std::string(second_host_address) + "/24", "dev", "lab2", "brd",
             "+"});
        run({ip, "link", "set", "lab2", "up"});
        in_namespace(devices_, [&] {
            run({ip, "link", "set", "lo", "up"});
            run({ip, "addr", "add", std::string(gateway_address) + "/24", "dev", "lab1", "brd",
                 "+"});
            run({ip, "link", "set", "lab1", "up"});
            run({ip, "addr", "add", std::string(second_gateway_address) + "/24", "dev", "lab3",
                 "brd", "+"});
            run({ip, "link", "set", "lab3", "up"});
        });
        // Comes last because the kernel accepts the gateway only once lab0 is up and has an
        // address in its network.
        run({ip, "route", "add", "default", "via", gateway_address, "dev", "lab0"});
    } catch (...) {
        // The destructor won't run after a throw here, so the thread is moved back and the
        // descriptors are closed now.
        release();
        throw;
    }
}

NetworkLab::~NetworkLab() {
    release();
}

// Works on a half-built lab and can be repeated: descriptors that are not open are -1 and skipped.
void NetworkLab::release() {
    simulator_.reset();
    if (original_ >= 0) {
        ::setns(original_, CLONE_NEWNET);
    }
    for (int* fd : {&original_, &host_, &devices_}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

void NetworkLab::on_devices_side(const std::function<void()>& work) const {
    in_namespace(devices_, work);
}

void NetworkLab::add_device_address(const std::string& address) {
    const auto ip = ip_program();
    const char* link = address.starts_with("10.0.0.") ? "lab3" : "lab1";
    on_devices_side([&] { run({ip, "addr", "add", address + "/24", "dev", link, "brd", "+"}); });
}

void NetworkLab::start_devices(const std::vector<LabDevice>& devices) {
    sim::Config config;
    config.account = account;
    for (const auto& device : devices) {
        // The address must exist before the simulator binds to it below.
        add_device_address(device.ip);
        sim::DeviceConfig entry;
        entry.bind = device.ip + ":80";
        // A new device at the address: what an earlier test's device refused says nothing.
        tapo::SignInRegistry::process_wide()->forget({device.ip, 80});
        entry.model = device.model;
        entry.nickname = device.nickname.empty() ? device.model + " " + device.ip : device.nickname;
        entry.latency = device.latency;
        entry.transport = device.transport;
        entry.udp = device.udp;
        entry.sleeps_until_probed = device.sleeps_until_probed;
        entry.digest = device.digest;
        entry.mac = device.mac;
        config.devices.push_back(std::move(entry));
    }
    // Bound on the devices' side; its serving thread is started from there too.
    on_devices_side([&] {
        simulator_ =
            std::make_unique<sim::Simulator>(std::move(config), /*allow_any_address=*/true);
        simulator_->start();
    });
}

} // namespace lumora::test
