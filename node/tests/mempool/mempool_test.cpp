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
      {"the head goes through the full check", [](State& s, Mempool&) { return transfer(s, 1, 0, 0); },
       "zero transfer"},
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
  ASSERT_TRUE(
      exectest::run(s, 2, types::HtlcLock{who(exectest::kFresh0), 5'000'000, lock, kNow + 3'600'000}, kNow)
          .ok());
  const uint64_t id = s.content.last_htlc_id;
  Mempool pool;
  const types::Tx claim = exectest::signed_tx(s, exectest::kFresh0, types::HtlcClaim{id, preimage});
  EXPECT_EQ(text(pool.admit(s, claim, kNow)), "ok");
}

}  // namespace
}  // namespace qvl::mempool

namespace qvl::mempool {
namespace {

using namespace pooltest;

// A ledger where keys 1..9 have their keys on chain, so their transfers
// carry no key and all have one size.
State keyed_state() {
  State s = exectest::first_state();
  for (size_t k = 1; k < 10; ++k) set_key(s, k, k);
  return s;
}

TEST(Evict, CheapestTailOfAnotherSenderLowestAddressFirst) {
  const State s = keyed_state();
  Mempool pool(Limits{3, 1 << 25});
  must_admit(pool, s, transfer(s, 1, 0, 10, 100));
  must_admit(pool, s, transfer(s, 2, 0, 10, 50));
  must_admit(pool, s, transfer(s, 3, 0, 10, 50));
  // The same rate as the cheapest tail is not enough.
  EXPECT_EQ(text(pool.admit(s, transfer(s, 4, 0, 10, 50), kNow)),
            "mempool full: a higher tip is needed to replace what is waiting");
  EXPECT_EQ(pool.size(), 3u);
  // A higher one replaces the cheapest tail of the lowest address.
  const size_t low = who(2) < who(3) ? 2 : 3, high = 5 - low;
  must_admit(pool, s, transfer(s, 4, 0, 10, 51));
  EXPECT_EQ(pool.queue(who(low)), nullptr);
  EXPECT_NE(pool.queue(who(high)), nullptr);
  EXPECT_EQ(pool.committed(who(low)), 0u);  // what it had agreed to is released
}

TEST(Evict, OnlyTailsAreVictimsAndNeverTheNewcomersOwn) {
  const State s = keyed_state();
  {
    // Sender 2's cheap head sits under an expensive tail: not a victim.
    Mempool pool(Limits{3, 1 << 25});
    must_admit(pool, s, transfer(s, 2, 0, 10, 1));
    must_admit(pool, s, transfer(s, 2, 1, 10, 1000));
    must_admit(pool, s, transfer(s, 3, 0, 10, 500));
    must_admit(pool, s, transfer(s, 4, 0, 10, 600));
    EXPECT_EQ(pool.queue(who(3)), nullptr);
    EXPECT_EQ(pool.queue(who(2))->size(), 2u);
  }
  {
    // The only transactions are the newcomer's own sender's.
    Mempool pool(Limits{2, 1 << 25});
    must_admit(pool, s, transfer(s, 1, 0, 10, 0));
    must_admit(pool, s, transfer(s, 1, 1, 10, 0));
    EXPECT_EQ(text(pool.admit(s, transfer(s, 1, 2, 10, 1'000'000), kNow)),
              "mempool full: a higher tip is needed to replace what is waiting");
  }
}

TEST(Evict, ByBytesSeveralTimesAndARefusalKeepsEarlierEvictions) {
  // Pooled transfers carry no key (size p); a newcomer from account 0,
  // without a key on chain, carries its key (size n, p < n <= 2p), so a pool
  // full by bytes needs two evictions for it.
  const State s = keyed_state();
  const uint64_t p = transfer(s, 1, 0).size();
  const types::Tx probe = transfer(s, 0, 0, 10, 0, std::nullopt, 1);
  const uint64_t n = probe.size();
  ASSERT_TRUE(p < n && n <= 2 * p);
  const auto fill = [&](Mempool& pool) {
    must_admit(pool, s, transfer(s, 1, 0, 10, 1000));
    must_admit(pool, s, transfer(s, 2, 0, 10, 2000));
    must_admit(pool, s, transfer(s, 3, 0, 10, 3000));
  };
  const auto rate = [&](uint64_t tip, uint64_t size) { return tip_rate(tip, size); };
  // Tips with rates above the first two tails: both go.
  {
    Mempool pool(Limits{100, 3 * p});
    fill(pool);
    const uint64_t tip = 2001 * n / p + 1;
    ASSERT_GT(rate(tip, n), rate(2000, p));
    must_admit(pool, s, transfer(s, 0, 0, 10, tip, std::nullopt, 1));
    EXPECT_EQ(pool.size(), 2u);
    EXPECT_NE(pool.queue(who(3)), nullptr);
  }
  // A rate between the first and the second: the first is evicted, then
  // the newcomer is refused and the eviction stays.
  {
    Mempool pool(Limits{100, 3 * p});
    fill(pool);
    const uint64_t tip = 1500 * n / p;
    ASSERT_GT(rate(tip, n), rate(1000, p));
    ASSERT_LT(rate(tip, n), rate(2000, p));
    EXPECT_EQ(text(pool.admit(s, transfer(s, 0, 0, 10, tip, std::nullopt, 1), kNow)),
              "mempool full: a higher tip is needed to replace what is waiting");
    EXPECT_EQ(pool.size(), 2u);
    EXPECT_EQ(pool.queue(who(1)), nullptr);
    EXPECT_TRUE(pool.check_invariants().ok());
  }
}

TEST(Candidates, OldestFirstUpTo100000BytesThenByTipInNonceOrder) {
  State s = keyed_state();
  Mempool pool;
  const uint64_t p = transfer(s, 1, 0).size();
  // 39 tipless transactions of senders 1-3 arriving one a millisecond,
  // interleaved, then a late one of sender 4 with a high tip.
  std::vector<Hash> by_arrival;
  std::vector<uint64_t> next(4, 0);
  for (uint64_t i = 0; i < 39; ++i) {
    const size_t k = 1 + i % 3;
    by_arrival.push_back(must_admit(pool, s, transfer(s, k, next[k]++, 10, 0), kNow + i));
  }
  const Hash rich = must_admit(pool, s, transfer(s, 4, 0, 10, 1'000'000), kNow + 100);
  const std::vector<TxRef> list = pool.candidates();
  ASSERT_EQ(list.size(), 40u);
  const size_t phase1 = 100'000 / p;
  ASSERT_LT(phase1, 39u);
  for (size_t i = 0; i < phase1; ++i) EXPECT_EQ(list[i]->hash, by_arrival[i]) << i;
  EXPECT_EQ(list[phase1]->hash, rich);
  for (size_t i = phase1; i < 39; ++i) EXPECT_EQ(list[i + 1]->hash, by_arrival[i]) << i;

  // A byte budget gives a prefix of the same order.
  const std::vector<TxRef> some = pool.candidates(5 * p + p / 2);
  ASSERT_EQ(some.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(some[i], list[i]);
}

TEST(Candidates, AHighTipNeverOvertakesItsSendersEarlierNonce) {
  State s = keyed_state();
  Mempool pool;
  // Filler of 100,000 bytes of old transactions, so that phase 2 decides.
  uint64_t filled = 0;
  for (uint64_t n = 0; filled <= 100'000; ++n) {
    const types::Tx tx = transfer(s, 1 + n / 16, n % 16, 10, 0);
    filled += tx.size();
    must_admit(pool, s, tx, kNow);
  }
  const Hash low_head = must_admit(pool, s, transfer(s, 8, 0, 10, 1), kNow + 1);
  const Hash rich_follower = must_admit(pool, s, transfer(s, 8, 1, 10, 1'000'000'000), kNow + 1);
  const Hash middle = must_admit(pool, s, transfer(s, 9, 0, 10, 100), kNow + 1);
  std::vector<Hash> order;
  for (const TxRef& t : pool.candidates()) order.push_back(t->hash);
  const auto pos = [&](const Hash& h) { return std::find(order.begin(), order.end(), h) - order.begin(); };
  EXPECT_LT(pos(middle), pos(low_head));
  EXPECT_EQ(pos(rich_follower), pos(low_head) + 1);
}

// One block: executes `txs` on the state and raises its height.
void apply(State& s, const std::vector<types::Tx>& txs, uint64_t now) {
  for (const types::Tx& tx : txs) ASSERT_TRUE(exectest::step(s, tx, now).ok());
  s.height += 1;
}

TEST(Prune, IncludedLeaveAndTheNextHeadIsCheckedAgain) {
  State s = keyed_state();
  Mempool pool;
  const types::Tx a0 = transfer(s, 1, 0), a1 = transfer(s, 1, 1), a2 = transfer(s, 1, 2);
  const types::Tx b0 = transfer(s, 2, 0), b1 = transfer(s, 2, 1);
  for (const auto* tx : {&a0, &a1, &a2, &b0, &b1}) must_admit(pool, s, *tx);
  apply(s, {a0, b0}, kNow);
  {
    Mempool kept = pool;
    kept.prune(s, kNow);
    EXPECT_EQ(kept.size(), 3u);
    EXPECT_FALSE(kept.contains(a0.hash(s.genesis_hash)));
    EXPECT_TRUE(kept.check_invariants().ok()) << text(kept.check_invariants());
  }
  // A recovery replaces the keys of both senders. Sender 1's new head
  // follows an included transaction, so it is checked in full and fails,
  // taking a2 with it; sender 3, not advanced, is only re-funded.
  const types::Tx c0 = transfer(s, 3, 0);
  must_admit(pool, s, c0);
  set_key(s, 1, 7);
  set_key(s, 3, 7);
  pool.prune(s, kNow);
  EXPECT_EQ(pool.queue(who(1)), nullptr);
  EXPECT_NE(pool.queue(who(3)), nullptr);
  EXPECT_EQ(pool.queue(who(2))->size(), 1u);
  EXPECT_TRUE(pool.check_invariants().ok()) << text(pool.check_invariants());
}

TEST(Prune, AgeAndHeightLimitsDropTheRestOfTheQueue) {
  struct Case {
    const char* name;
    uint64_t later_ms;
    uint64_t blocks;
    size_t kept;  // of sender 1's three
  };
  const Case cases[] = {
      {"just under 30 minutes", 1'799'999, 0, 3},
      {"30 minutes after the second's arrival", 1'800'000, 0, 1},
      {"899 blocks", 0, 899, 3},
      {"900 blocks after admission", 0, 900, 0},
  };
  for (const Case& c : cases) {
    State s = keyed_state();
    Mempool pool;
    must_admit(pool, s, transfer(s, 1, 0), kNow + 1);
    must_admit(pool, s, transfer(s, 1, 1), kNow);  // older than its head
    must_admit(pool, s, transfer(s, 1, 2), kNow + 2);
    s.height += c.blocks;
    pool.prune(s, kNow + c.later_ms);
    const auto* q = pool.queue(who(1));
    EXPECT_EQ(q ? q->size() : 0u, c.kept) << c.name;
    EXPECT_TRUE(pool.check_invariants().ok()) << c.name;
  }
}

TEST(Prune, FundsAreSummedAfreshAgainstTheNewBalances) {
  State s = keyed_state();
  Mempool pool;
  for (uint64_t n = 0; n < 4; ++n) must_admit(pool, s, transfer(s, 1, n, 1'000'000));
  const uint64_t each = fee(s, transfer(s, 1, 0)) + 1'000'000;
  set_balance(s, 1, 2 * each + each / 2);  // covers two and a half
  pool.prune(s, kNow);
  ASSERT_NE(pool.queue(who(1)), nullptr);
  EXPECT_EQ(pool.queue(who(1))->size(), 2u);
  EXPECT_EQ(pool.committed(who(1)), 2 * u128{each});
  EXPECT_TRUE(pool.check_invariants().ok());
}

TEST(Prune, AQueueThatJustFitsIsKeptWholeAndOneUnitLessLosesItsTail) {
  State s = keyed_state();
  Mempool pool;
  for (uint64_t n = 0; n < 4; ++n) must_admit(pool, s, transfer(s, 1, n, 1'000'000));
  const uint64_t each = fee(s, transfer(s, 1, 0)) + 1'000'000;
  set_balance(s, 1, 4 * each);
  pool.prune(s, kNow);
  ASSERT_NE(pool.queue(who(1)), nullptr);
  EXPECT_EQ(pool.queue(who(1))->size(), 4u);
  EXPECT_EQ(pool.committed(who(1)), 4 * u128{each});
  EXPECT_TRUE(pool.check_invariants().ok());
  set_balance(s, 1, 4 * each - 1);
  pool.prune(s, kNow);
  ASSERT_NE(pool.queue(who(1)), nullptr);
  EXPECT_EQ(pool.queue(who(1))->size(), 3u);
  EXPECT_EQ(pool.committed(who(1)), 3 * u128{each});
  EXPECT_TRUE(pool.check_invariants().ok());
}

}  // namespace
}  // namespace qvl::mempool
