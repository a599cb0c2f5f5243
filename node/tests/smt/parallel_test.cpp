// Flushes spread over several threads: the executor's contract, and roots,
// proofs and faults that do not depend on the thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "crypto/enc.h"
#include "crypto/hash.h"
#include "nested_value.h"
#include "reference.h"
#include "smt/executor.h"
#include "smt/merkle_map.h"
#include "smt/smt_path.h"
#include "smt/tree.h"
#include "support/fixtures.h"
#include "thread_pool.h"
#include "util/fault.h"

namespace qvl {
namespace {

using testkit::numbered_addr;

using smt::Item;
using smt::NodeRef;

TEST(Executor, RangesCoverEveryIndexOnceAndTheLowestFaultIsReported) {
  smt::InlineExecutor one;
  test::ThreadPool two(2), four(4);
  for (smt::Executor* ex : std::vector<smt::Executor*>{&one, &two, &four}) {
    for (size_t n : {0, 1, 7, 255, 1000, 4099}) {
      std::vector<std::atomic<int>> seen(n);
      smt::for_ranges(*ex, n, 16, [&](size_t lo, size_t hi) {
        ASSERT_LE(lo, hi);
        for (size_t i = lo; i < hi; ++i) seen[i].fetch_add(1);
      });
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 1) << "n " << n << " i " << i;
    }
    // Jobs 3 and 11 fail: the report is job 3's on every executor.
    try {
      smt::run_jobs(*ex, 16, [](size_t i) {
        if (i == 3 || i == 11) faultf("job {} failed", i);
      });
      FAIL();
    } catch (const InternalFault& f) {
      EXPECT_STREQ(f.what(), "job 3 failed");
    }
    // A job may run jobs itself (a nested flush), on the same executor.
    std::atomic<int> inner{0};
    smt::run_jobs(*ex, 8, [&](size_t) { smt::run_jobs(*ex, 8, [&](size_t) { inner.fetch_add(1); }); });
    EXPECT_EQ(inner.load(), 64);
  }
}

Hash vh(uint64_t i) {
  const Bytes b = Enc().u64(i).finish();
  return crypto::sha3(b);
}

NodeRef apply(const NodeRef& root, std::vector<Item> items, smt::Executor& ex) {
  smt::sort_by_path(items, ex);
  return smt::update(root, 0, items, ex);
}

// Batches of uniform paths, and of paths that share their first 200 bits
// (so the split across threads happens deep down), with deletes and
// deletes of absent keys: every executor gives the tree of one thread, and
// that tree has the reference root and the same proofs.
TEST(ParallelTree, RootsAndProofsDoNotDependOnTheThreadCount) {
  smt::InlineExecutor one;
  test::ThreadPool two(2), four(4);
  for (bool clustered : {false, true}) {
    std::mt19937_64 rng(clustered ? 7 : 8);
    auto path = [&](uint64_t k) {
      Hash p = smt_path(9, Enc().u64(k).finish());
      if (clustered) std::fill(p.begin(), p.begin() + 25, 0x5a);
      return p;
    };
    NodeRef t1, t2, t4;
    std::map<Hash, Hash> model;
    for (int round = 0; round < 8; ++round) {
      std::vector<Item> batch;
      const size_t n = round == 0 ? 5000 : 300 + rng() % 2000;
      std::map<Hash, bool> in_batch;
      for (size_t i = 0; i < n; ++i) {
        const Hash p = path(rng() % 20000);
        if (in_batch.count(p)) continue;
        in_batch[p] = true;
        if (rng() % 4 == 0) {
          batch.push_back(Item{p, {}, false});
          model.erase(p);
        } else {
          const Hash v = vh(rng());
          batch.push_back(Item{p, v, true});
          model[p] = v;
        }
      }
      t1 = apply(t1, batch, one);
      t2 = apply(t2, batch, two);
      t4 = apply(t4, batch, four);
      ASSERT_EQ(smt::root_hash(t1), test::reference_root(model)) << round;
      ASSERT_EQ(smt::root_hash(t2), smt::root_hash(t1)) << round;
      ASSERT_EQ(smt::root_hash(t4), smt::root_hash(t1)) << round;
    }
    for (int i = 0; i < 200; ++i) {
      const Hash p = path(rng() % 25000);
      const SmtProof a = smt::prove(t1, p);
      ASSERT_EQ(smt::prove(t4, p).siblings, a.siblings);
      const auto it = model.find(p);
      ASSERT_TRUE(a.verify_path(smt::root_hash(t1), p,
                                it == model.end() ? std::nullopt : std::optional<Hash>(it->second))
                      .ok());
    }
  }
}

TEST(ParallelTree, ABrokenBatchFaultsOnTheCallingThread) {
  test::ThreadPool four(4);
  std::vector<Item> items;
  for (uint64_t i = 0; i < 2000; ++i) items.push_back(Item{smt_path(9, Enc().u64(i).finish()), vh(i), true});
  items.push_back(items[1234]);  // one path twice: the update would run past bit 255
  smt::sort_by_path(items, four);
  EXPECT_THROW(smt::update({}, 0, items, four), InternalFault);
}

using smttest::Validator;
using Validators = MerkleMap<Address, Validator, 5>;

// Two maps given the same changes, one flushed on four threads and one on
// the calling thread, agree at every flush, nested maps included.
TEST(ParallelMap, NestedMapsFlushTheSameOnFourThreads) {
  test::ThreadPool four(4);
  std::mt19937_64 rng(5);
  Validators serial, parallel;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 1000; ++i) {
      const Address v = numbered_addr(rng() % 3000);
      const uint64_t stake = rng() % 1000;
      const Address d = numbered_addr(100000 + rng() % 400);
      const uint64_t amount = rng() % 100;
      switch (rng() % 4) {
        case 0:
          serial.remove(v);
          parallel.remove(v);
          break;
        default:
          for (Validators* m : {&serial, &parallel}) {
            Validator& x = m->entry_or_default(v);
            x.stake = stake;
            if (i % 100 == 0)  // now and then a nested batch large enough to be split as well
              for (uint64_t j = 0; j < 300; ++j) x.delegators.insert(numbered_addr(j * 7 + amount), j);
            x.delegators.insert(d, amount);
          }
          break;
      }
    }
    const Hash expect = serial.root();
    {
      test::ScopedExecutor on(four);
      ASSERT_EQ(parallel.root(), expect) << round;
      ASSERT_EQ(parallel.tracked_total(), serial.tracked_total());
    }
  }
}

struct Failing {
  static inline uint64_t fail_at = UINT64_MAX;
  uint64_t id = 0;
  Bytes leaf_bytes() const {
    if (id >= fail_at) faultf("leaf bytes of {} failed", id);
    return Enc().u64(id).finish();
  }
};

// A fault inside a job of a parallel flush reaches the caller as the first
// one in key order, and leaves the map unusable as on one thread.
TEST(ParallelMap, AFaultInAJobBreaksTheMap) {
  test::ThreadPool four(4);
  test::ScopedExecutor on(four);
  MerkleMap<uint64_t, Failing, 7> m;
  for (uint64_t i = 0; i < 3000; ++i) m.insert(i, Failing{i});
  Failing::fail_at = 1700;
  try {
    m.root();
    FAIL();
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "leaf bytes of 1700 failed");
  }
  Failing::fail_at = UINT64_MAX;
  EXPECT_THROW(m.root(), InternalFault);
  EXPECT_THROW(m.insert(1, Failing{1}), InternalFault);
}

}  // namespace
}  // namespace qvl
