/*
 * Checks a persistent ordered map, whose copies share nodes until one of them is written to. The
 * main test drives many versions with random operations and compares each with its own std::map
 * through expect_same, which also checks the tree's invariants. The other tests pin down what
 * random runs would not show clearly: the height bound, when a copy stops sharing, how often
 * values are copied (counted by Counted), ordered reads, and the building of a map from sorted
 * input.
 */
#include "smt/persistent_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace qvl::smt {
namespace {

// A value that counts how often it is copied, to show that path copying
// never copies values.
struct Counted {
  // One counter serves all instances, so a test must reset it after its setup. Moves leave it
  // alone: only copy construction and copy assignment count.
  static inline int copies = 0;
  std::string text;
  Counted() = default;
  explicit Counted(std::string t) : text(std::move(t)) {}
  Counted(const Counted& o) : text(o.text) { ++copies; }
  Counted(Counted&&) = default;
  Counted& operator=(const Counted& o) {
    text = o.text;
    ++copies;
    return *this;
  }
  Counted& operator=(Counted&&) = default;
};

using Map = PersistentMap<uint32_t, std::string>;

template <typename M, typename Model>
void expect_same(const M& m, const Model& model) {
  // The sizes are compared first because the loop alone would not notice model entries left over
  // after the map's last one.
  ASSERT_EQ(m.size(), model.size());
  auto it = model.begin();
  for (auto [k, v] : m) {
    ASSERT_NE(it, model.end());
    EXPECT_EQ(k, it->first);
    EXPECT_EQ(v, it->second);
    ++it;
  }
  EXPECT_TRUE(m.check_invariants());
}

// Random operations on many live versions at once, each checked against
// its own std::map. Versions are cloned from one another throughout, so a
// change to one version that leaked into another would show.
TEST(PersistentMap, MatchesStdMapAcrossManyLiveVersions) {
  std::mt19937_64 rng(7);
  constexpr int kVersions = 24;
  std::vector<Map> maps(kVersions);
  std::vector<std::map<uint32_t, std::string>> models(kVersions);
  // Only 600 keys for 60000 steps, so operations meet present and absent keys often, and the
  // versions overlap heavily.
  auto key = [&] { return static_cast<uint32_t>(rng() % 600); };
  for (int step = 0; step < 60000; ++step) {
    const size_t i = rng() % kVersions;
    Map& m = maps[i];
    auto& model = models[i];
    const uint32_t k = key();
    switch (rng() % 8) {
      case 0:
      case 1: {
        std::string v = "v" + std::to_string(step);
        auto old = m.insert(k, v);
        auto it = model.find(k);
        ASSERT_EQ(old.has_value(), it != model.end());
        if (old) {
          EXPECT_EQ(*old, it->second);
        }
        model[k] = v;
        break;
      }
      case 2: {
        bool replaced = m.set(k, "s" + std::to_string(step));
        EXPECT_EQ(replaced, model.count(k) == 1);
        model[k] = "s" + std::to_string(step);
        break;
      }
      case 3:
      case 4: {
        auto it = model.find(k);
        std::optional<std::string> old;
        // Both ways of removing share the checks below. erase reports only whether the key was
        // there, so the old value is then read from the model.
        if (rng() % 2)
          old = m.take(k);
        else if (m.erase(k))
          old = it->second;
        ASSERT_EQ(old.has_value(), it != model.end());
        if (old) {
          EXPECT_EQ(*old, it->second);
          model.erase(it);
        }
        break;
      }
      case 5: {
        // The node may be shared with other versions at this point, so the write through this
        // pointer must reach version i alone.
        std::string* v = m.get_mut(k);
        ASSERT_EQ(v != nullptr, model.count(k) == 1);
        if (v) {
          *v += "+";
          model[k] += "+";
        }
        break;
      }
      case 6: {
        std::string& v = m.get_or_insert_with(k, [] { return std::string("new"); });
        auto [it, fresh] = model.try_emplace(k, "new");
        EXPECT_EQ(v, it->second);
        v += "!";
        it->second += "!";
        break;
      }
      case 7: {
        // j may equal i, so assigning a map to itself is covered too, as is dropping whatever
        // version i held before.
        const size_t j = rng() % kVersions;  // clone version j over version i
        maps[i] = maps[j];
        models[i] = models[j];
        break;
      }
    }
    if (step % 5000 == 0)
      for (int v = 0; v < kVersions; ++v) expect_same(maps[v], models[v]);
  }
  for (int v = 0; v < kVersions; ++v) {
    expect_same(maps[v], models[v]);
    // Walks the whole key range, since iteration in expect_same exercises neither find nor its
    // null result for an absent key.
    for (uint32_t k = 0; k < 600; ++k) {
      const std::string* got = maps[v].find(k);
      auto it = models[v].find(k);
      ASSERT_EQ(got != nullptr, it != models[v].end());
      if (got) {
        EXPECT_EQ(*got, it->second);
      }
    }
  }
}

TEST(PersistentMap, StaysBalancedUnderSequentialAndRandomInsertsAndErases) {
  PersistentMap<uint64_t, uint64_t> m;
  // Ascending keys are the worst case for a tree that does not rebalance: it would become a chain
  // of 100000 nodes.
  for (uint64_t i = 0; i < 100000; ++i) m.set(i, i);
  EXPECT_TRUE(m.check_invariants());
  // log2(100000) is about 16.6, and 2.41 times that is about 40, so 42 leaves a little room.
  EXPECT_LE(m.height(), 42);  // 2.41 log2(n) bounds a weight-balanced tree
  for (uint64_t i = 0; i < 100000; i += 2) m.take(i);
  EXPECT_TRUE(m.check_invariants());
  EXPECT_EQ(m.size(), 50000u);
  std::mt19937_64 rng(3);
  for (int i = 0; i < 50000; ++i) {
    if (rng() % 2)
      m.set(rng() % 200000, 1);
    else
      m.erase(rng() % 200000);
  }
  EXPECT_TRUE(m.check_invariants());
}

TEST(PersistentMap, CloneIsIndependentAndSharesUntilChanged) {
  Map a;
  for (uint32_t i = 0; i < 100; ++i) a.set(i, std::to_string(i));
  Map b = a;
  EXPECT_TRUE(b.shares_root_with(a));
  // Replacing, removing and changing in place are three separate ways to write; each has to leave
  // the version in a untouched.
  b.set(5, "five");
  EXPECT_EQ(b.take(7), "7");
  *b.get_mut(9) = "nine";
  EXPECT_FALSE(b.shares_root_with(a));
  EXPECT_EQ(*a.find(5), "5");
  EXPECT_EQ(*a.find(7), "7");
  EXPECT_EQ(*a.find(9), "9");
  EXPECT_EQ(*b.find(5), "five");
  EXPECT_EQ(b.find(7), nullptr);
  EXPECT_EQ(*b.find(9), "nine");
  EXPECT_EQ(a.size(), 100u);
  EXPECT_EQ(b.size(), 99u);
}

TEST(PersistentMap, PathCopyingNeverCopiesValues) {
  PersistentMap<uint32_t, Counted> a;
  for (uint32_t i = 0; i < 1000; ++i) a.set(i, Counted("x"));
  Counted::copies = 0;
  PersistentMap<uint32_t, Counted> b = a;
  b.set(5000, Counted("new"));  // copies a whole path of nodes
  b.erase(10);
  b.erase(500);
  b.set(11, Counted("replaced"));
  EXPECT_EQ(Counted::copies, 0);
  b.get_mut(12)->text = "changed";  // shared with a: copied once
  EXPECT_EQ(Counted::copies, 1);
  b.get_mut(12)->text = "again";  // now b's own: changed in place
  EXPECT_EQ(Counted::copies, 1);
  EXPECT_EQ(a.find(12)->text, "x");
  EXPECT_EQ(b.find(12)->text, "again");
  // Taking an old value out copies it only while another version shares it.
  auto old = b.take(12);
  // The entry for 12 already belongs to b alone, so its text is moved out. Key 13 below is still
  // shared with a, which must keep its value, so taking it costs one copy.
  EXPECT_EQ(Counted::copies, 1);
  EXPECT_EQ(old->text, "again");
  auto shared = b.take(13);
  EXPECT_EQ(Counted::copies, 2);
  EXPECT_EQ(shared->text, "x");
  EXPECT_EQ(a.find(13)->text, "x");
}

TEST(PersistentMap, OrderedReads) {
  PersistentMap<uint32_t, uint32_t> m;
  EXPECT_EQ(m.first_key(), nullptr);
  EXPECT_EQ(m.last_key(), nullptr);
  EXPECT_EQ(m.begin(), m.end());
  for (uint32_t k : {50u, 10u, 40u, 20u, 30u}) m.set(k, k * 2);
  EXPECT_EQ(*m.first_key(), 10u);
  EXPECT_EQ(*m.last_key(), 50u);
  // The bound is inclusive: 25 falls between keys and gives 30, 30 gives itself, and 51 is past
  // the last key.
  EXPECT_EQ(m.lower_bound(25).key(), 30u);
  EXPECT_EQ(m.lower_bound(30).key(), 30u);
  EXPECT_EQ(m.lower_bound(51), m.end());
  std::vector<uint32_t> keys;
  for (auto it = m.lower_bound(15); it != m.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<uint32_t>{20, 30, 40, 50}));
}

TEST(PersistentMap, FromSortedBuildsABalancedMapAndRefusesDisorder) {
  std::vector<std::pair<uint32_t, std::string>> e;
  for (uint32_t i = 0; i < 1000; ++i) e.emplace_back(i * 3, std::to_string(i));
  auto m = PersistentMap<uint32_t, std::string>::from_sorted(e);
  EXPECT_TRUE(m.check_invariants());
  EXPECT_EQ(m.size(), 1000u);
  EXPECT_EQ(*m.find(300), "100");
  // Ten levels is the least possible for 1000 entries: nine levels hold at most 511 and ten hold
  // 1023.
  EXPECT_EQ(m.height(), 10);

  // Equal neighbours are refused like descending ones, so keys must be strictly ascending.
  std::vector<std::pair<uint32_t, std::string>> dup{{1, "a"}, {1, "b"}};
  using StrMap = PersistentMap<uint32_t, std::string>;
  EXPECT_THROW(StrMap::from_sorted(dup), InternalFault);
  std::vector<std::pair<uint32_t, std::string>> down{{2, "a"}, {1, "b"}};
  EXPECT_THROW(StrMap::from_sorted(down), InternalFault);
}

TEST(PersistentMap, GetOrInsertGivesTheStoredValue) {
  PersistentMap<std::string, uint64_t> m;  // inline values
  for (int i = 0; i < 100; ++i) m.set("k" + std::to_string(i), i);
  uint64_t& v = m.get_or_insert_with("k500", [] { return uint64_t{7}; });
  EXPECT_EQ(v, 7u);
  v = 8;
  EXPECT_EQ(*m.find("k500"), 8u);
  // The key exists with value 3, so the 0 offered by the callback is not used.
  EXPECT_EQ(m.get_or_insert_with("k3", [] { return uint64_t{0}; }), 3u);
  EXPECT_TRUE(m.check_invariants());
}

}  // namespace
}  // namespace qvl::smt
