// Ledger state: the state document written and read, check_invariant and
// sections after one block's worth of changes, clone cost against state
// size, and the first state from a genesis of 150 validators.
//
// Sizes: 10^5 and 10^6 accounts (the synthetic states of state_gen.h). MB/s
// is reported as bytes_per_second; peak memory as the process's maximum
// resident set (max_rss_mb) at the end of the run, so run one size per
// process (--benchmark_filter) to attribute it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <map>
#include <memory>

#include "../tests/smt/thread_pool.h"
#include "../tests/state/state_gen.h"
#include "genesis/genesis.h"
#include "json/json.h"
#include "state/state.h"

namespace qvl {
namespace {

double max_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// One state per size, built once and flushed.
const State& cached(size_t n) {
  static std::map<size_t, std::unique_ptr<State>> states;
  auto& p = states[n];
  if (!p) {
    p = std::make_unique<State>(testgen::make_state(n));
    (void)p->root();
  }
  return *p;
}

void BM_DocumentWrite(benchmark::State& st) {
  const State& s = cached(static_cast<size_t>(st.range(0)));
  size_t bytes = 0;
  for (auto _ : st) {
    std::string doc = json::to_text(s);
    bytes = doc.size();
    benchmark::DoNotOptimize(doc);
  }
  st.SetBytesProcessed(static_cast<int64_t>(bytes) * st.iterations());
  st.counters["doc_mb"] = static_cast<double>(bytes) / 1e6;
  st.counters["max_rss_mb"] = max_rss_mb();
}

void BM_DocumentRead(benchmark::State& st) {
  const std::string doc = json::to_text(cached(static_cast<size_t>(st.range(0))));
  for (auto _ : st) {
    auto r = json::from_text<State>(doc);
    if (!r.ok()) st.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(static_cast<int64_t>(doc.size()) * st.iterations());
  st.counters["max_rss_mb"] = max_rss_mb();
}

// One block's worth of changes: 2,000 account updates (a full block of
// transfers touches two accounts each), a validator with a delegation, one
// asset balance, one delayed action.
void block_of_changes(State& s, uint64_t round) {
  for (uint64_t i = 0; i < 1000; ++i) {
    const uint64_t a = (round * 7919 + i * 104729) % 1'000'000;
    const size_t n = s.content.accounts.size();
    types::Account* from = s.content.accounts.get_mut(testgen::addr(a % n));
    if (!from || from->balance == 0) continue;
    from->balance -= 1;
    from->nonce += 1;
    s.content.accounts.entry_or_default(testgen::addr((a + 1) % n)).balance += 1;
  }
  ValidatorInfo* v = s.content.validators.get_mut(testgen::addr(1000));
  v->delegators.get_mut(testgen::addr(10))->height = round;
  s.content.assets.get_mut(2)->balances.set(testgen::addr(42), 9);
  s.content.pending.set(2, *s.content.pending.find(2));
}

// A pool of `threads` for the flushes of one benchmark (1: inline).
class Threads {
 public:
  explicit Threads(int64_t threads) {
    if (threads > 1) {
      pool_ = std::make_unique<test::ThreadPool>(static_cast<size_t>(threads));
      smt::set_executor(pool_.get());
    }
  }
  ~Threads() { smt::set_executor(nullptr); }

 private:
  std::unique_ptr<test::ThreadPool> pool_;
};

// The root cases below: second argument, threads; Time is wall time, CPU
// the whole process's.
void BM_InvariantAfterBlock(benchmark::State& st) {
  State s = cached(static_cast<size_t>(st.range(0))).clone();
  Threads threads(st.range(1));
  uint64_t round = 0;
  for (auto _ : st) {
    st.PauseTiming();
    block_of_changes(s, ++round);
    st.ResumeTiming();
    Status ok = s.check_invariant();
    if (!ok.ok()) st.SkipWithError(ok.error().message().c_str());
  }
}

void BM_SectionsAfterBlock(benchmark::State& st) {
  State s = cached(static_cast<size_t>(st.range(0))).clone();
  Threads threads(st.range(1));
  uint64_t round = 0;
  for (auto _ : st) {
    st.PauseTiming();
    block_of_changes(s, ++round);
    st.ResumeTiming();
    benchmark::DoNotOptimize(s.sections());
  }
}

// The state root itself after one block (every section, then the fold).
void BM_RootAfterBlock(benchmark::State& st) {
  State s = cached(static_cast<size_t>(st.range(0))).clone();
  Threads threads(st.range(1));
  uint64_t round = 0;
  for (auto _ : st) {
    st.PauseTiming();
    block_of_changes(s, ++round);
    st.ResumeTiming();
    benchmark::DoNotOptimize(s.root());
  }
}

void BM_Clone(benchmark::State& st) {
  const State& s = cached(static_cast<size_t>(st.range(0)));
  for (auto _ : st) {
    State c = s.clone();
    benchmark::DoNotOptimize(c);
  }
}

void BM_FromGenesis150(benchmark::State& st) {
  Genesis g;
  g.chain_id = "qvl-bench";
  g.genesis_time_ms = 1;
  g.params = testgen::params();
  for (int i = 0; i < 150; ++i)
    g.validators.push_back(GenesisValidator{"v" + std::to_string(i), Alg::MlDsa65,
                                            testgen::key_bytes(1952, i), 1'000'000 + uint64_t(i)});
  for (auto _ : st) {
    auto s = State::from_genesis(g);
    if (!s.ok()) st.SkipWithError(s.error().message().c_str());
    benchmark::DoNotOptimize(s);
  }
}

BENCHMARK(BM_DocumentWrite)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DocumentRead)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);
// 10^6 accounts, one and four flushing threads, process CPU beside wall time.
void after_block(benchmark::internal::Benchmark* b) {
  b->ArgsProduct({{1'000'000}, {1, 4}})->MeasureProcessCPUTime()->UseRealTime();
  b->Unit(benchmark::kMillisecond)->Iterations(20);
}
BENCHMARK(BM_InvariantAfterBlock)->Apply(after_block);
BENCHMARK(BM_SectionsAfterBlock)->Apply(after_block);
BENCHMARK(BM_RootAfterBlock)->Apply(after_block);
BENCHMARK(BM_Clone)->Arg(1'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FromGenesis150)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qvl
