#pragma once
// Fixtures for the start-up tests: simulated devices on one loopback port, discovery settings
// that see only them, and a local HTTPS update service.
#include "app/app_test_support.hpp"
#include "app/startup_screen.hpp"
#include "simulator.hpp"
#include "support/https_server.hpp"
#include "update/update_checker.hpp"
#include "update/version_manager.hpp"

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace lumora::test {

// The discovery sweeps "<base>.1", ".11", ".21", ... when the neighbour table is empty; these
// tests place their devices on that /24 of loopback.
inline constexpr const char* lab_base = "127.0.9";
inline constexpr const char* sim_username = "sim-owner@example.test";
inline constexpr const char* sim_password = "sim-password";

// A port that is free on the lab's first device address.
inline std::uint16_t free_port_on(const std::string& host) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot bind " + host);
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

struct SimDevice {
    std::string host; // "127.0.9.11"
    std::string model;
    std::string nickname;
};

class DeviceLab {
public:
    explicit DeviceLab(const std::vector<SimDevice>& devices)
        : port_(free_port_on(std::string(lab_base) + ".11")) {
        sim::Config config;
        config.account = {sim_username, sim_password};
        for (const auto& device : devices) {
            sim::DeviceConfig entry;
            entry.bind = device.host + ":" + std::to_string(port_);
            entry.model = device.model;
            entry.nickname = device.nickname;
            config.devices.push_back(entry);
        }
        simulator_ = std::make_unique<sim::Simulator>(config);
        simulator_->start();
    }

    // Discovery that sees an empty neighbour table and the lab's base, with short limits.
    DiscoverySettings discovery_settings() const {
        DiscoverySettings settings;
        settings.network_base = lab_base;
        settings.device_port = port_;
        settings.handle_timeout = std::chrono::milliseconds(800);
        settings.info_timeout = std::chrono::milliseconds(500);
        settings.neighbour_table = [] { return NeighbourTableRead{}; };
        return settings;
    }

    sim::Simulator& simulator() { return *simulator_; }

private:
    std::uint16_t port_;
    std::unique_ptr<sim::Simulator> simulator_;
};

// A running version 1.1.1 and a test CA the checker trusts.
class UpdateService {
public:
    UpdateService() {
        write_text(folder_ / "version.json", R"({"version": "1.1.1", "build": "100"})");
        ca_.write_certificate(folder_ / "ca.pem");
        versions_ = std::make_unique<VersionManager>((folder_ / "version.json").string());
    }

    void serve(int status, std::string body) { serve(HttpReply{status, std::move(body), {}, {}}); }

    void serve(HttpReply reply) {
        silent_.reset();
        server_ = std::make_unique<HttpsServer>(
            HttpsServer::Options{true, ca_.issue_server_certificate({"localhost"}, {"127.0.0.1"})},
            [reply](const HttpRequestRecord&) { return reply; });
        base_url_ = server_->base_url();
    }

    // Sends an answer that never ends: as fast as it can, or a byte at a time.
    void send_for_ever(std::chrono::milliseconds pause) {
        HttpReply reply{200, pause.count() > 0 ? "{" : std::string(64 * 1024, ' '), {}, {}};
        reply.endless = true;
        reply.trickle_pause = pause;
        serve(reply);
    }

    // Accepts connections and never answers.
    void hang() {
        server_.reset();
        silent_ = std::make_unique<SilentListener>();
        base_url_ = "https://127.0.0.1:" + std::to_string(silent_->port());
    }

    UpdateCheck check() const {
        UpdateCheckerSettings settings;
        settings.connect_timeout = std::chrono::milliseconds(1000);
        settings.data_timeout = std::chrono::milliseconds(400);
        settings.total_timeout = std::chrono::milliseconds(1500);
        settings.extra_ca_file = folder_ / "ca.pem";
        auto checker = std::make_shared<UpdateChecker>(*versions_, base_url_, settings);
        return [checker](const UpdateChecker::ProgressCallback& progress) {
            return checker->check_for_updates(progress);
        };
    }

private:
    ScratchFolder folder_;
    TestCertificateAuthority ca_;
    std::unique_ptr<VersionManager> versions_;
    std::unique_ptr<HttpsServer> server_;
    std::unique_ptr<SilentListener> silent_;
    std::string base_url_;
};

// No update, no failure: what a check against a service with nothing newer gives.
inline UpdateCheck up_to_date_check() {
    return [](const UpdateChecker::ProgressCallback& progress) {
        progress("You're up to date!");
        ReleaseInfo info;
        info.version = "1.1.1";
        return std::pair{false, info};
    };
}

// Start-up settings with every pause removed.
inline StartupScreenSettings quick_settings(const std::filesystem::path& config_path) {
    StartupScreenSettings settings;
    settings.initializing_pause = settings.checking_pause = settings.update_result_pause =
        settings.discovery_end_pause = settings.controller_pause = settings.ready_pause =
            settings.error_pause = std::chrono::milliseconds(0);
    settings.config_path = config_path.string();
    settings.check_for_updates = up_to_date_check();
    return settings;
}

} // namespace lumora::test
