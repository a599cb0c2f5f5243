// GET /status.
#include "exec/begin_block.h"
#include "rpc/api.h"
#include "rpc/format.h"
#include "types/tx.h"
#include "util/hex.h"

namespace qvl::rpc {

namespace {

// The upper limit of the supply, in the same base units as the reserve; `status` reports it as
// `max` and derives the circulating amount from it.
constexpr uint64_t kCap = 10'000'000'000'000'000ULL;

json::Value obj() { return json::Value::object(); }

// A missing address becomes JSON null, so the field is present in the answer either way.
json::Value opt_address(const std::optional<Address>& a) {
  return a ? json::Value(a->to_hex()) : json::Value();
}

// Null while the node has a peer or no dial has failed yet; else since when
// no dial has reached a peer and what each address tried met.
json::Value unreachable(const std::optional<p2p::NoPeerReachable>& r) {
  // An empty optional becomes null, which a client can tell apart from an object whose `tried`
  // list is empty.
  if (!r) return json::Value();
  json::Value tried = json::Value::array();
  for (const p2p::DialFailure& f : r->tried) {
    json::Value one = obj();
    one.add("address", json::Value(f.address));
    one.add("error", json::Value(f.error));
    tried.push(std::move(one));
  }
  json::Value out = obj();
  out.add("since_ms", json::Value(r->since_ms));
  out.add("tried", std::move(tried));
  return out;
}

}  // namespace

// Shared by the routes that read the published view: each returns this 503 when the view holds no
// state, before it dereferences the pointer.
Response not_ready() { return err(503, "the node has not published its state yet"); }

// Builds the whole answer from one call to `view`: `v` supplies the node's own figures, such as
// round, peers and mempool, and `s` the chain state. Height, block hash, parameters and supply
// therefore belong to the same block.
Response status(Context& cx) {
  auto [v, s] = view(cx.handle);
  if (!s) return not_ready();
  const State& st = *s;
  json::Value out = obj();
  // The braces make the widening to 64 bits explicit and would refuse a narrowing conversion at
  // compile time.
  out.add("active_validators", json::Value(uint64_t{st.content.active.size()}));
  out.add("address_hrp", json::Value(address_hrp(st.chain_id)));
  out.add("app_version", json::Value(uint64_t{1}));
  out.add("base_fee_per_byte", json::Value(st.content.base_fee));
  out.add("chain_id", json::Value(v.chain_id));
  json::Value consensus = obj();
  consensus.add("round", json::Value(uint64_t{v.round}));
  consensus.add("step", json::Value(node::step_text(v.step)));
  out.add("consensus", std::move(consensus));
  out.add("faucet", opt_address(v.faucet));
  out.add("genesis_hash", json::Value(v.genesis_hash));
  out.add("header_version", json::Value(uint64_t{2}));
  out.add("height", json::Value(st.height));
  out.add("last_block_hash", json::Value(hex::encode(st.last_block_hash)));
  out.add("last_block_time_ms", json::Value(st.last_timestamp_ms));
  out.add("mempool", json::Value(uint64_t{v.mempool}));
  out.add("no_peer_reachable", unreachable(v.no_peer_reachable));
  json::Value params = obj();
  params.add("block_time_ms", json::Value(st.params.block_time_ms));
  params.add("epoch_ms", json::Value(st.params.epoch_ms));
  params.add("heartbeat_ms", json::Value(st.params.heartbeat_ms));
  params.add("unbonding_ms", json::Value(st.params.unbonding_ms));
  out.add("params", std::move(params));
  json::Value peers = json::Value::array();
  for (const std::string& p : v.peers) peers.push(json::Value(p));
  out.add("peers", std::move(peers));
  // The root hashes the state's small sections again each time: once per
  // block is enough for a route that wallets and watchers poll.
  out.add("state_root",
          cached(cx.fx.cache, "state-root", st.height, [&] { return json::Value(hex::encode(st.root())); }));
  json::Value supply = obj();
  // Circulating is whatever is not in the reserve. The subtraction is unsigned, so the reserve is
  // first limited to the cap: with a cap of 100, a reserve of 30 gives 70, and a reserve of 120
  // gives 0 instead of wrapping to a huge number.
  supply.add("circulating", json::Value(coins(kCap - std::min(kCap, st.content.reserve))));
  supply.add("fees_returned_to_reserve", json::Value(coins(st.content.total_fees_to_reserve)));
  supply.add("issued_since_genesis", json::Value(coins(st.content.total_issued)));
  supply.add("max", json::Value(coins(kCap)));
  supply.add("reserve", json::Value(coins(st.content.reserve)));
  // Computed from the state on each request, unlike the state root above, which is cached by
  // height.
  supply.add("staked", json::Value(coins(exec::total_staked(st))));
  out.add("supply", std::move(supply));
  out.add("this_validator", opt_address(v.validator));
  out.add("tx_version", json::Value(uint64_t{1}));
  return json_ok(out);
}

}  // namespace qvl::rpc
