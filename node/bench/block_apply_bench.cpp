// Blocks on the 10^6-account synthetic state (tests/state/state_gen.h) with
// the generator's actors added (tests/exec/tx_gen.h); the active set is the
// actors' four validators, whose keys sign the commits, and the epoch is
// held so that it stays so.
//
// - apply_block of a full block: signed ML-DSA-44 transfers up to the
//   1,000,000-byte limit (about 385), with its last commit; on 1 thread and
//   on 8 (transaction and commit signatures and the root's flush spread
//   over a thread pool). Each iteration applies to a fresh clone of the
//   state after block 1 (the clone is outside the timing).
// - build_block_late from a pool of 100,000 candidates: the transfers that
//   fill a block first, then copies of them (whose nonces are used up by
//   then), on 1 and 8 threads.
// - Replay: 20 full blocks applied one after another from memory, each
//   carrying the commit of the one before; blocks per second.
// - The first two again with every transaction's signatures verified
//   before (exec::PreVerified as the pool answers it: the witness hash
//   looked up, then the stamp of the keys compared), one thread.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <vector>

#include "../tests/exec/tx_gen.h"
#include "../tests/smt/thread_pool.h"
#include "../tests/state/state_gen.h"
#include "admission/verified_tx.h"
#include "exec/apply_block.h"
#include "exec/build_block.h"
#include "state/schedule.h"
#include "types/vote.h"

namespace qvl {
namespace {

constexpr size_t kAccounts = 1'000'000;
constexpr size_t kReplayBlocks = 20;

struct Setup {
  std::unique_ptr<txgen::World> w;
  State after1;                      // the state after block 1
  std::vector<types::Block> blocks;  // full blocks 2, 3, ... in order
  std::vector<types::Tx> pool;       // 100,000 candidates for block 2
  uint64_t time2 = 0;
};

types::Commit commit_of(const txgen::World& w, const State& after, const types::Block& b) {
  types::Commit c{b.header.height, 0, b.header.hash(), {}};
  for (const ActiveValidator& m : after.content.prev_active) {
    const Bytes msg = types::vote_sign_bytes(after.chain_id, after.genesis_hash, types::VoteType::Precommit,
                                             c.height, c.round, c.block_hash);
    c.sigs.push_back(types::CommitSig{m.address, txgen::sign_fixed(w.keys[w.index_of(m.address)], msg)});
  }
  return c;
}

// Transfers from the actors 4 .. 13 (keys on chain, no vesting) in turn,
// with their next nonces, until they pass the block limit.
std::vector<types::Tx> full_block_of_transfers(const txgen::World& w, const State& s) {
  std::vector<types::Tx> out;
  std::vector<uint64_t> nonce(w.actors.size());
  for (size_t k = 0; k < w.actors.size(); ++k)
    if (const types::Account* a = s.content.accounts.find(w.actors[k])) nonce[k] = a->nonce;
  uint64_t bytes = 0;
  for (size_t i = 0; bytes <= exec::kMaxBlockBytes; ++i) {
    const size_t k = 4 + i % 10;
    types::Tx tx = types::Tx::make(s.chain_id, w.actors[k], nonce[k]++,
                                   types::Transfer{testgen::addr(i), 1000}, s.content.base_fee, Alg::MlDsa44);
    out.push_back(txgen::sign_as(w, s, std::move(tx), k));
    bytes += out.back().size();
  }
  return out;
}

const Setup& setup() {
  static const std::unique_ptr<Setup> s = [] {
    auto x = std::make_unique<Setup>();
    State base = testgen::make_state(kAccounts, true);
    x->w = std::make_unique<txgen::World>(txgen::make_world({.actors = 24, .seed = 11, .base = &base}));
    txgen::World& w = *x->w;
    State st = w.state.clone();
    st.height = 0;
    st.content.active.clear();
    for (size_t v = 0; v < 4; ++v)
      st.content.active.push_back(ActiveValidator{w.actors[v], st.content.validators.at(w.actors[v]).stake});
    std::sort(st.content.active.begin(), st.content.active.end(), [](const auto& a, const auto& b) {
      return a.weight != b.weight ? a.weight > b.weight : a.address < b.address;
    });
    st.content.prev_active = st.content.active;
    st.content.schedule = state::build_schedule(st.content.active, st.content.epoch_seed);
    st.content.epoch = UINT64_MAX;  // no epoch change during the benchmark
    (void)st.root();

    uint64_t t = std::max(w.now, st.last_timestamp_ms) + 1000;
    exec::BuildInputs in;
    in.proposer = st.content.active[0].address;
    in.timestamp_ms = t;
    auto b1 = exec::build_block_late(st, in);
    if (!b1.ok() || !exec::apply_block(st, *b1).ok()) fault("block 1 of the benchmark");
    x->after1 = st.clone();
    (void)x->after1.root();

    std::optional<types::Commit> last = commit_of(w, st, *b1);
    test::ThreadPool pool(8);
    for (size_t i = 0; i < kReplayBlocks; ++i) {
      t += 2000;
      std::vector<types::Tx> txs = full_block_of_transfers(w, st);
      if (i == 0) {
        x->time2 = t;
        x->pool = txs;
        while (x->pool.size() < 100'000) x->pool.push_back(txs[x->pool.size() % txs.size()]);
      }
      exec::BuildInputs bi;
      bi.proposer = st.content.active[(i + 1) % st.content.active.size()].address;
      bi.timestamp_ms = t;
      bi.candidates = txs;
      bi.last_commit = last;
      auto b = exec::build_block_late(st, bi, pool);
      if (!b.ok()) fault("a full block of the benchmark: " + b.error().message());
      Status r = exec::apply_block(st, *b, pool);
      if (!r.ok()) fault("applying a full block of the benchmark: " + r.error().message());
      last = commit_of(w, st, *b);
      x->blocks.push_back(std::move(*b));
    }
    return x;
  }();
  return *s;
}

uint64_t tx_bytes(const types::Block& b) {
  uint64_t n = 0;
  for (const types::Tx& tx : b.txs) n += tx.size();
  return n;
}

void BM_ApplyFullBlock(benchmark::State& st) {
  const Setup& s = setup();
  const types::Block& b = s.blocks[0];
  const size_t threads = static_cast<size_t>(st.range(0));
  test::ThreadPool pool(threads);
  smt::Executor& ex = threads > 1 ? static_cast<smt::Executor&>(pool) : exec::serial_executor();
  test::ScopedExecutor flush_on(ex);
  for (auto _ : st) {
    st.PauseTiming();
    State work = s.after1.clone();
    st.ResumeTiming();
    Status r = exec::apply_block(work, b, ex);
    if (!r.ok()) st.SkipWithError(r.error().message().c_str());
    st.PauseTiming();
    { State drop = std::move(work); }
    st.ResumeTiming();
  }
  st.counters["txs"] = static_cast<double>(b.txs.size());
  st.counters["tx_bytes"] = static_cast<double>(tx_bytes(b));
}

// Stamped transactions by sender and nonce, answering as the pool does
// (the very same transaction, then its stamp against the state).
class Stamps final : public exec::PreVerified {
 public:
  Stamps(const State& s, std::span<const types::Tx> txs) {
    for (const types::Tx& tx : txs)
      by_sender_.emplace(std::pair{tx.from, tx.nonce},
                         admission::with_stamp(*admission::make_verified(tx, s.genesis_hash), s));
  }
  bool verified(const State& s, const types::Tx& tx) const override {
    auto it = by_sender_.find({tx.from, tx.nonce});
    return it != by_sender_.end() && it->second->tx == tx && admission::same_keys(*it->second, s);
  }

 private:
  std::map<std::pair<Address, uint64_t>, admission::TxRef> by_sender_;
};

void BM_ApplyFullBlockVerified(benchmark::State& st) {
  const Setup& s = setup();
  const types::Block& b = s.blocks[0];
  const Stamps pre(s.after1, b.txs);
  for (auto _ : st) {
    st.PauseTiming();
    State work = s.after1.clone();
    st.ResumeTiming();
    Status r = exec::apply_block(work, b, exec::serial_executor(), &pre);
    if (!r.ok()) st.SkipWithError(r.error().message().c_str());
    st.PauseTiming();
    { State drop = std::move(work); }
    st.ResumeTiming();
  }
  st.counters["txs"] = static_cast<double>(b.txs.size());
}

void BM_BuildFromPool(benchmark::State& st) {
  const Setup& s = setup();
  const size_t threads = static_cast<size_t>(st.range(0));
  test::ThreadPool pool(threads);
  smt::Executor& ex = threads > 1 ? static_cast<smt::Executor&>(pool) : exec::serial_executor();
  test::ScopedExecutor flush_on(ex);
  exec::BuildInputs in;
  in.proposer = s.blocks[0].header.proposer;
  in.timestamp_ms = s.time2;
  in.candidates = s.pool;
  in.last_commit = s.blocks[0].last_commit;
  size_t chosen = 0;
  for (auto _ : st) {
    auto b = exec::build_block_late(s.after1, in, ex);
    if (!b.ok()) st.SkipWithError(b.error().message().c_str());
    chosen = b.ok() ? b->txs.size() : 0;
    benchmark::DoNotOptimize(b);
  }
  st.counters["candidates"] = static_cast<double>(s.pool.size());
  st.counters["chosen"] = static_cast<double>(chosen);
}

void BM_BuildFromPoolVerified(benchmark::State& st) {
  const Setup& s = setup();
  const Stamps pre(s.after1, s.blocks[0].txs);
  exec::BuildInputs in;
  in.proposer = s.blocks[0].header.proposer;
  in.timestamp_ms = s.time2;
  in.candidates = s.pool;
  in.last_commit = s.blocks[0].last_commit;
  in.pre = &pre;
  size_t chosen = 0;
  for (auto _ : st) {
    auto b = exec::build_block_state(s.after1, in);
    if (!b.ok()) st.SkipWithError(b.error().message().c_str());
    chosen = b.ok() ? b->block.txs.size() : 0;
    benchmark::DoNotOptimize(b);
  }
  st.counters["chosen"] = static_cast<double>(chosen);
}

void BM_Replay(benchmark::State& st) {
  const Setup& s = setup();
  const size_t threads = static_cast<size_t>(st.range(0));
  test::ThreadPool pool(threads);
  smt::Executor& ex = threads > 1 ? static_cast<smt::Executor&>(pool) : exec::serial_executor();
  test::ScopedExecutor flush_on(ex);
  for (auto _ : st) {
    State work = s.after1.clone();
    for (const types::Block& b : s.blocks) {
      Status r = exec::apply_block(work, b, ex);
      if (!r.ok()) {
        st.SkipWithError(r.error().message().c_str());
        break;
      }
    }
  }
  st.counters["blocks_per_s"] =
      benchmark::Counter(static_cast<double>(s.blocks.size() * st.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ApplyFullBlock)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BuildFromPool)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ApplyFullBlockVerified)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BuildFromPoolVerified)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Replay)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace qvl
