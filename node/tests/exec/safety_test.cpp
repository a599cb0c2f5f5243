// Safety settings, guardian recovery and inheritance.
#include <gtest/gtest.h>

#include "exec_fixture.h"

namespace qvl::exectest {
namespace {

// Fifty seconds after kT0, so it lies after kT0 + 1000, the time at which recovery_state stores
// key 0's settings; block times within a test then run forward.
const uint64_t kSafetyNow = kT0 + 50'000;

// Valid settings for key 0 that other tests vary: three guardians, a canceller who is neither the
// owner nor a guardian, and no vault or heirs. Use it for key 0, since an account that lists
// itself as guardian or canceller is refused.
types::Safety guarded(uint32_t threshold = 2) {
  types::Safety s;
  s.guardians = {who(3), who(4), who(5)};
  s.threshold = threshold;
  // Exactly one day is the shortest delay accepted with guardians; the Rules table shows one
  // millisecond less being refused.
  s.recovery_delay_ms = kDay;
  s.canceller = who(6);
  return s;
}

// Every row starts from settings that pass and breaks one rule, or moves a value to its limit, so
// the message can be traced to that change. The rows go through check_tx alone: nothing is
// applied, and key 0 can sign each row against the same state.
TEST(SetSafety, Rules) {
  State s = first_state();
  const Address me = who(0);
  struct Row {
    std::string name;
    std::function<void(types::Safety&)> change;
    std::string expected;
  };
  // Builds n different addresses, so that a list that is too long is not also a list with
  // duplicates. One byte carries the number, which keeps them distinct up to n = 256.
  auto many = [](size_t n) {
    std::vector<Address> v;
    for (uint64_t i = 0; i < n; ++i) {
      Address a = who(1);
      a.bytes[32] = static_cast<uint8_t>(i);
      v.push_back(a);
    }
    return v;
  };
  const std::vector<Row> rows = {
      {"valid", [](types::Safety&) {}, "ok"},
      {"11 guardians", [&](types::Safety& x) { x.guardians = many(11); }, "at most 10 guardians"},
      {"11 heirs",
       [&](types::Safety& x) {
         // The shares add up to 11 bps, not 10,000, so the expected message also shows that the
         // count is checked before the sum. The inactivity period is set to keep the rule about a
         // missing one out of play.
         x.heirs.assign(11, types::Heir{who(1), 1});
         x.inactivity_ms = 1;
       },
       "at most 10 heirs"},
      {"duplicate guardian", [&](types::Safety& x) { x.guardians.push_back(who(3)); }, "duplicate guardian"},
      {"self guardian", [&](types::Safety& x) { x.guardians.push_back(me); },
       "an account cannot guard itself"},
      {"threshold 0", [](types::Safety& x) { x.threshold = 0; },
       "threshold must be between 1 and the number of guardians"},
      {"threshold 4 of 3", [](types::Safety& x) { x.threshold = 4; },
       "threshold must be between 1 and the number of guardians"},
      {"threshold without guardians",
       [](types::Safety& x) {
         // The threshold must be 0 once the guardians are gone; 1 is the smallest value that
         // breaks this.
         x.guardians.clear();
         x.threshold = 1;
       },
       "threshold must be 0 without guardians"},
      {"canceller self", [&](types::Safety& x) { x.canceller = me; }, "the canceller must be a separate key"},
      {"recovery delay a day less 1 ms", [](types::Safety& x) { x.recovery_delay_ms = kDay - 1; },
       "with guardians, the recovery delay must be at least one day"},
      {"recovery delay 90 days + 1", [](types::Safety& x) { x.recovery_delay_ms = 7'776'000'001; },
       "delays are limited to 90 days"},
      {"vault delay 90 days",
       [](types::Safety& x) {
         // Both values sit on their limits and pass: 1,000,000 is the smallest vault limit, and
         // 7,776,000,000 ms is 90 days of 86,400,000 ms.
         x.vault_limit = 1'000'000;
         x.vault_delay_ms = 7'776'000'000;
       },
       "ok"},
      {"vault without delay", [](types::Safety& x) { x.vault_limit = 1'000'000; }, "a vault needs a delay"},
      {"vault limit 999,999",
       [](types::Safety& x) {
         // One unit below the minimum; the delay of 1 ms keeps the missing delay rule from
         // answering instead.
         x.vault_limit = 999'999;
         x.vault_delay_ms = 1;
       },
       "a vault limit must be at least 1000000 units (fees count against it)"},
      {"heirs without inactivity",
       [](types::Safety& x) {
         // A single heir with the full 10,000 bps satisfies the share rules, which leaves the
         // missing inactivity period as the reason.
         x.heirs = {types::Heir{who(1), 10'000}};
       },
       "inheritance needs an inactivity period"},
      {"inactivity over 100 years",
       [](types::Safety& x) {
         x.heirs = {types::Heir{who(1), 10'000}};
         // One millisecond over 100 years of 365 days: 36,500 * 86,400,000 = 3,153,600,000,000.
         x.inactivity_ms = 3'153'600'000'001;
       },
       "the inactivity period is limited to 100 years"},
      {"shares 5,000 + 4,999",
       [](types::Safety& x) {
         x.heirs = {types::Heir{who(1), 5000}, types::Heir{who(2), 4999}};
         x.inactivity_ms = kDay;
       },
       "heir shares must add up to 100% (10,000 bps)"},
      {"share 0",
       [](types::Safety& x) {
         // The sum is exactly 10,000 bps, so the total alone would pass; it is the lower bound on
         // a single share that refuses this row.
         x.heirs = {types::Heir{who(1), 0}, types::Heir{who(2), 10'000}};
         x.inactivity_ms = kDay;
       },
       "each heir share must be between 1 and 10,000 bps"},
      {"the account as its own heir, twice",
       [&](types::Safety& x) {
         // Unlike guardians, heirs may repeat and may include the account itself, as long as the
         // shares add up.
         x.heirs = {types::Heir{me, 5000}, types::Heir{me, 5000}};
         x.inactivity_ms = kDay;
       },
       "ok"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh copy per row keeps one row's change from leaking into the next.
    types::Safety x = guarded();
    r.change(x);
    EXPECT_EQ(message(exec::check_tx(s, signed_tx(s, 0, types::SetSafety{x}), kSafetyNow)), r.expected);
  }
}

// The settings already in force decide how long a change waits. The first set_safety meets no
// delay and applies at once, and the one-day recovery delay it brings then holds back the two that
// follow.
TEST(SetSafety, ImmediateWithoutDelaysThenDelayedAndReplaced) {
  State s = first_state();
  ASSERT_TRUE(run(s, 0, types::SetSafety{guarded()}, kSafetyNow).ok());
  EXPECT_EQ(*s.content.accounts.at(who(0)).safety, guarded());
  // With a recovery delay of one day, changes wait a day; a second change
  // replaces the first one still waiting.
  types::Safety a = guarded(1), b = guarded(3);
  ASSERT_TRUE(run(s, 0, types::SetSafety{a}, kSafetyNow + 1).ok());
  ASSERT_TRUE(run(s, 0, types::SetSafety{b}, kSafetyNow + 2).ok());
  ASSERT_EQ(s.content.pending.size(), 1u);
  const auto& [id, p] = *s.content.pending.begin();
  // The entry left over is the second one: it holds b, and its day counts from the second
  // transaction, so it is due at kSafetyNow + 2 + kDay and not one millisecond earlier.
  EXPECT_EQ(id, 2u);
  EXPECT_EQ(p.execute_at_ms, kSafetyNow + 2 + kDay);
  EXPECT_EQ(p.action, PendingAction(pending::SetSafety{b}));
  EXPECT_EQ(*s.content.accounts.at(who(0)).safety, guarded()) << "unchanged until due";
}

// Key 0 guarded by 3, 4, 5 (threshold 2, one day), canceller 6.
State recovery_state(uint32_t threshold = 2) {
  State s = first_state();
  // EXPECT and not ASSERT, because the fatal gtest assertions return without a value and so cannot
  // be used in a function that returns a State.
  EXPECT_TRUE(run(s, 0, types::SetSafety{guarded(threshold)}, kT0 + 1000).ok());
  return s;
}

// 1,312 bytes is the public key size of ML-DSA-44. The bytes are filler: these tests compare the
// key's length and hash, and nothing is signed with it.
const types::AccountKey kNewKey{Alg::MlDsa44, Bytes(1312, 7)};

// Follows one recovery from proposal to schedule on a single state. The refused calls in between
// can share that state because a refusal leaves the recovery as it was.
TEST(Recovery, ProposeApproveSchedule) {
  State s = recovery_state();
  EXPECT_EQ(message(run(s, 7, types::ProposeRecovery{who(1), kNewKey}, kSafetyNow)),
            "account has no safety settings");
  EXPECT_EQ(message(run(s, 7, types::ProposeRecovery{who(0), kNewKey}, kSafetyNow)),
            "only a guardian can propose recovery");
  // One byte short of the ML-DSA-44 key size, sent by a real guardian so that the guardian rule is
  // already met.
  EXPECT_EQ(message(run(s, 3, types::ProposeRecovery{who(0), {Alg::MlDsa44, Bytes(1311, 7)}}, kSafetyNow)),
            "new key has the wrong length");
  EXPECT_EQ(message(run(s, 3, types::ApproveRecovery{who(0), kNewKey.hash()}, kSafetyNow)),
            "no recovery in progress");
  ASSERT_EQ(message(run(s, 3, types::ProposeRecovery{who(0), kNewKey}, kSafetyNow)), "ok");
  const Recovery& r = s.content.recoveries.at(who(0));
  // Proposing counts as the proposer's own approval, so the recovery starts at 1 of 2 and has no
  // execution time yet.
  EXPECT_EQ(r.approvals, std::set<Address>{who(3)});
  EXPECT_FALSE(r.execute_at_ms);
  EXPECT_EQ(message(run(s, 7, types::ApproveRecovery{who(0), kNewKey.hash()}, kSafetyNow)),
            "only a guardian can approve recovery");
  // An approval names the hash of the key it agrees to, so a guardian cannot approve a proposal
  // for some other key by mistake.
  EXPECT_EQ(message(run(s, 4, types::ApproveRecovery{who(0), Hash{}}, kSafetyNow)),
            "approval is for a different key");
  EXPECT_EQ(message(run(s, 3, types::ApproveRecovery{who(0), kNewKey.hash()}, kSafetyNow)),
            "already approved");
  // The second approval reaches the threshold of 2. The delay runs from this approval at
  // kSafetyNow + 5, not from the proposal at kSafetyNow.
  ASSERT_EQ(message(run(s, 4, types::ApproveRecovery{who(0), kNewKey.hash()}, kSafetyNow + 5)), "ok");
  EXPECT_EQ(s.content.recoveries.at(who(0)).execute_at_ms, kSafetyNow + 5 + kDay);
  // Approving a scheduled recovery is allowed and never moves its time.
  ASSERT_EQ(message(run(s, 5, types::ApproveRecovery{who(0), kNewKey.hash()}, kSafetyNow + 9)), "ok");
  EXPECT_EQ(s.content.recoveries.at(who(0)).execute_at_ms, kSafetyNow + 5 + kDay);
  // Once scheduled, a recovery cannot be replaced by a new proposal, not even by the guardian who
  // made it.
  EXPECT_EQ(message(run(s, 3, types::ProposeRecovery{who(0), kNewKey}, kSafetyNow)),
            "an approved recovery is already scheduled for this account");
}

// With a threshold of 1 the proposer's own approval is enough, so the proposal itself sets the
// execution time and no approve_recovery is needed.
TEST(Recovery, ThresholdOneSchedulesAtOnce) {
  State s = recovery_state(1);
  ASSERT_EQ(message(run(s, 4, types::ProposeRecovery{who(0), kNewKey}, kSafetyNow)), "ok");
  EXPECT_EQ(s.content.recoveries.at(who(0)).execute_at_ms, kSafetyNow + kDay);
  EXPECT_EQ(message(run(s, 3, types::ProposeRecovery{who(0), kNewKey}, kSafetyNow)),
            "an approved recovery is already scheduled for this account");
}

// Approvals are matched against the guardians in force when a new approval arrives, so someone
// removed since then does not help reach the threshold.
TEST(Recovery, ApprovalsArePrunedToTheCurrentGuardians) {
  State s = recovery_state(2);
  ASSERT_TRUE(run(s, 3, types::ProposeRecovery{who(0), kNewKey}, kSafetyNow).ok());
  // Guardian 3 leaves the settings (as a due set_safety would make it).
  types::Safety now_guarded = guarded(2);
  now_guarded.guardians = {who(4), who(5), who(7)};
  // Written straight into the account, because a set_safety transaction would wait out the one-day
  // delay first.
  s.content.accounts.get_mut(who(0))->safety = now_guarded;
  // Without the pruning, 3 and 4 would make two approvals and schedule the recovery here. With it,
  // 4 stands alone until 7, a guardian under the new settings, approves.
  ASSERT_TRUE(run(s, 4, types::ApproveRecovery{who(0), kNewKey.hash()}, kSafetyNow + 1).ok());
  const Recovery& r = s.content.recoveries.at(who(0));
  EXPECT_EQ(r.approvals, std::set<Address>{who(4)}) << "guardian 3 no longer counts";
  EXPECT_FALSE(r.execute_at_ms);
  ASSERT_TRUE(run(s, 7, types::ApproveRecovery{who(0), kNewKey.hash()}, kSafetyNow + 2).ok());
  EXPECT_EQ(s.content.recoveries.at(who(0)).execute_at_ms, kSafetyNow + 2 + kDay);
}

// Who may cancel depends on whether the recovery is scheduled, and cancelling a scheduled one bars
// the guardians who approved it for a while.
TEST(Recovery, CancelAuthorityAndCooldown) {
  State s = recovery_state(2);
  EXPECT_EQ(message(run(s, 6, types::CancelRecovery{who(0)}, kSafetyNow)), "no recovery in progress");
  ASSERT_TRUE(run(s, 3, types::ProposeRecovery{who(0), kNewKey}, kSafetyNow).ok());
  // Unscheduled: the owner and the canceller may cancel, a guardian may not.
  EXPECT_EQ(message(run(s, 4, types::CancelRecovery{who(0)}, kSafetyNow)),
            "not allowed to cancel this recovery");
  {
    // The owner's cancel is tried on a clone, so that s keeps the open recovery for the steps
    // below.
    State t = s.clone();
    ASSERT_EQ(message(run(t, 0, types::CancelRecovery{who(0)}, kSafetyNow)), "ok");
    EXPECT_FALSE(t.content.recoveries.contains(who(0)));
    EXPECT_TRUE(t.content.recovery_cooldowns.empty()) << "no cooldown for an unscheduled recovery";
  }
  // The second approval schedules the recovery, which takes the right to cancel away from the
  // owner's key.
  ASSERT_TRUE(run(s, 4, types::ApproveRecovery{who(0), kNewKey.hash()}, kSafetyNow + 10).ok());
  // Scheduled: only the canceller.
  EXPECT_EQ(message(run(s, 0, types::CancelRecovery{who(0)}, kSafetyNow + 20)),
            "not allowed to cancel this recovery");
  ASSERT_EQ(message(run(s, 6, types::CancelRecovery{who(0)}, kSafetyNow + 20)), "ok");
  const RecoveryCooldown& cd = s.content.recovery_cooldowns.at(who(0));
  // The cooldown lasts one recovery delay from the cancel, and it covers the guardians who had
  // approved, 3 and 4, but not 5.
  EXPECT_EQ(cd.until_ms, kSafetyNow + 20 + kDay);
  EXPECT_EQ(cd.guardians, (std::set<Address>{who(3), who(4)}));
  const std::string cooling = fmt::format(
      "the cancel key stopped this guardian's last recovery; it can take part again at {} ms", cd.until_ms);
  EXPECT_EQ(message(run(s, 3, types::ProposeRecovery{who(0), kNewKey}, kSafetyNow + 30)), cooling);
  ASSERT_EQ(message(run(s, 5, types::ProposeRecovery{who(0), kNewKey}, kSafetyNow + 30)), "ok")
      << "5 did not approve";
  EXPECT_EQ(message(run(s, 4, types::ApproveRecovery{who(0), kNewKey.hash()}, kSafetyNow + 31)), cooling);
  // At until_ms the guardian may take part again.
  ASSERT_EQ(message(run(s, 4, types::ApproveRecovery{who(0), kNewKey.hash()}, cd.until_ms)), "ok");
  // A later cancel after the cooldown ended starts a fresh guardian set.
  const uint64_t later = kSafetyNow + 20 + kDay + 100;
  ASSERT_EQ(message(run(s, 6, types::CancelRecovery{who(0)}, later)), "ok");
  const RecoveryCooldown& cd2 = s.content.recovery_cooldowns.at(who(0));
  EXPECT_EQ(cd2.until_ms, later + kDay);
  // Guardian 3 took no part in the second recovery and is not carried over from the first
  // cooldown.
  EXPECT_EQ(cd2.guardians, (std::set<Address>{who(4), who(5)}));
}

// ---- inheritance

constexpr uint64_t kInactive = 30 * kDay;

// Key 0 with heirs 1, 2 (frozen for asset 1) and 3 at 3,333 / 3,333 /
// 3,334 bps, inactive since kT0 + 1000; its balance is cut to 100 units.
State inheritance_state() {
  State s = first_state();
  types::Safety x;
  x.heirs = {types::Heir{who(1), 3333}, types::Heir{who(2), 3333}, types::Heir{who(3), 3334}};
  x.inactivity_ms = kInactive;
  EXPECT_TRUE(run(s, 0, types::SetSafety{x}, kT0 + 1000).ok());
  types::Account& a = *s.content.accounts.get_mut(who(0));
  // The coins cut from the account go back to the reserve, which keeps the supply invariant. This
  // must come before the balance is overwritten, as it needs the old value.
  s.content.reserve += a.balance - 100;
  a.balance = 100;
  Asset gold;
  gold.issuer = who(7);
  gold.powers = {true, true};
  gold.balances.set(who(0), 100);
  gold.frozen.insert(who(2));
  // The units are placed directly and not minted by a transaction, so supply and minted have to be
  // set to match the 100 units on key 0.
  gold.supply = gold.minted = 100;
  s.content.assets.set(1, gold);
  s.content.holder_index.adjust(who(0), +1);  // the first state's index is built
  return s;
}

TEST(Inheritance, Refusals) {
  State s = inheritance_state();
  // The set_safety at kT0 + 1000 was key 0's last transaction, so the inactivity period counts
  // from there. A claim at exactly this time passes, and one millisecond earlier it is refused.
  const uint64_t due = kT0 + 1000 + kInactive;
  EXPECT_EQ(message(run(s, 5, types::ClaimInheritance{who(kFresh0)}, due)), "unknown account");
  EXPECT_EQ(message(run(s, 5, types::ClaimInheritance{who(4)}, due)), "account has no inheritance set");
  EXPECT_EQ(message(run(s, 5, types::ClaimInheritance{who(0)}, due - 1)), "account is still active");
  State t = s.clone();
  // The shares now add up to 3332 + 3333 + 3334 = 9,999. Set_safety would refuse them, so they are
  // edited in place to show that the claim checks the sum again.
  t.content.accounts.get_mut(who(0))->safety->heirs[0].share_bps = 3332;
  EXPECT_EQ(message(run(t, 5, types::ClaimInheritance{who(0)}, due)),
            "heir shares must add up to 100% (10,000 bps)");
}

TEST(Inheritance, SplitsCoinsAndAssetsAFrozenHeirsPartStays) {
  State s = inheritance_state();
  const uint64_t due = kT0 + 1000 + kInactive;
  std::vector<uint64_t> before;
  // Taken before the claim. Key 5 sends it and pays the fee, so the heirs' balances change by
  // their parts alone.
  for (size_t h : {1, 2, 3}) before.push_back(s.content.accounts.at(who(h)).balance);
  ASSERT_EQ(message(run(s, 5, types::ClaimInheritance{who(0)}, due)), "ok") << "anyone may claim";
  // Parts are rounded down and the last heir takes the rest: 100 * 3,333 / 10,000 gives 33 twice,
  // which leaves 34.
  const std::vector<uint64_t> parts = {33, 33, 34};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(s.content.accounts.at(who(i + 1)).balance, before[i] + parts[i]);
  EXPECT_EQ(s.content.accounts.at(who(0)).balance, 0u);
  const Asset& gold = s.content.assets.at(1);
  EXPECT_EQ(gold.balances.at(who(1)), 33u);
  EXPECT_FALSE(gold.balances.contains(who(2))) << "frozen heir";
  EXPECT_EQ(gold.balances.at(who(3)), 34u);
  // Heir 2's part of 33 is not shared out among the other heirs. Key 0 therefore still counts as a
  // holder, while heir 2 does not become one.
  EXPECT_EQ(gold.balances.at(who(0)), 33u) << "the frozen heir's part stays on the account";
  EXPECT_EQ(s.content.holders().count(who(0)), 1u);
  EXPECT_EQ(s.content.holders().count(who(1)), 1u);
  EXPECT_EQ(s.content.holders().count(who(2)), 0u);
  EXPECT_TRUE(s.content.accounts.at(who(0)).safety) << "the account keeps its settings";
  // What is left can be claimed again.
  ASSERT_EQ(message(run(s, 5, types::ClaimInheritance{who(0)}, due + 1)), "ok");
  // The second claim splits the 33 units left: 33 * 3,333 / 10,000 rounds down to 10. It passes
  // one millisecond later because being claimed from does not make key 0 active.
  EXPECT_EQ(s.content.assets.at(1).balances.at(who(1)), 33u + 10);
}

// A freeze on the account itself holds back the whole asset, yet the claim still succeeds, as
// there are coins to pass on.
TEST(Inheritance, AFrozenAccountKeepsItsUnits) {
  State s = inheritance_state();
  s.content.assets.get_mut(1)->frozen.insert(who(0));
  ASSERT_EQ(message(run(s, 5, types::ClaimInheritance{who(0)}, kT0 + 1000 + kInactive)), "ok");
  EXPECT_EQ(s.content.assets.at(1).balances.at(who(0)), 100u);
}

TEST(Inheritance, StakeDelegationsAndUnbondingGoToTheHeirsUnbonding) {
  State s = inheritance_state();
  const uint64_t due = kT0 + 1000 + kInactive;
  Content& c = s.content;
  // Key 0 is also a validator with 1,000 staked, holds 300 shares worth 600
  // at validator 8 (delegated 900 for 450 shares, with a pending reward of
  // 1 unit per share), and waits for an unbonding entry of 200.
  ValidatorInfo own;
  own.alg = Alg::MlDsa44;
  own.pubkey = key(0).public_key;
  own.stake = 1000;
  c.validators.set(who(0), own);
  ValidatorInfo& v = *c.validators.get_mut(who(kVal0));
  v.delegators.set(who(0), Delegation{300, 0, 7});
  // Delegator 7 is already settled up to the current reward index, so the 300 coins in the pool
  // are owed to key 0 alone: 300 shares at 1 unit each.
  v.delegators.set(who(7), Delegation{150, kRewardIndexScale, 9});
  v.delegator_shares = 450;
  v.delegated = 900;
  v.reward_index = kRewardIndexScale;
  v.reward_pool = 300;
  c.unbonding.push(Unbonding{who(0), 200, kT0 + 5, who(kVal1), 3});
  // Stake, delegated coins, reward pool and unbonding entry were written by hand, so their 2,400
  // coins have to leave the reserve for the invariant check below to hold.
  c.reserve -= 1000 + 900 + 300 + 200;
  ASSERT_TRUE(s.check_invariant().ok()) << s.check_invariant().error().message();

  ASSERT_EQ(message(run(s, 5, types::ClaimInheritance{who(0)}, due)), "ok");
  // The stake is emptied, but the validator record itself stays.
  EXPECT_EQ(c.validators.at(who(0)).stake, 0u);
  const ValidatorInfo& after = c.validators.at(who(kVal0));
  EXPECT_FALSE(after.delegators.contains(who(0)));
  EXPECT_EQ(after.delegator_shares, 150u);
  // Each share is worth 900 / 450 = 2 coins, so taking out 300 shares removes 600 and leaves 300
  // for the other delegator's 150 shares.
  EXPECT_EQ(after.delegated, 300u);
  EXPECT_EQ(after.reward_pool, 0u) << "the settled reward of 300 shares";
  // The rewards (300) arrived on the account before its coins were split.
  EXPECT_EQ(c.accounts.at(who(2)).balance, kFunds + 133);  // 3,333 bps of 400
  // Stake and delegated coins start a full unbonding period at the claim, so inheriting is no
  // shortcut past it.
  const uint64_t release = due + kUnbondingMs;
  std::vector<Unbonding> heirs;
  for (auto [id, u] : c.unbonding) heirs.push_back(u);
  // The order matters, as the vectors are compared element by element: own stake (1,000), then the
  // delegation (600), then the old entry (200), each split over heirs 1, 2 and 3. The last heir
  // takes the rounding rest, for example 600 - 199 - 199 = 202. The old entry keeps its release
  // time and its source validator; only the owner and the amount change.
  const std::vector<Unbonding> expected = {
      {who(1), 333, release, who(0), 0},     {who(2), 333, release, who(0), 0},
      {who(3), 334, release, who(0), 0},     {who(1), 199, release, who(kVal0), 7},
      {who(2), 199, release, who(kVal0), 7}, {who(3), 202, release, who(kVal0), 7},
      {who(1), 66, kT0 + 5, who(kVal1), 3},  {who(2), 66, kT0 + 5, who(kVal1), 3},
      {who(3), 68, kT0 + 5, who(kVal1), 3},
  };
  EXPECT_EQ(heirs, expected);
}

// Coins that are still vesting cannot be inherited, and an account with nothing else gives a claim
// nothing to move.
TEST(Inheritance, NothingToInheritButVesting) {
  State s = first_state({GenesisVesting{who(kFresh0), 5000, kT0 + 2 * kInactive, kInactive, ""}});
  // Key 10 holds only its vesting grant, none of it vested yet.
  types::Safety x;
  x.heirs = {types::Heir{who(1), 10'000}};
  x.inactivity_ms = kInactive;
  // Set directly, so key 10 sends no transaction that would count as activity and restart its
  // inactivity period.
  s.content.accounts.get_mut(who(kFresh0))->safety = x;
  EXPECT_EQ(message(run(s, 5, types::ClaimInheritance{who(kFresh0)}, kT0 + kInactive)), "nothing to inherit");
  // An unbonding entry is something.
  s.content.unbonding.push(Unbonding{who(kFresh0), 10, kT0, std::nullopt, 0});
  // The 10 coins of the new entry come out of the reserve, as the supply must stay the same.
  s.content.reserve -= 10;
  ASSERT_EQ(message(run(s, 5, types::ClaimInheritance{who(kFresh0)}, kT0 + kInactive)), "ok");
  EXPECT_EQ(s.content.accounts.at(who(kFresh0)).balance, 5000u) << "still vesting";
}

}  // namespace
}  // namespace qvl::exectest
