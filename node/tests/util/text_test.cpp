#include "util/text.h"

#include <gtest/gtest.h>

namespace qvl {
namespace {

TEST(Printable, EscapesWhatATerminalWouldInterpretAndCutsLongText) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"ml-dsa44", "ml-dsa44"},         {"", ""},
      {"a\x1b[2Jb", "a\\x1b[2Jb"},      {"tab\there\n", "tab\\x09here\\x0a"},
      {"back\\slash", "back\\\\slash"}, {"it's \"q\"", "it\\'s \\\"q\\\""},
      {"caf\xc3\xa9", "caf\\xc3\\xa9"}, {std::string(70, 'x'), std::string(64, 'x') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(text::printable(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qvl
