/*
 * Shows that evidence hashes the same whichever of its two votes comes first, that the hash covers
 * both signatures, and how evidence reads and writes as JSON. The hash is compared with one built
 * here by hand: both votes are encoded, the smaller encoding goes first, and the tagged result is
 * hashed.
 */
#include "types/evidence.h"

#include <gtest/gtest.h>

#include "consensus_fixtures.h"
#include "crypto/hash.h"
#include "crypto/tags.h"
#include "json/json.h"

namespace qvl::types {
namespace {

using namespace fixtures;

Evidence evidence(Vote a, Vote b) { return {std::move(a), std::move(b)}; }

// The hash by its definition: tag, then both encodings length-prefixed in
// byte order.
Hash expected_hash(const Bytes& first, const Bytes& second) {
  // The encoder starts with the evidence tag. The caller must pass the encodings already in order,
  // since nothing is sorted here.
  Enc e(tags::kEvidence);
  e.bytes(first).bytes(second);
  return crypto::sha3(e.view());
}

// The vote's encoding without a tag, whose byte order decides which vote is hashed first.
Bytes enc(const Vote& v) {
  Enc e;
  return v.enc(e).finish();
}

// In each row a different field is the one that decides the order, so a comparison that skipped a
// field would give two hashes for one pair.
TEST(EvidenceHash, SameWithTheVotesExchangedWhateverDecidesTheOrder) {
  const Address val = addr(1, 0x42);
  struct Pair {
    const char* what;
    Vote a, b;
  };
  const Pair pairs[] = {
      {"block hash", vote(VoteType::Prevote, 10, 0, hash_of(1), val, bytes_of(2420, 1)),
       vote(VoteType::Prevote, 10, 0, hash_of(2), val, bytes_of(2420, 2))},
      {"no block against a block", vote(VoteType::Precommit, 10, 3, std::nullopt, val, bytes_of(8, 1)),
       vote(VoteType::Precommit, 10, 3, hash_of(9), val, bytes_of(8, 1))},
      {"type byte", vote(VoteType::Precommit, 1, 0, hash_of(1), val, {1}),
       vote(VoteType::Prevote, 1, 0, hash_of(1), val, {1})},
      {"validator bytes", vote(VoteType::Prevote, 1, 0, hash_of(1), addr(1, 0x50), {1}),
       vote(VoteType::Prevote, 1, 0, hash_of(1), addr(1, 0x40), {1})},
      // 0xffffff against 0xffff: the longer signature has the larger length
      // prefix, which decides before any signature byte.
      {"signature length", vote(VoteType::Prevote, 2, 0, hash_of(1), val, {0xff, 0xff, 0xff}),
       vote(VoteType::Prevote, 2, 0, hash_of(1), val, {0xff, 0xff})},
      {"identical", vote(VoteType::Prevote, 2, 0, hash_of(1), val, {7}),
       vote(VoteType::Prevote, 2, 0, hash_of(1), val, {7})},
  };
  for (const auto& p : pairs) {
    const Hash ab = evidence(p.a, p.b).hash(), ba = evidence(p.b, p.a).hash();
    EXPECT_EQ(ab, ba) << p.what;
    const Bytes ea = enc(p.a), eb = enc(p.b);
    // The order is worked out here independently of the code under test. For identical votes both
    // branches give the same input.
    EXPECT_EQ(ab, eb < ea ? expected_hash(eb, ea) : expected_hash(ea, eb)) << p.what;
  }
}

TEST(EvidenceHash, CoversBothSignatures) {
  const Vote a = vote(VoteType::Prevote, 3, 0, hash_of(1), addr(2, 1), bytes_of(3309, 0));
  const Vote b = vote(VoteType::Prevote, 3, 0, hash_of(2), addr(2, 1), bytes_of(3309, 5));
  Vote a2 = a, b2 = b;
  // Each copy differs in a single signature bit, one in the middle of the first vote's signature
  // and one in the last byte of the second's.
  a2.sig[100] ^= 1;
  b2.sig[3308] ^= 1;
  const Hash h = evidence(a, b).hash();
  EXPECT_NE(h, evidence(a2, b).hash());
  EXPECT_NE(h, evidence(a, b2).hash());
}

TEST(EvidenceJson, ObjectAndArrayFormsAndTheirRefusals) {
  // The second vote names no block and has an empty signature, so both of these forms are read
  // back as well.
  const Evidence e = evidence(vote(VoteType::Prevote, 3, 0, hash_of(1), addr(2, 1), {1, 2}),
                              vote(VoteType::Prevote, 3, 0, std::nullopt, addr(2, 1), {}));
  const std::string va = json::to_text(e.vote_a), vb = json::to_text(e.vote_b);
  EXPECT_EQ(json::to_text(e), R"({"vote_a":)" + va + R"(,"vote_b":)" + vb + "}");
  EXPECT_EQ(read_ok<Evidence>(json::to_text(e)), e);
  EXPECT_EQ(read_ok<Evidence>("[" + va + "," + vb + "]"), e);
  // Members may come in any order, and the unknown x is skipped.
  EXPECT_EQ(read_ok<Evidence>(R"({"vote_b":)" + vb + R"(,"x":null,"vote_a":)" + va + "}"), e);
  EXPECT_EQ(read_message<Evidence>("[" + va + "]"),
            "invalid length 1, expected struct Evidence with 2 elements");
  EXPECT_EQ(read_message<Evidence>("[" + va + "," + vb + "," + va + "]"),
            "invalid length 3, expected 2 elements in sequence");
  EXPECT_EQ(read_message<Evidence>(R"({"vote_a":)" + va + "}"), "missing field `vote_b`");
  EXPECT_EQ(read_message<Evidence>(R"({"vote_a":)" + va + R"(,"vote_a":)" + va + "}"),
            "duplicate field `vote_a`");
  EXPECT_EQ(read_message<Evidence>("7"), "invalid type: integer `7`, expected struct Evidence");
  // The list reader keeps equal items: the same evidence given twice reads as two.
  EXPECT_EQ(read_ok<std::vector<Evidence>>("[" + json::to_text(e) + "," + json::to_text(e) + "]").size(), 2u);
}

}  // namespace
}  // namespace qvl::types
