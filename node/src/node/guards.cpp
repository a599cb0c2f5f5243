/*
 * Reads the system clock and converts it to whole Unix milliseconds, faulting on a negative count
 * before the unsigned cast.
 */
#include "node/guards.h"

#include <chrono>

#include "util/fault.h"

namespace qvl::node {

uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (ms < 0) fault("the wall clock reads earlier than the Unix epoch");
  return static_cast<uint64_t>(ms);
}

}  // namespace qvl::node
