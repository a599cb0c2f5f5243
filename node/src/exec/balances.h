// Crediting coins, shared by the frame, the delayed actions and the
// account-safety kinds (asset units: assets.h). The change goes through the
// accounts map's mutation interface, so the root and tracked total follow.
#pragma once

#include <cstdint>

#include "crypto/address.h"
#include "util/result.h"

namespace qvl {
struct State;
}  // namespace qvl

namespace qvl::exec {

// Adds coins to an address's balance, creating its account; "balance
// overflow" when the sum does not fit (nothing changed then, except that
// the account exists).
Status credit_coins(State& state, const Address& to, uint64_t amount);

}  // namespace qvl::exec
