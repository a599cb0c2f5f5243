#include "mempool/mempool.h"

#include <algorithm>
#include <cstring>
#include <variant>

#include "admission/checks.h"
#include "exec/check_tx.h"
#include "util/checked.h"
#include "util/fault.h"

namespace qvl::mempool {

namespace {

// What a transaction moves out of its sender's own balance.
uint64_t moved_amount(const types::TxKind& kind) {
  return std::visit(
      [](const auto& k) -> uint64_t {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, types::Transfer> || std::is_same_v<K, types::Bond> ||
                      std::is_same_v<K, types::Delegate> || std::is_same_v<K, types::HtlcLock>)
          return k.amount;
        else
          return 0;
      },
      kind);
}

uint64_t spendable(const State& state, const Address& a, uint64_t now_ms) {
  const types::Account* acct = state.content.accounts.find(a);
  return acct ? acct->spendable(now_ms) : 0;
}

u128 add(u128 a, u128 b) { return must_add(a, b); }

u128 sub_saturating(u128 a, u128 b) { return a > b ? a - b : 0; }

uint64_t add_saturating(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

u128 tip_rate(uint64_t tip, uint64_t size) { return u128{tip} * 1'000'000 / (size == 0 ? 1 : size); }

size_t Mempool::HashOfAddress::operator()(const Address& a) const noexcept {
  // Bytes 1..32 of an address are a SHA3 output; the pool's hash of hashes
  // keys and mixes them.
  Hash h{};
  std::memcpy(h.data(), a.bytes.data() + 1, h.size());
  return admission::HashOfHash{}(h) ^ a.bytes[0];
}

void Mempool::charge(Committed& committed, const Entry& e) {
  if (e.cost != 0) {
    u128& c = committed[e.payer()];
    c = add(c, e.cost);
  }
  if (e.amount != 0) {
    u128& c = committed[e.sender()];
    c = add(c, e.amount);
  }
}

void Mempool::discharge(Committed& committed, const Entry& e) {
  if (e.cost != 0) {
    auto it = committed.find(e.payer());
    if (it != committed.end()) it->second = sub_saturating(it->second, e.cost);
  }
  if (e.amount != 0) {
    auto it = committed.find(e.sender());
    if (it != committed.end()) it->second = sub_saturating(it->second, e.amount);
  }
}

Status Mempool::funds(const State& state, const Committed& committed, const Entry& e, uint64_t now_ms) {
  const auto total = [&](const Address& a) -> u128 {
    auto it = committed.find(a);
    return it == committed.end() ? 0 : it->second;
  };
  const types::Tx& tx = e.tx->tx;
  if (tx.sponsor && *tx.sponsor != tx.from) {
    if (add(total(*tx.sponsor), e.cost) > spendable(state, *tx.sponsor, now_ms))
      return Error("sponsor balance does not cover the fees it has already agreed to");
    if (add(total(tx.from), e.amount) > spendable(state, tx.from, now_ms))
      return Error("balance does not cover this and the transactions already queued");
    return {};
  }
  const u128 need = add(add(total(tx.from), e.cost), e.amount);
  const u128 have = u128{spendable(state, tx.from, now_ms)} + exec::htlc_credit(state, tx);
  if (need > have) return Error("balance does not cover this and the transactions already queued");
  return {};
}

void Mempool::Queue::add(const Entry& e) {
  oldest_arrival = std::min(oldest_arrival, e.arrival_ms);
  oldest_height = std::min(oldest_height, e.height);
  if (e.sponsored) {
    sponsored = true;
  } else {
    const u128 t = e.cost > kU128Max - e.amount ? kU128Max : e.cost + e.amount;
    takes = takes > kU128Max - t ? kU128Max : takes + t;
  }
}

void Mempool::Queue::summarize() {
  oldest_arrival = UINT64_MAX;
  oldest_height = UINT64_MAX;
  takes = 0;
  sponsored = false;
  for (const Entry& e : entries) add(e);
}

void Mempool::add_tail(const Address& sender, const std::vector<Entry>& q) {
  if (!q.empty()) tails_.emplace(q.back().tip_rate, sender);
}

void Mempool::drop_tail(const Address& sender, const std::vector<Entry>& q) {
  if (!q.empty()) tails_.erase({q.back().tip_rate, sender});
}

void Mempool::evict(Queues::iterator q) {
  std::vector<Entry>& entries = q->second.entries;
  drop_tail(q->first, entries);
  const Entry& victim = entries.back();
  by_hash_.erase(victim.hash());
  bytes_ -= victim.size();
  discharge(committed_, victim);
  entries.pop_back();
  if (entries.empty()) {
    queues_.erase(q);
  } else {
    q->second.summarize();
    add_tail(q->first, entries);
  }
}

Result<Hash> Mempool::admit(const State& state, types::Tx tx, uint64_t now_ms) {
  return admit(state, admission::make_verified(std::move(tx), state.genesis_hash), now_ms);
}

Result<Hash> Mempool::admit(const State& state, const TxRef& ref, uint64_t now_ms) {
  const types::Tx& tx = ref->tx;
  // 1-4. Identity and envelope.
  if (by_hash_.contains(ref->hash)) return Error("already in mempool");
  if (tx.version != 1) return fail("transaction version {} is not accepted", tx.version);
  if (ref->size > exec::kMaxTxSize)
    return fail("transaction too large: {} bytes (limit {})", ref->size, exec::kMaxTxSize);
  if (tx.chain_id != state.chain_id) return Error("wrong chain id");

  // 5-6. The next nonce after the account's and the queue's.
  const types::Account* acct = state.content.accounts.find(tx.from);
  const uint64_t account_nonce = acct ? acct->nonce : 0;
  auto q = queues_.find(tx.from);
  const uint64_t queued = q == queues_.end() ? 0 : q->second.entries.size();
  const uint64_t expected = must_add(account_nonce, queued);
  if (tx.nonce != expected)
    return fail("nonce {} not accepted: the next nonce for this account is {} ({} queued)", tx.nonce,
                expected, queued);
  if (queued >= kMaxQueued) return fail("this account already has {} transactions waiting", kMaxQueued);

  // 7. Fee rate.
  const uint64_t base_fee = state.content.base_fee;
  if (tx.max_fee_per_byte < base_fee)
    return fail("max_fee_per_byte {} is below the base fee {}", tx.max_fee_per_byte, base_fee);

  // 8. Funds over the whole queue.
  Entry e;
  e.tx = ref;
  e.cost = u128{base_fee} * ref->size + tx.tip + exec::surcharge(state, tx);
  e.amount = moved_amount(tx.kind);
  e.arrival_ms = now_ms;
  e.height = state.height;
  e.tip_rate = tip_rate(tx.tip, ref->size);
  e.nonce_ = tx.nonce;
  e.size_ = ref->size;
  e.sponsored = tx.sponsor && *tx.sponsor != tx.from;
  e.htlc_settles =
      std::holds_alternative<types::HtlcClaim>(tx.kind) || std::holds_alternative<types::HtlcRefund>(tx.kind);
  QVL_TRY(funds(state, committed_, e, now_ms));

  // 9. Validity: the full check for the next transaction in line, the
  // signatures alone for a follower the state cannot check yet. Screened
  // transactions whose keys are unchanged skip the verifications only.
  const bool trusted = admission::same_keys(*ref, state);
  if (tx.nonce == account_nonce) {
    QVL_TRY(
        exec::check_tx(state, tx, now_ms, trusted ? exec::Signatures::trusted : exec::Signatures::verify));
  } else {
    auto sigs = admission::check_signatures(state, tx, trusted);
    if (!sigs.ok()) return sigs.error().error;
  }
  // Verified here: stamped with the keys of `state`, which the verification
  // used, so that a block check need not verify it again.
  if (!trusted) e.tx = admission::with_stamp(*ref, state);

  // 11. Room: push out cheaper tails of other senders while full.
  const auto full = [&] {
    return by_hash_.size() >= limits_.max_txs || bytes_ + ref->size > limits_.max_bytes;
  };
  while (full()) {
    auto victim = tails_.begin();
    if (victim != tails_.end() && victim->second == tx.from) ++victim;
    if (victim == tails_.end() || victim->first >= e.tip_rate)
      return Error("mempool full: a higher tip is needed to replace what is waiting");
    evict(queues_.find(victim->second));
  }

  // 12. Insert. The queue may have been looked up before evictions; they
  // never touch this sender's queue, but look it up again for clarity.
  q = queues_.find(tx.from);
  if (q == queues_.end()) q = queues_.emplace(tx.from, Queue{}).first;
  charge(committed_, e);
  bytes_ += ref->size;
  by_hash_.emplace(ref->hash, std::make_pair(tx.from, tx.nonce));
  std::vector<Entry>& entries = q->second.entries;
  drop_tail(tx.from, entries);
  entries.push_back(std::move(e));
  q->second.add(entries.back());
  add_tail(tx.from, entries);
  return ref->hash;
}

std::vector<TxRef> Mempool::candidates(uint64_t max_bytes) const {
  std::vector<TxRef> out;
  out.reserve(by_hash_.size());
  std::vector<const std::vector<Entry>*> senders;
  senders.reserve(queues_.size());
  for (const auto& [addr, q] : queues_) senders.push_back(&q.entries);
  std::vector<uint32_t> next(senders.size(), 0);
  uint64_t taken = 0;

  // Phase 1: oldest arrival first (ties: lower sender), up to 100,000 bytes.
  struct Old {
    uint64_t arrival;
    uint32_t sender;
    bool operator>(const Old& o) const {
      return arrival != o.arrival ? arrival > o.arrival : sender > o.sender;
    }
  };
  std::vector<Old> old;
  old.reserve(senders.size());
  for (uint32_t s = 0; s < senders.size(); ++s) old.push_back({(*senders[s])[0].arrival_ms, s});
  const auto old_cmp = std::greater<Old>{};
  std::make_heap(old.begin(), old.end(), old_cmp);
  while (!old.empty()) {
    const uint32_t s = old.front().sender;
    const Entry& head = (*senders[s])[next[s]];
    if (taken + head.size() > kPhaseOneBytes) break;
    if (taken + head.size() > max_bytes) return out;
    std::pop_heap(old.begin(), old.end(), old_cmp);
    old.pop_back();
    out.push_back(head.tx);
    taken += head.size();
    if (++next[s] < senders[s]->size()) {
      old.push_back({(*senders[s])[next[s]].arrival_ms, s});
      std::push_heap(old.begin(), old.end(), old_cmp);
    }
  }

  // Phase 2: by tip rate, then earlier arrival, then lower sender.
  struct Tip {
    u128 rate;
    uint64_t arrival;
    uint32_t sender;
    // "less" for a max-heap: a is below b when b goes first.
    bool operator<(const Tip& o) const {
      if (rate != o.rate) return rate < o.rate;
      if (arrival != o.arrival) return arrival > o.arrival;
      return sender > o.sender;
    }
  };
  std::vector<Tip> tips;
  tips.reserve(senders.size());
  for (uint32_t s = 0; s < senders.size(); ++s)
    if (next[s] < senders[s]->size()) {
      const Entry& h = (*senders[s])[next[s]];
      tips.push_back({h.tip_rate, h.arrival_ms, s});
    }
  std::make_heap(tips.begin(), tips.end());
  while (!tips.empty()) {
    const uint32_t s = tips.front().sender;
    const Entry& head = (*senders[s])[next[s]];
    if (taken + head.size() > max_bytes) return out;
    std::pop_heap(tips.begin(), tips.end());
    tips.pop_back();
    out.push_back(head.tx);
    taken += head.size();
    if (++next[s] < senders[s]->size()) {
      const Entry& h = (*senders[s])[next[s]];
      tips.push_back({h.tip_rate, h.arrival_ms, s});
      std::push_heap(tips.begin(), tips.end());
    }
  }
  return out;
}

bool Mempool::funds_hold(const State& state, const Committed& committed, const Entry& e, uint64_t now_ms,
                         uint64_t sender_spendable, u128 sender_total) {
  if (e.sponsored) {
    const Address& sponsor = *e.tx->tx.sponsor;
    auto it = committed.find(sponsor);
    const u128 agreed = it == committed.end() ? 0 : it->second;
    if (add(agreed, e.cost) > spendable(state, sponsor, now_ms)) return false;
    return add(sender_total, e.amount) <= sender_spendable;
  }
  const u128 need = add(add(sender_total, e.cost), e.amount);
  u128 have = sender_spendable;
  if (e.htlc_settles) have += exec::htlc_credit(state, e.tx->tx);
  return need <= have;
}

void Mempool::prune(const State& state, uint64_t now_ms) {
  // The committed totals are summed afresh from the kept entries, in the
  // map's own nodes: every total starts at 0 (the same as absent), and the
  // addresses left at 0 are removed at the end.
  for (auto& [a, total] : committed_) total = 0;
  // The senders go a group at a time: their accounts and their totals are
  // looked up side by side and their first entries prefetched, so that the
  // cache misses of a group overlap (the queues, the totals and the
  // accounts are far larger than the caches). A total's node stays where it
  // is when the table rehashes, so its address holds through the group.
  // The next group's queues are reached one step per queue pruned, so that
  // walking the tree of queues overlaps with the pruning too (a queue
  // erased meanwhile is always one of the current group).
  constexpr size_t kGroup = 32;
  Queues::iterator groups[2][kGroup];
  const Address* keys[kGroup];
  const types::Account* accts[kGroup];
  u128* totals[kGroup];
  auto next = queues_.begin();
  size_t n = 0;
  for (; n < kGroup && next != queues_.end(); ++n, ++next) groups[0][n] = next;
  for (int cur = 0; n > 0; cur ^= 1) {
    Queues::iterator* group = groups[cur];
    Queues::iterator* after = groups[cur ^ 1];
    for (size_t g = 0; g < n; ++g) keys[g] = &group[g]->first;
    state.content.accounts.entries().find_each(keys, n, accts);
    for (size_t g = 0; g < n; ++g) {
      if (accts[g] != nullptr) __builtin_prefetch(accts[g]);
      __builtin_prefetch(group[g]->second.entries.data());
    }
    for (size_t g = 0; g < n; ++g) totals[g] = &committed_.try_emplace(*keys[g], 0).first->second;
    size_t m = 0;
    for (size_t g = 0; g < n; ++g) {
      if (next != queues_.end()) after[m++] = next++;
      prune_queue(state, now_ms, group[g], accts[g], *totals[g]);
    }
    for (; m < kGroup && next != queues_.end(); ++m, ++next) after[m] = next;
    n = m;
  }
  std::erase_if(committed_, [](const auto& kv) { return kv.second == 0; });
}

void Mempool::prune_queue(const State& state, uint64_t now_ms, Queues::iterator q, const types::Account* acct,
                          u128& own_total) {
  const Address& sender = q->first;
  Queue& queue = q->second;
  std::vector<Entry>& entries = queue.entries;
  const uint64_t start = acct ? acct->nonce : 0;
  const uint64_t own_spendable = acct ? acct->spendable(now_ms) : 0;
  Committed& fresh = committed_;

  // Most queues pass whole, and their summary shows it without a walk: the
  // first nonce is the account's (nothing included, so no new check), no
  // entry has reached either age limit, and with no sponsor involved the
  // whole queue's takes, on top of what other senders' sponsored entries
  // already charged this sender, fit its spendable balance. Each entry's
  // funds rule then holds (its sum is a part of that total), so the walk
  // below would keep every entry and charge exactly these takes.
  if (!queue.sponsored && entries.front().nonce() == start &&
      add_saturating(queue.oldest_arrival, kMaxAgeMs) > now_ms &&
      add_saturating(queue.oldest_height, kMaxAgeBlocks) > state.height) {
    if (own_total <= own_spendable && queue.takes <= own_spendable - own_total) {
      own_total += queue.takes;
      return;
    }
  }

  // The walk, entry by entry. A sender's own total is kept in a local
  // (only sponsored entries touch other addresses) and written back once.
  const bool advanced = entries.front().nonce() < start;
  u128 own = own_total;
  uint64_t expected = start;
  size_t first_kept = 0;  // entries below start are dropped from the front
  size_t kept_end = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (e.nonce() < start) {
      first_kept = i + 1;
      kept_end = i + 1;
      continue;
    }
    if (add_saturating(e.arrival_ms, kMaxAgeMs) <= now_ms) break;
    if (e.nonce() != expected) break;
    if (add_saturating(e.height, kMaxAgeBlocks) <= state.height) break;
    if (e.nonce() == start && advanced) {
      const bool trusted = admission::same_keys(*e.tx, state);
      if (!exec::check_tx(state, e.tx->tx, now_ms,
                          trusted ? exec::Signatures::trusted : exec::Signatures::verify)
               .ok())
        break;
    }
    if (!funds_hold(state, fresh, e, now_ms, own_spendable, own)) break;
    if (e.sponsored) {
      if (e.cost != 0) {
        u128& c = fresh[*e.tx->tx.sponsor];
        c = add(c, e.cost);
      }
      own = add(own, e.amount);
    } else {
      own = add(add(own, e.cost), e.amount);
    }
    ++expected;
    kept_end = i + 1;
  }
  own_total = own;
  if (first_kept == 0 && kept_end == entries.size()) return;  // unchanged
  drop_tail(sender, entries);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i >= first_kept && i < kept_end) continue;
    by_hash_.erase(entries[i].hash());
    bytes_ -= entries[i].size();
  }
  entries.erase(entries.begin() + static_cast<ptrdiff_t>(kept_end), entries.end());
  entries.erase(entries.begin(), entries.begin() + static_cast<ptrdiff_t>(first_kept));
  if (entries.empty()) {
    queues_.erase(q);
  } else {
    queue.summarize();
    add_tail(sender, entries);
  }
}

const admission::VerifiedTx* Mempool::pooled(const types::Tx& tx) const {
  auto q = queues_.find(tx.from);
  if (q == queues_.end() || q->second.entries.empty()) return nullptr;
  const std::vector<Entry>& entries = q->second.entries;
  const uint64_t first = entries.front().nonce();
  if (tx.nonce < first || tx.nonce - first >= entries.size()) return nullptr;
  const Entry& e = entries[tx.nonce - first];
  return e.tx->tx == tx ? e.tx.get() : nullptr;
}

bool Mempool::signatures_verified(const State& s, const types::Tx& tx) const {
  // Compared field by field: equal fields are equal signed bytes and
  // signatures under any one genesis (the same witness hash, without
  // hashing), and the stamp names the genesis.
  const admission::VerifiedTx* v = pooled(tx);
  return v && admission::same_keys(*v, s);
}

const Entry* Mempool::find(const Hash& h) const {
  auto it = by_hash_.find(h);
  if (it == by_hash_.end()) return nullptr;
  const auto& q = queues_.at(it->second.first).entries;
  return &q[it->second.second - q.front().nonce()];
}

u128 Mempool::committed(const Address& a) const {
  auto it = committed_.find(a);
  return it == committed_.end() ? 0 : it->second;
}

const std::vector<Entry>* Mempool::queue(const Address& sender) const {
  auto it = queues_.find(sender);
  return it == queues_.end() ? nullptr : &it->second.entries;
}

std::vector<Address> Mempool::senders() const {
  std::vector<Address> out;
  out.reserve(queues_.size());
  for (const auto& [a, q] : queues_) out.push_back(a);
  return out;
}

Status Mempool::check_invariants() const {
  size_t count = 0;
  uint64_t bytes = 0;
  Committed expect;
  Tails tails;
  for (const auto& [sender, queue] : queues_) {
    const std::vector<Entry>& q = queue.entries;
    if (q.empty()) return fail("an empty queue is kept");
    Queue summary{q};
    summary.summarize();
    if (!(summary == queue)) return fail("a queue's summary disagrees with its entries");
    if (q.size() > kMaxQueued) return fail("a queue holds {} transactions", q.size());
    for (size_t i = 0; i < q.size(); ++i) {
      const Entry& e = q[i];
      if (e.sender() != sender) return Error("an entry is queued under another sender");
      if (e.nonce() != q.front().nonce() + i) return Error("a queue's nonces are not consecutive");
      auto it = by_hash_.find(e.hash());
      if (it == by_hash_.end() || it->second.first != sender || it->second.second != e.nonce())
        return Error("an entry has no matching by_hash record");
      bytes += e.size();
      charge(expect, e);
      ++count;
    }
    tails.emplace(q.back().tip_rate, sender);
  }
  if (count != by_hash_.size())
    return fail("by_hash holds {} records for {} entries", by_hash_.size(), count);
  if (bytes != bytes_) return fail("bytes is {} but the entries sum to {}", bytes_, bytes);
  for (const auto& [a, v] : committed_) {
    auto it = expect.find(a);
    if ((it == expect.end() ? u128{0} : it->second) != v)
      return Error("committed disagrees with the entries");
  }
  for (const auto& [a, v] : expect)
    if (committed(a) != v) return Error("committed misses an address");
  if (tails != tails_) return Error("the tail index disagrees with the queues");
  if (count > limits_.max_txs || bytes > limits_.max_bytes) return Error("the pool exceeds its limits");
  return {};
}

}  // namespace qvl::mempool
