// GET /htlc/{id} and GET /htlcs.
#include <fmt/format.h>

#include "crypto/sha256.h"
#include "rpc/api.h"
#include "rpc/blocking.h"
#include "rpc/format.h"
#include "store/store.h"
#include "util/hex.h"

namespace qvl::rpc {

namespace {

// Added to the first height to get the last one, and both ends are visited, so a full window
// covers 5,001 blocks.
constexpr uint64_t kWindow = 5'000;
// Bounds the `open` list of one answer; the delayed and claimed lists are not held to it.
constexpr size_t kOpenLimit = 500;

struct Window {
  uint64_t start = 1;
  uint64_t end = 0;  // start > end: empty
};

// Fits a requested start to the chain. Heights begin at 1, so 0 is raised to 1, and the end never
// passes `height`. With height 12000, from 0 gives 1..5001 and from 9000 gives 9000..12000. From
// 13000 gives start 13000 and end 12000, which is the empty window.
Window window(uint64_t from, uint64_t height) {
  Window w;
  w.start = std::max<uint64_t>(from, 1);
  // A start close to the top of the 64-bit range would make the sum wrap to a small number, so it
  // is held at the maximum and `height` then decides the end.
  const uint64_t last = w.start > UINT64_MAX - kWindow ? UINT64_MAX : w.start + kWindow;
  w.end = std::min(last, height);
  return w;
}

Response pruned(uint64_t h) {
  return err(410, fmt::format("block {} is not stored on this node (pruned); use a node that keeps it", h));
}

// Visits the blocks of a window in ascending order until `visit` answers;
// a missing or unreadable block ends the walk with 410. Stops when the
// client has gone away (`stopped` is then set and nothing is answered).
template <typename Visit>
std::optional<Response> walk(const store::Store& st, const Window& w, const std::atomic<bool>& gone,
                             bool& stopped, Visit visit) {
  // The loop compares `h` with the end only after a visit, so an empty window has to leave here or
  // the walk would begin past its end. The result is the same as for a window in which nothing
  // answered.
  if (w.start > w.end) return std::nullopt;
  // The end test sits at the bottom, before the increment, so `h` cannot wrap even when the window
  // ends at the largest 64-bit value.
  for (uint64_t h = w.start;; ++h) {
    if (gone.load()) {
      stopped = true;
      // This value only makes the caller return at once instead of building a result from a
      // partial scan; the client it would go to has left.
      return err(500, "scan failed");
    }
    auto b = st.load(h);
    if (!b.ok() || !*b) return pruned(h);
    if (auto r = visit(h, (*b)->block)) return r;
    if (h == w.end) break;
  }
  return std::nullopt;
}

// An absent parameter gives nullopt. In `htlc` that selects the default start of the scan, and in
// `htlcs` it leaves the claims out altogether.
std::optional<uint64_t> number_param(const Query& q, const char* name) {
  auto it = q.find(name);
  if (it == q.end()) return std::nullopt;
  return read_height(it->second);
}

}  // namespace

// Describes an HTLC found in the state's open table, which is why the status is fixed; settled
// ones are answered in another shape by `htlc`. Both routes share this form.
json::Value htlc_json(const State& s, uint64_t id, const Htlc& h) {
  json::Value out = json::Value::object();
  // A decimal string keeps every digit for clients that read JSON numbers as doubles, which are
  // exact only up to 2^53.
  out.add("amount", json::Value(std::to_string(h.amount)));
  out.add("amount_coins", json::Value(coins(h.amount)));
  out.add("chain_time_ms", json::Value(s.last_timestamp_ms));
  // Judged by the time of the last block, not the wall clock, and the timeout itself is already
  // too late: with a timeout of 1000, chain time 999 gives true and 1000 gives false. The status
  // stays "open" in both cases.
  out.add("claimable", json::Value(s.last_timestamp_ms < h.timeout_ms));
  out.add("created_height", json::Value(h.created_height));
  out.add("created_ms", json::Value(h.created_ms));
  out.add("hash_sha256", json::Value(hex::encode(h.hash_sha256)));
  out.add("height", json::Value(s.height));
  out.add("id", json::Value(id));
  out.add("recipient", json::Value(h.recipient.to_hex()));
  out.add("sender", json::Value(h.sender.to_hex()));
  out.add("status", json::Value("open"));
  out.add("timeout_ms", json::Value(h.timeout_ms));
  return out;
}

// Tries the cheap sources first: the open table, the range of ids handed out, the store's
// settlement record, and only then a bounded scan of blocks for the claim or refund. All of it
// runs inside the job given to `blocking_scan`.
awaitable<Response> htlc(Call& c, uint64_t id) {
  node::Handle hd = c.cx.handle;
  const std::optional<uint64_t> from = number_param(c.m.query, "from_height");
  auto gone = c.gone;
  auto job = [hd, id, from, gone]() -> Response {
    // Holding this pointer keeps one state alive for the whole job, so `h` stays valid and each
    // height below refers to the same moment, even if the node publishes a newer state meanwhile.
    const std::shared_ptr<const State> s = view(hd).second;
    if (!s) return not_ready();
    if (const Htlc* h = s->content.htlcs.find(id)) return json_ok(htlc_json(*s, id, *h));
    // Past this line the id lies in 1..last_htlc_id but is no longer open, so it is treated as
    // settled from here on.
    if (id == 0 || id > s->content.last_htlc_id) return err(404, "no such HTLC");
    if (auto rec = hd.store.htlc_settlement(id)) return json_ok(*rec);
    // Without `from_height` the scan covers the newest blocks: height 12000 starts at 7000. The
    // test avoids an unsigned underflow on a short chain; height 3000 gives 0, which `window`
    // raises to 1.
    const uint64_t start = from ? *from : (s->height < kWindow ? 0 : s->height - kWindow);
    const Window w = window(start, s->height);
    bool stopped = false;
    // Named apart from the binding `s`: clang 14 cannot capture a structured binding.
    const Hash genesis_hash = s->genesis_hash;
    auto found =
        walk(hd.store, w, *gone, stopped, [&](uint64_t h, const types::Block& b) -> std::optional<Response> {
          for (const types::Tx& tx : b.txs) {
            const types::HtlcClaim* claim = std::get_if<types::HtlcClaim>(&tx.kind);
            const types::HtlcRefund* refund = std::get_if<types::HtlcRefund>(&tx.kind);
            // A transaction holds one kind, so at most one of the two pointers is set. After this
            // line exactly one is, and `claim` alone decides between "claimed" and "refunded" and
            // whether a preimage is shown.
            if (!(claim && claim->id == id) && !(refund && refund->id == id)) continue;
            json::Value out = json::Value::object();
            out.add("height", json::Value(h));
            out.add("id", json::Value(id));
            if (claim) out.add("preimage", json::Value(hex::encode(claim->preimage)));
            out.add("status", json::Value(claim ? "claimed" : "refunded"));
            out.add("time_ms", json::Value(b.header.timestamp_ms));
            out.add("tx_hash", json::Value(hex::encode(tx.id(genesis_hash))));
            return json_ok(out);
          }
          return std::nullopt;
        });
    // An answer here may be the settling transaction, the 410 for a block that is not stored, or
    // the stop response; each one ends the request.
    if (found) return std::move(*found);
    json::Value out = json::Value::object();
    out.add("id", json::Value(id));
    // The range is named because the settlement may lie outside it. The default range ends at the
    // current height, so an older settlement needs a lower `from_height`.
    out.add("note", json::Value(fmt::format(
                        "settled, but its transaction is not in blocks {}..={}; pass ?from_height=", w.start,
                        w.end)));
    out.add("scanned_to", json::Value(w.end));
    out.add("status", json::Value("settled"));
    return json_ok(out);
  };
  Response r = co_await blocking_scan(c, std::move(job));
  co_return r;
}

// Gathers three lists: open HTLCs and delayed locks from the state, and past claims from the
// store. The address filter applies to the first two only, the hash filter to all three. Claims
// are looked up only when both `claimed_since` and `hash` are given; otherwise `claimed` is empty
// and `scanned_to` is null.
awaitable<Response> htlcs(Call& c) {
  node::Handle hd = c.cx.handle;
  Query query = c.m.query;
  auto gone = c.gone;
  auto job = [hd, query, gone]() -> Response {
    const std::shared_ptr<const State> s = view(hd).second;
    if (!s) return not_ready();
    std::optional<Address> who;
    if (auto it = query.find("address"); it != query.end()) {
      auto a = Address::parse_any(it->second);
      if (!a.ok()) return err(400, a.error());
      who = *a;
    }
    std::optional<std::string> hash;
    if (auto it = query.find("hash"); it != query.end()) {
      std::string h = it->second;
      // Hashes are compared as text below, so letters are folded to lower case first and "AB"
      // finds the same entries as "ab".
      for (char& c : h)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      hash = std::move(h);
    }
    json::Value open = json::Value::array();
    size_t kept = 0;
    for (auto [id, h] : s->content.htlcs) {
      // Counts matches, not entries looked at, so a filter still reaches HTLCs that lie beyond the
      // first 500 in the table.
      if (kept >= kOpenLimit) break;
      if (who && *who != h.sender && *who != h.recipient) continue;
      if (hash && hex::encode(h.hash_sha256) != *hash) continue;
      open.push(htlc_json(*s, id, h));
      ++kept;
    }
    json::Value delayed = json::Value::array();
    for (auto [pid, p] : s->content.pending) {
      const auto* lock = std::get_if<pending::HtlcLock>(&p.action);
      // The pending table holds other kinds of action too. A lock still waiting here is listed
      // under its pending id, and the account that queued it is shown as the sender.
      if (!lock) continue;
      if (who && *who != p.account && *who != lock->recipient) continue;
      if (hash && hex::encode(lock->hash_sha256) != *hash) continue;
      json::Value e = json::Value::object();
      e.add("amount", json::Value(std::to_string(lock->amount)));
      e.add("hash_sha256", json::Value(hex::encode(lock->hash_sha256)));
      e.add("opens_at_ms", json::Value(p.execute_at_ms));
      e.add("pending_id", json::Value(pid));
      e.add("recipient", json::Value(lock->recipient.to_hex()));
      e.add("sender", json::Value(p.account.to_hex()));
      e.add("timeout_ms", json::Value(lock->timeout_ms));
      delayed.push(std::move(e));
    }
    json::Value claimed = json::Value::array();
    json::Value scanned_to;
    const std::optional<uint64_t> since = number_param(query, "claimed_since");
    if (since && hash) {
      // Raising 0 to 1 also lets an index that begins at block 1 count as complete in the test
      // below.
      const uint64_t start = std::max<uint64_t>(*since, 1);
      const std::optional<uint64_t> indexed = hd.store.htlc_indexed_from();
      // The index serves only if it reaches back to the start: one that begins at 4000 answers for
      // 5000, while a request from 3000 has to walk the blocks.
      if (indexed && *indexed <= start) {
        if (auto list = hd.store.htlc_claims_by_hash(*hash))
          for (const json::Value& e : *list) {
            const json::Value* h = e.find("height");
            auto at = h ? h->as_u64() : std::nullopt;
            // The index returns claims for the hash at any height, so older ones are dropped here,
            // as is an entry without a readable height.
            if (at && *at >= start) claimed.push(e);
          }
        scanned_to = json::Value(s->height);
      } else {
        const Window w = window(start, s->height);
        bool stopped = false;
        auto refused = walk(hd.store, w, *gone, stopped,
                            [&](uint64_t h, const types::Block& b) -> std::optional<Response> {
                              for (const types::Tx& tx : b.txs) {
                                const auto* claim = std::get_if<types::HtlcClaim>(&tx.kind);
                                // A claim carries the preimage and not the hash, so the preimage
                                // is hashed again to see whether it matches.
                                if (!claim || hex::encode(crypto::sha256(claim->preimage)) != *hash) continue;
                                json::Value e = json::Value::object();
                                e.add("height", json::Value(h));
                                e.add("id", json::Value(claim->id));
                                e.add("preimage", json::Value(hex::encode(claim->preimage)));
                                claimed.push(std::move(e));
                              }
                              // Never answering keeps the walk going to the window's end, so all
                              // matching claims are collected; a response from it can then only be
                              // a 410 or the stop.
                              return std::nullopt;
                            });
        if (refused) return std::move(*refused);
        // The walk may end short of the chain's height. From 3000 at height 12000 it covers
        // 3000..8000, and the client goes on with `claimed_since` 8001.
        scanned_to = json::Value(w.end);
      }
    }
    json::Value out = json::Value::object();
    out.add("chain_time_ms", json::Value(s->last_timestamp_ms));
    out.add("claimed", std::move(claimed));
    out.add("delayed_by_vault", std::move(delayed));
    out.add("height", json::Value(s->height));
    out.add("open", std::move(open));
    out.add("scanned_to", std::move(scanned_to));
    return json_ok(out);
  };
  Response r = co_await blocking_scan(c, std::move(job));
  co_return r;
}

}  // namespace qvl::rpc
