// The execution frame: applies one transaction that passed check_tx to a
// working copy of the state.
//
// In order: the fee (surcharge + base fee x size, u64), the accounts the
// transaction creates (the sender and, by kind, its recipients or the heirs
// named by an inheritance claim: exactly those the surcharge counts), the
// sender's key registration, nonce and activity time, the settlement of a
// claimed or refunded contract (before the fee, so that a beneficiary can pay
// from it), fee and tip from the payer, the payer's vault window, the fee to
// the reserve, the tip to the proposer (whose account is created even for a
// tip of 0), and last the kind's own effect (kinds.h).
//
// An error ("fee overflow", "fee payer has no account", "payer cannot pay
// the fee", "reserve overflow", "balance overflow", "no open HTLC {}", or a
// kind's) leaves the working copy partly changed; every caller discards it
// and refuses the block. None of them arises after a successful check_tx
// against the same state and time. An overflow that the rules call fatal
// (the nonce, a delayed action's id) raises InternalFault.
#pragma once

#include <cstdint>

#include "crypto/address.h"
#include "state/state.h"
#include "types/tx.h"
#include "util/result.h"

namespace qvl::exec {

Status execute_tx(State& state, const types::Tx& tx, const Address& proposer, uint64_t now_ms);

}  // namespace qvl::exec
