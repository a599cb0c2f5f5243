// The transaction pool and the screening in front of it.
//
// A ledger of 10,000 funded accounts with their ML-DSA-44 keys on chain and
// 100,000 signed transfers, ten per sender (made once, signed on every
// core). Measured:
//   BM_Admit/threads:N   screening (cheap and signature checks, with the
//                        rejected cache) on N threads feeding one thread
//                        that admits into the pool, as the node runs them;
//                        N = 1 screens and admits on one thread in turn.
//   BM_Candidates        the proposal order of a pool of 100,000, whole and
//                        for a block of 1,000,000 bytes.
//   BM_PruneAfterBlock   pruning that pool after a block of 1,000,000 bytes
//                        of its candidates.
//   BM_Memory            heap per pooled transaction against its size.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "admission/checks.h"
#include "crypto/keypair.h"
#include "exec/check_tx.h"
#include "exec/execute_tx.h"
#include "genesis/genesis.h"
#include "mempool/mempool.h"
#include "state/state.h"
#include "types/tx.h"
#include "util/fault.h"

namespace {

using namespace qvl;

// Ten transfers of each of 10,000 senders make the 100,000 transactions that the benchmarks share.
constexpr size_t kSenders = 10'000;
constexpr uint64_t kPerSender = 10;
constexpr uint64_t kT0 = 1'750'000'000'000ULL;
constexpr uint64_t kNow = kT0 + 60'000;
// These limits must leave room for all 100,000 transactions at once: BM_Admit and BM_AdmitScreened
// report an error, and full_pool faults, when one is refused.
const mempool::Limits kBig{200'000, uint64_t{1} << 32};

// Calls f once for each index from 0 to n - 1, on several threads and in no fixed order, and
// returns when all calls are done. The calls overlap, so f may write only what belongs to its own
// index; the callers size their vectors beforehand and fill element i.
template <typename F>
void parallel(size_t n, F f) {
  // hardware_concurrency may return 0 when the count is unknown; without the floor of 1 no thread
  // would start and no index would be visited.
  const size_t threads = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      // fetch_add hands an index to one thread only. A thread stops at its first index of n or
      // more, so with n = 0 f is not called.
      for (size_t i; (i = next.fetch_add(1)) < n;) f(i);
    });
  for (auto& t : pool) t.join();
}

struct World {
  State state;
  std::vector<types::Tx> txs;  // nonce-major: every sender's nonce 0, then 1, ...
};

const World& world() {
  // Built on the first call and kept until exit, so the costly keys and signatures are made once.
  // The benchmarks share it as const and copy the state before changing it.
  static const World w = [] {
    std::vector<KeyPair> keys(kSenders);
    parallel(kSenders, [&](size_t i) { keys[i] = *KeyPair::generate(Alg::MlDsa44); });
    Genesis g;
    g.chain_id = "qvl-pool-bench";
    g.genesis_time_ms = kT0;
    g.params.block_time_ms = 1000;
    g.params.epoch_ms = 3'600'000;
    g.params.unbonding_ms = 1'209'600'000ULL;
    g.params.heartbeat_ms = 5000;
    g.params.r_min = 1'000'000;
    g.params.downtime_window = 100;
    // The two validators use the keys of senders 0 and 1, which are also funded below like the
    // others.
    for (size_t v = 0; v < 2; ++v)
      g.validators.push_back(
          GenesisValidator{"v" + std::to_string(v), Alg::MlDsa44, keys[v].public_key, 10'000'000'000ULL});
    // A sender's ten transfers move 1000 + 1001 + ... + 1009 = 10,045, so a balance of
    // 1,000,000,000 leaves ample room for fees.
    for (size_t i = 0; i < kSenders; ++i)
      g.accounts.push_back(GenesisAccount{keys[i].address(), 1'000'000'000, ""});
    auto s = State::from_genesis(g);
    if (!s.ok()) fault("bench genesis: " + s.error().message());
    World w{std::move(*s), {}};
    // Established accounts: their keys are on chain, transfers carry none.
    for (size_t i = 0; i < kSenders; ++i) {
      types::Account a = w.state.content.accounts.at(keys[i].address());
      a.key = types::AccountKey{Alg::MlDsa44, keys[i].public_key};
      w.state.content.accounts.set(keys[i].address(), a);
    }
    w.txs.resize(kSenders * kPerSender);
    parallel(w.txs.size(), [&](size_t i) {
      // The remainder picks the sender and the quotient the nonce: i = 25,003 gives sender 5,003
      // and nonce 2. Walking txs by index therefore meets each sender's nonces in ascending order.
      const size_t k = i % kSenders;
      const uint64_t n = i / kSenders;
      types::Tx tx = types::Tx::make(w.state.chain_id, keys[k].address(), n,
                                     types::Transfer{keys[(k + 1) % kSenders].address(), 1000 + n},
                                     w.state.content.base_fee, Alg::MlDsa44);
      // Spreads the tips over 0 to 999, each value once in any 1,000 consecutive indices: i = 1
      // gives 919, i = 2 gives 838. A sender's indices lie 10,000 apart, so its ten transfers all
      // carry the same tip.
      tx.tip = (i * 7919) % 1000;
      w.txs[i] = *types::Tx::sign(std::move(tx), keys[k], w.state.genesis_hash, false);
    });
    return w;
  }();
  return w;
}

std::vector<admission::TxRef> verified_all() {
  const World& w = world();
  std::vector<admission::TxRef> out(w.txs.size());
  parallel(out.size(), [&](size_t i) { out[i] = admission::make_verified(w.txs[i], w.state.genesis_hash); });
  return out;
}

// The arrival time of the i-th admission: ten a millisecond.
uint64_t arrival(size_t i) { return kNow + i / 10; }

// The time is taken by hand from t0, so building the world and the raw list stays outside it,
// while starting and joining the screening threads counts.
void BM_Admit(benchmark::State& st) {
  const World& w = world();
  const size_t threads = static_cast<size_t>(st.range(0));
  const std::vector<admission::TxRef> raw = verified_all();
  size_t admitted = 0;
  for (auto _ : st) {
    mempool::Mempool pool(kBig);
    admitted = 0;
    const auto t0 = std::chrono::steady_clock::now();
    if (threads == 1) {
      for (size_t i = 0; i < raw.size(); ++i) {
        auto screened = admission::screen(w.state, raw[i], kNow);
        if (screened.ok() && pool.admit(w.state, *screened, arrival(i)).ok()) ++admitted;
      }
    } else {
      // Screening threads fill numbered slots; the loop admits them in order.
      std::vector<admission::TxRef> slots(raw.size());
      std::unique_ptr<std::atomic<bool>[]> ready(new std::atomic<bool>[raw.size()]);
      // The flags are cleared before any screening thread starts; one left true would let the
      // admitting loop read a slot not yet filled.
      for (size_t i = 0; i < raw.size(); ++i) ready[i] = false;
      std::atomic<size_t> next{0};
      std::vector<std::thread> screeners;
      for (size_t t = 0; t < threads; ++t)
        screeners.emplace_back([&] {
          for (size_t i; (i = next.fetch_add(1)) < raw.size();) {
            auto screened = admission::screen(w.state, raw[i], kNow);
            // A refused transaction leaves its slot null, yet its flag is still set below;
            // otherwise the admitting loop would wait for it forever.
            if (screened.ok()) slots[i] = *screened;
            // The release store pairs with the acquire load in the admitting loop: whoever sees
            // true also sees the finished slot.
            ready[i].store(true, std::memory_order_release);
          }
        });
      // Threads may finish out of order, but this loop waits for slot 3 even if slot 7 is ready.
      // That keeps a sender's nonces ascending and the arrival times from running backwards.
      for (size_t i = 0; i < raw.size(); ++i) {
        while (!ready[i].load(std::memory_order_acquire)) std::this_thread::yield();
        if (slots[i] && pool.admit(w.state, slots[i], arrival(i)).ok()) ++admitted;
      }
      for (auto& t : screeners) t.join();
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    st.SetIterationTime(s);
    benchmark::DoNotOptimize(pool.size());
  }
  if (admitted != raw.size()) st.SkipWithError("not every transaction was admitted");
  st.counters["tx_per_s"] =
      benchmark::Counter(static_cast<double>(raw.size()) * st.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Admit)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Iterations(1)->Unit(
    benchmark::kMillisecond);

// All 100,000 screened on every core.
const std::vector<admission::TxRef>& screened_all() {
  static const std::vector<admission::TxRef> out = [] {
    const World& w = world();
    std::vector<admission::TxRef> raw = verified_all();
    std::vector<admission::TxRef> screened(raw.size());
    parallel(raw.size(), [&](size_t i) { screened[i] = *admission::screen(w.state, raw[i], kNow); });
    return screened;
  }();
  return out;
}

// The loop's share of admission: 100,000 screened transactions admitted
// into an empty pool on one thread.
void BM_AdmitScreened(benchmark::State& st) {
  // Both lists are fetched before the loop, so building them on first use is not timed. Creating
  // and destroying the pool is.
  const World& w = world();
  const auto& screened = screened_all();
  for (auto _ : st) {
    mempool::Mempool p(kBig);
    for (size_t i = 0; i < screened.size(); ++i)
      if (!p.admit(w.state, screened[i], arrival(i)).ok()) st.SkipWithError("a transaction was refused");
    benchmark::DoNotOptimize(p.size());
  }
  st.counters["tx_per_s"] =
      benchmark::Counter(static_cast<double>(screened.size()) * st.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AdmitScreened)->Iterations(2)->Unit(benchmark::kMillisecond);

// A pool holding all 100,000.
const mempool::Mempool& full_pool() {
  // Built once and handed out as const; a benchmark that changes the pool has to work on a copy.
  static const mempool::Mempool pool = [] {
    const World& w = world();
    const auto& screened = screened_all();
    mempool::Mempool p(kBig);
    for (size_t i = 0; i < screened.size(); ++i)
      if (!p.admit(w.state, screened[i], arrival(i)).ok()) fault("bench pool: a transaction was refused");
    return p;
  }();
  return pool;
}

void BM_Candidates(benchmark::State& st) {
  const mempool::Mempool& pool = full_pool();
  // An argument of 0 stands for the whole pool, passed on as the largest possible budget.
  const uint64_t budget = st.range(0) == 0 ? UINT64_MAX : static_cast<uint64_t>(st.range(0));
  size_t n = 0;
  for (auto _ : st) {
    auto list = pool.candidates(budget);
    n = list.size();
    benchmark::DoNotOptimize(list.data());
  }
  st.counters["txs"] = static_cast<double>(n);
}
BENCHMARK(BM_Candidates)->Arg(0)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_PruneAfterBlock(benchmark::State& st) {
  const World& w = world();
  const mempool::Mempool& pool = full_pool();
  // The block: 1,000,000 bytes of the candidates, executed.
  State after = w.state;
  size_t in_block = 0;
  // The last arrival is kNow + 99,999 / 10 = kNow + 9,999 ms, so a block 20 s after kNow comes
  // later than every admission.
  const uint64_t block_time = kNow + 20'000;
  // The transactions run one after another on the same state, so each is checked against what the
  // earlier ones left. One that fails either step is not counted.
  for (const admission::TxRef& tx : pool.candidates(1'000'000))
    if (exec::check_tx(after, tx->tx, block_time, exec::Signatures::trusted).ok() &&
        exec::execute_tx(after, tx->tx, tx->tx.from, block_time).ok())
      ++in_block;
  // Only transactions were executed above, so the height and time of the new block are set by hand
  // before prune reads this state.
  after.height += 1;
  after.last_timestamp_ms = block_time;
  size_t left = 0;
  std::optional<mempool::Mempool> copy;  // made and destroyed outside the timing
  for (auto _ : st) {
    // Pruning changes the pool, so each round starts from a fresh copy of the full one; the
    // copying is kept out of the figure.
    st.PauseTiming();
    copy.reset();
    copy.emplace(pool);
    st.ResumeTiming();
    copy->prune(after, block_time);
    left = copy->size();
  }
  copy.reset();
  st.counters["in_block"] = static_cast<double>(in_block);
  st.counters["left"] = static_cast<double>(left);
}
BENCHMARK(BM_PruneAfterBlock)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_Memory(benchmark::State& st) {
  const World& w = world();
  double per_tx_object = 0, per_entry = 0, tx_size = 0;
  for (auto _ : st) {
    // The world exists before this first heap reading, so its memory is not counted. The later
    // readings are compared with this one and with each other.
    const size_t base = mallinfo2().uordblks;
    std::vector<admission::TxRef> screened(w.txs.size());
    for (size_t i = 0; i < w.txs.size(); ++i)
      screened[i] =
          *admission::screen(w.state, admission::make_verified(w.txs[i], w.state.genesis_hash), kNow);
    const size_t objects = mallinfo2().uordblks;
    {
      mempool::Mempool p(kBig);
      for (size_t i = 0; i < screened.size(); ++i)
        benchmark::DoNotOptimize(p.admit(w.state, screened[i], arrival(i)));
      const size_t pooled = mallinfo2().uordblks;
      const double n = static_cast<double>(screened.size());
      // The vector's own array of references is subtracted, which leaves the heap held by the
      // transaction objects themselves.
      per_tx_object = static_cast<double>(objects - base - screened.size() * sizeof(admission::TxRef)) / n;
      // The objects were already on the heap at the second reading, so this difference is what the
      // pool adds per transaction. It has to be read while p is alive.
      per_entry = static_cast<double>(pooled - objects) / n;
    }
    uint64_t bytes = 0;
    for (const auto& t : screened) bytes += t->size;
    tx_size = static_cast<double>(bytes) / static_cast<double>(screened.size());
  }
  st.counters["tx_size"] = tx_size;
  st.counters["heap_per_tx"] = per_tx_object;
  st.counters["pool_index_per_tx"] = per_entry;
}
BENCHMARK(BM_Memory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
