// The supply invariant: the bookkeeping promises every accepted state keeps.
//
// Rules in their fixed order, the first broken one reported: the coin supply;
// per validator (address order) the delegation shares, delegated coins
// without shares, and whether the reward pool can pay what is owed; per asset
// (id order) its units against balances plus units held by delayed actions,
// minted − burned, and frozen holders without the freeze power. All sums in
// 128 bits; a product that does not fit is taken as 2^128 − 1, and so is a
// delegation whose index is above its validator's reward_index (which the
// ledger rules never produce), so no state makes it wrap.
#include <functional>
#include <map>

#include "genesis/genesis.h"
#include "smt/executor.h"
#include "state/state.h"
#include "util/u128.h"

namespace qvl {

namespace {

// a + b, held at 2^128 − 1.
u128 sat_add(u128 a, u128 b) { return a > kU128Max - b ? kU128Max : a + b; }

// a × b, held at 2^128 − 1.
u128 sat_mul(u128 a, u128 b) {
  if (a == 0 || b == 0) return 0;
  return a > kU128Max / b ? kU128Max : a * b;
}

}  // namespace

Status State::check_invariant() const {
  // 1. Coin supply, each total read after its map's flush; the five maps
  // are flushed side by side on a wider executor, as in sections(), and
  // added in this order.
  const std::function<u128()> maps[5] = {
      [&] { return content.accounts.tracked_total(); }, [&] { return content.validators.tracked_total(); },
      [&] { return content.unbonding.tracked_total(); }, [&] { return content.pending.tracked_total(); },
      [&] { return content.htlcs.tracked_total(); }};
  u128 totals[5];
  smt::run_jobs(smt::executor(), 5, [&](size_t i) { totals[i] = maps[i](); });
  u128 s = content.reserve;
  for (const u128 t : totals) s = sat_add(s, t);
  if (s != kSupplyCap)
    return fail("supply invariant broken: {} != {}", to_string_u128(s), to_string_u128(kSupplyCap));

  // 2. Validators.
  for (auto [addr, v] : content.validators) {
    const u128 t = v.delegators.tracked_total();
    if (t != v.delegator_shares) return fail("delegator shares of {} do not add up", addr.to_hex());
    if (t == 0 && v.delegated != 0) return fail("delegated coins without shares at {}", addr.to_hex());
    if (!v.delegators.empty()) {
      u128 owed = 0;
      for (auto [delegator, d] : v.delegators) {
        // An index above reward_index cannot come from the ledger rules; the
        // difference is taken as not fitting, like an overflowing product.
        const u128 p = d.index > v.reward_index ? kU128Max : sat_mul(d.shares, v.reward_index - d.index);
        owed = sat_add(owed, p / kRewardIndexScale);
      }
      if (owed > v.reward_pool) return fail("reward pool of {} cannot pay its delegators", addr.to_hex());
    }
  }

  // 3. Asset units held by delayed actions, one pass in id order.
  std::map<uint64_t, u128> held;
  for (auto [id, p] : content.pending) {
    if (auto* t = std::get_if<pending::AssetTransfer>(&p.action)) {
      held[t->asset] = sat_add(held[t->asset], t->amount);
    } else if (auto* b = std::get_if<pending::Burn>(&p.action)) {
      held[b->asset] = sat_add(held[b->asset], b->amount);
    }
  }

  // 4. Assets.
  for (auto [id, a] : content.assets) {
    u128 units = a.balances.tracked_total();
    if (auto it = held.find(id); it != held.end()) units = sat_add(units, it->second);
    if (units != a.supply)
      return fail("asset {} supply invariant broken: {} != {}", id, to_string_u128(units), a.supply);
    if (sat_add(units, a.burned) != a.minted) return fail("asset {}: minted - burned != supply", id);
    if (!a.powers.freeze && !a.frozen.empty())
      return fail("asset {} has frozen accounts without a freeze power", id);
  }
  return {};
}

}  // namespace qvl
