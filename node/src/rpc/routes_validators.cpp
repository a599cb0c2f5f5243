// GET /validators, GET /validators/at/{height}, GET /validator_set/{hash}.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>

#include "json/json.h"
#include "rpc/api.h"
#include "rpc/blocking.h"
#include "rpc/format.h"
#include "store/store.h"
#include "util/hex.h"

namespace qvl::rpc {

namespace {

// Only the exact value "1" turns the keys on; `keys=true` or an empty value counts as off.
bool keys_mode(const Query& q) {
  auto it = q.find("keys");
  return it != q.end() && it->second == "1";
}

}  // namespace

// Builds the table from the given state alone, so it serves the live view and a stored snapshot
// alike. It lists every validator in the state, not just the active ones, and looks up each one's
// weight in the active set.
json::Value validators_json(const State& state, bool keys) {
  // Summed in 128 bits so that adding up many large weights does not wrap.
  u128 total = 0;
  for (const ActiveValidator& a : state.content.active) total += a.weight;
  // Keeps a zero divisor away from `percent`. As a result, `total_weight` reads 1 when the active
  // set is empty.
  if (total == 0) total = 1;
  const std::string_view hrp = address_hrp(state.chain_id);
  json::Value list = json::Value::array();
  for (auto [addr, info] : state.content.validators) {
    // Stays empty for a validator outside the active set, which is different from a weight of 0.
    // It decides `active`, and an empty one turns `weight` and `voting_power_pct` into null.
    std::optional<uint64_t> weight;
    for (const ActiveValidator& a : state.content.active)
      if (a.address == addr) {
        weight = a.weight;
        break;
      }
    json::Value r = json::Value::object();
    r.add("active", json::Value(weight.has_value()));
    r.add("address", json::Value(addr.to_hex()));
    // Null unless keys were asked for, like `pubkey`; `algorithm` gives the same name in both
    // modes.
    r.add("alg", keys ? json::Value(info.alg.json_name()) : json::Value());
    r.add("algorithm", json::Value(info.alg.json_name()));
    // The stake is widened before the addition, so the sum is made in 128 bits and cannot wrap at
    // 64.
    r.add("bonded", json::Value(coins(u128{info.stake} + info.delegated)));
    r.add("commission_bps", json::Value(info.commission_bps));
    r.add("delegated", json::Value(coins(info.delegated)));
    r.add("delegators", json::Value(uint64_t{info.delegators.size()}));
    r.add("display", json::Value(addr.to_bech32(hrp)));
    r.add("downtime_jailed", json::Value(info.downtime_jailed));
    r.add("jailed", json::Value(info.jailed));
    r.add("key_replaced_at", json::Value(info.key_replaced_at));
    if (info.pending_commission) {
      json::Value pc = json::Value::object();
      pc.add("commission_bps", json::Value(info.pending_commission->first));
      pc.add("effective_ms", json::Value(info.pending_commission->second));
      r.add("pending_commission", std::move(pc));
    } else {
      r.add("pending_commission", json::Value());
    }
    r.add("pubkey", keys ? json::Value(hex::encode(info.pubkey)) : json::Value());
    r.add("rewards_earned", json::Value(coins(info.rewards_earned)));
    r.add("signed_blocks", json::Value(info.signed_blocks));
    r.add("signed_weight", json::Value(to_string_u128(info.signed_weight)));
    r.add("since_height", json::Value(info.since_height));
    r.add("slashed", json::Value(coins(info.slashed)));
    r.add("stake", json::Value(coins(info.stake)));
    // Measured against the height minus one: 95 signed blocks at height 101 are 95 of 100. At
    // height 1 the divisor would be 0, and at height 0 it would wrap, so both show "-".
    r.add("uptime_pct",
          json::Value(state.height <= 1 ? std::string("-") : percent(info.signed_blocks, state.height - 1)));
    r.add("voting_power_pct", weight ? json::Value(percent(*weight, total)) : json::Value());
    r.add("weight", weight ? json::Value(std::to_string(*weight)) : json::Value());
    list.push(std::move(r));
  }
  json::Value out = json::Value::object();
  out.add("epoch", json::Value(state.content.epoch));
  out.add("height", json::Value(state.height));
  out.add("total_weight", json::Value(to_string_u128(total)));
  out.add("validators", std::move(list));
  return out;
}

// Serves the live table through the shared cache, which is keyed by height, so repeated requests
// at one height need not build it again.
Response validators_cached(Context& cx, const Query& q) {
  const bool keys = keys_mode(q);
  auto [v, s] = view(cx.handle);
  if (!s) return not_ready();
  // The two modes need separate cache names; under one name, the first request at a height would
  // decide whether later ones see the keys.
  return json_ok(cached(cx.fx.cache, keys ? "validators-keys" : "validators", s->height, [&] {
    // The table of the view as it is now, stored under the height read first.
    return validators_json(*view(cx.handle).second, keys);
  }));
}

// Answers from a stored snapshot: the same table as the live route, plus four fields taken from
// the snapshot's header and commit. The job holds `cx` by reference, so the context must outlive
// it.
awaitable<Response> validators_at(Call& c, uint64_t height) {
  const Context& cx = c.cx;
  const bool keys = keys_mode(c.m.query);
  store::Store st = cx.handle.store;
  // One snapshot read: nothing to stop between, so `c.gone` is not looked at.
  auto job = [&cx, st, height, keys]() -> Response {
    auto snap = st.load_snapshot(height);
    // A failed read and an absent snapshot are kept apart: the first is reported as a store
    // failure, the second as a 404 that lists the heights a client can ask for instead.
    if (!snap.ok())
      return store_failure(cx, fmt::format("the snapshot at height {} could not be read", height), snap.error());
    if (!*snap) {
      const std::vector<uint64_t> hs = st.snapshot_heights();
      return err(404, fmt::format("no snapshot at height {}; this node keeps snapshots at [{}]", height,
                                  fmt::join(hs, ", ")));
    }
    const store::Snapshot& sn = **snap;
    json::Value out = validators_json(sn.state, keys);
    out.add("block_hash", json::Value(hex::encode(sn.header.hash())));
    out.add("commit_signers", json::Value(uint64_t{sn.commit.sigs.size()}));
    out.add("state_root", json::Value(hex::encode(sn.header.state_root)));
    out.add("time_ms", json::Value(sn.header.timestamp_ms));
    return json_ok(out);
  };
  Response r = co_await blocking_scan(c, std::move(job));
  co_return r;
}

// The coroutine takes `hash` by reference, so the caller must keep the string alive until it has
// finished; the job carries its own copy.
awaitable<Response> validator_set(Call& c, const std::string& hash) {
  // A text that is no hash is the client's fault; a stored file that
  // cannot be read or parsed is the server's.
  bool is_hash = hash.size() == 64;
  // The cast matters because `isxdigit` is undefined for negative values, which a plain `char` can
  // hold for bytes above 127.
  for (char ch : hash) is_hash = is_hash && std::isxdigit(static_cast<unsigned char>(ch));
  if (!is_hash) co_return err(400, "validator set hash must be 64 hex characters");
  const Context& cx = c.cx;
  auto read = [&cx, hash]() -> Response {
    auto set = cx.handle.store.load_valset(hash);
    if (!set.ok()) return store_failure(cx, fmt::format("validator set {} could not be read", hash), set.error());
    if (!*set) return err(404, "unknown validator set (this node started after it was replaced)");
    // Hex digits are accepted in either case, but the answer always shows the hash in lower case.
    // The store is asked with the text as the client sent it.
    std::string lower = hash;
    for (char& ch : lower)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    json::Value list = json::Value::array();
    for (const types::ValidatorEntry& e : **set) list.push(json::to_value(e));
    json::Value out = json::Value::object();
    out.add("hash", json::Value(lower));
    out.add("validators", std::move(list));
    return json_ok(out);
  };
  Response r = co_await disk_read(c, std::move(read));
  co_return r;
}

}  // namespace qvl::rpc
