// The process's open files, shared out before the node starts, so that
// connections from outside can never take the descriptors the node itself
// needs (a final block that cannot be written halts a validator).
//
//   OpenFiles share = raise_open_files(config.peers.size());
//   options.net.admission.total = share.peer_inbound;
//   rpc_options.max_connections = share.api_connections;
//
// The soft limit is raised to the hard limit first (the common soft limit
// of 1,024 is far below what a node serving the public needs). Of the
// result, kReserved descriptors stay with the node: the data directory's
// files (block and snapshot writes, the lock, reads for peers and for the
// API's requests, one per thread of the pools at most), the log, and each
// run time's own handles. The peer network gets 64 untrusted inbound
// connections and, per configured peer, its 16 trusted inbound ones and
// the one this node dials; the HTTP API the rest, at most 4,096.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvl::cli {

inline constexpr uint64_t kReserved = 256;
inline constexpr size_t kApiConnectionsMax = 4096;
// The fewest the API is given on a machine whose limit leaves less.
inline constexpr size_t kApiConnectionsMin = 16;

struct OpenFiles {
  uint64_t limit = 0;          // the soft limit of open files now
  size_t peer_inbound = 0;     // inbound peer connections, trusted or not
  size_t api_connections = 0;  // open HTTP API connections
  bool api_short = false;      // the API got less than kApiConnectionsMax
};

// The sharing of `limit` descriptors for a node with `peers` configured
// peers.
OpenFiles share_open_files(uint64_t limit, size_t peers);
// Raises the soft limit of open files to the hard limit where it is lower
// (a failure leaves it as it was), then shares it out.
OpenFiles raise_open_files(size_t peers);

}  // namespace qvl::cli
