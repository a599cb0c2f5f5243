// Due actions: what the ledger scheduled for a later time, carried out by
// the first block whose timestamp reaches it: guardian recoveries of an
// account's key, expired recovery cooldowns, delayed actions of vaults, and
// releases of unbonded coins.
//
// Nothing here refuses a block: an action that can no longer be carried out
// is given back (a bond or delegation refused at its time, an asset transfer
// to or from a holder frozen meanwhile) or dropped (a mint or burn that no
// longer fits). Each step first collects the keys that are due, in ascending
// order, and only then changes the maps. Faults (InternalFault): a balance
// or contract id overflow, a delayed asset transfer naming an asset that
// does not exist (asset ids are never removed).
#pragma once

#include <cstdint>

#include "crypto/address.h"
#include "state/state.h"

namespace qvl::exec {

// The last step of the begin of a block, at block time `now`; the block's
// height is the state's height + 1.
void run_due_actions(State& state, uint64_t now);

// Removes every delayed action of the account (ascending ids) and gives
// back what each holds.
void cancel_all_pending(State& state, const Address& account);

// Whether a block at `now` would carry out anything: a due delayed action
// (not one of an account with an approved recovery), a due recovery or a
// due unbonding release. Expired cooldowns do not count. Reads only.
bool has_due_actions(const State& state, uint64_t now);

}  // namespace qvl::exec
