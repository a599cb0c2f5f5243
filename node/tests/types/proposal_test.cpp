/*
 * Pins the bytes a proposer signs and the JSON form of a proposal. The sign bytes bind the chain,
 * genesis hash, height, round, pol_round and the block's header hash, leaving out the signature
 * and body. The tests check this first on the free function's layout, then through Proposal, then
 * with a real key. The JSON tests read the same proposal from text and from buffered content, and
 * fix the message of each refusal.
 */
#include "types/proposal.h"

#include <gtest/gtest.h>

#include "consensus_fixtures.h"
#include "crypto/keypair.h"
#include "crypto/verify.h"
#include "json/json.h"
#include "util/hex.h"

namespace qvl::types {
namespace {

using namespace fixtures;

const Hash kGenesis = hash_of(0x21);
const Hash kBlock = hash_of(0xb7);

// The signature is filler bytes, enough for layout and JSON; the test that verifies replaces it
// with a real one.
Proposal sample(int64_t pol_round) {
  Proposal p;
  p.height = 5;
  p.round = 3;
  p.pol_round = pol_round;
  p.block.header.chain_id = "quorveler-1";
  p.block.header.height = 5;
  p.block.header.proposer = addr(2, 0x10);
  p.sig = bytes_of(3309, 4);
  return p;
}

// The fixed part is an 8-byte tag, a 4-byte length, two 32-byte hashes, 8 bytes each for height
// and pol_round and 4 for the round: 96. The chain id adds its bytes, not its characters, so
// qvl-tëst-τ with 10 characters adds 12.
TEST(ProposalSignBytes, LengthIs96PlusN) {
  for (std::string_view chain : {"", "quorveler-1", "quorveler-testnet-7", "qvl-tëst-τ"})
    for (int64_t pol : {int64_t{-1}, int64_t{0}, INT64_MAX, INT64_MIN})
      EXPECT_EQ(proposal_sign_bytes(chain, kGenesis, UINT64_MAX, 7, pol, kBlock).size(), 96 + chain.size());
}

TEST(ProposalSignBytes, LayoutWithPolRoundMinusOneAndOne) {
  const std::string head = hex::encode(as_bytes("QVL-PROP")) + "0000000b" +
                           hex::encode(as_bytes("quorveler-1")) + hex::encode(kGenesis) +
                           "0000000000000005"
                           "00000003";
  // pol_round is written as 8 big-endian bytes in two's complement, so -1 becomes sixteen f digits
  // while 1 ends in 01.
  EXPECT_EQ(hex::encode(proposal_sign_bytes("quorveler-1", kGenesis, 5, 3, -1, kBlock)),
            head + "ffffffffffffffff" + hex::encode(kBlock));
  EXPECT_EQ(hex::encode(proposal_sign_bytes("quorveler-1", kGenesis, 5, 3, 1, kBlock)),
            head + "0000000000000001" + hex::encode(kBlock));
}

TEST(ProposalSignBytes, NameTheBlockByItsHeaderHash) {
  const Proposal p = sample(-1);
  EXPECT_EQ(p.sign_bytes("quorveler-1", kGenesis),
            proposal_sign_bytes("quorveler-1", kGenesis, 5, 3, -1, p.block.header.hash()));
  // The timestamp isn't signed directly; it reaches the sign bytes through the header hash.
  Proposal other = p;
  other.block.header.timestamp_ms += 1;
  EXPECT_NE(other.sign_bytes("quorveler-1", kGenesis), p.sign_bytes("quorveler-1", kGenesis));
  // The signature and the body do not enter; the header commits to the body.
  other = p;
  other.sig.clear();
  // Adding evidence doesn't recompute the header's evidence_root, so the header hash stays the
  // same. Matching the body to the header is a separate check that the signature can't replace.
  other.block.evidence.push_back({});
  EXPECT_EQ(other.sign_bytes("quorveler-1", kGenesis), p.sign_bytes("quorveler-1", kGenesis));
}

TEST(ProposalSignBytes, TheLeadersSignatureCoversTheBlockHeader) {
  auto key = KeyPair::generate(Alg::MlDsa44);
  ASSERT_TRUE(key.ok());
  Proposal p = sample(-1);
  // Signing before sig is set is fine, because the sign bytes don't depend on it.
  auto sig = key->sign(p.sign_bytes("quorveler-1", kGenesis));
  ASSERT_TRUE(sig.ok());
  p.sig = *sig;
  // The message is rebuilt from the proposal passed in, so a copy with a changed field is checked
  // against the signature made for the original.
  const auto verifies = [&](const Proposal& x) {
    return crypto::verify(key->alg, key->public_key, x.sign_bytes("quorveler-1", kGenesis), x.sig);
  };
  EXPECT_TRUE(verifies(p));
  Proposal other = p;
  other.block.header.state_root[0] ^= 1;
  EXPECT_FALSE(verifies(other));
  other = p;
  other.pol_round = 0;
  EXPECT_FALSE(verifies(other));
  // The same proposal and signature fail under another chain id, so a signature can't be carried
  // from one chain to another.
  EXPECT_FALSE(crypto::verify(key->alg, key->public_key, p.sign_bytes("quorveler-2", kGenesis), p.sig));
}

TEST(ProposalJson, WritesMembersInOrderAndReadsEveryAcceptedShape) {
  const Proposal p = sample(-1);
  const std::string block = json::to_text(p.block), sig = hex::encode(p.sig);
  // The expected text is assembled by hand around the block's own JSON, so only the five outer
  // members are pinned here.
  const std::string text =
      R"({"height":5,"round":3,"pol_round":-1,"block":)" + block + R"(,"sig":")" + sig + "\"}";
  EXPECT_EQ(json::to_text(p), text);
  // Proposals arrive inside peer messages: read from buffered content.
  for (const std::string& s :
       {text, "[5,3,-1," + block + ",\"" + sig + "\"]",
        R"({"sig":")" + sig + R"(","x":[],"block":)" + block + R"(,"pol_round":-1,"round":3,"height":5})"}) {
    // The three shapes are the object, the positional array, and an object with its members
    // reversed plus an unknown one.
    auto v = json::parse(s);
    ASSERT_TRUE(v.ok());
    auto r = json::from_buffered<Proposal>(*v);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, p);
    EXPECT_EQ(read_ok<Proposal>(s), p);
  }
  // The out-of-range rule for pol_round is the receiving node's, not the reader's.
  for (int64_t pol : {int64_t{-2}, int64_t{7}, INT64_MIN, INT64_MAX}) {
    // Values such as -2, or 7 with round 3, must survive the round trip unchanged.
    Proposal q = sample(pol);
    EXPECT_EQ(read_ok<Proposal>(json::to_text(q)).pol_round, pol);
  }
}

TEST(ProposalJson, Refusals) {
  const Proposal p = sample(-1);
  const std::string block = json::to_text(p.block);
  struct Case {
    std::string json, message;
  };
  // All five members are required, so an array of four is too short. A repeated height is reported
  // before the members still missing. 9223372036854775808 is 2^63, one above the largest i64.
  const Case cases[] = {
      {R"({"height":5,"round":3,"pol_round":-1,"block":)" + block + "}", "missing field `sig`"},
      {R"({"height":5,"height":5})", "duplicate field `height`"},
      {"[5,3,-1," + block + "]", "invalid length 4, expected struct Proposal with 5 elements"},
      {"[5,3,-1," + block + ",\"\",1]", "invalid length 6, expected 5 elements in sequence"},
      {"[\"5\",0,-1," + block + ",\"\"]", "invalid type: string \"5\", expected u64"},
      {"null", "invalid type: null, expected struct Proposal"},
      {"[5,3,9223372036854775808," + block + ",\"\"]",
       "invalid value: integer `9223372036854775808`, expected i64"},
  };
  // The failure text is cut to 80 characters because most cases embed a whole block.
  for (const auto& c : cases) EXPECT_EQ(read_message<Proposal>(c.json), c.message) << c.json.substr(0, 80);
}

}  // namespace
}  // namespace qvl::types
