// Equivocation evidence and slashing.
//
// A validator that signs two different votes for one height, round and step
// has equivocated. check_evidence decides whether an Evidence item may be
// punished against a state (block application, block building and the
// evidence pool all ask it); apply_evidence is the evidence step of the
// begin of a block: it records a fault, jails the validator and brings every
// recently faulty validator up to a slash level that grows with the summed
// weight of all recent faults. slash takes coins from a validator's stake,
// its delegations and its pending unbondings into the reserve (downtime
// jailing uses it too), so the supply invariant holds without further
// bookkeeping.
//
// Faults (InternalFault): slash with old > new or old >= 10,000, on an
// address without a validator record, or overflowing; callers never do so.
#pragma once

#include <cstdint>
#include <span>

#include "crypto/address.h"
#include "state/state.h"
#include "types/evidence.h"
#include "util/result.h"
#include "util/u128.h"

namespace qvl::exec {

inline constexpr uint64_t kMinEvidenceWindow = 1'000;  // blocks
inline constexpr uint64_t kMinSlashBps = 500;
inline constexpr uint64_t kMaxSlashBps = 10'000;
inline constexpr uint64_t kFaultWeightFactor = 3;

// How many blocks back evidence is accepted, and for how long an applied
// equivocation is remembered: unbonding_ms / block_time_ms (0 counts as 1),
// at least 1,000.
uint64_t evidence_window(const ChainParams& p);

// Success or the first broken rule, in this order: different validators,
// not the same step, not conflicting, a height not reached yet, older than
// the window, already punished, unknown validator, a recent fault of the
// validator, jailed for an equivocation, a key a recovery replaced, no
// voting weight, a bad signature. Reads the state only.
Status check_evidence(const State& state, const types::Evidence& ev);

// stake + delegated (0 without a record) plus the amounts of the unbonding
// entries that belong to the validator (its own, and those withdrawn from
// it).
u128 slashable(const State& state, const Address& validator);

// Cuts the fraction (new − old) ÷ (10,000 − old) of what the validator kept
// after the old level; returns the coins taken. Delegations opened after
// `bound` (a height) keep their value; when such a delegation exists every
// delegator is settled first (its error is passed up). Unbonding entries cut
// to 0 are left in the queue for the caller to remove.
Result<uint64_t> slash(State& state, const Address& validator, uint64_t old_bps, uint64_t new_bps,
                       uint64_t bound);

// Removes every unbonding entry whose amount is 0.
void drop_empty_unbondings(State& state);

// The evidence step: each item checked against the state as changed so far
// (its refusal refuses the block), then punished. `now` is the block time.
Status apply_evidence(State& state, std::span<const types::Evidence> evidence, uint64_t now);

}  // namespace qvl::exec
