// The light client reads a contract's leaf back exactly as the ledger writes
// it, refuses a leaf of any other length, and proves a contract open or
// settled against the root of a real state.
#include <gtest/gtest.h>

#include "crypto/sha256.h"
#include "light/proofs.h"
#include "smt/tree_tags.h"
#include "state/asset.h"
#include "state/state.h"

namespace qvl::light {
namespace {

Htlc sample() {
  Htlc h;
  h.sender.bytes[0] = 1;
  h.sender.bytes[32] = 7;
  h.recipient.bytes[0] = 2;
  h.recipient.bytes[32] = 9;
  h.amount = UINT64_MAX - 1;
  h.hash_sha256 = crypto::sha256(as_bytes(std::string_view("secret")));
  h.timeout_ms = 1'700'000'600'000;
  h.created_ms = 1'700'000'000'000;
  h.created_height = 42;
  return h;
}

TEST(HtlcLeaf, ReadsBackWhatTheLedgerWrites) {
  const Htlc h = sample();
  auto back = HtlcState::decode(h.leaf_bytes());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->sender, h.sender);
  EXPECT_EQ(back->recipient, h.recipient);
  EXPECT_EQ(back->amount, h.amount);
  EXPECT_EQ(back->hash_sha256, h.hash_sha256);
  EXPECT_EQ(back->timeout_ms, h.timeout_ms);
  EXPECT_EQ(back->created_ms, h.created_ms);
  EXPECT_EQ(back->created_height, h.created_height);
  // Every integer exactly, the amount above 2^53 too.
  EXPECT_NE(json::to_text(*back).find("\"amount\":18446744073709551614,"), std::string::npos);
}

TEST(HtlcLeaf, RefusesEveryOtherLength) {
  Bytes leaf = sample().leaf_bytes();
  ASSERT_EQ(leaf.size(), Htlc::kLeafBytes);
  Bytes longer = leaf;
  longer.push_back(0);
  EXPECT_EQ(HtlcState::decode(longer).error().message(), "trailing bytes in encoding");
  for (size_t n : {size_t{0}, size_t{33}, leaf.size() - 1}) {
    EXPECT_EQ(HtlcState::decode(ByteView(leaf.data(), n)).error().message(), "encoding ends early") << n;
  }
}

// A proof made by the ledger's own state: the open contract present, an id
// never used absent, a proof of another tree refused.
TEST(HtlcLeaf, ProofsOfARealState) {
  State s;
  const Htlc h = sample();
  s.content.htlcs.insert(5, h);
  s.content.last_htlc_id = 5;
  const Hash root = s.root();
  auto open = verify_htlc_proof(root, 5, s.prove_htlc(5));
  ASSERT_TRUE(open.ok()) << open.error().message();
  ASSERT_TRUE(open->has_value());
  EXPECT_EQ((*open)->amount, h.amount);
  auto absent = verify_htlc_proof(root, 6, s.prove_htlc(6));
  ASSERT_TRUE(absent.ok()) << absent.error().message();
  EXPECT_FALSE(absent->has_value());
  EXPECT_EQ(verify_htlc_proof(root, 5, s.prove_account(h.sender)).error().message(), "wrong kind of proof");
  EXPECT_EQ(verify_htlc_proof(root, 6, s.prove_htlc(5)).error().message(), "the proof is for another key");
  Hash other = root;
  other[3] ^= 1;
  EXPECT_FALSE(verify_htlc_proof(other, 5, s.prove_htlc(5)).ok());
}

}  // namespace
}  // namespace qvl::light
