// The end of a block: the base fee follows the block's size, the set that
// produced the block is remembered, aged faults and punishments are
// forgotten, a new epoch brings a new active set and schedule, and the
// active set's weights are refreshed. Deterministic, from the state, the
// header and the block's transaction bytes only; it does not fail.
#pragma once

#include <cstdint>

#include "types/header.h"

namespace qvl {
struct State;
}  // namespace qvl

namespace qvl::exec {

inline constexpr uint64_t kTargetBlockBytes = 500'000;
inline constexpr uint64_t kBaseFeeQuotient = 4'000'000;
inline constexpr uint64_t kMinBaseFee = 10;

// The base fee after a block of `tx_bytes` transaction bytes: it rises by
// fee × (bytes − 500,000) ÷ 4,000,000 (at least 1) above the target and
// falls by fee × (500,000 − bytes) ÷ 4,000,000 at or below it; never below
// 10, saturating at the u64 maximum.
uint64_t next_base_fee(uint64_t fee, uint64_t tx_bytes);

// `tx_bytes` is the sum of Tx::size over the block's transactions
// (evidence not counted).
void end_block(State& state, const types::BlockHeader& header, uint64_t tx_bytes);

}  // namespace qvl::exec
