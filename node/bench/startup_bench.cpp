// Start-up of a node whose data directory holds N stored blocks and no
// snapshot: node::start verifies every block's commit and executes it again
// before it returns (goal: 10,000 blocks of a lone validator in under 10 s).
// The chain is made once by a lone validator deciding as fast as it can
// (1 ms block time); each iteration is one start-up and its stop, timed
// from the call to start until it returns.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "crypto/keypair.h"
#include "genesis/genesis.h"
#include "node/guards.h"
#include "node/start.h"
#include "types/key_file.h"
#include "util/file.h"

namespace {

using namespace qvl;

class BenchChain {
 public:
  explicit BenchChain(uint64_t blocks) {
    char tmpl[] = "/tmp/qvl-startup-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir_ = tmpl;
    KeyPair key = *KeyPair::generate(Alg::MlDsa44);
    Genesis g;
    g.chain_id = "qvl-bench";
    g.genesis_time_ms = node::now_ms() - 1000;
    g.params.block_time_ms = 1;
    g.params.heartbeat_ms = 1;
    g.params.epoch_ms = 3'600'000'000ULL;
    g.params.unbonding_ms = 7 * 86'400'000ULL;
    g.params.r_min = 100'000'000;
    g.validators.push_back(GenesisValidator{"v0", key.alg, key.public_key, 10'000'000'000ULL});
    if (!files::create_file(dir_ + "/genesis.json", as_bytes(g.to_pretty()), 0600).ok()) std::abort();
    if (!save_key_file(key, dir_ + "/v0.key").ok()) std::abort();
    config.genesis = dir_ + "/genesis.json";
    config.data_dir = dir_ + "/data";
    config.listen = "127.0.0.1:0";
    config.rpc = "127.0.0.1:0";
    config.validator_key = dir_ + "/v0.key";
    config.snapshot_interval = blocks * 10;  // no snapshot: the replay covers every block
    config.retain_blocks = 0;

    auto n = node::start(config, quiet());
    if (!n.ok()) std::abort();
    while (n->handle().view->read().height < blocks)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    n->stop();
    height = n->handle().view->read().height;
    // Started again without the key, the node only replays and waits.
    replay = config;
    replay.validator_key.reset();
  }
  ~BenchChain() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static node::StartOptions quiet() {
    node::StartOptions o;
    o.log = [](node::LogLevel, const std::string&) {};
    return o;
  }

  node::Config config;
  node::Config replay;
  uint64_t height = 0;

 private:
  std::string dir_;
};

void BM_StartUpReplay(benchmark::State& state) {
  static BenchChain chain(static_cast<uint64_t>(state.range(0)));
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto n = node::start(chain.replay, BenchChain::quiet());
    const auto t1 = std::chrono::steady_clock::now();
    if (!n.ok()) {
      state.SkipWithError(n.error().message().c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    n->stop();
  }
  state.counters["blocks"] = static_cast<double>(chain.height);
  state.counters["blocks/s"] =
      benchmark::Counter(static_cast<double>(chain.height) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StartUpReplay)->Arg(2000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
