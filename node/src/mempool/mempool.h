// Mempool: the transactions this node accepted that are not yet in a final
// block, queued per sender in nonce order.
//
// Each sender's queue holds consecutive nonces continuing the account's
// on-chain nonce (at most 16), so that every queued transaction can run
// after the ones before it. Admission checks a newcomer against the state
// and against everything already queued for its sender and fee payer; when
// the pool is full a newcomer may push out the cheapest tail (by tip per
// byte) of another sender. candidates() lists the pool in proposal order;
// prune() re-validates everything against the state after a final block.
//
// Transactions are held as shared, immutable VerifiedTx (admission/
// verified_tx.h): hash and size are never recomputed, and candidates hand
// out references, not copies.
//
// Thread safety: none. The pool has one owner, the consensus loop; it
// takes no lock. What candidates() returns may be used on any thread.
//
// Faults: an arithmetic overflow in the funds sums raises InternalFault
// (the caller turns it into a refusal).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "admission/rejected.h"
#include "admission/verified_tx.h"
#include "crypto/address.h"
#include "exec/tx_sigs.h"
#include "state/state.h"
#include "types/tx.h"
#include "util/result.h"
#include "util/u128.h"

namespace qvl::mempool {

using admission::TxRef;

struct Limits {
  uint64_t max_txs = 10'000;
  uint64_t max_bytes = 33'554'432;  // 32 MiB
};

inline constexpr uint64_t kMaxQueued = 16;           // per sender
inline constexpr uint64_t kPhaseOneBytes = 100'000;  // oldest first, up to this
inline constexpr uint64_t kMaxAgeMs = 1'800'000;     // 30 minutes
inline constexpr uint64_t kMaxAgeBlocks = 900;

// One pooled transaction. Nonce, size and the two flags are copied out of
// the transaction so that pruning and candidate selection read the entry
// alone, without touching the transaction.
struct Entry {
  TxRef tx;
  u128 cost = 0;      // what the payer pays: base_fee x size + tip + surcharge, at admission
  u128 amount = 0;    // what it moves out of the sender (transfer, bond, delegate, htlc_lock)
  u128 tip_rate = 0;  // tip x 1,000,000 / size
  uint64_t arrival_ms = 0;
  uint64_t height = 0;  // the state's height at admission
  uint64_t nonce_ = 0;
  uint64_t size_ = 0;
  bool sponsored = false;     // names a sponsor (other than the sender)
  bool htlc_settles = false;  // an htlc_claim or htlc_refund (may credit the sender)

  const Hash& hash() const { return tx->hash; }
  uint64_t size() const { return size_; }
  uint64_t nonce() const { return nonce_; }
  const Address& sender() const { return tx->tx.from; }
  const Address& payer() const { return tx->payer(); }
};

// tip x 1,000,000 / size, a size of 0 counting as 1.
u128 tip_rate(uint64_t tip, uint64_t size);

class Mempool {
 public:
  Mempool() = default;
  explicit Mempool(Limits limits) : limits_(limits) {}

  // Admits a transaction against the current state at `now_ms`; on success
  // its witness hash. A refusal leaves the pool unchanged except for
  // evictions already made by a "mempool full" refusal (each of a strictly
  // cheaper transaction). The signatures are verified unless `tx` carries a
  // stamp of the keys `state` holds for it (admission::screen).
  Result<Hash> admit(const State& state, const TxRef& tx, uint64_t now_ms);
  // The same for a bare transaction (its hash and size computed here).
  Result<Hash> admit(const State& state, types::Tx tx, uint64_t now_ms);

  // Every pooled transaction in proposal order: oldest arrivals first up
  // to 100,000 bytes, then by tip rate (then earlier arrival, then lower
  // sender address); each sender's nonce order is kept. With `max_bytes`
  // the list ends before the first transaction that would take its total
  // size past it (a prefix of the full order).
  std::vector<TxRef> candidates(uint64_t max_bytes = UINT64_MAX) const;

  // After a final block: drops what was included, what expired (30 minutes
  // after arrival, 900 blocks after admission) and what no longer passes,
  // each with the rest of its sender's queue; rebuilds every index.
  void prune(const State& state, uint64_t now_ms);

  size_t size() const { return by_hash_.size(); }
  uint64_t bytes() const { return bytes_; }
  bool empty() const { return by_hash_.empty(); }
  bool contains(const Hash& h) const { return by_hash_.contains(h); }
  // The pooled entry with this witness hash, or nullptr.
  const Entry* find(const Hash& h) const;
  // Whether the pool holds this very transaction (every field equal, the
  // signatures too) with a stamp of exactly the keys and genesis `s` gives
  // it: both its signatures were verified under them. An entry that the
  // pool verified itself is stamped at admission too.
  bool signatures_verified(const State& s, const types::Tx& tx) const;
  // The pooled copy of `tx` (every field equal, the signatures too), or
  // null: found by sender and nonce, then compared.
  const admission::VerifiedTx* pooled(const types::Tx& tx) const;
  // What the pooled transactions will take from `a` (0 when nothing).
  u128 committed(const Address& a) const;
  // The queue of one sender, lowest nonce first (empty without one).
  const std::vector<Entry>* queue(const Address& sender) const;
  // The senders with a queue, ascending.
  std::vector<Address> senders() const;
  const Limits& limits() const { return limits_; }

  // Checks the invariants between the indexes (by_hash, bytes, committed,
  // the tails, consecutive nonces, the limits); a description of the first
  // broken one. For tests and debugging: touches every entry.
  Status check_invariants() const;

 private:
  struct HashOfAddress {
    size_t operator()(const Address& a) const noexcept;
  };
  using Committed = std::unordered_map<Address, u128, HashOfAddress>;
  // One sender's queue, with what pruning needs to know of it without
  // reading its entries; every change to `entries` is followed by add()
  // or summarize().
  struct Queue {
    std::vector<Entry> entries;
    uint64_t oldest_arrival = UINT64_MAX;  // the least arrival_ms
    uint64_t oldest_height = UINT64_MAX;   // the least admission height
    u128 takes = 0;                        // cost + amount of every entry, saturating
    bool sponsored = false;                // some entry names a sponsor

    void add(const Entry& e);  // after entries.push_back(e)
    void summarize();          // after entries were removed
    bool operator==(const Queue& o) const {
      return oldest_arrival == o.oldest_arrival && oldest_height == o.oldest_height && takes == o.takes &&
             sponsored == o.sponsored;
    }
  };
  using Queues = std::map<Address, Queue>;
  // The tail (highest nonce) of every queue, cheapest first: eviction's
  // candidates. Ordered by rate, then sender address.
  using Tails = std::set<std::pair<u128, Address>>;

  static void charge(Committed& committed, const Entry& e);
  static void discharge(Committed& committed, const Entry& e);
  // The funds rule of admission against `committed`: empty or the refusal.
  static Status funds(const State& state, const Committed& committed, const Entry& e, uint64_t now_ms);
  // The same for pruning, with the sender's spendable balance and its
  // running total already at hand.
  static bool funds_hold(const State& state, const Committed& committed, const Entry& e, uint64_t now_ms,
                         uint64_t sender_spendable, u128 sender_total);
  // prune() of one sender's queue, given the sender's account (null when
  // absent) and its total in committed_: trims or erases the queue and adds
  // what the kept entries take to the totals.
  void prune_queue(const State& state, uint64_t now_ms, Queues::iterator q, const types::Account* acct,
                   u128& own_total);
  void evict(Queues::iterator q);
  void add_tail(const Address& sender, const std::vector<Entry>& q);
  void drop_tail(const Address& sender, const std::vector<Entry>& q);

  Limits limits_;
  std::unordered_map<Hash, std::pair<Address, uint64_t>, admission::HashOfHash> by_hash_;
  Committed committed_;
  Queues queues_;
  Tails tails_;
  uint64_t bytes_ = 0;
};

// The pool's verified signatures as the block checks ask for them
// (exec::PreVerified). Borrows the pool, which must outlive it and not
// change while a check runs.
class PoolSignatures final : public exec::PreVerified {
 public:
  explicit PoolSignatures(const Mempool& pool) : pool_(pool) {}
  bool verified(const State& s, const types::Tx& tx) const override {
    return pool_.signatures_verified(s, tx);
  }

 private:
  const Mempool& pool_;
};

}  // namespace qvl::mempool
