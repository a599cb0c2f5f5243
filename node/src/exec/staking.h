// Own stake, delegations and delegator rewards: the operations that the
// staking kinds (staking.cpp) share with the rest of execution: delayed
// bonds and delegations carried out at block time, reward payment (which
// applies a due commission raise), inheritance of delegations.
//
// Shares: a validator's delegated pool of `delegated` coins is divided into
// `delegator_shares` shares; a delegation of s shares is worth
// s × delegated ÷ delegator_shares (remainder discarded). Rewards accrue per
// share in `reward_index` (units × 10^18 per share); a delegation is settled
// by paying shares × (reward_index − index) ÷ 10^18 out of `reward_pool`.
//
// Refusals come back as errors with their fixed messages; an overflow that
// the ledger rules call fatal, or a precondition a caller has broken (a
// validator without a record where one was proved present), is an
// InternalFault. Pure functions of the state: no clock, no I/O.
#pragma once

#include <cstdint>
#include <utility>

#include "crypto/address.h"
#include "state/state.h"
#include "state/validator.h"
#include "util/result.h"
#include "util/u128.h"

namespace qvl::exec {

// The least first bond of a validator: 1 coin.
inline constexpr uint64_t kMinFirstBond = 100'000'000;
// Commission rates are basis points of a delegator reward, at most 100 %.
inline constexpr uint64_t kMaxCommissionBps = 10'000;

// The coins `shares` of the validator's pool are worth: 0 when no shares are
// outstanding, the whole pool for all of them, else the share of it rounded
// down. A product beyond 128 bits is an InternalFault.
uint64_t delegation_value(const ValidatorInfo& v, u128 shares);

// The bond rules, in order: "zero bond"; a first bond below the minimum; an
// account whose key no longer derives its address; a jailed validator; a
// validator whose key a recovery replaced.
Status check_bond(const State& state, const Address& sender, uint64_t amount);

// Adds `amount` to the sender's own stake. The first bond creates the
// validator record with the account's registered key and since_height =
// height + 1. Precondition: check_bond passed and the account has a key.
void add_bond(State& state, const Address& sender, uint64_t amount);

// The delegation rules, in order: "zero delegation"; a delegation to
// oneself; "unknown validator"; jailed; no own stake; a replaced key; a
// slashed-out pool, "share overflow" or a delegation that would buy no share.
Status check_delegate(const State& state, const Address& sender, const Address& validator, uint64_t amount);

// Settles the sender's delegation, then buys shares for `amount` at the
// pool's price (`amount` shares into an empty pool). The delegation is
// opened at height + 1 when new. Errors as check_delegate's last rule and
// settle's; on an error after the settlement the pool is unchanged.
Status add_delegation(State& state, const Address& sender, const Address& validator, uint64_t amount);

// The validator record and the delegator's delegation, or "unknown
// validator" / "no delegation to this validator". The pointers are valid
// until the state next changes.
Result<std::pair<const ValidatorInfo*, const Delegation*>> delegation(const State& state,
                                                                      const Address& validator,
                                                                      const Address& delegator);

// Pays the delegator what its shares earned since its last settlement and
// moves its index to the validator's: "unknown validator" without a record,
// success without effect without a delegation, "reward overflow" when the
// reward does not fit 128 bits, "reward pool underflow" when the pool cannot
// pay it. Nothing changes on an error.
Status settle(State& state, const Address& validator, const Address& delegator);

// Applies a pending commission raise whose time has come (at or before
// now_ms) to the record and clears it; anything else is left as it is.
void apply_due_commission(ValidatorInfo& v, uint64_t now_ms);

}  // namespace qvl::exec
