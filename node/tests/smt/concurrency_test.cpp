// Readers flush and prove on a published state while its owner clones it
// and changes the clone, as the HTTP workers and the consensus loop do. Run
// under ThreadSanitizer for the data-race check (see docs/state-maps.md).
//
// QVL_SMT_SOAK_SECONDS sets the length of the run (default 1 second).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "crypto/enc.h"
#include "nested_value.h"
#include "smt/merkle_map.h"
#include "smt/merkle_queue.h"
#include "support/fixtures.h"
#include "thread_pool.h"

namespace qvl {
namespace {

using testkit::addr_ending;

using smttest::Validator;

struct Entry {
  uint64_t amount = 0;
  Bytes leaf_bytes() const { return Enc().u64(amount).finish(); }
  u128 tracked_amount() const { return amount; }
};

// The published state: maps shared read-only by the readers, with the
// roots and total the owner expects them to flush to.
struct State {
  MerkleMap<Address, Validator, 5> validators;
  MerkleMap<uint64_t, uint64_t, 101> balances;
  MerkleQueue<Entry, 6> queue;
  Hash expect_validators{};
  Hash expect_balances{};
  u128 expect_stake = 0;
};

double soak_seconds() {
  if (const char* s = std::getenv("QVL_SMT_SOAK_SECONDS")) return std::atof(s);
  return 1.0;
}

// `bulk` more balances changed per owner round: enough makes every flush of
// the balances spread over the installed executor.
void soak(size_t bulk) {
  std::mutex mu;
  auto published = std::make_shared<const State>();
  auto current = [&] {
    std::lock_guard<std::mutex> g(mu);
    return published;
  };

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> proofs{0}, bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937_64 rng(r);
      while (!stop.load()) {
        std::shared_ptr<const State> s = current();
        const Hash root = s->validators.root();
        if (root != s->expect_validators) ++bad;
        if (s->validators.tracked_total() != s->expect_stake) ++bad;
        if (s->balances.root() != s->expect_balances) ++bad;
        const Address v = addr_ending(static_cast<uint8_t>(rng() % 64), 0);
        if (!s->validators.prove_step(v).verify(root).ok()) ++bad;
        if (const Validator* x = s->validators.find(v)) {
          const Address d = addr_ending(static_cast<uint8_t>(rng() % 16), 1);
          if (!x->delegators.prove_step(d).verify(x->delegators.root()).ok()) ++bad;
        }
        if (!s->balances.prove_step(rng() % 20000).verify(s->balances.root()).ok()) ++bad;
        s->queue.root();
        ++proofs;
      }
    });
  }

  std::mt19937_64 rng(1);
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(soak_seconds());
  uint64_t rounds = 0;
  while (std::chrono::steady_clock::now() < until || rounds < 20) {
    ++rounds;
    auto next = std::make_shared<State>(*current());  // clones every map under its lock
    for (size_t i = 0; i < bulk; ++i) next->balances.insert(rng() % 20000, rng() % 1000);
    for (int i = 0; i < 40; ++i) {
      const Address v = addr_ending(static_cast<uint8_t>(rng() % 64), 0);
      switch (rng() % 6) {
        case 0: next->validators.insert(v, Validator{rng() % 1000, {}}); break;
        case 1: next->validators.remove(v); break;
        case 2:
        case 3:
          if (Validator* x = next->validators.get_mut(v))  // copies a shared value with its nested map
            x->delegators.insert(addr_ending(static_cast<uint8_t>(rng() % 16), 1), rng() % 100);
          break;
        case 4: next->balances.insert(rng() % 512, rng() % 1000); break;
        case 5:
          next->queue.push(Entry{rng() % 10});
          next->queue.retain([&](const Entry& e) { return e.amount != rng() % 10; });
          break;
      }
    }
    // The expected figures come from clones, so the published maps
    // themselves stay behind and the readers' flushes do the work.
    next->expect_validators = MerkleMap<Address, Validator, 5>(next->validators).root();
    next->expect_stake = MerkleMap<Address, Validator, 5>(next->validators).tracked_total();
    next->expect_balances = MerkleMap<uint64_t, uint64_t, 101>(next->balances).root();
    if (rng() % 4 == 0) next->validators.root();  // sometimes published in step
    std::lock_guard<std::mutex> g(mu);
    published = std::move(next);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_GT(proofs.load(), 0u);
  std::printf("soak: %.0f s, %llu owner rounds, %llu reader rounds\n", soak_seconds(),
              static_cast<unsigned long long>(rounds), static_cast<unsigned long long>(proofs.load()));
}

TEST(Concurrency, ReadersFlushAndProveWhileTheOwnerClonesAndChanges) { soak(0); }

// The same with the flushes split over a pool of four threads, which the
// readers' flushes share: concurrent and nested runs of one executor, and
// nodes built on one thread freed on another.
TEST(Concurrency, ParallelFlushesOnASharedPool) {
  test::ThreadPool pool(4);
  test::ScopedExecutor on(pool);
  soak(600);
}

}  // namespace
}  // namespace qvl
