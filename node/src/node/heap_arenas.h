// The allocator's arenas, bounded, and its large blocks given back.
//
// glibc's malloc gives the threads that allocate arenas of their own, up
// to eight per core, and keeps what a thread frees in its arena for that
// arena's next allocation. The node runs about forty threads; a burst on
// one of them (blocks served to a peer that restarted, a large proposal
// decoded, the backlog after a stall) leaves its arena that large. The
// live heap stays flat, but resident memory creeps up towards the sum of
// every arena's high water, and a node restarted climbs back through the
// same bursts. Four arenas hold the node's few busy threads without
// waiting on each other and keep that sum small.
//
// A block's text and its frames (about 200 KB at 80 transfers) are larger
// than the 128 KiB from which malloc maps memory of its own and unmaps it
// on free. By default glibc
// raises that threshold to the size of every mapped block freed, so after
// the first block all of them are carved out of the arenas and leave them
// fragmented. A fixed threshold keeps them mapped: each is returned to the
// system when freed (docs/PERFORMANCE.md, "Memory over an hour").
//
// bound_heap() sets both unless MALLOC_ARENA_MAX or MALLOC_MMAP_THRESHOLD_
// is set (the operator's choice stands); call it before the node's threads
// start. A no-op where the C library has no such settings.
#pragma once

#include <cstddef>

namespace qvl::node {

inline constexpr int kHeapArenas = 4;
inline constexpr size_t kMmapThresholdBytes = size_t{128} << 10;

void bound_heap();

}  // namespace qvl::node
