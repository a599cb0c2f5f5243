/*
 * Checks the two byte forms of a vote and its JSON form. The sign bytes bind tag, chain, genesis,
 * type, height, round and block but leave out the validator and the signature, while the plain
 * encoding has no tag, chain or genesis and does carry those two. Lengths and layouts are compared
 * with hand-built hex, and one test signs with a real key to show which changes break
 * verification. The JSON tests share a fixture that holds one vote and its exact text, used for
 * writing, for reading other spellings and for refusals.
 */
#include "types/vote.h"

#include <gtest/gtest.h>

#include "consensus_fixtures.h"
#include "crypto/keypair.h"
#include "crypto/verify.h"
#include "json/json.h"
#include "util/hex.h"

namespace qvl::types {
namespace {

using namespace fixtures;

// The genesis and block hashes differ, so an encoding that mixed them up would not match the
// expected hex.
const Hash kVoteGenesis = hash_of(0x11);
const Hash kVoteBlock = hash_of(0xb1);

// The 58 are tag 8, chain length 4, genesis 32, type 1, height 8, round 4 and block flag 1, with n
// bytes of chain id on top. A block hash adds 32 to make 90.
TEST(VoteSignBytes, LengthIs58PlusNWithoutBlockAnd90PlusNWithOne) {
  for (std::string_view chain : {"", "quorveler-1", "qvl-tëst-τ"}) {
    const size_t n = chain.size();  // UTF-8 bytes, not characters
    for (VoteType t : {VoteType::Prevote, VoteType::Precommit}) {
      EXPECT_EQ(vote_sign_bytes(chain, kVoteGenesis, t, 7, 3, std::nullopt).size(), 58 + n) << chain;
      EXPECT_EQ(vote_sign_bytes(chain, kVoteGenesis, t, 7, 3, kVoteBlock).size(), 90 + n) << chain;
    }
  }
  EXPECT_EQ(std::string_view("qvl-tëst-τ").size(), 12u);
}

TEST(VoteSignBytes, LayoutOfAPrevoteAtHeightOneRoundZero) {
  const Bytes none = vote_sign_bytes("quorveler-1", kVoteGenesis, VoteType::Prevote, 1, 0, std::nullopt);
  EXPECT_EQ(hex::encode(none), hex::encode(as_bytes("QVL-VOTE")) + "0000000b" +
                                   hex::encode(as_bytes("quorveler-1")) + hex::encode(kVoteGenesis) +
                                   "01"
                                   "0000000000000001"
                                   "00000000"
                                   "00");
  const Bytes with = vote_sign_bytes("quorveler-1", kVoteGenesis, VoteType::Prevote, 1, 0, kVoteBlock);
  // Both forms agree up to the flag, the last byte of the one without a block. With the 11-byte
  // chain id that form has 69 bytes, so the comparison starts at byte 68, or hex digit 136.
  EXPECT_EQ(hex::encode(with).substr(2 * (none.size() - 1)), "01" + hex::encode(kVoteBlock));
  // The precommit code byte is 2, although it is the second of two values.
  const Bytes pc = vote_sign_bytes("quorveler-1", kVoteGenesis, VoteType::Precommit, 1, 0, std::nullopt);
  // Behind the type byte come height 8, round 4 and flag 1, 13 bytes in all, so it sits 14 from
  // the end: index 55 of 69.
  EXPECT_EQ(pc[none.size() - 14], 2);
}

TEST(VoteSignBytes, BindChainAndGenesisButNotTheValidator) {
  const Vote a = vote(VoteType::Precommit, 9, 2, kVoteBlock, addr(1, 1), bytes_of(4, 1));
  Vote b = a;
  b.validator = addr(2, 7);
  b.sig = bytes_of(9, 3);
  EXPECT_EQ(a.sign_bytes("c", kVoteGenesis), b.sign_bytes("c", kVoteGenesis));
  EXPECT_NE(a.sign_bytes("c", kVoteGenesis), a.sign_bytes("d", kVoteGenesis));
  EXPECT_NE(a.sign_bytes("c", kVoteGenesis), a.sign_bytes("c", hash_of(0x12)));
  Enc ea, eb;
  // The full encoding includes validator and signature, so two votes with equal sign bytes still
  // encode differently.
  EXPECT_NE(a.enc(ea).view(), b.enc(eb).view());
}

TEST(VoteSignBytes, ASignatureVerifiesOnlyForItsChainAndFields) {
  auto key = KeyPair::generate(Alg::MlDsa44);
  ASSERT_TRUE(key.ok());
  // The vote is built with an empty signature, signed, and then given the result. This order works
  // because the signature is not part of the sign bytes.
  Vote v = vote(VoteType::Precommit, 9, 2, kVoteBlock, key->address(), {});
  auto sig = key->sign(v.sign_bytes("quorveler-1", kVoteGenesis));
  ASSERT_TRUE(sig.ok());
  v.sig = *sig;
  // Rebuilds the sign bytes from the vote it is given, so a copy with a changed field is checked
  // against the signature made for the old fields.
  const auto verifies = [&](const Vote& x, std::string_view chain, const Hash& genesis) {
    return crypto::verify(key->alg, key->public_key, x.sign_bytes(chain, genesis), x.sig);
  };
  EXPECT_TRUE(verifies(v, "quorveler-1", kVoteGenesis));
  EXPECT_FALSE(verifies(v, "quorveler-2", kVoteGenesis));
  EXPECT_FALSE(verifies(v, "quorveler-1", hash_of(0x12)));
  Vote other = v;
  other.round = 3;
  EXPECT_FALSE(verifies(other, "quorveler-1", kVoteGenesis));
  other = v;
  // Without its block hash the vote encodes flag 00 in place of 01 and the hash, so a signature
  // for a block cannot serve as one for no block.
  other.block_hash.reset();
  EXPECT_FALSE(verifies(other, "quorveler-1", kVoteGenesis));
  other = v;
  other.vtype = VoteType::Prevote;
  EXPECT_FALSE(verifies(other, "quorveler-1", kVoteGenesis));
  // The validator is not signed: only the verifying key binds it.
  other = v;
  // Code that accepts a vote therefore has to pick the key from the validator address itself; a
  // matching signature says nothing about that field.
  other.validator = addr(2, 9);
  EXPECT_TRUE(verifies(other, "quorveler-1", kVoteGenesis));
}

// The 51 are type 1, height 8, round 4, block flag 1, validator address 33 and signature length 4.
// A block hash adds 32, giving 83, and s is the signature itself.
TEST(VoteEnc, LengthIs51PlusSOr83PlusSAndCarriesNoTag) {
  for (size_t s : {size_t{0}, size_t{1}, size_t{2420}, size_t{7856}}) {
    Enc e1, e2;
    EXPECT_EQ(vote(VoteType::Prevote, 1, 0, std::nullopt, addr(1, 1), bytes_of(s, 0)).enc(e1).size(), 51 + s);
    EXPECT_EQ(vote(VoteType::Precommit, 1, 0, kVoteBlock, addr(1, 1), bytes_of(s, 0)).enc(e2).size(), 83 + s);
  }
  Enc e;
  // An empty signature still leaves its four zero length bytes at the end.
  const Bytes b = vote(VoteType::Precommit, 5, 1, std::nullopt, addr(16, 0xaa), {}).enc(e).finish();
  EXPECT_EQ(hex::encode(b),
            "02"
            "0000000000000005"
            "00000001"
            "00" +
                addr(16, 0xaa).to_hex() + "00000000");
}

// JSON uses the lower-case names and refuses "Prevote", which is the spelling fmt prints. Changing
// one set of names must leave the other alone.
TEST(VoteType, JsonNamesDebugTextAndOrder) {
  EXPECT_EQ(json::to_text(VoteType::Prevote), "\"prevote\"");
  EXPECT_EQ(json::to_text(VoteType::Precommit), "\"precommit\"");
  EXPECT_EQ(read_ok<VoteType>(R"({"precommit":null})"), VoteType::Precommit);
  EXPECT_EQ(read_message<VoteType>("\"Prevote\""),
            "unknown variant `Prevote`, expected `prevote` or `precommit`");
  EXPECT_NE(read_message<VoteType>("0"), "ok");
  EXPECT_EQ(fmt::format("{}/{}", VoteType::Prevote, VoteType::Precommit), "Prevote/Precommit");
  EXPECT_LT(VoteType::Prevote, VoteType::Precommit);
}

// Holds one vote and the exact text it is written as; the two have to be edited together, since
// the tests compare them in both directions.
class VoteJson : public ::testing::Test {
 protected:
  const Vote v = vote(VoteType::Precommit, 5, 1, std::nullopt, addr(1, 0x3c), {0xde, 0xad});
  const std::string text = R"({"vtype":"precommit","height":5,"round":1,"block_hash":null,"validator":")" +
                           addr(1, 0x3c).to_hex() + R"(","sig":"dead"})";
};

TEST_F(VoteJson, WritesEveryMemberInOrderWithNullForNoBlock) {
  EXPECT_EQ(json::to_text(v), text);
  EXPECT_EQ(read_ok<Vote>(text), v);
  Vote empty_sig = v;
  empty_sig.sig.clear();
  // This vote has the opposite mix from the fixture's, a block hash but no signature, so both
  // optional-looking members are seen empty and filled.
  empty_sig.block_hash = kVoteBlock;
  EXPECT_EQ(read_ok<Vote>(json::to_text(empty_sig)), empty_sig);
  EXPECT_NE(json::to_text(empty_sig).find(R"("sig":"")"), std::string::npos);
  // A generic value prints its members by name.
  EXPECT_EQ(json::write_sorted(json::to_value(v)),
            R"({"block_hash":null,"height":5,"round":1,"sig":"dead","validator":")" + addr(1, 0x3c).to_hex() +
                R"(","vtype":"precommit"})");
}

TEST_F(VoteJson, OtherAcceptedSpellings) {
  const std::string a = addr(1, 0x3c).to_hex();
  // In turn: an array in member order; reversed members with upper-case hex, a 0x prefix and a
  // trailing space; an unknown member beside a type written as an object.
  for (
      const std::string& s : {
          R"(["precommit",5,1,null,")" + a + R"(","dead"])",
          R"({"sig":"DEAD","validator":"0x)" + a +
              R"( ","block_hash":null,"round":1,"height":5,"vtype":"precommit"})",
          R"({"note":{"x":[1,2]},"vtype":{"precommit":null},"height":5,"round":1,"block_hash":null,"validator":")" +
              a + R"(","sig":"dead"})",
      }) {
    EXPECT_EQ(read_ok<Vote>(s), v) << s;
    // The same text also goes through a parsed value, so all three ways of reading must accept the
    // same spellings.
    auto value = json::parse(s);
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(*json::from_value<Vote>(*value), v) << s;
    EXPECT_EQ(*json::from_buffered<Vote>(*value), v) << s;
  }
}

TEST_F(VoteJson, Refusals) {
  const std::string a = addr(1, 0x3c).to_hex();
  struct Case {
    std::string json, message;
  };
  // A vote for no block has to say null: leaving block_hash out is an error. The round 4294967296
  // is one above the u32 maximum, and 62 hex digits make 31 bytes, one short of a hash.
  const Case cases[] = {
      {R"({"vtype":"precommit","height":5,"round":1,"validator":")" + a + R"(","sig":""})",
       "missing field `block_hash`"},
      {R"({"vtype":"precommit","height":5,"height":5,"round":1,"block_hash":null,"validator":")" + a +
           R"(","sig":""})",
       "duplicate field `height`"},
      {R"(["precommit",5,1,null,")" + a + R"("])", "invalid length 5, expected struct Vote with 6 elements"},
      {R"(["precommit",5,1,null,")" + a + R"(","",7])", "invalid length 7, expected 6 elements in sequence"},
      {"\"vote\"", "invalid type: string \"vote\", expected struct Vote"},
      {R"({"vtype":"precommit","height":5,"round":4294967296,"block_hash":null,"validator":")" + a +
           R"(","sig":""})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"vtype":"precommit","height":5,"round":1,"block_hash":")" + std::string(62, 'a') +
           R"(","validator":")" + a + R"(","sig":""})",
       "expected 32 bytes"},
      {R"({"vtype":"precommit","height":5,"round":1,"block_hash":null,"validator":")" + a +
           R"(","sig":"abc"})",
       "Odd number of digits"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_message<Vote>(c.json), c.message) << c.json;
  // The largest height and round are still accepted, and the height comes back exact, which a
  // reader going through a double could not manage.
  EXPECT_EQ(read_ok<Vote>(R"({"vtype":"prevote","height":18446744073709551615,"round":4294967295,)"
                          R"("block_hash":null,"validator":")" +
                          a + R"(","sig":""})")
                .height,
            UINT64_MAX);
}

// At this level null stands for the whole vote being absent, unlike null inside a vote, which is a
// vote for no block.
TEST(OptionalVote, NullIsNoVote) {
  EXPECT_FALSE(read_ok<std::optional<Vote>>("null").has_value());
  EXPECT_EQ(json::to_text(std::optional<Vote>{}), "null");
}

}  // namespace
}  // namespace qvl::types
