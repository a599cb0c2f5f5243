#include "util/hex.h"

#include <gtest/gtest.h>

namespace qvl {
namespace {

TEST(Hex, EncodesLowercaseTwoDigitsPerByte) {
  Bytes b = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex::encode(b), "000fa0ff");
  EXPECT_EQ(hex::encode({}), "");
}

TEST(Hex, DecodesEitherCase) {
  auto r = hex::decode("00Ff0aA0");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Bytes{0x00, 0xff, 0x0a, 0xa0}));
  EXPECT_TRUE(hex::decode("")->empty());
}

TEST(Hex, RefusesWithFixedMessagesInCheckOrder) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"abc", "Odd number of digits"},
      {"0x", "Invalid character 'x' at position 1"},
      {"0x00", "Invalid character 'x' at position 1"},
      {"zz0", "Odd number of digits"},  // odd length wins over a bad digit
      {" 00 ", "Invalid character ' ' at position 0"},
      {"00g0", "Invalid character 'g' at position 2"},
      {"000G", "Invalid character 'G' at position 3"},
      {"0\n", "Invalid character '\\x0a' at position 1"},
      {"0'", "Invalid character '\\'' at position 1"},
  };
  for (const auto& c : cases) {
    auto r = hex::decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(Hex, NonAsciiByteIsEscapedInTheMessage) {
  auto r = hex::decode("\xc3\xa9");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Invalid character '\\xc3' at position 0");
}

}  // namespace
}  // namespace qvl
