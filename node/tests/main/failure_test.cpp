// The failure report printed on standard error.
#include <gtest/gtest.h>

#include "main/failure.h"

namespace qvl::cli {
namespace {

// A single cause prints bare after four spaces, while two or more are numbered from 0. A line
// break inside a cause continues under that cause's text: four spaces when it has no number, seven
// when it has one, because "1: " takes three more columns.
TEST(FailureReport, LayoutByNumberOfCauses) {
  struct Case {
    Failure failure;
    const char* report;
  } const cases[] = {
      {Failure("bad amount"), "Error: bad amount\n"},
      {Failure("reading node.json", {"No such file or directory"}),
       "Error: reading node.json\n\nCaused by:\n    No such file or directory\n"},
      {Failure("a", {"b", "c", "d"}), "Error: a\n\nCaused by:\n    0: b\n    1: c\n    2: d\n"},
      {Failure("a", {"two\nlines"}), "Error: a\n\nCaused by:\n    two\n    lines\n"},
      {Failure("a", {"x", "two\nlines"}), "Error: a\n\nCaused by:\n    0: x\n    1: two\n       lines\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_report(c.failure), c.report);
}

// wrap returns a new Failure with the old message put ahead of the old causes, so the list runs
// from the newest context to the root.
TEST(FailureReport, WrappingPutsTheOldMessageFirstAmongCauses) {
  const Failure inner("invalid digit found in string");
  const Failure mid = inner.wrap("bad amount");
  const Failure outer = mid.wrap("reading the tip");
  EXPECT_EQ(outer.message, "reading the tip");
  EXPECT_EQ(outer.causes, (std::vector<std::string>{"bad amount", "invalid digit found in string"}));
  // A lower module's error converts without causes.
  EXPECT_EQ(Failure(Error("x")), Failure("x"));
}

}  // namespace
}  // namespace qvl::cli
