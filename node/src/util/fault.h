// InternalFault: the one exception type of the system.
//
// It signals a broken invariant or an overflow that the ledger rules call
// fatal, never a refusal of outside input (those are Result values). It is
// caught only at the few catch points the node names; anywhere else it ends
// the process.
#pragma once

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace qvl {

class InternalFault : public std::logic_error {
 public:
  explicit InternalFault(const std::string& what) : std::logic_error(what) {}
};

[[noreturn]] inline void fault(const std::string& what) { throw InternalFault(what); }

template <typename... Args>
[[noreturn]] void faultf(fmt::format_string<Args...> f, Args&&... args) {
  throw InternalFault(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace qvl

// Checks an invariant in every build type; a false condition is an InternalFault.
#define QVL_INVARIANT(cond, what)                                          \
  do {                                                                     \
    if (!(cond)) ::qvl::fault(std::string("invariant broken: ") + (what)); \
  } while (0)
