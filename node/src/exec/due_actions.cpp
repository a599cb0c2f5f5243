/*
 * Carries out scheduled work in a fixed order: recoveries, expired cooldowns, delayed actions,
 * then unbonding releases. The order matters, because a recovery cancels its account's delayed
 * actions before the third step collects what is due. Delayed actions go through carry_out, which
 * picks the effect by the action's type and uses return_held for bonds and delegations that are
 * refused. has_due_actions applies the same due tests without changing anything.
 */
#include "exec/due_actions.h"

#include <variant>
#include <vector>

#include "exec/assets.h"
#include "exec/balances.h"
#include "exec/block_log.h"
#include "exec/htlc.h"
#include "exec/staking.h"
#include "exec/vault.h"
#include "util/checked.h"
#include "util/fault.h"

namespace qvl::exec {

namespace {

// A recovery without an execution time is not due at any block time; the exact millisecond already
// counts as due.
bool recovery_due(const Recovery& r, uint64_t now) { return r.execute_at_ms && *r.execute_at_ms <= now; }

// An approved recovery freezes the account's delayed actions until it runs.
bool frozen_by_recovery(const State& s, const Address& account) {
  const Recovery* r = s.content.recoveries.find(account);
  return r != nullptr && r->execute_at_ms.has_value();
}

bool pending_due(const State& s, const Pending& p, uint64_t now) {
  return p.execute_at_ms <= now && !frozen_by_recovery(s, p.account);
}

// There is no caller to refuse to at this point, so a failed credit is raised as a fault and the
// coins are not silently lost.
void must_credit(State& s, const Address& to, uint64_t amount) {
  Status st = credit_coins(s, to, amount);
  if (!st.ok()) faultf("due action credit to {}: {}", to, st.error().message());
}

// The entry has already left the pending map, so nothing will retry it: a branch that cannot
// deliver what the entry holds has to hand it back here.
void carry_out(State& s, const Pending& entry, uint64_t now) {
  const Address& who = entry.account;
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, pending::Transfer>) {
          must_credit(s, a.to, a.amount);
        } else if constexpr (std::is_same_v<A, pending::SetSafety>) {
          // If the account no longer exists the setting is skipped; it is not created for this.
          if (types::Account* acct = s.content.accounts.get_mut(who)) acct->safety = a.safety;
        } else if constexpr (std::is_same_v<A, pending::AssetTransfer>) {
          const Asset* asset = s.content.assets.find(a.asset);
          if (asset == nullptr) faultf("delayed asset transfer names asset {} that does not exist", a.asset);
          const bool frozen = asset->frozen.contains(who) || asset->frozen.contains(a.to);
          // A freeze on either side sends the units back to the sender, even when the sender is
          // the frozen one.
          credit_asset(s, a.asset, frozen ? who : a.to, a.amount);
        } else if constexpr (std::is_same_v<A, pending::HtlcLock>) {
          create_htlc(s, who, a, now);
        } else if constexpr (std::is_same_v<A, pending::Bond>) {
          const types::Account* acct = s.content.accounts.find(who);
          // The conditions are tested again now, since the account may have changed while the bond
          // waited.
          if (acct && acct->key && check_bond(s, who, a.amount).ok()) {
            add_bond(s, who, a.amount);
          } else {
            return_held(s, entry);
          }
        } else if constexpr (std::is_same_v<A, pending::Delegate>) {
          // add_delegation runs only once check_delegate has passed, and a failure of either one
          // returns the held amount.
          if (!check_delegate(s, who, a.validator, a.amount).ok() ||
              !add_delegation(s, who, a.validator, a.amount).ok())
            return_held(s, entry);
        } else if constexpr (std::is_same_v<A, pending::Mint>) {
          const Asset* asset = s.content.assets.find(a.asset);
          // Subtracting from the maximum tests the sum without computing it, so the test itself
          // cannot wrap.
          if (asset && !asset->frozen.contains(a.to) && asset->minted <= UINT64_MAX - a.amount)
            (void)mint_units(s, a.asset, a.to, a.amount);
        } else if constexpr (std::is_same_v<A, pending::Burn>) {
          // The units left their holder when the burn was delayed, so the
          // supply covers them; should it not, nothing changes (a partial
          // change would break the asset's own bookkeeping).
          if (s.content.assets.contains(a.asset) && !burn_units(s, a.asset, a.amount).ok())
            log_line(LogLevel::error, "held burn of asset {} exceeds its supply", a.asset);
        } else if constexpr (std::is_same_v<A, pending::UpdateAsset>) {
          apply_asset_update(s, a);
        } else if constexpr (std::is_same_v<A, pending::Unfreeze>) {
          if (Asset* asset = s.content.assets.get_mut(a.asset)) asset->frozen.remove(a.account);
        }
      },
      entry.action);
}

}  // namespace

void cancel_all_pending(State& state, const Address& account) {
  std::vector<uint64_t> ids;
  for (auto [id, p] : state.content.pending)
    if (p.account == account) ids.push_back(id);
  // Each entry is removed before it is given back, so the same holding cannot be returned twice.
  for (uint64_t id : ids)
    if (std::optional<Pending> p = state.content.pending.remove(id)) return_held(state, *p);
}

void run_due_actions(State& state, uint64_t now) {
  Content& c = state.content;
  const uint64_t h = must_add<uint64_t>(state.height, 1);

  // 1. Recoveries.
  std::vector<Address> recovered;
  for (auto [a, r] : c.recoveries)
    if (recovery_due(r, now)) recovered.push_back(a);
  for (const Address& a : recovered) {
    // Copied out as it is removed, because the new key is still needed below. Removing it also
    // ends the freeze that frozen_by_recovery reports.
    const Recovery r = *c.recoveries.remove(a);
    // Must come before step 3: with the freeze lifted, the account's due actions, scheduled before
    // the recovery, would otherwise run in this same block.
    cancel_all_pending(state, a);
    types::Account& acct = c.accounts.entry_or_default(a);
    acct.key = r.new_key;
    acct.last_active_ms = now;
    // Only the first replacement is recorded, and later recoveries keep that height.
    // check_evidence relies on it: with 50 stored, a vote at height 51 is refused for the replaced
    // key, while one at 50 passes that test.
    if (const ValidatorInfo* v = c.validators.find(a); v && v->key_replaced_at == 0)
      c.validators.get_mut(a)->key_replaced_at = h;
    log_line(LogLevel::info, "account {} recovered by its guardians", a);
  }

  // 2. Expired recovery cooldowns.
  std::vector<Address> expired;
  for (auto [a, cd] : c.recovery_cooldowns)
    if (cd.until_ms <= now) expired.push_back(a);
  for (const Address& a : expired) c.recovery_cooldowns.erase(a);

  // 3. Delayed actions.
  std::vector<uint64_t> due;
  for (auto [id, p] : c.pending)
    if (pending_due(state, p, now)) due.push_back(id);
  // An id that is gone by the time its turn comes is skipped.
  for (uint64_t id : due)
    if (std::optional<Pending> p = c.pending.remove(id)) carry_out(state, *p, now);

  // 4. Unbonding releases.
  for (const Unbonding& u : c.unbonding.drain_where([&](const Unbonding& u) { return u.release_ms <= now; }))
    must_credit(state, u.address, u.amount);
}

// Uses the same predicates as run_due_actions so that the two agree; a change to what counts as
// due belongs in those helpers.
bool has_due_actions(const State& state, uint64_t now) {
  const Content& c = state.content;
  for (auto [id, p] : c.pending)
    if (pending_due(state, p, now)) return true;
  for (auto [a, r] : c.recoveries)
    if (recovery_due(r, now)) return true;
  for (auto [id, u] : c.unbonding)
    if (u.release_ms <= now) return true;
  return false;
}

}  // namespace qvl::exec
