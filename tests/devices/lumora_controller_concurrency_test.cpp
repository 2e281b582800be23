// Commands and status reads from worker threads, each with its own event loop, while an
// initialisation is still connecting: walks see the entries made so far, in first-connection
// order, never skip one and never fail. Run under ThreadSanitizer by scripts/test.sh.
#include "devices/controller_sim_support.hpp"
#include "devices/controller_test_support.hpp"

#include <atomic>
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
        // Slow answers keep the initialisation busy while the workers walk.
        devices.push_back(
            sim_device(host, i % 3 == 2 ? "P110" : "L530", "Dev", sim::Json::object(), "", 30));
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

    // A walk must be a prefix of the final order: "Dev 1", "Dev 2", ... with none skipped.
    auto is_prefix_walk = [&names](const std::vector<std::string>& texts, const char* verb) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (texts[i] != "✅ " + names[i] + verb) {
                return false;
            }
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
            if (!is_prefix_walk(texts, id % 2 ? " açıldı" : " kapandı") ||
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

} // namespace
} // namespace lumora::test
