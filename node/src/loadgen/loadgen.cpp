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
  std::atomic<uint32_t> in_flight{0};     // accepted, not yet seen final
  std::atomic<bool> key_on_chain{false};  // final on the node it posts to
  uint64_t key_height = 0;                // the first block holding one of its; the watcher's
};

struct Pending {
  uint64_t submitted_ms = 0;
  size_t account = 0;
  bool load = false;  // part of the measured load, not the funding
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

  std::atomic<uint64_t> submitted{0}, accepted{0}, included{0}, largest_tx{0};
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

enum class Posted { accepted, retry, refused };

// Posts one transaction from account `k` (npos: the funding key), tracking
// it as pending from just before the POST.
Posted post_tx(Shared& sh, Http& http, const types::Tx& tx, size_t k, bool load, std::string* reason) {
  const Hash id = tx.id(sh.chain.genesis_hash);
  const std::string body = types::write_tx(tx);
  const uint64_t size = tx.size();
  uint64_t seen = sh.largest_tx.load();
  while (size > seen && !sh.largest_tx.compare_exchange_weak(seen, size)) {
  }
  {
    std::lock_guard lock(sh.mu);
    sh.pending[id] = Pending{sh.now_ms(), k, load};
  }
  if (load) sh.submitted.fetch_add(1);
  HttpAnswer a = http.post("/tx", body);
  if (a.ok()) {
    if (load) sh.accepted.fetch_add(1);
    return Posted::accepted;
  }
  {
    std::lock_guard lock(sh.mu);
    sh.pending.erase(id);
  }
  *reason = reason_key(a.status, a.body, a.error);
  if (load) sh.refuse(*reason);
  return retry_later(a.status) ? Posted::retry : Posted::refused;
}

// ---- the watcher ----

Status read_block(Shared& sh, Http& http, uint64_t h) {
  const std::string path = fmt::format("/block/{}", h);
  HttpAnswer a = http.get(path);
  for (int i = 0; i < 300 && retry_later(a.status); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    a = http.get(path);
  }
  if (!a.ok()) return fail("GET {} at {}: {}", path, http.base(), reason_key(a.status, a.body, a.error));
  QVL_ASSIGN(const BlockRead got, read_block_answer(a.body, h, sh.chain.genesis_hash));
  const BlockSeen& b = got.seen;
  const std::vector<Hash>& ids = got.ids;
  const uint64_t now = sh.now_ms();
  std::lock_guard lock(sh.mu);
  for (const Hash& id : ids) {
    auto it = sh.pending.find(id);
    if (it == sh.pending.end()) continue;
    if (it->second.account < sh.accounts.size()) {
      Account& a = *sh.accounts[it->second.account];
      if (a.key_height == 0 && !a.key_on_chain.load()) {
        a.key_height = h;
        sh.awaiting_key.push_back(it->second.account);
      }
      if (a.in_flight.load() > 0) a.in_flight.fetch_sub(1);
    }
    if (it->second.load) {
      sh.included.fetch_add(1);
      sh.to_final_ms.push_back(now - it->second.submitted_ms);
    }
    sh.pending.erase(it);
  }
  sh.blocks.push_back(b);
  sh.block_seen_ms.push_back(now);
  sh.height = h;
  sh.changed.notify_all();
  return {};
}

// The key of an account may be left out once the node it posts to holds a
// final transaction of it. The watcher reads blocks from the first node
// only, and the others may finalise a block a little later: a transfer
// without its key sent before then would be refused. So each account waits
// until its own node reports the height; the other nodes are asked only
// while some account waits.
void release_keys(Shared& sh, std::vector<std::unique_ptr<Http>>& nodes, uint64_t first_height) {
  std::vector<size_t> waiting;
  {
    std::lock_guard lock(sh.mu);
    waiting.swap(sh.awaiting_key);
  }
  if (waiting.empty()) return;
  // Only this thread writes an account's key height and reads the list.
  auto node_of = [&](size_t k) { return sh.accounts[k]->rpc < nodes.size() ? sh.accounts[k]->rpc : 0; };
  std::vector<std::optional<uint64_t>> height(nodes.size());
  height[0] = first_height;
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
  // addresses spend their request allowance on submissions.
  std::vector<std::unique_ptr<Http>> nodes;
  for (const std::string& rpc : sh.cfg->rpcs) nodes.push_back(std::make_unique<Http>(rpc));
  Http& http = *nodes.front();
  uint64_t done = sh.height.load();
  while (!sh.stop_watch.load()) {
    release_keys(sh, nodes, done);
    auto status = get_json(http, "/status");
    if (status.ok()) {
      if (auto fee = u64_of(*status, "base_fee_per_byte")) sh.base_fee = std::max<uint64_t>(*fee, 1);
      const uint64_t top = u64_of(*status, "height").value_or(done);
      while (done < top && !sh.stop_watch.load()) {
        if (Status r = read_block(sh, http, done + 1); !r.ok()) {
          std::lock_guard lock(sh.mu);
          sh.watch_error = r.error().message();
          break;
        }
        ++done;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(sh.cfg->poll_ms));
  }
}

// Waits until none of `ids` is pending any more; false after `timeout_ms`.
bool wait_final(Shared& sh, const std::vector<Hash>& ids, uint64_t timeout_ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock lock(sh.mu);
  return sh.changed.wait_until(lock, until, [&] {
    return std::none_of(ids.begin(), ids.end(), [&](const Hash& id) { return sh.pending.contains(id); });
  });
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

// Posts one funder's transfers in nonce order; the ids posted.
Result<std::vector<Hash>> fund_from(Shared& sh, Links& links, const FundJob& job, Account& payer,
                                    const std::vector<uint64_t>& amounts, size_t payer_index) {
  std::vector<Hash> ids;
  for (size_t child : job.to) {
    for (int attempt = 0;; ++attempt) {
      QVL_ASSIGN(types::Tx tx,
                 make_transfer(sh, payer, sh.accounts[child]->addr, amounts[child], payer.next_nonce));
      std::string reason;
      const Posted p = post_tx(sh, links.to(payer.rpc), tx, payer_index, false, &reason);
      if (p == Posted::accepted) {
        ids.push_back(tx.id(sh.chain.genesis_hash));
        ++payer.next_nonce;
        break;
      }
      if (p == Posted::refused || attempt > 600)
        return fail("funding account {} was refused: {}", child, reason);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  return ids;
}

Status fund(Shared& sh, Account& funder, const std::vector<uint64_t>& amounts) {
  const Config& cfg = *sh.cfg;
  const size_t n = sh.accounts.size();
  size_t top = 0;
  for (size_t k = 0; k < n; ++k) top = std::max(top, level_of(k));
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
    std::vector<Hash> ids;
    std::string error;
    std::mutex mu;
    std::vector<std::thread> threads;
    const unsigned nt = std::max(1u, cfg.threads);
    for (unsigned t = 0; t < nt; ++t) {
      threads.emplace_back([&, t] {
        Links links(cfg, t);
        for (size_t j = t; j < jobs.size(); j += nt) {
          Account& payer = jobs[j].funder ? *sh.accounts[*jobs[j].funder] : funder;
          const size_t payer_index = jobs[j].funder ? *jobs[j].funder : n;
          auto got = fund_from(sh, links, jobs[j], payer, amounts, payer_index);
          std::lock_guard lock(mu);
          if (!got.ok()) {
            if (error.empty()) error = got.error().message();
            return;
          }
          ids.insert(ids.end(), got->begin(), got->end());
        }
      });
    }
    for (auto& th : threads) th.join();
    if (!error.empty()) return Error(error);
    if (!wait_final(sh, ids, cfg.funding_timeout_ms))
      return fail("the funding transfers of level {} were not final within {} ms", level,
                  cfg.funding_timeout_ms);
    // The next level's payers talk to every node: each must have applied
    // the block that paid them before they spend.
    QVL_TRY(wait_every_node(sh, sh.height.load(), cfg.funding_timeout_ms));
    std::fprintf(cfg.progress, "funded level %zu: %zu transfers final at height %llu\n", level, ids.size(),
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
  auto v = get_json(http, "/account/" + a.addr.to_hex());
  // Give the node a block's time to settle whatever caused the refusal.
  a.paused_until = sh.now_ms() + 500;
  if (!v.ok()) return;
  const uint64_t chain_nonce = u64_of(*v, "nonce").value_or(a.next_nonce);
  const json::Value* on = v->find("key_on_chain");
  if (on && on->is_bool() && on->as_bool()) a.key_on_chain = true;
  // The accepted, unfinalised transfers of the account sit in the pool
  // right after the chain's nonce; continue after them when they account
  // for the whole gap, else start again from the chain's nonce.
  const uint64_t flying = a.in_flight.load();
  if (chain_nonce + flying == a.next_nonce) return;
  a.next_nonce = chain_nonce;
  a.in_flight = 0;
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
    // The next account, in turn, with room in its window.
    std::optional<size_t> pick;
    const uint64_t now = sh.now_ms();
    for (size_t i = 0; i < mine.size(); ++i) {
      Account& a = *sh.accounts[mine[(turn + i) % mine.size()]];
      if (a.in_flight.load() < cfg.window && a.paused_until <= now) {
        pick = mine[(turn + i) % mine.size()];
        turn = (turn + i + 1) % mine.size();
        break;
      }
    }
    if (!pick) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    pace(sh);
    if (sh.stop_load.load()) break;
    Account& a = *sh.accounts[*pick];
    auto tx = make_transfer(sh, a, sh.accounts[(*pick + 1) % n]->addr, cfg.amount, a.next_nonce);
    if (!tx.ok()) {
      sh.refuse("signing failed: " + tx.error().message());
      continue;
    }
    // Counted in flight before the POST, so the watcher never sees it
    // final first.
    a.in_flight.fetch_add(1);
    Http& http = links.to(a.rpc);
    std::string reason;
    switch (post_tx(sh, http, *tx, *pick, true, &reason)) {
      case Posted::accepted: ++a.next_nonce; break;
      case Posted::retry:
        a.in_flight.fetch_sub(1);
        a.paused_until = sh.now_ms() + 20;
        break;
      case Posted::refused:
        a.in_flight.fetch_sub(1);
        resync(sh, http, a);
        break;
    }
  }
}

std::string progress_line(Shared& sh, uint64_t last_accepted, uint64_t secs) {
  std::lock_guard lock(sh.mu);
  uint64_t refused = 0;
  for (const auto& [_, c] : sh.refused) refused += c;
  const BlockSeen* last = sh.blocks.empty() ? nullptr : &sh.blocks.back();
  return fmt::format(
      "t={}s submitted {} accepted {} (+{}/s) refused {} included {} height {} last block {} txs {} bytes "
      "base fee {}",
      sh.now_ms() / 1000, sh.submitted.load(), sh.accepted.load(),
      secs ? (sh.accepted.load() - last_accepted) / secs : 0, refused, sh.included.load(), sh.height.load(),
      last ? last->txs : 0, last ? last->tx_bytes : 0, sh.base_fee.load());
}

}  // namespace

Result<Summary> run(const Config& cfg) {
  if (cfg.rpcs.empty()) return fail("no node API to talk to");
  if (cfg.window == 0) return fail("the window must be at least 1");
  Shared sh;
  sh.cfg = &cfg;
  QVL_ASSIGN(KeyPair funding_key, load_key_file(cfg.key_path));

  Http first(cfg.rpcs.front(), cfg.sources.empty() ? "" : cfg.sources.front());
  QVL_ASSIGN(const json::Value status, get_json(first, "/status"));
  QVL_ASSIGN(sh.chain, read_chain(status));
  sh.base_fee = std::max<uint64_t>(u64_of(status, "base_fee_per_byte").value_or(1), 1);
  sh.height = u64_of(status, "height").value_or(0);
  for (size_t r = 1; r < cfg.rpcs.size(); ++r) {
    Http other(cfg.rpcs[r]);
    QVL_ASSIGN(const json::Value st, get_json(other, "/status"));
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

  // Every accepted transfer final, or the settling time is up.
  {
    std::unique_lock lock(sh.mu);
    sh.changed.wait_for(lock, std::chrono::milliseconds(cfg.settle_ms), [&] {
      return std::none_of(sh.pending.begin(), sh.pending.end(),
                          [](const auto& kv) { return kv.second.load; });
    });
  }
  sh.stop_watch = true;
  watcher.join();

  std::lock_guard lock(sh.mu);
  s.load_ms = load_end - load_start;
  s.submitted = sh.submitted.load();
  s.accepted = sh.accepted.load();
  s.included = sh.included.load();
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
