/*
 * Builds sparse Merkle trees from small batches and checks their roots, shapes and proofs, along
 * with the hashing that turns a key into its path. Batches go through apply, which sorts them by
 * path and starts update at depth 0. The resulting root_hash is compared with a value folded by
 * hand from leaf_hash and mt_node, or with reference_root. An update returns a new root and leaves
 * the old one usable, so tests hold both and compare them. A null NodeRef stands for the empty
 * tree, whose root is the zero hash.
 */
#include "smt/tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "crypto/hash.h"
#include "reference.h"
#include "smt/smt_path.h"
#include "util/hex.h"

namespace qvl::smt {
namespace {

using test::path_with;
using test::reference_root;

// Only the low 16 bits of the number are hashed, high byte first: 999 gives the bytes 03 e7.
// Numbers 65536 apart would share a value hash.
Hash vh(int i) {
  const uint8_t b[2] = {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
  return crypto::sha3(b);
}

Item set(const Hash& p, const Hash& v) { return {p, v, true}; }
// The value hash stays zero here; the false flag is what makes the item a removal.
Item del(const Hash& p) { return {p, {}, false}; }

// Takes the batch by value so it can sort its own copy; update gets the items in ascending path
// order. Repeated paths are not merged, so a batch must name each path once.
NodeRef apply(NodeRef root, std::vector<Item> items) {
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.path < b.path; });
  return update(root, 0, items);
}

TEST(SmtPath, HashesTagLengthAndKey) {
  // "abc" in tree 12: the 11 tag bytes, 0x0C, 00 00 00 03, 61 62 63.
  const Bytes expect_input = [] {
    Bytes b(as_bytes("QVL-SMT-KEY").begin(), as_bytes("QVL-SMT-KEY").end());
    // The tree number, then the key length as four bytes with the highest first, then the three
    // letters.
    for (uint8_t x : {0x0c, 0x00, 0x00, 0x00, 0x03, 0x61, 0x62, 0x63}) b.push_back(x);
    return b;
  }();
  EXPECT_EQ(smt_path(12, as_bytes("abc")), crypto::sha3(expect_input));
  // The tree number is hashed too, so equal keys in two trees get different paths.
  EXPECT_NE(smt_path(12, as_bytes("abc")), smt_path(11, as_bytes("abc")));
  Bytes long_key(1000, 0x5a);  // past the stack buffer
  Bytes in(as_bytes("QVL-SMT-KEY").begin(), as_bytes("QVL-SMT-KEY").end());
  // The length 1000 is 0x03e8, written as 00 00 03 e8 after the tree number 4.
  for (uint8_t x : {0x04, 0x00, 0x00, 0x03, 0xe8}) in.push_back(x);
  in.insert(in.end(), long_key.begin(), long_key.end());
  EXPECT_EQ(smt_path(4, long_key), crypto::sha3(in));
}

TEST(SmtPath, BitsAreMostSignificantFirst) {
  Hash p{};
  p[0] = 0x80;
  // The lowest bit of the last byte is bit 31 * 8 + 7 = 255, the deepest one a path has.
  p[31] = 0x01;
  EXPECT_TRUE(path_bit(p, 0));
  EXPECT_FALSE(path_bit(p, 1));
  EXPECT_FALSE(path_bit(p, 254));
  EXPECT_TRUE(path_bit(p, 255));
}

TEST(SmtTree, EmptyTree) {
  NodeRef empty;
  EXPECT_EQ(root_hash(empty), Hash{});
  SmtProof p = prove(empty, path_with(false, {}));
  EXPECT_TRUE(p.siblings.empty());
  EXPECT_FALSE(p.leaf);
  // Deleting from an empty tree keeps it empty.
  EXPECT_FALSE(apply(empty, {del(path_with(true, {}))}));
}

TEST(SmtTree, OneKeyIsItsLeafWhateverItsPath) {
  for (const Hash& p : {path_with(false, {}), path_with(true, {}), smt_path(4, as_bytes("x"))}) {
    NodeRef t = apply({}, {set(p, vh(1))});
    ASSERT_TRUE(t && t->leaf);
    EXPECT_EQ(root_hash(t), leaf_hash(p, vh(1)));
    SmtProof own = prove(t, p);
    EXPECT_TRUE(own.siblings.empty());
    EXPECT_EQ(own.leaf, (SmtLeaf{p, vh(1)}));
    // An absent key's proof carries the other key's leaf and no siblings.
    Hash other = p;
    // Flips bit 255 alone, so the two paths agree on their first 255 bits and the lone leaf still
    // sits at the root.
    other[31] ^= 1;
    SmtProof absent = prove(t, other);
    EXPECT_TRUE(absent.siblings.empty());
    EXPECT_EQ(absent.leaf, (SmtLeaf{p, vh(1)}));
    EXPECT_TRUE(absent.verify_path(root_hash(t), other, std::nullopt).ok());
  }
}

// Two paths that first differ in bit k lie under k one-child branches and a
// branch at depth k; either proof has k + 1 siblings, the first k zero.
TEST(SmtTree, KeysSharingAPrefixHangBelowAChainOfBranches) {
  // Depths 7 and 8 lie on either side of a byte boundary; 254 and 255 are the last two bits.
  for (unsigned k : {0u, 1u, 7u, 8u, 100u, 254u, 255u}) {
    // Clearing bit k of an all-zero path changes nothing, so a is the zero path and b has bit k
    // alone set.
    const Hash a = path_with(false, {{k, false}});
    const Hash b = path_with(false, {{k, true}});
    NodeRef t = apply({}, {set(a, vh(1)), set(b, vh(2))});
    Hash expect = crypto::mt_node(leaf_hash(a, vh(1)), leaf_hash(b, vh(2)));
    // Wraps the pair from depth k - 1 up to the root. The test comes before the decrement, so k =
    // 0 runs no step and the unsigned counter never wraps inside the body.
    for (unsigned d = k; d-- > 0;) expect = crypto::mt_node(expect, Hash{});  // bit d is 0 on both paths
    EXPECT_EQ(root_hash(t), expect) << k;
    EXPECT_EQ(root_hash(t), reference_root(test::Leaves{{a, vh(1)}, {b, vh(2)}}));
    for (const auto& [p, v, other] : {std::tuple{a, vh(1), b}, std::tuple{b, vh(2), a}}) {
      SmtProof pr = prove(t, p);
      ASSERT_EQ(pr.siblings.size(), k + 1) << k;
      for (unsigned i = 0; i < k; ++i) EXPECT_EQ(pr.siblings[i], Hash{});
      EXPECT_EQ(pr.siblings[k], leaf_hash(other, other == a ? vh(1) : vh(2)));
      EXPECT_TRUE(pr.verify_path(root_hash(t), p, v).ok()) << k;
    }
    // Removing one of the two leaves leaves the other in the root's place.
    NodeRef one = apply(t, {del(b)});
    // The whole chain of branches has to collapse, or the root would differ from that of a tree
    // built with a alone.
    ASSERT_TRUE(one && one->leaf);
    EXPECT_EQ(root_hash(one), leaf_hash(a, vh(1)));
  }
}

TEST(SmtTree, AbsenceProofEndingInAnEmptyChild) {
  // a = 00.., b = 01..; c = 1.. lies beside the branch holding both.
  const Hash a = path_with(false, {});
  const Hash b = path_with(false, {{1, true}});
  NodeRef t = apply({}, {set(a, vh(1)), set(b, vh(2))});
  const Hash c = path_with(true, {});
  SmtProof pr = prove(t, c);
  ASSERT_EQ(pr.siblings.size(), 1u);
  EXPECT_NE(pr.siblings[0], Hash{});  // the hash of the branch over a and b
  EXPECT_FALSE(pr.leaf);
  EXPECT_TRUE(pr.verify_path(root_hash(t), c, std::nullopt).ok());
  // The proof that c is absent must not also pass as a proof that c holds a value.
  EXPECT_FALSE(pr.verify_path(root_hash(t), c, vh(3)).ok());
}

TEST(SmtTree, DeletingAbsentKeysLeavesTheRoot) {
  std::vector<Hash> paths;
  for (int i = 0; i < 50; ++i) paths.push_back(smt_path(6, as_bytes(std::to_string(i))));
  // Covers an empty tree, a root that is a leaf, and a root that is a branch.
  for (size_t n : {size_t{0}, size_t{1}, size_t{50}}) {
    std::vector<Item> items;
    for (size_t i = 0; i < n; ++i) items.push_back(set(paths[i], vh(static_cast<int>(i))));
    NodeRef t = apply({}, items);
    const Hash before = root_hash(t);
    std::vector<Item> dels;
    for (int i = 0; i < 20; ++i) dels.push_back(del(smt_path(6, as_bytes("absent" + std::to_string(i)))));
    EXPECT_EQ(root_hash(apply(t, dels)), before) << n;
    EXPECT_EQ(root_hash(apply(t, {dels[0]})), before) << n;
  }
}

TEST(SmtTree, ReplacingAValueChangesOnlyItsPath) {
  std::vector<Item> items;
  for (int i = 0; i < 64; ++i) items.push_back(set(smt_path(4, as_bytes(std::to_string(i))), vh(i)));
  NodeRef t = apply({}, items);
  const Hash p = items[10].path;
  NodeRef t2 = apply(t, {set(p, vh(999))});
  EXPECT_NE(root_hash(t2), root_hash(t));
  // The siblings hash only subtrees that do not contain p, so a new value at p leaves them equal.
  EXPECT_EQ(prove(t2, p).siblings, prove(t, p).siblings);
  // The root's child off the path is the very same node.
  const BranchNode& r1 = as_branch(*t);
  const BranchNode& r2 = as_branch(*t2);
  // When bit 0 is set p lies on the right, so the left child is the one shared by both trees.
  if (path_bit(p, 0))
    EXPECT_EQ(r1.left.get(), r2.left.get());
  else
    EXPECT_EQ(r1.right.get(), r2.right.get());
  // The old tree is untouched.
  EXPECT_EQ(prove(t, p).leaf->value_hash, vh(10));
}

TEST(SmtTree, OrderAndBatchingDoNotMatter) {
  // The fixed seed makes the shuffles and batch sizes repeat from run to run.
  std::mt19937_64 rng(11);
  std::vector<Item> items;
  std::map<Hash, Hash> model;
  for (int i = 0; i < 300; ++i) {
    Hash p = smt_path(5, as_bytes(std::to_string(i)));
    items.push_back(set(p, vh(i)));
    model[p] = vh(i);
  }
  const Hash expect = reference_root(model);
  EXPECT_EQ(root_hash(apply({}, items)), expect);
  for (int round = 0; round < 10; ++round) {
    std::shuffle(items.begin(), items.end(), rng);
    NodeRef t;
    size_t at = 0;
    while (at < items.size()) {
      size_t n = 1 + rng() % 40;
      // Sizes run from 1 to 40; the last batch is cut to what remains.
      n = std::min(n, items.size() - at);
      t = apply(t, std::vector<Item>(items.begin() + at, items.begin() + at + n));
      at += n;
    }
    EXPECT_EQ(root_hash(t), expect);
    // Deleting everything again, in other batches, gives the empty tree.
    std::shuffle(items.begin(), items.end(), rng);
    // 300 keys in steps of 7 give 42 full batches and a last one of 6.
    for (size_t i = 0; i < items.size(); i += 7) {
      std::vector<Item> batch;
      for (size_t j = i; j < std::min(i + 7, items.size()); ++j) batch.push_back(del(items[j].path));
      t = apply(t, batch);
    }
    EXPECT_FALSE(t);
    EXPECT_EQ(root_hash(t), Hash{});
  }
}

TEST(SmtTree, BrokenBatchesFaultInsteadOfRunningPastTheLastBit) {
  const Hash p = path_with(false, {});
  // The same path twice in one batch would descend past bit 255.
  std::vector<Item> twice{set(p, vh(1)), set(p, vh(2))};
  // Calls update directly: first on an empty tree, then below on one that already holds a leaf at
  // p.
  EXPECT_THROW(update({}, 0, twice), InternalFault);
  NodeRef t = apply({}, {set(p, vh(1))});
  EXPECT_THROW(update(t, 0, twice), InternalFault);
  // A path has 256 bits, so a start depth of 257 is out of range even for a single valid item.
  EXPECT_THROW(update(t, 257, std::vector<Item>{set(p, vh(1))}), InternalFault);
}

}  // namespace
}  // namespace qvl::smt
