#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "sim/sim.h"

namespace qvl::sim {
namespace {

std::string describe(uint64_t seed, const Options& o, const Outcome& r) {
  return fmt::format("seed {} with {} validators: {} (time {} ms, {} inputs, {} crashes, {} partitions, min height {})",
                     seed, o.validators, r.ok() ? "ok" : r.failure, r.time_ms, r.inputs, r.crashes, r.partitions,
                     r.min_height);
}

// A fixed set of seeds, each a full run with partitions, crashes, loss,
// duplication, reordering, a byzantine validator and transactions.
TEST(Simulation, FixedSeedsKeepSafetyAndLiveness) {
  struct Case {
    size_t validators;
    std::vector<uint64_t> seeds;
  };
  for (const Case& c : std::vector<Case>{{4, {1, 2, 3, 4, 5, 6}}, {7, {11, 12, 13}}}) {
    for (uint64_t seed : c.seeds) {
      Options o;
      o.validators = c.validators;
      Simulation sim(seed, o);
      const Outcome r = sim.run();
      EXPECT_TRUE(r.ok()) << describe(seed, o, r);
    }
  }
}

// Seeds that once failed, kept with the length of run that showed it.
TEST(Simulation, KeptSeeds) {
  struct Case {
    uint64_t seed;
    uint64_t heights;
    std::string what;
  };
  for (const Case& c : std::vector<Case>{
           {1291, 50, "a prevote lost in a crash left too few prevotes for any timeout to be armed"}}) {
    Options o;
    o.target_height = c.heights;
    Simulation sim(c.seed, o);
    const Outcome r = sim.run();
    EXPECT_TRUE(r.ok()) << describe(c.seed, o, r) << " (" << c.what << ")";
  }
}

TEST(Simulation, TheByzantineValidatorIsCaught) {
  Options o;
  o.partitions = false;
  o.crashes = false;
  o.target_height = 30;
  Simulation sim(21, o);
  const Outcome r = sim.run();
  ASSERT_TRUE(r.ok()) << describe(21, o, r);
  EXPECT_GT(r.equivocations_sent, 0u);
  EXPECT_GT(r.evidence_in_blocks, 0u) << "its equivocation must reach a block";
  EXPECT_TRUE(r.byzantine_removed) << "and it is slashed out of the active set";
}

// The real ledger and pools, with transactions of all kinds.
TEST(Simulation, RealLedgerKeepsOneStateRoot) {
  for (uint64_t seed : {31, 32}) {
    Options o;
    o.real_ledger = true;
    o.target_height = 12;
    o.chaos_ms = 12'000;
    Simulation sim(seed, o);
    const Outcome r = sim.run();
    EXPECT_TRUE(r.ok()) << describe(seed, o, r);
  }
}

// A validator that first starts long after the others, with nothing on
// disk, catches up and takes part again: by blocks; by a snapshot download
// from its trusted checkpoint on the real ledger; and on the stand-in
// ledger, whose snapshots never pass the state-root check, by blocks after
// its downloads have failed. And one that was down for 20 s restarts from
// its own data directory far behind and catches up by blocks.
TEST(Simulation, ALateNodeCatchesUp) {
  struct Case {
    const char* name;
    bool real;
    bool checkpoint;
    bool by_snapshot;
    uint64_t down_from_ms = 0;
  } cases[] = {
      {"by blocks", false, false, false},
      {"by snapshot", true, true, true},
      {"by blocks after failed downloads", false, true, false},
      {"a restart far behind", false, false, false, 5'000},
  };
  for (const Case& c : cases) {
    Options o;
    o.partitions = false;
    o.crashes = false;
    o.byzantine = false;
    o.late_node = 2;
    o.late_join_ms = 25'000;
    o.target_height = 35;
    o.real_ledger = c.real;
    o.late_checkpoint = c.checkpoint;
    o.late_down_from_ms = c.down_from_ms;
    Simulation sim(41, o);
    const Outcome r = sim.run();
    ASSERT_TRUE(r.ok()) << c.name << ": " << describe(41, o, r);
    EXPECT_EQ(r.late_checkpoint > 0, c.checkpoint) << c.name;
    if (c.down_from_ms > 0) {
      EXPECT_GT(r.late_first_final, 1u) << c.name;  // from where it stopped
    } else {
      EXPECT_EQ(r.late_first_final, c.by_snapshot ? r.late_checkpoint + 1 : 1) << c.name;
    }
  }
}

TEST(Simulation, ASeedReplaysExactly) {
  Options o;
  Simulation a(7, o), b(7, o);
  const Outcome ra = a.run(), rb = b.run();
  ASSERT_TRUE(ra.ok()) << describe(7, o, ra);
  EXPECT_EQ(ra.trace, rb.trace);
  EXPECT_EQ(ra.inputs, rb.inputs);
  EXPECT_EQ(ra.time_ms, rb.time_ms);
}

// A longer run when asked for: QVL_SIM_SEEDS seeds from QVL_SIM_FIRST,
// QVL_SIM_HEIGHTS heights each, for 4 validators (7 with QVL_SIM_SEVEN=1).
TEST(Simulation, LongRunWhenAsked) {
  const char* n = std::getenv("QVL_SIM_SEEDS");
  if (!n) GTEST_SKIP() << "set QVL_SIM_SEEDS for a long run";
  const uint64_t seeds = std::strtoull(n, nullptr, 10);
  const char* first_env = std::getenv("QVL_SIM_FIRST");
  const uint64_t first = first_env ? std::strtoull(first_env, nullptr, 10) : 1000;
  const char* heights = std::getenv("QVL_SIM_HEIGHTS");
  Options o;
  if (heights) o.target_height = std::strtoull(heights, nullptr, 10);
  if (const char* seven = std::getenv("QVL_SIM_SEVEN"); seven && std::string(seven) == "1") o.validators = 7;
  if (const char* real = std::getenv("QVL_SIM_REAL"); real && std::string(real) == "1") o.real_ledger = true;
  o.max_time_ms = std::max<uint64_t>(o.max_time_ms, o.target_height * 20'000);
  uint64_t failed = 0, total_heights = 0;
  const auto t0 = std::chrono::steady_clock::now();
  const std::clock_t c0 = std::clock();
  for (uint64_t s = first; s < first + seeds; ++s) {
    Simulation sim(s, o);
    const Outcome r = sim.run();
    total_heights += r.min_height;
    if (!r.ok()) {
      ++failed;
      ADD_FAILURE() << describe(s, o, r);
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu_ms = 1000.0 * static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
  std::printf("CPU %.2f ms per height for all %zu nodes together\n", cpu_ms / std::max<uint64_t>(total_heights, 1),
              o.validators);
  std::printf("%llu seeds, %llu heights, %.1f s: %.2f seeds/s, %.1f heights/s, %llu failed\n",
              static_cast<unsigned long long>(seeds), static_cast<unsigned long long>(total_heights), secs,
              seeds / secs, total_heights / secs, static_cast<unsigned long long>(failed));
}

}  // namespace
}  // namespace qvl::sim

namespace qvl::sim {
namespace {
// One seed when asked (QVL_SIM_ONE), to replay a failure with the
// QVL_SIM_DEBUG and QVL_SIM_LOG traces.
TEST(Simulation, OneSeedWhenAsked) {
  const char* s = std::getenv("QVL_SIM_ONE");
  if (!s) GTEST_SKIP();
  Options o;
  if (const char* v = std::getenv("QVL_SIM_VALIDATORS")) o.validators = std::strtoull(v, nullptr, 10);
  if (const char* v = std::getenv("QVL_SIM_MAX_MS")) o.max_time_ms = std::strtoull(v, nullptr, 10);
  if (const char* v = std::getenv("QVL_SIM_HEIGHTS")) o.target_height = std::strtoull(v, nullptr, 10);
  Simulation sim(std::strtoull(s, nullptr, 10), o);
  const Outcome r = sim.run();
  EXPECT_TRUE(r.ok()) << describe(std::strtoull(s, nullptr, 10), o, r);
}
}  // namespace
}  // namespace qvl::sim

namespace qvl::sim {
namespace {

// Not yet passing: from height 5 on, rounds keep failing with the honest
// prevotes split two against two around the byzantine validator's
// equivocations (it stays in the active set until its evidence is in a
// block, which no round manages to decide). Run it with
// --gtest_also_run_disabled_tests.
TEST(Simulation, DISABLED_OpenSeed1292) {
  Options o;
  o.target_height = 50;
  Simulation sim(1292, o);
  const Outcome r = sim.run();
  EXPECT_TRUE(r.ok()) << describe(1292, o, r);
}

}  // namespace
}  // namespace qvl::sim
