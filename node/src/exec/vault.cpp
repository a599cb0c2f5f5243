#include "exec/vault.h"

#include <algorithm>
#include <variant>

#include "exec/assets.h"
#include "exec/balances.h"
#include "exec/check_tx.h"
#include "exec/later.h"
#include "util/checked.h"
#include "util/fault.h"
#include "util/u128.h"

namespace qvl::exec {

namespace {

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// spent decayed linearly over a day since `start_ms`, as of now.
uint64_t decay(uint64_t spent, uint64_t start_ms, uint64_t now_ms) {
  const uint64_t elapsed = now_ms > start_ms ? now_ms - start_ms : 0;
  if (elapsed >= kVaultWindowMs) return 0;
  return spent - static_cast<uint64_t>(u128{spent} * elapsed / kVaultWindowMs);
}

}  // namespace

bool has_vault(const types::Account& account) { return account.safety && account.safety->vault_limit > 0; }

uint64_t decayed_window(const types::Account& account, uint64_t now_ms) {
  if (!has_vault(account)) return 0;
  return decay(account.window_spent, account.window_start_ms, now_ms);
}

uint64_t remaining_allowance(const types::Account& account, uint64_t now_ms) {
  if (!has_vault(account)) return 0;
  const uint64_t spent = decayed_window(account, now_ms);
  const uint64_t limit = account.safety->vault_limit;
  return limit > spent ? limit - spent : 0;
}

bool delay_coin_spend(State& state, const Address& sender, uint64_t amount, uint64_t now_ms,
                      PendingAction action) {
  types::Account* acct = state.content.accounts.get_mut(sender);
  if (acct == nullptr || !has_vault(*acct)) return false;
  const uint64_t projected = sat_add(decayed_window(*acct, now_ms), amount);
  if (projected > acct->safety->vault_limit) {
    const uint64_t delay = acct->safety->vault_delay_ms;
    add_pending(state, sender, delay, now_ms, std::move(action));
    return true;
  }
  acct->window_spent = projected;
  acct->window_start_ms = now_ms;
  return false;
}

bool will_be_delayed(const State& state, const types::Tx& tx, uint64_t now_ms) {
  const types::Account* acct = state.content.accounts.find(tx.from);
  if (acct == nullptr || !has_vault(*acct)) return false;
  // A coin spend is delayed when the projected window passes the limit; the
  // frame adds the fee and tip of an unsponsored transaction first.
  auto over_limit = [&](uint64_t amount) {
    uint64_t projected = decayed_window(*acct, now_ms);
    if (!tx.sponsor) {
      const u128 fee = u128{surcharge(state, tx)} + u128{state.content.base_fee} * tx.size() + tx.tip;
      projected = fee > UINT64_MAX ? UINT64_MAX : sat_add(projected, static_cast<uint64_t>(fee));
    }
    return sat_add(projected, amount) > acct->safety->vault_limit;
  };
  auto asset = [&](uint64_t id) { return state.content.assets.find(id); };
  return std::visit(
      [&](const auto& k) -> bool {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, types::Transfer> || std::is_same_v<K, types::Bond> ||
                      std::is_same_v<K, types::Delegate> || std::is_same_v<K, types::HtlcLock>) {
          return over_limit(k.amount);
        } else if constexpr (std::is_same_v<K, types::Mint>) {
          const Asset* a = asset(k.asset);
          return a != nullptr && k.amount > mint_left(*a, now_ms);
        } else if constexpr (std::is_same_v<K, types::AssetTransfer> || std::is_same_v<K, types::Burn>) {
          return true;
        } else if constexpr (std::is_same_v<K, types::SetFrozen>) {
          return !k.frozen;
        } else if constexpr (std::is_same_v<K, types::UpdateAsset>) {
          const Asset* a = asset(k.asset);
          if (a == nullptr) return false;
          return k.renounce_freeze || k.renounce_clawback ||
                 (k.mint_allowance && *k.mint_allowance > a->mint_allowance);
        } else {
          return false;  // set_safety is delayed without a vault and never counted
        }
      },
      tx.kind);
}

void add_pending(State& state, const Address& account, uint64_t delay_ms, uint64_t now_ms,
                 PendingAction action) {
  Content& c = state.content;
  const uint64_t id = c.next_pending_id;
  c.next_pending_id = must_add(id, uint64_t{1});
  // A block's time is bounded only from below: the due time holds at the
  // u64 maximum rather than failing every node that checks the block.
  c.pending.set(id, Pending{account, later_by(now_ms, delay_ms), std::move(action)});
}

void return_held(State& state, const Pending& entry) {
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, pending::Transfer> || std::is_same_v<A, pending::Bond> ||
                      std::is_same_v<A, pending::Delegate> || std::is_same_v<A, pending::HtlcLock>) {
          // Coins held by an action came out of the supply's balances, so
          // giving them back cannot pass the supply cap.
          if (!credit_coins(state, entry.account, a.amount).ok())
            fault("returning held coins overflows a balance");
        } else if constexpr (std::is_same_v<A, pending::AssetTransfer> || std::is_same_v<A, pending::Burn>) {
          credit_asset(state, a.asset, entry.account, a.amount);
        }
      },
      entry.action);
}

}  // namespace qvl::exec
