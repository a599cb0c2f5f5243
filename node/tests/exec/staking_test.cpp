// Staking and delegation kinds: refusals in order, effects, share and
// reward arithmetic, the commission raise and block times at the top of the
// u64 range.
#include <gtest/gtest.h>

#include <functional>

#include "exec/staking.h"
#include "exec_fixture.h"
#include "kinds_fixture.h"

namespace qvl {
namespace {

using exec::kMinFirstBond;
using testkinds::kT0;
using testkinds::kUnbondingMs;
using testkinds::Ledger;

// Reward indexes are fixed-point numbers: an index of 2 * kScale stands for two units earned per
// share since index zero.
constexpr u128 kScale = kRewardIndexScale;

// The newest entry has the id just below next_id(), so call this right after the run that queued
// it; a later unbond or undelegate would shift the answer.
const Unbonding& last_unbonding(const Ledger& l) {
  const Unbonding* u = l.s.content.unbonding.find(l.s.content.unbonding.next_id() - 1);
  EXPECT_NE(u, nullptr);
  return *u;
}

// ---- bond

TEST(Bond, FirstBondCreatesTheValidatorFromTheAccountKey) {
  Ledger l;
  const Address a = l.account(1, 5 * kMinFirstBond);
  // One unit under the minimum is refused, and the balance check further down shows that this
  // attempt took nothing.
  auto small = l.run(types::Bond{kMinFirstBond - 1}, a);
  EXPECT_EQ(small.refusal, "a new validator must bond at least 100000000 units");

  auto out = l.run(types::Bond{kMinFirstBond}, a);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.own_need, kMinFirstBond);
  const ValidatorInfo& v = l.s.content.validators.at(a);
  EXPECT_EQ(v.stake, kMinFirstBond);
  // The state holds the height of the last applied block, so a transaction being executed belongs
  // to the block at height + 1.
  EXPECT_EQ(v.since_height, l.s.height + 1);
  EXPECT_EQ(v.alg, l.acct_of(a).key->alg);
  EXPECT_EQ(v.pubkey, l.acct_of(a).key->pubkey);
  // Five minimum bonds less the single accepted one leaves four.
  EXPECT_EQ(l.acct_of(a).balance, 4 * kMinFirstBond);

  // An existing validator may add any positive amount.
  ASSERT_TRUE(l.run(types::Bond{1}, a).ok());
  EXPECT_EQ(l.s.content.validators.at(a).stake, kMinFirstBond + 1);
  EXPECT_EQ(l.s.content.validators.at(a).since_height, l.s.height + 1);
}

TEST(Bond, RefusalsInOrder) {
  // A row sets up a ledger, then names the bond amount and the exact refusal. Some rows break two
  // rules at once, and the text returned shows which one is checked first.
  struct Row {
    const char* name;
    std::function<void(Ledger&, const Address&)> setup;
    uint64_t amount;
    const char* text;
  };
  const Row rows[] = {
      {"zero", [](Ledger&, const Address&) {}, 0, "zero bond"},
      {"zero before anything else",
       [](Ledger& l, const Address& a) {
         // A jailed validator offering zero breaks both the amount rule and the jail rule; the
         // amount is looked at first.
         l.validator(1, 10);
         l.val(a).jailed = true;
       },
       0, "zero bond"},
      {"key no longer derives the address",
       [](Ledger& l, const Address& a) { l.acct(a).key->pubkey = testkinds::fake_key(99); }, kMinFirstBond,
       "a recovery replaced this account's key, so its address is not derived from it: bond from a new "
       "address"},
      {"jailed",
       [](Ledger& l, const Address& a) {
         // The record already exists, so a bond of 1 is not held to the first-bond minimum and the
         // jail is what refuses it.
         l.validator(1, 10);
         l.val(a).jailed = true;
       },
       1, "jailed validator cannot re-bond"},
      {"jailed before the replaced key",
       [](Ledger& l, const Address& a) {
         l.validator(1, 10);
         l.val(a).jailed = true;
         // With the jail and the replaced key both set, the jail message must win.
         l.val(a).key_replaced_at = 3;
       },
       1, "jailed validator cannot re-bond"},
      {"key replaced at",
       [](Ledger& l, const Address& a) {
         l.validator(1, 10);
         l.val(a).key_replaced_at = 3;
       },
       1, "a recovery replaced this validator's key: unbond, then bond from a new address"},
      {"account key differs from the record's",
       [](Ledger& l, const Address& a) {
         l.validator(1, 10);
         // Here key_replaced_at is left alone. The account key differing from the key stored in
         // the validator record is enough for the refusal.
         l.acct(a).key->pubkey = testkinds::fake_key(98);
       },
       1, "a recovery replaced this validator's key: unbond, then bond from a new address"},
  };
  // Each row gets its own ledger, so one setup cannot leak into the next. The balance is ten
  // minimum bonds, which keeps a shortage of coins from being the cause of a refusal.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Ledger l;
    const Address a = l.account(1, 10 * kMinFirstBond);
    r.setup(l, a);
    EXPECT_EQ(l.run(types::Bond{r.amount}, a).refusal, r.text);
  }
}

TEST(Bond, OverTheVaultLimitBecomesADelayedBondHoldingTheCoins) {
  Ledger l;
  const Address a = l.account(1, 5 * kMinFirstBond);
  // The bond of 100,000,000 units is far over this limit of 1,000,000, so it has to wait the delay
  // of 3,600,000 ms.
  l.vault(a, 1'000'000, 3'600'000);
  ASSERT_TRUE(l.run(types::Bond{kMinFirstBond}, a).ok());
  EXPECT_FALSE(l.s.content.validators.contains(a));
  // The coins leave the balance when the bond is queued, not when it executes. The spending window
  // stays at zero because a delayed action does not use up the limit.
  EXPECT_EQ(l.acct_of(a).balance, 4 * kMinFirstBond);
  EXPECT_EQ(l.acct_of(a).window_spent, 0u);
  const Pending& p = l.s.content.pending.at(1);
  EXPECT_EQ(p.account, a);
  EXPECT_EQ(p.execute_at_ms, kT0 + 3'600'000);
  EXPECT_EQ(std::get<pending::Bond>(p.action).amount, kMinFirstBond);
}

// ---- unbond

TEST(Unbond, RefusalsInOrder) {
  Ledger l;
  // An account without a validator record gets the same refusal as one asking for more than its
  // stake.
  const Address a = l.account(1);
  EXPECT_EQ(l.run(types::Unbond{1}, a).refusal, "cannot unbond more than staked");
  l.validator(1, 500);
  EXPECT_EQ(l.run(types::Unbond{0}, a).refusal, "cannot unbond more than staked");
  EXPECT_EQ(l.run(types::Unbond{501}, a).refusal, "cannot unbond more than staked");
  // With a recent fault on record, 501 of 500 still meets the amount refusal, while 1, a valid
  // amount, reaches the fault refusal. That fixes the order of the two checks.
  l.s.content.recent_faults.push_back(Fault{a, kT0 - 5, 40, 500, 500, 500});
  EXPECT_EQ(l.run(types::Unbond{501}, a).refusal, "cannot unbond more than staked");
  EXPECT_EQ(l.run(types::Unbond{1}, a).refusal,
            "jailed for an equivocation: unbonding is possible once the fault window (one epoch) has ended");
  // The fault has to go before the next case, or it would hide the rule about the last active
  // validator.
  l.s.content.recent_faults.clear();
  // The only active validator keeps at least one unit.
  EXPECT_EQ(l.run(types::Unbond{500}, a).refusal, "unbonding this would leave no active validator");
  // 499 of 500 leaves one unit staked, the least the sole active validator must keep.
  auto out = l.run(types::Unbond{499}, a);
  ASSERT_TRUE(out.ok());
  // Unbonding moves stake, so nothing is needed from the account's own balance.
  EXPECT_EQ(out.own_need, 0u);
}

TEST(Unbond, WholeStakeAllowedWhenAnotherActiveValidatorCarriesWeight) {
  Ledger l;
  const Address a = l.validator(1, 500);
  const Address b = l.validator(2, 700);
  // b is active but weighs nothing while its key counts as replaced.
  l.val(b).key_replaced_at = 9;
  // Although b has 700 staked, it does not count as a remaining validator here, so a is treated as
  // the last one.
  EXPECT_EQ(l.run(types::Unbond{500}, a).refusal, "unbonding this would leave no active validator");
  l.val(b).key_replaced_at = 0;
  ASSERT_TRUE(l.run(types::Unbond{500}, a).ok());
  // Leaving whole keeps the validator record in place with a stake of zero; it is not erased.
  EXPECT_EQ(l.s.content.validators.at(a).stake, 0u);
  // A validator outside the active set may always leave whole.
  Ledger m;
  // This ledger has no active validator at all, which shows that the rule protects the active set
  // and does not bind a validator outside it.
  const Address c = m.validator(3, 800, /*active=*/false);
  ASSERT_TRUE(m.run(types::Unbond{800}, c).ok());
}

TEST(Unbond, QueuesTheCoinsForTheUnbondingPeriod) {
  Ledger l;
  const Address a = l.validator(1, 500);
  l.validator(2, 500);
  ASSERT_TRUE(l.run(types::Unbond{200}, a).ok());
  EXPECT_EQ(l.s.content.validators.at(a).stake, 300u);
  const Unbonding& u = last_unbonding(l);
  EXPECT_EQ(u.address, a);
  EXPECT_EQ(u.amount, 200u);
  EXPECT_EQ(u.release_ms, kT0 + kUnbondingMs);
  // An entry for a validator's own stake names no validator and has bonded_height 0. Entries made
  // by undelegating carry both values.
  EXPECT_FALSE(u.validator.has_value());
  EXPECT_EQ(u.bonded_height, 0u);
}

// ---- delegate

TEST(Delegate, ThousandUnitsAtTwoThousandPerThousandSharesBuyFiveHundred) {
  Ledger l;
  const Address v = l.validator(1, 10'000);
  const Address other = l.account(2);
  // The helper takes validator, delegator, shares, then coins, so the pool starts at 1,000 shares
  // for 2,000 coins, two coins a share.
  l.delegation(v, other, 1000, 2000);
  const Address d = l.account(3, 5000);
  auto out = l.run(types::Delegate{v, 1000}, d);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.own_need, 1000u);
  const ValidatorInfo& info = l.s.content.validators.at(v);
  // The purchase is amount × shares / coins: 1,000 × 1,000 / 2,000 = 500.
  EXPECT_EQ(info.delegators.at(d).shares, u128{500});
  EXPECT_EQ(info.delegators.at(d).height, l.s.height + 1);
  // Shares go from 1,000 to 1,500 and coins from 2,000 to 3,000, so the price stays at two coins a
  // share and the earlier delegator is not diluted.
  EXPECT_EQ(info.delegator_shares, u128{1500});
  EXPECT_EQ(info.delegated, 3000u);
  EXPECT_EQ(l.acct_of(d).balance, 4000u);
}

TEST(Delegate, FirstDelegationBuysOneSharePerUnitAtTheCurrentIndex) {
  Ledger l;
  const Address v = l.validator(1, 10'000);
  // The index is already at seven units per share before anyone delegates. A newcomer must start
  // from it, or a first claim would pay for rewards earned before the delegation.
  l.val(v).reward_index = 7 * kScale;
  const Address d = l.account(3, 5000);
  ASSERT_TRUE(l.run(types::Delegate{v, 1234}, d).ok());
  const Delegation& dg = l.s.content.validators.at(v).delegators.at(d);
  EXPECT_EQ(dg.shares, u128{1234});
  EXPECT_EQ(dg.index, 7 * kScale);
}

TEST(Delegate, AddingToADelegationSettlesItFirst) {
  Ledger l;
  const Address v = l.validator(1, 10'000);
  const Address d = l.account(3, 5000);
  l.delegation(v, d, 1000, 1000, 0);
  l.val(v).reward_index = 2 * kScale;  // 2 units per share owed
  l.fund_reward_pool(v, 2500);
  // Settling has to use the old 1,000 shares: 1,000 × 2 = 2,000 units, which the pool of 2,500
  // covers. Adding the new shares first would make 4,000 owed, more than the pool holds.
  ASSERT_TRUE(l.run(types::Delegate{v, 1000}, d).ok());
  // The balance loses the 1,000 delegated and gains the 2,000 settled, ending at 6,000.
  EXPECT_EQ(l.acct_of(d).balance, 5000u - 1000 + 2000);
  EXPECT_EQ(l.s.content.validators.at(v).reward_pool, 500u);
  EXPECT_EQ(l.s.content.validators.at(v).delegators.at(d).index, 2 * kScale);
  EXPECT_EQ(l.s.content.validators.at(v).delegators.at(d).shares, u128{2000});
  EXPECT_EQ(l.s.content.validators.at(v).delegators.at(d).height, 7u);  // first delegation's
}

TEST(Delegate, RefusalsInOrder) {
  // As in the bond table, a setup may break two rules to pin their order. With to_self the
  // validator sends the delegation to itself; otherwise a separate account does.
  struct Row {
    const char* name;
    std::function<void(Ledger&, const Address& v)> setup;
    uint64_t amount;
    bool to_self;
    const char* text;
  };
  const Address nobody = testkinds::key_addr(77);
  // The last two rows test the share arithmetic. For the overflow, 3 × (kU128Max / 2) does not fit
  // in a u128, though the quotient after dividing by 10 would. For the other, 99 × 10 / 1,000 =
  // 0.99 rounds down to no share.
  const Row rows[] = {
      {"zero", [](Ledger&, const Address&) {}, 0, false, "zero delegation"},
      {"to oneself", [](Ledger&, const Address&) {}, 10, true, "a validator bonds its own stake with `bond`"},
      {"jailed", [](Ledger& l, const Address& v) { l.val(v).jailed = true; }, 10, false,
       "this validator is jailed for equivocation"},
      {"jailed before no stake",
       [](Ledger& l, const Address& v) {
         l.val(v).jailed = true;
         // The stake is moved into the reserve and not just erased, so the total number of coins
         // in the ledger stays the same.
         l.s.content.reserve += l.val(v).stake;
         l.val(v).stake = 0;
       },
       10, false, "this validator is jailed for equivocation"},
      {"no stake",
       [](Ledger& l, const Address& v) {
         l.s.content.reserve += l.val(v).stake;
         l.val(v).stake = 0;
       },
       10, false, "this validator has no stake of its own"},
      {"key replaced", [](Ledger& l, const Address& v) { l.val(v).key_replaced_at = 4; }, 10, false,
       "this validator's key was replaced by a recovery; it cannot validate"},
      {"account key differs",
       [](Ledger& l, const Address& v) { l.acct(v).key->pubkey = testkinds::fake_key(50); }, 10, false,
       "this validator's key was replaced by a recovery; it cannot validate"},
      {"pool slashed out",
       [](Ledger& l, const Address& v) { l.delegation(v, testkinds::key_addr(60), 1000, 0); }, 10, false,
       "validator's delegated stake was fully slashed"},
      {"share overflow",
       [](Ledger& l, const Address& v) { l.delegation(v, testkinds::key_addr(60), kU128Max / 2, 10); }, 3,
       false, "share overflow"},
      {"buys no share",
       [](Ledger& l, const Address& v) { l.delegation(v, testkinds::key_addr(60), 10, 1000); }, 99, false,
       "delegation too small"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Ledger l;
    const Address v = l.validator(1, 10'000);
    // The balance of 5,000 is above every amount in the table, so a lack of coins is never what
    // refuses a row.
    const Address d = l.account(3, 5000);
    r.setup(l, v);
    EXPECT_EQ(l.run(types::Delegate{v, r.amount}, r.to_self ? v : d).refusal, r.text);
  }
  Ledger l;
  const Address d = l.account(3, 5000);
  // This ledger holds no validators yet, so the lookup of the target fails.
  EXPECT_EQ(l.run(types::Delegate{nobody, 10}, d).refusal, "unknown validator");
  // One unit that buys exactly one share passes the last rule.
  const Address v = l.validator(1, 10'000);
  // At 10 shares for 1,000 coins a share costs 100 coins, so 100 × 10 / 1,000 = 1, where 99 in the
  // table bought none.
  l.delegation(v, testkinds::key_addr(60), 10, 1000);
  EXPECT_TRUE(l.run(types::Delegate{v, 100}, d).ok());
}

TEST(Delegate, OverTheVaultLimitBecomesADelayedDelegation) {
  Ledger l;
  const Address v = l.validator(1, 10'000);
  const Address d = l.account(3, 5'000'000);
  l.vault(d, 1'000'000, 7'200'000);
  ASSERT_TRUE(l.run(types::Delegate{v, 1'000'000}, d).ok());  // exactly the limit: at once
  EXPECT_EQ(l.acct_of(d).window_spent, 1'000'000u);
  EXPECT_EQ(l.acct_of(d).window_start_ms, kT0);
  // One millisecond later the window is still open and the limit fully spent, so even a single
  // unit is delayed. The delay counts from this block's time, not from the start of the window.
  ASSERT_TRUE(l.run(types::Delegate{v, 1}, d, kT0 + 1).ok());
  const Pending& p = l.s.content.pending.at(1);
  EXPECT_EQ(p.execute_at_ms, kT0 + 1 + 7'200'000);
  EXPECT_EQ(std::get<pending::Delegate>(p.action), (pending::Delegate{v, 1}));
  // The queued unit buys no share until it executes, yet it has already left the balance together
  // with the first 1,000,000.
  EXPECT_EQ(l.s.content.validators.at(v).delegators.at(d).shares, u128{1'000'000});
  EXPECT_EQ(l.acct_of(d).balance, 5'000'000u - 1'000'001);
}

// ---- undelegate

TEST(Undelegate, PartRemovesSharesRoundedUp) {
  Ledger l;
  const Address v = l.validator(1, 10'000);
  const Address a = l.account(2);
  const Address b = l.account(3);
  l.delegation(v, a, 700, 1400);
  l.delegation(v, b, 300, 600);  // 2,000 coins for 1,000 shares
  // 1,001 × 1,000 / 2,000 = 500.5: 501 shares go.
  ASSERT_TRUE(l.run(types::Undelegate{v, 1001}, a).ok());
  const ValidatorInfo& info = l.s.content.validators.at(v);
  // 700 − 501 = 199 shares stay with a, 1,000 − 501 = 499 in the pool, and 2,000 − 1,001 = 999
  // coins.
  EXPECT_EQ(info.delegators.at(a).shares, u128{199});
  EXPECT_EQ(info.delegator_shares, u128{499});
  EXPECT_EQ(info.delegated, 999u);
  // What stays is worth no more than before less the amount.
  EXPECT_LE(exec::delegation_value(info, 199), 1400u - 1001);
  const Unbonding& u = last_unbonding(l);
  EXPECT_EQ(u.address, a);
  EXPECT_EQ(u.amount, 1001u);
  EXPECT_EQ(u.release_ms, kT0 + kUnbondingMs);
  EXPECT_EQ(u.validator, v);
  // The height comes from the delegation being withdrawn, not from the block that undelegates.
  EXPECT_EQ(u.bonded_height, 7u);
}

TEST(Undelegate, ExactQuotientRemovesExactShares) {
  Ledger l;
  const Address v = l.validator(1, 10'000);
  const Address a = l.account(2);
  l.delegation(v, a, 700, 1400);
  l.delegation(v, l.account(3), 300, 600);
  // 1,000 × 1,000 / 2,000 is exactly 500, so rounding up must not take an extra share: 700 − 500 =
  // 200.
  ASSERT_TRUE(l.run(types::Undelegate{v, 1000}, a).ok());
  EXPECT_EQ(l.s.content.validators.at(v).delegators.at(a).shares, u128{200});
}

TEST(Undelegate, FullValueRemovesTheDelegationAndTheLastOneEmptiesThePool) {
  Ledger l;
  const Address v = l.validator(1, 10'000);
  const Address a = l.account(2);
  const Address b = l.account(3);
  l.delegation(v, a, 700, 1400);
  l.delegation(v, b, 300, 600);
  l.fund_reward_pool(v, 50);  // nothing owed: index 0 = reward_index
  ASSERT_TRUE(l.run(types::Undelegate{v, 1400}, a).ok());
  EXPECT_FALSE(l.s.content.validators.at(v).delegators.contains(a));
  // While b still delegates, the pool's 50 units stay with the validator even though a has left.
  EXPECT_EQ(l.s.content.validators.at(v).reward_pool, 50u);
  // Read before the last delegator leaves, so the check below can tell that the leftover moved
  // into the reserve.
  const uint64_t reserve = l.s.content.reserve;
  ASSERT_TRUE(l.run(types::Undelegate{v, 600}, b).ok());
  const ValidatorInfo& info = l.s.content.validators.at(v);
  EXPECT_TRUE(info.delegators.empty());
  EXPECT_EQ(info.delegator_shares, u128{0});
  EXPECT_EQ(info.delegated, 0u);
  EXPECT_EQ(info.reward_pool, 0u);
  // With no shares left nobody could claim the 50 units, so they go to the reserve and no coin is
  // lost.
  EXPECT_EQ(l.s.content.reserve, reserve + 50);
}

TEST(Undelegate, SettlesBeforeWithdrawing) {
  Ledger l;
  const Address v = l.validator(1, 10'000);
  const Address a = l.account(2);
  l.delegation(v, a, 1000, 1000);
  // Half a unit per share on 1,000 shares makes 500 owed, exactly what the pool is given.
  l.val(v).reward_index = kScale / 2;
  l.fund_reward_pool(v, 500);
  ASSERT_TRUE(l.run(types::Undelegate{v, 1000}, a).ok());
  // The balance holds the settled reward alone; the 1,000 coins withdrawn wait in the unbonding
  // queue.
  EXPECT_EQ(l.acct_of(a).balance, 500u);
  EXPECT_EQ(l.s.content.validators.at(v).reward_pool, 0u);
}

TEST(Undelegate, Refusals) {
  Ledger l;
  const Address v = l.validator(1, 10'000);
  const Address a = l.account(2);
  EXPECT_EQ(l.run(types::Undelegate{testkinds::key_addr(70), 1}, a).refusal, "unknown validator");
  EXPECT_EQ(l.run(types::Undelegate{v, 1}, a).refusal, "no delegation to this validator");
  l.delegation(v, a, 700, 1400);
  l.delegation(v, l.account(3), 300, 600);
  // Zero and one unit too many share a refusal, which names the full value 700 × 2,000 / 1,000 =
  // 1,400.
  EXPECT_EQ(l.run(types::Undelegate{v, 0}, a).refusal, "can undelegate at most 1400");
  EXPECT_EQ(l.run(types::Undelegate{v, 1401}, a).refusal, "can undelegate at most 1400");
  // The value is rounded down: 333 of 1,000 shares of 1,001 coins are worth 333.
  Ledger m;
  const Address w = m.validator(1, 10'000);
  const Address c = m.account(2);
  // The coins passed here join one common pool, so this delegation is not worth 666. Its value
  // follows from its shares: 333 × 1,001 / 1,000 = 333.3, rounded down.
  m.delegation(w, c, 333, 666);
  m.delegation(w, m.account(3), 667, 335);  // 1,001 coins for 1,000 shares
  EXPECT_EQ(m.run(types::Undelegate{w, 334}, c).refusal, "can undelegate at most 333");
}

// ---- claim_rewards

TEST(ClaimRewards, PaysWhatTheSharesEarnedFromThePool) {
  Ledger l;
  const Address v = l.validator(1, 10'000);
  const Address a = l.account(2, 10);
  l.delegation(v, a, 500, 500, kScale);
  l.val(v).reward_index = 3 * kScale + 1;  // 2.000…001 per share: 1,000 units (rounded down)
  l.fund_reward_pool(v, 1200);
  auto out = l.run(types::ClaimRewards{v}, a);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.own_need, 0u);
  EXPECT_EQ(l.acct_of(a).balance, 1010u);
  EXPECT_EQ(l.s.content.validators.at(v).reward_pool, 200u);
  // The index moves all the way to the validator's, so the fraction lost in rounding is not
  // carried over to the next claim.
  EXPECT_EQ(l.s.content.validators.at(v).delegators.at(a).index, 3 * kScale + 1);
  // Index equal to the validator's: pays 0 and succeeds.
  ASSERT_TRUE(l.run(types::ClaimRewards{v}, a).ok());
  EXPECT_EQ(l.acct_of(a).balance, 1010u);
}

TEST(ClaimRewards, RefusalsAndSettlementErrors) {
  Ledger l;
  const Address v = l.validator(1, 10'000);
  const Address a = l.account(2, 10);
  EXPECT_EQ(l.run(types::ClaimRewards{testkinds::key_addr(70)}, a).refusal, "unknown validator");
  EXPECT_EQ(l.run(types::ClaimRewards{v}, a).refusal, "no delegation to this validator");

  // Settlement itself (states the invariant forbids; the errors stop a block).
  l.delegation(v, a, 500, 500, 0);
  l.val(v).reward_index = 4 * kScale;
  // 500 shares at four units each are owed 2,000, and the pool is one unit short.
  l.fund_reward_pool(v, 1999);
  const Hash before = l.s.root();
  EXPECT_EQ(exec::settle(l.s, v, a).error().message(), "reward pool underflow");
  // The index difference times 500 shares no longer fits, so the overflow is reported before the
  // pool is compared.
  l.val(v).reward_index = kU128Max;
  EXPECT_EQ(exec::settle(l.s, v, a).error().message(), "reward overflow");
  // The index goes back to its earlier value so that the root can be compared with the one taken
  // before: equal roots prove that the failed settlements changed nothing.
  l.val(v).reward_index = 4 * kScale;
  EXPECT_EQ(l.s.root(), before);
  EXPECT_EQ(exec::settle(l.s, testkinds::key_addr(70), a).error().message(), "unknown validator");
  EXPECT_TRUE(exec::settle(l.s, v, testkinds::key_addr(71)).ok());  // no delegation: nothing to do
}

// ---- set_commission

TEST(SetCommission, Refusals) {
  Ledger l;
  const Address a = l.account(1);
  EXPECT_EQ(l.run(types::SetCommission{100}, a).refusal, "only a validator can set a commission");
  l.validator(1, 100);
  EXPECT_EQ(l.run(types::SetCommission{10'001}, a).refusal, "commission is at most 10,000 bps (100%)");
  // The cap itself is allowed: 10,000 bps is the whole reward.
  EXPECT_TRUE(l.run(types::SetCommission{10'000}, a).ok());
}

TEST(SetCommission, ARaiseWaitsTheUnbondingPeriodALoweringAppliesAtOnce) {
  Ledger l;
  const Address a = l.validator(1, 100);
  l.val(a).commission_bps = 500;
  ASSERT_TRUE(l.run(types::SetCommission{1000}, a).ok());
  EXPECT_EQ(l.s.content.validators.at(a).commission_bps, 500u);
  // The old rate of 500 stays in force and the raise is stored with its due time, one unbonding
  // period after the block.
  EXPECT_EQ(l.s.content.validators.at(a).pending_commission, (PendingCommission{1000, kT0 + kUnbondingMs}));

  // Before the time, the same raise again restarts nothing sooner.
  ASSERT_TRUE(l.run(types::SetCommission{1000}, a, kT0 + kUnbondingMs - 1).ok());
  EXPECT_EQ(l.s.content.validators.at(a).commission_bps, 500u);
  EXPECT_EQ(l.s.content.validators.at(a).pending_commission,
            (PendingCommission{1000, kT0 + 2 * kUnbondingMs - 1}));

  // At the time the raise takes effect first; 1,000 is then no raise.
  ASSERT_TRUE(l.run(types::SetCommission{1000}, a, kT0 + 2 * kUnbondingMs - 1).ok());
  EXPECT_EQ(l.s.content.validators.at(a).commission_bps, 1000u);
  EXPECT_FALSE(l.s.content.validators.at(a).pending_commission.has_value());

  // A lowering applies at once and drops a pending raise.
  ASSERT_TRUE(l.run(types::SetCommission{2000}, a, kT0 + 3 * kUnbondingMs).ok());
  ASSERT_TRUE(l.s.content.validators.at(a).pending_commission.has_value());
  // 300 is below the rate in force, 1,000, so it applies at once, and the waiting raise to 2,000
  // must not come back later.
  ASSERT_TRUE(l.run(types::SetCommission{300}, a, kT0 + 3 * kUnbondingMs + 1).ok());
  EXPECT_EQ(l.s.content.validators.at(a).commission_bps, 300u);
  EXPECT_FALSE(l.s.content.validators.at(a).pending_commission.has_value());
}

TEST(SetCommission, ADueRaiseAppliesBeforeTheNewRateIsCompared) {
  Ledger l;
  const Address a = l.validator(1, 100);
  l.val(a).commission_bps = 500;
  // The raise is due at kT0, the block time a run has when none is given, so it counts as due in
  // the very next transaction.
  l.val(a).pending_commission = PendingCommission{2000, kT0};
  // 1,500 would be a raise over 500 but is a lowering once 2,000 applies.
  ASSERT_TRUE(l.run(types::SetCommission{1500}, a).ok());
  EXPECT_EQ(l.s.content.validators.at(a).commission_bps, 1500u);
  EXPECT_FALSE(l.s.content.validators.at(a).pending_commission.has_value());
}

// ---- block time at the top of the u64 range

TEST(LateBlockTime, SumsWithTheBlockTimeAreHeldAtTheMaximum) {
  constexpr uint64_t kEnd = UINT64_MAX;
  Ledger l;
  const Address v = l.validator(1, 10'000);
  l.validator(2, 10'000);
  const Address a = l.account(3, 10'000);
  l.delegation(v, a, 1000, 1000);

  // Added without a cap, kEnd + kUnbondingMs would wrap round to a time near zero, and the coins
  // would be due for release at once.
  ASSERT_TRUE(l.run(types::Unbond{10}, v, kEnd).ok());
  EXPECT_EQ(last_unbonding(l).release_ms, kEnd);
  ASSERT_TRUE(l.run(types::Undelegate{v, 10}, a, kEnd).ok());
  EXPECT_EQ(last_unbonding(l).release_ms, kEnd);
  ASSERT_TRUE(l.run(types::SetCommission{700}, v, kEnd).ok());
  EXPECT_EQ(l.s.content.validators.at(v).pending_commission, (PendingCommission{700, kEnd}));
  // A raise held at the maximum still takes effect at that very time.
  ASSERT_TRUE(l.run(types::SetCommission{700}, v, kEnd).ok());
  EXPECT_EQ(l.s.content.validators.at(v).commission_bps, 700u);

  // Delayed bond and delegation at the last millisecond: due at the maximum.
  l.vault(a, 1'000'000, 3'600'000);
  // The coins given to the account are taken from the reserve on the next line, so the ledger's
  // total does not change.
  l.acct(a).balance += 2'000'000;
  l.s.content.reserve -= 2'000'000;
  // One unit over the limit of 1,000,000 forces the delayed path, whose due time is also a sum
  // with the block time.
  ASSERT_TRUE(l.run(types::Delegate{v, 1'000'001}, a, kEnd).ok());
  EXPECT_EQ(l.s.content.pending.at(1).execute_at_ms, kEnd);
}

// ---- through the check and the frame with signed transactions

TEST(StakingFlow, BondDelegateUndelegateClaimAndCommission) {
  using namespace exectest;
  State s = first_state();
  uint64_t now = kT0 + 1000;
  // A first transaction that bonds: the frame registers the key, the bond
  // takes it for the validator record.
  EXPECT_EQ(message(run(s, 0, types::Bond{kMinFirstBond - 1}, now)),
            "a new validator must bond at least 100000000 units");
  ASSERT_EQ(message(run(s, 0, types::Bond{kMinFirstBond}, now)), "ok");
  const ValidatorInfo& v0 = s.content.validators.at(who(0));
  EXPECT_EQ(v0.pubkey, key(0).public_key);
  EXPECT_EQ(v0.since_height, s.height + 1);

  const Address val = who(kVal0);
  ASSERT_EQ(message(run(s, 1, types::Delegate{val, 1000}, now)), "ok");
  EXPECT_EQ(s.content.validators.at(val).delegators.at(who(1)).shares, u128{1000});
  // The first delegation bought one share per unit, so its whole value is 1,000 and 1,001 is one
  // too many.
  EXPECT_EQ(message(run(s, 1, types::Undelegate{val, 1001}, now)), "can undelegate at most 1000");
  ASSERT_EQ(message(run(s, 1, types::Undelegate{val, 400}, now)), "ok");
  const Unbonding* u = s.content.unbonding.find(s.content.unbonding.next_id() - 1);
  ASSERT_NE(u, nullptr);
  // The constant is written with its namespace because testkinds has one of the same name that
  // this file also uses.
  EXPECT_EQ(u->release_ms, now + exectest::kUnbondingMs);
  EXPECT_EQ(u->validator, val);
  // The undelegation just before has already settled this delegation, so nothing is owed; the
  // claim still succeeds.
  ASSERT_EQ(message(run(s, 1, types::ClaimRewards{val}, now)), "ok");
  EXPECT_EQ(message(run(s, 2, types::ClaimRewards{val}, now)), "no delegation to this validator");

  ASSERT_EQ(message(run(s, kVal0, types::SetCommission{500}, now)), "ok");
  EXPECT_EQ(s.content.validators.at(val).pending_commission,
            (PendingCommission{500, now + exectest::kUnbondingMs}));
  EXPECT_EQ(message(run(s, 2, types::SetCommission{500}, now)), "only a validator can set a commission");
  // Unbonding: never delayed, nothing drawn from the balance.
  ASSERT_EQ(message(run(s, kVal1, types::Unbond{kStake}, now)), "ok");
  EXPECT_EQ(message(run(s, kVal0, types::Unbond{kStake + 1}, now)), "cannot unbond more than staked");
}

// A block dated at the last millisecond of the u64 range carrying each
// transaction that adds a duration to the block time: each executes or is
// refused, and none ends the program.
TEST(LateBlockTime, EveryKindThatAddsADurationThroughTheFrame) {
  using namespace exectest;
  constexpr uint64_t kEnd = UINT64_MAX;
  State s = first_state();
  const Address val = who(kVal0);
  // The delegation and the vault are set up at an ordinary block time, so that the runs at kEnd
  // test just the kinds that add a duration.
  ASSERT_EQ(message(run(s, 1, types::Delegate{val, 5000}, kT0 + 1000)), "ok");
  types::Safety vault;
  vault.vault_limit = 1'000'000;
  vault.vault_delay_ms = 3'600'000;
  vault.recovery_delay_ms = 86'400'000;
  ASSERT_EQ(message(run(s, 3, types::SetSafety{vault}, kT0 + 1000)), "ok");

  // Runs one transaction at kEnd and returns its message. If it throws, the test records a failure
  // and gets an empty string, which matches neither "ok" nor a refusal.
  auto no_fault = [&](size_t k, types::TxKind kind) {
    std::string out;
    EXPECT_NO_THROW(out = message(run(s, k, std::move(kind), kEnd)));
    return out;
  };
  EXPECT_EQ(no_fault(kVal0, types::Unbond{1}), "ok");
  EXPECT_EQ(s.content.unbonding.find(s.content.unbonding.next_id() - 1)->release_ms, kEnd);
  EXPECT_EQ(no_fault(1, types::Undelegate{val, 1}), "ok");
  EXPECT_EQ(s.content.unbonding.find(s.content.unbonding.next_id() - 1)->release_ms, kEnd);
  EXPECT_EQ(no_fault(kVal0, types::SetCommission{900}), "ok");
  EXPECT_EQ(s.content.validators.at(val).pending_commission, (PendingCommission{900, kEnd}));
  // The earliest timeout, block time plus ten minutes, is held at kEnd, so a timeout of kEnd
  // passes and kEnd − 1 in the next case falls short.
  EXPECT_EQ(no_fault(0, types::HtlcLock{who(1), 5, Hash{}, kEnd}), "ok");
  EXPECT_EQ(no_fault(0, types::HtlcLock{who(1), 5, Hash{}, kEnd - 1}),
            "timeout must be at least 10 minutes after the block time");
  // Delayed actions of a vault account: due at the maximum.
  EXPECT_EQ(no_fault(3, types::Bond{kMinFirstBond}), "ok");
  // 2,000,000 is twice the vault limit, so this and the lock after it are queued like the bond.
  EXPECT_EQ(no_fault(3, types::Delegate{val, 2'000'000}), "ok");
  EXPECT_EQ(no_fault(3, types::HtlcLock{who(1), 2'000'000, Hash{}, kEnd}), "ok");
  // Account 3 has queued a bond, a delegation and a lock; the lock made by account 0, which has no
  // vault, ran at once and is not counted.
  EXPECT_EQ(s.content.pending.size(), 3u);
  for (auto [id, p] : s.content.pending) EXPECT_EQ(p.execute_at_ms, kEnd) << id;
}

}  // namespace
}  // namespace qvl
