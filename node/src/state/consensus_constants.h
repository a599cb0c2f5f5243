// The ledger's consensus numbers: the thresholds of the active validator set
// and the proposer schedule, the first state's fee and the rounds' timeouts. Every node must use
// these same values; changing one changes the rules of the chain, so each
// lives here once and the code names it instead of spelling the number.
//
// Fractions are in basis points of kBps (10,000 bps = the whole); products
// and sums with them are taken in 128 bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/u128.h"

namespace qvl {

// Basis points in the whole.
inline constexpr u128 kBps = 10'000;

// The largest active set.
inline constexpr size_t kMaxActiveValidators = 100;

// Water-filling caps each weight at a share of the set's total: sets of
// fewer than kWaterFillFrom members are left as they are; below
// kLargeSetFrom members the cap is kSmallSetCapBps, from it kLargeSetCapBps.
inline constexpr size_t kWaterFillFrom = 4;
inline constexpr size_t kLargeSetFrom = 20;
inline constexpr u128 kSmallSetCapBps = 3'333;
inline constexpr u128 kLargeSetCapBps = 500;

// At an epoch change a newcomer displaces the weakest member only when it is
// heavier than kDisplacementBps of that member's weight (over 10 % heavier).
inline constexpr u128 kDisplacementBps = 11'000;
// The share of the old set's total weight that an epoch change may spend on
// displaced members, and by which the set's total weight may grow.
inline constexpr u128 kEpochChangeBudgetBps = 3'333;

// The proposer schedule gives each member max(1, ⌊kScheduleSlots × weight ÷
// total⌋) slots.
inline constexpr u128 kScheduleSlots = 1'000;

// The base fee of the first state, in units per transaction byte.
inline constexpr uint64_t kGenesisBaseFee = 10;

// Round timeouts, in milliseconds: round r waits for its proposal
// kProposeTimeoutMs, and for its prevotes and precommits kVoteTimeoutMs,
// each plus kTimeoutStepMs for every round before it up to
// kTimeoutStepRounds, so that a stalled height waits longer in later rounds
// but never without bound.
inline constexpr uint64_t kProposeTimeoutMs = 3'000;
inline constexpr uint64_t kVoteTimeoutMs = 1'000;
inline constexpr uint64_t kTimeoutStepMs = 500;
inline constexpr uint32_t kTimeoutStepRounds = 100;

// Each cap applies only to sets that can carry their whole weight under it,
// which is why smaller sets are left alone.
static_assert(kSmallSetCapBps * kWaterFillFrom >= kBps && kSmallSetCapBps * (kWaterFillFrom - 1) < kBps);
static_assert(kLargeSetCapBps * kLargeSetFrom >= kBps);
static_assert(kDisplacementBps > kBps, "a newcomer must be heavier than the member it displaces");

}  // namespace qvl
