#include "util/result.h"

#include <gtest/gtest.h>

namespace qvl {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("{} is not positive", v);
  return v;
}

Result<int> doubled(int v) {
  QVL_ASSIGN(int x, parse_positive(v));
  return 2 * x;
}

Status check(int v) {
  QVL_TRY(parse_positive(v));
  return {};
}

TEST(Result, CarriesValueOrMessage) {
  EXPECT_EQ(*doubled(4), 8);
  EXPECT_EQ(doubled(-1).error().message(), "-1 is not positive");
  EXPECT_TRUE(check(1).ok());
  EXPECT_EQ(check(0).error().message(), "0 is not positive");
}

TEST(Result, ContextPrefixesFailuresOnly) {
  auto bad = doubled(0).context("reading {}", "node.json");
  EXPECT_EQ(bad.error().message(), "reading node.json: 0 is not positive");
  EXPECT_EQ(*doubled(1).context("reading {}", "x"), 2);
  EXPECT_EQ(check(-2).context("checking").error().message(), "checking: -2 is not positive");
}

}  // namespace
}  // namespace qvl
