// GET /supply, GET /assets, GET /asset/{id}.
#include "exec/begin_block.h"
#include "rpc/api.h"
#include "rpc/format.h"

namespace qvl::rpc {

// Reports the coin supply and the issued assets, and audits both against the state. The supply
// answer adds up every place coins can sit and compares the sum with a fixed cap; the single-asset
// answer does the same for one asset's balances and delayed holdings. Both asset routes build
// their entries with one shared helper, to which the single-asset route adds its audit and frozen
// list. The supply figures go through the height-tagged cache, while asset answers are built
// afresh for each request.
std::string_view issuer_powers_text(const types::AssetPowers& p);

namespace {

// The cap in base units. The audit tests for equality with it, so it must keep in step with the
// 100,000,000 written in the note of supply_json.
constexpr u128 kCap = 10'000'000'000'000'000ULL;

// Sums are 128-bit; a text shows the sum modulo 2^64, as a valid state
// never comes near.
std::string coins64(u128 v) { return coins(static_cast<uint64_t>(v)); }
// Only the displayed text is narrowed to 64 bits; the audits compare the full 128-bit sums.
std::string units64(u128 v, uint8_t d) { return units(static_cast<uint64_t>(v), d); }

// Coins unlock in a straight line from start_ms. With a total of 1000 over 400 ms, 100 ms after
// the start 250 are vested and 750 locked. Before the start everything is locked, and after the
// end nothing is.
u128 vesting_locked(const types::Account& a, uint64_t now) {
  if (!a.vesting) return 0;
  const types::Vesting& v = *a.vesting;
  // A zero duration counts as fully vested, and must leave here before the division below.
  if (v.duration_ms == 0) return 0;
  // The comparison guards an unsigned subtraction that would wrap for a start still in the future.
  const uint64_t elapsed = now > v.start_ms ? now - v.start_ms : 0;
  // Elapsed time is capped at the duration so that vested never exceeds the total. The product is
  // taken in 128 bits and before the division, which keeps the rounding loss below one unit.
  const u128 vested = u128{v.total} * std::min(elapsed, v.duration_ms) / v.duration_ms;
  return u128{v.total} - vested;
}

// Amounts are scaled by the asset's own decimals. Frozen accounts and holders appear as counts
// only, which keeps the listing of all assets short.
json::Value asset_json(uint64_t id, const Asset& a) {
  const uint8_t d = a.meta.decimals;
  json::Value out = json::Value::object();
  out.add("burned", json::Value(units(a.burned, d)));
  out.add("clawed_back", json::Value(units(a.clawed_back, d)));
  out.add("created_height", json::Value(a.created_height));
  out.add("decimals", json::Value(uint64_t{d}));
  out.add("frozen_accounts", json::Value(uint64_t{a.frozen.size()}));
  out.add("holders", json::Value(uint64_t{a.balances.size()}));
  out.add("id", json::Value(id));
  out.add("issuer", json::Value(a.issuer.to_hex()));
  json::Value powers = json::Value::object();
  powers.add("clawback", json::Value(a.powers.clawback));
  powers.add("freeze", json::Value(a.powers.freeze));
  powers.add("summary", json::Value(issuer_powers_text(a.powers)));
  out.add("issuer_powers", std::move(powers));
  out.add("metadata_note",
          json::Value(
              "Name, symbol and URL are declared by the issuer and not verified by the chain. Symbols are "
              "not unique: identify an asset by its id and issuer address."));
  out.add("minted", json::Value(units(a.minted, d)));
  out.add("name", json::Value(a.meta.name));
  out.add("supply", json::Value(units(a.supply, d)));
  out.add("supply_units", json::Value(std::to_string(a.supply)));
  out.add("symbol", json::Value(a.meta.symbol));
  out.add("url", json::Value(a.meta.url));
  return out;
}

}  // namespace

// Walks every account, validator, unbonding entry, pending action and HTLC, so its cost grows with
// the state; supply_cached exists to avoid repeating it.
json::Value supply_json(const State& s) {
  const Content& c = s.content;
  u128 balances = 0, vesting = 0, staked = 0, delegated = 0, pool = 0, unbonding = 0, delayed = 0, htlcs = 0;
  for (auto [a, acct] : c.accounts) {
    balances += acct.balance;
    // Measured at the state's last block time, not the machine's clock, so the figure depends on
    // the state alone.
    vesting += vesting_locked(acct, s.last_timestamp_ms);
  }
  for (auto [a, v] : c.validators) {
    staked += v.stake;
    delegated += v.delegated;
    pool += v.reward_pool;
  }
  for (auto [id, u] : c.unbonding) unbonding += u.amount;
  // Coins of a delayed action have left the sender's balance but not yet reached anyone, so
  // without this term the sum would fall short.
  for (auto [id, p] : c.pending) delayed += held_coins(p.action);
  for (auto [id, h] : c.htlcs) htlcs += h.amount;
  // The reserve is widened first so that the whole chain of additions runs in 128 bits. Vesting is
  // left out on purpose: locked coins are already inside the account balances and would be counted
  // twice.
  const u128 sum = u128{c.reserve} + balances + staked + unbonding + delayed + htlcs + delegated + pool;

  json::Value out = json::Value::object();
  out.add("accounts", json::Value(uint64_t{c.accounts.size()}));
  json::Value assets = json::Value::object();
  assets.add("count", json::Value(uint64_t{c.assets.size()}));
  assets.add("note",
             json::Value("Issuer-created assets are separate from Quorvel and do not count toward the "
                         "100,000,000 cap. See /asset/{id} for each asset's own supply audit."));
  out.add("assets", std::move(assets));
  out.add("cap", json::Value(coins(kCap)));
  json::Value flows = json::Value::object();
  flows.add("fees_returned_to_reserve", json::Value(coins(c.total_fees_to_reserve)));
  flows.add("issued_to_validators", json::Value(coins(c.total_issued)));
  out.add("flows_since_genesis", std::move(flows));
  out.add("height", json::Value(s.height));
  // Needs exact equality: one unit too many fails as surely as one too few.
  out.add("invariant_holds", json::Value(sum == kCap));
  json::Value parts = json::Value::object();
  parts.add("account_balances", json::Value(coins64(balances)));
  parts.add("delegated", json::Value(coins64(delegated)));
  parts.add("held_in_delayed_transfers", json::Value(coins64(delayed)));
  parts.add("locked_in_htlcs", json::Value(coins64(htlcs)));
  parts.add("of_which_locked_by_vesting", json::Value(coins64(vesting)));
  parts.add("reserve_unissued", json::Value(coins(c.reserve)));
  parts.add("staked", json::Value(coins64(staked)));
  parts.add("unbonding", json::Value(coins64(unbonding)));
  parts.add("unclaimed_delegator_rewards", json::Value(coins64(pool)));
  out.add("parts", std::move(parts));
  out.add("sum_of_all_parts", json::Value(coins64(sum)));
  return out;
}

Response supply_cached(Context& cx) {
  auto [v, s] = view(cx.handle);
  if (!s) return not_ready();
  // The entry is tagged with the state's height, so a new block calls for a new computation.
  return json_ok(
      cached(cx.fx.cache, "supply", s->height, [&] { return supply_json(*view(cx.handle).second); }));
}

// With no assets the list is empty and the answer is still a 200.
Response assets(Context& cx) {
  auto [v, s] = view(cx.handle);
  if (!s) return not_ready();
  json::Value list = json::Value::array();
  for (auto [id, a] : s->content.assets) list.push(asset_json(id, a));
  json::Value out = json::Value::object();
  out.add("assets", std::move(list));
  out.add("height", json::Value(s->height));
  out.add("note",
          json::Value("Assets are issued by their issuers, not by the Quorvel protocol or project, and are "
                      "not Quorvel coins."));
  return json_ok(out);
}

Response asset(Context& cx, uint64_t id) {
  auto [v, s] = view(cx.handle);
  if (!s) return not_ready();
  const Asset* a = s->content.assets.find(id);
  if (!a) return err(404, "no such asset");
  // A delayed transfer and a delayed burn both took their units off the
  // holder's balance when they were made; until they are carried out the
  // units are held by them and still part of the supply.
  u128 held = 0, balances = 0;
  // Pending actions of all accounts and kinds share one table; only transfers and burns that name
  // this asset hold its units.
  for (auto [pid, p] : s->content.pending) {
    if (const auto* t = std::get_if<pending::AssetTransfer>(&p.action); t && t->asset == id)
      held += t->amount;
    if (const auto* b = std::get_if<pending::Burn>(&p.action); b && b->asset == id) held += b->amount;
  }
  for (auto [h, units_held] : a->balances) balances += units_held;
  // Two equations must hold. With 100 minted and 10 burned the supply must be 90, and balances of
  // 80 need 10 held in delayed actions to reach it. Clawed-back units are in neither equation.
  const bool holds = balances + held == u128{a->supply} && u128{a->supply} + a->burned == u128{a->minted};
  json::Value out = asset_json(id, *a);
  json::Value audit = json::Value::object();
  audit.add("held_in_delayed_transfers", json::Value(units64(held, a->meta.decimals)));
  audit.add("invariant_holds", json::Value(holds));
  audit.add("sum_of_balances", json::Value(units64(balances, a->meta.decimals)));
  out.add("audit", std::move(audit));
  json::Value frozen = json::Value::array();
  // The full addresses, where asset_json gives only their number.
  for (const Address& f : a->frozen) frozen.push(json::Value(f.to_hex()));
  out.add("frozen", std::move(frozen));
  return json_ok(out);
}

}  // namespace qvl::rpc
