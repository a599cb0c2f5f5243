// Issued assets: issue_asset, mint, asset_transfer, burn, set_frozen,
// clawback and update_asset, and the balance operations behind them.
#include "exec/assets.h"

#include <algorithm>

#include "exec/block_log.h"
#include "exec/kinds.h"
#include "exec/vault.h"
#include "util/checked.h"
#include "util/u128.h"

namespace qvl::exec {

namespace {

// Faults on a missing id instead of refusing, because the transaction checks have already turned
// unknown assets away.
Asset& asset_mut(State& s, uint64_t id) {
  Asset* a = s.content.assets.get_mut(id);
  if (!a) faultf("asset {} does not exist", id);
  return *a;
}

// Pass +1 when a balance entry appears and -1 when one goes, once per change; otherwise a built
// index drifts away from the balances.
void adjust_holders(State& s, const Address& holder, int64_t delta) {
  if (s.content.holder_index.built()) s.content.holder_index.adjust(holder, delta);
}

// Whether the UTF-8 text holds a control character: U+0000 to U+001F or
// U+007F to U+009F. The last range is encoded as C2 80 to C2 9F, and C2 is
// only ever a lead byte, so a byte scan decides it for valid and invalid
// text alike (an invalid sequence decodes to U+FFFD, not a control).
bool has_control(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x20 || b == 0x7f) return true;
    if (b == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<uint8_t>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// Lets the apply_kind functions read the sender's vault settings without a null test; a missing
// account is a fault, not a refusal.
const types::Account& sender_account(const State& s, const Address& a) {
  const types::Account* acc = s.content.accounts.find(a);
  if (!acc) faultf("sender {} has no account", a.to_hex());
  return *acc;
}

// max(recovery_delay_ms, vault_delay_ms) of an account with safety settings.
uint64_t sensitive_delay(const types::Account& acc) {
  // Reads `safety` without testing it, so both callers ask has_vault first. Delays of 2 days and 1
  // day give 2 days.
  return std::max(acc.safety->recovery_delay_ms, acc.safety->vault_delay_ms);
}

}  // namespace

Result<const Asset*> asset(const State& state, uint64_t id) {
  const Asset* a = state.content.assets.find(id);
  if (!a) return fail("no asset {}", id);
  return a;
}

uint64_t asset_balance(const State& state, uint64_t id, const Address& holder) {
  const Asset* a = state.content.assets.find(id);
  if (!a) return 0;
  const uint64_t* units = a->balances.find(holder);
  return units ? *units : 0;
}

Status debit_asset(State& state, uint64_t id, const Address& holder, uint64_t amount) {
  Asset& a = asset_mut(state, id);
  const uint64_t* units = a.balances.find(holder);
  if (!units) return Error("no asset balance");
  if (*units < amount) return Error("insufficient asset balance");
  // Taking 5 of 5 units removes the entry and lowers the index count; taking 3 of 5 leaves 2 and
  // the count alone. credit_asset relies on this, since it reads a present entry as one already
  // counted.
  if (*units == amount) {
    a.balances.erase(holder);
    adjust_holders(state, holder, -1);
  } else {
    *a.balances.get_mut(holder) -= amount;
  }
  return {};
}

void credit_asset(State& state, uint64_t id, const Address& holder, uint64_t amount) {
  Asset& a = asset_mut(state, id);
  // Must come before entry_or_default, which creates the entry and would make every holder look
  // already counted. An amount of 0 would create an entry with no units; the mint, transfer and
  // clawback checks refuse zero amounts.
  if (!a.balances.contains(holder)) adjust_holders(state, holder, +1);
  uint64_t& units = a.balances.entry_or_default(holder);
  units = must_add(units, amount);
}

Status mint_units(State& state, uint64_t id, const Address& holder, uint64_t amount) {
  Asset& a = asset_mut(state, id);
  // Both sums are worked out before either is stored, so a refusal changes nothing. The two
  // counters part ways once units are burned: mint 10, burn 4 and mint 1 on a new asset leave
  // `minted` at 11 and `supply` at 7.
  auto minted = checked_add(a.minted, amount);
  auto supply = checked_add(a.supply, amount);
  if (!minted || !supply) return Error("asset supply would overflow");
  a.minted = *minted;
  a.supply = *supply;
  credit_asset(state, id, holder, amount);
  return {};
}

Status burn_units(State& state, uint64_t id, uint64_t amount) {
  Asset& a = asset_mut(state, id);
  auto burned = checked_add(a.burned, amount);
  if (!burned) return Error("burn counter overflow");
  // Together with the counter test above, this comes before both writes, so a refusal leaves
  // `burned` and `supply` in step. Balances are not touched here: the caller has already debited
  // the holder.
  if (a.supply < amount) return Error("burn exceeds supply");
  a.burned = *burned;
  a.supply -= amount;
  return {};
}

// With an allowance of 1,000 and 600 spent six hours ago, a quarter of the window has passed: 150
// has decayed, 450 still counts and 550 is left.
uint64_t mint_left(const Asset& a, uint64_t now_ms) {
  // A time at or before the last spend counts as nothing elapsed, where a plain subtraction would
  // wrap to a huge value and free the whole allowance.
  const uint64_t elapsed = now_ms > a.mint_spent_ms ? now_ms - a.mint_spent_ms : 0;
  if (elapsed >= kVaultWindowMs) return a.mint_allowance;
  // The product can exceed 64 bits, hence u128. `elapsed` is below the window here, so the decay
  // cannot exceed mint_spent and the next subtraction cannot wrap. Rounding the decay down leaves
  // slightly less to mint, not more.
  const uint64_t decay = static_cast<uint64_t>(u128{a.mint_spent} * elapsed / kVaultWindowMs);
  const uint64_t spent = a.mint_spent - decay;
  // The allowance may have been lowered below what was already spent; that gives 0 instead of
  // wrapping.
  return a.mint_allowance > spent ? a.mint_allowance - spent : 0;
}

Status validate_meta(const types::AssetMeta& meta) {
  if (meta.name.empty() || meta.name.size() > kMaxAssetName) return Error("asset name must be 1-64 bytes");
  if (has_control(meta.name)) return Error("asset name contains control characters");
  if (meta.symbol.empty() || meta.symbol.size() > kMaxAssetSymbol)
    return Error("asset symbol must be 1-12 characters");
  // Only single-byte characters pass, so the length limit above counts bytes and characters alike:
  // "ABC1" is accepted, "abc" is not.
  for (char c : meta.symbol)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return Error("asset symbol must be A-Z and 0-9");
  if (meta.decimals > kMaxAssetDecimals) return Error("at most 18 decimals");
  return validate_url(meta.url);
}

Status validate_url(std::string_view url) {
  if (url.size() > kMaxAssetUrl) return Error("url is limited to 256 bytes");
  if (has_control(url)) return Error("url contains control characters");
  return {};
}

void apply_asset_update(State& state, const pending::UpdateAsset& update) {
  Asset* a = state.content.assets.get_mut(update.asset);
  // A delayed update runs outside the transaction that checked the asset, so a missing one is
  // skipped here and not treated as a fault.
  if (!a) return;
  if (update.renounce_freeze) {
    a->powers.freeze = false;
    // Without the freeze power, set_frozen is refused for unfreezing as well, so an account left
    // in the set could never be released by its issuer.
    a->frozen.clear();
  }
  if (update.renounce_clawback) a->powers.clawback = false;
  if (update.mint_allowance) a->mint_allowance = *update.mint_allowance;
}

// ---- issue_asset

Result<uint64_t> check_kind(const State& state, const TxContext&, const types::IssueAsset& kind) {
  QVL_TRY(validate_meta(kind.meta));
  // Refusing at the last id here keeps must_add in apply_kind from faulting.
  if (const uint64_t* last = state.content.assets.last_key(); last && *last == UINT64_MAX)
    return Error("no asset id left");
  return uint64_t{0};
}

Status apply_kind(State& state, const TxContext& ctx, const types::IssueAsset& kind) {
  const uint64_t* last = state.content.assets.last_key();
  // Ids start at 1 and continue from the highest key: after 1, 2 and 5 comes 6.
  const uint64_t id = last ? must_add(*last, uint64_t{1}) : 1;
  Asset a;
  a.issuer = ctx.sender();
  a.meta = kind.meta;
  a.powers = kind.powers;
  // state.height is still the parent's while a block runs, so adding 1 names the block in
  // progress.
  a.created_height = must_add(state.height, uint64_t{1});
  a.mint_allowance = kind.mint_allowance;
  log_line(LogLevel::info, "asset {} ({}) issued by {}", id, a.meta.symbol, a.issuer);
  state.content.assets.set(id, std::move(a));
  return {};
}

// ---- mint

Result<uint64_t> check_kind(const State& state, const TxContext& ctx, const types::Mint& kind) {
  QVL_ASSIGN(const Asset* a, asset(state, kind.asset));
  if (a->issuer != ctx.sender()) return Error("only the issuer can mint");
  if (kind.amount == 0) return Error("zero mint");
  if (a->frozen.contains(kind.to)) return Error("recipient is frozen for this asset");
  // `minted` never falls, so it can reach the top before `supply` does
  // (units minted and burned again); minting cannot go on then either.
  if (!checked_add(a->supply, kind.amount) || !checked_add(a->minted, kind.amount))
    return Error("asset supply would overflow");
  return uint64_t{0};
}

Status apply_kind(State& state, const TxContext& ctx, const types::Mint& kind) {
  const types::Account& issuer = sender_account(state, ctx.sender());
  if (has_vault(issuer)) {
    Asset& a = asset_mut(state, kind.asset);
    const uint64_t left = mint_left(a, ctx.now_ms);
    // An amount above what is left waits as a whole; it is not split into a part minted now and a
    // part delayed. Nothing is recorded as spent in that case.
    if (kind.amount > left) {
      add_pending(state, ctx.sender(), issuer.safety->vault_delay_ms, ctx.now_ms,
                  pending::Mint{kind.asset, kind.to, kind.amount});
      return {};
    }
    // Stores the spend after decay plus this mint, then restarts the decay from now. With an
    // allowance of 1,000 and 550 left, minting 200 stores 450 + 200 = 650 and leaves 350. The sum
    // cannot pass the allowance, because the amount is at most `left`.
    a.mint_spent = a.mint_allowance - left + kind.amount;
    a.mint_spent_ms = ctx.now_ms;
  }
  // Reached by an issuer without a vault too, for whom the allowance is neither consulted nor
  // charged.
  return mint_units(state, kind.asset, kind.to, kind.amount);
}

// ---- asset_transfer

Result<uint64_t> check_kind(const State& state, const TxContext& ctx, const types::AssetTransfer& kind) {
  QVL_ASSIGN(const Asset* a, asset(state, kind.asset));
  if (kind.amount == 0) return Error("zero transfer");
  if (kind.to == ctx.sender()) return Error("transfer to self");
  if (a->frozen.contains(ctx.sender())) return Error("your account is frozen for this asset by its issuer");
  if (a->frozen.contains(kind.to)) return Error("recipient is frozen for this asset by its issuer");
  // A sender with no entry reads as 0, so the refusal can still say how much it has.
  const uint64_t held = asset_balance(state, kind.asset, ctx.sender());
  if (held < kind.amount) return fail("insufficient asset balance: need {}, have {}", kind.amount, held);
  return uint64_t{0};
}

Status apply_kind(State& state, const TxContext& ctx, const types::AssetTransfer& kind) {
  // The debit comes first with or without a vault. Behind a vault the units leave the balance at
  // once and are carried by the pending action, so the sender cannot spend them again during the
  // delay.
  QVL_TRY(debit_asset(state, kind.asset, ctx.sender(), kind.amount));
  const types::Account& sender = sender_account(state, ctx.sender());
  if (has_vault(sender)) {
    add_pending(state, ctx.sender(), sender.safety->vault_delay_ms, ctx.now_ms,
                pending::AssetTransfer{kind.asset, kind.to, kind.amount});
    return {};
  }
  credit_asset(state, kind.asset, kind.to, kind.amount);
  return {};
}

// ---- burn

Result<uint64_t> check_kind(const State& state, const TxContext& ctx, const types::Burn& kind) {
  QVL_ASSIGN(const Asset* a, asset(state, kind.asset));
  if (kind.amount == 0) return Error("zero burn");
  if (a->frozen.contains(ctx.sender())) return Error("your account is frozen for this asset by its issuer");
  if (asset_balance(state, kind.asset, ctx.sender()) < kind.amount)
    return Error("insufficient asset balance");
  return uint64_t{0};
}

Status apply_kind(State& state, const TxContext& ctx, const types::Burn& kind) {
  QVL_TRY(debit_asset(state, kind.asset, ctx.sender(), kind.amount));
  const types::Account& sender = sender_account(state, ctx.sender());
  if (has_vault(sender)) {
    // The units are already out of the balance, but `supply` and `burned` do not move until
    // burn_units runs, so during the delay the supply still counts units that no balance shows.
    add_pending(state, ctx.sender(), sender.safety->vault_delay_ms, ctx.now_ms,
                pending::Burn{kind.asset, kind.amount});
    return {};
  }
  return burn_units(state, kind.asset, kind.amount);
}

// ---- set_frozen

Result<uint64_t> check_kind(const State& state, const TxContext& ctx, const types::SetFrozen& kind) {
  QVL_ASSIGN(const Asset* a, asset(state, kind.asset));
  if (a->issuer != ctx.sender()) return Error("only the issuer can freeze");
  // Tested for both directions: lifting a freeze needs the power just as imposing one does.
  if (!a->powers.freeze) return Error("this asset was issued without a freeze power");
  if (kind.account == ctx.sender()) return Error("the issuer cannot freeze itself");
  return uint64_t{0};
}

Status apply_kind(State& state, const TxContext& ctx, const types::SetFrozen& kind) {
  // Freezing takes effect at once even behind a vault. Only the unfreeze below is delayed, and by
  // the longer of the two safety delays.
  if (kind.frozen) {
    asset_mut(state, kind.asset).frozen.insert(kind.account);
    return {};
  }
  const types::Account& issuer = sender_account(state, ctx.sender());
  if (has_vault(issuer)) {
    add_pending(state, ctx.sender(), sensitive_delay(issuer), ctx.now_ms,
                pending::Unfreeze{kind.asset, kind.account});
    return {};
  }
  asset_mut(state, kind.asset).frozen.remove(kind.account);
  return {};
}

// ---- clawback

Result<uint64_t> check_kind(const State& state, const TxContext& ctx, const types::Clawback& kind) {
  QVL_ASSIGN(const Asset* a, asset(state, kind.asset));
  if (a->issuer != ctx.sender()) return Error("only the issuer can claw back");
  if (!a->powers.clawback) return Error("this asset was issued without a clawback power");
  if (kind.account == ctx.sender()) return Error("cannot claw back from the issuer");
  if (kind.amount == 0) return Error("zero clawback");
  // The frozen set is not consulted, so units can be clawed back from a frozen account.
  if (asset_balance(state, kind.asset, kind.account) < kind.amount)
    return Error("account holds less than that");
  return uint64_t{0};
}

Status apply_kind(State& state, const TxContext& ctx, const types::Clawback& kind) {
  // No vault delay applies here. Units only change hands, so `supply`, `minted` and `burned` stay
  // as they are.
  QVL_TRY(debit_asset(state, kind.asset, kind.account, kind.amount));
  credit_asset(state, kind.asset, ctx.sender(), kind.amount);
  Asset& a = asset_mut(state, kind.asset);
  // Stops at the maximum instead of refusing: a full counter must not block a clawback whose units
  // have already moved.
  a.clawed_back = checked_add(a.clawed_back, kind.amount).value_or(UINT64_MAX);
  log_line(LogLevel::info, "issuer {} clawed back {} units of asset {} from {}", ctx.sender(), kind.amount,
           kind.asset, kind.account);
  return {};
}

// ---- update_asset

Result<uint64_t> check_kind(const State& state, const TxContext& ctx, const types::UpdateAsset& kind) {
  QVL_ASSIGN(const Asset* a, asset(state, kind.asset));
  if (a->issuer != ctx.sender()) return Error("only the issuer can update an asset");
  QVL_TRY(validate_url(kind.url));
  return uint64_t{0};
}

Status apply_kind(State& state, const TxContext& ctx, const types::UpdateAsset& kind) {
  Asset& a = asset_mut(state, kind.asset);
  // The url changes immediately, vault or not; it is not part of the pending update.
  a.meta.url = kind.url;
  pending::UpdateAsset update{kind.asset, kind.renounce_freeze, kind.renounce_clawback, kind.mint_allowance};
  const types::Account& issuer = sender_account(state, ctx.sender());
  if (!has_vault(issuer)) {
    apply_asset_update(state, update);
    return {};
  }
  // Behind a vault a lower allowance applies at once; a raise and a
  // renounced power wait for the delay, within which they can be cancelled.
  const bool raise = kind.mint_allowance && *kind.mint_allowance > a.mint_allowance;
  if (kind.mint_allowance && !raise) a.mint_allowance = *kind.mint_allowance;
  // A change of url or a lower allowance alone queues nothing.
  if (kind.renounce_freeze || kind.renounce_clawback || raise) {
    // A lower allowance is already in force, so it is taken out of the delayed update; left in, it
    // would overwrite whatever allowance had been set during the delay.
    if (!raise) update.mint_allowance.reset();
    add_pending(state, ctx.sender(), sensitive_delay(issuer), ctx.now_ms, update);
  }
  return {};
}

}  // namespace qvl::exec
