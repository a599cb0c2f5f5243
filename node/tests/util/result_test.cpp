/*
 * Exercises the value-or-error type through small functions that fail and pass failures on.
 * parse_positive and opened produce the failures; doubled, check and opened_size return them early
 * through QVL_ASSIGN or QVL_TRY, so the tests see what message and code remain after a hop and
 * after added context. Asking a result for the side it does not hold must throw.
 */
#include "util/result.h"

#include <gtest/gtest.h>

#include <string>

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

Result<std::string> opened(bool present) {
  if (!present) return fail(ErrorCode::not_found, "no file {}", "node.json");
  return std::string("text");
}

// The failure crosses from Result<std::string> to Result<size_t>, so the early return has to carry
// the error independently of the value type.
Result<size_t> opened_size(bool present) {
  QVL_ASSIGN(std::string text, opened(present));
  return text.size();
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
  // On success the context is dropped and the value 2 * 1 = 2 comes through unchanged.
  EXPECT_EQ(*doubled(1).context("reading {}", "x"), 2);
  EXPECT_EQ(check(-2).context("checking").error().message(), "checking: -2 is not positive");
}

TEST(Result, CodesSurviveContextAndEarlyReturns) {
  // An error built without a code counts as invalid, and so does one from fail() with only a
  // message.
  EXPECT_EQ(Error("x").code(), ErrorCode::invalid);
  EXPECT_EQ(doubled(0).error().code(), ErrorCode::invalid);

  const Result<size_t> missing = opened_size(false).context("loading {}", "config");
  EXPECT_EQ(missing.error().code(), ErrorCode::not_found);
  EXPECT_EQ(missing.error().message(), "loading config: no file node.json");

  const Status io = Status(Error("disk full", ErrorCode::io)).context("saving");
  EXPECT_EQ(io.error().code(), ErrorCode::io);
  EXPECT_EQ(io.error(), Error("saving: disk full", ErrorCode::io));
  // The code takes part in the comparison: equal messages alone do not make two errors equal.
  EXPECT_NE(Error("same", ErrorCode::io), Error("same", ErrorCode::corrupt));
}

// Asking a failure for its value, or a success for its error, is a broken
// invariant: an InternalFault naming the failure, never a stray exception
// type or undefined behaviour.
TEST(Result, MisuseIsAnInternalFault) {
  Result<std::string> bad = opened(false);
  // The const reference selects the const form of value(), which needs the same guard as the
  // mutable and the rvalue forms.
  const Result<std::string>& cbad = bad;
  EXPECT_THROW((void)bad.value(), InternalFault);
  EXPECT_THROW((void)cbad.value(), InternalFault);
  EXPECT_THROW((void)*bad, InternalFault);
  EXPECT_THROW((void)bad->size(), InternalFault);
  EXPECT_THROW((void)std::move(bad).value(), InternalFault);
  // That this call throws was asserted above, so only the text is compared here. It also shows
  // that the failed rvalue call just before left the stored error intact.
  try {
    (void)cbad.value();
  } catch (const InternalFault& f) {
    EXPECT_EQ(std::string(f.what()), "Result::value() called on a failure: no file node.json");
  }
  EXPECT_THROW((void)opened(true).error(), InternalFault);
  EXPECT_THROW((void)check(1).error(), InternalFault);
}

}  // namespace
}  // namespace qvl
