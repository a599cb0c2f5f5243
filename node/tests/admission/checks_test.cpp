// The screening checks as refusal tables, and the rejected cache as the
// screening road uses it.
#include "admission/checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "admission/rejected.h"
#include "admission/verified_tx.h"
#include "mempool/pool_fixture.h"

namespace qvl::admission {
namespace {

using namespace pooltest;

// One row: `setup` edits the case's own copies of the ledger and the transaction, and `expect` is
// compared with the whole text, so a reworded message fails the row.
struct Case {
  std::string name;
  std::function<void(State&, types::Tx&)> setup;
  std::string expect;  // "ok" or the message
};

// Each case edits a fresh ledger and a signed transfer of key 1 (nonce 0,
// carrying its key) and then runs cheap_checks.
TEST(CheapChecks, RefusalTable) {
  const State base = exectest::first_state();
  const types::Tx base_tx = transfer(base, 1, 0);
  // The fee of the unedited transfer marks the exact boundary for the balance rows: fee1 passes,
  // fee1 - 1 is refused, and fee1 with a tip of 1 is refused again.
  const uint64_t fee1 = fee(base, base_tx);
  // Rows edit the transaction after it was signed and do not sign it again. The absent sender with
  // a sponsor still carries account 1's key and is "ok", so these checks look at neither keys nor
  // signatures. With 5 as the account's nonce, 4 is used, 68 (5 + 63) is the last one accepted and
  // 69 is too far. Where a sponsor is named, its balance is the one that must cover the fee, even
  // when the sender has nothing.
  const std::vector<Case> cases = {
      {"a good transfer", [](State&, types::Tx&) {}, "ok"},
      {"version 2", [](State&, types::Tx& t) { t.version = 2; }, "transaction version 2 is not accepted"},
      {"too large", [](State&, types::Tx& t) { t.pubkey.assign(40'000, 1); },
       "transaction too large: " + std::to_string(base_tx.size() - base_tx.pubkey.size() + 40'000) +
           " bytes"},
      {"another chain", [](State&, types::Tx& t) { t.chain_id = "other"; }, "wrong chain id"},
      {"fee rate below the base fee", [](State&, types::Tx& t) { t.max_fee_per_byte = 9; },
       "max_fee_per_byte 9 is below the base fee 10"},
      {"a used nonce", [](State& s, types::Tx& t) { set_nonce(s, 1, 5), t.nonce = 4; },
       "nonce 4 already used"},
      {"63 ahead", [](State& s, types::Tx& t) { set_nonce(s, 1, 5), t.nonce = 68; }, "ok"},
      {"64 ahead", [](State& s, types::Tx& t) { set_nonce(s, 1, 5), t.nonce = 69; },
       "nonce 69 is too far ahead"},
      {"balance exactly the fee", [=](State& s, types::Tx&) { set_balance(s, 1, fee1); }, "ok"},
      {"balance one short of the fee", [=](State& s, types::Tx&) { set_balance(s, 1, fee1 - 1); },
       "balance does not cover the fee"},
      {"the tip counts", [=](State& s, types::Tx& t) { set_balance(s, 1, fee1), t.tip = 1; },
       "balance does not cover the fee"},
      {"an absent sender pays the fee", [](State&, types::Tx& t) { t.from = who(exectest::kFresh0); },
       "balance does not cover the fee"},
      {"an absent sender with a sponsor",
       [](State&, types::Tx& t) { t.from = who(exectest::kFresh0), t.sponsor = who(2); }, "ok"},
      {"a sponsor that cannot pay", [](State&, types::Tx& t) { t.sponsor = who(exectest::kFresh1); },
       "balance does not cover the fee"},
      {"a sponsored sender without coins",
       [](State& s, types::Tx& t) { set_balance(s, 1, 0), t.sponsor = who(2); }, "ok"},
  };
  for (const Case& c : cases) {
    // Fresh copies for each row keep one setup's balance, nonce or key from reaching the next.
    State s = base;
    types::Tx tx = base_tx;
    c.setup(s, tx);
    EXPECT_EQ(text(cheap_checks(s, tx, kNow)), c.expect) << c.name;
  }
}

// As Case, with the way a refusal may be remembered. `remember` is compared only when the check
// fails, so its value in an "ok" row has no effect.
struct SigCase {
  std::string name;
  std::function<void(State&, types::Tx&)> setup;
  std::string expect;
  Remember remember;
};

// Holds both the message and the memory rule of each refusal. A fault visible in the transaction's
// own bytes is remembered by hash; a signature that fails under a key read from the chain is
// remembered together with the keys; a refusal that a later ledger could lift is never remembered.
TEST(SignatureChecks, RefusalTable) {
  const State base = exectest::first_state();
  const types::Tx plain = transfer(base, 1, 0);
  // Signed against a copy of the ledger, so `base` itself still has no key for account 2. Each
  // sponsor row must therefore add that key in its setup, or leave it out on purpose.
  const types::Tx sponsored = [&] {
    State s = base;
    set_key(s, 2, 2);  // the sponsor's key must be on chain
    return transfer(s, 1, 0, 1000, 0, 2);
  }();
  const std::function<void(State&, types::Tx&)> with_sponsor_key = [](State& s, types::Tx&) {
    set_key(s, 2, 2);
  };
  // The rows starting from `plain` carry key 1, because account 1 has no key on chain in `base`.
  // Rows that call set_key and then transfer again get a transaction without a key, which is
  // checked against the chain's key instead. That is why a spoiled signature is by_hash when the
  // key travels with it, but with_keys when key 3 on chain meets a signature made with key 1.
  const std::vector<SigCase> cases = {
      {"a good first transaction", [](State&, types::Tx&) {}, "ok", Remember::never},
      {"a spoiled signature with its key", [](State&, types::Tx& t) { t.sig[10] ^= 1; }, "bad signature",
       Remember::by_hash},
      {"a key of the wrong length", [](State&, types::Tx& t) { t.pubkey.resize(100); },
       "public key has the wrong length", Remember::by_hash},
      {"another account's key", [](State&, types::Tx& t) { t.pubkey = key(2).public_key; },
       "public key does not match the address", Remember::by_hash},
      {"a first transaction without its key", [](State&, types::Tx& t) { t.pubkey.clear(); },
       "first transaction from an account must include its public key", Remember::never},
      {"a carried key that is not the one on chain", [](State& s, types::Tx&) { set_key(s, 1, 3); },
       "public key does not match the account's key", Remember::never},
      {"signed with the old key after a recovery (no key carried)",
       [](State& s, types::Tx& t) { set_key(s, 1, 3), t = transfer(s, 1, 0); }, "bad signature",
       Remember::with_keys},
      {"signed with the key on chain, none carried",
       [](State& s, types::Tx& t) { set_key(s, 1, 1), t = transfer(s, 1, 0); }, "ok", Remember::never},
      {"a sponsor signature without a sponsor",
       [](State&, types::Tx& t) {
         t.sponsor_sig = {1, 2, 3};
       },
       "sponsor signature without a sponsor", Remember::by_hash},
  };
  for (const SigCase& c : cases) {
    State s = base;
    types::Tx tx = plain;
    c.setup(s, tx);
    auto r = check_signatures(s, tx);
    EXPECT_EQ(r.ok() ? "ok" : r.error().error.message(), c.expect) << c.name;
    // error() on a success is a fault, so the memory rule is read only after a failure.
    if (!r.ok()) {
      EXPECT_EQ(r.error().remember, c.remember) << c.name;
    }
    // The second entry point must give the same text as check_signatures for the same ledger and
    // transaction.
    EXPECT_EQ(text(signature_checks(s, tx)), c.expect) << c.name;
  }

  // A sponsor's key is not carried but read from the chain, so even a plainly spoiled sponsor
  // signature is with_keys, unlike the sender's in the table above. A sponsor equal to the sender
  // is wrong under every ledger and so is by_hash.
  const std::vector<SigCase> sponsor_cases = {
      {"a good sponsored transaction", with_sponsor_key, "ok", Remember::never},
      {"the sponsor is the sender",
       [&](State& s, types::Tx& t) { with_sponsor_key(s, t), t = transfer(s, 1, 0, 1000, 0, 1); },
       "sponsor must be a different account", Remember::by_hash},
      {"a sponsor without a key on chain", [](State&, types::Tx&) {}, "sponsor account has no key on-chain",
       Remember::never},
      {"an absent sponsor",
       [&](State& s, types::Tx& t) { t = transfer(s, 1, 0, 1000, 0, exectest::kFresh1); },
       "sponsor account has no key on-chain", Remember::never},
      {"a spoiled sponsor signature",
       [&](State& s, types::Tx& t) { with_sponsor_key(s, t), t.sponsor_sig[5] ^= 1; },
       "bad sponsor signature", Remember::with_keys},
      {"a sponsor whose key a recovery replaced", [](State& s, types::Tx&) { set_key(s, 2, 4); },
       "bad sponsor signature", Remember::with_keys},
  };
  for (const SigCase& c : sponsor_cases) {
    State s = base;
    // These rows start from the sponsored transfer, whose two signatures are good once key 2 is on
    // chain.
    types::Tx tx = sponsored;
    c.setup(s, tx);
    auto r = check_signatures(s, tx);
    EXPECT_EQ(r.ok() ? "ok" : r.error().error.message(), c.expect) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().remember, c.remember) << c.name;
    }
  }
}

// The third argument set to true lets a spoiled signature pass, but the carried key must still
// match the sender's address.
TEST(SignatureChecks, TrustedSkipsOnlyTheVerification) {
  State s = exectest::first_state();
  types::Tx tx = transfer(s, 1, 0);
  tx.sig[3] ^= 1;
  EXPECT_TRUE(check_signatures(s, tx, true).ok());
  // The signature is still spoiled here, so the message can come only from the address check.
  tx.pubkey = key(2).public_key;
  EXPECT_EQ(check_signatures(s, tx, true).error().error.message(), "public key does not match the address");
}

// The screening road with the process-wide cache. Every transaction here
// is signed afresh, so its witness hash is new to the cache.
TEST(Screen, RemembersOnlyWhatCannotPassLater) {
  State s = exectest::first_state();

  // A refusal of the bytes: remembered, answered from the cache after.
  types::Tx bad = transfer(s, 1, 0);
  bad.sig[0] ^= 1;
  // Wrapped after the signature is spoiled, so the hash that enters the cache is that of the
  // spoiled transaction.
  const TxRef bad_ref = make_verified(bad, s.genesis_hash);
  EXPECT_EQ(text(screen(s, bad_ref, kNow)), "bad signature");
  EXPECT_TRUE(rejected().contains(bad_ref->hash));
  EXPECT_EQ(text(screen(s, bad_ref, kNow)), kAlreadyRejected);

  // A cheap refusal never enters the cache.
  types::Tx poor = transfer(s, 1, 0);
  poor.max_fee_per_byte = 1;
  const TxRef poor_ref = make_verified(poor, s.genesis_hash);
  EXPECT_EQ(text(screen(s, poor_ref, kNow)), "max_fee_per_byte 1 is below the base fee 10");
  // Asked through was_rejected, which takes the ledger too, so an entry remembered with the keys
  // would also be found.
  EXPECT_FALSE(was_rejected(s, *poor_ref));
}

TEST(Screen, StateDependentRefusalIsNotRememberedAndPassesLater) {
  // Key 3 sponsors before its account has a key on chain: refused with its
  // own text, not remembered; once the key is on chain, the very same
  // transaction passes.
  State before = exectest::first_state();
  State after = before;
  set_key(after, 3, 3);
  // Signed against the later ledger; the same bytes are then screened against both.
  const types::Tx tx = transfer(after, 1, 0, 1000, 0, 3);
  const TxRef ref = make_verified(tx, before.genesis_hash);
  EXPECT_EQ(text(screen(before, ref, kNow)), "sponsor account has no key on-chain");
  EXPECT_FALSE(was_rejected(before, *ref));
  // The second refusal repeats its own text rather than kAlreadyRejected, which shows that the
  // check ran again.
  EXPECT_EQ(text(screen(before, ref, kNow)), "sponsor account has no key on-chain");
  auto passed = screen(after, ref, kNow);
  ASSERT_TRUE(passed.ok()) << passed.error().message();
  // Passing the screen sets keys_stamp; a transaction that was only made has none, as the last
  // test of the file checks.
  EXPECT_TRUE((*passed)->keys_stamp.has_value());
}

TEST(Screen, SignatureUnderAReplacedKeyIsVerifiedAgainOnceTheKeyChanges) {
  // Account 1's key on chain is key 3 at a lagging node; the account has
  // already moved to key 1 (a recovery the node has not seen). The refusal
  // is remembered with the old key only.
  State lagging = exectest::first_state();
  set_key(lagging, 1, 3);
  State current = lagging;
  set_key(current, 1, 1);
  // Signing uses key 1, which matches `current` but not `lagging`, where key 3 is on chain.
  types::Tx tx = transfer(current, 1, 0);  // no key carried: the chain has one
  ASSERT_TRUE(tx.pubkey.empty());
  const TxRef ref = make_verified(tx, lagging.genesis_hash);
  EXPECT_EQ(text(screen(lagging, ref, kNow)), "bad signature");
  EXPECT_EQ(text(screen(lagging, ref, kNow)), kAlreadyRejected);
  // Same hash, other keys: the entry made under key 3 does not apply once key 1 is on chain, so
  // the signature is verified again and passes.
  EXPECT_FALSE(was_rejected(current, *ref));
  EXPECT_TRUE(screen(current, ref, kNow).ok());
}

TEST(Rejected, BoundedOldestFirstAndOneCopyEach) {
  // Spreads the counter over the first four bytes, lowest first, so different numbers give
  // different hashes: 258 gives bytes 2, 1, 0, 0.
  const auto h = [](uint32_t i) {
    Hash x{};
    for (int b = 0; b < 4; ++b) x[b] = static_cast<uint8_t>(i >> (8 * b));
    return x;
  };
  Rejected cache(3);
  cache.insert(h(1));
  cache.insert(h(1));
  EXPECT_EQ(cache.size(), 1u);
  cache.insert(h(2));
  cache.insert(h(3));
  cache.insert(h(1));  // known: keeps its age
  // The cache holds 1, 2 and 3 at this point. Inserting 1 again did not renew it, so it is still
  // the oldest and makes room for 4.
  cache.insert(h(4));
  EXPECT_FALSE(cache.contains(h(1)));
  EXPECT_TRUE(cache.contains(h(2)) && cache.contains(h(3)) && cache.contains(h(4)));

  Rejected full;  // the real bound
  // One insertion more than the bound pushes out exactly one entry, the first.
  for (uint32_t i = 0; i < Rejected::kCapacity + 1; ++i) full.insert(h(i));
  EXPECT_EQ(full.size(), Rejected::kCapacity);
  EXPECT_FALSE(full.contains(h(0)));
  EXPECT_TRUE(full.contains(h(1)));
  EXPECT_TRUE(full.contains(h(Rejected::kCapacity)));
}

// Made together, many transactions get what each gets made alone, in order.
TEST(VerifiedTx, MadeTogetherAsMadeAlone) {
  const State s = exectest::first_state();
  std::vector<types::Tx> txs;
  // Six transfers from three accounts with two nonces each; k = 4 gives account 1, nonce 1 and
  // sponsor 5, so a sponsored one sits among plain ones.
  for (size_t k = 0; k < 6; ++k)
    txs.push_back(transfer(s, k % 3, k / 3, 1000 + k, 0, k == 4 ? std::optional<size_t>(5) : std::nullopt));
  const std::vector<TxRef> together = make_verified_all(txs, s.genesis_hash);
  ASSERT_EQ(together.size(), txs.size());
  for (size_t i = 0; i < txs.size(); ++i) {
    const TxRef alone = make_verified(txs[i], s.genesis_hash);
    // Compared with the input at the same index, so a result in the wrong place fails even if its
    // own fields agree with each other.
    EXPECT_EQ(together[i]->tx, txs[i]) << i;
    EXPECT_EQ(together[i]->id, alone->id) << i;
    EXPECT_EQ(together[i]->hash, alone->hash) << i;
    EXPECT_EQ(together[i]->size, alone->size) << i;
    EXPECT_FALSE(together[i]->keys_stamp) << i;
  }
  // An empty batch gives an empty result.
  EXPECT_TRUE(make_verified_all({}, s.genesis_hash).empty());
}

}  // namespace
}  // namespace qvl::admission
