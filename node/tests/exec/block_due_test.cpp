// Due actions at block time: every delayed variant with its give-back
// paths, recoveries that cancel pending actions, cooldowns, unbonding
// releases, and what has_due_actions counts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "block_fixture.h"
#include "exec/assets.h"
#include "exec/coins.h"
#include "exec/due_actions.h"
#include "exec/vault.h"

namespace qvl {
namespace {

using blocktest::Chain;
using blocktest::message;

// The generator's world after its setup script: validators, assets (gold
// with both powers, actor 13 frozen in it), guardians and vaults.
struct DueChain : ::testing::Test {
  Chain c{txgen::Options{.actors = 24, .seed = 3, .setup = true}};
  // A refers into c, so c has to be declared before it: members are initialised in declaration
  // order.
  const std::vector<Address>& A = c.w.actors;
  uint64_t now = 0;
  // Ten seconds after the chain's clock. An action held with delay 0 is due exactly at this time,
  // and the tests pass it on as the block time.
  void SetUp() override { now = c.now + 10'000; }

  // A delayed action of `account` due at `now`, its coins or units taken
  // from the account as the kinds take them.
  uint64_t hold(State& s, const Address& account, PendingAction action, uint64_t delay = 0) {
    // What an action holds has to leave the account before it is scheduled. Otherwise the same
    // coins would count both in the balance and in the pending action, and the supply invariant
    // checked after the run would not hold.
    if (const uint64_t coins = held_coins(action)) {
      EXPECT_EQ(message(exec::debit_balance(s, account, coins)), "ok");
    }
    // Asset units are held apart from coins, so the two variants that carry units are debited here
    // by hand. Both pointers look into `action`, which is why the move into add_pending comes
    // last.
    if (auto* t = std::get_if<pending::AssetTransfer>(&action)) {
      EXPECT_EQ(message(exec::debit_asset(s, t->asset, account, t->amount)), "ok");
    }
    if (auto* b = std::get_if<pending::Burn>(&action)) {
      EXPECT_EQ(message(exec::debit_asset(s, b->asset, account, b->amount)), "ok");
    }
    // Read before add_pending uses the number up, so the caller can ask later whether this very
    // entry is still pending.
    const uint64_t id = s.content.next_pending_id;
    exec::add_pending(s, account, delay, now, std::move(action));
    return id;
  }
  uint64_t balance(const State& s, const Address& a) const {
    // An address without an account counts as 0, which lets the tests ask for the balance of an
    // address that only a due action brings into being.
    const types::Account* acct = s.content.accounts.find(a);
    return acct ? acct->balance : 0;
  }
};

TEST_F(DueChain, EveryDelayedVariantAndItsGiveBack) {
  Address fresh;
  fresh.bytes[0] = 1;
  fresh.bytes[9] = 0x5a;
  const uint64_t gold = c.w.gold;
  struct Case {
    const char* name;
    std::function<void(State&)> prepare;  // may schedule more or change the state
    Address account;
    PendingAction action;
    std::function<void(const State& before, const State& after)> expect;
  };
  types::Safety safety;
  safety.vault_limit = 77;
  safety.vault_delay_ms = 5;
  const std::vector<Case> cases = {
      {"transfer to an address without account", nullptr, A[4], pending::Transfer{fresh, 1000},
       [&](const State&, const State& s) { EXPECT_EQ(balance(s, fresh), 1000u); }},
      {"set_safety", nullptr, A[4], pending::SetSafety{safety},
       [&](const State&, const State& s) { EXPECT_EQ(s.content.accounts.at(A[4]).safety, safety); }},
      {"asset_transfer", nullptr, A[9], pending::AssetTransfer{gold, A[10], 5},
       [&](const State& b, const State& s) {
         EXPECT_EQ(exec::asset_balance(s, gold, A[10]), exec::asset_balance(b, gold, A[10]) + 5);
       }},
      {"asset_transfer to a holder frozen meanwhile", nullptr, A[9], pending::AssetTransfer{gold, A[13], 5},
       [&](const State& b, const State& s) {
         // The units come back to the sender; the frozen holder gets nothing.
         EXPECT_EQ(exec::asset_balance(s, gold, A[9]), exec::asset_balance(b, gold, A[9]) + 5);
         // The sender's gain alone would not show that the frozen holder was skipped, so the
         // holder's balance is compared as well.
         EXPECT_EQ(exec::asset_balance(s, gold, A[13]), exec::asset_balance(b, gold, A[13]));
       }},
      {"htlc_lock long past its timeout", nullptr, A[4], pending::HtlcLock{A[5], 500, Hash{}, 3},
       [&](const State& b, const State& s) {
         // The timeout of 3 ms lies far before `now`, yet the lock is still created and not given
         // back. The id has to be checked first, because the lookup below relies on it.
         ASSERT_EQ(s.content.last_htlc_id, b.content.last_htlc_id + 1);
         const Htlc& h = s.content.htlcs.at(s.content.last_htlc_id);
         EXPECT_EQ(h.sender, A[4]);
         EXPECT_EQ(h.timeout_ms, 3u);
         EXPECT_EQ(h.created_ms, now);
         // Due actions run for the block that comes next while the state still has the parent's
         // height, hence the plus one.
         EXPECT_EQ(h.created_height, s.height + 1);
       }},
      {"bond", nullptr, A[4], pending::Bond{1000},
       [&](const State& b, const State& s) {
         EXPECT_EQ(s.content.validators.at(A[4]).stake, b.content.validators.at(A[4]).stake + 1000);
       }},
      {"bond of a validator jailed meanwhile",
       [&](State& s) { s.content.validators.get_mut(A[4])->jailed = true; }, A[4], pending::Bond{1000},
       [&](const State& b, const State& s) {
         // Jailing happens before the action comes due, so the 1,000 coins must not reach the
         // stake. They go back to the balance, which `before` shows already without them.
         EXPECT_EQ(s.content.validators.at(A[4]).stake, b.content.validators.at(A[4]).stake);
         EXPECT_EQ(balance(s, A[4]), balance(b, A[4]) + 1000);
       }},
      {"delegate", nullptr, A[7], pending::Delegate{A[0], 1'000'000},
       [&](const State& b, const State& s) {
         EXPECT_EQ(s.content.validators.at(A[0]).delegated,
                   b.content.validators.at(A[0]).delegated + 1'000'000);
       }},
      {"delegate to a validator jailed meanwhile",
       [&](State& s) { s.content.validators.get_mut(A[0])->jailed = true; }, A[7],
       pending::Delegate{A[0], 1'000'000},
       [&](const State& b, const State& s) { EXPECT_EQ(balance(s, A[7]), balance(b, A[7]) + 1'000'000); }},
      {"mint", nullptr, A[6], pending::Mint{gold, A[20], 40},
       [&](const State&, const State& s) { EXPECT_EQ(exec::asset_balance(s, gold, A[20]), 40u); }},
      {"mint to a frozen holder is dropped", nullptr, A[6], pending::Mint{gold, A[13], 40},
       [&](const State& b, const State& s) {
         // A mint holds nothing while it waits, so there is nothing to give back: dropping it must
         // simply leave the supply as it was.
         EXPECT_EQ(s.content.assets.at(gold).supply, b.content.assets.at(gold).supply);
       }},
      {"burn", nullptr, A[9], pending::Burn{gold, 7},
       [&](const State& b, const State& s) {
         // Taking the 7 units from the holder did not touch the supply. It falls, and the burned
         // total rises, only when the action runs, so both are compared with the state after the
         // hold.
         EXPECT_EQ(s.content.assets.at(gold).supply, b.content.assets.at(gold).supply - 7);
         EXPECT_EQ(s.content.assets.at(gold).burned, b.content.assets.at(gold).burned + 7);
       }},
      {"update_asset renouncing the freeze", nullptr, A[6], pending::UpdateAsset{gold, true, false, 9},
       [&](const State&, const State& s) {
         const Asset& a = s.content.assets.at(gold);
         EXPECT_FALSE(a.powers.freeze);
         // Actor 13 was frozen before. Giving up the power has to empty the list too, or nobody
         // could ever release a holder left on it.
         EXPECT_TRUE(a.frozen.empty());
         EXPECT_EQ(a.mint_allowance, 9u);
       }},
      {"unfreeze", nullptr, A[6], pending::Unfreeze{gold, A[13]},
       [&](const State&, const State& s) { EXPECT_FALSE(s.content.assets.at(gold).frozen.contains(A[13])); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case works on its own clone, so a jailed validator or a renounced power does not leak
    // into the next one.
    State s = c.state.clone();
    if (k.prepare) k.prepare(s);
    const uint64_t id = hold(s, k.account, k.action);
    // Taken after the hold, so `before` already lacks the held coins or units. A give-back
    // therefore shows as a gain against it: a refunded bond of 1,000 reads as balance + 1,000.
    const State before = s.clone();
    EXPECT_TRUE(exec::has_due_actions(s, now));
    exec::run_due_actions(s, now);
    // The entry must be gone whether the action was carried out, refunded or dropped; one left
    // behind would come due again in the next block.
    EXPECT_FALSE(s.content.pending.contains(id));
    k.expect(before, s);
    EXPECT_EQ(message(s.check_invariant()), "ok");
  }
}

TEST_F(DueChain, ADelayedActionIsDueAtItsTimeNotBefore) {
  State s = c.state.clone();
  // Due at now + 1000. The bound is inclusive: a block at now + 999 leaves the transfer pending
  // and one at now + 1000 runs it.
  const uint64_t id = hold(s, A[4], pending::Transfer{A[5], 10}, 1000);
  State early = s.clone();
  exec::run_due_actions(early, now + 999);
  EXPECT_TRUE(early.content.pending.contains(id));
  exec::run_due_actions(s, now + 1000);
  EXPECT_FALSE(s.content.pending.contains(id));
}

TEST_F(DueChain, RecoveriesFreezeThenCancelTheAccountsActions) {
  blocktest::LogCapture log;
  State s = c.state.clone();
  const Address acct = A[4];  // a validator: its key replacement is recorded
  const types::AccountKey new_key{Alg::MlDsa44, c.w.keys[22].public_key};
  const uint64_t id = hold(s, acct, pending::Transfer{A[5], 1234});
  // Read after the hold, so it is the balance without the 1,234 coins; the later check for bal +
  // 1234 proves that they came back.
  const uint64_t bal = balance(s, acct);

  // Approved, due later: the due transfer waits and is not counted.
  s.content.recoveries.set(acct, Recovery{new_key, {A[16]}, now + 5000});
  // The recovery itself is not due before now + 5000, and the transfer it freezes must not count
  // either, or the node would be told of work that a run at `now` does not do.
  EXPECT_FALSE(exec::has_due_actions(s, now));
  State waiting = s.clone();
  exec::run_due_actions(waiting, now);
  EXPECT_TRUE(waiting.content.pending.contains(id));
  // Proposed but not approved: it does not freeze anything.
  State proposed = s.clone();
  proposed.content.recoveries.set(acct, Recovery{new_key, {}, std::nullopt});
  EXPECT_TRUE(exec::has_due_actions(proposed, now));

  // Due together: the transfer is cancelled and given back, the key replaced.
  exec::run_due_actions(s, now + 5000);
  EXPECT_FALSE(s.content.pending.contains(id));
  EXPECT_EQ(balance(s, acct), bal + 1234);
  EXPECT_EQ(s.content.accounts.at(acct).key, new_key);
  // The recovery counts as activity of the account at block time, although the account itself sent
  // nothing.
  EXPECT_EQ(s.content.accounts.at(acct).last_active_ms, now + 5000);
  EXPECT_EQ(s.content.validators.at(acct).key_replaced_at, s.height + 1);
  EXPECT_EQ(log.count(exec::LogLevel::info, fmt::format("account {} recovered by its guardians", acct)), 1u);
  EXPECT_EQ(message(s.check_invariant()), "ok");

  // A second recovery leaves the height of the first.
  const uint64_t first = s.content.validators.at(acct).key_replaced_at;
  // Moves the height so that a fresh record would differ: the first recovery wrote the old height
  // + 1, a second write would give the old height + 6.
  s.height += 5;
  s.content.recoveries.set(acct, Recovery{types::AccountKey{Alg::MlDsa44, c.w.keys[23].public_key}, {}, now});
  exec::run_due_actions(s, now + 6000);
  EXPECT_EQ(s.content.validators.at(acct).key_replaced_at, first);
}

TEST_F(DueChain, CooldownsDoNotCountAndReleasesCreateAccounts) {
  State s = c.state.clone();
  ASSERT_FALSE(exec::has_due_actions(s, now));
  s.content.recovery_cooldowns.set(A[13], RecoveryCooldown{now, {A[16]}});
  EXPECT_FALSE(exec::has_due_actions(s, now));
  // An expired cooldown is removed when due actions run for another reason or at all, even though
  // has_due_actions does not report it.
  State cooled = s.clone();
  exec::run_due_actions(cooled, now);
  EXPECT_FALSE(cooled.content.recovery_cooldowns.contains(A[13]));

  Address fresh;
  fresh.bytes[0] = 1;
  fresh.bytes[3] = 0x77;
  // The unbonding below is pushed by hand, so its 5,000 coins have to come out of the reserve for
  // the supply to add up.
  s.content.reserve -= 5000;
  s.content.unbonding.push(Unbonding{fresh, 5000, now, A[0], 1});
  EXPECT_TRUE(exec::has_due_actions(s, now));
  // One millisecond before its release time the entry does not count; at the release time it does.
  EXPECT_FALSE(exec::has_due_actions(s, now - 1));
  exec::run_due_actions(s, now);
  EXPECT_EQ(balance(s, fresh), 5000u);
  EXPECT_TRUE(s.content.unbonding.empty());
  EXPECT_EQ(message(s.check_invariant()), "ok");
}

}  // namespace
}  // namespace qvl
