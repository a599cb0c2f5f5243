// Equivocation evidence: the check's rules in order, the slash levels and
// paths, and the supply invariant after every slash.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "block_fixture.h"
#include "exec/evidence.h"

namespace qvl {
namespace {

using blocktest::Chain;
using blocktest::message;
using types::Evidence;
using types::VoteType;

// Two blocks bring the chain to height 2, so evidence can name the current height, the one before
// it and the next. `v` and `other` are validators, `stranger` is not.
struct EvidenceChain : ::testing::Test {
  Chain c;
  Address v, other, stranger;
  void SetUp() override {
    ASSERT_EQ(message(c.advance()), "ok");
    ASSERT_EQ(message(c.advance()), "ok");
    v = c.w.actors[1];
    other = c.w.actors[2];
    stranger = c.w.actors[10];
  }
  // Moves coins between the reserve and a validator's stake so the supply
  // invariant keeps holding.
  void set_stake(State& s, const Address& a, uint64_t stake) {
    ValidatorInfo& info = *s.content.validators.get_mut(a);
    // Must run before info.stake is overwritten, as it needs the old stake. The reserve and the
    // old stake together have to cover the new one, or the unsigned result wraps.
    s.content.reserve = s.content.reserve + info.stake - stake;
    info.stake = stake;
  }
};

TEST_F(EvidenceChain, CheckRulesInOrder) {
  const uint64_t h = c.state.height;  // 2
  // Two conflicting prevotes of `v` at height 2, round 0. Each case starts from a copy and spoils
  // one thing, so the refusal it gets belongs to that rule.
  const Evidence base = c.equivocation(v, h);
  const uint64_t window = exec::evidence_window(c.state.params);
  struct Case {
    const char* name;
    std::function<void(State&, Evidence&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"valid", [](State&, Evidence&) {}, "ok"},
      {"block against nil precommits",
       [&](State&, Evidence& e) {
         // Nil counts as a choice of its own: a vote for a block and a vote for nil at the same
         // step conflict, while two nil votes do not.
         e.vote_a = c.vote(v, VoteType::Precommit, h, 0, Hash{});
         e.vote_b = c.vote(v, VoteType::Precommit, h, 0, std::nullopt);
       },
       "ok"},
      {"another validator's vote", [&](State&, Evidence& e) { e.vote_b = c.equivocation(other, h).vote_b; },
       "evidence votes are from different validators"},
      {"other height",
       [&](State&, Evidence& e) { e.vote_b = c.vote(v, VoteType::Prevote, h + 1, 0, Hash{}); },
       "votes are not for the same step"},
      {"other round", [&](State&, Evidence& e) { e.vote_b = c.vote(v, VoteType::Prevote, h, 1, Hash{}); },
       "votes are not for the same step"},
      {"other type", [&](State&, Evidence& e) { e.vote_b = c.vote(v, VoteType::Precommit, h, 0, Hash{}); },
       "votes are not for the same step"},
      {"same block", [&](State&, Evidence& e) { e.vote_b = e.vote_a; }, "votes do not conflict"},
      {"both nil",
       [&](State&, Evidence& e) {
         e.vote_a = c.vote(v, VoteType::Prevote, h, 0, std::nullopt);
         e.vote_b = c.vote(v, VoteType::Prevote, h, 0, std::nullopt);
       },
       "votes do not conflict"},
      {"the next height", [&](State&, Evidence& e) { e = c.equivocation(v, h + 1); }, "ok"},
      {"a height not reached", [&](State&, Evidence& e) { e = c.equivocation(v, h + 2); },
       "evidence is for a height not reached yet"},
      {"last height of the window", [&](State& s, Evidence&) { s.height = h + window - 1; }, "ok"},
      {"past the window", [&](State& s, Evidence&) { s.height = h + window; },
       "evidence is older than the evidence window"},
      {"punished",
       [&](State& s, Evidence&) {
         // The key is validator, height, round and vote type. No block hash is part of it, so
         // other votes from the same step cannot be used for a second punishment.
         s.content.punished.insert(Punished{v, h, 0, VoteType::Prevote});
       },
       "equivocation already punished"},
      {"not a validator", [&](State&, Evidence& e) { e = c.equivocation(stranger, h); },
       "evidence names an unknown validator"},
      {"a recent fault",
       [&](State& s, Evidence&) {
         // This fault is at height 1 while the evidence is for height 2. The record of punished
         // steps therefore does not match, and the recent fault alone causes the refusal.
         s.content.recent_faults.push_back(Fault{v, 0, 1, 1, 1, 500});
       },
       "validator is already punished for an equivocation"},
      {"jailed for equivocation",
       [&](State& s, Evidence&) { s.content.validators.get_mut(v)->jailed = true; },
       "validator is already jailed for an equivocation"},
      {"jailed for downtime",
       [&](State& s, Evidence&) {
         s.content.validators.get_mut(v)->jailed = true;
         // The flag tells the two kinds of jail apart: jailed without it is read as jailed for
         // equivocation and refuses the evidence, jailed with it still lets an equivocation be
         // punished.
         s.content.validators.get_mut(v)->downtime_jailed = true;
       },
       "ok"},
      {"key replaced before the fault",
       [&](State& s, Evidence&) { s.content.validators.get_mut(v)->key_replaced_at = h - 1; },
       "the validator's key was replaced by a recovery at height 1 before this fault"},
      {"key replaced at the fault",
       [&](State& s, Evidence&) { s.content.validators.get_mut(v)->key_replaced_at = h; }, "ok"},
      {"account key changed",
       [&](State& s, Evidence&) {
         // Only the account's key changes here and no replacement height is recorded, so the
         // refusal names no height, unlike the case with key_replaced_at.
         s.content.accounts.get_mut(v)->key = types::AccountKey{Alg::MlDsa44, c.w.keys[5].public_key};
       },
       "the validator's key was replaced by a recovery"},
      {"outside both sets with enough stake",
       [&](State& s, Evidence&) {
         // Removed from both the current and the previous set, the validator has no listed weight.
         // Its stake still makes the evidence count, as long as it is not below r_min; the next
         // case raises r_min out of reach.
         std::erase_if(s.content.active, [&](const ActiveValidator& m) { return m.address == v; });
         std::erase_if(s.content.prev_active, [&](const ActiveValidator& m) { return m.address == v; });
       },
       "ok"},
      {"outside both sets below r_min",
       [&](State& s, Evidence&) {
         std::erase_if(s.content.active, [&](const ActiveValidator& m) { return m.address == v; });
         std::erase_if(s.content.prev_active, [&](const ActiveValidator& m) { return m.address == v; });
         s.params.r_min = UINT64_MAX;
       },
       "evidence names a validator without voting weight"},
      {"bad signature", [](State&, Evidence& e) { e.vote_b.sig[10] ^= 1; }, "bad evidence signature"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    State s = c.state.clone();
    Evidence e = base;
    k.change(s, e);
    EXPECT_EQ(message(exec::check_evidence(s, e)), k.want);
  }
}

TEST(EvidenceWindow, BlocksOfTheUnbondingPeriodAtLeastAThousand) {
  ChainParams p;
  p.block_time_ms = 2000;
  p.unbonding_ms = 1'814'400'000;
  // 1,814,400,000 ms over 2,000 ms a block gives 907,200 blocks. The second case would give only
  // 500 and is lifted to the minimum of 1,000.
  EXPECT_EQ(exec::evidence_window(p), 907'200u);
  p.unbonding_ms = 1'000'000;
  EXPECT_EQ(exec::evidence_window(p), 1000u);
  p.block_time_ms = 0;
  p.unbonding_ms = 5'000'000;
  // A block time of 0 must not divide by zero; the result is the same as with 1 ms a block.
  EXPECT_EQ(exec::evidence_window(p), 5'000'000u);
}

// The weight of an evidence at the next height comes from `active`, so the
// level follows the weights the test gives it.
TEST_F(EvidenceChain, SlashLevelsFollowTheFaultWeight) {
  struct Case {
    const char* name;
    uint64_t weight, rest;
    uint64_t bps, lost;
  };
  // The levels fit three times the fault's share of the weight, kept between 500 and 10,000 bps.
  // 10 of 100 gives 30 %, so 3,000; one in a million would be next to nothing and is raised to
  // 500; 40 % would give 120 % and is capped at the whole stake.
  const std::vector<Case> cases = {
      {"10 of 100", 10, 90, 3000, 300'000},
      {"1 of 1,000,000", 1, 999'999, 500, 50'000},
      {"40 % of the weight", 40, 60, 10'000, 1'000'000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    blocktest::LogCapture log;
    State s = c.state.clone();
    // With a stake of 1,000,000 each basis point costs 100 units, so 3,000 bps must take 300,000.
    // The stake is set apart from the weight, which the next line chooses freely.
    set_stake(s, v, 1'000'000);
    s.content.active = {{v, k.weight}, {other, k.rest}};
    const Evidence e = c.equivocation(v, s.height + 1);
    ASSERT_EQ(message(exec::apply_evidence(s, std::vector<Evidence>{e}, 77)), "ok");
    const ValidatorInfo& info = s.content.validators.at(v);
    EXPECT_EQ(info.stake, 1'000'000 - k.lost);
    EXPECT_EQ(info.slashed, k.lost);
    EXPECT_TRUE(info.jailed);
    EXPECT_FALSE(info.downtime_jailed);
    ASSERT_EQ(s.content.recent_faults.size(), 1u);
    // The fault keeps the time passed in (77), the height, the validator's weight, the total
    // weight and the level, which is what a later fault needs to work out a new common level.
    EXPECT_EQ(s.content.recent_faults[0], (Fault{v, 77, s.height + 1, k.weight, k.weight + k.rest, k.bps}));
    EXPECT_TRUE(s.content.punished.contains(Punished{v, s.height + 1, 0, VoteType::Prevote}));
    EXPECT_EQ(message(s.check_invariant()), "ok");
    EXPECT_EQ(log.count(exec::LogLevel::warn,
                        fmt::format("slashed {} by {} units for equivocation ({} bps)", v, k.lost, k.bps)),
              1u);
  }
}

TEST_F(EvidenceChain, ASecondFaultRaisesEveryRecentFaultToTheNewLevel) {
  State s = c.state.clone();
  const Address third = c.w.actors[3];
  set_stake(s, v, 1'000'000);
  set_stake(s, other, 1'000'000);
  // The weights add up to 100. The first fault alone has 10 and costs 3,000 bps; with the second
  // the faults have 20 together, which makes 6,000 bps for both.
  s.content.active = {{v, 10}, {other, 10}, {third, 80}};
  ASSERT_EQ(message(exec::apply_evidence(s, std::vector<Evidence>{c.equivocation(v, s.height + 1)}, 5)),
            "ok");
  EXPECT_EQ(s.content.validators.at(v).stake, 700'000u);
  ASSERT_EQ(message(exec::apply_evidence(s, std::vector<Evidence>{c.equivocation(other, s.height + 1)}, 6)),
            "ok");
  // Level 6,000: the first loses 3/7 of the 700,000 it kept.
  EXPECT_EQ(s.content.validators.at(v).stake, 400'000u);
  // Slashed once at 6,000 bps, this validator ends with the same 400,000 as the one slashed in two
  // steps, so the order of the faults gives no advantage.
  EXPECT_EQ(s.content.validators.at(other).stake, 400'000u);
  for (const Fault& f : s.content.recent_faults) EXPECT_EQ(f.bps, 6000u);
  EXPECT_EQ(message(s.check_invariant()), "ok");
  // The same equivocation again, and another of a validator with a recent fault.
  EXPECT_EQ(message(exec::check_evidence(s, c.equivocation(v, s.height + 1))),
            "equivocation already punished");
  // Another height, so the step itself was never punished; the recent fault refuses it. That rule
  // answers before the one about being jailed, which would apply here as well.
  EXPECT_EQ(message(exec::check_evidence(s, c.equivocation(v, s.height))),
            "validator is already punished for an equivocation");
}

// A validator of stake 1,000,000 with two delegations of 500,000 each
// (heights 1 and `late`), an own unbonding and two delegators' unbondings
// (bonded at heights 1 and 9), all funded from the reserve.
struct Delegated {
  uint64_t late;
};
void add_delegations(State& s, const Address& v, const Address& d1, const Address& d2, Delegated o) {
  ValidatorInfo& info = *s.content.validators.get_mut(v);
  // Returns the old stake to the reserve, then takes out the new stake, the delegated coins and
  // the three unbondings of 100,000. It has to come before info.stake is replaced.
  s.content.reserve = s.content.reserve + info.stake - 1'000'000 - 1'000'000 - 300'000;
  info.stake = 1'000'000;
  info.delegated = 1'000'000;
  // As many shares as coins, so a share is worth exactly one coin and the 500,000 shares of each
  // delegator are worth 500,000.
  info.delegator_shares = 1'000'000;
  info.delegators.set(d1, Delegation{500'000, 0, 1});
  info.delegators.set(d2, Delegation{500'000, 0, o.late});
  // No validator is named, which marks this as the validator's own stake leaving. The release time
  // is the largest possible, so none of the three entries is paid out during the test.
  s.content.unbonding.push(Unbonding{v, 100'000, UINT64_MAX, std::nullopt, 0});
  s.content.unbonding.push(Unbonding{d1, 100'000, UINT64_MAX, v, 1});
  s.content.unbonding.push(Unbonding{d2, 100'000, UINT64_MAX, v, 9});
}

std::vector<uint64_t> unbonding_amounts(const State& s) {
  std::vector<uint64_t> out;
  // Amounts come in the order of the queue, here the validator's own, then d1, then d2, so the
  // expected lists can be compared by position.
  for (auto [id, u] : s.content.unbonding) out.push_back(u.amount);
  return out;
}

TEST_F(EvidenceChain, ProportionalAndPerDelegationPaths) {
  const Address d1 = c.w.actors[5], d2 = c.w.actors[6];
  // Fault height 3; a delegation at height 3 is not after it.
  for (uint64_t late : {uint64_t{3}, uint64_t{9}}) {
    SCOPED_TRACE(late);
    State s = c.state.clone();
    add_delegations(s, v, d1, d2, {late});
    ASSERT_EQ(message(s.check_invariant()), "ok");
    // The result is everything taken: from the stake, the delegations and the unbondings. With
    // `late` 3 that is 660,000, with `late` 9 it is 510,000.
    auto r = exec::slash(s, v, 0, 3000, 3);
    ASSERT_TRUE(r.ok());
    const ValidatorInfo& info = s.content.validators.at(v);
    EXPECT_EQ(info.stake, 700'000u);
    if (late == 3) {
      // Proportional: shares stay, every delegation loses 30 % of its value.
      EXPECT_EQ(*r, 300'000u + 300'000 + 30'000 + 30'000);
      EXPECT_EQ(info.delegated, 700'000u);
      EXPECT_EQ(info.delegator_shares, 1'000'000u);
      // The unbonding of d2 was bonded at height 9, after the fault at height 3, so it keeps its
      // 100,000 while the other two lose 30 %.
      EXPECT_EQ(unbonding_amounts(s), (std::vector<uint64_t>{70'000, 70'000, 100'000}));
    } else {
      // Per delegation: the one made after the fault keeps its value.
      EXPECT_EQ(*r, 300'000u + 150'000 + 30'000 + 30'000);
      EXPECT_EQ(info.delegated, 850'000u);
      // Here shares are removed together with the coins, 150,000 of each, so a share stays worth
      // one coin. Had the shares stayed at 1,000,000, the loss would have spread to d2 as well.
      EXPECT_EQ(info.delegator_shares, 850'000u);
      EXPECT_EQ(info.delegators.at(d1).shares, 350'000u);
      EXPECT_EQ(info.delegators.at(d2).shares, 500'000u);
      EXPECT_EQ(unbonding_amounts(s), (std::vector<uint64_t>{70'000, 70'000, 100'000}));
    }
    // The validator's counter includes what its delegators and the unbondings lost, not just its
    // own stake.
    EXPECT_EQ(info.slashed, *r);
    EXPECT_EQ(message(s.check_invariant()), "ok");
  }
}

TEST_F(EvidenceChain, AWipedOutPoolGoesToTheReserve) {
  State s = c.state.clone();
  const Address d1 = c.w.actors[5], d2 = c.w.actors[6];
  ValidatorInfo& info = *s.content.validators.get_mut(v);
  // One coin delegated over 1,000 shares: both delegations are worth 0.
  s.content.reserve -= 1 + 50;
  info.delegated = 1;
  info.reward_pool = 50;
  // Values round down: 999 * 1 / 1000 and 1 * 1 / 1000 are both 0. Even the delegation made after
  // the fault, at height 9, then has nothing to keep.
  info.delegator_shares = 1000;
  info.delegators.set(d1, Delegation{999, 0, 1});
  info.delegators.set(d2, Delegation{1, 0, 9});
  // Read after the coins for the pool were taken out, so the final check sees them return: the
  // whole stake, the 1 delegated coin and the 50 of the reward pool.
  const uint64_t reserve = s.content.reserve;
  const uint64_t stake = info.stake;
  ASSERT_EQ(message(s.check_invariant()), "ok");
  auto r = exec::slash(s, v, 0, 10'000, 3);
  ASSERT_TRUE(r.ok());
  const ValidatorInfo& after = s.content.validators.at(v);
  EXPECT_TRUE(after.delegators.empty());
  EXPECT_EQ(after.delegated, 0u);
  EXPECT_EQ(after.reward_pool, 0u);
  EXPECT_EQ(after.stake, 0u);
  EXPECT_EQ(s.content.reserve, reserve + stake + 1 + 50);
  EXPECT_EQ(message(s.check_invariant()), "ok");
}

TEST_F(EvidenceChain, EvidenceInABlockJailsTheValidatorOnce) {
  blocktest::LogCapture log;
  const Evidence e = c.equivocation(v, c.state.height);
  // Offered twice: block building keeps the first.
  const types::Block b = c.build({}, {e, c.equivocation(v, c.state.height - 1)});
  ASSERT_EQ(b.evidence.size(), 1u);
  // Without this the lines written while building would be counted too, and the check for exactly
  // one slash would fail.
  blocktest::LogCapture::lines().clear();  // the trial run of block building logs too
  ASSERT_EQ(message(c.apply(b)), "ok");
  EXPECT_TRUE(c.state.content.validators.at(v).jailed);
  EXPECT_EQ(log.count(exec::LogLevel::warn, "slashed"), 1u);
  // The same item again is refused by the next block.
  types::Block again = c.build();
  // Put in by hand, because block building drops evidence that the state refuses. The block is
  // sealed again afterwards so that the header fits the changed content and the evidence check is
  // reached.
  again.evidence = {e};
  Chain::seal(again);
  EXPECT_EQ(message(c.apply(again)), "equivocation already punished");
}

}  // namespace
}  // namespace qvl
