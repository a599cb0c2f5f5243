// The desktop core's figures:
//
// - DesktopStatus: one `desktop_status` answer (each part copied under its
//   lock, the compact JSON written) with a full record: a validator, ten
//   onboarding steps. The overlay asks every 2 s; the bound is 50 µs.
// - PollOfASilentNode: one poll of the status thread against a node that
//   accepts the connection and never answers, while another thread asks
//   for `desktop_status` without pause: the poll's seconds (bounded by the
//   4 s limit of its one request here) and the `desktop_status` calls
//   meanwhile: how many, the slowest, and how many took over 1 ms (none
//   waits for the poll; on a loaded machine a few are preempted).
// - RestartLatency: a node killed with SIGKILL under the status thread's
//   one-second tick on the real clock, and the seconds until the new node
//   runs; the bound is the 2 s back-off plus 1 s.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <chrono>
#include <thread>

#include "desktop/src/main/core.h"
#include "desktop/src/main/status_thread.h"
#include "main/test_server.h"
#include "support/eventually.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace {

using namespace qvl;
using namespace qvl::desktop;
using namespace std::chrono_literals;

std::shared_ptr<Core> bench_core(const testkit::TempDir& dir, const std::string& node_program) {
  const DataPaths p = derive_paths(dir.path("data"), node_program);
  std::filesystem::create_directories(p.node_dir);
  std::filesystem::create_directories(dir.path("data/logs"));
  return std::make_shared<Core>(p, Settings{}, std::move(take_instance_lock(p.data_dir).value()),
                                dir.path("machine/validator.lock"), SystemClock::instance());
}

// A platform whose sleep guard takes nothing.
class BenchPlatform final : public SystemPlatform {
 public:
  struct NoGuard final : SleepGuard {
    std::unique_ptr<PowerAssertion> take() override { return nullptr; }
  };
  SleepGuard& sleep_guard() override { return guard; }
  NoGuard guard;
};

void BM_DesktopStatus(benchmark::State& state) {
  testkit::TempDir dir;
  auto core = bench_core(dir, "quorveler-node");
  core->update_status([](StatusRecord& s) {
    s.phase = "running";
    s.api_base = "http://127.0.0.1:9555";
    s.chain_id = s.expected_chain_id = "quorveler-testnet-2";
    s.genesis_hash = std::string(64, 'a');
    s.height = 123456;
    s.network_height = 123458;
    s.peers = 8;
    s.synced = true;
    s.validator = ValidatorStatus{"tqvlr1" + std::string(58, 'q'), true, true, false, "1000.00000000", 5000,
                                  "99.9", "12.5", "3.2", 100, "0", "10.5"};
    s.validator_key_address = s.validator->address;
  });
  core->update_earn([](EarnProgress& e) {
    for (int i = 0; i < 10; ++i) e.steps.push_back("Checking that your node is in sync with the network\u2026");
  });
  size_t bytes = 0;
  for (auto _ : state) {
    std::string j = desktop_status_json(*core, false);
    bytes = j.size();
    benchmark::DoNotOptimize(j);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DesktopStatus);

void BM_PollOfASilentNode(benchmark::State& state) {
  testkit::TempDir dir;
  auto core = bench_core(dir, "quorveler-node");
  cli::testing::TestServer silent([](const cli::testing::SeenRequest&) {
    cli::testing::Reply r;
    r.hang = true;
    return r;
  });
  core->set_api_port(static_cast<uint16_t>(silent.port()));
  BenchPlatform platform;
  StatusPoller poller(core, platform, nullptr);
  double slowest_us = 0, calls = 0, over_1ms = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::thread reader([&] {
      while (!done.load()) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(desktop_status_json(*core, false));
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        slowest_us = std::max(slowest_us, us);
        over_1ms += us > 1000;
        ++calls;
      }
    });
    const auto t0 = std::chrono::steady_clock::now();
    poller.poll();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    done.store(true);
    reader.join();
  }
  state.counters["status_max_us"] = slowest_us;
  state.counters["status_calls"] = calls;
  // A call slower than a millisecond was preempted, not kept waiting: the
  // poll holds the status lock only to write its results.
  state.counters["status_over_1ms"] = over_1ms;
}
BENCHMARK(BM_PollOfASilentNode)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);

void BM_RestartLatency(benchmark::State& state) {
  testkit::TempDir dir;
  const std::string program = dir.path("quorveler-node");
  {
    std::ofstream(program) << "#!/bin/sh\nexec sleep 600\n";
  }
  ::chmod(program.c_str(), 0755);
  BenchPlatform platform;
  const uint16_t no_api = testkit::unused_loopback_port();
  double worst = 0;
  int round = 0;
  for (auto _ : state) {
    // A fresh app each time: its first exit waits the first back-off, 2 s.
    testkit::TempDir app;
    auto core = bench_core(app, program);
    core->set_api_port(no_api);
    core->supervisor().start();
    StatusThread thread(core, platform, nullptr);
    const NodeRunState before = core->supervisor().run_state();
    // The kill at another place in the tick each round.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 * round++ / static_cast<int>(state.max_iterations)));
    const auto t0 = std::chrono::steady_clock::now();
    ::kill(static_cast<pid_t>(*before.pid), SIGKILL);
    testkit::eventually(
        [&] {
          const NodeRunState r = core->supervisor().run_state();
          return r.phase == NodePhase::running && r.pid != before.pid;
        },
        30s, 1ms);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    worst = std::max(worst, s);
    state.SetIterationTime(s);
    core->supervisor().shutdown();
  }
  state.counters["worst_s"] = worst;
  state.counters["bound_s"] = static_cast<double>(kFirstBackoffSecs) + 1;
}
BENCHMARK(BM_RestartLatency)->UseManualTime()->Iterations(8)->Unit(benchmark::kSecond);

}  // namespace
