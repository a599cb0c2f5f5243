#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "crypto/keccak.h"
#include "crypto/merkle.h"
#include "crypto/sha256.h"
#include "util/hex.h"

namespace qvl::crypto {
namespace {

std::string hx(const Hash& h) { return hex::encode(h); }

TEST(Hash, StandardExamples) {
  EXPECT_EQ(hx(sha3({})), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  EXPECT_EQ(hx(sha3(as_bytes("abc"))), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  EXPECT_EQ(hx(sha256(as_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hx(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(MerkleRoots, EmptyAndSingleLeaf) {
  EXPECT_EQ(hx(list_root({})), "bebd396a5d4daae5187162ee4148d12e5fdf2cd22a94ebf5dd7f8af3cea95392");
  Hash leaf = sha3(as_bytes("x"));
  uint8_t buf[33] = {0};
  std::copy(leaf.begin(), leaf.end(), buf + 1);
  EXPECT_EQ(mth(std::span(&leaf, 1)), sha3(buf));
  EXPECT_NE(mth(std::span(&leaf, 1)), leaf);
}

}  // namespace
}  // namespace qvl::crypto
