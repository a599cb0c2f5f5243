/*
 * Tests the Merkle map against plain std::map models, a reference root computed separately, and
 * its own proofs. Changes only mark keys, and root() or tracked_total() later flushes the marks
 * into the tree, so many tests turn on what happens between two flushes. Small account records
 * serve the simple cases, a value with a controllable amount breaks the accounting on purpose, and
 * validators holding a map of delegators check that an inner change reaches the outer root. The
 * random tests use fixed seeds, so a failure comes back when the same build is run again.
 */
#include "smt/merkle_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "crypto/enc.h"
#include "nested_value.h"
#include "reference.h"
#include "support/fixtures.h"
#include "util/hex.h"

namespace qvl {
namespace {

using testkit::addr_ending;

// An account-like record: its balance is its tracked amount.
struct Acct {
  uint64_t balance = 0;
  uint64_t nonce = 0;
  // The nonce is hashed but not tracked, so changing it moves the root and leaves the total alone.
  Bytes leaf_bytes() const { return Enc().u64(balance).u64(nonce).finish(); }
  u128 tracked_amount() const { return balance; }
};

using Accounts = MerkleMap<Address, Acct, 4>;

// The root of the given entries as the tree's definition gives it.
template <typename Map, typename Entries>
Hash reference_root_of(const Entries& entries) {
  // Leaves are keyed by the hashed path of each key and hold the hash of the value's leaf bytes.
  // The result depends on the contents alone, not on flushes or on the order of changes.
  std::map<Hash, Hash> leaves;
  for (const auto& [k, v] : entries)
    leaves[Map::key_path(k)] = crypto::sha3(TreeValue<typename Entries::mapped_type>::leaf_bytes(v));
  return test::reference_root(leaves);
}

TEST(MerkleMap, EmptyAndEmptiedMapsHaveTheZeroRootAndTotal) {
  Accounts m;
  EXPECT_EQ(m.root(), Hash{});
  EXPECT_EQ(m.tracked_total(), 0u);
  // The balances are 0, 10, up to 90, which add up to 450.
  for (uint8_t i = 0; i < 10; ++i) m.insert(addr_ending(i, 0), Acct{i * 10u, 0});
  EXPECT_NE(m.root(), Hash{});
  EXPECT_EQ(m.tracked_total(), 450u);
  for (uint8_t i = 0; i < 10; ++i) EXPECT_TRUE(m.remove(addr_ending(i, 0)));
  EXPECT_EQ(m.root(), Hash{});
  EXPECT_EQ(m.tracked_total(), 0u);
}

TEST(MerkleMap, TrackedTotalFollowsChanges) {
  Accounts m;
  m.insert(addr_ending(1, 0), Acct{100, 0});
  EXPECT_EQ(m.tracked_total(), 100u);
  m.get_mut(addr_ending(1, 0))->balance = 70;  // the flush subtracts 100 and adds 70
  EXPECT_EQ(m.tracked_total(), 70u);

  // The first mark after a flush keeps its amount: 70 -> 50 -> 20 in two
  // marked steps subtracts 70 once and adds 20.
  m.get_mut(addr_ending(1, 0))->balance = 50;
  // Nothing flushes between this change and the one before it, so both fall under the same mark.
  m.get_mut(addr_ending(1, 0))->balance = 20;
  EXPECT_EQ(m.tracked_total(), 20u);

  m.insert(addr_ending(2, 0), Acct{5, 0});
  // Key 3 is absent and starts from a default record, while key 2 exists, so its 999 is never used
  // and 5 becomes 6. The total is 20 + 6 + 6 = 32, and 12 once key 1 is removed.
  m.entry_or_default(addr_ending(3, 0)).balance = 6;
  m.entry_or_insert_with(addr_ending(2, 0), [] { return Acct{999, 0}; }).balance += 1;
  EXPECT_EQ(m.tracked_total(), 32u);
  m.remove(addr_ending(1, 0));
  EXPECT_EQ(m.tracked_total(), 12u);
  m.clear();
  EXPECT_EQ(m.tracked_total(), 0u);
  EXPECT_EQ(m.root(), Hash{});
}

TEST(MerkleMap, InsertThenRemoveBeforeAFlushLeavesRootAndTotal) {
  Accounts m;
  m.insert(addr_ending(1, 0), Acct{10, 1});
  const Hash root = m.root();
  m.insert(addr_ending(2, 0), Acct{20, 2});
  EXPECT_EQ(m.remove(addr_ending(2, 0))->balance, 20u);
  // The key is gone again but its mark remains, so the map counts as behind until a flush finds
  // nothing to change for it.
  EXPECT_TRUE(m.behind());
  EXPECT_EQ(m.root(), root);
  EXPECT_EQ(m.tracked_total(), 10u);
  // A value changed and changed back gives the same root.
  m.get_mut(addr_ending(1, 0))->nonce = 5;
  m.get_mut(addr_ending(1, 0))->nonce = 1;
  EXPECT_EQ(m.root(), root);
}

TEST(MerkleMap, AbsentKeysAreNotMarked) {
  Accounts m;
  m.insert(addr_ending(1, 0), Acct{10, 0});
  // Flushes the insert's mark away, so that behind() at the end could be true only because of the
  // calls in between.
  m.root();
  EXPECT_FALSE(m.remove(addr_ending(2, 0)));
  EXPECT_FALSE(m.erase(addr_ending(2, 0)));
  // For a key it finds, get_mut has to mark, since the caller may write through the pointer. For
  // an absent key it returns null and must mark nothing.
  EXPECT_EQ(m.get_mut(addr_ending(2, 0)), nullptr);
  EXPECT_FALSE(m.behind());
}

TEST(MerkleMap, FromMapEqualsInsertsOneByOne) {
  std::mt19937_64 rng(5);
  std::map<Address, Acct> entries;
  // Random endings can collide, so there may be fewer than 500 entries; the size is therefore
  // compared with the model's and not with 500.
  for (int i = 0; i < 500; ++i)
    entries[addr_ending(static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()))] =
        Acct{rng() % 1000000, rng() % 10};
  Accounts bulk = Accounts::from_map(entries);
  EXPECT_TRUE(bulk.behind());  // nothing hashed until the first flush
  EXPECT_EQ(bulk.size(), entries.size());
  Accounts one_by_one;
  u128 sum = 0;
  for (const auto& [k, v] : entries) {
    one_by_one.insert(k, v);
    // Flushing after each insert builds the tree in many small steps, against the single flush of
    // the bulk map. Both must end at the same root.
    one_by_one.root();
    sum += v.balance;
  }
  EXPECT_EQ(bulk.root(), one_by_one.root());
  EXPECT_EQ(bulk.root(), (reference_root_of<Accounts>(entries)));
  EXPECT_EQ(bulk.tracked_total(), sum);
  EXPECT_EQ(one_by_one.tracked_total(), sum);
}

TEST(MerkleMap, ACloneNeverSeesLaterChangesOfItsSource) {
  Accounts src;
  for (uint8_t i = 0; i < 50; ++i) src.insert(addr_ending(i, 0), Acct{i, 0});
  src.root();
  src.get_mut(addr_ending(3, 0))->balance = 1000;  // pending in the source
  // Copied while key 3 is still pending, so the clone has to take over the mark along with the
  // entries; without it the clone's flush would miss the 1000.
  Accounts clone = src;
  EXPECT_TRUE(clone.behind());
  EXPECT_EQ(clone.root(), src.root());
  EXPECT_EQ(clone.tracked_total(), src.tracked_total());

  const Hash root = src.root();
  const u128 total = src.tracked_total();
  // A change, an insert and a removal, each of which would show in the source if it were made in
  // storage the two still share.
  clone.get_mut(addr_ending(4, 0))->balance = 77;
  clone.insert(addr_ending(200, 0), Acct{1, 1});
  clone.remove(addr_ending(5, 0));
  EXPECT_NE(clone.root(), root);
  EXPECT_EQ(src.root(), root);
  EXPECT_EQ(src.tracked_total(), total);
  // The source has had no mark since its last flush, so its root would not reveal a change that
  // leaked into its entries. These plain reads would.
  EXPECT_EQ(src.at(addr_ending(4, 0)).balance, 4u);
  EXPECT_TRUE(src.contains(addr_ending(5, 0)));

  // And the other way round.
  Accounts clone2 = src;
  src.insert(addr_ending(201, 0), Acct{9, 9});
  EXPECT_FALSE(clone2.contains(addr_ending(201, 0)));
  EXPECT_EQ(clone2.root(), root);
  // Assignment is a clone too.
  clone2 = clone;
  EXPECT_EQ(clone2.root(), clone.root());
}

TEST(MerkleMap, RootTwiceTouchesNothing) {
  Accounts m;
  for (uint8_t i = 0; i < 20; ++i) m.insert(addr_ending(i, 0), Acct{i, 0});
  // Comparing the address of the top node shows that the second flush kept the tree; equal hashes
  // alone could not tell that from a rebuild.
  const smt::Node* first = m.flushed().tree().get();
  EXPECT_EQ(m.flushed().tree().get(), first);
  EXPECT_EQ(m.root(), m.root());
}

TEST(MerkleMap, ReadsOfTheHighestKeyValuesAndRange) {
  MerkleMap<uint64_t, uint64_t, 101> m;
  EXPECT_EQ(m.last_key(), nullptr);
  for (uint64_t k : {2, 10, 9, 7}) m.insert(k, k * 100);
  EXPECT_EQ(*m.last_key(), 10u);
  EXPECT_EQ(*m.first_key(), 2u);
  std::vector<uint64_t> values(m.values().begin(), m.values().end());
  EXPECT_EQ(values, (std::vector<uint64_t>{200, 700, 900, 1000}));
  std::vector<uint64_t> keys;
  for (auto [k, v] : m) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<uint64_t>{2, 7, 9, 10}));
  // There is no key 8, so the search lands on the next one above it.
  EXPECT_EQ(m.lower_bound(8).key(), 9u);
  EXPECT_EQ(m[9], 900u);
  // Keeps 7 and 9, whose values 700 and 900 make the total of 1600.
  m.retain([](uint64_t k, uint64_t) { return k % 2 == 1; });
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.tracked_total(), 1600u);
}

TEST(MerkleMap, ProveStepCarriesKeyBytesAndLeafBytes) {
  MerkleMap<uint64_t, Address, 10> m;
  m.insert(3, addr_ending(7, 0));
  m.insert(4, addr_ending(8, 0));
  ProofStep present = m.prove_step(3);
  EXPECT_EQ(present.tree, 10);
  // The key is carried as eight bytes with the highest first, so the 3 is in the last one.
  EXPECT_EQ(hex::encode(present.key), "0000000000000003");
  EXPECT_EQ(present.value, TreeValue<Address>::leaf_bytes(addr_ending(7, 0)));
  EXPECT_TRUE(present.verify(m.root()).ok());
  ProofStep absent = m.prove_step(5);
  // An absent key gives a step without a value, which still verifies: it proves the absence
  // against the same root.
  EXPECT_FALSE(absent.value);
  EXPECT_TRUE(absent.verify(m.root()).ok());

  MerkleMap<std::string, Address, 12> names;
  names.insert("abc", addr_ending(1, 0));
  EXPECT_EQ(hex::encode(names.prove_step("abc").key), "616263");
  EXPECT_TRUE(names.prove_step("abc").proof.siblings.empty());
}

TEST(MerkleMap, IndexingAnAbsentKeyIsAFault) {
  Accounts m;
  // Caught by hand because the message matters too: the fault names the key, in hex for an address
  // and in decimal for an integer.
  try {
    (void)m[addr_ending(0xab, 0)];
    FAIL();
  } catch (const InternalFault& f) {
    EXPECT_EQ(std::string(f.what()), "no entry for " + hex::encode(addr_ending(0xab, 0).bytes));
  }
  MerkleMap<uint64_t, uint64_t, 101> ids;
  EXPECT_THROW(
      {
        try {
          (void)ids.at(5);
        } catch (const InternalFault& f) {
          EXPECT_STREQ(f.what(), "no entry for 5");
          // Thrown on after its text is checked, so that the EXPECT_THROW around it still sees the
          // fault.
          throw;
        }
      },
      InternalFault);
}

// A value whose tracked amount the test controls, to break the accounting
// the way a change without a mark would.
struct Rogue {
  // Static, so one assignment changes the amount of every entry at once without any map being
  // told. It outlives each block below, so each sets the value it needs before its first flush.
  static inline u128 amount = 0;
  // Makes leaf_bytes fault while a flush is under way.
  static inline bool fail_bytes = false;
  uint8_t id = 0;
  Bytes leaf_bytes() const {
    if (fail_bytes) fault("leaf bytes failed");
    return {id};
  }
  u128 tracked_amount() const { return amount; }
};
using Rogues = MerkleMap<uint64_t, Rogue, 7>;

TEST(MerkleMap, BrokenAccountingIsAFaultAndLeavesTheMapUnusable) {
  Rogue::fail_bytes = false;
  {
    Rogue::amount = kU128Max;
    Rogues m;
    m.insert(1, Rogue{1});
    // One entry of the largest 128-bit amount still fits the total; the second takes it over the
    // limit.
    m.insert(2, Rogue{2});
    try {
      m.root();
      FAIL();
    } catch (const InternalFault& f) {
      EXPECT_STREQ(f.what(), "tracked total of tree 7 exceeds 128 bits");
    }
    // The map is left broken: every later flush, mark and clone faults.
    EXPECT_THROW(m.root(), InternalFault);
    EXPECT_THROW(m.insert(3, Rogue{3}), InternalFault);
    EXPECT_THROW(Rogues copy(m), InternalFault);
    EXPECT_EQ(m.size(), 2u);  // plain reads still work
  }
  {
    Rogue::amount = 10;
    Rogues m;
    m.insert(1, Rogue{1});
    m.root();
    Rogue::amount = 20;  // the entry now counts more than was added
    m.mark(1);           // records 20 where the total holds 10
    Rogue::amount = 0;   // and then changes without a mark
    try {
      // The flush has to take away the recorded 20 and add the current 0, but the total holds only
      // 10. It must fault and not wrap round to a huge number.
      m.tracked_total();
      FAIL();
    } catch (const InternalFault& f) {
      EXPECT_STREQ(f.what(), "tracked total of tree 7 falls below zero");
    }
  }
  {
    Rogue::amount = 0;
    Rogue::fail_bytes = true;  // a nested failure inside the flush
    Rogues m;
    m.insert(1, Rogue{1});
    EXPECT_THROW(m.root(), InternalFault);
    // The cause of the failure is gone, yet the next flush must still fault: the first one stopped
    // part way, so the map may not carry on as if it were whole.
    Rogue::fail_bytes = false;
    EXPECT_THROW(m.root(), InternalFault);
  }
}

// ---- Nested maps: a model-based test with random flush points.

using smttest::Validator;
using Validators = MerkleMap<Address, Validator, 5>;

// What a validator should hold, in plain containers without hashes or marks.
struct ModelValidator {
  uint64_t stake = 0;
  std::map<Address, uint64_t> delegators;
};
using Model = std::map<Address, ModelValidator>;

// Works from the inside out: the delegators give an inner root, the stake followed by that root
// forms the validator's leaf bytes, and the hashes of those give the outer root. The order of the
// two fields must match the leaf bytes of Validator, or every comparison fails.
Hash model_root(const Model& model) {
  std::map<Hash, Hash> leaves;
  for (const auto& [k, v] : model) {
    std::map<Hash, Hash> inner;
    for (const auto& [d, amount] : v.delegators)
      inner[MerkleMap<Address, uint64_t, 100>::key_path(d)] =
          crypto::sha3(TreeValue<uint64_t>::leaf_bytes(amount));
    const Bytes leaf = Enc().u64(v.stake).hash32(test::reference_root(inner)).finish();
    leaves[Validators::key_path(k)] = crypto::sha3(leaf);
  }
  return test::reference_root(leaves);
}

TEST(MerkleMap, NestedMapsMatchAModelAtRandomFlushPoints) {
  std::mt19937_64 rng(99);
  // Several versions live side by side so that one can be cloned over another and both then go
  // their own ways.
  constexpr int kVersions = 5;
  std::vector<Validators> maps(kVersions);
  std::vector<Model> models(kVersions);
  auto pick = [&](int n) { return static_cast<uint8_t>(rng() % n); };
  int checks = 0;
  for (int step = 0; step < 6000; ++step) {
    const size_t i = rng() % kVersions;
    Validators& m = maps[i];
    Model& model = models[i];
    // Only 24 validators and 12 delegators are drawn from, so 6000 steps keep returning to the
    // same keys and mix changes, removals and fresh inserts of each.
    const Address v = addr_ending(pick(24), 0);
    const Address d = addr_ending(100 + pick(12), 0);
    switch (rng() % 10) {
      case 0:
        m.insert(v, Validator{rng() % 1000, {}});
        // The stake is read back from the map because a second rng() call would give a different
        // number.
        model[v] = ModelValidator{m.at(v).stake, {}};
        break;
      case 1:
        m.remove(v);
        model.erase(v);
        break;
      case 2:
        // The model is touched only if the map has the key; model[v] would otherwise create a
        // validator that the map lacks.
        if (Validator* x = m.get_mut(v)) {
          x->stake = rng() % 1000;
          model[v].stake = x->stake;
        }
        break;
      case 3:
      case 4:
        if (Validator* x = m.get_mut(v)) {
          const uint64_t amount = rng() % 500;
          x->delegators.insert(d, amount);
          model[v].delegators[d] = amount;
        }
        break;
      case 5:
        if (Validator* x = m.get_mut(v)) {
          x->delegators.remove(d);
          model[v].delegators.erase(d);
        }
        break;
      case 6:  // clone one version over another
        // The version copied may have unflushed changes, nested ones included, and both copies
        // must later flush them correctly.
        maps[i] = maps[(i + 1) % kVersions];
        models[i] = models[(i + 1) % kVersions];
        break;
      case 7: {  // a flush of one nested map through shared (const) access
        // Through the const reference the validator is read without being marked. Its inner map
        // may thus be flushed before the outer one, whose own later flush must still pick up the
        // new inner root.
        const Validators& shared = m;
        if (const Validator* x = shared.find(v)) {
          std::map<Hash, Hash> inner;
          for (const auto& [dk, amount] : model[v].delegators)
            inner[MerkleMap<Address, uint64_t, 100>::key_path(dk)] =
                crypto::sha3(TreeValue<uint64_t>::leaf_bytes(amount));
          EXPECT_EQ(x->delegators.root(), test::reference_root(inner));
          u128 sum = 0;
          for (const auto& [dk, amount] : model[v].delegators) sum += amount;
          EXPECT_EQ(x->delegators.tracked_total(), sum);
        }
        break;
      }
      // Taken for 8 and 9, so for about one step in five, or some 1200 of the 6000. The count
      // checked after the loop guards against a run that hardly compares anything.
      default: {  // flush the whole version and check it against its model
        ++checks;
        ASSERT_EQ(m.root(), model_root(model)) << "step " << step;
        u128 sum = 0;
        // Only stakes count here; delegated amounts belong to the totals of the inner maps.
        for (const auto& [k, mv] : model) sum += mv.stake;
        ASSERT_EQ(m.tracked_total(), sum);
        ProofStep p = m.prove_step(v);
        ASSERT_TRUE(p.verify(m.root()).ok());
        // The key may be present or not, so the same lines check proofs of both kinds, and a value
        // must be there exactly when the model has the key.
        ASSERT_EQ(p.value.has_value(), model.count(v) == 1);
        break;
      }
    }
  }
  EXPECT_GT(checks, 100);
  // Catches changes made to a version after its last checked flush.
  for (int i = 0; i < kVersions; ++i) EXPECT_EQ(maps[i].root(), model_root(models[i]));
}

// 10,000 random keys in random batches against the reference root, with a
// proof of every key and of absent keys verified at the end.
TEST(MerkleMap, TenThousandKeysInRandomBatches) {
  std::mt19937_64 rng(2024);
  MerkleMap<uint64_t, uint64_t, 101> m;
  std::map<uint64_t, uint64_t> model;
  std::vector<uint64_t> keys(10000);
  for (uint64_t& k : keys) k = rng();
  size_t next = 0;
  while (next < keys.size()) {
    // A batch is 1 to 1200 keys, so the 10,000 keys need at least nine flushes, each checked
    // against the reference.
    const size_t batch = 1 + rng() % 1200;
    for (size_t j = 0; j < batch && next < keys.size(); ++j) {
      m.insert(keys[next], rng() % 1000000);
      model[keys[next]] = m.at(keys[next]);
      // Counted up before an old key is picked, so the modulus there is never zero and the key
      // just inserted can be picked as well.
      ++next;
      // Some changes, removals and removals of absent keys in the batch.
      const uint64_t old = keys[rng() % next];
      switch (rng() % 6) {
        case 0:
          // The key may have been removed earlier. Then get_mut gives null and the model stays as
          // it is.
          if (uint64_t* v = m.get_mut(old)) model[old] = ++*v;
          break;
        case 1:
          m.remove(old);
          model.erase(old);
          break;
        case 2: {
          const uint64_t absent = rng();
          // A random number could happen to be a present key, so the model is asked before the
          // removal is expected to fail.
          if (model.count(absent) == 0) {
            EXPECT_FALSE(m.remove(absent));
          }
          break;
        }
        default: break;
      }
    }
    ASSERT_EQ(m.root(), (reference_root_of<decltype(m)>(model)));
  }
  // Re-insert removed keys so that all 10,000 are present.
  for (uint64_t k : keys) {
    // Every key gets a new value, so this flush mixes fresh inserts with overwrites of entries
    // still present.
    m.insert(k, k % 1000);
    model[k] = k % 1000;
  }
  // Holds only if the random keys are all distinct, which the fixed seed settles once and for all.
  ASSERT_EQ(m.size(), 10000u);
  const Hash root = m.root();
  ASSERT_EQ(root, (reference_root_of<decltype(m)>(model)));
  u128 sum = 0;
  for (const auto& [k, v] : model) sum += v;
  EXPECT_EQ(m.tracked_total(), sum);
  // A proof of absence ends either at the leaf of another key or at an empty place. Counting both
  // makes sure that each kind was really verified.
  size_t at_leaf = 0, at_empty = 0;
  for (uint64_t k : keys) {
    ProofStep p = m.prove_step(k);
    ASSERT_TRUE(p.value);
    ASSERT_TRUE(p.verify(root).ok()) << k;
    const uint64_t absent = rng();
    if (model.count(absent)) continue;
    ProofStep a = m.prove_step(absent);
    ASSERT_FALSE(a.value);
    ASSERT_TRUE(a.verify(root).ok()) << absent;
    (a.proof.leaf ? at_leaf : at_empty)++;
  }
  EXPECT_GT(at_leaf, 0u);
  EXPECT_GT(at_empty, 0u);
}

}  // namespace
}  // namespace qvl
