// The begin and end of a block: emission, signer rewards and the proposer
// bonus, the late commits, signing records, the base fee and epochs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block_fixture.h"
#include "exec/begin_block.h"
#include "exec/end_block.h"
#include "genesis/genesis.h"
#include "state/schedule.h"

namespace qvl {
namespace {

using blocktest::Chain;
using blocktest::message;

// Parent block time of every emission_state ledger, and the block time passed to pay_validator, so
// a commission change stored with this time falls due exactly at the payment.
constexpr uint64_t kT = 1'800'000'000'000ULL;

// Looks the address up in the set stored with the record, not in the current active set, because a
// late share is measured by the weights of the block that was signed. An address outside that set
// weighs 0.
uint64_t member_weight(const SigningRecord& r, const Address& a) {
  for (const ActiveValidator& m : r.set)
    if (m.address == a) return m.weight;
  return 0;
}

// A ledger of one validator holding `staked`, and a reserve.
State emission_state(uint64_t reserve, uint64_t staked) {
  State s;
  s.last_timestamp_ms = kT;
  s.content.reserve = reserve;
  ValidatorInfo v;
  v.stake = staked;
  // The validator sits under the all-zero address, since only its stake is of interest here. No
  // account is created, so the stake and the reserve are the only amounts in the ledger.
  s.content.validators.set(Address{}, v);
  return s;
}

TEST(Emission, GoldenFigures) {
  // 600,000 ms × 9 × 10^15 × 950,643 / 10^18: no remainder.
  const uint64_t e = 5'133'472'200;
  struct Case {
    const char* name;
    uint64_t dt;
    uint64_t staked;
    uint64_t total;
  };
  const std::vector<Case> cases = {
      {"ten minutes, half staked", 600'000, 500'000'000'000'000, e},
      {"an hour emits as ten minutes", 3'600'000, 500'000'000'000'000, e},
      {"80 % staked: x 0.625", 600'000, 800'000'000'000'000, e * 5 / 8},
      {"no time", 0, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const State s = emission_state(9'000'000'000'000'000, k.staked);
    const exec::Emission em = exec::emission(s, kT + k.dt);
    // The pool is a twentieth rounded down and the reward is what remains, so the two always add
    // up to the total. At 80 % staked the total is 3,208,420,125: the pool gets 160,421,006 and
    // the reward 3,047,999,119, which includes the fraction lost by the division.
    EXPECT_EQ(em.pool, k.total / 20);
    EXPECT_EQ(em.reward, k.total - k.total / 20);
  }
  // A block dated before its parent's time emits nothing.
  EXPECT_EQ(exec::emission(emission_state(9'000'000'000'000'000, 0), kT - 5).reward, 0u);
}

// A validator with stake 300, delegated 700 and one delegation, commission
// 10 %, funded from the reserve.
State split_state(std::optional<PendingCommission> pending_commission, uint64_t commission) {
  State s;
  s.content.reserve = 1'000'000;
  ValidatorInfo v;
  v.stake = 300;
  v.delegated = 700;
  v.delegator_shares = 700;
  v.delegators.set(Address{}, Delegation{700, 0, 1});
  v.commission_bps = commission;
  v.pending_commission = pending_commission;
  // PayValidator builds the same address to find this validator, so the two must stay equal. It
  // also differs from the all-zero address of the delegator.
  Address a;
  a.bytes[5] = 1;
  s.content.validators.set(a, v);
  return s;
}

TEST(PayValidator, DelegatorsPartLessCommissionAndTheRestToTheAccount) {
  Address a;
  a.bytes[5] = 1;
  // Commission 10 % in place, or a raise to it due exactly now.
  for (State s : {split_state(std::nullopt, 1000), split_state(PendingCommission{1000, kT}, 0)}) {
    ASSERT_EQ(message(exec::pay_validator(s, a, 1000, kT)), "ok");
    const ValidatorInfo& v = s.content.validators.at(a);
    // Delegators hold 700 of 1,000, so their part of the reward is 700. The 10 % commission takes
    // 70 of it and leaves 630 in the pool; the validator's account gets its own 300 plus the 70.
    // If the due raise were applied after the split, the pool would hold 700 instead.
    EXPECT_EQ(v.reward_pool, 630u);
    EXPECT_EQ(s.content.accounts.at(a).balance, 370u);
    EXPECT_EQ(v.rewards_earned, 1000u);
    EXPECT_EQ(v.commission_bps, 1000u);
    EXPECT_FALSE(v.pending_commission);
    // The index grows by the reward per delegated unit, scaled by 10^18: 630 × 10^18 / 700 = 9 ×
    // 10^17. The product exceeds 64 bits, hence the u128.
    EXPECT_EQ(v.reward_index, u128{630} * 1'000'000'000'000'000'000ULL / 700);
    EXPECT_EQ(s.content.reserve, 999'000u);
    EXPECT_EQ(s.content.total_issued, 1000u);
  }
  // The reserve caps the payment; an empty reserve pays nothing, silently.
  State s = split_state(std::nullopt, 0);
  s.content.reserve = 0;
  EXPECT_EQ(message(exec::pay_validator(s, a, 1000, kT)), "ok");
  EXPECT_EQ(s.content.validators.at(a).rewards_earned, 0u);
  EXPECT_FALSE(s.content.accounts.contains(a));
  Address stranger;
  stranger.bytes[1] = 7;
  // With the reserve refilled, the 5 units asked for could be paid, so the refusal comes from the
  // address alone.
  s.content.reserve = 10;
  EXPECT_EQ(message(exec::pay_validator(s, stranger, 5, kT)), "reward for an unknown validator");
}

// A chain at height 2 whose previous block's set the tests choose (three
// validators of weight 1 unless changed); the begin of block 3 runs on a
// copy.
struct ChainAtHeightTwo : ::testing::Test {
  Chain c;
  std::vector<Address> v;
  void SetUp() override {
    ASSERT_EQ(message(c.advance()), "ok");
    ASSERT_EQ(message(c.advance()), "ok");
    v = {c.w.actors[0], c.w.actors[1], c.w.actors[2]};
    // Set after both blocks, because the end of a block writes prev_active itself. The last commit
    // in the next begin is weighed against this set, and its members are actors whose keys the
    // chain can sign with.
    c.state.content.prev_active = {{v[0], 1}, {v[1], 1}, {v[2], 1}};
  }
  // Ten minutes is the longest span that still raises the emission, so the default header yields a
  // full one. The proposer is v[0], who therefore receives the bonus on top of any signer share.
  types::BlockHeader header(uint64_t dt = 600'000) const {
    types::BlockHeader h;
    h.height = c.state.height + 1;
    h.timestamp_ms = c.state.last_timestamp_ms + dt;
    h.parent_hash = c.state.last_block_hash;
    h.proposer = v[0];
    return h;
  }
};

TEST(ProposerBonus, NothingAtTwoThirdsThePoolAtEverything) {
  struct Case {
    u128 signed_weight, total;
    uint64_t want;
  };
  // The bonus grows linearly from two thirds to everything: 900 × (3 × 7 − 2 × 9) / 9 = 300 for 7
  // of 9. Less than two thirds must give 0 rather than wrap below zero, and a total of 0 must not
  // be divided by.
  const std::vector<Case> cases = {
      {2, 3, 0}, {6, 9, 0}, {7, 9, 300}, {9, 9, 900}, {1, 3, 0}, {0, 0, 0},
  };
  for (const Case& k : cases)
    EXPECT_EQ(exec::proposer_bonus(900, k.signed_weight, k.total), k.want)
        << to_string_u128(k.signed_weight) << " of " << to_string_u128(k.total);
}

TEST_F(ChainAtHeightTwo, SignersShareTheRewardAndTheProposerTakesTheBonus) {
  const exec::Emission em = exec::emission(c.state, header().timestamp_ms);
  ASSERT_GT(em.pool, 0u);
  // Weights 3, 3, 2, 1 (total 9): seven units sign, one more than two thirds.
  const Address fourth = c.w.actors[3];
  c.state.content.prev_active = {{v[0], 3}, {v[1], 3}, {v[2], 2}, {fourth, 1}};
  struct Case {
    std::vector<Address> signers;
    uint64_t paid;
  };
  const uint64_t r = em.reward;
  // Each signer's share is rounded down on its own, so the terms must not be merged into 7 * r /
  // 9, which can be larger. In the first case v[2] is absent: its 2/9 is not paid and stays in the
  // reserve, while the pool pays (3 × 7 − 2 × 9) / 9 = 3/9 of itself.
  const std::vector<Case> cases = {
      {{v[0], v[1], fourth}, 3 * r / 9 + 3 * r / 9 + r / 9 + em.pool * 3 / 9},
      {{v[0], v[1], v[2], fourth}, 3 * r / 9 + 3 * r / 9 + 2 * r / 9 + r / 9 + em.pool},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.signers.size());
    State s = c.state.clone();
    const types::Commit lc = c.commit(s.height, 0, s.last_block_hash, k.signers);
    ASSERT_EQ(message(exec::begin_block(s, header(), lc, {}, {})), "ok");
    EXPECT_EQ(c.state.content.reserve - s.content.reserve, k.paid);
    EXPECT_EQ(s.content.total_issued - c.state.content.total_issued, k.paid);
    const SigningRecord& rec = s.content.signing.back();
    EXPECT_EQ(rec.height, c.state.height);
    EXPECT_EQ(rec.total, 9u);
    // The record keeps the whole reward, not the part paid out, because a signature arriving later
    // has its share computed from this figure.
    EXPECT_EQ(rec.reward, em.reward);
    EXPECT_EQ(rec.signed_.size(), k.signers.size());
  }
}

TEST_F(ChainAtHeightTwo, LastCommitRules) {
  // Every attempt starts from a fresh clone, so nothing an earlier begin_block did to the state
  // can influence the next message.
  State s = c.state.clone();
  EXPECT_EQ(message(exec::begin_block(s, header(), std::nullopt, {}, {})), "missing last commit");
  s = c.state.clone();
  EXPECT_EQ(message(exec::begin_block(s, header(), c.commit(s.height - 1, 0, s.last_block_hash, v), {}, {})),
            "last commit is for the wrong height");
  s = c.state.clone();
  const types::Commit dup = c.commit(s.height, 0, s.last_block_hash, {v[0], v[1], v[2], v[0]});
  EXPECT_EQ(message(exec::begin_block(s, header(), dup, {}, {})), "duplicate signer in commit");
}

// Late commits: a chain of 12 blocks whose commits the fourth validator
// never signed.
struct LateCommits : ::testing::Test {
  Chain c;
  Address late_signer;
  void SetUp() override {
    late_signer = c.w.actors[3];
    for (int i = 0; i < 12; ++i) {
      std::vector<Address> signers = Chain::members(c.state.content.active);
      // The last commit of each block lacks this signer, so its signature stays uncredited in
      // every record and is free to be offered late.
      std::erase(signers, late_signer);
      ASSERT_EQ(message(c.advance({}, {}, {}, 1000, signers)), "ok");
    }
  }
  // The record of a height in the current state.
  const SigningRecord* record(uint64_t height) const {
    // The pointer refers into the chain's state and must not be kept across an advance, which
    // changes the records.
    for (const SigningRecord& r : c.state.content.signing)
      if (r.height == height) return &r;
    return nullptr;
  }
  types::Commit late_for(uint64_t height, std::vector<Address> signers) const {
    const SigningRecord* r = record(height);
    // A height without a record gives an empty commit instead of a null dereference. Otherwise the
    // round and hash are taken from the record, since a late commit must name exactly those.
    if (r == nullptr) return types::Commit{height, 0, Hash{}, {}};
    return c.commit(height, r->round, r->block_hash, signers);
  }
  // The begin of the next block on a copy, with these late commits.
  std::string begin(std::vector<types::Commit> late) const {
    // Working on a clone keeps credits from one call out of the next, so the cases do not depend
    // on their order.
    State s = c.state.clone();
    types::BlockHeader h;
    h.height = s.height + 1;
    h.timestamp_ms = s.last_timestamp_ms + 1000;
    h.parent_hash = s.last_block_hash;
    h.proposer = c.w.actors[0];
    return message(exec::begin_block(s, h, c.last_commit, late, {}));
  }
};

TEST_F(LateCommits, TheWindowOrderAndCountRules) {
  const uint64_t h = c.state.height + 1;  // 13
  // After block 12 the records of heights 3 to 11 remain.
  ASSERT_EQ(c.state.content.signing.front().height, 3u);
  // The record of a block is written when its successor begins, so height 12 has none yet; its
  // signatures belong in the last commit of block 13.
  ASSERT_EQ(c.state.content.signing.back().height, 11u);
  const Address s = late_signer;
  types::Commit padded = late_for(h - 2, {s});
  // All 101 entries are copies of one signature. With 101 the count rule answers first; cut to
  // 100, the list passes it and fails on address order, because equal neighbours are not
  // increasing.
  padded.sigs.resize(101, padded.sigs[0]);
  types::Commit hundred = padded;
  hundred.sigs.resize(100);
  struct Case {
    const char* name;
    std::vector<types::Commit> late;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"h - 2", {late_for(h - 2, {s})}, "ok"},
      {"h - 10 while its record lives", {late_for(h - 10, {s})}, "ok"},
      {"h - 1",
       {types::Commit{h - 1, 0, c.state.last_block_hash, {}}},
       "late commit for height 12 is outside the late window"},
      {"h - 11",
       {types::Commit{h - 11, 0, Hash{}, {}}},
       "late commit for height 2 is outside the late window"},
      {"same height twice",
       {late_for(h - 3, {s}), late_for(h - 3, {s})},
       "late commits must be in increasing height order"},
      {"heights descending",
       {late_for(h - 3, {s}), late_for(h - 4, {s})},
       "late commits must be in increasing height order"},
      {"another block",
       {c.commit(h - 3, 0, Hash{}, {s})},
       "late commit for height 10 names another round or block"},
      {"empty", {late_for(h - 3, {})}, "empty late commit"},
      {"100 signatures pass the count", {hundred}, "late precommits must be in increasing address order"},
      {"101 signatures", {padded}, "more than 100 late precommits"},
      {"already credited in time",
       {late_for(h - 3, {c.w.actors[0]})},
       "a signature for block 10 is credited twice"},
      {"credited twice in one block", {late_for(h - 4, {s}), late_for(h - 3, {s})}, "ok"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(begin(k.late), k.want);
  }
}

TEST_F(LateCommits, ALateSignatureEarnsItsShareOnce) {
  const uint64_t target = c.state.height - 1;
  // Fixing another proposer keeps the bonus away from the late signer, whose earnings must then
  // rise by the late share alone.
  c.fixed_proposer = c.w.actors[0];
  const ValidatorInfo before = c.state.content.validators.at(late_signer);
  // A copy is needed, since the advance below alters the records that the pointer refers to.
  const SigningRecord rec = *record(target);
  ASSERT_EQ(message(c.advance({}, {}, {late_for(target, {late_signer})})), "ok");
  const ValidatorInfo& after = c.state.content.validators.at(late_signer);
  EXPECT_EQ(after.signed_blocks, before.signed_blocks + 1);
  EXPECT_EQ(after.window_signed, before.window_signed + 1);
  // Weight times reward is formed in 128 bits and then rounded down, as for a signature that came
  // in time. The later repeat is still inside the window, so only the earlier credit can refuse
  // it.
  const uint64_t share =
      static_cast<uint64_t>(u128{member_weight(rec, late_signer)} * rec.reward / rec.total);
  EXPECT_EQ(after.rewards_earned, before.rewards_earned + share);
  // Offered again in the next block: refused.
  EXPECT_EQ(begin({late_for(target, {late_signer})}),
            "a signature for block " + std::to_string(target) + " is credited twice");
}

TEST(BaseFee, StepsAndBounds) {
  struct Case {
    uint64_t fee, bytes, want;
  };
  // The fee moves by up to an eighth around 500,000 bytes: 800 falls to 700 when empty and rises
  // to 900 at 1,000,000. One byte above the middle still adds at least 1 to a fee of 10. The fee
  // never drops below 10 and stops at the u64 maximum instead of wrapping.
  const std::vector<Case> cases = {
      {800, 0, 700},
      {10, 0, 10},
      {800, 500'000, 800},
      {10, 500'001, 11},
      {800, 1'000'000, 900},
      {11, 0, 10},
      {UINT64_MAX, 1'000'000, UINT64_MAX},
  };
  for (const Case& k : cases)
    EXPECT_EQ(exec::next_base_fee(k.fee, k.bytes), k.want) << k.fee << " " << k.bytes;
}

TEST(EndBlock, AnEpochChangeSkippingAnEpoch) {
  Chain c;
  ASSERT_EQ(message(c.advance()), "ok");
  const std::vector<ActiveValidator> old = c.state.content.active;
  State s = c.state.clone();
  types::BlockHeader h;
  h.height = s.height + 1;
  // Five milliseconds into the second epoch after genesis, so the epoch number must come from the
  // elapsed time, not from adding 1.
  h.timestamp_ms = s.genesis_time_ms + 2 * s.params.epoch_ms + 5;
  exec::end_block(s, h, 0);
  EXPECT_EQ(s.content.epoch, 2u);
  // The seed is the hash of the parent block, the newest one in the state while the block is still
  // being ended.
  EXPECT_EQ(s.content.epoch_seed, c.state.last_block_hash);
  EXPECT_EQ(s.content.prev_active, old);
  EXPECT_EQ(s.content.schedule, state::build_schedule(s.content.active, s.content.epoch_seed));
}

TEST(EndBlock, NoEligibleValidatorKeepsTheSetAndLogs) {
  blocktest::LogCapture log;
  Chain c;
  ASSERT_EQ(message(c.advance()), "ok");
  State s = c.state.clone();
  for (const ActiveValidator& m : s.content.active) s.content.validators.get_mut(m.address)->jailed = true;
  // Taken after the jailing, so it differs from the result only by what end_block does. The epoch
  // number still moves to 3, while set, schedule and seed stay together as they were.
  const Content before = s.content;
  types::BlockHeader h;
  h.height = s.height + 1;
  h.timestamp_ms = s.genesis_time_ms + 3 * s.params.epoch_ms;
  exec::end_block(s, h, 0);
  EXPECT_EQ(s.content.epoch, 3u);
  EXPECT_EQ(s.content.active, before.active);
  EXPECT_EQ(s.content.schedule, before.schedule);
  EXPECT_EQ(s.content.epoch_seed, before.epoch_seed);
  EXPECT_EQ(log.count(exec::LogLevel::error,
                      "epoch 3: no eligible validator; keeping the current set and schedule"),
            1u);
}

TEST(EndBlock, FaultsAgeOutAfterOneEpoch) {
  Chain c;
  State s = c.state.clone();
  const uint64_t t = s.last_timestamp_ms;
  s.content.recent_faults = {Fault{c.w.actors[0], t, 1, 1, 10, 500}};
  types::BlockHeader h;
  h.height = 1;
  // One millisecond short of a full epoch the fault is kept; at exactly one epoch it goes. The two
  // ends run on separate states, so the first cannot affect the second.
  h.timestamp_ms = t + s.params.epoch_ms - 1;
  State kept = s.clone();
  exec::end_block(kept, h, 0);
  EXPECT_EQ(kept.content.recent_faults.size(), 1u);
  h.timestamp_ms += 1;
  exec::end_block(s, h, 0);
  EXPECT_TRUE(s.content.recent_faults.empty());
}

}  // namespace
}  // namespace qvl
