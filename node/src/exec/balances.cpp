/*
 * Adds coins to an account, storing the sum only once it is known to fit in 64 bits.
 */
#include "exec/balances.h"

#include "state/state.h"
#include "util/checked.h"

namespace qvl::exec {

Status credit_coins(State& state, const Address& to, uint64_t amount) {
  types::Account& acct = state.content.accounts.entry_or_default(to);
  auto sum = checked_add(acct.balance, amount);
  if (!sum) return Error("balance overflow");
  acct.balance = *sum;
  return {};
}

}  // namespace qvl::exec
