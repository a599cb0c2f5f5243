// GET /account/{address}, /name/{name}, /proof/{kind}/{key} and
// /proof/asset/{id}/{holder}.
#include "json/json.h"
#include "rpc/api.h"
#include "rpc/format.h"
#include "smt/proof.h"
#include "state/proofs.h"
#include "types/name.h"
#include "util/hex.h"

namespace qvl::rpc {

namespace {

// Answers lookups about one address, name or proof key from the current chain state. Handlers take
// a state from view, answer not_ready when there is none, and turn an address or name that does
// not parse into a 400 carrying the parser's own message. The account answer gathers balances,
// assets, delegations, pending actions and recovery from that single state, so its figures belong
// to one height. Delegation amounts pass through an exact 128-bit multiply and divide, and proofs
// are made by the same state that supplied the fields.
constexpr std::string_view kNote =
    "No one can freeze, reverse or take Quorvel coins: not an asset issuer, not the project, not validators.";

// floor(a × b / c) exactly, through a 256-bit product; nothing when the
// quotient does not fit in 128 bits. Precondition: c > 0.
std::optional<u128> mul_div(u128 a, u128 b, u128 c) {
  // Both factors are cut into 64-bit halves so that each partial product fits in 128 bits; a
  // direct a * b would drop the high half.
  const uint64_t a0 = static_cast<uint64_t>(a), a1 = static_cast<uint64_t>(a >> 64);
  const uint64_t b0 = static_cast<uint64_t>(b), b1 = static_cast<uint64_t>(b >> 64);
  const u128 p00 = u128{a0} * b0, p01 = u128{a0} * b1, p10 = u128{a1} * b0, p11 = u128{a1} * b1;
  // Adds three values below 2^64, so mid cannot overflow; its upper half is the carry that goes
  // into hi.
  const u128 mid = (p00 >> 64) + static_cast<uint64_t>(p01) + static_cast<uint64_t>(p10);
  u128 lo = (mid << 64) | static_cast<uint64_t>(p00);
  u128 hi = p11 + (p01 >> 64) + (p10 >> 64) + (mid >> 64);
  if (hi == 0) return lo / c;
  // With hi >= c the quotient would be 2^128 or more. Past this test hi is a valid running
  // remainder for the division below.
  if (hi >= c) return std::nullopt;
  // Long division of hi:lo by c, one bit at a time; hi < c throughout.
  u128 q = 0;
  // For a = 2^127, b = 4, c = 8 the product is 2^129, so hi = 2 and lo = 0. Two shifts bring hi to
  // 8, which sets one quotient bit, and the remaining 126 shifts make q = 2^126.
  for (int i = 0; i < 128; ++i) {
    // The top bit of hi is saved before the shift loses it. When c is above 2^127 the doubled
    // remainder can pass 2^128; the wrapped subtraction below still gives the right value, because
    // the true remainder is under 2c.
    const bool carry = (hi >> 127) != 0;
    hi = (hi << 1) | (lo >> 127);
    lo <<= 1;
    q <<= 1;
    if (carry || hi >= c) {
      hi -= c;
      q |= 1;
    }
  }
  return q;
}

// A quotient that did not fit is shown as the largest u128, so the answer still carries a figure
// instead of failing.
std::string coins_or_max(std::optional<u128> v) { return coins(v ? *v : kU128Max); }

// The case with both powers must be tested first, since either single test would also match it and
// name only half of what the issuer can do.
std::string_view powers_text(const types::AssetPowers& p) {
  if (p.freeze && p.clawback)
    return "The issuer can FREEZE and TAKE BACK this asset from any account. These powers cover this asset "
           "only, "
           "never Quorvel coins.";
  if (p.freeze)
    return "The issuer can FREEZE any account's holdings of this asset. This power covers this asset only, "
           "never "
           "Quorvel coins.";
  if (p.clawback)
    return "The issuer can TAKE BACK this asset from any account. This power covers this asset only, never "
           "Quorvel coins.";
  return "The issuer cannot freeze or take back this asset. It can still mint more, and it decides whether "
         "to "
         "redeem it.";
}

// Drops every leading "@", so "@@bob" becomes "bob". A string of nothing but "@" becomes empty and
// is left for validate_name to judge.
std::string strip_at(std::string s) {
  size_t i = 0;
  while (i < s.size() && s[i] == '@') ++i;
  return s.substr(i);
}

// The field names passed to u64_strings, for pending actions here and for the safety settings
// below.
constexpr std::string_view kAmount[] = {"amount"};
constexpr std::string_view kVaultLimit[] = {"vault_limit"};

}  // namespace

// Gives powers_text, which is local to this file, a name that the asset routes can link to, so
// both answers describe the powers in the same words.
std::string_view issuer_powers_text(const types::AssetPowers& p) { return powers_text(p); }

// The address is parsed before the state is looked at, so a malformed one gets its 400 even while
// the node is not ready.
Response account(Context& cx, const std::string& address, const Query& q) {
  auto parsed = Address::parse_any(address);
  if (!parsed.ok()) return err(400, parsed.error());
  const Address a = *parsed;
  auto [v, s] = view(cx.handle);
  if (!s) return not_ready();
  const State& st = *s;
  const Content& c = st.content;
  const types::Account* found = c.accounts.find(a);
  // An address with no account entry is answered with a default account, not a 404. It may still
  // hold assets, delegations or unbonding coins, as those are kept in other tables.
  const types::Account acct = found ? *found : types::Account{};

  json::Value out = json::Value::object();
  out.add("address", json::Value(a.to_hex()));

  json::Value holdings = json::Value::array();
  for (auto [id, asset] : c.assets) {
    const uint64_t* bal = asset.balances.find(a);
    const bool frozen = asset.frozen.contains(a);
    // A frozen address is listed even when it has no balance entry, with a balance of zero, so
    // that the freeze can be seen.
    if (!bal && !frozen) continue;
    const uint64_t units_held = bal ? *bal : 0;
    json::Value h = json::Value::object();
    h.add("asset", json::Value(id));
    h.add("balance", json::Value(units(units_held, asset.meta.decimals)));
    // The raw integer goes out as a string beside the scaled text, so a client need not undo the
    // decimals or fit a u64 into a floating-point number.
    h.add("balance_units", json::Value(std::to_string(units_held)));
    h.add("decimals", json::Value(uint64_t{asset.meta.decimals}));
    h.add("frozen_by_issuer", json::Value(frozen));
    h.add("issuer", json::Value(asset.issuer.to_hex()));
    h.add("issuer_can_clawback", json::Value(asset.powers.clawback));
    h.add("issuer_can_freeze", json::Value(asset.powers.freeze));
    h.add("issuer_powers", json::Value(powers_text(asset.powers)));
    h.add("name", json::Value(asset.meta.name));
    h.add("symbol", json::Value(asset.meta.symbol));
    holdings.push(std::move(h));
  }
  out.add("assets", std::move(holdings));
  out.add("balance", json::Value(coins(acct.balance)));
  out.add("balance_units", json::Value(std::to_string(acct.balance)));

  json::Value delegations = json::Value::array();
  for (auto [vaddr, info] : c.validators) {
    const Delegation* d = info.delegators.find(a);
    if (!d) continue;
    // The value is the delegator's part of the delegated coins, rounded down: 1 share of 3 over
    // 100 delegated gives 33. The zero-shares branch also keeps mul_div's rule that the divisor is
    // above zero, and a sole holder gets the whole amount without a division.
    std::optional<u128> value = u128{0};
    if (info.delegator_shares == 0) {
      value = 0;
    } else if (d->shares == info.delegator_shares) {
      value = info.delegated;
    } else {
      value = mul_div(d->shares, info.delegated, info.delegator_shares);
    }
    // An index below the delegation's (which a valid state never holds)
    // counts as nothing accrued.
    const u128 grown = info.reward_index > d->index ? info.reward_index - d->index : 0;
    // The index counts rewards per share scaled by 10^18. A growth of 5 × 10^17 on 10 shares gives
    // 5; fractions are dropped.
    const std::optional<u128> accrued = mul_div(grown, d->shares, u128{1'000'000'000'000'000'000ULL});
    json::Value e = json::Value::object();
    e.add("accrued_rewards", json::Value(coins_or_max(accrued)));
    e.add("commission_bps", json::Value(info.commission_bps));
    if (info.pending_commission) {
      json::Value pc = json::Value::array();
      // The pair goes out as a two-element array whose order clients must rely on, as the elements
      // have no names.
      pc.push(json::Value(info.pending_commission->first));
      pc.push(json::Value(info.pending_commission->second));
      e.add("pending_commission", std::move(pc));
    } else {
      e.add("pending_commission", json::Value());
    }
    e.add("validator", json::Value(vaddr.to_hex()));
    e.add("validator_jailed", json::Value(info.jailed));
    e.add("value", json::Value(coins_or_max(value)));
    delegations.push(std::move(e));
  }
  out.add("delegations", std::move(delegations));
  out.add("display", json::Value(a.display_for(st.chain_id)));
  // Tested against the active set, not the validators table: an address can have a validator entry
  // and still be inactive.
  bool active = false;
  for (const ActiveValidator& m : c.active) active = active || m.address == a;
  out.add("is_active_validator", json::Value(active));
  out.add("key_alg", acct.key ? json::Value(acct.key->alg.json_name()) : json::Value());
  out.add("key_hash", acct.key ? json::Value(hex::encode(acct.key->hash())) : json::Value());
  out.add("key_on_chain", json::Value(acct.key.has_value()));
  out.add("last_active_ms", json::Value(acct.last_active_ms));
  out.add("name", acct.name ? json::Value(*acct.name) : json::Value());
  out.add("nonce", json::Value(acct.nonce));

  json::Value pending = json::Value::array();
  for (auto [id, p] : c.pending) {
    // Pending actions are kept in one table for the whole chain, so the full table is walked and
    // filtered by account.
    if (p.account != a) continue;
    json::Value e = json::Value::object();
    e.add("action", u64_strings(pending_action_value(p.action), kAmount));
    e.add("execute_at_ms", json::Value(p.execute_at_ms));
    e.add("id", json::Value(id));
    pending.push(std::move(e));
  }
  out.add("pending", std::move(pending));
  const Recovery* rec = c.recoveries.find(a);
  // True only once the recovery has an execution time. A recovery that is still without one leaves
  // this false, although it is shown under "recovery".
  out.add("pending_suspended", json::Value(rec != nullptr && rec->execute_at_ms.has_value()));
  // Only the exact value "1" asks for a proof; "proof=true" leaves the field null.
  const bool with_proof = [&] {
    auto it = q.find("proof");
    return it != q.end() && it->second == "1";
  }();
  out.add("proof", with_proof ? state_proof_value(st.prove_account(a)) : json::Value());
  out.add("quorvel_note", json::Value(kNote));
  if (rec) {
    json::Value r = json::Value::object();
    json::Value approvals = json::Value::array();
    for (const Address& g : rec->approvals) approvals.push(json::Value(g.to_hex()));
    r.add("approvals", std::move(approvals));
    // Null until the recovery has been given an execution time.
    r.add("execute_at_ms", rec->execute_at_ms ? json::Value(*rec->execute_at_ms) : json::Value());
    r.add("new_key_hash", json::Value(hex::encode(rec->new_key.hash())));
    out.add("recovery", std::move(r));
  } else {
    out.add("recovery", json::Value());
  }
  const RecoveryCooldown* cool = c.recovery_cooldowns.find(a);
  out.add("recovery_cooldown", cool ? json::to_value(*cool) : json::Value());
  out.add("safety", acct.safety ? u64_strings(json::to_value(*acct.safety), kVaultLimit) : json::Value());
  const ValidatorInfo* own = c.validators.find(a);
  // This is the address's stake as a validator; coins it delegated to others appear under
  // "delegations" instead.
  out.add("staked", json::Value(coins(own ? own->stake : 0)));
  // One address may have several unbonding entries, so they are summed, in 128 bits.
  u128 unbonding = 0;
  for (auto [id, u] : c.unbonding)
    if (u.address == a) unbonding += u.amount;
  out.add("unbonding", json::Value(coins(unbonding)));
  return json_ok(out);
}

// A valid name that nobody owns is not an error: address and display are null, and the state is
// still asked for a proof of that name.
Response name(Context& cx, const std::string& raw) {
  const std::string n = strip_at(raw);
  if (Status ok = types::validate_name(n); !ok.ok()) return err(400, ok.error());
  auto [v, s] = view(cx.handle);
  if (!s) return not_ready();
  const Address* owner = s->content.names.find(n);
  json::Value out = json::Value::object();
  out.add("address", owner ? json::Value(owner->to_hex()) : json::Value());
  out.add("display", owner ? json::Value(owner->display_for(s->chain_id)) : json::Value());
  out.add("height", json::Value(s->height));
  out.add("name", json::Value(n));
  out.add("proof", state_proof_value(s->prove_name(n)));
  return json_ok(out);
}

// The state is checked before kind and key, so while the node is not ready even a bad key gets
// that answer.
Response proof(Context& cx, const std::string& kind, const std::string& key) {
  auto [v, s] = view(cx.handle);
  if (!s) return not_ready();
  if (kind == "account" || kind == "validator") {
    auto a = Address::parse_any(key);
    if (!a.ok()) return err(400, a.error());
    return json_ok(state_proof_value(kind == "account" ? s->prove_account(*a) : s->prove_validator(*a)));
  }
  if (kind == "name") {
    const std::string n = strip_at(key);
    if (Status ok = types::validate_name(n); !ok.ok()) return err(400, ok.error());
    return json_ok(state_proof_value(s->prove_name(n)));
  }
  if (kind == "htlc") {
    // The swaps page proves a contract open before it reveals a secret.
    const std::optional<uint64_t> id = read_height(key);
    if (!id) return err(400, "an HTLC id is a decimal number");
    return json_ok(state_proof_value(s->prove_htlc(*id)));
  }
  return err(404, "proofs exist for account, validator, name and asset");
}

// The asset id is not looked up first, so an unknown asset gets no 404 here; the id goes straight
// to prove_asset_balance.
Response proof_asset(Context& cx, uint64_t id, const std::string& holder) {
  auto a = Address::parse_any(holder);
  if (!a.ok()) return err(400, a.error());
  auto [v, s] = view(cx.handle);
  if (!s) return not_ready();
  return json_ok(state_proof_value(s->prove_asset_balance(id, *a)));
}

}  // namespace qvl::rpc
