// The frame around every kind, coin transfers, the vault's delay rule and
// cancel_pending's authority matrix.
#include <gtest/gtest.h>

#include "exec/vault.h"
#include "exec_fixture.h"

namespace qvl::exectest {
namespace {

// Drives signed transactions through the ledger's check and execution and compares balances,
// nonces, spending windows and held actions before and after. Tests start from a fresh state, or
// from vault_state and cancel_state, which build on it by running real transactions at times
// before kTransferNow. A transaction is drafted, edited, then signed, and sponsored last. Most go
// through run or step; cases that execution alone must catch call execute_tx directly. State
// edited by hand usually moves coins to or from the reserve, so that the total stays the same.
const uint64_t kTransferNow = kT0 + 50'000;
constexpr uint64_t kVaultDelay = 3'600'000;

// The addresses are derived once, on the first call, and live until the program ends, so the
// returned reference stays valid. The index is not checked: k must be below kKeys.
const Address& acct_addr(size_t k) {
  static std::vector<Address> cache = [] {
    std::vector<Address> v;
    for (size_t i = 0; i < kKeys; ++i) v.push_back(who(i));
    return v;
  }();
  return cache[k];
}

const types::Account& account(const State& s, size_t k) { return s.content.accounts.at(acct_addr(k)); }

TEST(Frame, FeeTipNonceAndAccountsOfATransfer) {
  State s = first_state();
  const uint64_t reserve = s.content.reserve;
  types::Tx tx = draft(s, 0, types::Transfer{who(kFresh0), 5000});
  tx.tip = 123;
  tx = sign(s, tx, 0);
  // Taken before the step, while the recipient still has no account. Afterwards the same call
  // would no longer see an account to create, and the 100'000 would be missing.
  const uint64_t fee = fee_of(s, tx);
  EXPECT_EQ(fee, 10 * tx.size() + 100'000) << "the recipient's account is created";
  const uint64_t proposer_before = account(s, kVal1).balance;
  ASSERT_EQ(message(step(s, tx, kTransferNow, who(kVal1))), "ok");
  // What leaves the sender is accounted for below: the fee goes to the reserve, the tip of 123 to
  // the proposer and 5000 to the recipient.
  EXPECT_EQ(account(s, 0).balance, kFunds - fee - 123 - 5000);
  EXPECT_EQ(account(s, 0).nonce, 1u);
  EXPECT_EQ(account(s, 0).last_active_ms, kTransferNow);
  ASSERT_TRUE(account(s, 0).key);
  EXPECT_EQ(account(s, 0).key->pubkey, key(0).public_key);
  EXPECT_EQ(account(s, kFresh0).balance, 5000u);
  EXPECT_EQ(account(s, kVal1).balance, proposer_before + 123);
  EXPECT_EQ(s.content.reserve, reserve + fee);
  EXPECT_EQ(s.content.total_fees_to_reserve, fee);
}

// A tip of zero is still credited to the proposer, and that credit is what creates the account.
TEST(Frame, ProposerAccountIsCreatedByAZeroTip) {
  State s = first_state();
  ASSERT_EQ(message(step(s, signed_tx(s, 0, types::Heartbeat{}), kTransferNow, who(kFresh1))), "ok");
  ASSERT_NE(s.content.accounts.find(who(kFresh1)), nullptr);
  EXPECT_EQ(account(s, kFresh1).balance, 0u);
}

TEST(Frame, UnsponsoredClaimPaysItsFeeFromTheContract) {
  // The recipient has nothing; the claimed amount is credited before the fee.
  State s = first_state();
  s.content.accounts.get_mut(who(3))->balance = 0;
  // The coins taken from key 3 go to the reserve, and the contract's 500'000 then come out of it,
  // so the hand-made state neither creates nor loses coins.
  s.content.reserve += kFunds;
  s.content.htlcs.set(1, Htlc{who(0), who(3), 500'000, {}, kTransferNow + 1, kTransferNow - 10, 0});
  s.content.reserve -= 500'000;
  // The contract was inserted directly, so the id counter has to be moved along with it.
  s.content.last_htlc_id = 1;
  types::Tx tx = signed_tx(s, 3, types::HtlcClaim{1, {}});
  // The frame settles the contract itself (the kind's own step has nothing
  // left to do), so it is executed directly here.
  const uint64_t fee = fee_of(s, tx);
  (void)exec::execute_tx(s, tx, who(kVal0), kTransferNow);
  EXPECT_TRUE(s.content.htlcs.empty());
  // The balance goes from 0 to 500'000 and only then down by the fee. Charging the fee first would
  // fail, since key 3 has nothing to pay with.
  EXPECT_EQ(account(s, 3).balance, 500'000 - fee);
}

// These cases call execute_tx without check_tx, to show that execution reports its own error for
// each condition. Every case works on its own clone, so whatever a failed execution leaves behind
// cannot reach the next one.
TEST(Frame, ExecutionErrorsWhenTheCheckWasSkipped) {
  State s = first_state();
  {
    State t = s.clone();
    EXPECT_EQ(message(exec::execute_tx(t, signed_tx(t, 0, types::HtlcRefund{9}), who(kVal0), kTransferNow)),
              "no open HTLC 9");
  }
  {
    State t = s.clone();
    types::Tx tx = signed_tx(t, 0, types::Heartbeat{});
    t.content.accounts.get_mut(who(0))->balance = 1;
    EXPECT_EQ(message(exec::execute_tx(t, tx, who(kVal0), kTransferNow)), "payer cannot pay the fee");
  }
  {
    State t = s.clone();
    types::Tx tx = draft(t, 0, types::Heartbeat{});
    // A sponsor pays the fee in place of the sender, so the missing account that matters is the
    // sponsor's, although key 0 has funds.
    tx.sponsor = who(kFresh1);
    tx = sign(t, tx, 0);
    EXPECT_EQ(message(exec::execute_tx(t, tx, who(kVal0), kTransferNow)), "fee payer has no account");
  }
  {
    State t = s.clone();
    types::Tx tx = signed_tx(t, 0, types::Heartbeat{});
    // The fee alone fits; it is fee plus tip that no longer fits in 64 bits.
    tx.tip = UINT64_MAX;
    EXPECT_EQ(message(exec::execute_tx(t, tx, who(kVal0), kTransferNow)), "fee overflow");
  }
  {
    State t = s.clone();
    // With the reserve already at the maximum, adding even the smallest fee would wrap.
    t.content.reserve = UINT64_MAX;
    EXPECT_EQ(message(exec::execute_tx(t, signed_tx(t, 0, types::Heartbeat{}), who(kVal0), kTransferNow)),
              "reserve overflow");
  }
  {
    State t = s.clone();
    // The proposer is at the maximum, so a tip of 1 is enough to overflow its balance.
    t.content.accounts.get_mut(who(kVal0))->balance = UINT64_MAX;
    types::Tx tx = draft(t, 0, types::Heartbeat{});
    tx.tip = 1;
    EXPECT_EQ(message(exec::execute_tx(t, sign(t, tx, 0), who(kVal0), kTransferNow)), "balance overflow");
  }
  {
    State t = s.clone();
    // Here the overflow lies in the fee itself, the price per byte multiplied by the size, and not
    // in adding the tip.
    t.content.base_fee = UINT64_MAX;
    EXPECT_EQ(message(exec::execute_tx(t, signed_tx(t, 0, types::Heartbeat{}), who(kVal0), kTransferNow)),
              "fee overflow");
  }
}

// Incrementing the largest nonce would wrap it to 0. Unlike the overflows above, this throws
// InternalFault instead of returning an error.
TEST(Frame, NonceOverflowIsAFault) {
  State s = first_state();
  types::Tx tx = signed_tx(s, 0, types::Heartbeat{});
  s.content.accounts.get_mut(who(0))->nonce = UINT64_MAX;
  EXPECT_THROW((void)exec::execute_tx(s, tx, who(kVal0), kTransferNow), InternalFault);
}

TEST(Transfer, Refusals) {
  State s = first_state();
  EXPECT_EQ(message(run(s, 0, types::Transfer{who(1), 0}, kTransferNow)), "zero transfer");
  EXPECT_EQ(message(run(s, 0, types::Transfer{who(0), 1}, kTransferNow)), "transfer to self");
  // Sending the whole balance leaves nothing for the fee. The message continues after this text,
  // so rfind with position 0 is used as a prefix test: it can match only at the start and then
  // returns 0.
  EXPECT_EQ(message(exec::check_tx(s, signed_tx(s, 0, types::Transfer{who(1), kFunds}), kTransferNow))
                .rfind("insufficient unlocked balance", 0),
            0u);
}

// A state where key 1 has a vault of 1,000,000 units a day (delay one hour).
State vault_state() {
  State s = first_state();
  types::Safety v;
  v.vault_limit = 1'000'000;
  v.vault_delay_ms = kVaultDelay;
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and so cannot be used
  // in a function that returns one.
  EXPECT_TRUE(run(s, 1, types::SetSafety{v}, kT0 + 1000).ok());
  EXPECT_EQ(account(s, 1).window_spent, 0u) << "the settings take effect after the fee";
  return s;
}

// A transfer from key 1 to key 2 of `amount`, or of what makes amount +
// fee + tip equal `total` when amount is 0.
types::Tx vault_transfer(const State& s, uint64_t total, bool sponsored) {
  // The amount of 1 is a placeholder that lets the transaction be signed and its fee measured
  // before the real amount is known.
  types::Tx tx = draft(s, 1, types::Transfer{who(2), 1});
  tx.tip = 11;
  if (sponsored) tx.sponsor = who(kVal0);
  tx = sign(s, tx, 1);
  // A sponsor pays fee and tip, so nothing is deducted then and the amount equals the total.
  const uint64_t fee = sponsored ? 0 : fee_of(s, tx) + tx.tip;
  // This relies on the fee staying the same when the amount changes, which needs a size that does
  // not depend on the amount. The total must be at least fee plus tip, or the unsigned subtraction
  // wraps.
  std::get<types::Transfer>(tx.kind).amount = total - fee;
  // The first signature covered the placeholder amount, so the sender signs again; the sponsor
  // signs only the finished transaction.
  tx = sign(s, tx, 1);
  if (sponsored) tx = sponsor(s, tx, kVal0);
  return tx;
}

TEST(Vault, SpendUpToTheLimitNowBeyondItLater) {
  // With 0 extra, amount, fee and tip add up to exactly 1'000'000, which still passes at once. One
  // unit more, 1'000'001, is over the limit and the transfer is held.
  for (uint64_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    State s = vault_state();
    const types::Tx tx = vault_transfer(s, 1'000'000 + extra, false);
    const uint64_t amount = std::get<types::Transfer>(tx.kind).amount;
    const uint64_t fee_tip = fee_of(s, tx) + tx.tip;
    const uint64_t before = account(s, 1).balance, to_before = account(s, 2).balance;
    ASSERT_EQ(message(step(s, tx, kTransferNow)), "ok");
    EXPECT_EQ(account(s, 1).balance, before - fee_tip - amount) << "the amount leaves at once either way";
    if (extra == 0) {
      EXPECT_EQ(account(s, 2).balance, to_before + amount);
      EXPECT_EQ(account(s, 1).window_spent, 1'000'000u);
      EXPECT_TRUE(s.content.pending.empty());
    } else {
      EXPECT_EQ(account(s, 2).balance, to_before);
      EXPECT_EQ(account(s, 1).window_spent, fee_tip) << "the window takes the fee only";
      ASSERT_EQ(s.content.pending.size(), 1u);
      const Pending& p = s.content.pending.at(1);
      EXPECT_EQ(p.account, who(1));
      EXPECT_EQ(p.execute_at_ms, kTransferNow + kVaultDelay);
      EXPECT_EQ(p.action, PendingAction(pending::Transfer{who(2), amount}));
      EXPECT_EQ(s.content.next_pending_id, 2u) << "a genesis state's first delayed action has id 1";
    }
  }
}

// The amount alone fills the limit of 1'000'000. If the sponsored fee or tip were counted too, the
// transfer would go over it and be held.
TEST(Vault, SponsoredFeesDoNotCountAgainstTheSendersWindow) {
  State s = vault_state();
  const types::Tx tx = vault_transfer(s, 1'000'000, true);
  ASSERT_EQ(std::get<types::Transfer>(tx.kind).amount, 1'000'000u);
  ASSERT_EQ(message(step(s, tx, kTransferNow)), "ok");
  EXPECT_TRUE(s.content.pending.empty());
  EXPECT_EQ(account(s, 1).window_spent, 1'000'000u);
}

TEST(Vault, TheWindowDecaysOverADay) {
  State s = vault_state();
  types::Account& a = *s.content.accounts.get_mut(who(1));
  a.window_spent = 800'000;
  a.window_start_ms = kTransferNow;
  // Half a day takes away half of the 800'000 spent, leaving 400'000; the limit of 1'000'000 then
  // allows 600'000 more.
  EXPECT_EQ(exec::decayed_window(a, kTransferNow + kDay / 2), 400'000u);
  EXPECT_EQ(exec::remaining_allowance(a, kTransferNow + kDay / 2), 600'000u);
  // 800'000 * (kDay - 1) / kDay rounds down to 799'999, so 1 unit remains until the full day has
  // passed. Rounding this way never frees allowance early.
  EXPECT_EQ(exec::decayed_window(a, kTransferNow + kDay - 1), 1u) << "the decayed part is rounded down";
  EXPECT_EQ(exec::decayed_window(a, kTransferNow + kDay), 0u);
  EXPECT_EQ(exec::decayed_window(a, kTransferNow - 5), 800'000u)
      << "a start in the future counts as no time elapsed";
  const uint64_t later = kTransferNow + kDay / 2;
  // Exactly the remaining allowance, sponsored so that no fee is added to it.
  const types::Tx tx = vault_transfer(s, 600'000, true);
  ASSERT_EQ(message(step(s, tx, later)), "ok");
  EXPECT_TRUE(s.content.pending.empty());
  // Spending first stores the decayed value and then adds to it: 400'000 + 600'000. The window
  // start moves to the time of the spend, so decay begins anew from there.
  EXPECT_EQ(account(s, 1).window_spent, 1'000'000u);
  EXPECT_EQ(account(s, 1).window_start_ms, later);
}

// The window charged belongs to whoever pays the fee: the vault of key 1 records it, and the
// sender's own window stays at 0.
TEST(Vault, ASponsorsWindowTakesTheFee) {
  State s = vault_state();
  types::Tx tx = draft(s, 0, types::Heartbeat{});
  tx.sponsor = who(1);
  tx = sponsor(s, sign(s, tx, 0), 1);
  const uint64_t spent = account(s, 1).window_spent;
  ASSERT_EQ(message(step(s, tx, kTransferNow)), "ok");
  EXPECT_EQ(account(s, 1).window_spent, spent + fee_of(s, tx));
  EXPECT_EQ(account(s, 0).window_spent, 0u);
}

// ---- cancel_pending

// Key 1 (the owner) with guardians 3 and 4, canceller 5, a vault and a
// recovery delay; one delayed transfer (id 1) and one delayed set_safety
// (id 2). Key 6 is a stranger; key 0 owns another delayed transfer (id 3).
State cancel_state() {
  State s = first_state();
  types::Safety sf;
  sf.guardians = {who(3), who(4)};
  sf.threshold = 1;
  sf.recovery_delay_ms = kDay;
  sf.vault_limit = 1'000'000;
  sf.vault_delay_ms = kVaultDelay;
  sf.canceller = who(5);
  // The calls must keep this order, because ids are handed out as actions are delayed. The
  // settings come first, since without them neither of the next two transactions would be held.
  EXPECT_TRUE(run(s, 1, types::SetSafety{sf}, kT0 + 1000).ok());
  // 5'000'000 is above the vault limit of 1'000'000, so the transfer waits as id 1 and its coins
  // leave the balance now.
  EXPECT_TRUE(run(s, 1, types::Transfer{who(2), 5'000'000}, kT0 + 2000).ok());
  // Empty settings would drop the guardians, the canceller and the vault, so this change is itself
  // delayed, as id 2.
  EXPECT_TRUE(run(s, 1, types::SetSafety{types::Safety{}}, kT0 + 3000).ok());
  types::Safety v;
  v.vault_limit = 1'000'000;
  v.vault_delay_ms = kVaultDelay;
  // The block time steps back here, but ids follow the order of execution, so key 0's transfer
  // still gets id 3.
  EXPECT_TRUE(run(s, 0, types::SetSafety{v}, kT0 + 1000).ok());
  EXPECT_TRUE(run(s, 0, types::Transfer{who(2), 7'000'000}, kT0 + 2000).ok());
  EXPECT_EQ(s.content.pending.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<pending::Transfer>(s.content.pending.at(1).action));
  EXPECT_TRUE(std::holds_alternative<pending::SetSafety>(s.content.pending.at(2).action));
  EXPECT_EQ(s.content.pending.at(2).execute_at_ms, kT0 + 3000 + kDay) << "max of the two delays";
  return s;
}

TEST(CancelPending, AuthorityMatrix) {
  const State base = cancel_state();
  struct Row {
    size_t sender;
    uint64_t id;
    std::string expected;
    std::vector<uint64_t> left;  // ids still pending afterwards
  };
  // Id 0 asks for everything the sender may cancel. The owner and the canceller may cancel both
  // kinds, leaving only id 3, which is key 0's. Guardians may cancel the transfer but not the
  // settings change, so for guardian 4 id 2 stays as well.
  const std::vector<Row> rows = {
      {1, 1, "ok", {2, 3}},
      {5, 1, "ok", {2, 3}},
      {3, 1, "ok", {2, 3}},
      {6, 1, "not allowed to cancel", {}},
      {1, 2, "ok", {1, 3}},
      {5, 2, "ok", {1, 3}},
      {3, 2, "not allowed to cancel", {}},
      {6, 2, "not allowed to cancel", {}},
      {1, 0, "ok", {3}},
      {5, 0, "ok", {3}},
      {4, 0, "ok", {2, 3}},
      {6, 0, "not allowed to cancel", {}},
      {1, 3, "pending action belongs to another account", {}},
      {0, 1, "pending action belongs to another account", {}},
      {1, 9, "no pending action 9", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "sender " << r.sender << " id " << r.id);
    State s = base.clone();
    // Key 0 names its own account together with id 1, which belongs to key 1. That reaches the
    // ownership error and not the one about authority.
    const Address target = r.sender == 0 && r.id == 1 ? who(0) : who(1);
    const uint64_t owner_before = account(s, 1).balance;
    EXPECT_EQ(message(run(s, r.sender, types::CancelPending{target, r.id}, kTransferNow)), r.expected);
    // A refused row has no list of remaining ids, so its empty `left` is not compared.
    if (r.expected != "ok") continue;
    std::vector<uint64_t> left;
    for (auto [id, p] : s.content.pending) left.push_back(id);
    EXPECT_EQ(left, r.left);
    // The held 5,000,000 return to the owner when the transfer goes; the
    // fee paid when it was made stays with the reserve.
    const bool transfer_gone = !s.content.pending.contains(1);
    // The owner's balance also drops by the fee when the owner is the sender; other senders pay
    // from their own accounts. The fee is worked out by building the same transaction on the
    // untouched base state.
    const uint64_t own_fee =
        r.sender == 1 ? fee_of(base, signed_tx(base, 1, types::CancelPending{target, r.id})) : 0;
    EXPECT_EQ(account(s, 1).balance, owner_before - own_fee + (transfer_gone ? 5'000'000 : 0));
  }
}

TEST(CancelPending, GuardianFindsNothingWhenOnlySetSafetyWaits) {
  State s = cancel_state();
  ASSERT_TRUE(run(s, 1, types::CancelPending{who(1), 1}, kTransferNow).ok());
  // A guardian does have authority here, but the only action left is the settings change, which
  // guardians cannot cancel. The answer therefore differs from the "not allowed to cancel" a
  // stranger gets.
  EXPECT_EQ(message(run(s, 3, types::CancelPending{who(1), 0}, kTransferNow)), "nothing to cancel");
  EXPECT_EQ(message(run(s, 2, types::CancelPending{who(2), 0}, kTransferNow)), "nothing to cancel")
      << "own, none";
}

TEST(CancelPending, WithoutSettingsOnlyTheOwner) {
  State s = first_state();
  // Key 2 has no vault that would delay a transfer, so the action is added directly. The 100 it
  // holds are taken from the reserve on the next line.
  exec::add_pending(s, who(2), 10, kTransferNow, pending::Transfer{who(3), 100});
  s.content.reserve -= 100;
  EXPECT_EQ(message(run(s, 3, types::CancelPending{who(2), 1}, kTransferNow)), "not allowed to cancel");
  EXPECT_EQ(message(run(s, 2, types::CancelPending{who(2), 1}, kTransferNow)), "ok");
}

TEST(ReturnHeld, CoinsAndAssetUnits) {
  State s = first_state();
  Asset a;
  a.issuer = who(0);
  // The asset starts with a supply of 50 and no holders. The 30 and 20 units returned below
  // account for exactly that supply.
  a.supply = a.minted = 50;
  s.content.assets.set(1, a);
  const uint64_t before = account(s, 2).balance;
  exec::return_held(s, Pending{who(2), 0, pending::Delegate{who(kVal0), 40}});
  EXPECT_EQ(account(s, 2).balance, before + 40);
  exec::return_held(s, Pending{who(kFresh0), 0, pending::HtlcLock{who(2), 9, {}, 0}});
  EXPECT_EQ(account(s, kFresh0).balance, 9u) << "the account is created";
  exec::return_held(s, Pending{who(2), 0, pending::AssetTransfer{1, who(3), 30}});
  exec::return_held(s, Pending{who(2), 0, pending::Burn{1, 20}});
  EXPECT_EQ(s.content.assets.at(1).balances.at(who(2)), 50u);
  EXPECT_EQ(s.content.holders().count(who(2)), 1u) << "the holder index learns of the new holder once";
  // An unfreeze holds neither coins nor units, so returning it changes no balance.
  exec::return_held(s, Pending{who(2), 0, pending::Unfreeze{1, who(3)}});
  EXPECT_EQ(account(s, 2).balance, before + 40);
  EXPECT_THROW(exec::return_held(s, Pending{who(2), 0, pending::Burn{7, 1}}), InternalFault) << "no asset 7";
}

}  // namespace
}  // namespace qvl::exectest
