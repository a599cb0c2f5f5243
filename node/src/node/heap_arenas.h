// The allocator's arenas, bounded.
//
// glibc's malloc gives the threads that allocate arenas of their own, up
// to eight per core, and keeps what a thread frees in its arena for that
// arena's next allocation. The node runs about forty threads; a burst on
// one of them (blocks served to a peer that restarted, a large proposal
// decoded, the backlog after a stall) leaves its arena that large. The
// live heap stays flat, but resident memory creeps up towards the sum of
// every arena's high water, and a node restarted climbs back through the
// same bursts. Four arenas hold the node's few busy threads without
// waiting on each other and keep that sum small (docs/PERFORMANCE.md,
// "Memory over an hour").
//
// limit_heap_arenas() sets the bound unless MALLOC_ARENA_MAX is set (the
// operator's choice stands); call it before the node's threads start. A
// no-op where the C library has no such setting.
#pragma once

namespace qvl::node {

inline constexpr int kHeapArenas = 4;

void limit_heap_arenas();

}  // namespace qvl::node
