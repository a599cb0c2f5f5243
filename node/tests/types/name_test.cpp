// validate_name: the four tests in order, each with its message.
#include <gtest/gtest.h>

#include <string>

#include "types/name.h"

namespace {

using qvl::types::kReservedNames;
using qvl::types::validate_name;

// The messages are matched in full, so rewording one in validate_name means changing it here.
constexpr const char* kLength = "a name has 3 to 20 characters";
constexpr const char* kCharset = "a name uses only a-z and 0-9";
constexpr const char* kProject = "names containing \"quorvel\" are reserved";

std::string outcome(const std::string& name) {
  auto s = validate_name(name);
  return s ? "ok" : s.error().message();
}

// Names that break several rules show the order: QUORVEL fails on its capitals before the project
// word is looked for. That word matches anywhere in a name, while reserved words match only whole
// names, so admins passes.
TEST(ValidateName, AppliesTheTestsInOrder) {
  const std::string e2 = "\xc3\xa9";  // é, two bytes
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"", kLength},
      {"ab", kLength},
      {"abc", "ok"},
      {std::string(20, 'a'), "ok"},
      {std::string(21, 'a'), kLength},
      {"Abc", kCharset},
      {"a-b-c", kCharset},
      {"a_b", kCharset},
      {"abc def", kCharset},
      {"t" + e2 + "t" + e2, kCharset},
      {std::string(18, 'a') + e2, kCharset},  // 20 bytes: passes the length test
      {std::string(19, 'a') + e2, kLength},   // 21 bytes
      {std::string("ab\0c", 4), kCharset},
      {"myquorvelname", kProject},
      {"quorvel", kProject},  // the project word wins over the reserved list
      {"quorveler", kProject},
      {"QUORVEL", kCharset},
      {"admin", "\"admin\" is reserved"},
      {"mod", "\"mod\" is reserved"},
      {"null", "\"null\" is reserved"},
      {"qvlr", "\"qvlr\" is reserved"},
      {"admins", "ok"},
      {"admin1", "ok"},
      {"qvlr1", "ok"},
      {"123", "ok"},
      {"007", "ok"},
  };
  // The embedded zero byte needs the explicit length 4; without it the string would end at "ab"
  // and fail on length instead.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.name), c.expected) << c.name;
}

// A listed word must itself pass the length and character tests, or outcome would return their
// message instead.
TEST(ValidateName, ReservesEveryListedWord) {
  // The fixed count makes adding or removing a reserved word fail here until it is updated.
  EXPECT_EQ(kReservedNames.size(), 33u);
  for (auto w : kReservedNames) {
    EXPECT_EQ(outcome(std::string(w)), "\"" + std::string(w) + "\" is reserved");
  }
}

}  // namespace
