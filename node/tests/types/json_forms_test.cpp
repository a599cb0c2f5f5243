/*
 * Checks the JSON codecs for hashes, byte strings, algorithm names and addresses, both as values
 * and as set elements or map keys. Refusals go through one helper that reduces a read to "ok" or
 * its message, so tables can compare exact wording. Several readers accept more than the writers
 * produce, such as upper-case hex, and the tests pin both sides: lenient input, one fixed output.
 */
#include "types/json_forms.h"

#include <gtest/gtest.h>

#include <set>

#include "json/json.h"
#include "support/fixtures.h"
#include "util/hex.h"

namespace qvl {
namespace {

using testkit::addr;

// Reads `text` with `codec` and returns "ok" or the reader's message
// without its position.
template <typename C>
std::string read_form_message(std::string_view text, const C& codec) {
  // Only the outcome is kept; the value read is dropped, so tests that care about it call
  // from_text themselves.
  auto r = json::from_text(text, codec);
  return r.ok() ? "ok" : r.error().message;
}

const std::string k64(64, 'a');

// Digits are decoded before the size is checked: 63 digits are reported as odd, not as short, and
// the 66 characters with spaces name the space at position 0. An even 62 or 66 valid digits reach
// the size message.
TEST(JsonForms, Hex32ReadsEitherCaseAndRefusesInCheckOrder) {
  struct Case {
    std::string json;
    std::string result;
  };
  const Case cases[] = {
      {"\"" + k64 + "\"", "ok"},
      {"\"" + std::string(32, 'A') + std::string(32, 'b') + "\"", "ok"},
      {"\"" + std::string(62, 'a') + "\"", "expected 32 bytes"},
      {"\"" + std::string(66, 'a') + "\"", "expected 32 bytes"},
      {"\"" + std::string(63, 'a') + "\"", "Odd number of digits"},
      {"\"0x" + std::string(62, 'a') + "\"", "Invalid character 'x' at position 1"},
      {"\" " + k64 + " \"", "Invalid character ' ' at position 0"},
      {"\"\"", "expected 32 bytes"},
      {"5", "invalid type: integer `5`, expected a hex string"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_form_message(c.json, json::hex32), c.result) << c.json;
  Hash h{};
  // Byte 0 is written first, so the text is ab followed by 62 zeros for the other 31 bytes.
  h[0] = 0xab;
  EXPECT_EQ(json::to_text(h, json::hex32), "\"ab" + std::string(62, '0') + "\"");
  EXPECT_EQ(*json::from_text(json::to_text(h, json::hex32), json::hex32), h);
}

TEST(JsonForms, OptionalHashAndByteStrings) {
  EXPECT_FALSE(json::from_text("null", json::opt_hex32)->has_value());
  EXPECT_EQ(json::to_text(std::optional<Hash>{}, json::opt_hex32), "null");
  // For an optional hash only null means absent; an empty string is still read as a hash and fails
  // on its size.
  EXPECT_EQ(read_form_message("\"\"", json::opt_hex32), "expected 32 bytes");
  EXPECT_EQ(json::to_text(Bytes{}, json::hexbytes), "\"\"");
  EXPECT_TRUE(json::from_text("\"\"", json::hexbytes)->empty());
  EXPECT_EQ(*json::from_text("\"00FFab\"", json::hexbytes), (Bytes{0x00, 0xff, 0xab}));
  EXPECT_EQ(read_form_message("\"abc\"", json::hexbytes), "Odd number of digits");
  EXPECT_EQ(json::to_text(std::vector<Hash>{Hash{}, Hash{}}, json::hash_list),
            "[\"" + std::string(64, '0') + "\",\"" + std::string(64, '0') + "\"]");
}

TEST(JsonForms, AlgNamesAndUnitVariantObject) {
  EXPECT_EQ(*json::from_text<Alg>("\"ml-dsa65\""), Alg::MlDsa65);
  // A variant without data may also be written as an object with one null member, but output uses
  // the plain string.
  EXPECT_EQ(*json::from_text<Alg>("{\"ml-dsa44\":null}"), Alg::MlDsa44);
  EXPECT_EQ(json::to_text(Alg(Alg::SlhDsaSha2_128s)), "\"slh-dsa-sha2-128s\"");
  EXPECT_FALSE(json::from_text<Alg>("\"ml-dsa-44\"").ok());
  EXPECT_FALSE(json::from_text<Alg>("\"ML-DSA44\"").ok());
  EXPECT_FALSE(json::from_text<Alg>("1").ok());
}

// Input may carry a lower-case 0x, upper-case digits or a trailing newline. An address is 33
// bytes, so 64 digits (32 bytes) are too short and 65 are odd. The first byte is the algorithm id,
// which is why replacing it with 03 is refused.
TEST(JsonForms, AddressIsLenientOnInputAndPlainOnOutput) {
  const Address a = addr(2, 0xab);
  const std::string plain = a.to_hex();
  std::string upper = plain;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  struct Case {
    std::string json;
    std::string result;
  };
  const Case cases[] = {
      {"\"" + plain + "\"", "ok"},
      {"\"0x" + upper + "\"", "ok"},
      {"\"" + plain + "\\n\"", "ok"},
      {"\"0X" + plain + "\"", "Invalid character 'X' at position 1"},
      {"\"" + plain.substr(0, 64) + "\"", "address must be 33 bytes"},
      {"\"" + plain.substr(0, 65) + "\"", "Odd number of digits"},
      {"\"03" + plain.substr(2) + "\"", "unknown or disabled algorithm id 0x03"},
      {"\"" + a.to_bech32("qvlr") + "\"", "Invalid character 'q' at position 0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_form_message(c.json, json::codec_of<Address>), c.result) << c.json;
  EXPECT_EQ(json::to_text(a), "\"" + plain + "\"");
}

TEST(JsonForms, AddressSetsAndMapsAreWrittenInAscendingOrder) {
  const Address a10 = addr(16, 0), a01 = addr(1, 0), a02 = addr(2, 0);
  // Given out of order so that the sorted output can't come from insertion order.
  std::set<Address> set = {a10, a01, a02};
  EXPECT_EQ(json::to_text(set),
            "[\"" + a01.to_hex() + "\",\"" + a02.to_hex() + "\",\"" + a10.to_hex() + "\"]");
  const std::string twice = "[\"" + a01.to_hex() + "\",\"" + a01.to_hex() + "\"]";
  // A repeated address isn't an error: the set keeps one copy, while the vector keeps both.
  EXPECT_EQ(json::from_text<std::set<Address>>(twice)->size(), 1u);
  EXPECT_EQ(json::from_text<std::vector<Address>>(twice)->size(), 2u);
  std::map<Address, uint64_t> map = {{a10, 3}, {a01, 1}};
  EXPECT_EQ(json::to_text(map), "{\"" + a01.to_hex() + "\":1,\"" + a10.to_hex() + "\":3}");
  // Map keys go through the lenient address reader too, so the 0x form finds the same key.
  auto back = json::from_text<std::map<Address, uint64_t>>("{\"0x" + a10.to_hex() + "\":3}");
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->at(a10), 3u);
}

}  // namespace
}  // namespace qvl
