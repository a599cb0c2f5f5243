// The pool's admission, eviction, candidate order and pruning on small
// hand-made fixtures.
#include "mempool/mempool.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "admission/checks.h"
#include "crypto/sha256.h"
#include "mempool/pool_fixture.h"

namespace qvl::mempool {
namespace {

using namespace pooltest;

// Admits and expects success.
Hash must_admit(Mempool& pool, const State& s, const types::Tx& tx, uint64_t now = kNow) {
  auto r = pool.admit(s, tx, now);
  EXPECT_TRUE(r.ok()) << text(r);
  EXPECT_TRUE(pool.check_invariants().ok()) << text(pool.check_invariants());
  return r.ok() ? *r : Hash{};
}

uint64_t big_size() {
  types::Tx tx = transfer(exectest::first_state(), 1, 0);
  tx.pubkey.assign(33'000, 7);
  return tx.size();
}

TEST(Admit, RefusalTable) {
  struct Case {
    std::string name;
    // Edits the ledger and fills the pool; returns the transaction to admit.
    std::function<types::Tx(State&, Mempool&)> setup;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"a good transfer", [](State& s, Mempool&) { return transfer(s, 1, 0); }, "ok"},
      {"the same transaction twice",
       [](State& s, Mempool& p) {
         types::Tx tx = transfer(s, 1, 0);
         must_admit(p, s, tx);
         s.chain_id = "moved on";  // every later check would fail now
         return tx;
       },
       "already in mempool"},
      {"version 2",
       [](State& s, Mempool&) {
         types::Tx tx = transfer(s, 1, 0);
         tx.version = 2;
         return tx;
       },
       "transaction version 2 is not accepted"},
      {"too large",
       [](State& s, Mempool&) {
         types::Tx tx = transfer(s, 1, 0);
         tx.pubkey.assign(33'000, 7);
         return tx;
       },
       "transaction too large: " + std::to_string(big_size()) + " bytes (limit 32768)"},
      {"another chain",
       [](State& s, Mempool&) {
         types::Tx tx = transfer(s, 1, 0);
         s.chain_id = "other";
         return tx;
       },
       "wrong chain id"},
      {"the next nonce after the queue",
       [](State& s, Mempool& p) {
         set_nonce(s, 1, 5);
         must_admit(p, s, transfer(s, 1, 5));
         must_admit(p, s, transfer(s, 1, 6));
         return transfer(s, 1, 7);
       },
       "ok"},
      {"a gap after the queue",
       [](State& s, Mempool& p) {
         set_nonce(s, 1, 5);
         must_admit(p, s, transfer(s, 1, 5));
         must_admit(p, s, transfer(s, 1, 6));
         return transfer(s, 1, 8);
       },
       "nonce 8 not accepted: the next nonce for this account is 7 (2 queued)"},
      {"a nonce already queued",
       [](State& s, Mempool& p) {
         set_nonce(s, 1, 5);
         must_admit(p, s, transfer(s, 1, 5));
         must_admit(p, s, transfer(s, 1, 6));
         return transfer(s, 1, 6, 2000);
       },
       "nonce 6 not accepted: the next nonce for this account is 7 (2 queued)"},
      {"a 17th transaction",
       [](State& s, Mempool& p) {
         for (uint64_t n = 0; n < 16; ++n) must_admit(p, s, transfer(s, 1, n));
         return transfer(s, 1, 16);
       },
       "this account already has 16 transactions waiting"},
      {"fee rate below the base fee",
       [](State& s, Mempool&) {
         types::Tx tx = types::Tx::make(s.chain_id, who(1), 0, types::Transfer{who(0), 5}, 9, Alg::MlDsa44);
         return exectest::sign(s, tx, 1);
       },
       "max_fee_per_byte 9 is below the base fee 10"},
      {"the queue together exceeds the balance",
       [](State& s, Mempool& p) {
         const types::Tx first = transfer(s, 1, 0, 600'000);
         set_balance(s, 1, 1'000'000 + 2 * fee(s, first));
         must_admit(p, s, first);
         return transfer(s, 1, 1, 600'000);
       },
       "balance does not cover this and the transactions already queued"},
      {"a sponsor's agreed fees add up across senders",
       [](State& s, Mempool& p) {
         set_key(s, 3, 3);
         const types::Tx a = transfer(s, 1, 0, 10, 0, 3);
         set_balance(s, 3, fee(s, a) * 2 - 1);
         must_admit(p, s, a);
         return transfer(s, 2, 0, 10, 0, 3);
       },
       "sponsor balance does not cover the fees it has already agreed to"},
      {"a sponsored sender moving more than it has",
       [](State& s, Mempool&) {
         set_key(s, 3, 3);
         set_balance(s, 1, 5);
         return transfer(s, 1, 0, 6, 0, 3);
       },
       "balance does not cover this and the transactions already queued"},
      {"the head goes through the full check",
       [](State& s, Mempool&) { return transfer(s, 1, 0, 0); }, "zero transfer"},
      {"a follower's signature is verified",
       [](State& s, Mempool& p) {
         must_admit(p, s, transfer(s, 1, 0));
         types::Tx tx = transfer(s, 1, 1);
         tx.sig[9] ^= 1;
         return tx;
       },
       "bad signature"},
      {"a follower's sponsor needs a key on chain",
       [](State& s, Mempool& p) {
         must_admit(p, s, transfer(s, 1, 0));
         return transfer(s, 1, 1, 10, 0, 4);
       },
       "sponsor account has no key on-chain"},
  };
  for (const Case& c : cases) {
    State s = exectest::first_state();
    Mempool pool;
    const types::Tx tx = c.setup(s, pool);
    const size_t before = pool.size();
    auto r = pool.admit(s, tx, kNow);
    EXPECT_EQ(text(r), c.expect) << c.name;
    EXPECT_EQ(pool.size(), before + (r.ok() ? 1 : 0)) << c.name;
    EXPECT_TRUE(pool.check_invariants().ok()) << c.name;
  }
}

TEST(Admit, HtlcClaimPaysItsOwnFee) {
  // Key 2 locks coins for fresh key 10; key 10, without any balance,
  // claims them and pays the fee out of the contract.
  State s = exectest::first_state();
  const Hash preimage{1, 2, 3};
  const Hash lock = crypto::sha256(preimage);
  ASSERT_TRUE(exectest::run(s, 2, types::HtlcLock{who(exectest::kFresh0), 5'000'000, lock, kNow + 3'600'000}, kNow)
                  .ok());
  const uint64_t id = s.content.last_htlc_id;
  Mempool pool;
  const types::Tx claim = exectest::signed_tx(s, exectest::kFresh0, types::HtlcClaim{id, preimage});
  EXPECT_EQ(text(pool.admit(s, claim, kNow)), "ok");
}

}  // namespace
}  // namespace qvl::mempool
