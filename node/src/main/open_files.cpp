/*
 * Raises the process's soft descriptor limit, then splits the result by arithmetic that touches no
 * process state, so a split can be computed for any limit.
 */
#include "main/open_files.h"

#include <sys/resource.h>

#include <algorithm>

namespace qvl::cli {

OpenFiles share_open_files(uint64_t limit, size_t peers) {
  OpenFiles s;
  s.limit = limit;
  s.peer_inbound = 64 + 16 * peers;
  const uint64_t taken = kReserved + s.peer_inbound + peers;
  // Compared before subtracting because unsigned subtraction would wrap: limit 1024 with 3 peers
  // leaves 1024 - (256 + 112 + 3) = 653, limit 300 leaves 0, which the clamp lifts to 16.
  const uint64_t left = limit > taken ? limit - taken : 0;
  s.api_connections = static_cast<size_t>(std::clamp<uint64_t>(left, kApiConnectionsMin, kApiConnectionsMax));
  s.api_short = s.api_connections < kApiConnectionsMax;
  return s;
}

OpenFiles raise_open_files(size_t peers) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return share_open_files(1024, peers);
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  const uint64_t cur = lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(lim.rlim_cur);
  return share_open_files(cur, peers);
}

}  // namespace qvl::cli
