// Coin transfers and the cancelling of delayed actions.
#include <algorithm>
#include <variant>
#include <vector>

#include "exec/balances.h"
#include "exec/kinds.h"
#include "exec/vault.h"
#include "util/fault.h"

namespace qvl::exec {

namespace {

bool is_set_safety(const Pending& p) { return std::holds_alternative<pending::SetSafety>(p.action); }

bool listed(const std::vector<Address>& list, const Address& a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

// Who may cancel what of `account`'s delayed actions.
enum class Authority { none, guardian, full };

// Full power goes to the account itself and to its canceller, who is tested before the guardian
// list, so an address that is both gets full. An account without safety settings can be served
// only by itself.
Authority authority(const State& state, const Address& account, const Address& sender) {
  if (sender == account) return Authority::full;
  const types::Account* acct = state.content.accounts.find(account);
  if (acct == nullptr || !acct->safety) return Authority::none;
  const types::Safety& s = *acct->safety;
  if (s.canceller && *s.canceller == sender) return Authority::full;
  if (listed(s.guardians, sender)) return Authority::guardian;
  return Authority::none;
}

// The ids a cancel-all by this authority selects, ascending.
std::vector<uint64_t> selected(const State& state, const Address& account, Authority who) {
  std::vector<uint64_t> ids;
  // Ids are collected first and removed later, so the pending map is not changed while it is being
  // walked.
  for (auto [id, p] : state.content.pending)
    if (p.account == account && (who == Authority::full || !is_set_safety(p))) ids.push_back(id);
  return ids;
}

}  // namespace

Result<uint64_t> check_kind(const State&, const TxContext& ctx, const types::Transfer& k) {
  if (k.amount == 0) return Error("zero transfer");
  if (k.to == ctx.sender()) return Error("transfer to self");
  return k.amount;
}

Status apply_kind(State& state, const TxContext& ctx, const types::Transfer& k) {
  types::Account* sender = state.content.accounts.get_mut(ctx.sender());
  if (sender == nullptr || sender->balance < k.amount) return Error("insufficient balance");
  // Taken before the delay decision, so a delayed transfer holds its coins until it runs or is
  // cancelled.
  sender->balance -= k.amount;
  if (delay_coin_spend(state, ctx.sender(), k.amount, ctx.now_ms, pending::Transfer{k.to, k.amount}))
    return {};
  return credit_coins(state, k.to, k.amount);
}

Result<uint64_t> check_kind(const State& state, const TxContext& ctx, const types::CancelPending& k) {
  const Authority who = authority(state, k.account, ctx.sender());
  // Id 0 stands for cancel-all; any other value names a single action.
  if (k.id != 0) {
    const Pending* p = state.content.pending.find(k.id);
    if (p == nullptr) return fail("no pending action {}", k.id);
    if (p->account != k.account) return Error("pending action belongs to another account");
    // A guardian may stop a delayed spend but not a delayed change of the safety settings.
    if (who == Authority::none || (who == Authority::guardian && is_set_safety(*p)))
      return Error("not allowed to cancel");
    return uint64_t{0};
  }
  if (who == Authority::none) return Error("not allowed to cancel");
  // Applies the same filter as selected, so passing here means apply_kind finds at least one entry
  // on the same state.
  for (const Pending& p : state.content.pending.values())
    if (p.account == k.account && (who == Authority::full || !is_set_safety(p))) return uint64_t{0};
  return Error("nothing to cancel");
}

Status apply_kind(State& state, const TxContext& ctx, const types::CancelPending& k) {
  std::vector<uint64_t> ids;
  if (k.id != 0) {
    // Authority over a single id is not tested again here: that rests on check_kind having passed.
    ids.push_back(k.id);
  } else {
    ids = selected(state, k.account, authority(state, k.account, ctx.sender()));
  }
  for (uint64_t id : ids) {
    // Removed before the refund, so an entry's holdings can be returned only once.
    auto entry = state.content.pending.remove(id);
    if (!entry) faultf("delayed action {} vanished between check and execution", id);
    return_held(state, *entry);
  }
  return {};
}

}  // namespace qvl::exec
