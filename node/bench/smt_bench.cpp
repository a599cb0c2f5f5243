// The authenticated map at ledger sizes: folding a block's changes into the
// root, cloning, proofs, memory. Maps of 10^4, 10^5 and 10^6 accounts are
// built once per run and shared by the benchmarks.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <map>
#include <memory>
#include <vector>

#include "../tests/smt/thread_pool.h"
#include "crypto/enc.h"
#include "smt/merkle_map.h"
#include "smt/node_pool.h"

namespace {

using namespace qvl;

// An account-sized record: 44 leaf bytes, its balance tracked.
struct Acct {
  uint64_t balance = 0;
  uint64_t nonce = 0;
  uint64_t last_active_ms = 0;
  Bytes leaf_bytes() const {
    return Enc()
        .reserve(44)
        .u64(balance)
        .u64(nonce)
        .u8(0)
        .u8(0)
        .u64(last_active_ms)
        .u64(0)
        .u64(0)
        .u8(0)
        .u8(0)
        .finish();
  }
  u128 tracked_amount() const { return balance; }
};
using Accounts = MerkleMap<Address, Acct, 4>;

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

Address address(uint64_t i) {
  Address a;
  a.bytes[0] = 1;
  for (size_t j = 1; j < Address::kSize; j += 8) {
    const uint64_t r = mix(i * 8 + j);
    for (size_t b = 0; b < 8 && j + b < Address::kSize; ++b)
      a.bytes[j + b] = static_cast<uint8_t>(r >> (8 * b));
  }
  return a;
}

// Heap bytes in use, the large blocks the heap maps on their own included.
size_t heap_in_use() {
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Bytes of a tree's nodes: one pool block each.
size_t tree_heap(const smt::Node* n) {
  if (n == nullptr) return 0;
  if (n->leaf) return smt::pool_block_size(smt::PoolKind::kLeaf);
  const auto& b = smt::as_branch(*n);
  return smt::pool_block_size(smt::PoolKind::kBranch) + tree_heap(b.left.get()) + tree_heap(b.right.get());
}

// Installs a pool of `threads` for the flushes of one benchmark (1: the
// inline executor, no pool).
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

// One flushed map per size, with its keys in ascending order.
struct Fixture {
  std::vector<Address> keys;
  std::unique_ptr<Accounts> map;
  size_t entry_bytes = 0;  // persistent map nodes and value boxes
  size_t tree_bytes = 0;   // sparse Merkle tree nodes
};

const Fixture& fixture(size_t n) {
  static std::map<size_t, Fixture> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  Fixture& f = cache[n];
  std::vector<std::pair<Address, Acct>> entries;
  entries.reserve(n);
  for (size_t i = 0; i < n; ++i) entries.emplace_back(address(i), Acct{mix(i) % 1000000000, i % 7, 0});
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  f.keys.reserve(n);
  for (const auto& e : entries) f.keys.push_back(e.first);
  const size_t before = heap_in_use();
  const size_t pool_before = smt::pool_reserved_bytes();
  f.map = std::make_unique<Accounts>(Accounts::from_sorted(std::move(entries)));
  f.map->root();  // the flush releases the changed-key marks and builds the tree
  // The heap holds the entries and the pool's new slabs; the slabs may
  // have room left, so the tree is counted by its blocks.
  const size_t total = heap_in_use() - before;
  f.tree_bytes = tree_heap(f.map->flushed().tree().get());
  f.entry_bytes = total - (smt::pool_reserved_bytes() - pool_before);
  return f;
}

// Every stride-th key, ascending: `count` changes spread over the map.
std::vector<Address> spread(const Fixture& f, size_t count) {
  std::vector<Address> out;
  const size_t stride = std::max<size_t>(1, f.keys.size() / count);
  for (size_t i = 0; i < f.keys.size() && out.size() < count; i += stride) out.push_back(f.keys[i]);
  return out;
}

void change(Accounts& m, const std::vector<Address>& keys, uint64_t round) {
  for (const Address& k : keys) {
    Acct* a = m.get_mut(k);
    a->balance += 1;
    a->nonce += 1;
    a->last_active_ms = round;
  }
}

// 10,000 changed accounts (in key order) on a clone of the state, then the
// root: the flush alone is timed. Second argument: threads. Time is wall
// time, CPU the whole process's (every thread of the pool).
void BM_RootAfter10kSortedChanges(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  const auto keys = spread(f, 10000);
  Threads threads(state.range(1));
  uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto m = std::make_unique<Accounts>(*f.map);
    change(*m, keys, ++round);
    state.ResumeTiming();
    benchmark::DoNotOptimize(m->root());
    state.PauseTiming();
    m.reset();  // freeing the replaced nodes is not part of the root
    state.ResumeTiming();
  }
  state.counters["changes"] = static_cast<double>(keys.size());
}
BENCHMARK(BM_RootAfter10kSortedChanges)
    ->ArgsProduct({{10000, 100000, 1000000}, {1, 4}})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A full block's worth: 2,000 changed accounts (about 385 transfers touch
// two accounts each, plus fees) folded into the root. Second argument:
// threads.
void BM_RootAfterBlockOfChanges(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  const auto keys = spread(f, 2000);
  Threads threads(state.range(1));
  uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto m = std::make_unique<Accounts>(*f.map);
    change(*m, keys, ++round);
    state.ResumeTiming();
    benchmark::DoNotOptimize(m->root());
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
  state.counters["changes"] = static_cast<double>(keys.size());
}
BENCHMARK(BM_RootAfterBlockOfChanges)
    ->ArgsProduct({{1000000}, {1, 2, 4}})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same 10,000 changes themselves (marks and path copies, no hashing).
void BM_Apply10kSortedChanges(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  const auto keys = spread(f, 10000);
  uint64_t round = 0;
  for (auto _ : state) {
    auto m = std::make_unique<Accounts>(*f.map);
    change(*m, keys, ++round);
    benchmark::DoNotOptimize(m.get());
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Apply10kSortedChanges)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Clone, change one account, root.
void BM_RootAfterOneChange(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  const Address k = f.keys[f.keys.size() / 3];
  uint64_t round = 0;
  for (auto _ : state) {
    Accounts m(*f.map);
    m.get_mut(k)->nonce = ++round;
    benchmark::DoNotOptimize(m.root());
  }
}
BENCHMARK(BM_RootAfterOneChange)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// A clone: two shared roots, a copy of the (empty) changed-key set, a lock.
void BM_Clone(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  for (auto _ : state) {
    Accounts m(*f.map);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_Clone)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kNanosecond);

// The peer of a clone: copying an ordinary ordered map of the same entries.
void BM_StdMapCopy(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  std::map<Address, Acct> plain;
  for (auto [k, v] : *f.map) plain.emplace(k, v);
  for (auto _ : state) {
    std::map<Address, Acct> copy = plain;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_StdMapCopy)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// The first change after a clone copies one path of the entries.
void BM_FirstChangeAfterClone(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  const Address k = f.keys[f.keys.size() / 2];
  for (auto _ : state) {
    Accounts m(*f.map);
    m.get_mut(k)->nonce += 1;
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_FirstChangeAfterClone)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kNanosecond);

// Proofs on one shared, flushed map from 1 and 8 threads (items/s is the
// rate of one thread; multiply by the thread count for the total).
void BM_Prove(benchmark::State& state) {
  const Fixture& f = fixture(1000000);
  const Accounts& m = *f.map;
  uint64_t i = static_cast<uint64_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    i = (i + 104729) % f.keys.size();
    benchmark::DoNotOptimize(m.prove_step(f.keys[i]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Prove)->Threads(1)->Threads(8)->UseRealTime();

// Proof and check together, as a light client does, on 1 and 8 threads.
void BM_ProveAndVerify(benchmark::State& state) {
  const Fixture& f = fixture(1000000);
  const Accounts& m = *f.map;
  const Hash root = m.root();
  uint64_t i = static_cast<uint64_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    i = (i + 104729) % f.keys.size();
    ProofStep p = m.prove_step(f.keys[i]);
    if (!p.verify(root).ok()) state.SkipWithError("proof failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProveAndVerify)->Threads(1)->Threads(8)->UseRealTime();

// Heap bytes per entry of a flushed map, split into entries and tree.
void BM_MemoryPerEntry(benchmark::State& state) {
  const size_t n = state.range(0);
  const Fixture& f = fixture(n);
  for (auto _ : state) benchmark::DoNotOptimize(f.map->size());
  state.counters["entry_B"] = static_cast<double>(f.entry_bytes) / n;
  state.counters["tree_B"] = static_cast<double>(f.tree_bytes) / n;
  state.counters["total_B"] = static_cast<double>(f.entry_bytes + f.tree_bytes) / n;
}
BENCHMARK(BM_MemoryPerEntry)->Arg(10000)->Arg(100000)->Arg(1000000)->Iterations(1);

}  // namespace
