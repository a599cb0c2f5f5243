/*
 * Checks the Merkle set and queue through what a caller sees: roots, sizes, iteration order and
 * tracked totals. The set cases compare roots with a leaf hash worked out by hand and with a set
 * filled another way. The queue cases follow ids through pushes, removals, bulk changes and
 * copies, with from_parts setting up chosen ids.
 */
#include <gtest/gtest.h>

#include <vector>

#include "crypto/enc.h"
#include "smt/merkle_queue.h"
#include "smt/merkle_set.h"
#include "support/fixtures.h"

namespace qvl {
namespace {

using testkit::filled_addr;

using Frozen = MerkleSet<Address, 102>;

TEST(MerkleSet, MembersHashTheEmptyValueAndCountNothing) {
  Frozen s;
  EXPECT_EQ(s.root(), Hash{});
  EXPECT_TRUE(s.insert(filled_addr(1)));
  EXPECT_FALSE(s.insert(filled_addr(1)));
  EXPECT_TRUE(s.insert(filled_addr(2)));
  EXPECT_EQ(s.map().tracked_total(), 0u);
  // A one-member set's root is that member's leaf over SHA3-256("").
  Frozen one;
  one.insert(filled_addr(1));
  EXPECT_EQ(one.root(), smt::leaf_hash(smt_path(102, filled_addr(1).bytes), crypto::sha3({})));
  // The value is present but empty, which is not the same as no value: the step proves membership.
  // It is verified before the removals below change the root.
  ProofStep p = s.prove_step(filled_addr(2));
  EXPECT_EQ(p.value, Bytes{});
  EXPECT_TRUE(p.verify(s.root()).ok());
  EXPECT_TRUE(s.remove(filled_addr(1)));
  EXPECT_FALSE(s.remove(filled_addr(1)));
  EXPECT_FALSE(s.contains(filled_addr(1)));
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.root(), Hash{});
}

TEST(MerkleSet, FromKeysWithADuplicateEqualsOneInsert) {
  std::vector<Address> keys{filled_addr(3), filled_addr(1), filled_addr(3)};
  Frozen s = Frozen::from_keys(keys);
  EXPECT_EQ(s.size(), 2u);
  Frozen t;
  t.insert(filled_addr(1));
  t.insert(filled_addr(3));
  EXPECT_EQ(s.root(), t.root());
  // The keys came in as 3, 1, 3; iteration follows key order, not arrival.
  std::vector<Address> order(s.begin(), s.end());
  EXPECT_EQ(order, (std::vector<Address>{filled_addr(1), filled_addr(3)}));
}

struct Unbond {
  uint64_t amount = 0;
  uint8_t who = 0;
  Bytes leaf_bytes() const { return Enc().u64(amount).u8(who).finish(); }
  // Only amount enters the queue's total, while leaf_bytes also covers who, so a change of who
  // alone moves the root but not the total.
  u128 tracked_amount() const { return amount; }
  bool operator==(const Unbond&) const = default;
};
using Queue = MerkleQueue<Unbond, 6>;

std::vector<uint64_t> ids(const Queue& q) {
  std::vector<uint64_t> out;
  for (auto [id, v] : q) out.push_back(id);
  return out;
}

TEST(MerkleQueue, IdsOnlyGrow) {
  Queue q;
  EXPECT_EQ(q.root(), Hash{});
  q.push({10, 1});
  q.push({20, 2});
  q.push({30, 3});
  EXPECT_EQ(ids(q), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(q.tracked_total(), 60u);
  EXPECT_EQ(q.remove(1)->amount, 20u);
  q.push({40, 4});
  EXPECT_EQ(ids(q), (std::vector<uint64_t>{0, 2, 3}));
  // The fourth push took id 3, not the freed 1. Emptying the queue below keeps the counter at 4
  // while the root returns to Hash{}, so the counter is not part of the root.
  EXPECT_EQ(q.next_id(), 4u);
  q.retain([](const Unbond&) { return false; });
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.next_id(), 4u);
  EXPECT_EQ(q.root(), Hash{});
  EXPECT_EQ(q.tracked_total(), 0u);
}

TEST(MerkleQueue, UpdateWhereChangesEachSelectedEntryOnce) {
  Queue q;
  for (uint64_t a : {5, 50, 500, 7}) q.push({a, 0});
  // Halving would take 50 and 500 below the threshold of the selection;
  // every entry selected at the start is still changed exactly once.
  q.update_where([](const Unbond& u) { return u.amount >= 50; }, [](Unbond& u) { u.amount /= 20; });
  std::vector<uint64_t> amounts;
  for (auto [id, v] : q) amounts.push_back(v.amount);
  EXPECT_EQ(amounts, (std::vector<uint64_t>{5, 2, 25, 7}));
  // 50 / 20 is 2 and 500 / 20 is 25, so the total must follow in-place changes: 5 + 2 + 25 + 7.
  EXPECT_EQ(q.tracked_total(), 39u);
}

TEST(MerkleQueue, DrainWhereReturnsInIdOrder) {
  Queue q = Queue::from_parts(10, {{4, {40, 4}}, {7, {70, 7}}, {9, {90, 9}}});
  auto out = q.drain_where([](const Unbond& u) { return u.who == 9 || u.who == 4; });
  EXPECT_EQ(out, (std::vector<Unbond>{{40, 4}, {90, 9}}));
  EXPECT_EQ(ids(q), (std::vector<uint64_t>{7}));
  EXPECT_EQ(q.tracked_total(), 70u);
}

TEST(MerkleQueue, PushOntoAnOccupiedIdIsAFault) {
  // Only a document whose next_id is not above its ids leads here.
  Queue q = Queue::from_parts(3, {{3, {1, 1}}});
  const Hash root = q.root();
  EXPECT_THROW(q.push({2, 2}), InternalFault);
  EXPECT_EQ(q.next_id(), 3u);
  EXPECT_EQ(q.root(), root);
  // No entry is in the way here, but the counter cannot go past UINT64_MAX, so the push is refused
  // with nothing stored.
  Queue full = Queue::from_parts(UINT64_MAX, {});
  EXPECT_THROW(full.push({1, 1}), InternalFault);
  EXPECT_TRUE(full.empty());
}

TEST(MerkleQueue, CloneCopiesNextIdAndSharesEntries) {
  Queue q;
  q.push({1, 1});
  Queue c = q;
  c.push({2, 2});
  EXPECT_EQ(q.next_id(), 1u);
  EXPECT_EQ(c.next_id(), 2u);
  EXPECT_EQ(q.size(), 1u);
  EXPECT_NE(q.root(), c.root());
}

}  // namespace
}  // namespace qvl
