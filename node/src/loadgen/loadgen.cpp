#include "loadgen/loadgen.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "crypto/keypair.h"
#include "json/json.h"
#include "loadgen/http.h"
#include "types/key_file.h"
#include "types/tx.h"
#include "util/hex.h"

namespace qvl::loadgen {

namespace {

using Clock = std::chrono::steady_clock;

// A transfer carrying its key is the largest the generator makes: the
// signature, the key and the envelope, with room to spare.
constexpr uint64_t kReserveBytes = 8'000;
constexpr uint64_t kBlockLimit = 1'000'000;
// Blocks of the load window left out of its fill figures: the pools are
// still filling up while they are made.
constexpr size_t kRampBlocks = 2;

struct Chain {
  std::string chain_id;
  Hash genesis_hash{};
};

struct Account {
  KeyPair key;
  Address addr;
  size_t rpc = 0;
  uint64_t next_nonce = 0;                // owned by one thread at a time
  uint64_t paused_until = 0;              // ms since the start; owned likewise
  std::atomic<uint32_t> in_flight{0};     // flying.size(), read without the lock
  std::atomic<bool> key_on_chain{false};  // final on the node it posts to
  uint64_t key_height = 0;                // the first block holding one of its; the watcher's
  // When the account last made progress: its first transfer in flight
  // after none, or one of its transfers seen final, or its transfers given
  // up. An account in flight that makes none for `lost_after_ms` has lost
  // what it sent.
  std::atomic<uint64_t> progress_ms{0};
  // Its accepted transfers not yet seen final and not given up, by nonce;
  // guarded by Shared::mu.
  std::map<uint64_t, Hash> flying;
};

struct Pending {
  uint64_t submitted_ms = 0;
  size_t account = 0;       // index in Shared::accounts; the funding key's is accounts.size()
  Account* from = nullptr;  // the sender
  uint64_t nonce = 0;
  bool load = false;  // part of the measured load, not the funding
  bool lost = false;  // given up: the chain had not taken it; still matched if it turns up
};

// What the threads share.
struct Shared {
  Chain chain;
  std::vector<std::unique_ptr<Account>> accounts;
  const Config* cfg = nullptr;
  Clock::time_point t0 = Clock::now();

  std::atomic<uint64_t> base_fee{1};
  std::atomic<uint64_t> height{0};
  std::atomic<bool> stop_load{false};
  std::atomic<bool> stop_watch{false};

  std::atomic<uint64_t> submitted{0}, accepted{0}, included{0}, largest_tx{0}, given_up{0};
  std::atomic<uint64_t> next_slot_ns{0};

  std::mutex mu;  // guards everything below
  std::condition_variable changed;
  std::map<Hash, Pending> pending;
  std::map<std::string, uint64_t> refused;
  std::vector<BlockSeen> blocks;
  std::vector<uint64_t> block_seen_ms;  // parallel to blocks
  std::vector<uint64_t> to_final_ms;
  std::vector<size_t> awaiting_key;  // accounts with a final transaction their node may not hold yet
  std::string watch_error;

  uint64_t now_ms() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
  }
  void refuse(const std::string& reason) {
    std::lock_guard lock(mu);
    ++refused[reason];
  }
};

bool retry_later(long status) { return status == 429 || status == 503; }

std::optional<uint64_t> u64_of(const json::Value& v, std::string_view name) {
  const json::Value* m = v.find(name);
  return m && m->is_number() ? m->as_u64() : std::nullopt;
}

// GET of a JSON answer; "too many requests" and "busy" are waited out
// (up to about 30 s), as the node asks.
Result<json::Value> get_json(Http& http, std::string_view path) {
  HttpAnswer a = http.get(path);
  for (int i = 0; i < 300 && retry_later(a.status); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    a = http.get(path);
  }
  if (a.status == 0) return fail("cannot reach node at {}: {}", http.base(), a.error);
  if (!a.ok()) return fail("GET {} at {}: {}", path, http.base(), reason_key(a.status, a.body));
  auto v = json::parse(a.body);
  if (!v.ok()) return fail("GET {} at {}: the answer is not JSON: {}", path, http.base(), v.error().text());
  return std::move(v).value();
}

Result<Chain> read_chain(const json::Value& status) {
  Chain c;
  const json::Value* id = status.find("chain_id");
  const json::Value* gh = status.find("genesis_hash");
  if (!id || !id->is_string() || !gh || !gh->is_string())
    return fail("the node's status has no chain id or genesis hash");
  c.chain_id = std::string(id->as_string());
  // decode_into reads exactly twice the hash's length: a shorter answer
  // must not be read past its end.
  if (gh->as_string().size() != 2 * c.genesis_hash.size())
    return fail("the node's genesis hash is not 32 bytes of hex");
  QVL_TRY(hex::decode_into(gh->as_string(), c.genesis_hash));
  return c;
}

// The connections of one thread: for each node, a few kept-alive
// connections from different local addresses, used in turn.
class Links {
 public:
  Links(const Config& cfg, unsigned thread) {
    const size_t nsrc = std::max<size_t>(cfg.sources.size(), 1);
    // Each thread takes every threads-th local address, at least one.
    for (size_t r = 0; r < cfg.rpcs.size(); ++r) {
      std::vector<std::unique_ptr<Http>> mine;
      for (size_t s = thread % nsrc; s < nsrc; s += std::max<size_t>(cfg.threads, 1)) {
        mine.push_back(std::make_unique<Http>(cfg.rpcs[r], cfg.sources.empty() ? "" : cfg.sources[s]));
      }
      if (mine.empty()) {
        const size_t s = thread % nsrc;
        mine.push_back(std::make_unique<Http>(cfg.rpcs[r], cfg.sources.empty() ? "" : cfg.sources[s]));
      }
      links_.push_back(std::move(mine));
      turn_.push_back(0);
    }
  }
  Http& to(size_t rpc) {
    auto& v = links_[rpc];
    return *v[turn_[rpc]++ % v.size()];
  }

 private:
  std::vector<std::vector<std::unique_ptr<Http>>> links_;
  std::vector<size_t> turn_;
};

// Signs a transfer from `from` at its next nonce. The key travels with every
// transfer until one of the account's transactions is final.
Result<types::Tx> make_transfer(Shared& sh, Account& from, const Address& to, uint64_t amount,
                                uint64_t nonce) {
  const uint64_t fee_cap = sh.base_fee.load() * sh.cfg->fee_multiplier;
  types::Tx tx = types::Tx::make(sh.chain.chain_id, from.addr, nonce, types::Transfer{to, amount}, fee_cap,
                                 from.key.alg);
  return types::Tx::sign(std::move(tx), from.key, sh.chain.genesis_hash, !from.key_on_chain.load());
}

enum class Posted { accepted, retry, unreachable, refused };

void progressed(const Shared& sh, Account& a) { a.progress_ms = sh.now_ms(); }

// Posts one transaction of `from` (index `k`; the funding key's is
// accounts.size()), tracked as pending and in flight from just before the
// POST, so that the watcher never sees it final first. Signing is
// deterministic: a transfer given up and signed again unchanged (same
// nonce, fee cap and key) is the very same transaction, in flight again,
// and not accepted a second time.
Posted post_tx(Shared& sh, Http& http, const types::Tx& tx, Account& from, size_t k, bool load,
               std::string* reason) {
  const Hash id = tx.id(sh.chain.genesis_hash);
  const std::string body = types::write_tx(tx);
  const uint64_t size = tx.size();
  uint64_t seen = sh.largest_tx.load();
  while (size > seen && !sh.largest_tx.compare_exchange_weak(seen, size)) {
  }
  bool again = false;
  {
    std::lock_guard lock(sh.mu);
    auto [it, fresh] = sh.pending.try_emplace(id, Pending{sh.now_ms(), k, &from, tx.nonce, load, false});
    again = !fresh;
    it->second.lost = false;
    if (from.flying.empty()) progressed(sh, from);
    from.flying[tx.nonce] = id;
    from.in_flight = static_cast<uint32_t>(from.flying.size());
  }
  if (load) sh.submitted.fetch_add(1);
  HttpAnswer a = http.post("/tx", body);
  if (a.ok()) {
    if (load && !again) sh.accepted.fetch_add(1);
    return Posted::accepted;
  }
  {
    std::lock_guard lock(sh.mu);
    if (again) {
      sh.pending[id].lost = true;
    } else {
      sh.pending.erase(id);
    }
    if (auto it = from.flying.find(tx.nonce); it != from.flying.end() && it->second == id)
      from.flying.erase(it);
    from.in_flight = static_cast<uint32_t>(from.flying.size());
  }
  *reason = reason_key(a.status, a.body, a.error);
  if (load) sh.refuse(*reason);
  if (a.status == 0) return Posted::unreachable;
  return retry_later(a.status) ? Posted::retry : Posted::refused;
}

// The account's nonce and whether its key is on chain, from `http`.
struct ChainAccount {
  uint64_t nonce = 0;
  bool key_on_chain = false;
};
Result<ChainAccount> chain_account(Http& http, const Account& a) {
  QVL_ASSIGN(const json::Value v, get_json(http, "/account/" + a.addr.to_hex()));
  ChainAccount c;
  c.nonce = u64_of(v, "nonce").value_or(0);
  const json::Value* on = v.find("key_on_chain");
  c.key_on_chain = on && on->is_bool() && on->as_bool();
  return c;
}

// Gives up the account's transfers in flight at `chain_nonce` and above
// (the chain has not taken them) and goes on from `chain_nonce`. They stay
// pending, marked lost: one that turns up in a block after all still counts
// as included. Returns their ids in nonce order.
std::vector<Hash> rebase(Shared& sh, Account& a, uint64_t chain_nonce) {
  std::vector<Hash> given_up;
  std::lock_guard lock(sh.mu);
  for (auto it = a.flying.lower_bound(chain_nonce); it != a.flying.end(); it = a.flying.erase(it)) {
    auto p = sh.pending.find(it->second);
    if (p == sh.pending.end()) continue;
    p->second.lost = true;
    given_up.push_back(it->second);
    if (p->second.load) sh.given_up.fetch_add(1);
  }
  a.in_flight = static_cast<uint32_t>(a.flying.size());
  a.next_nonce = chain_nonce;
  progressed(sh, a);
  return given_up;
}

// Whether the account's transfers in flight are exactly its nonces from
// `chain_nonce` up to its next one (the others in flight are below the
// chain's nonce: final, and not yet seen by the watcher).
bool flying_from(Shared& sh, const Account& a, uint64_t chain_nonce) {
  if (chain_nonce > a.next_nonce) return false;
  std::lock_guard lock(sh.mu);
  const auto from = a.flying.lower_bound(chain_nonce);
  return static_cast<uint64_t>(std::distance(from, a.flying.end())) == a.next_nonce - chain_nonce;
}

// ---- the watcher ----

// Reads final block `h` from `http` and matches its transactions. False
// when the node did not answer it (down, busy, or without the block): the
// watcher asks another node. An answer that does not read is an error.
Result<bool> read_block(Shared& sh, Http& http, uint64_t h) {
  const std::string path = fmt::format("/block/{}", h);
  HttpAnswer a = http.get(path);
  for (int i = 0; i < 300 && retry_later(a.status); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    a = http.get(path);
  }
  if (a.status == 0 || a.status == 404 || a.status >= 500) return false;
  if (!a.ok()) return fail("GET {} at {}: {}", path, http.base(), reason_key(a.status, a.body, a.error));
  QVL_ASSIGN(const BlockRead got, read_block_answer(a.body, h, sh.chain.genesis_hash));
  const BlockSeen& b = got.seen;
  const std::vector<Hash>& ids = got.ids;
  const uint64_t now = sh.now_ms();
  std::lock_guard lock(sh.mu);
  for (const Hash& id : ids) {
    auto it = sh.pending.find(id);
    if (it == sh.pending.end()) continue;
    Pending& p = it->second;
    if (p.account < sh.accounts.size()) {
      Account& acct = *sh.accounts[p.account];
      if (acct.key_height == 0 && !acct.key_on_chain.load()) {
        acct.key_height = h;
        sh.awaiting_key.push_back(p.account);
      }
    }
    if (!p.lost) {
      if (auto f = p.from->flying.find(p.nonce); f != p.from->flying.end() && f->second == id)
        p.from->flying.erase(f);
      p.from->in_flight = static_cast<uint32_t>(p.from->flying.size());
    }
    p.from->progress_ms = now;
    if (p.load) {
      sh.included.fetch_add(1);
      sh.to_final_ms.push_back(now - p.submitted_ms);
    }
    sh.pending.erase(it);
  }
  sh.blocks.push_back(b);
  sh.block_seen_ms.push_back(now);
  sh.height = h;
  sh.changed.notify_all();
  return true;
}

// The key of an account may be left out once the node it posts to holds a
// final transaction of it. The watcher reads blocks from one node (the
// `watched` one, at `height_there`), and the others may finalise a block a
// little later: a transfer without its key sent before then would be
// refused. So each account waits until its own node reports the height;
// the other nodes are asked only while some account waits.
void release_keys(Shared& sh, std::vector<std::unique_ptr<Http>>& nodes, size_t watched,
                  uint64_t height_there) {
  std::vector<size_t> waiting;
  {
    std::lock_guard lock(sh.mu);
    waiting.swap(sh.awaiting_key);
  }
  if (waiting.empty()) return;
  // Only this thread writes an account's key height and reads the list.
  auto node_of = [&](size_t k) { return sh.accounts[k]->rpc < nodes.size() ? sh.accounts[k]->rpc : 0; };
  std::vector<std::optional<uint64_t>> height(nodes.size());
  height[watched] = height_there;
  for (size_t k : waiting) {
    const size_t r = node_of(k);
    if (height[r]) continue;
    auto st = get_json(*nodes[r], "/status");
    height[r] = st.ok() ? u64_of(*st, "height").value_or(0) : 0;
  }
  std::vector<size_t> still;
  for (size_t k : waiting) {
    Account& a = *sh.accounts[k];
    if (*height[node_of(k)] >= a.key_height) {
      a.key_on_chain = true;
    } else {
      still.push_back(k);
    }
  }
  std::lock_guard lock(sh.mu);
  sh.awaiting_key.insert(sh.awaiting_key.end(), still.begin(), still.end());
}

void watch(Shared& sh) {
  // Its own connections, from the default local address: the workers' local
  // addresses spend their request allowance on submissions. It reads from
  // the first node, and from the next one while a node does not answer.
  std::vector<std::unique_ptr<Http>> nodes;
  for (const std::string& rpc : sh.cfg->rpcs) nodes.push_back(std::make_unique<Http>(rpc));
  size_t cur = 0;
  size_t source = 0;  // the node that reported `done`
  uint64_t done = sh.height.load();
  while (!sh.stop_watch.load()) {
    release_keys(sh, nodes, source, done);
    Http& http = *nodes[cur];
    auto status = get_json(http, "/status");
    bool answered = status.ok();
    if (answered) {
      if (auto fee = u64_of(*status, "base_fee_per_byte")) sh.base_fee = std::max<uint64_t>(*fee, 1);
      const uint64_t top = u64_of(*status, "height").value_or(done);
      while (done < top && !sh.stop_watch.load()) {
        Result<bool> r = read_block(sh, http, done + 1);
        if (!r.ok()) {
          std::lock_guard lock(sh.mu);
          sh.watch_error = r.error().message();
          break;
        }
        if (!*r) {
          answered = false;
          break;
        }
        ++done;
        source = cur;
      }
    }
    if (!answered) cur = (cur + 1) % nodes.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(sh.cfg->poll_ms));
  }
}

// Waits until every node reports at least `height`.
Status wait_every_node(Shared& sh, uint64_t height, uint64_t timeout_ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (const std::string& rpc : sh.cfg->rpcs) {
    Http http(rpc);
    for (;;) {
      auto st = get_json(http, "/status");
      if (st.ok() && u64_of(*st, "height").value_or(0) >= height) break;
      if (Clock::now() > until)
        return fail("{} did not reach height {} within {} ms", rpc, height, timeout_ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return {};
}

// ---- funding ----

struct FundJob {
  std::optional<size_t> funder;  // nullopt: the funding key
  std::vector<size_t> to;
};

// One funding transfer accepted by a node.
struct Sent {
  size_t child = 0;
  Hash id{};
};

// Posts one funder's transfers to `children` in nonce order, from its next
// nonce; the ones accepted. A node that does not answer, is busy or limits
// requests is tried again for up to a minute. A refusal ends the funding
// when `refusal_fails`, else it is left in `*refused` and the transfers
// after it are not sent.
Result<std::vector<Sent>> fund_from(Shared& sh, Links& links, const std::vector<size_t>& children,
                                    Account& payer, const std::vector<uint64_t>& amounts, size_t payer_index,
                                    bool refusal_fails, std::string* refused) {
  std::vector<Sent> sent;
  for (size_t child : children) {
    for (int attempt = 0;; ++attempt) {
      QVL_ASSIGN(types::Tx tx,
                 make_transfer(sh, payer, sh.accounts[child]->addr, amounts[child], payer.next_nonce));
      std::string reason;
      const Posted p = post_tx(sh, links.to(payer.rpc), tx, payer, payer_index, false, &reason);
      if (p == Posted::accepted) {
        sent.push_back({child, tx.id(sh.chain.genesis_hash)});
        ++payer.next_nonce;
        break;
      }
      if (p == Posted::refused || attempt > 600) {
        if (refusal_fails) return fail("funding account {} was refused: {}", child, reason);
        *refused = fmt::format("funding account {} was refused: {}", child, reason);
        return sent;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  return sent;
}

// The children of `sent` none of whose transfers is final yet; the caller
// holds Shared::mu.
std::vector<size_t> unfunded_locked(const Shared& sh, const std::vector<Sent>& sent) {
  std::map<size_t, bool> funded;
  for (const Sent& s : sent) funded[s.child] = funded[s.child] || !sh.pending.contains(s.id);
  std::vector<size_t> out;
  for (const auto& [child, done] : funded)
    if (!done) out.push_back(child);
  return out;
}

std::vector<size_t> unfunded(Shared& sh, const std::vector<Sent>& sent) {
  std::lock_guard lock(sh.mu);
  return unfunded_locked(sh, sent);
}

// Waits until every child of `sent` has a final transfer, or `timeout_ms`.
bool wait_funded(Shared& sh, const std::vector<Sent>& sent, uint64_t timeout_ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock lock(sh.mu);
  return sh.changed.wait_until(lock, until, [&] { return unfunded_locked(sh, sent).empty(); });
}

Status fund(Shared& sh, Account& funder, const std::vector<uint64_t>& amounts) {
  const Config& cfg = *sh.cfg;
  const size_t n = sh.accounts.size();
  size_t top = 0;
  for (size_t k = 0; k < n; ++k) top = std::max(top, level_of(k));
  auto payer_of = [&](const FundJob& j) -> Account& { return j.funder ? *sh.accounts[*j.funder] : funder; };
  auto index_of = [&](const FundJob& j) { return j.funder ? *j.funder : n; };
  for (size_t level = 0; n > 0 && level <= top; ++level) {
    std::vector<FundJob> jobs;
    if (level == 0) {
      jobs.push_back({std::nullopt, funded_by(std::nullopt, n)});
    } else {
      for (size_t k = 0; k < n; ++k)
        if (level_of(k) == level - 1) {
          auto kids = funded_by(k, n);
          if (!kids.empty()) jobs.push_back({k, std::move(kids)});
        }
    }
    // What each job sent (in the job's order), and the last refusal of a
    // transfer sent again.
    std::vector<std::vector<Sent>> sent(jobs.size());
    std::string error, refused;
    std::mutex mu;
    // Runs `each(job index, links)` for every job, the jobs dealt over the
    // threads.
    auto over_jobs = [&](auto each) {
      std::vector<std::thread> threads;
      const unsigned nt = std::max(1u, cfg.threads);
      for (unsigned t = 0; t < nt; ++t)
        threads.emplace_back([&, t] {
          Links links(cfg, t);
          for (size_t j = t; j < jobs.size(); j += nt) each(j, links);
        });
      for (auto& th : threads) th.join();
    };
    over_jobs([&](size_t j, Links& links) {
      auto got =
          fund_from(sh, links, jobs[j].to, payer_of(jobs[j]), amounts, index_of(jobs[j]), true, nullptr);
      std::lock_guard lock(mu);
      if (!got.ok()) {
        if (error.empty()) error = got.error().message();
        return;
      }
      sent[j] = std::move(got).value();
    });
    if (!error.empty()) return Error(error);

    // A transfer that a node accepted and lost (it stopped before a peer had
    // it) is never final: after `lost_after_ms` the transfers the chain has
    // not taken are signed again from the payer's nonce on chain.
    const auto deadline = Clock::now() + std::chrono::milliseconds(cfg.funding_timeout_ms);
    auto all_sent = [&] {
      std::vector<Sent> all;
      for (const auto& v : sent) all.insert(all.end(), v.begin(), v.end());
      return all;
    };
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      const uint64_t slice = std::min<uint64_t>(cfg.lost_after_ms, std::max<int64_t>(left.count(), 0));
      if (wait_funded(sh, all_sent(), slice)) break;
      if (Clock::now() >= deadline)
        return fail("the funding transfers of level {} were not final within {} ms{}", level,
                    cfg.funding_timeout_ms, refused.empty() ? "" : fmt::format(" ({})", refused));
      std::atomic<size_t> resent{0};
      over_jobs([&](size_t j, Links& links) {
        if (unfunded(sh, sent[j]).empty()) return;
        Account& payer = payer_of(jobs[j]);
        auto on_chain = chain_account(links.to(payer.rpc), payer);
        if (!on_chain.ok()) return;  // its node is down: asked again next time
        if (on_chain->key_on_chain) payer.key_on_chain = true;
        // The children of the transfers given up, in nonce order: each is
        // paid again at the nonce its lost transfer had.
        std::vector<size_t> again;
        for (const Hash& id : rebase(sh, payer, on_chain->nonce))
          for (const Sent& s : sent[j])
            if (s.id == id) again.push_back(s.child);
        if (again.empty()) return;
        std::string why;
        auto got = fund_from(sh, links, again, payer, amounts, index_of(jobs[j]), false, &why);
        std::lock_guard lock(mu);
        if (!why.empty()) refused = why;
        if (got.ok()) {
          resent += got->size();
          sent[j].insert(sent[j].end(), got->begin(), got->end());
        }
      });
      if (resent > 0) {
        std::fprintf(cfg.progress,
                     "funding level %zu: %zu transfers not taken by the chain in %llu s; sent again\n", level,
                     resent.load(), static_cast<unsigned long long>(cfg.lost_after_ms / 1000));
        std::fflush(cfg.progress);
      }
    }
    // The next level's payers talk to every node: each must have applied
    // the block that paid them before they spend.
    QVL_TRY(wait_every_node(sh, sh.height.load(), cfg.funding_timeout_ms));
    size_t transfers = 0;
    for (const FundJob& j : jobs) transfers += j.to.size();
    std::fprintf(cfg.progress, "funded level %zu: %zu transfers final at height %llu\n", level, transfers,
                 static_cast<unsigned long long>(sh.height.load()));
    std::fflush(cfg.progress);
  }
  return {};
}

// ---- the load ----

void pace(Shared& sh) {
  const uint64_t rate = sh.cfg->rate;
  if (rate == 0) return;
  const uint64_t step = 1'000'000'000ULL / rate;
  const uint64_t slot = sh.next_slot_ns.fetch_add(step);
  const auto at = sh.t0 + std::chrono::nanoseconds(slot);
  std::this_thread::sleep_until(at);
}

void resync(Shared& sh, Http& http, Account& a) {
  auto c = chain_account(http, a);
  // Give the node a block's time to settle whatever caused the refusal.
  a.paused_until = sh.now_ms() + 500;
  if (!c.ok()) return;
  if (c->key_on_chain) a.key_on_chain = true;
  // The accepted, unfinalised transfers of the account sit in the pool
  // right after the chain's nonce; continue after them when they account
  // for the whole gap, else start again from the chain's nonce.
  if (flying_from(sh, a, c->nonce)) return;
  rebase(sh, a, c->nonce);
}

// An account whose transfers in flight have made no progress for
// `lost_after_ms`: the node that accepted them lost them (it stopped before
// a peer had them, or dropped them), and every later nonce waits behind
// them. What the chain has not taken is given up and the account goes on
// from the chain's nonce. Should they still be waiting in a pool (a chain
// without a quorum for that long), the nonce signed again is refused until
// they are final, and they count as included when they are.
bool stuck(const Shared& sh, const Account& a, uint64_t now) {
  return a.in_flight.load() > 0 && now >= a.progress_ms.load() + sh.cfg->lost_after_ms;
}

void give_up_lost(Shared& sh, Http& http, Account& a) {
  auto c = chain_account(http, a);
  if (!c.ok()) {
    a.paused_until = sh.now_ms() + 500;
    return;
  }
  if (c->key_on_chain) a.key_on_chain = true;
  rebase(sh, a, c->nonce);
}

void load_thread(Shared& sh, unsigned t) {
  const Config& cfg = *sh.cfg;
  Links links(cfg, t);
  const size_t n = sh.accounts.size();
  const unsigned nt = std::max(1u, cfg.threads);
  std::vector<size_t> mine;
  for (size_t k = t; k < n; k += nt) mine.push_back(k);
  if (mine.empty()) return;
  size_t turn = 0;
  while (!sh.stop_load.load()) {
    // The next account, in turn, with room in its window (or lost
    // transfers to give up).
    std::optional<size_t> pick;
    bool lost = false;
    const uint64_t now = sh.now_ms();
    for (size_t i = 0; i < mine.size(); ++i) {
      Account& a = *sh.accounts[mine[(turn + i) % mine.size()]];
      if (a.paused_until > now) continue;
      lost = stuck(sh, a, now);
      if (lost || a.in_flight.load() < cfg.window) {
        pick = mine[(turn + i) % mine.size()];
        turn = (turn + i + 1) % mine.size();
        break;
      }
    }
    if (!pick) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    Account& a = *sh.accounts[*pick];
    if (lost) {
      give_up_lost(sh, links.to(a.rpc), a);
      continue;
    }
    pace(sh);
    if (sh.stop_load.load()) break;
    auto tx = make_transfer(sh, a, sh.accounts[(*pick + 1) % n]->addr, cfg.amount, a.next_nonce);
    if (!tx.ok()) {
      sh.refuse("signing failed: " + tx.error().message());
      continue;
    }
    Http& http = links.to(a.rpc);
    std::string reason;
    switch (post_tx(sh, http, *tx, a, *pick, true, &reason)) {
      case Posted::accepted: ++a.next_nonce; break;
      case Posted::retry: a.paused_until = sh.now_ms() + 20; break;
      case Posted::unreachable:
      case Posted::refused: resync(sh, http, a); break;
    }
  }
}

// The node's status once it answers: a node that is not up yet (starting,
// or replaying its blocks) is waited for until `until`, with a line at
// once and every 5 s.
Result<json::Value> status_when_up(const Config& cfg, Http& http, Clock::time_point until) {
  const auto began = Clock::now();
  auto next_line = began;
  for (;;) {
    auto st = get_json(http, "/status");
    if (st.ok()) return st;
    const auto now = Clock::now();
    if (now >= until)
      return fail("{} did not answer within {} s: {}", http.base(), cfg.start_wait_ms / 1000,
                  st.error().message());
    if (now >= next_line) {
      std::fprintf(
          cfg.progress, "waiting for %s to answer (%lld s so far): %s\n", http.base().c_str(),
          static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now - began).count()),
          st.error().message().c_str());
      std::fflush(cfg.progress);
      next_line += std::chrono::seconds(5);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

std::string progress_line(Shared& sh, uint64_t last_accepted, uint64_t secs) {
  std::lock_guard lock(sh.mu);
  uint64_t refused = 0;
  for (const auto& [_, c] : sh.refused) refused += c;
  const BlockSeen* last = sh.blocks.empty() ? nullptr : &sh.blocks.back();
  return fmt::format(
      "t={}s submitted {} accepted {} (+{}/s) refused {} included {} given up {} height {} last block {} txs "
      "{} bytes base fee {}",
      sh.now_ms() / 1000, sh.submitted.load(), sh.accepted.load(),
      secs ? (sh.accepted.load() - last_accepted) / secs : 0, refused, sh.included.load(), sh.given_up.load(),
      sh.height.load(), last ? last->txs : 0, last ? last->tx_bytes : 0, sh.base_fee.load());
}

}  // namespace

Result<Summary> run(const Config& cfg) {
  if (cfg.rpcs.empty()) return fail("no node API to talk to");
  if (cfg.window == 0) return fail("the window must be at least 1");
  Shared sh;
  sh.cfg = &cfg;
  QVL_ASSIGN(KeyPair funding_key, load_key_file(cfg.key_path));

  const auto up_by = Clock::now() + std::chrono::milliseconds(cfg.start_wait_ms);
  Http first(cfg.rpcs.front(), cfg.sources.empty() ? "" : cfg.sources.front());
  QVL_ASSIGN(const json::Value status, status_when_up(cfg, first, up_by));
  QVL_ASSIGN(sh.chain, read_chain(status));
  sh.base_fee = std::max<uint64_t>(u64_of(status, "base_fee_per_byte").value_or(1), 1);
  sh.height = u64_of(status, "height").value_or(0);
  for (size_t r = 1; r < cfg.rpcs.size(); ++r) {
    Http other(cfg.rpcs[r]);
    QVL_ASSIGN(const json::Value st, status_when_up(cfg, other, up_by));
    QVL_ASSIGN(const Chain c, read_chain(st));
    if (c.genesis_hash != sh.chain.genesis_hash)
      return fail("{} serves another chain than {}", cfg.rpcs[r], cfg.rpcs[0]);
  }

  Account funder;
  funder.key = std::move(funding_key);
  funder.addr = funder.key.address();
  {
    QVL_ASSIGN(const json::Value acc, get_json(first, "/account/" + funder.addr.to_hex()));
    funder.next_nonce = u64_of(acc, "nonce").value_or(0);
    const json::Value* on = acc.find("key_on_chain");
    funder.key_on_chain = on && on->is_bool() && on->as_bool();
  }

  // Fresh keys, made on the signing threads.
  sh.accounts.resize(cfg.accounts);
  {
    std::vector<std::thread> threads;
    std::atomic<bool> bad{false};
    const unsigned nt = std::max(1u, cfg.threads);
    for (unsigned t = 0; t < nt; ++t)
      threads.emplace_back([&, t] {
        for (size_t k = t; k < cfg.accounts; k += nt) {
          auto key = KeyPair::generate(Alg(Alg::MlDsa44));
          if (!key.ok()) {
            bad = true;
            return;
          }
          auto a = std::make_unique<Account>();
          a->key = std::move(key).value();
          a->addr = a->key.address();
          // Thread t owns accounts t, t + nt, ...: their nodes are taken in
          // turn, so that every thread posts to every node (k % nodes would
          // send all of a thread's accounts to one node whenever the node
          // count divides the thread count, and one node's per-address
          // allowance would cap the thread).
          a->rpc = (k / nt) % cfg.rpcs.size();
          sh.accounts[k] = std::move(a);
        }
      });
    for (auto& th : threads) th.join();
    if (bad) return fail("could not make the accounts' keys (random source)");
  }
  funder.rpc = 0;

  std::thread watcher([&] { watch(sh); });
  struct Join {
    Shared& sh;
    std::thread& th;
    ~Join() {
      sh.stop_watch = true;
      if (th.joinable()) th.join();
    }
  } join_watcher{sh, watcher};

  const uint64_t reserve = sh.base_fee.load() * cfg.fee_multiplier * kReserveBytes;
  QVL_ASSIGN(const std::vector<uint64_t> amounts, funding_amounts(cfg.accounts, cfg.fund_units, reserve));
  std::fprintf(cfg.progress, "funding %zu accounts from %s at base fee %llu\n", cfg.accounts,
               funder.addr.to_hex().c_str(), static_cast<unsigned long long>(sh.base_fee.load()));
  std::fflush(cfg.progress);
  QVL_TRY(fund(sh, funder, amounts));

  // The load.
  Summary s;
  s.base_fee_start = sh.base_fee.load();
  const uint64_t load_start = sh.now_ms();
  const uint64_t height_start = sh.height.load();
  sh.next_slot_ns = load_start * 1'000'000;
  std::fprintf(cfg.progress, "load: %zu accounts, %s, %llu s, %u threads, %zu nodes\n", cfg.accounts,
               cfg.rate ? fmt::format("{} transfers/s", cfg.rate).c_str() : "as fast as the nodes take",
               static_cast<unsigned long long>(cfg.duration_ms / 1000), cfg.threads, cfg.rpcs.size());
  std::fflush(cfg.progress);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < std::max(1u, cfg.threads); ++t)
    workers.emplace_back([&, t] { load_thread(sh, t); });
  uint64_t last_accepted = 0;
  uint64_t next_progress = load_start + cfg.progress_ms;
  while (sh.now_ms() < load_start + cfg.duration_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (cfg.progress_ms && sh.now_ms() >= next_progress) {
      std::fprintf(cfg.progress, "%s\n", progress_line(sh, last_accepted, cfg.progress_ms / 1000).c_str());
      std::fflush(cfg.progress);
      last_accepted = sh.accepted.load();
      next_progress += cfg.progress_ms;
    }
  }
  sh.stop_load = true;
  for (auto& th : workers) th.join();
  const uint64_t load_end = sh.now_ms();
  const uint64_t height_end = sh.height.load();
  std::fprintf(
      cfg.progress, "load ended at height %llu; waiting up to %llu s for accepted transfers to be final\n",
      static_cast<unsigned long long>(height_end), static_cast<unsigned long long>(cfg.settle_ms / 1000));
  std::fflush(cfg.progress);

  // Every accepted transfer final (the given up ones aside), or the
  // settling time is up.
  {
    std::unique_lock lock(sh.mu);
    sh.changed.wait_for(lock, std::chrono::milliseconds(cfg.settle_ms), [&] {
      return std::none_of(sh.pending.begin(), sh.pending.end(),
                          [](const auto& kv) { return kv.second.load && !kv.second.lost; });
    });
  }
  sh.stop_watch = true;
  watcher.join();

  std::lock_guard lock(sh.mu);
  s.load_ms = load_end - load_start;
  s.lost_after_ms = cfg.lost_after_ms;
  s.submitted = sh.submitted.load();
  s.accepted = sh.accepted.load();
  s.included = sh.included.load();
  s.given_up = sh.given_up.load();
  s.lost = static_cast<uint64_t>(
      std::count_if(sh.pending.begin(), sh.pending.end(), [](const auto& kv) { return kv.second.load; }));
  s.refused = sh.refused;
  s.largest_tx = sh.largest_tx.load();
  s.base_fee_end = sh.base_fee.load();
  s.first_height = height_start + 1 + kRampBlocks;
  s.last_height = height_end;
  for (const BlockSeen& b : sh.blocks)
    if (b.height >= s.first_height && b.height <= s.last_height) s.blocks.push_back(b);
  s.fill = fill_summary(s.blocks, kBlockLimit, s.largest_tx);
  s.to_final_ms = spread(sh.to_final_ms);
  if (!sh.watch_error.empty()) return Error("watching the blocks: " + sh.watch_error);
  return s;
}

std::string summary_text(const Summary& s) {
  std::string out;
  const uint64_t secs_ms = std::max<uint64_t>(s.load_ms, 1);
  out += fmt::format("load window: {}.{:03} s\n", s.load_ms / 1000, s.load_ms % 1000);
  out += fmt::format("submitted {}  accepted {} ({} a second)  included {}  lost {}\n", s.submitted,
                     s.accepted, s.accepted * 1000 / secs_ms, s.included, s.lost);
  if (s.given_up > 0)
    out += fmt::format(
        "lost and sent again {}  (accepted, not taken by the chain in {} s: signed again from the account's "
        "nonce on chain)\n",
        s.given_up, s.lost_after_ms / 1000);
  for (const auto& [reason, count] : s.refused) out += fmt::format("refused {:>7}  {}\n", count, reason);
  out +=
      fmt::format("blocks {}..{}: {} blocks, {} full (within {} bytes of {}), bytes min {} mean {} max {}\n",
                  s.first_height, s.last_height, s.fill.blocks, s.fill.full, s.largest_tx, kBlockLimit,
                  s.fill.min_bytes, s.fill.mean_bytes, s.fill.max_bytes);
  out += fmt::format("submission to final: {} transfers, p50 {} ms, p90 {} ms, max {} ms\n",
                     s.to_final_ms.count, s.to_final_ms.p50, s.to_final_ms.p90, s.to_final_ms.max);
  out += fmt::format("base fee per byte: {} at the start, {} at the end\n", s.base_fee_start, s.base_fee_end);
  return out;
}

json::Value summary_json(const Summary& s) {
  auto num = [](uint64_t v) { return json::Value(v); };
  json::Value o = json::Value::object();
  o.add("load_ms", num(s.load_ms));
  o.add("submitted", num(s.submitted));
  o.add("accepted", num(s.accepted));
  o.add("included", num(s.included));
  o.add("lost", num(s.lost));
  o.add("given_up", num(s.given_up));
  json::Value refused = json::Value::object();
  for (const auto& [reason, count] : s.refused) refused.add(reason, num(count));
  o.add("refused", std::move(refused));
  o.add("first_height", num(s.first_height));
  o.add("last_height", num(s.last_height));
  json::Value blocks = json::Value::array();
  for (const BlockSeen& b : s.blocks) {
    json::Value bo = json::Value::object();
    bo.add("height", num(b.height));
    bo.add("txs", num(b.txs));
    bo.add("tx_bytes", num(b.tx_bytes));
    bo.add("time_ms", num(b.time_ms));
    blocks.push(std::move(bo));
  }
  o.add("blocks", std::move(blocks));
  json::Value fill = json::Value::object();
  fill.add("blocks", num(s.fill.blocks));
  fill.add("full", num(s.fill.full));
  fill.add("min_bytes", num(s.fill.min_bytes));
  fill.add("mean_bytes", num(s.fill.mean_bytes));
  fill.add("max_bytes", num(s.fill.max_bytes));
  o.add("fill", std::move(fill));
  json::Value lat = json::Value::object();
  lat.add("count", num(s.to_final_ms.count));
  lat.add("p50", num(s.to_final_ms.p50));
  lat.add("p90", num(s.to_final_ms.p90));
  lat.add("max", num(s.to_final_ms.max));
  o.add("to_final_ms", std::move(lat));
  o.add("largest_tx", num(s.largest_tx));
  o.add("base_fee_start", num(s.base_fee_start));
  o.add("base_fee_end", num(s.base_fee_end));
  return o;
}

}  // namespace qvl::loadgen
