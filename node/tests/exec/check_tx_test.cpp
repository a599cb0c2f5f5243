// check_tx: every common refusal in check order with its exact text, the
// boundaries around each limit, and that checking never changes the state.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "exec/check_tx.h"
#include "exec/vault.h"
#include "exec_fixture.h"

namespace qvl::exectest {
namespace {

using exec::check_tx;
using exec::Signatures;

// Each test builds a transaction on a private copy of a small chain and compares the text check_tx
// returns with the exact text expected. The table in cases() bends one valid transfer at a time,
// and RefusalsInCheckOrder runs every row and shows that the state is the same afterwards. The
// later tests build vaults, delayed actions, vesting and hash-locked contracts by hand and probe
// both sides of each limit. They all work on the clock kNow, nine seconds after the transactions
// that base() executes, and size their amounts with fee_of and surcharge.
const uint64_t kNow = kT0 + 10'000;

// A state where key 0 has sent one transaction (its key is on chain) and
// key 1 a vault of 1,000,000 units a day.
const State& base() {
  // Built once and shared by the whole test binary, so a test that needs to change it takes a
  // clone first. Both setup transactions leave their sender at nonce 1 with its key registered,
  // which is why the nonce rows expect 1.
  static const State s = [] {
    State st = first_state();
    EXPECT_TRUE(run(st, 0, types::Heartbeat{}, kT0 + 1000).ok());
    types::Safety vault;
    vault.vault_limit = 1'000'000;
    vault.vault_delay_ms = 3'600'000;
    EXPECT_TRUE(run(st, 1, types::SetSafety{vault}, kT0 + 1000).ok());
    return st;
  }();
  return s;
}

// Key 2 is the default recipient because it is funded at genesis, so no new-account surcharge
// enters the fee. Key 2 has sent nothing in base(), so its own first transaction must still carry
// its key.
types::Tx transfer_from(const State& s, size_t k, uint64_t amount = 1000, size_t to = 2) {
  return signed_tx(s, k, types::Transfer{who(to), amount});
}

// Pads the signature so that the transaction's size is exactly `size`.
types::Tx sized(types::Tx tx, uint64_t size) {
  // The missing bytes are appended as zeros. `size` must not be below the present size, since the
  // unsigned difference would wrap. The padding also spoils the signature, so a padded transaction
  // that passes the size rule fails the signature rule unless signatures are not verified.
  tx.sig.resize(tx.sig.size() + (size - tx.size()), 0);
  return tx;
}

// `make` receives a cloned state, key 0's signed transfer and the check's time, and may change
// each of them. When `expect_fn` is set it wins over `expected`, and it is called with the state
// and transaction as `make` left them.
struct Case {
  std::string name;
  std::function<void(State&, types::Tx&, uint64_t&)> make;  // from key 0's valid transfer
  std::string expected;                                     // "ok" for a pass
  Signatures signatures = Signatures::verify;
  // The message when it depends on the amounts (then `expected` is empty).
  std::function<std::string(const State&, const types::Tx&)> expect_fn = nullptr;
};

// One row per refusal (and the boundary that passes), in check order.
std::vector<Case> cases() {
  // Needed by rows whose rule comes after the signature check: an edited field that is not signed
  // again would end in "bad signature" instead. The rows capture this lambda by copy because they
  // outlive this function.
  auto resign = [](State& s, types::Tx& tx) { tx = sign(s, std::move(tx), 0); };
  // The chain, version, size and algorithm rows leave the old signature in place, as those rules
  // refuse before the signature is looked at.
  return {
      {"wrong chain", [](State&, types::Tx& tx, uint64_t&) { tx.chain_id = "other"; }, "wrong chain id"},
      {"version 2", [](State&, types::Tx& tx, uint64_t&) { tx.version = 2; },
       "transaction version 2 is not accepted at this height"},
      {"size 32,769", [](State&, types::Tx& tx, uint64_t&) { tx = sized(tx, 32'769); },
       "transaction too large: 32769 bytes (limit 32768)"},
      {"size 32,768 passes the size rule", [](State&, types::Tx& tx, uint64_t&) { tx = sized(tx, 32'768); },
       "bad signature"},
      {"size 32,768 with trusted signatures",
       [](State&, types::Tx& tx, uint64_t&) { tx = sized(tx, 32'768); }, "ok", Signatures::trusted},
      {"algorithm differs from the key", [](State&, types::Tx& tx, uint64_t&) { tx.alg = Alg::MlDsa65; },
       "algorithm does not match the account's key"},
      {"other public key",
       [=](State& s, types::Tx& tx, uint64_t&) {
         // The last argument attaches the public key although the chain already has it. Repeating
         // the same key is allowed, as the next row shows; only a different one is refused.
         tx = *types::Tx::sign(tx, key(0), s.genesis_hash, true);
         tx.pubkey = key(3).public_key;
       },
       "public key does not match the account's key"},
      {"own public key again",
       [=](State& s, types::Tx& tx, uint64_t&) { tx = *types::Tx::sign(tx, key(0), s.genesis_hash, true); },
       "ok"},
      {"flipped signature byte", [](State&, types::Tx& tx, uint64_t&) { tx.sig[100] ^= 1; }, "bad signature"},
      {"first tx without a key",
       [](State& s, types::Tx& tx, uint64_t&) {
         // Signed directly rather than through sign(), which would attach the key because key 2
         // has none on chain.
         tx = *types::Tx::sign(draft(s, 2, types::Transfer{who(3), 5}), key(2), s.genesis_hash, false);
       },
       "first transaction from an account must include its public key"},
      {"first tx, short key",
       [](State& s, types::Tx& tx, uint64_t&) {
         tx = *types::Tx::sign(draft(s, 2, types::Transfer{who(3), 5}), key(2), s.genesis_hash, true);
         // One byte short, so the length rule answers before the key is compared with the address.
         tx.pubkey.pop_back();
       },
       "public key has the wrong length"},
      {"first tx, another key",
       [](State& s, types::Tx& tx, uint64_t&) {
         types::Tx t = draft(s, 2, types::Transfer{who(3), 5});
         t = *types::Tx::sign(t, key(3), s.genesis_hash, true);
         // The attached key has the right length but belongs to key 3, while the sender is key 2,
         // so only the comparison with the address can refuse it.
         t.from = who(2);
         tx = t;
       },
       "public key does not match the address"},
      {"first tx, bad signature",
       [](State& s, types::Tx& tx, uint64_t&) {
         tx = *types::Tx::sign(draft(s, 2, types::Transfer{who(3), 5}), key(2), s.genesis_hash, true);
         // The attached key is right and only one bit of the signature is wrong, so the refusal
         // comes from verifying against the key the transaction itself carries.
         tx.sig[7] ^= 0x80;
       },
       "bad signature"},
      {"first tx with its key",
       [](State& s, types::Tx& tx, uint64_t&) {
         tx = signed_tx(s, 2, types::Transfer{who(3), 5});
       },
       "ok"},
      {"nonce + 1",
       [=](State& s, types::Tx& tx, uint64_t&) {
         // Key 0's next nonce is 1, so this sends 2 and leaves a gap.
         tx.nonce += 1;
         resign(s, tx);
       },
       "bad nonce: expected 1, got 2"},
      {"nonce - 1",
       [=](State& s, types::Tx& tx, uint64_t&) {
         // Sends 0, the nonce that key 0's heartbeat in base() already used, so it stands for a
         // replay.
         tx.nonce -= 1;
         resign(s, tx);
       },
       "bad nonce: expected 1, got 0"},
      {"fee rate below base",
       [=](State& s, types::Tx& tx, uint64_t&) {
         // draft() sets the rate to the base fee, which is 10 here, so 9 is the nearest refused
         // value and the untouched transfer in the next row is the nearest accepted one.
         tx.max_fee_per_byte = 9;
         resign(s, tx);
       },
       "max_fee_per_byte 9 is below the base fee 10"},
      {"fee rate exactly the base fee", [](State&, types::Tx&, uint64_t&) {}, "ok"},
      {"sponsor signature alone",
       [](State&, types::Tx& tx, uint64_t&) {
         // Not signed again, and still refused by the sponsor rule rather than as a bad signature:
         // the sender's signature does not cover sponsor_sig. That is what lets a sponsor sign
         // after the sender.
         tx.sponsor_sig = {1, 2, 3};
       },
       "sponsor signature without a sponsor"},
      {"sponsor is the sender",
       [=](State& s, types::Tx& tx, uint64_t&) {
         tx.sponsor = who(0);
         resign(s, tx);
       },
       "sponsor must be a different account"},
      {"sponsor without an account",
       [=](State& s, types::Tx& tx, uint64_t&) {
         // The order matters in all sponsor rows: name the sponsor, let the sender sign over that,
         // then add the sponsor's signature.
         tx.sponsor = who(kFresh0);
         resign(s, tx);
         tx = sponsor(s, tx, kFresh0);
       },
       "sponsor account has no key on-chain"},
      {"sponsor without a key",
       [=](State& s, types::Tx& tx, uint64_t&) {
         // Key 4 has a funded account but has never sent anything, so no key is registered to
         // verify against. The text is the same as for an address with no account.
         tx.sponsor = who(4);
         resign(s, tx);
         tx = sponsor(s, tx, 4);
       },
       "sponsor account has no key on-chain"},
      {"bad sponsor signature",
       [=](State& s, types::Tx& tx, uint64_t&) {
         tx.sponsor = who(kVal0);
         resign(s, tx);
         // Key 8 is named but key 9 signs. Both are genesis validators, whose keys are known
         // without a first transaction, so the check gets as far as the signature.
         tx = sponsor(s, tx, kVal1);
       },
       "bad sponsor signature"},
      {"good sponsor",
       [=](State& s, types::Tx& tx, uint64_t&) {
         tx.sponsor = who(kVal0);
         resign(s, tx);
         tx = sponsor(s, tx, kVal0);
       },
       "ok"},
      {"kind rules before funds",
       [](State& s, types::Tx& tx, uint64_t&) {
         tx = signed_tx(s, 0, types::Transfer{who(2), 0});
       },
       "zero transfer"},
      {"sponsor cannot pay",
       [=](State& s, types::Tx& tx, uint64_t&) {
         // Key 0 could afford the transfer and the fee, but the fee of a sponsored transaction
         // falls on the sponsor alone.
         s.content.accounts.get_mut(who(kVal0))->balance = 0;
         s.content.reserve += kFunds;  // keep the supply whole (not checked here)
         tx.sponsor = who(kVal0);
         resign(s, tx);
         tx = sponsor(s, tx, kVal0);
       },
       "sponsor has insufficient balance for the fee"},
      {"sponsored sender short of its own need",
       [=](State& s, types::Tx& tx, uint64_t&) {
         // Key 0 started with kFunds and has paid for one heartbeat, so sending kFunds is more
         // than it has left. The fee is not part of the need in the message, because the sponsor
         // carries it.
         tx = draft(s, 0, types::Transfer{who(2), kFunds});
         tx.sponsor = who(kVal0);
         resign(s, tx);
         tx = sponsor(s, tx, kVal0);
       },
       "", Signatures::verify,
       [](const State& s, const types::Tx&) {
         return fmt::format("insufficient balance: need {}, have {}", kFunds,
                            s.content.accounts.at(who(0)).balance);
       }},
      {"unsponsored, short",
       [](State& s, types::Tx& tx, uint64_t&) {
         tx = signed_tx(s, 0, types::Transfer{who(2), kFunds});
       },
       "", Signatures::verify,
       [](const State& s, const types::Tx& tx) {
         // Without a sponsor the need is fee plus amount, and the text says "unlocked balance",
         // unlike the sponsored case.
         return fmt::format("insufficient unlocked balance: need {}, have {}", fee_of(s, tx) + kFunds,
                            s.content.accounts.at(who(0)).balance);
       }},
      {"unsponsored, exactly enough",
       [](State& s, types::Tx& tx, uint64_t&) {
         tx = signed_tx(s, 0, types::Transfer{who(2), 1});
         // The balance is set after signing because the fee depends on the size with the signature
         // included. One unit less would be refused.
         s.content.accounts.get_mut(who(0))->balance = fee_of(s, tx) + 1;
       },
       "ok"},
  };
}

TEST(CheckTx, RefusalsInCheckOrder) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // A fresh clone for each row keeps one row's edits to balances or reserve out of the next.
    State s = base().clone();
    types::Tx tx = transfer_from(s, 0);
    uint64_t now = kNow;
    c.make(s, tx, now);
    // Taken after `make`, so that only changes by check_tx itself can make the comparison fail.
    const Hash root = s.root();
    const std::string doc = document(s);
    Status r = check_tx(s, tx, now, c.signatures);
    const std::string expected = c.expect_fn ? c.expect_fn(s, tx) : c.expected;
    EXPECT_EQ(message(r), expected);
    EXPECT_EQ(s.root(), root);
    EXPECT_EQ(document(s), doc);
  }
}

TEST(CheckTx, SponsoredFirstTransactionOfAFreshAddress) {
  // A heartbeat from an address without an account, paid by a sponsor: the
  // sender's account is created, counted by the surcharge, its key
  // registered, its nonce 1.
  State s = base().clone();
  types::Tx tx = draft(s, kFresh0, types::Heartbeat{});
  tx.sponsor = who(kVal0);
  // The address has no account, so draft() gave nonce 0 and sign() attaches the public key.
  tx = sign(s, tx, kFresh0);
  tx = sponsor(s, tx, kVal0);
  EXPECT_EQ(exec::surcharge(s, tx), exec::kNewAccountSurcharge);
  const uint64_t before = s.content.accounts.at(who(kVal0)).balance;
  // Computed before the step: afterwards the account exists, the surcharge would be 0 and the fee
  // would come out 100,000 units too low.
  const uint64_t fee = fee_of(s, tx);
  ASSERT_EQ(message(step(s, tx, kNow)), "ok");
  const types::Account& fresh = s.content.accounts.at(who(kFresh0));
  EXPECT_EQ(fresh.nonce, 1u);
  ASSERT_TRUE(fresh.key);
  EXPECT_EQ(fresh.key->pubkey, key(kFresh0).public_key);
  EXPECT_EQ(fresh.balance, 0u);
  // The validator is also the block's proposer here: it gets its tip (0) back.
  EXPECT_EQ(s.content.accounts.at(who(kVal0)).balance, before - fee);
}

TEST(CheckTx, VaultAllowanceCoversTheFeeExactly) {
  // Key 1's vault has 1,000,000 units a day; fill the window so that the
  // remaining allowance equals the next fee + tip, then one unit less.
  for (uint64_t slack : {0, 1}) {
    SCOPED_TRACE(slack);
    State s = base().clone();
    types::Tx tx = draft(s, 1, types::Heartbeat{});
    // The tip is set before signing, and the fee is taken from the signed size, so that fee_tip is
    // exactly what the check will count.
    tx.tip = 7;
    tx = sign(s, tx, 1);
    const uint64_t fee_tip = fee_of(s, tx) + tx.tip;
    types::Account& a = *s.content.accounts.get_mut(who(1));
    // What remains is the limit minus window_spent, that is fee_tip - slack. With slack 0 the fee
    // and tip just fit; with slack 1 they are one unit over.
    a.window_spent = 1'000'000 - fee_tip + slack;
    // The window starts at the time of the check, so the spent amount still counts in full.
    a.window_start_ms = kNow;
    Status r = check_tx(s, tx, kNow);
    if (slack == 0) {
      EXPECT_EQ(message(r), "ok");
    } else {
      EXPECT_EQ(message(r),
                fmt::format("the fee ({} units) exceeds the vault's remaining daily allowance ({} units)",
                            fee_tip, fee_tip - 1));
    }
  }
}

// Adds `n` delayed transfers of `account` (each holding 1 unit taken from
// the reserve, so that the supply stays whole).
void add_pending(State& s, const Address& account, uint64_t n) {
  // The qualified name reaches the executor's own function; this helper only repeats it and
  // settles the reserve once at the end.
  for (uint64_t i = 0; i < n; ++i) exec::add_pending(s, account, 1000, kNow, pending::Transfer{who(2), 1});
  s.content.reserve -= n;
}

TEST(CheckTx, DelayedActionsPerAccount) {
  // Key 1's transfer over its vault limit will be delayed: 63 queued (and a
  // set_safety, which does not count) pass, 64 do not.
  for (uint64_t queued : {63, 64}) {
    SCOPED_TRACE(queued);
    State s = base().clone();
    add_pending(s, who(1), queued);
    // With 63 transfers this makes 64 entries in the queue, and the transfer still passes, which
    // shows that set_safety is left out of the count.
    exec::add_pending(s, who(1), 1000, kNow, pending::SetSafety{types::Safety{}});
    const types::Tx tx = transfer_from(s, 1, 2'000'000);
    // A guard for the test itself: if the transfer were not delayed, the limit would not apply and
    // the case of 64 would prove nothing.
    ASSERT_TRUE(exec::will_be_delayed(s, tx, kNow));
    Status r = check_tx(s, tx, kNow);
    EXPECT_EQ(message(r),
              queued == 63 ? "ok" : "this account already has 64 delayed actions queued (limit 64)");
    // Within the allowance nothing is delayed, and the limit does not apply.
    if (queued == 64) {
      EXPECT_EQ(message(check_tx(s, transfer_from(s, 1, 1000), kNow)), "ok");
    }
  }
}

TEST(CheckTx, DelayedActionsInTheChain) {
  // 999,999 entries of other accounts: one more delayed action passes; at
  // 1,000,000 it is refused, the message showing the limit.
  State s = base().clone();
  std::vector<std::pair<uint64_t, Pending>> entries;
  entries.reserve(999'999);
  // Bonds of amount 0 hold no coins, so the reserve needs no adjusting. They belong to key 3, so
  // key 1's own limit of 64 stays out of the way.
  const Pending entry{who(3), kNow + 1000, pending::Bond{0}};
  for (uint64_t id = 1; id <= 999'999; ++id) entries.emplace_back(id, entry);
  // Built in one go from ids that already ascend, as from_sorted needs, instead of through almost
  // a million single insertions.
  s.content.pending = PendingMap::from_sorted(std::move(entries));
  // Set by hand because the entries bypassed add_pending. The next entry takes id 1,000,000 and
  // does not collide with the last one, 999,999.
  s.content.next_pending_id = 1'000'000;
  const types::Tx tx = transfer_from(s, 1, 2'000'000);
  EXPECT_EQ(message(check_tx(s, tx, kNow)), "ok");
  exec::add_pending(s, who(3), 1000, kNow, pending::Bond{0});
  ASSERT_EQ(s.content.pending.size(), 1'000'000u);
  EXPECT_EQ(message(check_tx(s, tx, kNow)),
            "the chain holds 1000000 delayed actions already; try a smaller amount or later");
  EXPECT_EQ(message(check_tx(s, transfer_from(s, 1, 1000), kNow)), "ok") << "not delayed: no limit";
}

TEST(CheckTx, VestingBalanceCannotPayTheFee) {
  // Key 10 holds only a vesting grant that unlocks after the check's time.
  State s = first_state({GenesisVesting{who(kFresh0), kFunds, kNow, 1'000'000, ""}});
  types::Tx tx = signed_tx(s, kFresh0, types::Heartbeat{});
  EXPECT_EQ(message(check_tx(s, tx, kNow)),
            fmt::format("insufficient unlocked balance: need {}, have 0", fee_of(s, tx)));
  EXPECT_EQ(message(check_tx(s, tx, kNow + 1'000'000)), "ok") << "fully vested";
}

TEST(CheckTx, Surcharge) {
  const State& s = base();
  struct Row {
    types::TxKind kind;
    uint64_t expected;
  };
  types::Safety heirs;
  // The surcharge looks only at addresses and name lengths, not at whether the action would
  // succeed: asset 1 does not exist here. Names get ten times cheaper with each letter from three
  // to five, and an empty name costs as much as one of three.
  const std::vector<Row> rows = {
      {types::Transfer{who(2), 1}, 0},
      {types::Transfer{who(kFresh0), 1}, 100'000},
      {types::HtlcLock{who(kFresh1), 1, {}, 0}, 100'000},
      {types::Mint{1, who(kFresh1), 1}, 100'000},
      {types::AssetTransfer{1, who(kFresh1), 1}, 100'000},
      {types::IssueAsset{}, 1'000'000'000},
      {types::RegisterName{"abc"}, 10'000'000'000},
      {types::RegisterName{"abcd"}, 1'000'000'000},
      {types::RegisterName{"abcde"}, 100'000'000},
      {types::RegisterName{""}, 10'000'000'000},
  };
  for (const Row& r : rows) EXPECT_EQ(exec::surcharge(s, draft(s, 0, r.kind)), r.expected) << r.kind.index();
  // A fresh sender counts too, and each address once.
  EXPECT_EQ(exec::surcharge(s, draft(s, kFresh0, types::Transfer{who(kFresh1), 1})), 200'000u);
  // Sender and recipient are the same unknown address, so one new account is charged, not two.
  types::Tx self = draft(s, kFresh0, types::Transfer{who(kFresh0), 1});
  EXPECT_EQ(exec::surcharge(s, self), 100'000u);
}

TEST(CheckTx, HtlcCreditOnlyForAnUnsponsoredBeneficiary) {
  State s = base().clone();
  // Contract 5 runs from key 0 to key 1. The entry is placed directly, and its 777 units come out
  // of the reserve to keep the supply whole.
  s.content.htlcs.set(5, Htlc{who(0), who(1), 777, {}, kNow + 600'000, kNow, 1});
  s.content.reserve -= 777;
  EXPECT_EQ(exec::htlc_credit(s, draft(s, 1, types::HtlcClaim{5, {}})), 777u);
  EXPECT_EQ(exec::htlc_credit(s, draft(s, 0, types::HtlcClaim{5, {}})), 0u) << "not the recipient";
  // A refund benefits the contract's sender, so the roles are the reverse of the claim's. The
  // function takes no time, so the credit is 777 although the deadline is still ahead.
  EXPECT_EQ(exec::htlc_credit(s, draft(s, 0, types::HtlcRefund{5})), 777u);
  EXPECT_EQ(exec::htlc_credit(s, draft(s, 1, types::HtlcRefund{5})), 0u);
  EXPECT_EQ(exec::htlc_credit(s, draft(s, 1, types::HtlcClaim{6, {}})), 0u) << "no such contract";
  types::Tx sponsored = draft(s, 1, types::HtlcClaim{5, {}});
  // With a sponsor the sender owes no fee that the contract's coins would have to cover, so
  // nothing is credited.
  sponsored.sponsor = who(0);
  EXPECT_EQ(exec::htlc_credit(s, sponsored), 0u);
  EXPECT_EQ(exec::htlc_credit(s, draft(s, 1, types::Transfer{who(0), 1})), 0u);
}

}  // namespace
}  // namespace qvl::exectest
