// Failure: what a subcommand hands back when it fails, and how the program
// reports it.
//
// A failure is a plain-English message and a chain of causes, outermost
// first. A caller that adds context wraps the failure it received: the new
// text becomes the message and the old message the first cause, so a report
// reads from what the user asked for down to what the system said. Errors of
// the lower modules (util/result.h) convert to a failure without causes.
//
// The report is printed once, by the program's entry, after the main run
// time has stopped:
//   Error: <message>
//   <empty line>
//   Caused by:
//       <the only cause>            (one cause: four spaces, no number)
//       0: <first cause>            (two or more: numbered, width five)
// A cause spanning several lines continues on lines indented like its text.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/result.h"

namespace qvl::cli {

struct Failure {
  std::string message;
  std::vector<std::string> causes;

  Failure() = default;
  explicit Failure(std::string msg, std::vector<std::string> why = {})
      : message(std::move(msg)), causes(std::move(why)) {}
  // A lower module's failure: its message, no causes.
  Failure(const Error& e) : message(e.message()) {}

  // This failure as the first cause of a new one reading `context`.
  Failure wrap(std::string context) const;

  bool operator==(const Failure&) const = default;
};

using Outcome = Result<void, Failure>;

// fails("bad amount"): a failure without causes.
template <typename... Args>
Failure fails(fmt::format_string<Args...> f, Args&&... args) {
  return Failure(fmt::format(f, std::forward<Args>(args)...));
}

// The report as printed on standard error, final newline included.
std::string failure_report(const Failure& f);

}  // namespace qvl::cli
