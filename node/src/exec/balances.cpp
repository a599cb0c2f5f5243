#include "exec/balances.h"

#include "util/checked.h"
#include "util/fault.h"

namespace qvl::exec {

Status credit_coins(State& state, const Address& to, uint64_t amount) {
  types::Account& acct = state.content.accounts.entry_or_default(to);
  auto sum = checked_add(acct.balance, amount);
  if (!sum) return Error("balance overflow");
  acct.balance = *sum;
  return {};
}

void add_asset_units(State& state, uint64_t asset, const Address& holder, uint64_t amount) {
  if (amount == 0) return;  // an address with no units has no entry
  Asset* a = state.content.assets.get_mut(asset);
  if (a == nullptr) faultf("asset {} does not exist", asset);
  const uint64_t* have = a->balances.find(holder);
  if (have == nullptr && state.content.holder_index.built()) state.content.holder_index.adjust(holder, +1);
  a->balances.set(holder, must_add(have ? *have : uint64_t{0}, amount));
}

uint64_t take_asset_entry(State& state, uint64_t asset, const Address& holder) {
  Asset* a = state.content.assets.get_mut(asset);
  if (a == nullptr) faultf("asset {} does not exist", asset);
  auto units = a->balances.remove(holder);
  if (!units) return 0;
  if (state.content.holder_index.built()) state.content.holder_index.adjust(holder, -1);
  return *units;
}

}  // namespace qvl::exec
