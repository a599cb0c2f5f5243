// The account settings records: canonical bytes, the key hash, and the JSON
// writers and readers with their record names.
#include <gtest/gtest.h>

#include <string>

#include "crypto/hash.h"
#include "json/json.h"
#include "samples.h"
#include "types/account_key.h"
#include "types/asset.h"
#include "types/safety.h"
#include "types/vesting.h"

namespace {

using namespace samples;

template <Encode T>
std::string enc_hex(const T& v) {
  // The encoder has to outlive the view taken from it. The hex string is made within the same
  // statement, so nothing refers to the local encoder after the return.
  Enc e;
  return hex::encode(e.put(v).view());
}

template <typename T>
std::string read_error(const std::string& text) {
  // The message is returned without position, so the tests can compare it exactly. If the read
  // succeeds, the expectation records a failure with the input, and the empty string is returned
  // instead of asking a successful result for its error.
  auto r = json::from_text<T>(text);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? "" : r.error().message;
}

TEST(Settings, CanonicalBytes) {
  // One byte for each flag, freeze before clawback. Testing both mixed settings would reveal a
  // swapped order, which two equal flags would hide.
  EXPECT_EQ(enc_hex(AssetPowers{true, false}), "0100");
  EXPECT_EQ(enc_hex(AssetPowers{false, true}), "0001");
  EXPECT_EQ(enc_hex(gold()), kGoldHex);
  EXPECT_EQ(enc_hex(gold()).size(), 2u * 20);
  // The name is one letter of two UTF-8 bytes, so its length prefix is 2. The empty symbol still
  // writes its zero length, and 255 is the largest value the single decimals byte can hold.
  EXPECT_EQ(enc_hex(AssetMeta{"\xc3\x9c", "", 255, "u"}), u32(2) + "c39c" + u32(0) + "ff" + text("u"));

  // An empty record takes 45 bytes: two 4-byte counts, a 4-byte threshold, four 8-byte integers
  // and one absence byte for the canceller. That is 90 hex digits, all zero.
  EXPECT_EQ(enc_hex(Safety{}), std::string(90, '0'));
  EXPECT_EQ(enc_hex(full_safety()), kFullSafetyHex);
  Safety s;
  // This is 45, the base to which the sizes below add only what each new member brings. The counts
  // and the canceller's presence byte are already in it.
  const size_t empty = enc_hex(s).size() / 2;
  s.guardians = {kA3, kA1, kA3};  // stored order and duplicates kept
  EXPECT_EQ(enc_hex(s).size() / 2, empty + 3 * 33);
  // The first 8 digits are the guardian count, followed by three addresses of 66 digits each.
  // Sorting or removing duplicates in the encoder would break this.
  EXPECT_EQ(enc_hex(s).substr(0, 8 + 3 * 66), u32(3) + A3 + A1 + A3);
  s.canceller = Address{};  // present even when all zero
  // Only 33 bytes are added for the canceller, since its presence byte was already written as 0
  // before.
  EXPECT_EQ(enc_hex(s).size() / 2, empty + 4 * 33);
  s.heirs = {Heir{kA2, 1}, Heir{kA1, 2}};
  // An heir is an address and an 8-byte share, 33 + 8 = 41 bytes, so the record is now 45 + 132 +
  // 82 = 259 bytes long.
  EXPECT_EQ(enc_hex(s).size() / 2, empty + 4 * 33 + 2 * 41);

  const AccountKey k44{Alg::MlDsa44, filled_bytes(1312, 7)};
  const std::string k = enc_hex(k44);
  EXPECT_EQ(k.size(), 2u * (1 + 4 + 1312));
  // Algorithm id 01, then the key length 1312, which is 0x520, in four bytes.
  EXPECT_EQ(k.substr(0, 10), "0100000520");
  // The encoder writes whatever key it is given: an empty or two-byte key encodes with its real
  // length, without a check against the size the algorithm asks for.
  EXPECT_EQ(enc_hex(AccountKey{Alg::MlDsa65, {}}), "0200000000");
  EXPECT_EQ(enc_hex(AccountKey{Alg::SlhDsaSha2_128s, {1, 2}}), "10000000020102");
}

TEST(Settings, AccountKeyHashIsTheAddressHash) {
  // Going through every listed algorithm covers different key sizes, so a hash that depended on a
  // fixed size would fail for at least one of them.
  for (Alg alg : Alg::kAll) {
    const AccountKey key{alg, filled_bytes(alg.public_key_size(), 0x42)};
    const Address a = Address::from_pubkey(alg.id(), key.pubkey);
    const Hash h = key.hash();
    // The first byte of an address is the algorithm id, so the comparison starts one byte in and
    // covers the 32 bytes of hash that follow.
    EXPECT_TRUE(std::equal(h.begin(), h.end(), a.bytes.begin() + 1)) << alg.debug_name();
    // No tag and no length: the hash of the id byte and the raw key.
    Bytes raw(1 + key.pubkey.size(), alg.id());
    // The buffer was filled with the id byte throughout; the copy overwrites everything but the
    // first byte, leaving the id followed by the raw key.
    std::copy(key.pubkey.begin(), key.pubkey.end(), raw.begin() + 1);
    EXPECT_EQ(h, crypto::sha3(raw));
  }
}

TEST(Settings, JsonWritesDeclarationOrderAndReadsBack) {
  // Empty lists, zeros and an absent canceller are all written out, the last as null. This
  // contrasts with an issue_asset allowance of 0, which its kind's writer omits.
  EXPECT_EQ(json::to_text(Safety{}),
            R"({"guardians":[],"threshold":0,"recovery_delay_ms":0,"vault_limit":0,"vault_delay_ms":0,)"
            R"("canceller":null,"heirs":[],"inactivity_ms":0})");
  EXPECT_EQ(json::to_text(full_safety()), kFullSafetyJson);
  EXPECT_EQ(json::to_text(gold()), kGoldJson);
  EXPECT_EQ(json::to_text(AssetPowers{true, false}), R"({"freeze":true,"clawback":false})");
  EXPECT_EQ(json::to_text(Vesting{1, 2, 3}), R"({"total":1,"start_ms":2,"duration_ms":3})");
  EXPECT_EQ(json::to_text(AccountKey{Alg::MlDsa65, {0xab, 0x01}}), R"({"alg":"ml-dsa65","pubkey":"ab01"})");
  EXPECT_EQ(json::to_text(Heir{kA1, 5}), R"({"address":)" + q(A1) + R"(,"share_bps":5})");
  // A generic value lists every object's members by name.
  EXPECT_EQ(json::write_sorted(json::to_value(Safety{})),
            R"({"canceller":null,"guardians":[],"heirs":[],"inactivity_ms":0,"recovery_delay_ms":0,)"
            R"("threshold":0,"vault_delay_ms":0,"vault_limit":0})");

  EXPECT_EQ(*json::from_text<Safety>(kFullSafetyJson), full_safety());
  EXPECT_EQ(*json::from_text<Safety>(json::to_text(Safety{})), Safety{});
  EXPECT_EQ(*json::from_text<AssetMeta>(kGoldJson), gold());
  // An array is read by position in declaration order, so reordering the members of a record would
  // change the meaning of such input without any error when the types agree.
  EXPECT_EQ(*json::from_text<Vesting>("[1,2,3]"), (Vesting{1, 2, 3}));
  EXPECT_EQ(*json::from_text<AssetPowers>("[false,true]"), (AssetPowers{false, true}));
  // Key hex is accepted in upper case although the writer prints lower case, so the text read and
  // the text written back can differ.
  EXPECT_EQ(*json::from_text<AccountKey>(R"(["ml-dsa44","AB01"])"), (AccountKey{Alg::MlDsa44, {0xab, 0x01}}));
  // An address may carry a leading "0x". Key hex may not, as the refusals in the next test show.
  EXPECT_EQ(*json::from_text<Heir>("[\"0x" + A1 + "\",5]"), (Heir{kA1, 5}));
}

TEST(Settings, SafetyReaderSpecifics) {
  const std::string head =
      R"({"guardians":[],"threshold":0,"recovery_delay_ms":0,"vault_limit":0,"vault_delay_ms":0,)";
  // canceller may be missing; heirs may not.
  auto no_canceller = json::from_text<Safety>(head + R"("heirs":[],"inactivity_ms":0})");
  // An assertion rather than an expectation, because the next line dereferences the result.
  ASSERT_TRUE(no_canceller.ok());
  EXPECT_FALSE(no_canceller->canceller);
  EXPECT_EQ(read_error<Safety>(head + R"("canceller":null,"inactivity_ms":0})"), "missing field `heirs`");
  auto noted = json::from_text<Safety>(head + R"("note":{"x":[1]},"heirs":[],"inactivity_ms":0})");
  ASSERT_TRUE(noted.ok());
  // The unknown member and its nested content are skipped and leave the default values untouched.
  EXPECT_EQ(*noted, Safety{});
  // No value rules: a threshold without guardians and a share above 10,000 read unchanged.
  auto odd = json::from_text<Safety>(R"({"guardians":[],"threshold":9,"recovery_delay_ms":0,"vault_limit":0,)"
                                     R"("vault_delay_ms":0,"heirs":[{"address":)" +
                                     q(A1) + R"(,"share_bps":20000}],"inactivity_ms":0})");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->threshold, 9u);
  EXPECT_EQ(odd->heirs.at(0).share_bps, 20000u);
  // The array form needs every member, canceller included (null for none).
  EXPECT_EQ(*json::from_text<Safety>("[[],0,0,0,0,null,[],0]"), Safety{});
  // Counting stops at the first missing element: with seven present the length is 7. An extra
  // ninth element gives the other wording below, since by then the whole record has been read and
  // only the rest of the sequence is wrong.
  EXPECT_EQ(read_error<Safety>("[[],0,0,0,0,null,[]]"),
            "invalid length 7, expected struct Safety with 8 elements");
  EXPECT_EQ(read_error<Safety>("[[],0,0,0,0]"), "invalid length 5, expected struct Safety with 8 elements");
  EXPECT_EQ(read_error<Safety>("[[],0,0,0,0,null,[],0,1]"),
            "invalid length 9, expected 8 elements in sequence");
  // 4294967296 is 2^32, one more than a 32-bit threshold can hold; the reader refuses it instead
  // of wrapping to 0.
  EXPECT_TRUE(
      read_error<Safety>(R"({"guardians":[],"threshold":4294967296,"recovery_delay_ms":0,"vault_limit":0,)"
                         R"("vault_delay_ms":0,"heirs":[],"inactivity_ms":0})")
          .starts_with("invalid value"));
  // Likewise 256 does not fit the one-byte decimals, while 255 on the next line is the highest
  // value accepted.
  EXPECT_TRUE(read_error<AssetMeta>(R"({"name":"","symbol":"","decimals":256,"url":""})")
                  .starts_with("invalid value"));
  EXPECT_EQ(json::from_text<AssetMeta>(R"({"name":"","symbol":"","decimals":255,"url":""})")->decimals, 255);
  EXPECT_EQ(read_error<AccountKey>(R"({"alg":"ml-dsa44","pubkey":"abc"})"), "Odd number of digits");
  // The digits are checked from the left, so '0' passes and 'x' is reported at position 1. Key hex
  // has no prefix handling.
  EXPECT_EQ(read_error<AccountKey>(R"({"alg":"ml-dsa44","pubkey":"0x"})"),
            "Invalid character 'x' at position 1");
  // 64 digits are 32 bytes, one short of an address. The hex itself is valid, so it is the length
  // that is reported.
  EXPECT_EQ(read_error<Heir>(R"({"address":")" + A1.substr(0, 64) + R"(","share_bps":1})"),
            "address must be 33 bytes");
  EXPECT_TRUE(read_error<AssetPowers>(R"({"freeze":1,"clawback":false})").starts_with("invalid type"));
}

// Each record names itself in a type failure and in a short array.
TEST(Settings, ReadersNameTheRecord) {
  struct Case {
    std::string type_error, length_error;
  };
  // Each row holds the error for a value of the wrong type and the error for an array with too few
  // elements. Both are produced while the table is built, so a read that wrongly succeeds is
  // reported there and leaves an empty message.
  const Case cases[] = {
      {read_error<AccountKey>("5"), read_error<AccountKey>(R"(["ml-dsa44"])")},
      {read_error<Heir>("\"x\""), read_error<Heir>("[]")},
      {read_error<Safety>("null"), read_error<Safety>("[[]]")},
      {read_error<Vesting>("true"), read_error<Vesting>("[1,2]")},
      {read_error<AssetMeta>("1.5"), read_error<AssetMeta>(R"(["a","b",2])")},
      {read_error<AssetPowers>("\"\""), read_error<AssetPowers>("[true]")},
  };
  // These three arrays run parallel to the rows above and are read with the same index; a new
  // record needs an entry in each of them.
  const std::string names[] = {"AccountKey", "Heir", "Safety", "Vesting", "AssetMeta", "AssetPowers"};
  const std::string lengths[] = {"1", "0", "1", "2", "3", "1"};
  const int members[] = {2, 2, 8, 3, 4, 2};
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(cases[i].type_error.starts_with("invalid type: ")) << cases[i].type_error;
    EXPECT_TRUE(cases[i].type_error.ends_with(", expected struct " + names[i])) << cases[i].type_error;
    // For the third row this expects "invalid length 1, expected struct Safety with 8 elements",
    // because "[[]]" supplies only the guardians.
    EXPECT_EQ(cases[i].length_error, "invalid length " + lengths[i] + ", expected struct " + names[i] +
                                         " with " + std::to_string(members[i]) + " elements");
  }
}

}  // namespace
