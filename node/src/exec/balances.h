// Small balance operations shared by the frame, the delayed actions and the
// account-safety kinds. Every change goes through the maps' mutation
// interface, so the roots and tracked totals follow.
#pragma once

#include <cstdint>

#include "crypto/address.h"
#include "state/state.h"
#include "util/result.h"

namespace qvl::exec {

// Adds coins to an address's balance, creating its account; "balance
// overflow" when the sum does not fit (nothing changed then, except that
// the account exists).
Status credit_coins(State& state, const Address& to, uint64_t amount);

// Adds units of an existing asset to a holder's balance. A holder new to the
// asset is counted in the holder index (when built). The asset missing or a
// balance beyond the u64 maximum is an internal fault: asset ids are never
// removed and an asset's units never exceed its supply.
void add_asset_units(State& state, uint64_t asset, const Address& holder, uint64_t amount);

// Removes a holder's whole balance entry of an asset and returns its units
// (0 without an entry); the holder index (when built) counts one asset less.
uint64_t take_asset_entry(State& state, uint64_t asset, const Address& holder);

}  // namespace qvl::exec
