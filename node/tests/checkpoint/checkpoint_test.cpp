// Operator checkpoints: signing bytes, the operator-set rules, counting
// signatures, merging into checkpoints.json, the newest valid entry and the
// JSON readers' messages.
#include "checkpoint/checkpoint.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/verify.h"
#include "support/fixtures.h"
#include "util/hex.h"

namespace qvl::checkpoint {
namespace {

using testkit::hash_of;

// Four ML-DSA-44 operators, generated once for the whole file.
const std::vector<KeyPair>& operator_keys() {
  // The lambda runs on the first call alone, so index i names the same operator in each test of
  // this process. Addresses taken through four_operators() and signatures made through signed_by()
  // match only because both draw on this one vector.
  static const std::vector<KeyPair> keys = [] {
    std::vector<KeyPair> out;
    for (int i = 0; i < 4; ++i) out.push_back(KeyPair::generate(Alg::MlDsa44).value());
    return out;
  }();
  return keys;
}

// Equal arguments give equal statements, which the merge tests rely on to hit the same entry
// again. The time follows the height: statement_at(10) carries time 1'700'000'000'010, so
// statements of two heights differ in two fields. Callers vary block to get a rival at the same
// height and chain to leave the chain under test.
Statement statement_at(uint64_t height, uint8_t block = 0xB0, std::string chain = "qvl-test") {
  return Statement{std::move(chain), hash_of(0x6E), height,
                   hash_of(block),   hash_of(0x5A), 1'700'000'000'000 + height};
}

// operators[i] is the address of operator_keys()[i]. The threshold is stored unchecked, so that
// tests can pass 0 and get a set that verify() refuses.
OperatorSet four_operators(uint64_t threshold) {
  OperatorSet set{"qvl-test", hash_of(0x6E), {}, threshold};
  for (const KeyPair& k : operator_keys()) set.operators.push_back(k.address());
  return set;
}

// Signatures appear in the order of who, and an index given twice gives two signatures by that
// operator. Later assertions index into sigs on that basis. Indexes must lie in 0..3, since
// operator_keys() is read without a bounds check.
SignedCheckpoint signed_by(const Statement& st, std::initializer_list<int> who) {
  SignedCheckpoint c{st, {}};
  for (int i : who) c.sigs.push_back(sign(operator_keys()[i], st).value());
  return c;
}

// Folds success and failure into one string, so that a table row needs a single expected column:
// "count 3" when verify() accepts, otherwise its exact message.
std::string verdict(const OperatorSet& set, const SignedCheckpoint& c) {
  Result<uint64_t> r = verify(set, c);
  return r.ok() ? "count " + std::to_string(*r) : r.error().message();
}

TEST(CheckpointStatement, SignBytesLayout) {
  // Each field has its own byte pattern, so a swapped pair of fields would show. The height
  // 0x0102030405060708 has eight different bytes and comes out as 01 02 ... 08, which pins
  // big-endian order.
  Statement st{"abc", hash_of(0x11), 0x0102030405060708, hash_of(0x22), hash_of(0x33), 0x1122334455667788};
  // The text is tag, four-byte length of the chain id, chain id, genesis hash, height, block hash,
  // next validators hash, time. The two strings of 32 '2' digits together are the one block hash.
  const std::string expected = hex::encode(as_bytes("QVL-CHECKPOINT")) + "00000003" + "616263" +
                               std::string(64, '1') + "0102030405060708" + std::string(32, '2') +
                               std::string(32, '2') + std::string(64, '3') + "1122334455667788";
  const Bytes bytes = st.sign_bytes();
  // 14 for the tag, 4 for the length, 3 for "abc", 32 for the genesis hash, 8 for the height, 32 +
  // 32 for the other two hashes and 8 for the time make 133.
  EXPECT_EQ(bytes.size(), 133u);
  EXPECT_EQ(hex::encode(bytes), expected);
}

TEST(CheckpointSign, SignatureVerifiesAndNamesTheKey) {
  const KeyPair& k = operator_keys()[0];
  const Statement st = statement_at(10);
  OperatorSig s = sign(k, st).value();
  EXPECT_EQ(s.operator_, k.address());
  EXPECT_EQ(s.alg, Alg::MlDsa44);
  EXPECT_EQ(s.pubkey, k.public_key);
  // Goes to the crypto layer directly rather than through the checkpoint verify(), which shows
  // that sign() signs exactly sign_bytes() with nothing added.
  EXPECT_TRUE(crypto::verify(s.alg, s.pubkey, st.sign_bytes(), s.sig));
}

// The set is judged before the checkpoint, in a fixed order.
TEST(CheckpointVerify, OperatorSetRules) {
  // change edits the operator set, whose chain stays "qvl-test", while chain goes into the
  // checkpoint's statement. A row about chains therefore changes the checkpoint and not the set.
  struct Case {
    const char* what;
    std::function<void(OperatorSet&)> change;
    std::string chain;
    std::string expected;
  };
  const std::string between = "threshold must be between 1 and the number of operators";
  // Rows with two faults fix the order of the checks: duplicates come before the threshold range,
  // and the set's own rules before the chain comparison. The majority rule is strict: with 4
  // operators, threshold 2 is exactly half and is refused, while 3 passes.
  const Case cases[] = {
      {"four operators, threshold 3", [](OperatorSet& s) { s.threshold = 3; }, "qvl-test", "count 3"},
      {"four operators, threshold 4", [](OperatorSet& s) { s.threshold = 4; }, "qvl-test",
       "only 3 of the required 4 operators signed this checkpoint"},
      {"threshold 2 of 4 is no majority", [](OperatorSet& s) { s.threshold = 2; }, "qvl-test",
       "threshold must be more than half of the operators"},
      {"threshold 0", [](OperatorSet& s) { s.threshold = 0; }, "qvl-test", between},
      {"threshold 5 of 4", [](OperatorSet& s) { s.threshold = 5; }, "qvl-test", between},
      {"a repeated operator before threshold 0",
       [](OperatorSet& s) {
         // Both faults are present at once, and the expected message names the duplicate, so that
         // check has to run before the one on the threshold.
         s.operators[3] = s.operators[0];
         s.threshold = 0;
       },
       "qvl-test", "duplicate operator"},
      {"a bad set even for another chain", [](OperatorSet& s) { s.threshold = 0; }, "other-chain", between},
      {"another chain", [](OperatorSet& s) { s.threshold = 3; }, "other-chain",
       "checkpoint is for chain other-chain, expected qvl-test"},
      {"another genesis",
       [](OperatorSet& s) {
         // A valid threshold is needed here, because the set starts with 0 and the range check
         // would otherwise answer before the genesis hashes are compared.
         s.threshold = 3;
         s.genesis_hash = hash_of(0x01);
       },
       "qvl-test", "checkpoint names another genesis"},
  };
  for (const Case& c : cases) {
    // Starts from the invalid threshold 0, so a row that wants to get past the set rules has to
    // choose its own.
    OperatorSet set = four_operators(0);
    c.change(set);
    // The signatures are made over the row's own chain and are genuine for that statement. A chain
    // refusal thus comes from the mismatch with the set, and the three signers explain both "count
    // 3" and "only 3 of the required 4".
    const SignedCheckpoint cp = signed_by(statement_at(10, 0xB0, c.chain), {0, 1, 2});
    EXPECT_EQ(verdict(set, cp), c.expected) << c.what;
  }
}

TEST(CheckpointVerify, OneOperatorWithThresholdOne) {
  const Statement st = statement_at(3);
  // The smallest set that passes: 1 lies between 1 and 1, and is more than half of one operator.
  OperatorSet set{"qvl-test", hash_of(0x6E), {operator_keys()[0].address()}, 1};
  EXPECT_EQ(verdict(set, signed_by(st, {0})), "count 1");
}

// Which signatures count: each row adds signatures to a checkpoint already
// holding a valid one by operator 0, against threshold 3 of 4.
TEST(CheckpointVerify, WhichSignaturesCount) {
  const Statement st = statement_at(20);
  // This key's signature over st is valid in itself, so membership in the set is the one thing
  // that keeps it from counting.
  const KeyPair outsider = KeyPair::generate(Alg::MlDsa44).value();
  struct Case {
    const char* what;
    std::function<void(SignedCheckpoint&)> add;
    std::string expected;
  };
  // The starting signature by operator 0 gives a count of 1. "only 1 of the required 3" therefore
  // means that the added signature was ignored, without making the whole checkpoint fail for
  // another reason.
  const Case cases[] = {
      {"no signature at all", [](SignedCheckpoint& c) { c.sigs.clear(); },
       "only 0 of the required 3 operators signed this checkpoint"},
      {"two valid signatures by one operator count once",
       [&](SignedCheckpoint& c) { c.sigs.push_back(sign(operator_keys()[0], st).value()); },
       "only 1 of the required 3 operators signed this checkpoint"},
      {"an operator outside the set",
       [&](SignedCheckpoint& c) { c.sigs.push_back(sign(outsider, st).value()); },
       "only 1 of the required 3 operators signed this checkpoint"},
      {"an operator address over another operator's key",
       [&](SignedCheckpoint& c) {
         // Both operators belong to the set and the signature is valid under the key it carries.
         // What fails is the link between address and key, so it counts for neither operator 1 nor
         // operator 2.
         OperatorSig s = sign(operator_keys()[2], st).value();
         s.operator_ = operator_keys()[1].address();
         c.sigs.push_back(s);
       },
       "only 1 of the required 3 operators signed this checkpoint"},
      {"alg disagreeing with the address's id byte",
       [&](SignedCheckpoint& c) {
         // Address, key and signature still belong together as ML-DSA-44; the alg field alone is
         // altered.
         OperatorSig s = sign(operator_keys()[1], st).value();
         s.alg = Alg::MlDsa65;
         c.sigs.push_back(s);
       },
       "only 1 of the required 3 operators signed this checkpoint"},
      {"a signature over another statement",
       [&](SignedCheckpoint& c) {
         // A genuine signature by a member, but height 21 and its time give other signing bytes
         // than st at height 20.
         OperatorSig s = sign(operator_keys()[1], statement_at(21)).value();
         c.sigs.push_back(s);
       },
       "only 1 of the required 3 operators signed this checkpoint"},
      {"a bad signature first does not hide a later valid one of the same operator",
       [&](SignedCheckpoint& c) {
         // If an operator were marked as seen before its signature was checked, the damaged entry
         // would use up operator 1 and the count would stop at 2. Flipping one bit guarantees that
         // the bytes differ from the valid signature.
         OperatorSig bad = sign(operator_keys()[1], st).value();
         bad.sig[0] ^= 1;
         c.sigs.push_back(bad);
         c.sigs.push_back(sign(operator_keys()[1], st).value());
         c.sigs.push_back(sign(operator_keys()[2], st).value());
       },
       "count 3"},
  };
  for (const Case& c : cases) {
    // Rebuilt for each row, so signatures added by one case cannot raise the count of the next.
    SignedCheckpoint cp = signed_by(st, {0});
    c.add(cp);
    EXPECT_EQ(verdict(four_operators(3), cp), c.expected) << c.what;
  }
}

std::vector<uint64_t> heights(const std::vector<SignedCheckpoint>& list) {
  std::vector<uint64_t> out;
  for (const SignedCheckpoint& c : list) out.push_back(c.statement.height);
  return out;
}

TEST(CheckpointMerge, SameStatementGainsNewOperatorsOnly) {
  const Statement st = statement_at(8);
  std::vector<SignedCheckpoint> list = merge({}, signed_by(st, {0})).value();
  // A copy, because list is reassigned below. It keeps operator 0's first signature for checking
  // that later merges leave it in place.
  const std::vector<SignedCheckpoint> once = list;
  list = merge(list, once[0]).value();
  EXPECT_EQ(list, once) << "merging the same signed checkpoint twice changes nothing";

  // Operator 0 again (other signature bytes), then 1 twice within one input.
  SignedCheckpoint more = signed_by(st, {0, 1, 1, 2});
  list = merge(list, more).value();
  ASSERT_EQ(list.size(), 1u);
  ASSERT_EQ(list[0].sigs.size(), 3u);
  // Inputs in more.sigs are 0: operator 0, 1: operator 1, 2: operator 1 again, 3: operator 2. The
  // stored signature of operator 0 wins over the new one, the first of operator 1's two is taken,
  // and operator 2 follows, so the result is once[0], more[1], more[3].
  EXPECT_EQ(list[0].sigs[0], once[0].sigs[0]);
  EXPECT_EQ(list[0].sigs[1], more.sigs[1]);
  EXPECT_EQ(list[0].sigs[2], more.sigs[3]);
}

TEST(CheckpointMerge, ANewStatementIsAppendedWholeWithRepeats) {
  SignedCheckpoint c = signed_by(statement_at(4), {1, 1});
  std::vector<SignedCheckpoint> list = merge({}, c).value();
  ASSERT_EQ(list.size(), 1u);
  // Repeats are dropped only when signatures join an existing entry. A new entry keeps its input
  // as it came, which is harmless to the count because verify() counts an operator once.
  EXPECT_EQ(list[0].sigs.size(), 2u);
}

TEST(CheckpointMerge, ConflictsAtOneChainAndHeight) {
  struct Case {
    const char* what;
    std::function<void(Statement&)> change;
  };
  const Case cases[] = {
      {"another block hash", [](Statement& s) { s.block_hash = hash_of(0xEE); }},
      {"another time", [](Statement& s) { s.time_ms += 1; }},
      {"another genesis hash", [](Statement& s) { s.genesis_hash = hash_of(0xEE); }},
      {"another next validators hash", [](Statement& s) { s.next_validators_hash = hash_of(0xEE); }},
  };
  // The entry the rows collide with. merge() returns a new list, so this one stays unchanged and
  // serves each row.
  const std::vector<SignedCheckpoint> list = merge({}, signed_by(statement_at(12), {0})).value();
  for (const Case& c : cases) {
    Statement st = statement_at(12);
    c.change(st);
    // The rival carries no signatures at all, so the conflict is decided by comparing statements
    // alone.
    Result<std::vector<SignedCheckpoint>> r = merge(list, SignedCheckpoint{st, {}});
    ASSERT_FALSE(r.ok()) << c.what;
    // One message covers each of the changed fields, including the rows where the block hash is
    // equal and just the time or another hash differs. The height in it is the statement's 12.
    EXPECT_EQ(r.error().message(),
              "CONFLICT: a different block was already signed at height 12; investigate before publishing")
        << c.what;
  }
  // The same height on another chain is no conflict.
  Result<std::vector<SignedCheckpoint>> other =
      merge(list, SignedCheckpoint{statement_at(12, 0xEE, "other"), {}});
  // Accepted although the block hash differs too: the conflict rule looks at chain and height
  // together. With equal heights the newcomer lands behind the existing entry.
  ASSERT_TRUE(other.ok());
  ASSERT_EQ(other->size(), 2u);
  EXPECT_EQ((*other)[1].statement.chain_id, "other");
}

TEST(CheckpointMerge, ListIsSortedByHeightStably) {
  std::vector<SignedCheckpoint> list;
  // Inserted from high to low, so plain appending would leave 9, 5 and fail the next check.
  for (uint64_t h : {9, 5}) list = merge(list, SignedCheckpoint{statement_at(h), {}}).value();
  EXPECT_EQ(heights(list), (std::vector<uint64_t>{5, 9}));
  list = merge(list, SignedCheckpoint{statement_at(7), {}}).value();
  EXPECT_EQ(heights(list), (std::vector<uint64_t>{5, 7, 9}));
  // Equal heights of different chains keep their order of arrival.
  list = merge(list, SignedCheckpoint{statement_at(7, 0xB0, "b-chain"), {}}).value();
  // "b-chain" arrives before "a-chain" on purpose: a sort that broke ties by chain id would swap
  // them and be caught.
  list = merge(list, SignedCheckpoint{statement_at(7, 0xB0, "a-chain"), {}}).value();
  ASSERT_EQ(heights(list), (std::vector<uint64_t>{5, 7, 7, 7, 9}));
  EXPECT_EQ(list[1].statement.chain_id, "qvl-test");
  EXPECT_EQ(list[2].statement.chain_id, "b-chain");
  EXPECT_EQ(list[3].statement.chain_id, "a-chain");
  // Signatures added to an existing entry keep the order too.
  list = merge(list, signed_by(statement_at(7), {0})).value();
  // Index 1 is still the "qvl-test" entry at height 7. The signature joined it rather than
  // creating a fourth entry of that height.
  EXPECT_EQ(list[1].sigs.size(), 1u);
}

TEST(CheckpointBest, NewestValidAndLastOfEquals) {
  const OperatorSet set = four_operators(3);
  // Written out by hand, since merge() would refuse the two different blocks at height 12 of one
  // chain. Both of those have three valid signatures, so only the rule for ties can choose between
  // them.
  std::vector<SignedCheckpoint> list = {
      signed_by(statement_at(10), {0, 1, 2}), signed_by(statement_at(12, 0xB0, "qvl-test"), {0, 1, 2}),
      signed_by(statement_at(12, 0xB1, "qvl-test"), {1, 2, 3}),
      signed_by(statement_at(15), {0, 1}),  // below the threshold
  };
  const SignedCheckpoint* b = best(set, list);
  ASSERT_NE(b, nullptr);
  // best() returns a pointer into the list passed in, so comparing addresses tells index 2 from
  // its equal at index 1. Height 15 is passed over because two signatures miss the threshold of 3.
  EXPECT_EQ(b, &list[2]);
  EXPECT_EQ(best(set, {}), nullptr);
  EXPECT_EQ(best(four_operators(0), list), nullptr) << "a bad set verifies nothing";
}

TEST(CheckpointJson, WritesDeclarationOrderAndReadsItBack) {
  SignedCheckpoint c = signed_by(statement_at(1), {0});
  const std::string text = json::to_text(c);
  // rfind with start position 0 can match only at the beginning, so a result of 0 means that the
  // text starts with this string.
  EXPECT_EQ(text.rfind("{\"statement\":{\"chain_id\":\"qvl-test\",\"genesis_hash\":\"" +
                           hex::encode(hash_of(0x6E)) + "\",\"height\":1,",
                       0),
            0u);
  // The member is written as "operator", without the trailing underscore of the C++ field, and the
  // algorithm by name rather than by number.
  EXPECT_NE(text.find("\"sigs\":[{\"operator\":\"" + operator_keys()[0].address().to_hex() +
                      "\",\"alg\":\"ml-dsa44\""),
            std::string::npos);
  EXPECT_EQ(json::from_text<SignedCheckpoint>(text).value(), c);
}

// Gives the readers of different types one signature, so that reading<Statement> and
// reading<OperatorSet> fit the same table column.
template <typename T>
std::string reading(std::string_view text) {
  json::ReadResult<T> r = json::from_text<T>(text);
  return r.ok() ? "ok" : r.error().message;
}

TEST(CheckpointJson, ReaderMessages) {
  const std::string h = "\"" + std::string(64, 'A') + "\"";
  // Leaves the object open: each row that uses it appends further members and the closing brace,
  // or just repeats one.
  const std::string st = "{\"chain_id\":\"c\",\"genesis_hash\":" + h + ",\"height\":1,\"block_hash\":" + h +
                         ",\"next_validators_hash\":" + h + ",\"time_ms\":2";
  struct Case {
    const char* what;
    std::function<std::string(std::string_view)> read;
    std::string text;
    std::string expected;
  };
  // A bad value is reported as soon as it is read: the "0x" row also lacks later members, yet its
  // message is about the hash. That string is 2 + 62 = 64 characters long, so its length is right
  // and the 'x' at position 1 is what fails.
  const Case cases[] = {
      {"upper-case hashes and an unknown member", reading<Statement>, st + ",\"note\":[1,{}]}", "ok"},
      {"missing member", reading<Statement>, "{\"chain_id\":\"c\"}", "missing field `genesis_hash`"},
      {"repeated member", reading<Statement>, st + ",\"height\":3}", "duplicate field `height`"},
      {"short hash", reading<Statement>,
       "{\"chain_id\":\"c\",\"genesis_hash\":\"abcd\",\"height\":1,\"block_hash\":" + h +
           ",\"next_validators_hash\":" + h + ",\"time_ms\":2}",
       "expected 32 bytes"},
      {"hash with 0x", reading<Statement>,
       "{\"chain_id\":\"c\",\"genesis_hash\":\"0x" + std::string(62, 'a') + "\"}",
       "Invalid character 'x' at position 1"},
      {"array form", reading<Statement>, "[\"c\"," + h + ",1," + h + "," + h + ",2]", "ok"},
      {"array form too short", reading<Statement>, "[\"c\"," + h + "]",
       "invalid length 2, expected struct Statement with 6 elements"},
      {"wrong type", reading<Statement>, "7", "invalid type: integer `7`, expected struct Statement"},
      {"signature array too short", reading<OperatorSig>, "[]",
       "invalid length 0, expected struct OperatorSig with 4 elements"},
      {"odd key hex", reading<OperatorSig>,
       "{\"operator\":\"" + operator_keys()[0].address().to_hex() +
           "\",\"alg\":\"ml-dsa44\",\"pubkey\":\"abc\",\"sig\":\"\"}",
       "Odd number of digits"},
      {"unknown alg", reading<OperatorSig>,
       "{\"operator\":\"" + operator_keys()[0].address().to_hex() +
           "\",\"alg\":\"ml-dsa-44\",\"pubkey\":\"\",\"sig\":\"\"}",
       "unknown variant `ml-dsa-44`, expected one of `ml-dsa44`, `ml-dsa65`, `slh-dsa-sha2-128s`"},
      {"short address", reading<OperatorSig>,
       "{\"operator\":\"0101\",\"alg\":\"ml-dsa44\",\"pubkey\":\"\",\"sig\":\"\"}",
       "address must be 33 bytes"},
      {"checkpoint array too short", reading<SignedCheckpoint>, "[]",
       "invalid length 0, expected struct SignedCheckpoint with 2 elements"},
      {"checkpoint of the wrong type", reading<SignedCheckpoint>, "\"x\"",
       "invalid type: string \"x\", expected struct SignedCheckpoint"},
      {"set array too short", reading<OperatorSet>, "[\"c\"]",
       "invalid length 1, expected struct OperatorSet with 4 elements"},
      {"set of the wrong type", reading<OperatorSet>, "true",
       "invalid type: boolean `true`, expected struct OperatorSet"},
  };
  for (const Case& c : cases) {
    const std::string got = c.read(c.text);
    // Compares only the beginning, so the reader may add more text after the expected message. The
    // full text is printed when a row fails.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.what << ": " << got;
  }
}

}  // namespace
}  // namespace qvl::checkpoint
