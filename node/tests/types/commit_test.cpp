/*
 * Fixes the bytes that a commit's hash is made of and shows that a commit and its digest, which
 * holds a root in place of the signatures, hash alike. Most commits come from the fixture with
 * filler signatures; one test signs with a generated key to show which message a commit signature
 * covers. The JSON tests then fix the written text and the refusal messages of the commit, its
 * signature entries and its digest.
 */
#include "types/commit.h"

#include <gtest/gtest.h>

#include "consensus_fixtures.h"
#include "crypto/hash.h"
#include "crypto/keypair.h"
#include "crypto/merkle.h"
#include "crypto/verify.h"
#include "json/json.h"
#include "util/hex.h"

namespace qvl::types {
namespace {

using namespace fixtures;

// The sigs_root of a commit without signatures. The expected input of the empty commit below ends
// with it.
const std::string kEmptySignerListRoot = "bebd396a5d4daae5187162ee4148d12e5fdf2cd22a94ebf5dd7f8af3cea95392";

// The fixed 90 bytes are a 10-byte tag, 8 of height, 4 of round, 32 of block hash, 4 of signer
// count and 32 of signature root. Each signer adds a 33-byte address, so three signers give 189
// bytes.
TEST(CommitHash, InputIs90Plus33PerSigner) {
  for (size_t n : {0, 1, 3, 100}) {
    // The signatures are 16 bytes long here, and that length does not appear in the expected size:
    // they enter the input only through their root.
    const Commit c = commit(7, 1, n, 16);
    const Bytes in = c.hash_input();
    EXPECT_EQ(in.size(), 90 + 33 * n);
    EXPECT_EQ(c.hash(), crypto::sha3(in));
    // The digest alone rebuilds the same input, so its holder can compute the commit's hash
    // without the signatures.
    EXPECT_EQ(c.digest().hash_input(), in);
  }
  const Commit empty = commit(5, 0, 0);
  EXPECT_EQ(hex::encode(empty.digest().sigs_root), kEmptySignerListRoot);
  // Numbers are written with the high byte first: height 5 is 0000000000000005. With no signers
  // the count is zero and the root follows at once.
  EXPECT_EQ(hex::encode(empty.hash_input()), hex::encode(as_bytes("QVL-COMMIT")) +
                                                 "0000000000000005"
                                                 "00000000" +
                                                 hex::encode(empty.block_hash) + "00000000" +
                                                 kEmptySignerListRoot);
}

TEST(CommitDigest, SignersInOrderAndRootOverSignatureHashes) {
  Commit c = commit(8, 2, 3, 5);
  c.sigs[2].validator = c.sigs[0].validator;  // duplicates are kept
  // An empty signature still takes up a leaf, the hash of no bytes, so the leaves stay in step
  // with the signers.
  c.sigs[1].sig.clear();
  const CommitDigest d = c.digest();
  ASSERT_EQ(d.signers.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(d.signers[i], c.sigs[i].validator);
  // A leaf is the hash of one signature, whatever its length.
  const Hash leaves[] = {crypto::sha3(c.sigs[0].sig), crypto::sha3({}), crypto::sha3(c.sigs[2].sig)};
  EXPECT_EQ(d.sigs_root, crypto::list_root(leaves));
  EXPECT_EQ(d.height, 8u);
  EXPECT_EQ(d.round, 2u);
  EXPECT_EQ(d.block_hash, c.block_hash);
}

TEST(CommitHash, OrderAndEverySignatureByteAreIdentity) {
  const Commit c = commit(9, 0, 4, 3309);
  Commit swapped = c;
  // Signers and signatures move together, so both the signer list and the root change.
  std::swap(swapped.sigs[1], swapped.sigs[2]);
  EXPECT_NE(swapped.digest().signers, c.digest().signers);
  EXPECT_NE(swapped.digest().sigs_root, c.digest().sigs_root);
  EXPECT_NE(swapped.hash(), c.hash());
  Commit flipped = c;
  // Index 3308 is the last byte of a 3309-byte signature. The signers stay equal, so only the root
  // can carry this change into the hash.
  flipped.sigs[3].sig[3308] ^= 0x01;
  EXPECT_EQ(flipped.digest().signers, c.digest().signers);
  EXPECT_NE(flipped.digest().sigs_root, c.digest().sigs_root);
  EXPECT_NE(flipped.hash(), c.hash());
  Commit doubled = c;
  // A repeated entry is neither merged nor ignored: it makes a fifth signer and another hash.
  doubled.sigs.push_back(c.sigs[0]);
  EXPECT_EQ(doubled.digest().signers.size(), 5u);
  EXPECT_NE(doubled.hash(), c.hash());
}

TEST(CommitHash, FromADigestReadBackFromJsonEqualsTheCommits) {
  const Commit c = commit(11, 3, 5, 2420);
  const std::string text = json::to_text(c.digest());
  const CommitDigest back = read_ok<CommitDigest>(text);
  EXPECT_EQ(back, c.digest());
  EXPECT_EQ(back.hash(), c.hash());
  // Also through a generic value printed by member name.
  const CommitDigest sorted = read_ok<CommitDigest>(json::write_sorted(json::to_value(c.digest())));
  EXPECT_EQ(sorted.hash(), c.hash());
}

TEST(CommitSig, IsAPrecommitSignatureForTheCommittedBlock) {
  // The key is new on each run, so the test compares verification results and no fixed bytes.
  auto key = KeyPair::generate(Alg::MlDsa44);
  ASSERT_TRUE(key.ok());
  const Hash genesis = hash_of(0x33);
  Commit c;
  c.height = 4;
  c.round = 1;
  c.block_hash = hash_of(0x44);
  const Bytes msg =
      vote_sign_bytes("quorveler-1", genesis, VoteType::Precommit, c.height, c.round, c.block_hash);
  auto sig = key->sign(msg);
  ASSERT_TRUE(sig.ok());
  c.sigs.push_back({key->address(), *sig});
  // Rebuilds the signed message from the commit's own fields and varies only the vote type.
  const auto verifies = [&](VoteType t) {
    return crypto::verify(key->alg, key->public_key,
                          vote_sign_bytes("quorveler-1", genesis, t, c.height, c.round, c.block_hash),
                          c.sigs[0].sig);
  };
  EXPECT_TRUE(verifies(VoteType::Precommit));
  // The vote type is part of the signed bytes, so a prevote's signature cannot stand in for a
  // precommit's.
  EXPECT_FALSE(verifies(VoteType::Prevote));
}

TEST(CommitJson, WritersInDeclarationAndNameOrder) {
  // The fill counts up from zero, so the two-byte signature is written as 0001. The second entry
  // has an empty signature, written as an empty string.
  Commit c = commit(5, 0, 1, 2);
  c.sigs.push_back({addr(1, 9), {}});
  const std::string a0 = c.sigs[0].validator.to_hex(), a1 = addr(1, 9).to_hex(),
                    bh = hex::encode(c.block_hash);
  const std::string text = R"({"height":5,"round":0,"block_hash":")" + bh + R"(","sigs":[{"validator":")" +
                           a0 + R"(","sig":"0001"},{"validator":")" + a1 + R"(","sig":""}]})";
  EXPECT_EQ(json::to_text(c), text);
  EXPECT_EQ(read_ok<Commit>(text), c);
  // Sorting by name applies inside nested objects too, which puts sig before validator.
  EXPECT_EQ(json::write_sorted(json::to_value(c)),
            R"({"block_hash":")" + bh + R"(","height":5,"round":0,"sigs":[{"sig":"0001","validator":")" + a0 +
                R"("},{"sig":"","validator":")" + a1 + R"("}]})");
  const CommitDigest d = c.digest();
  // signers comes before sigs_root because n sorts before s at the fourth letter.
  EXPECT_EQ(json::write_sorted(json::to_value(d)),
            R"({"block_hash":")" + bh + R"(","height":5,"round":0,"signers":[")" + a0 + R"(",")" + a1 +
                R"("],"sigs_root":")" + hex::encode(d.sigs_root) + R"("})");
}

TEST(CommitJson, ArrayFormsAndRefusalsOfAllThreeRecords) {
  const std::string bh = std::string(64, 'a'), a = addr(1, 1).to_hex();
  // 64 hex digits make the 32 bytes of a block hash. An empty signature list is accepted by the
  // reader.
  const Commit c = read_ok<Commit>("[5,0,\"" + bh + "\",[]]");
  EXPECT_EQ(c.height, 5u);
  EXPECT_TRUE(c.sigs.empty());
  EXPECT_EQ(read_ok<CommitSig>("[\"" + a + "\",\"\"]").validator, addr(1, 1));
  EXPECT_EQ(read_ok<CommitDigest>("[1,2,\"" + bh + "\",[\"" + a + "\"],\"" + bh + "\"]").signers.size(), 1u);
  EXPECT_EQ(read_ok<Commit>(R"({"extra":[{}],"height":5,"round":0,"block_hash":")" + bh + R"(","sigs":[]})"),
            c);
  struct Case {
    std::string message, got;
  };
  // Too few elements are reported with the record's name, too many with the plain count.
  // 4294967296 is 2^32, one past the largest u32, and 1.0 is refused for a height although it is a
  // whole number.
  const Case cases[] = {
      {"invalid length 3, expected struct Commit with 4 elements",
       read_message<Commit>("[5,0,\"" + bh + "\"]")},
      {"invalid length 5, expected 4 elements in sequence",
       read_message<Commit>("[5,0,\"" + bh + "\",[],1]")},
      {"invalid length 1, expected struct CommitSig with 2 elements",
       read_message<CommitSig>("[\"" + a + "\"]")},
      {"invalid length 3, expected struct CommitDigest with 5 elements",
       read_message<CommitDigest>("[5,0,\"" + bh + "\"]")},
      {"invalid type: boolean `true`, expected struct Commit", read_message<Commit>("true")},
      {"invalid type: null, expected struct CommitSig", read_message<CommitSig>("null")},
      {"invalid type: string \"d\", expected struct CommitDigest", read_message<CommitDigest>("\"d\"")},
      {"missing field `sigs`",
       read_message<Commit>(R"({"height":5,"round":0,"block_hash":")" + bh + R"("})")},
      {"missing field `height`", read_message<CommitDigest>("{}")},
      {"duplicate field `sig`", read_message<CommitSig>(R"({"sig":"","validator":")" + a + R"(","sig":""})")},
      {"invalid value: integer `4294967296`, expected u32",
       read_message<Commit>(R"({"height":5,"round":4294967296,"block_hash":")" + bh + R"(","sigs":[]})")},
      {"invalid value: integer `-1`, expected u64",
       read_message<Commit>(R"({"height":-1,"round":0,"block_hash":")" + bh + R"(","sigs":[]})")},
      {"invalid type: floating point `1.0`, expected u64",
       read_message<Commit>(R"({"height":1.0,"round":0,"block_hash":")" + bh + R"(","sigs":[]})")},
  };
  for (const auto& x : cases) EXPECT_EQ(x.got, x.message);
}

}  // namespace
}  // namespace qvl::types
