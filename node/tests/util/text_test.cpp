/*
 * Tables of inputs and expected outputs pin two helpers: printable, which escapes and shortens
 * text for display, and plus_decimal, which parses a bounded unsigned number or returns nothing.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <tuple>
#include <vector>

namespace qvl {
namespace {

TEST(Printable, EscapesWhatATerminalWouldInterpretAndCutsLongText) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A backslash is itself escaped, so a literal "\x1b" in the input cannot pass for an escaped
  // control byte. Non-ASCII text is escaped byte by byte. Of 70 characters, 64 are kept and "..."
  // follows, 67 in all.
  const Case cases[] = {
      {"ml-dsa44", "ml-dsa44"},         {"", ""},
      {"a\x1b[2Jb", "a\\x1b[2Jb"},      {"tab\there\n", "tab\\x09here\\x0a"},
      {"back\\slash", "back\\\\slash"}, {"it's \"q\"", "it\\'s \\\"q\\\""},
      {"caf\xc3\xa9", "caf\\xc3\\xa9"}, {std::string(70, 'x'), std::string(64, 'x') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(text::printable(c.in), c.out) << c.in;
}

TEST(PlusDecimal, AnOptionalPlusThenDigitsUpToTheBound) {
  // The bound is inclusive: with 65535, the text "65535" passes and "65536" does not. Leading
  // zeros cost nothing, however many. 18446744073709551616 is 2^64, which would wrap to 0 if
  // overflow went unnoticed.
  const std::vector<std::tuple<std::string_view, uint64_t, std::optional<uint64_t>>> cases = {
      {"0", UINT64_MAX, 0},
      {"+7", UINT64_MAX, 7},
      {"0042", UINT64_MAX, 42},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"99999999999999999999999", UINT64_MAX, std::nullopt},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"000000000000000000000065535", 65535, 65535},
      {"", UINT64_MAX, std::nullopt},
      {"+", UINT64_MAX, std::nullopt},
      {"++1", UINT64_MAX, std::nullopt},
      {"-1", UINT64_MAX, std::nullopt},
      {" 1", UINT64_MAX, std::nullopt},
      {"1 ", UINT64_MAX, std::nullopt},
      {"1e3", UINT64_MAX, std::nullopt},
  };
  for (const auto& [s, max, want] : cases) EXPECT_EQ(text::plus_decimal(s, max), want) << s;
}

}  // namespace
}  // namespace qvl
