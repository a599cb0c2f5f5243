// Times a duration after a block time.
//
// A block's time is bounded only from below (after its parent's), so a
// proposer may date a block near the top of the u64 range. A release,
// effective or deadline time computed from it is therefore held at the u64
// maximum ("not within this chain's life") instead of overflowing, which
// would end every node that checks the block.
#pragma once

#include <cstdint>

namespace qvl::exec {

// now_ms + duration_ms, held at the u64 maximum.
constexpr uint64_t later_by(uint64_t now_ms, uint64_t duration_ms) {
  return duration_ms > UINT64_MAX - now_ms ? UINT64_MAX : now_ms + duration_ms;
}

}  // namespace qvl::exec
