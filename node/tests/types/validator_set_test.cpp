/*
 * Checks how a list of validators is hashed and how it travels as JSON. The hash tests rebuild the
 * input by hand, a tag, a count and then the entries in list order, and show that a change to the
 * list moves the digest. The JSON tests write entries, read them back and compare both text and
 * hash, then try other accepted spellings and the exact refusal messages. The entries come from
 * small builders and carry made-up keys and addresses.
 */
#include "types/validator_set.h"

#include <gtest/gtest.h>

#include <vector>

#include "consensus_fixtures.h"
#include "crypto/hash.h"
#include "json/json.h"
#include "util/hex.h"

namespace qvl::types {
namespace {

using namespace fixtures;
using namespace std::literals;

// The key bytes count up from fill (fill 9 and length 2 give 090a), and the address is built from
// the algorithm id and fill, not derived from the key.
ValidatorEntry entry(uint8_t fill, uint64_t weight, Alg alg, size_t key_len) {
  return {addr(alg.id(), fill), weight, alg, bytes_of(key_len, fill)};
}

std::vector<ValidatorEntry> three() {
  return {entry(1, 10, Alg::MlDsa44, 1312), entry(2, 20, Alg::MlDsa65, 1952),
          entry(3, 30, Alg::SlhDsaSha2_128s, 32)};
}

// The 14 are the 10-byte tag and a 4-byte count. The 46 are address 33, weight 8, algorithm id 1
// and key length 4.
TEST(ValidatorsHash, InputIs14PlusEach46PlusKeyLength) {
  EXPECT_EQ(hex::encode(types::validators_hash_input({})), hex::encode(as_bytes("QVL-VALSET")) + "00000000");
  // The sv suffix keeps the four zero bytes of the count; a plain C string would end at the first
  // of them.
  EXPECT_EQ(types::validators_hash({}), crypto::sha3(as_bytes("QVL-VALSET\0\0\0\0"sv)));
  const auto set = three();
  EXPECT_EQ(types::validators_hash_input(set).size(), 14u + (46 + 1312) + (46 + 1952) + (46 + 32));
  const ValidatorEntry keyless = entry(4, 1, Alg::MlDsa44, 0);
  const Bytes one = types::validators_hash_input(std::span(&keyless, 1));
  EXPECT_EQ(hex::encode(one), hex::encode(as_bytes("QVL-VALSET")) + "00000001" + keyless.address.to_hex() +
                                  "0000000000000001"
                                  "01"
                                  "00000000");
}

TEST(ValidatorsHash, OrderAndEveryFieldChangeTheHash) {
  const auto set = three();
  const Hash h = types::validators_hash(set);
  std::vector<std::vector<ValidatorEntry>> variants;
  auto v = set;
  std::swap(v[0], v[1]);
  variants.push_back(v);
  // Each line resets v to the original set first, so the variants differ from it in one respect
  // and do not pile up.
  v = set, v[2].weight += 1, variants.push_back(v);
  v = set, v[2].alg = Alg::MlDsa44, variants.push_back(v);
  v = set, v[1].pubkey[1951] ^= 1, variants.push_back(v);
  v = set, v[0].address.bytes[32] ^= 1, variants.push_back(v);
  v = set, v[0].pubkey.clear(), variants.push_back(v);
  v = set, v.push_back(set[2]), variants.push_back(v);  // a repeated entry is hashed twice
  for (size_t i = 0; i < variants.size(); ++i) EXPECT_NE(types::validators_hash(variants[i]), h) << i;
}

TEST(ValidatorSetJson, RoundTripKeepsTextAndHash) {
  auto set = three();
  // A repeated entry and an empty key must both survive the trip: the reader neither merges
  // duplicates nor insists on a key.
  set.push_back(set[0]);
  set[1].pubkey.clear();
  const std::string text = json::to_text(set);
  const auto back = read_ok<std::vector<ValidatorEntry>>(text);
  EXPECT_EQ(back, set);
  EXPECT_EQ(types::validators_hash(back), types::validators_hash(set));
  EXPECT_EQ(json::to_text(back), text);
  EXPECT_NE(text.find(R"("pubkey":"")"), std::string::npos);
  const ValidatorEntry e = entry(9, 5, Alg::MlDsa65, 2);
  EXPECT_EQ(json::to_text(e),
            R"({"address":")" + e.address.to_hex() + R"(","weight":5,"alg":"ml-dsa65","pubkey":"090a"})");
  // to_text keeps the order of the members as declared, while write_sorted puts them in
  // alphabetical order, so alg moves ahead of weight.
  EXPECT_EQ(json::write_sorted(json::to_value(e)),
            R"({"address":")" + e.address.to_hex() + R"(","alg":"ml-dsa65","pubkey":"090a","weight":5})");
}

TEST(ValidatorSetJson, OtherSpellingsAndRefusals) {
  const ValidatorEntry e = entry(9, 5, Alg::MlDsa65, 2);
  const std::string a = e.address.to_hex();
  // An entry may also be an array in member order, and the algorithm an object with a null value.
  EXPECT_EQ(read_ok<ValidatorEntry>(R"([")" + a + R"(",5,{"ml-dsa65":null},"090a"])"), e);
  EXPECT_EQ(read_ok<ValidatorEntry>(R"({"pubkey":"090a","z":1,"alg":"ml-dsa65","weight":5,"address":")" + a +
                                    R"("})"),
            e);
  struct Case {
    std::string json, message;
  };
  // Too short and too long arrays are worded differently, and a repeated address is reported even
  // though weight, alg and pubkey are missing too.
  const Case cases[] = {
      {R"({"address":")" + a + R"(","weight":5,"alg":"ml-dsa65"})", "missing field `pubkey`"},
      {R"({"address":")" + a + R"(","address":")" + a + R"("})", "duplicate field `address`"},
      {R"([")" + a + R"(",5,"ml-dsa65"])",
       "invalid length 3, expected struct ValidatorEntry with 4 elements"},
      {R"([")" + a + R"(",5,"ml-dsa65","",1])", "invalid length 5, expected 4 elements in sequence"},
      {"1", "invalid type: integer `1`, expected struct ValidatorEntry"},
      {R"({"address":")" + a + R"(","weight":5,"alg":"ml-dsa-65","pubkey":""})",
       "unknown variant `ml-dsa-65`, expected one of `ml-dsa44`, `ml-dsa65`, `slh-dsa-sha2-128s`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_message<ValidatorEntry>(c.json), c.message) << c.json;
}

}  // namespace
}  // namespace qvl::types
