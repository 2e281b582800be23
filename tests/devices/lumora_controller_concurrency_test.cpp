// Devices answering over Wi-Fi-like latency, one of them dead: addresses connect, report and
// take commands at the same time, the table and every report stay in list order. Commands and
// status reads from worker threads while an initialisation is still connecting see the entries
// made so far, in table order, and never fail. Run under ThreadSanitizer by scripts/test.sh.
#include "devices/controller_sim_support.hpp"
#include "devices/controller_test_support.hpp"

#include <atomic>
#include <iostream>
#include <mutex>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace lumora::test {
namespace {

using namespace std::chrono_literals;

TEST(ControllerConcurrency, WalksFromWorkerThreadsWhileInitialising) {
    constexpr int device_count = 8;
    std::vector<SimDevice> devices;
    std::vector<std::string> ips;
    std::vector<std::string> names;
    for (int i = 0; i < device_count; ++i) {
        const std::string host = "127.0.0." + std::to_string(21 + i);
        // Staggered answers keep the initialisation busy while the workers walk: the devices
        // connect at the same time, so only their latencies spread the connections out.
        devices.push_back(sim_device(host, i % 3 == 2 ? "P110" : "L530", "Dev",
                                     sim::Json::object(), "", 15 * (i + 1)));
        ips.push_back(host);
        names.push_back("Dev " + std::to_string(i + 1));
    }
    SimFixture sim(devices, {test_username, test_password});
    ConfigDir dir;
    dir.write(ips, names);
    dir.store_account();
    ControllerOptions options;
    options.client_factory = [&sim](const std::string& u, const std::string& p) {
        return tapo::Client::create(u, p, sim.client_options());
    };
    LumoraController controller(dir.config_path(), options);

    // Addresses connect at the same time, so a walk sees some of them, but always in the final
    // order: "Dev 1", "Dev 3", ... never "Dev 3", "Dev 1".
    auto is_ordered_walk = [&names](const std::vector<std::string>& texts, const char* verb) {
        std::size_t next = 0;
        for (const auto& text : texts) {
            while (next < names.size() && text != "✅ " + names[next] + verb) {
                ++next;
            }
            if (next == names.size()) {
                return false;
            }
            ++next;
        }
        return true;
    };

    std::atomic<bool> initialising{true};
    std::atomic<int> bad_walks{0};
    std::atomic<int> walks_seen_partial{0};
    auto worker = [&](int id) {
        std::size_t last_seen = 0;
        while (initialising.load()) {
            const auto texts =
                texts_of(run_to_end(id % 2 ? controller.turn_on() : controller.turn_off()));
            if (!is_ordered_walk(texts, id % 2 ? " açıldı" : " kapandı") ||
                texts.size() < last_seen) {
                ++bad_walks;
            }
            if (!texts.empty() && texts.size() < device_count) {
                ++walks_seen_partial;
            }
            last_seen = texts.size();
            const auto listed = controller.list_devices();
            (void)listed;
            const StatusMap statuses = run_to_end(controller.get_device_status());
            if (statuses.size() != device_count) {
                ++bad_walks;
            }
            std::this_thread::sleep_for(2ms);
        }
    };

    // The workers start once the configuration is loaded (the status map needs it).
    testing::internal::CaptureStdout();
    std::thread initialiser([&] {
        EXPECT_TRUE(run_to_end(controller.initialize()));
        initialising = false;
    });
    while (initialising && controller.devices().empty()) {
        std::this_thread::sleep_for(1ms);
    }
    std::vector<std::thread> workers;
    for (int id = 0; id < 3; ++id) {
        workers.emplace_back(worker, id);
    }
    initialiser.join();
    for (auto& w : workers) {
        w.join();
    }
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(bad_walks.load(), 0);
    EXPECT_GT(walks_seen_partial.load(), 0) << "no walk overlapped the initialisation";
    EXPECT_THAT(texts_of(run_to_end(controller.turn_on())), testing::SizeIs(device_count));
}

// --- latency: ten devices answering in about 300 ms, beside them one that never answers.

struct LatentHome {
    // Later devices answer sooner, so an order taken from who answered first would show.
    explicit LatentHome(bool with_dead_device) {
        for (int i = 0; i < 10; ++i) {
            const std::string host = "127.0.0." + std::to_string(61 + i);
            auto device = sim_device(host, i % 4 == 3 ? "P110" : "L530", "Room " + std::to_string(i));
            device.latency = {330 - 10 * i, 340 - 10 * i};
            devices.push_back(device);
            live.push_back(host);
        }
        ips = live;
        if (with_dead_device) {
            // First in the list: it must hold up none of the others.
            devices.push_back(sim_device(dead, "L530", "Fan", sim::Json::object(), "never_answer"));
            ips.insert(ips.begin(), dead);
        }
        for (std::size_t i = 0; i < ips.size(); ++i) {
            names.push_back("Dev " + std::to_string(i + 1));
        }
    }

    std::unique_ptr<LumoraController> controller(SimFixture& sim, const ConfigDir& dir) const {
        ControllerOptions options; // the real limits
        options.client_factory = [&sim](const std::string& u, const std::string& p) {
            return tapo::Client::create(u, p, sim.client_options());
        };
        return std::make_unique<LumoraController>(dir.config_path(), options);
    }

    const std::string dead = "127.0.0.60";
    std::vector<SimDevice> devices;
    std::vector<std::string> live;
    std::vector<std::string> ips;
    std::vector<std::string> names;
};

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

struct InitialiseCase {
    const char* name;
    bool dead_device;
    bool with_map;
};

class LatentInitialise : public testing::TestWithParam<InitialiseCase> {};

// One by one, each live device costs three exchanges of ~300 ms (9+ s for ten) and the dead one
// its limits after that; at the same time, the whole start costs about the dead address's first
// limit, and the live devices are connected within about one device's time.
TEST_P(LatentInitialise, ConnectsAllAtOnceInListOrder) {
    const auto& c = GetParam();
    LatentHome home(c.dead_device);
    SimFixture sim(home.devices, {test_username, test_password});
    ConfigDir dir;
    dir.write(home.ips, home.names);
    dir.store_account();
    auto controller = home.controller(sim, dir);

    std::mutex mutex;
    std::vector<std::pair<std::string, std::chrono::milliseconds>> connected;
    const auto start = std::chrono::steady_clock::now();
    controller->set_connection_listener([&](const std::string& ip) {
        std::lock_guard lock(mutex);
        connected.emplace_back(ip, since(start));
    });

    DiscoveryResults map;
    for (const auto& ip : home.ips) {
        map[ip] = true;
    }
    testing::internal::CaptureStdout();
    EXPECT_TRUE(run_to_end(c.with_map ? controller->initialize_with_discovery(map)
                                      : controller->initialize()));
    const auto spent = since(start);
    const std::string output = testing::internal::GetCapturedStdout();

    const ControllerTimeouts limits;
    const auto bound = c.dead_device ? limits.first.handle + 1000ms : 2500ms;
    EXPECT_LT(spent, bound) << "sequential would take over 9 s";
    std::cout << c.name << ": " << spent.count() << " ms\n";

    // The listener heard every live address once, each as soon as it connected.
    std::vector<std::string> heard;
    for (const auto& [ip, at] : connected) {
        heard.push_back(ip);
        EXPECT_LT(at, 2500ms) << ip << " waited for the others";
    }
    EXPECT_THAT(heard, testing::UnorderedElementsAreArray(home.live));

    // The table and the printed lines follow device_ips, not who answered first.
    std::vector<std::string> table;
    for (const auto& entry : controller->devices()) {
        table.push_back(entry.ip);
    }
    EXPECT_EQ(table, home.live);
    std::size_t from = 0;
    for (std::size_t i = 0; i < home.ips.size(); ++i) {
        const auto& ip = home.ips[i];
        const std::string line = ip == home.dead
                                     ? (c.with_map ? "⏱️ " + ip : "⏭️ " + ip + " timeout")
                                     : "✅ " + home.names[i] + " (";
        const auto at = output.find(line, from);
        ASSERT_NE(at, std::string::npos) << line << " out of order in:\n" << output;
        from = at + line.size();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LatentInitialise,
                         testing::Values(InitialiseCase{"TenLatent", false, false},
                                         InitialiseCase{"TenLatentAndDead", true, false},
                                         InitialiseCase{"TenLatentAndDeadWithMap", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// After start, a device goes silent: the status map waits for it no longer than the status
// limit, gives it alone the error shape, and reads the rest at the same time. The every-device
// commands likewise reach all ten in about one device's time.
TEST(LatentStatus, SilentDeviceGetsTheErrorShapeAloneWithinTheLimit) {
    LatentHome home(false);
    SimFixture sim(home.devices, {test_username, test_password});
    ConfigDir dir;
    dir.write(home.ips, home.names);
    dir.store_account();
    auto controller = home.controller(sim, dir);
    testing::internal::CaptureStdout();
    run_to_end(controller->initialize());
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(controller->devices().size(), home.live.size());

    const std::string silent = home.live[2];
    sim.set_fault(silent, "never_answer");
    auto start = std::chrono::steady_clock::now();
    const StatusMap statuses = run_to_end(controller->get_device_status());
    const auto spent = since(start);
    const ControllerTimeouts limits;
    EXPECT_GE(spent, limits.status_read);
    EXPECT_LT(spent, limits.status_read + 500ms);

    ASSERT_EQ(statuses.size(), home.ips.size());
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        const auto& [ip, status] = statuses[i];
        EXPECT_EQ(ip, home.ips[i]);
        if (ip == silent) {
            EXPECT_TRUE(status.error) << ip;
            EXPECT_FALSE(status.offline);
        } else {
            EXPECT_FALSE(status.error) << ip;
            EXPECT_EQ(status.friendly_name, home.names[i]);
        }
    }

    sim.set_fault(silent, "");
    start = std::chrono::steady_clock::now();
    const auto texts = texts_of(run_to_end(controller->turn_on()));
    EXPECT_LT(since(start), 1200ms) << "one by one would take 3 s";
    ASSERT_EQ(texts.size(), home.live.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(texts[i], "✅ " + home.names[i] + " açıldı");
        EXPECT_EQ(sim.device_info(home.live[i])["device_on"], true);
    }
}

} // namespace
} // namespace lumora::test
