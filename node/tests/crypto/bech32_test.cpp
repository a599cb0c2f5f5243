// Generic bech32m: the BIP-350 vectors of ../shared/vectors/bech32m.json, and
// the BIP-173 helpers it is built from.
#include "crypto/bech32.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "util/hex.h"

namespace qvl::crypto {
namespace {

// Every string literal of a JSON file in order, escapes decoded (\uXXXX to
// UTF-8, no surrogate pairs needed here): enough for the vector file's
// simple shape without a JSON reader.
std::vector<std::string> json_strings(const std::string& doc) {
  std::vector<std::string> out;
  for (size_t i = 0; i < doc.size(); ++i) {
    if (doc[i] != '"') continue;
    std::string s;
    // Steps past the opening quote and stops on the closing one, which the outer loop's ++i then
    // skips. Without that the closing quote would be taken for the start of another string.
    for (++i; i < doc.size() && doc[i] != '"'; ++i) {
      if (doc[i] != '\\') {
        s += doc[i];
        continue;
      }
      const char e = doc[++i];
      if (e == 'u') {
        // Here i stands on the 'u', so the hex digits start at i + 1. Adding 4 leaves i on the
        // last digit, and the loop's own ++i moves past it.
        const unsigned cp = std::stoul(doc.substr(i + 1, 4), nullptr, 16);
        i += 4;
        if (cp < 0x80) {
          s += static_cast<char>(cp);
        } else if (cp < 0x800) {
          s += static_cast<char>(0xc0 | cp >> 6);
          s += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
          // Three-byte form, 4 + 6 + 6 bits: U+20AC gives e2 82 ac.
          s += static_cast<char>(0xe0 | cp >> 12);
          s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
          s += static_cast<char>(0x80 | (cp & 0x3f));
        }
      } else {
        // An escaped quote, backslash or slash stands for itself.
        s += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      }
    }
    out.push_back(s);
  }
  return out;
}

std::string lower(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char of 0x80 or more can be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(Bech32m, Bip350Vectors) {
  std::ifstream in(std::string(QVL_SHARED_DIR) + "/vectors/bech32m.json");
  ASSERT_TRUE(in) << "missing ../shared/vectors/bech32m.json";
  std::stringstream doc;
  doc << in.rdbuf();
  const auto strings = json_strings(doc.str());
  // "valid", v..., "invalid", then ("text", t, "why", w) pairs, then "note".
  const std::map<std::string, Bech32Fault> by_reason = {
      {"HRP character out of range (0x20)", Bech32Fault::kNotPrintable},
      {"HRP character out of range (0x7F)", Bech32Fault::kNotPrintable},
      {"HRP character out of range (0x80)", Bech32Fault::kNotPrintable},
      {"overall max length exceeded (90)", Bech32Fault::kTooLong},
      {"no separator character", Bech32Fault::kNoSeparator},
      {"empty HRP", Bech32Fault::kTooShort},
      {"too short checksum", Bech32Fault::kTooShort},
      {"invalid data character", Bech32Fault::kBadCharacter},
      {"invalid character in checksum", Bech32Fault::kBadCharacter},
      {"checksum calculated with uppercase form of HRP", Bech32Fault::kBadChecksum},
  };
  // The three loops share i. Each stops on a key, and the next one's ++i steps over it. If a key
  // is missing, the later loops do not run and the counts at the end fail.
  size_t i = 0;
  while (i < strings.size() && strings[i] != "valid") ++i;
  int valid = 0, invalid = 0;
  for (++i; i < strings.size() && strings[i] != "invalid"; ++i, ++valid) {
    const std::string& text = strings[i];
    const Bech32Decoded d = bech32m_decode(text);
    ASSERT_TRUE(d.ok()) << text << ": " << bech32_fault_text(d.fault);
    // The encoder writes lower case, while a valid vector may be all upper case, hence the
    // comparison with the lowered text.
    EXPECT_EQ(bech32m_encode(d.hrp, d.data()), lower(text)) << "re-encoding " << text;
  }
  // One invalid vector takes four strings: the key "text", its value, the key "why", its value.
  // The loop ends at the first group that does not begin with "text".
  for (++i; i + 3 < strings.size() && strings[i] == "text"; i += 4, ++invalid) {
    const std::string& text = strings[i + 1];
    const std::string& why = strings[i + 3];
    ASSERT_TRUE(by_reason.count(why)) << "unmapped reason " << why;
    EXPECT_EQ(bech32m_decode(text).fault, by_reason.at(why)) << text << " (" << why << ")";
  }
  // Guards against a vector file that parses to nothing, where the loops above would pass without
  // a single check.
  EXPECT_EQ(valid, 7);
  EXPECT_EQ(invalid, 14);
}

// Bits are regrouped from the high end. 0xff becomes 11111 and 111, padded with two zeros to
// 11100, so 31, 28. On the way back 31, 29 leaves the bits 01 over, which are not zero and so are
// refused.
TEST(Bech32m, ConvertBitsRegroupsAndChecksPadding) {
  struct Case {
    const char* what;
    std::vector<uint8_t> in;
    int from, to;
    bool pad;
    std::optional<std::vector<uint8_t>> out;
  } cases[] = {
      {"empty", {}, 8, 5, true, std::vector<uint8_t>{}},
      {"empty without padding", {}, 5, 8, false, std::vector<uint8_t>{}},
      {"one byte padded", {0xff}, 8, 5, true, std::vector<uint8_t>{31, 28}},
      {"two bytes", {0x00, 0x01}, 8, 5, true, std::vector<uint8_t>{0, 0, 0, 16}},
      {"back, zero padding bits", {31, 28}, 5, 8, false, std::vector<uint8_t>{0xff}},
      {"back, non-zero padding bits", {31, 29}, 5, 8, false, std::nullopt},
      {"five or more leftover bits", {31}, 5, 8, false, std::nullopt},
      {"five bits padded to a byte", {31}, 5, 8, true, std::vector<uint8_t>{0xf8}},
      {"value too wide", {32}, 5, 8, true, std::nullopt},
      {"exact fit",
       {0x12, 0x34, 0x56, 0x78, 0x9a},
       8,
       5,
       false,
       std::vector<uint8_t>{2, 8, 26, 5, 12, 30, 4, 26}},
  };
  for (const auto& c : cases) EXPECT_EQ(convert_bits(c.in, c.from, c.to, c.pad), c.out) << c.what;
  // Eight bits need two five-bit groups, one more than this output holds.
  uint8_t small[1];
  EXPECT_EQ(convert_bits(std::vector<uint8_t>{0xff}, 8, 5, true, small), std::nullopt) << "output too small";
}

TEST(Bech32m, ChecksumHoldsOverExpandedPrefixAndData) {
  // The expansion lists the high three bits of each character, a zero, then the low five bits: 'q'
  // is 0x71, giving 3 and 17. Case is kept, so 'V' (0x56) gives 2 and 22.
  EXPECT_EQ(bech32_hrp_expand("qVl"), (std::vector<uint8_t>{3, 2, 3, 0, 17, 22, 12}));
  const std::string text = bech32m_encode("qvlr", std::vector<uint8_t>{0, 1, 2, 31});
  EXPECT_EQ(text.size(), 4 + 1 + 4 + 6u);
  std::vector<uint8_t> values = bech32_hrp_expand("qvlr");
  // substr(5) skips "qvlr1". The position of a character in the charset is its five-bit value; the
  // six checksum characters are included, and they bring the polymod to the constant.
  for (char c : text.substr(5)) values.push_back(static_cast<uint8_t>(kBech32Charset.find(c)));
  EXPECT_EQ(bech32_polymod(values), kBech32mConst);
  const Bech32Decoded d = bech32m_decode(text);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.hrp, "qvlr");
  EXPECT_EQ(std::vector<uint8_t>(d.data().begin(), d.data().end()), (std::vector<uint8_t>{0, 1, 2, 31}));
  // The bech32 (BIP-173) constant 1 is not accepted.
  EXPECT_EQ(bech32m_decode("a12uel5l").fault, Bech32Fault::kBadChecksum);
}

}  // namespace
}  // namespace qvl::crypto
