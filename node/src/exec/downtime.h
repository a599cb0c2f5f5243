// Downtime jailing: each block counts, for every member of the set that had
// to sign the previous block, the blocks it was expected to sign and the
// signatures credited to it; when a member's window of `downtime_window`
// blocks ends having missed at least 95 % of them, it is jailed and slashed
// by 10 basis points (once: a jailed validator is not slashed again).
#pragma once

#include <cstdint>
#include <span>

#include "state/validator.h"
#include "util/result.h"

namespace qvl {
struct State;
}  // namespace qvl

namespace qvl::exec {

inline constexpr uint64_t kDowntimeMissBps = 9'500;
inline constexpr uint64_t kDowntimeSlashBps = 10;

// The downtime step of the begin of a block over `prev_active` (a copy: the
// caller's list is not changed). Errors are those of slash.
Status count_downtime(State& state, std::span<const ActiveValidator> prev_active);

}  // namespace qvl::exec
