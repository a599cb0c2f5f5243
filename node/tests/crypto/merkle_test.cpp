// crypto::mth, crypto::mt_node and crypto::list_root: the tree shapes and
// the count binding. The roots for 0..33 leaves against the Python oracle
// are in node/tests/vectors/crypto.tsv (native and WebAssembly).
#include <gtest/gtest.h>

#include <vector>

#include "crypto/hash.h"
#include "crypto/merkle.h"
#include "util/hex.h"

namespace qvl::crypto {
namespace {

Hash leaf_hash(const Hash& x) {  // LH(x) = SHA3-256(0x00 || x)
  // One prefix byte and a 32-byte hash make 33.
  uint8_t buf[33] = {0x00};
  std::copy(x.begin(), x.end(), buf + 1);
  return sha3(buf);
}

std::vector<Hash> leaves(size_t n) {
  std::vector<Hash> out;
  // The values depend only on the index, so they are distinct and repeatable, and a shorter list
  // is a prefix of a longer one.
  for (size_t i = 0; i < n; ++i) out.push_back(sha3(as_bytes("leaf " + std::to_string(i))));
  return out;
}

TEST(Merkle, EmptyListAndSingleLeaf) {
  EXPECT_EQ(mth({}), sha3({}));
  EXPECT_EQ(hex::encode(list_root({})), "bebd396a5d4daae5187162ee4148d12e5fdf2cd22a94ebf5dd7f8af3cea95392");
  // The initialiser sets the tag and zeroes the other 40 bytes, which already encodes a count of 0
  // in bytes 1 to 8. The tree hash follows at offset 9.
  uint8_t root_input[41] = {0x02};  // 0x02, u64 0, SHA3-256("")
  Hash empty = sha3({});
  std::copy(empty.begin(), empty.end(), root_input + 9);
  EXPECT_EQ(list_root({}), sha3(root_input));

  auto one = leaves(1);
  EXPECT_EQ(mth(one), leaf_hash(one[0]));
  EXPECT_NE(mth(one), one[0]) << "a single leaf is hashed again, not passed through";
}

TEST(Merkle, NodeHashesPrefixOneThenBothChildren) {
  auto l = leaves(2);
  uint8_t buf[65] = {0x01};
  std::copy(l[0].begin(), l[0].end(), buf + 1);
  std::copy(l[1].begin(), l[1].end(), buf + 33);
  EXPECT_EQ(mt_node(l[0], l[1]), sha3(buf));
  EXPECT_NE(mt_node(l[0], l[1]), mt_node(l[1], l[0]));
}

TEST(Merkle, LeftSubtreeHoldsLargestPowerOfTwoBelowCount) {
  auto l = leaves(9);
  // The expected trees are built by hand from hashed leaves, while mth takes the raw ones and
  // hashes them itself.
  std::vector<Hash> lh;
  for (const Hash& x : l) lh.push_back(leaf_hash(x));
  const Hash n01 = mt_node(lh[0], lh[1]), n23 = mt_node(lh[2], lh[3]);
  const Hash n0123 = mt_node(n01, n23);
  const Hash n4567 = mt_node(mt_node(lh[4], lh[5]), mt_node(lh[6], lh[7]));
  // The split is strictly below the count: 8 leaves divide 4 + 4, 9 divide 8 + 1, and 7 divide 4 +
  // 3, with the 3 divided again as 2 + 1.
  struct Case {
    size_t n;
    Hash want;
  } cases[] = {
      {2, n01},
      {3, mt_node(n01, lh[2])},
      {4, n0123},
      {5, mt_node(n0123, lh[4])},
      {6, mt_node(n0123, mt_node(lh[4], lh[5]))},
      {7, mt_node(n0123, mt_node(mt_node(lh[4], lh[5]), lh[6]))},
      {8, mt_node(n0123, n4567)},
      {9, mt_node(mt_node(n0123, n4567), lh[8])},
  };
  for (const auto& c : cases) EXPECT_EQ(mth(std::span(l).first(c.n)), c.want) << c.n << " leaves";
}

TEST(Merkle, ListRootBindsTheCount) {
  for (size_t n : {1, 2, 3, 4, 7, 8}) {
    auto l = leaves(n);
    auto longer = l;
    longer.push_back(l.back());  // repeating the last leaf must not give the same root
    EXPECT_NE(list_root(l), list_root(longer)) << n;
    // The tree hash must differ even without the count. A tree that paired an odd last node with
    // itself would give 3 leaves and their 4-leaf extension the same hash.
    EXPECT_NE(mth(l), mth(longer)) << n;
    uint8_t buf[41] = {0x02};
    // The count is big-endian in bytes 1 to 8, so its lowest byte is buf[8]. One byte is enough
    // here, as n is at most 8.
    buf[8] = static_cast<uint8_t>(n);
    Hash m = mth(l);
    std::copy(m.begin(), m.end(), buf + 9);
    EXPECT_EQ(list_root(l), sha3(buf)) << n;
  }
}

}  // namespace
}  // namespace qvl::crypto
