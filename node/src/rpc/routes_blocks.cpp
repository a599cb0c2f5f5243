// GET /block/{height}, /header/{which}, /stripped/{height}, /blocks/recent
// and GET /checkpoints.
#include "json/json.h"
#include "rpc/api.h"
#include "rpc/blocking.h"
#include "rpc/format.h"
#include "store/store.h"
#include "util/hex.h"

namespace qvl::rpc {

namespace {

// Serves stored blocks, headers and snapshot listings as JSON. Handlers wrap their store reads in
// a closure and await a helper that runs it, so the coroutine itself does not read block data. A
// block is looked up as a full block or as a stripped one that outlives pruning; the header route
// tries both in that order. The latest header and the checkpoint listing are kept in the shared
// cache under a tag taken from the chain height or the snapshot heights, so a changed tag leads to
// a new read.
json::Value commit_or_null(const std::optional<types::Commit>& c) {
  return c ? json::to_value(*c) : json::Value();
}

// Sums the sizes of the transactions alone; header and commit bytes are not counted.
uint64_t tx_bytes(const types::Block& b) {
  uint64_t n = 0;
  for (const types::Tx& tx : b.txs) n += tx.size();
  return n;
}

}  // namespace

// The store's answer has two layers: an error means the read failed and becomes a store failure,
// while a success holding nothing means there is no such block and becomes a 404.
awaitable<Response> block(Call& c, uint64_t height) {
  Context& cx = c.cx;
  auto read = [&cx, height]() -> Response {
    auto b = cx.handle.store.load(height);
    if (!b.ok()) return store_failure(cx, fmt::format("block {} could not be read", height), b.error());
    if (!*b) return err(404, "no such block");
    json::Value v = json::to_value(**b);
    // The hash is computed from the header and added here, so a client can compare it without
    // encoding the header itself.
    v.add("hash", json::Value(hex::encode((*b)->block.header.hash())));
    return json_ok(v);
  };
  Response r = co_await disk_read(c, std::move(read));
  co_return r;
}

// Reads the store directly on the calling thread, which is why header_cached runs it inside
// disk_read.
Response header(Context& cx, const std::string& which) {
  uint64_t height;
  if (which == "latest") {
    auto [v, s] = view(cx.handle);
    if (!s) return not_ready();
    // "latest" is turned into the height of the current state, and from there follows the same
    // path as a number.
    height = s->height;
  } else if (auto h = read_height(which)) {
    height = *h;
  } else {
    return err(400, "height must be a number or \"latest\"");
  }
  auto b = cx.handle.store.load(height);
  if (!b.ok()) return store_failure(cx, fmt::format("block {} could not be read", height), b.error());
  json::Value out = json::Value::object();
  if (*b) {
    const types::BlockHeader& h = (*b)->block.header;
    out.add("commit", json::to_value((*b)->commit));
    out.add("hash", json::Value(hex::encode(h.hash())));
    out.add("header", json::to_value(h));
    out.add("height", json::Value(height));
    return json_ok(out);
  }
  // Reached when the full block is absent, for instance after pruning: the stripped record still
  // has the header.
  auto hist = cx.handle.store.load_stripped(height);
  if (!hist.ok() || !*hist) return err(404, "no such block (not produced yet, or pruned)");
  const types::BlockHeader& h = (*hist)->block.header;
  // A stripped block carries an epoch certificate in place of its commit, and may have none, so
  // "commit" can be null here but not in the full-block answer.
  out.add("commit", commit_or_null((*hist)->epoch_certificate));
  out.add("hash", json::Value(hex::encode(h.hash())));
  out.add("header", json::to_value(h));
  out.add("height", json::Value(height));
  // Present only on this path, so a client can tell a header from history from one of a full
  // block.
  out.add("history", json::Value(true));
  return json_ok(out);
}

// Only "latest" is cached, as it is a single entry that every caller shares; a header asked for by
// number is read from the store each time.
awaitable<Response> header_cached(Call& c, const std::string& which) {
  Context& cx = c.cx;
  if (which != "latest") {
    // The string is copied into the closure, so the read does not depend on the caller's
    // reference.
    auto read = [&cx, which]() { return header(cx, which); };
    Response r = co_await disk_read(c, std::move(read));
    co_return r;
  }
  auto [v, s] = view(cx.handle);
  if (!s) co_return not_ready();
  const uint64_t tag = s->height;
  if (auto hit = cx.fx.cache.get("header-latest", tag)) co_return json_ok(*hit);
  auto read = [&cx, tag]() -> Response {
    Response r = header(cx, "latest");
    // Only a served header is kept: a failure is answered but not cached,
    // so the next request at this height tries again.
    if (r.status != 200) return err(404, "no block yet");
    // The body is parsed back because header returns finished text while the cache holds JSON
    // values, which the hit path above passes to json_ok.
    auto parsed = json::parse(r.body);
    if (!parsed.ok() || !parsed->find("header")) return err(404, "no block yet");
    cx.fx.cache.put("header-latest", tag, *parsed);
    return r;
  };
  Response r = co_await disk_read(c, std::move(read));
  co_return r;
}

// Looks only at the stripped records and, unlike header, does not try the full block first.
awaitable<Response> stripped(Call& c, uint64_t height) {
  Context& cx = c.cx;
  auto read = [&cx, height]() -> Response {
    auto hist = cx.handle.store.load_stripped(height);
    if (!hist.ok())
      return store_failure(cx, fmt::format("block {} could not be read", height), hist.error());
    if (!*hist) return err(404, "no such block (not produced yet, or pruned without history)");
    json::Value out = json::Value::object();
    out.add("block", json::to_value((*hist)->block));
    out.add("epoch_certificate", commit_or_null((*hist)->epoch_certificate));
    out.add("hash", json::Value(hex::encode((*hist)->block.header.hash())));
    out.add("height", json::Value(height));
    return json_ok(out);
  };
  Response r = co_await disk_read(c, std::move(read));
  co_return r;
}

awaitable<Response> recent(Call& c) {
  // The handle, the query and the gone flag are copied so that the job holds its own and does not
  // reach into the call while it scans.
  node::Handle h = c.cx.handle;
  Query query = c.m.query;
  auto gone = c.gone;
  auto job = [h, query, gone]() -> Response {
    // A missing or unreadable n leaves 20 in place. Larger requests are cut to 100, which bounds
    // the block reads one request can cause; n=0 gives an empty list.
    uint64_t n = 20;
    if (auto it = query.find("n"); it != query.end())
      if (auto v = read_height(it->second)) n = *v;
    n = std::min<uint64_t>(n, 100);
    auto [v, s] = view(h);
    if (!s) return not_ready();
    const uint64_t top = s->height;
    const std::string_view hrp = address_hrp(s->chain_id);
    json::Value blocks = json::Value::array();
    std::optional<size_t> next_sigs;  // signatures of block h's certificate in block h + 1
    // Runs from the newest block down and stops at height 1, so the unsigned counter cannot wrap
    // below zero.
    for (uint64_t height = top; height >= 1 && blocks.as_array().size() < n; --height) {
      // Checked before each read, so a scan whose caller has left ends at the next block.
      if (gone->load()) break;
      auto b = h.store.load(height);
      // The first block that is missing or unreadable ends the list, and what was gathered so far
      // is still answered. The result therefore has no gaps but may be shorter than n.
      if (!b.ok() || !*b) break;
      const types::Block& blk = (*b)->block;
      json::Value sum = json::Value::object();
      sum.add("hash", json::Value(hex::encode(blk.header.hash())));
      sum.add("height", json::Value(height));
      sum.add("proposer", json::Value(blk.header.proposer.to_hex()));
      sum.add("proposer_display", json::Value(blk.header.proposer.to_bech32(hrp)));
      // With top = 50, block 50 reports the signatures of its own stored commit, while block 49
      // reports those in block 50's last_commit. A block whose successor carries no last_commit
      // falls back to its own.
      sum.add("signatures", json::Value(uint64_t{next_sigs ? *next_sigs : (*b)->commit.sigs.size()}));
      sum.add("time_ms", json::Value(blk.header.timestamp_ms));
      sum.add("tx_bytes", json::Value(tx_bytes(blk)));
      sum.add("txs", json::Value(uint64_t{blk.txs.size()}));
      blocks.push(std::move(sum));
      // Set after the entry is built, as it belongs to the next, lower block of the loop.
      next_sigs = blk.last_commit ? std::optional<size_t>(blk.last_commit->sigs.size()) : std::nullopt;
    }
    json::Value out = json::Value::object();
    out.add("blocks", std::move(blocks));
    out.add("height", json::Value(top));
    return json_ok(out);
  };
  Response r = co_await blocking_scan(c, std::move(job));
  co_return r;
}

namespace {

// Mixes the first height with the number of snapshots. Heights 5000 and 4000 give 5,000,015,000
// xor 2 = 5,000,015,002; a new first snapshot or a changed count gives another tag. An empty list
// gives 0.
uint64_t listing_tag(const std::vector<uint64_t>& heights) {
  if (heights.empty()) return 0;
  return (heights.front() * 1'000'003ULL) ^ static_cast<uint64_t>(heights.size());
}

}  // namespace

// The snapshot heights alone decide whether the cached listing still stands, so a hit loads no
// snapshot.
awaitable<Response> checkpoints_cached(Call& c) {
  Context& cx = c.cx;
  store::Store st = cx.handle.store;
  const uint64_t tag = listing_tag(st.snapshot_heights());
  if (auto hit = cx.fx.cache.get("checkpoints", tag)) co_return json_ok(*hit);
  // Every stored snapshot is read: a read from the store like a block's.
  auto compute = [&cx, st, tag]() -> Response {
    json::Value list = json::Value::array();
    for (uint64_t height : st.snapshot_heights()) {
      auto snap = st.load_snapshot(height);
      // A snapshot that is gone or unreadable is skipped, so one bad entry does not cost the
      // caller the others.
      if (!snap.ok() || !*snap) continue;
      const types::BlockHeader& h = (*snap)->header;
      json::Value e = json::Value::object();
      e.add("hash", json::Value(hex::encode(h.hash())));
      e.add("height", json::Value(h.height));
      e.add("time_ms", json::Value(h.timestamp_ms));
      list.push(std::move(e));
    }
    json::Value out = json::Value::object();
    out.add("checkpoints", std::move(list));
    cx.fx.cache.put("checkpoints", tag, out);
    return json_ok(out);
  };
  // A listing that could not be computed is the server's failure: it is
  // answered as such and nothing is cached.
  Response r = co_await with_permit(c, cx.fx.disk_reads, kReadsBusy, "the checkpoint listing could not be computed",
                                    std::move(compute));
  co_return r;
}

}  // namespace qvl::rpc
