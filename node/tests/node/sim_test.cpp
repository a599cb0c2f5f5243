#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "sim/sim.h"

namespace qvl::sim {
namespace {

std::string describe(uint64_t seed, const Options& o, const Outcome& r) {
  return fmt::format(
      "seed {} with {} validators: {} (time {} ms, {} inputs, {} crashes, {} partitions, min height {}, "
      "{} new rounds and {} ms after the last heal, evidence sent at {} final at {})",
      seed, o.validators, r.ok() ? "ok" : r.failure, r.time_ms, r.inputs, r.crashes, r.partitions,
      r.min_height, r.max_rounds_after_heal, r.max_ms_after_heal,
      r.evidence_sent_at ? std::to_string(*r.evidence_sent_at) : "-",
      r.evidence_final_at ? std::to_string(*r.evidence_final_at) : "-");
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
           {1291, 50, "a prevote lost in a crash left too few prevotes for any timeout to be armed"},
           {1292, 50, "the equivocator's nil prevote hid from two validators the polka the third locked on"},
           // The same fault as 1292, as it shows since the stand-in pool
           // keeps its evidence (1292 then decides before it arises).
           {1346, 50, "the equivocator's nil prevote hid a polka, and the height never ended"},
           {1176, 50,
            "the locked validators restarted with their lock but not its polka, one prevote of which "
            "the third never got"}}) {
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

std::string kinds_missing(uint32_t kinds) {
  std::string out;
  for (size_t k = 0; k < types::kTxKindCount; ++k)
    if (!(kinds >> k & 1)) out += " " + std::string(types::kTxKindTags[k]);
  return out;
}

// The real ledger under partitions and crashes, the generator submitting
// transactions of every kind: each kind reaches a final block in one of the
// runs (some need a rare state: an heir claiming before the owner shows
// life), and in each the equivocator's evidence does too, after which every
// honest node's ledger has jailed it and slashed its stake.
TEST(Simulation, RealLedgerTakesEveryKindAndSlashesTheEquivocator) {
  const uint32_t all = (uint32_t{1} << types::kTxKindCount) - 1;
  uint32_t final_kinds = 0;
  for (uint64_t seed : {42, 47}) {
    Options o;
    o.real_ledger = true;
    o.tx_every_ms = 50;
    o.target_height = 40;
    o.chaos_ms = 15'000;
    Simulation sim(seed, o);
    const Outcome r = sim.run();
    ASSERT_TRUE(r.ok()) << describe(seed, o, r);
    EXPECT_EQ(r.kinds_submitted, all) << "never submitted:" << kinds_missing(r.kinds_submitted);
    final_kinds |= r.kinds_final;
    EXPECT_GT(r.equivocations_sent, 0u);
    EXPECT_GT(r.evidence_in_blocks, 0u) << describe(seed, o, r);
    EXPECT_TRUE(r.byzantine_slashed) << describe(seed, o, r);
  }
  EXPECT_EQ(final_kinds, all) << "never final:" << kinds_missing(final_kinds);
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
  o.max_time_ms = std::max<uint64_t>(o.max_time_ms, o.target_height * 5'000);
  uint64_t failed = 0, total_heights = 0;
  uint64_t max_rounds = 0, max_heal_ms = 0, max_evidence_lag = 0, slashed = 0, max_round = 0;
  uint32_t kinds_final = 0;
  const auto t0 = std::chrono::steady_clock::now();
  const std::clock_t c0 = std::clock();
  for (uint64_t s = first; s < first + seeds; ++s) {
    Simulation sim(s, o);
    const Outcome r = sim.run();
    total_heights += r.min_height;
    max_rounds = std::max(max_rounds, r.max_rounds_after_heal);
    max_heal_ms = std::max(max_heal_ms, r.max_ms_after_heal);
    max_round = std::max(max_round, r.max_round);
    if (r.evidence_sent_at && r.evidence_final_at)
      max_evidence_lag = std::max(max_evidence_lag, *r.evidence_final_at - *r.evidence_sent_at);
    slashed += o.real_ledger ? r.byzantine_slashed : r.byzantine_removed;
    kinds_final |= r.kinds_final;
    if (!r.ok()) {
      ++failed;
      ADD_FAILURE() << describe(s, o, r);
    }
  }
  std::printf("after the last heal: at most %llu new rounds, %llu ms to a final block; highest round %llu\n",
              static_cast<unsigned long long>(max_rounds), static_cast<unsigned long long>(max_heal_ms),
              static_cast<unsigned long long>(max_round));
  std::printf("evidence final at most %llu heights after it was sent; equivocator punished in %llu runs\n",
              static_cast<unsigned long long>(max_evidence_lag), static_cast<unsigned long long>(slashed));
  if (o.real_ledger)
    std::printf("transaction kinds in final blocks: %d of %zu; none of:%s\n", __builtin_popcount(kinds_final),
                types::kTxKindCount, kinds_missing(kinds_final).c_str());
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu_ms = 1000.0 * static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
  std::printf("CPU %.2f ms per height for all %zu nodes together\n",
              cpu_ms / std::max<uint64_t>(total_heights, 1), o.validators);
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
