// No Secret Service reachable. A program of its own: the D-Bus session address must be wrong
// before the first keyring call of the process.
#include "config/config_file.hpp"
#include "config/credentials.hpp"
#include "config/temp_dir.hpp"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace lumora {
namespace {

using test::read_bytes;
using test::TempDir;
using test::write_bytes;
using Clock = std::chrono::steady_clock;

// A bus socket that accepts connections and never answers: a hung service.
class SilentBus {
public:
    // Binds and listens but does not accept. The kernel completes up to a backlog of clients by
    // itself, so a client's connect succeeds and its wait for an answer then hangs.
    explicit SilentBus(const std::filesystem::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        // bind creates the socket file and fails if the path exists; listen has to follow it.
        // Throwing here ends the test in SetUp instead of letting it run against a bus that is not
        // there.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 8) != 0)
            throw std::runtime_error("cannot listen on " + path.string());
    }
    ~SilentBus() { ::close(fd_); }
    // A copy would close the same descriptor twice.
    SilentBus(const SilentBus&) = delete;
    SilentBus& operator=(const SilentBus&) = delete;

private:
    int fd_;
};

// With no_socket an address is set but nothing listens there, so connecting fails at once. With
// silent it succeeds and the reply is what is missing, so a time limit has to end the call.
enum class BusState { unset, no_socket, silent };

struct Bus {
    const char* name;
    BusState state;
    // Read by the load test alone; the save test checks the message text.
    CredentialStoreError::Kind kind; // what a lookup reports
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const Bus& bus, std::ostream* out) {
    *out << bus.name;
}

class StoreUnavailable : public ::testing::TestWithParam<Bus> {
protected:
    void SetUp() override {
        const auto socket = dir_ / "bus";
        switch (GetParam().state) {
        case BusState::unset:
            // No address, no bus in the runtime folder and no display to start one for.
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
            ::unsetenv("DISPLAY");
            ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
            // Returning skips the setenv below the switch, which would give this case an address.
            return;
        case BusState::silent:
            bus_ = std::make_unique<SilentBus>(socket);
            break;
        case BusState::no_socket:
            break;
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
    }
    // Declared first because config_ is built from it. Members are destroyed in reverse order, so
    // the socket closes before the folder object goes.
    TempDir dir_;
    std::filesystem::path config_ = dir_ / "config.json";
    std::unique_ptr<SilentBus> bus_;
};

TEST_P(StoreUnavailable, SaveFailsFastWithAReasonAndLeavesTheFile) {
    // The stored username differs from the one saved below, so a rewrite would show in the bytes.
    const std::string original = R"({"tapo_credentials": {"username": "old@lumora.test"}})";
    write_bytes(config_, original);

    const auto start = Clock::now();
    try {
        save_credentials("new@lumora.test", "pw", config_);
        // FAIL returns from the test and throws nothing, so the handlers below do not see it.
        FAIL() << "save reported success without a store";
    } catch (const ConfigError&) {
        FAIL() << "wrong failure";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("keyring"), std::string::npos) << e.what();
        // The reason may be shown or logged, so it must not carry the password.
        EXPECT_EQ(std::string(e.what()).find("pw"), std::string::npos);
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(7));
    EXPECT_EQ(read_bytes(config_), original);
}

TEST_P(StoreUnavailable, SaveWithoutFileCreatesNoFile) {
    EXPECT_THROW(save_credentials("a@lumora.test", "pw", config_), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(config_));
}

// An unreachable store is not an empty password: the launcher would ask for credentials that
// may well be stored.
TEST_P(StoreUnavailable, LoadFailsFastSayingWhy) {
    // A username without a password makes the load depend on the store.
    write_bytes(config_, R"({"tapo_credentials": {"username": "a@lumora.test"}})");
    const auto start = Clock::now();
    try {
        const auto loaded = load_credentials(config_);
        // Prints the length only, which keeps a loaded password out of the test log.
        FAIL() << "loaded a password of " << loaded.password.size() << " characters";
    } catch (const CredentialStoreError& e) {
        EXPECT_EQ(e.kind(), GetParam().kind) << e.what();
        EXPECT_NE(std::string(e.what()).find("keyring"), std::string::npos) << e.what();
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(7));
}

using Kind = CredentialStoreError::Kind;
INSTANTIATE_TEST_SUITE_P(Buses, StoreUnavailable,
                         ::testing::Values(Bus{"unset", BusState::unset, Kind::no_session},
                                           Bus{"no_socket", BusState::no_socket, Kind::no_session},
                                           Bus{"silent", BusState::silent, Kind::not_answering}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace lumora
