// Cost of the device protocol against the simulator on loopback, as ratios to a plain HTTP POST
// of the same size (the floor). Prints the median ratios at the end. A TPAP sign-in is also
// compared with its own floor: its three POSTs plus the cryptography it cannot avoid, measured
// alone (PBKDF2 and the client's P-256 work, and the device's P-256 work, which the simulator
// does on the same machine within the sign-in). Every exchange, the
// floor's included, opens a fresh TCP connection: the simulator closes after each answer as
// some devices do, so keep-alive would not change the comparison.
#include "simulator.hpp"
#include "tapo/client.hpp"
#include "tapo/http.hpp"
#include "tapo/tpap_crypto.hpp"
#include "tapo/transport.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <map>

namespace {

namespace asio = boost::asio;
const lumora::sim::Account account{"bench@example.com", "bench-password"};

template <typename T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return future.get();
}

struct Lab {
    std::uint16_t port;
    std::unique_ptr<lumora::sim::Simulator> sim;
    std::shared_ptr<tapo::Client> client;

    Lab() {
        asio::io_context io;
        asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
        port = probe.local_endpoint().port();
        probe.close();
        lumora::sim::Config config{account, {}};
        for (auto [host, transport] : {std::pair{"127.0.0.51", "klap"},
                                       {"127.0.0.52", "passthrough"},
                                       {"127.0.0.53", "tpap"}}) {
            lumora::sim::DeviceConfig d;
            d.bind = std::string(host) + ":" + std::to_string(port);
            d.model = "L530";
            d.transport = transport;
            config.devices.push_back(d);
        }
        sim = std::make_unique<lumora::sim::Simulator>(config);
        sim->start();
        tapo::ClientOptions options;
        options.port = port;
        client = tapo::Client::create(account.username, account.password, options);
    }
};

Lab& lab() {
    static Lab instance;
    return instance;
}

// Same size as an encrypted get_device_info request on KLAP (signature + 7 AES blocks).
void PlainHttpPost(benchmark::State& state) {
    tapo::http::Request request{"127.0.0.51", lab().port,
                                "/app",       std::string(32 + 112, 'x'),
                                "",           "application/octet-stream"};
    for (auto _ : state)
        benchmark::DoNotOptimize(run(tapo::http::post(request, std::chrono::seconds(5))));
}

void Handshake(benchmark::State& state, const char* host) {
    for (auto _ : state)
        benchmark::DoNotOptimize(run(lab().client->device(host, tapo::Family::L530)));
}

void Request(benchmark::State& state, const char* host) {
    auto device = run(lab().client->device(host, tapo::Family::L530));
    for (auto _ : state)
        benchmark::DoNotOptimize(run(device->get_device_info()));
}

std::unique_ptr<tapo::Transport> tpap_transport() {
    return tapo::make_tpap_transport({"127.0.0.53", lab().port, std::chrono::seconds(5)},
                                     std::make_shared<const tapo::Credentials>(
                                         tapo::Credentials{account.username, account.password}));
}

void TpapSignIn(benchmark::State& state) {
    for (auto _ : state)
        run(tpap_transport()->login());
}

void TpapRequest(benchmark::State& state) {
    auto transport = tpap_transport();
    run(transport->login());
    const auto request = tapo::envelope::make_request("get_device_info", std::nullopt, "bench");
    for (auto _ : state)
        benchmark::DoNotOptimize(run(transport->send(request)));
}

// The cryptography of one sign-in on both sides, without I/O: the client's PBKDF2 (3000
// iterations, as devices ask) and P-256 work, and the device's P-256 work for the same exchange
// (the device keeps its w0 and L from one PBKDF2 at set-up).
void TpapSignInCrypto(benchmark::State& state) {
    namespace tpap = tapo::tpap;
    const auto salt = tapo::crypto::random_bytes(16);
    const auto device = tpap::derive_scalars(tpap::password_shadow(account.password), salt, 3000);
    const auto l = tpap::verifier_point(device.w1);
    for (auto _ : state) {
        const auto user_random = tapo::crypto::random_bytes(32);
        const auto context = tpap::context(user_random, user_random);
        tpap::Verifier verifier(context, device.w0, l);
        tpap::Prover prover(
            context, tpap::derive_scalars(tpap::password_shadow(account.password), salt, 3000));
        const auto client = prover.finish(verifier.share());
        const auto answer = verifier.finish(prover.share());
        benchmark::DoNotOptimize(answer.peer_confirms(client.own_confirm));
    }
}

// Keeps the median real time of each benchmark for the ratio summary.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                medians[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    std::map<std::string, double> medians;
};

} // namespace

BENCHMARK(PlainHttpPost);
BENCHMARK_CAPTURE(Handshake, klap, "127.0.0.51");
BENCHMARK_CAPTURE(Request, klap, "127.0.0.51");
BENCHMARK_CAPTURE(Handshake, passthrough, "127.0.0.52");
BENCHMARK_CAPTURE(Request, passthrough, "127.0.0.52");
BENCHMARK(TpapSignIn);
BENCHMARK(TpapRequest);
BENCHMARK(TpapSignInCrypto);

int main(int argc, char** argv) {
    // Many short repetitions of all five in random order, so that a change in the machine's load
    // weighs on the floor and the protocol alike. Given first: flags on the command line win.
    std::string reps = "--benchmark_repetitions=40";
    std::string time = "--benchmark_min_time=0.1";
    std::string agg = "--benchmark_report_aggregates_only=true";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args{argv[0], reps.data(), time.data(), agg.data(), interleave.data()};
    args.insert(args.end(), argv + 1, argv + argc);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto floor = reporter.medians["PlainHttpPost"];
    if (floor > 0) {
        std::printf("\nmedian ratios to the plain HTTP POST floor:\n");
        for (const auto& [name, time] : reporter.medians)
            std::printf("  %-28s %.2fx\n", name.c_str(), time / floor);
        const auto crypto = reporter.medians["TpapSignInCrypto"];
        const auto sign_in = reporter.medians["TpapSignIn"];
        if (crypto > 0 && sign_in > 0)
            std::printf("TPAP sign-in to its floor (3 POSTs %.3f ms + cryptography %.3f ms): "
                        "%.2fx\n",
                        3 * floor / 1e6, crypto / 1e6, sign_in / (3 * floor + crypto));
    }
    benchmark::Shutdown();
}
