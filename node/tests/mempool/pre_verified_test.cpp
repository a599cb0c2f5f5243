// The pool's verified signatures spared in the block checks (PoolSignatures
// as exec::PreVerified): a block's transaction skips its verifications only
// when the pool verified those very bytes under the keys and genesis of the
// state the block checks it on; the block's outcome is always the full
// check's.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "admission/verified_tx.h"
#include "crypto/keccak.h"
#include "exec/apply_block.h"
#include "exec/build_block.h"
#include "json/json.h"
#include "mempool/mempool.h"
#include "mempool/pool_fixture.h"
#include "support/blocks.h"

namespace qvl::mempool {
namespace {

using namespace pooltest;

// The real pool's answers, with the number of times it vouched.
class Counting final : public exec::PreVerified {
 public:
  explicit Counting(const exec::PreVerified& real) : real_(real) {}
  bool verified(const State& s, const types::Tx& tx) const override {
    const bool yes = real_.verified(s, tx);
    vouched += yes;
    return yes;
  }
  mutable int vouched = 0;

 private:
  const exec::PreVerified& real_;
};

// Account 0 with its key on chain, so that its transactions carry none and
// only the signature tells a key from another.
State base(uint64_t genesis_shift = 0) {
  Genesis g = exectest::genesis();
  g.genesis_time_ms += genesis_shift;
  State s = std::move(*State::from_genesis(g));
  set_key(s, 0, 0);
  return s;
}

types::Tx body(const State& s) { return exectest::draft(s, 0, types::Transfer{who(1), 1000}); }

// A valid block on `s` whose one transaction is `tx`: built with a copy of
// its body signed as `s` expects, then given `tx` in its place (the state
// after it does not depend on the signatures) and sealed again.
types::Block block_with(const State& s, size_t signer, const types::Tx& tx) {
  const types::Tx valid = exectest::sign(s, body(s), signer);
  exec::BuildInputs in;
  in.proposer = who(exectest::kVal0);
  in.timestamp_ms = s.last_timestamp_ms + 1000;
  in.candidates = std::span<const types::Tx>(&valid, 1);
  types::Block b = *exec::build_block_late(s, in);
  EXPECT_EQ(b.txs.size(), 1u);
  b.txs = {tx};
  testkit::seal(b);
  return b;
}

types::Tx corrupted(types::Tx tx) {
  tx.sig[17] ^= 0x40;
  return tx;
}

TEST(PoolSignatures, OnlyTheVeryBytesUnderTheVeryKeysSkipVerification) {
  struct Case {
    std::string name;
    // Fills the pool; returns the block's pre-state and its transaction.
    std::function<std::pair<State, types::Tx>(Mempool&)> setup;
    size_t signer;  // the key the pre-state expects (for the valid build)
    int vouched;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"the transaction the pool verified",
       [](Mempool& p) {
         State s = base();
         const types::Tx tx = exectest::sign(s, body(s), 0);
         EXPECT_TRUE(p.admit(s, tx, kNow).ok());
         return std::pair{std::move(s), tx};
       },
       0, 1, "ok"},
      {"another signature over the same body",
       [](Mempool& p) {
         State s = base();
         EXPECT_TRUE(p.admit(s, exectest::sign(s, body(s), 0), kNow).ok());
         return std::pair{std::move(s), exectest::sign(s, body(s), 0)};
       },
       0, 0, "ok"},
      {"a corrupted copy of the pooled transaction",
       [](Mempool& p) {
         State s = base();
         const types::Tx tx = exectest::sign(s, body(s), 0);
         EXPECT_TRUE(p.admit(s, tx, kNow).ok());
         return std::pair{std::move(s), corrupted(tx)};
       },
       0, 0, "bad signature"},
      {"a key rotated since the pool verified it",
       [](Mempool& p) {
         State s = base();
         const types::Tx tx = exectest::sign(s, body(s), 0);
         EXPECT_TRUE(p.admit(s, tx, kNow).ok());
         set_key(s, 0, 5);
         return std::pair{std::move(s), tx};
       },
       5, 0, "bad signature"},
      {"a transaction the pool never saw",
       [](Mempool&) {
         State s = base();
         return std::pair{std::move(s), corrupted(exectest::sign(s, body(s), 0))};
       },
       0, 0, "bad signature"},
      {"one the pool verified for another genesis",
       [](Mempool& p) {
         const State other = base(1);
         const types::Tx tx = exectest::sign(other, body(other), 0);
         EXPECT_TRUE(p.admit(other, tx, kNow).ok());
         return std::pair{base(), tx};
       },
       0, 0, "bad signature"},
  };
  for (const Case& c : cases) {
    Mempool pool;
    auto [pre_state, tx] = c.setup(pool);
    const types::Block b = block_with(pre_state, c.signer, tx);
    State full = pre_state.clone();
    const Status full_outcome = exec::apply_block(full, b);
    const PoolSignatures real(pool);
    Counting pre(real);
    State skipped = pre_state.clone();
    const Status outcome = exec::apply_block(skipped, b, exec::serial_executor(), &pre);
    EXPECT_EQ(text(full_outcome), c.outcome) << c.name;
    EXPECT_EQ(text(outcome), text(full_outcome)) << c.name;
    EXPECT_EQ(pre.vouched, c.vouched) << c.name;
    EXPECT_EQ(json::to_text(skipped), json::to_text(full)) << c.name;
  }
}

// A stamp binds the genesis too: the same keys on another chain's state do
// not match it.
TEST(PoolSignatures, AStampOfAnotherGenesisDoesNotHold) {
  const State s = base();
  const State other = base(1);
  ASSERT_NE(s.genesis_hash, other.genesis_hash);
  const types::Tx tx = exectest::sign(s, body(s), 0);
  const admission::TxRef v = admission::make_verified(tx, s.genesis_hash);
  EXPECT_TRUE(admission::same_keys(*admission::with_stamp(*v, s), s));
  EXPECT_FALSE(admission::same_keys(*admission::with_stamp(*v, other), s));
}

// The digest of the keys is SHA3 over the genesis hash and each key with
// its algorithm and length, whichever of them the state and the
// transaction supply; asking again (from the memo) gives the same value,
// and a key changed on chain gives the new one at once.
TEST(PoolSignatures, TheKeysDigestIsTheHashOfTheKeysUsed) {
  State s = base();
  auto piece = [](uint8_t alg, ByteView k) {
    Bytes b;
    b.reserve(5 + k.size());
    b.push_back(alg);
    for (int shift : {24, 16, 8, 0}) b.push_back(uint8_t(k.size() >> shift));
    b.insert(b.end(), k.begin(), k.end());
    return b;
  };
  auto digest_of = [&](std::vector<Bytes> parts) {
    Bytes all(s.genesis_hash.begin(), s.genesis_hash.end());
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return crypto::sha3_256(all);
  };
  const uint8_t ml44 = Alg(Alg::MlDsa44).id();
  const Bytes key0 = key(0).public_key, key2 = key(2).public_key, key5 = key(5).public_key;
  struct Case {
    std::string name;
    types::Tx tx;
    Hash want;
  };
  const types::Tx own_key = transfer(s, 2, 0);  // account 2 has no key on chain: the one it carries
  const types::Tx on_chain = exectest::sign(s, body(s), 0);
  types::Tx sponsored = on_chain;
  sponsored.sponsor = who(2);  // a sponsor without a key on chain
  types::Tx keyed_sponsor = on_chain;
  keyed_sponsor.sponsor = who(0);
  const std::vector<Case> cases = {
      {"the key on chain", on_chain, digest_of({piece(ml44, key0)})},
      {"the key it carries", own_key, digest_of({piece(ml44, key2)})},
      {"a sponsor without a key", sponsored, digest_of({piece(ml44, key0), piece(0xff, {})})},
      {"a sponsor with one", keyed_sponsor, digest_of({piece(ml44, key0), piece(ml44, key0)})},
  };
  for (const Case& c : cases) {
    for (int again = 0; again < 2; ++again) EXPECT_EQ(admission::keys_digest(s, c.tx), c.want) << c.name;
  }
  set_key(s, 0, 5);
  EXPECT_EQ(admission::keys_digest(s, on_chain), digest_of({piece(ml44, key5)}));
}

// A transaction the pool verified itself (no screening stamp) is stamped at
// admission; one stamped on another state is verified and stamped anew.
TEST(PoolSignatures, ThePoolStampsWhatItVerifiedItself) {
  State s = base();
  const types::Tx tx = exectest::sign(s, body(s), 0);
  Mempool pool;
  ASSERT_TRUE(pool.admit(s, tx, kNow).ok());
  EXPECT_TRUE(pool.signatures_verified(s, tx));
  State rotated = s.clone();
  set_key(rotated, 0, 5);
  EXPECT_FALSE(pool.signatures_verified(rotated, tx));

  const types::Tx next = exectest::sign(s, exectest::draft(s, 2, types::Transfer{who(1), 5}), 2);
  const admission::TxRef stamped_elsewhere =
      admission::with_stamp(*admission::make_verified(next, s.genesis_hash), base(1));
  ASSERT_TRUE(pool.admit(s, stamped_elsewhere, kNow).ok());
  EXPECT_TRUE(pool.signatures_verified(s, next));
}

// Building with the pool's answers gives the block built without them, and
// the state it hands over is that of a fresh apply of the block.
TEST(PoolSignatures, BuildingWithThePoolGivesTheSameBlockAndItsState) {
  State s = base();
  Mempool pool;
  std::vector<types::Tx> cands;
  for (size_t k : {0, 2, 3}) {
    const types::Tx tx = exectest::sign(s, exectest::draft(s, k, types::Transfer{who(4), 100 + k}), k);
    ASSERT_TRUE(pool.admit(s, tx, kNow).ok());
    cands.push_back(tx);
  }
  cands.push_back(corrupted(exectest::sign(s, exectest::draft(s, 5, types::Transfer{who(4), 9}), 5)));
  exec::BuildInputs in;
  in.proposer = who(exectest::kVal0);
  in.timestamp_ms = s.last_timestamp_ms + 1000;
  in.candidates = cands;
  const types::Block plain = *exec::build_block_late(s, in);
  const PoolSignatures real(pool);
  Counting pre(real);
  in.pre = &pre;
  auto built = exec::build_block_state(s, in);
  ASSERT_TRUE(built.ok()) << text(built);
  EXPECT_EQ(built->block, plain);
  EXPECT_EQ(built->block.txs.size(), 3u) << "the corrupted candidate is left out";
  EXPECT_EQ(pre.vouched, 3);
  ASSERT_TRUE(built->post.has_value());
  State fresh = s.clone();
  ASSERT_TRUE(exec::apply_block(fresh, built->block).ok());
  EXPECT_EQ(built->post->sections(), fresh.sections());
  EXPECT_EQ(built->post->height, fresh.height);
  EXPECT_EQ(built->post->last_block_hash, fresh.last_block_hash);
  EXPECT_EQ(built->post->last_timestamp_ms, fresh.last_timestamp_ms);
  EXPECT_EQ(json::to_text(*built->post), json::to_text(fresh));
}

// A block whose header would be refused comes without a state.
TEST(PoolSignatures, NoStateForABlockItsHeaderWouldRefuse) {
  const State s = base();
  exec::BuildInputs in;
  in.proposer = who(3);  // not a validator
  in.timestamp_ms = s.last_timestamp_ms + 1000;
  auto built = exec::build_block_state(s, in);
  ASSERT_TRUE(built.ok()) << text(built);
  EXPECT_FALSE(built->post.has_value());
}

}  // namespace
}  // namespace qvl::mempool
