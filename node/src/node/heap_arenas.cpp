/*
 * Sets two glibc malloc limits through mallopt, each skipped when its own environment variable is
 * present, even if empty.
 */
#include "node/heap_arenas.h"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qvl::node {

void bound_heap() {
#if defined(__GLIBC__)
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) (void)mallopt(M_ARENA_MAX, kHeapArenas);
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr)
    (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThresholdBytes));
#endif
}

}  // namespace qvl::node
