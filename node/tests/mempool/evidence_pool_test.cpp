// The evidence pool with a check the test controls: which evidence is
// valid against the state is a set of evidence hashes.
#include "mempool/evidence_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace qvl::mempool {
namespace {

Address validator(uint8_t n) {
  Address a;
  a.bytes[0] = 1;
  a.bytes[1] = n;
  return a;
}

types::Evidence evidence(uint8_t v, uint64_t height) {
  types::Evidence e;
  e.vote_a.validator = validator(v);
  e.vote_a.height = height;
  e.vote_a.block_hash = Hash{1};
  e.vote_b = e.vote_a;
  e.vote_b.block_hash = Hash{2};
  return e;
}

struct Fixture {
  std::shared_ptr<std::set<Hash>> valid = std::make_shared<std::set<Hash>>();
  State state;
  EvidencePool make(size_t capacity = EvidencePool::kCapacity) {
    auto v = valid;
    return EvidencePool(
        [v](const State&, const types::Evidence& e) -> Status {
          if (v->contains(e.hash())) return {};
          return Error("not valid");
        },
        capacity);
  }
  types::Evidence good(uint8_t v, uint64_t height) {
    types::Evidence e = evidence(v, height);
    valid->insert(e.hash());
    return e;
  }
};

TEST(EvidencePool, OnePerValidatorUntilPruned) {
  Fixture f;
  EvidencePool pool = f.make();
  EXPECT_TRUE(pool.add(f.state, f.good(1, 10)));
  EXPECT_FALSE(pool.add(f.state, f.good(1, 11)));  // valid, but one is pooled
  EXPECT_TRUE(pool.add(f.state, f.good(2, 10)));
  EXPECT_FALSE(pool.add(f.state, evidence(3, 10)));  // invalid
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_FALSE(pool.contains(validator(3)));

  // A block included the evidence against validator 1: no longer valid.
  f.valid->erase(evidence(1, 10).hash());
  pool.prune(f.state);
  EXPECT_FALSE(pool.contains(validator(1)));
  EXPECT_TRUE(pool.contains(validator(2)));
  EXPECT_TRUE(pool.add(f.state, f.good(1, 11)));
}

TEST(EvidencePool, CapacityAndOrder) {
  Fixture f;
  EvidencePool pool = f.make(3);
  for (uint8_t v : {9, 3, 5}) EXPECT_TRUE(pool.add(f.state, f.good(v, 1)));
  EXPECT_FALSE(pool.add(f.state, f.good(7, 1)));
  const std::vector<types::Evidence> all = pool.entries();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].vote_a.validator, validator(3));
  EXPECT_EQ(all[1].vote_a.validator, validator(5));
  EXPECT_EQ(all[2].vote_a.validator, validator(9));
  f.valid->erase(evidence(5, 1).hash());
  pool.prune(f.state);
  EXPECT_TRUE(pool.add(f.state, f.good(7, 1)));  // room again
}

}  // namespace
}  // namespace qvl::mempool

#include "exec/block_fixture.h"

namespace qvl::mempool {
namespace {

// With the ledger's own check: real equivocations of a generated chain.
TEST(EvidencePool, LedgerCheckAndPruneAfterInclusion) {
  blocktest::Chain c;
  ASSERT_TRUE(c.advance().ok());
  ASSERT_TRUE(c.advance().ok());
  const Address v = c.w.actors[1], other = c.w.actors[2];
  EvidencePool pool;
  const types::Evidence ev = c.equivocation(v, c.state.height);
  EXPECT_TRUE(pool.add(c.state, ev));
  EXPECT_FALSE(pool.add(c.state, c.equivocation(v, c.state.height, 1)));  // one per validator
  types::Evidence forged = c.equivocation(other, c.state.height);
  forged.vote_b.sig[0] ^= 1;
  EXPECT_FALSE(pool.add(c.state, forged));
  EXPECT_TRUE(pool.add(c.state, c.equivocation(other, c.state.height)));

  // A block carries the evidence against v: the next prune removes it and
  // keeps the other.
  ASSERT_TRUE(c.advance({}, {ev}).ok());
  pool.prune(c.state);
  EXPECT_FALSE(pool.contains(v));
  EXPECT_TRUE(pool.contains(other));
}

}  // namespace
}  // namespace qvl::mempool
