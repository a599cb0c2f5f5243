// Hash time-locked contracts: the limits of a lock and the creation of a
// contract, shared by htlc_lock and the delayed lock carried out at block
// time.
#pragma once

#include <cstdint>

#include "crypto/address.h"
#include "state/pending.h"

namespace qvl {
struct State;
}  // namespace qvl

namespace qvl::exec {

// A contract's deadline lies 10 minutes to 30 days after the block time of
// its lock (both ends included).
inline constexpr uint64_t kHtlcMinTimeoutMs = 600'000;
inline constexpr uint64_t kHtlcMaxTimeoutMs = 2'592'000'000;

// Opens the contract under last_htlc_id + 1 for the coins `lock` names,
// which have already left `sender`'s balance: created at now_ms in the block
// at height + 1. An id or height overflow is an InternalFault.
void create_htlc(State& state, const Address& sender, const pending::HtlcLock& lock, uint64_t now_ms);

}  // namespace qvl::exec
