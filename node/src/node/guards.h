// The node's wall clock. (The genesis comparison, the stale-sync switch and
// the stale-head rule are with the snapshot checks, snapshot.h.)
#pragma once

#include <cstdint>

namespace qvl::node {

// The system wall clock in milliseconds since the Unix epoch, rounded
// down. A clock set before the epoch is an internal fault: the node's
// timestamps and every comparison with them would be meaningless.
uint64_t now_ms();

}  // namespace qvl::node
