// Coin movements on account balances that several kind groups share.
#pragma once

#include <cstdint>

#include "crypto/address.h"
#include "state/state.h"
#include "util/result.h"

namespace qvl::exec {

// Takes `amount` from the account's balance: "insufficient balance" when it
// has no account or too little (the transaction check has ruled both out).
inline Status debit_balance(State& state, const Address& account, uint64_t amount) {
  types::Account* a = state.content.accounts.get_mut(account);
  if (!a || a->balance < amount) return Error("insufficient balance");
  a->balance -= amount;
  return {};
}

}  // namespace qvl::exec
