// Account names: register_name and release_name. The price is the
// surcharge by length that the fee already carries; the binding is kept on
// both sides (the names table and the account's `name`), changed together.
#include "exec/kinds.h"
#include "types/name.h"
#include "util/fault.h"

namespace qvl::exec {

namespace {

types::Account& account_mut(State& s, const Address& a) {
  types::Account* acc = s.content.accounts.get_mut(a);
  if (!acc) faultf("sender {} has no account", a.to_hex());
  return *acc;
}

bool has_name(const State& s, const Address& a) {
  const types::Account* acc = s.content.accounts.find(a);
  return acc && acc->name;
}

}  // namespace

// ---- register_name

Result<uint64_t> check_kind(const State& state, const TxContext& ctx, const types::RegisterName& kind) {
  QVL_TRY(types::validate_name(kind.name));
  if (state.content.names.contains(kind.name)) return fail("the name {} is taken", kind.name);
  if (has_name(state, ctx.sender())) return Error("this account already has a name; release it first");
  return uint64_t{0};
}

Status apply_kind(State& state, const TxContext& ctx, const types::RegisterName& kind) {
  state.content.names.set(kind.name, ctx.sender());
  account_mut(state, ctx.sender()).name = kind.name;
  return {};
}

// ---- release_name

Result<uint64_t> check_kind(const State& state, const TxContext& ctx, const types::ReleaseName&) {
  if (!has_name(state, ctx.sender())) return Error("this account has no name");
  return uint64_t{0};
}

Status apply_kind(State& state, const TxContext& ctx, const types::ReleaseName&) {
  types::Account& acc = account_mut(state, ctx.sender());
  const std::string name = *acc.name;
  acc.name.reset();
  state.content.names.erase(name);
  return {};
}

}  // namespace qvl::exec
