// MerkleMap<K, V, TAG>: a persistent ordered map committed by a sparse
// Merkle tree under the tree tag TAG, with a running total of the coin units
// its values hold. The table type of the ledger.
//
// Hashing is lazy. A change only records its key as changed ("marks" it,
// remembering the tracked amount the entry had at its first mark since the
// last flush); the tree and the total are brought up to date in one batch
// the next time root(), prove(), tracked_total() or flushed() is asked for,
// so an entry changed many times in between is hashed once.
//
// Cloning (the copy constructor) is cheap: the entries and the tree are
// shared immutable nodes, and the clone gets its own copy of the changed
// keys (itself a shared persistent map) and its own lock. Changes and
// flushes of a clone and its source never reach each other.
//
// Thread safety. The operations that change the map (insert, remove,
// get_mut, entry_or_insert_with, mark, retain, clear, assignment) need
// exclusive access to this map object; they never hash and never lock.
// The const operations may run on one map shared by many threads: plain
// reads touch only the immutable entries, and the tree operations (root,
// prove, tracked_total, flushed) and cloning take this map's own lock. A
// value whose leaf bytes hold a nested map's root flushes that map inside
// this map's flush, so a nested lock is only ever taken inside its owner's
// lock or with no lock held.
//
// A flush may spread its work over the installed executor (executor.h):
// the look-ups and leaf bytes of the changed entries, their hashes and the
// subtrees of the tree update run as jobs, possibly on other threads, while
// the flushing thread holds the lock and waits for them. So leaf_bytes and
// tracked_amount of a value type may run on several values at once (they
// are const), and a nested map may be flushed on a thread that holds no
// lock while its owner's lock is held by the thread waiting for it. The
// root and the total never depend on the executor.
//
// JSON (the state document): one object, one member per entry in ascending
// key order, named by the key's text (an Address as 66 hex characters, an
// id as its decimal digits, a name as itself), valued by the value's JSON
// form; `{}` when empty. Writing reads the entries only (no flush, no lock).
// Reading gathers the members into an ordered map (a name given twice keeps
// its later value) and builds the map by from_map: nothing is hashed until
// the first flush.
//
// Faults (InternalFault, never a returned failure): indexing an absent key
// ("no entry for {}"), a running total beyond 128 bits or below zero, a
// tree walk past depth 256. A fault raised during a flush leaves the map
// broken: every later mark, flush or clone of it faults too.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "crypto/hash.h"
#include "json/codec.h"
#include "json/hex.h"
#include "smt/batch_hash.h"
#include "smt/executor.h"
#include "smt/persistent_map.h"
#include "smt/proof.h"
#include "smt/scratch.h"
#include "smt/smt_path.h"
#include "smt/tree.h"
#include "smt/tree_value.h"
#include "util/fault.h"
#include "util/u128.h"

namespace qvl {

template <typename K, typename V, uint8_t TAG>
class MerkleMap {
 public:
  using Entries = smt::PersistentMap<K, V>;
  using iterator = typename Entries::iterator;
  static constexpr uint8_t kTag = TAG;

  // The map's tree state, read through a held lock (see flushed()).
  struct Cache {
    u128 tracked_total = 0;
    smt::NodeRef root;
    smt::PersistentMap<K, u128> dirty;  // changed keys with their amount at the first mark
  };

  // The lock on a flushed cache; the tree and total stay as read while it
  // is held. Releases the lock when destroyed.
  class Flushed {
   public:
    Hash root() const { return smt::root_hash(cache_->root); }
    const smt::NodeRef& tree() const { return cache_->root; }
    u128 tracked_total() const { return cache_->tracked_total; }

   private:
    friend class MerkleMap;
    Flushed(std::unique_lock<std::mutex> lock, const Cache* cache) : lock_(std::move(lock)), cache_(cache) {}
    std::unique_lock<std::mutex> lock_;
    const Cache* cache_;
  };

  MerkleMap() = default;
  ~MerkleMap() = default;

  // Clone: takes the source's lock while it copies.
  MerkleMap(const MerkleMap& other) { copy_from(other); }
  MerkleMap& operator=(const MerkleMap& other) {
    if (this != &other) copy_from(other);
    return *this;
  }
  // Moving needs exclusive access to both maps.
  MerkleMap(MerkleMap&& other) noexcept
      : map_(std::move(other.map_)), cache_(std::move(other.cache_)), broken_(other.broken_) {
    other.reset();
  }
  MerkleMap& operator=(MerkleMap&& other) noexcept {
    if (this != &other) {
      map_ = std::move(other.map_);
      cache_ = std::move(other.cache_);
      broken_ = other.broken_;
      other.reset();
    }
    return *this;
  }

  // A map of the given entries with every key marked (amount 0) and nothing
  // hashed until the first flush; the same as inserting each entry into an
  // empty map in ascending key order.
  static MerkleMap from_map(std::map<K, V> entries) {
    std::vector<std::pair<K, V>> sorted;
    sorted.reserve(entries.size());
    for (auto& [k, v] : entries) sorted.emplace_back(k, std::move(v));
    return from_sorted(std::move(sorted));
  }
  // The same from entries sorted by key with no key twice (a fault
  // otherwise); O(n).
  static MerkleMap from_sorted(std::vector<std::pair<K, V>> entries) {
    std::vector<std::pair<K, u128>> marks;
    marks.reserve(entries.size());
    for (const auto& e : entries) marks.emplace_back(e.first, 0);
    MerkleMap m;
    m.map_ = Entries::from_sorted(std::move(entries));
    m.cache_.dirty = smt::PersistentMap<K, u128>::from_sorted(std::move(marks));
    return m;
  }

  // ---- Reads: no mark, no lock.

  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  const V* find(const K& key) const { return map_.find(key); }
  bool contains(const K& key) const { return map_.contains(key); }
  // Precondition: present; an absent key is an InternalFault.
  const V& at(const K& key) const {
    if (const V* v = map_.find(key)) return *v;
    faultf("no entry for {}", KeyTraits<K>::debug(key));
  }
  const V& operator[](const K& key) const { return at(key); }
  // The highest / lowest key; nullptr when empty.
  const K* last_key() const { return map_.last_key(); }
  const K* first_key() const { return map_.first_key(); }

  // Iteration in ascending key order over (key, value) pairs.
  iterator begin() const { return map_.begin(); }
  iterator end() const { return map_.end(); }
  iterator lower_bound(const K& key) const { return map_.lower_bound(key); }

  // Iteration over the values alone, in key order.
  class ValueView {
   public:
    using iterator = smt::PartIterator<typename Entries::iterator, V, &Entries::iterator::value>;
    iterator begin() const { return iterator(map_->begin()); }
    iterator end() const { return iterator(map_->end()); }

   private:
    friend class MerkleMap;
    explicit ValueView(const Entries* m) : map_(m) {}
    const Entries* map_;
  };
  ValueView values() const { return ValueView(&map_); }

  const Entries& entries() const { return map_; }

  // ---- Changes: exclusive access; they mark, never hash, never lock.

  // Records the key as changed. The first mark after a flush remembers the
  // tracked amount of the key's entry at that moment (0 when absent).
  void mark(const K& key) {
    check_usable();
    if (cache_.dirty.contains(key)) return;
    const V* v = map_.find(key);
    cache_.dirty.set(key, v ? TreeValue<V>::tracked_amount(*v) : u128{0});
  }

  // Stores the value; returns the value it replaces.
  std::optional<V> insert(const K& key, V value) {
    mark(key);
    return map_.insert(key, std::move(value));
  }
  // As insert, without handing back the old value (no copy of a shared
  // one); true when a value was replaced.
  bool set(const K& key, V value) {
    mark(key);
    return map_.set(key, std::move(value));
  }

  // Removes the key and returns its value; an absent key is neither marked
  // nor changed.
  std::optional<V> remove(const K& key) {
    const V* v = map_.find(key);
    if (v == nullptr) return std::nullopt;
    mark_as(key, v);
    return map_.take(key);
  }
  // As remove, without handing back the value (no copy of a shared one);
  // true when the key was present.
  bool erase(const K& key) {
    const V* v = map_.find(key);
    if (v == nullptr) return false;
    mark_as(key, v);
    return map_.erase(key);
  }

  // Mutable access to a present value (marked first); nullptr when absent.
  // Valid until the map is next changed.
  V* get_mut(const K& key) {
    const V* v = map_.find(key);
    if (v == nullptr) return nullptr;
    mark_as(key, v);
    return map_.get_mut_present(key);
  }

  // Marks the key (present or not) and gives the value, storing make()
  // first when absent.
  template <typename F>
  V& entry_or_insert_with(const K& key, F&& make) {
    mark(key);
    return map_.get_or_insert_with(key, std::forward<F>(make));
  }
  V& entry_or_default(const K& key) {
    return entry_or_insert_with(key, [] { return V{}; });
  }

  // Removes every entry that keep(key, value) rejects. The rejected keys are
  // all collected before the first removal.
  template <typename F>
  void retain(F&& keep) {
    std::vector<K> drop;
    for (auto [k, v] : map_)
      if (!keep(k, v)) drop.push_back(k);
    for (const K& k : drop) erase(k);
  }

  // Removes every entry, each marked as by remove().
  void clear() {
    for (auto [k, v] : map_) mark_as(k, &v);
    map_.clear();
  }

  // ---- Tree and total: take this map's lock.

  // Brings the tree and the total up to date and returns the held lock.
  Flushed flushed() const {
    std::unique_lock<std::mutex> lock(mu_);
    flush_locked();
    return Flushed(std::move(lock), &cache_);
  }

  // The root hash: 32 zero bytes for an empty map.
  Hash root() const { return flushed().root(); }

  // The sum of the tracked amounts of all entries.
  u128 tracked_total() const { return flushed().tracked_total(); }

  // The proof walk along the key's path in the tree as of the flush. The
  // walk runs on a reference to that tree taken under the lock and after
  // the lock is released: its nodes are immutable and the reference keeps
  // them alive, so the result is the same as walking under the lock, and
  // proofs on a shared map from many threads do not queue on it.
  SmtProof prove(const K& key) const {
    const Hash path = key_path(key);
    smt::NodeRef tree = flushed().tree();
    return smt::prove(tree, path);
  }

  // One proof step: this tree's tag, the key bytes, the value's leaf bytes
  // (a plain look-up) and the proof.
  ProofStep prove_step(const K& key) const {
    ProofStep step;
    step.tree = TAG;
    const auto kb = KeyTraits<K>::bytes(key);  // a view, or an array for number keys
    step.key.assign(std::begin(kb), std::end(kb));
    if (const V* v = map_.find(key)) step.value = TreeValue<V>::leaf_bytes(*v);
    step.proof = prove(key);
    return step;
  }

  static Hash key_path(const K& key) { return smt_path(TAG, KeyTraits<K>::bytes(key)); }

  // Whether changes are waiting for a flush (takes the lock).
  bool behind() const {
    std::lock_guard<std::mutex> lock(mu_);
    return !cache_.dirty.empty();
  }
  // Whether the entries are shared with `other` unchanged (tests).
  bool shares_entries_with(const MerkleMap& other) const { return map_.shares_root_with(other.map_); }

 private:
  void reset() {
    map_ = Entries();
    cache_ = Cache();
    broken_ = false;
  }

  void copy_from(const MerkleMap& other);

  // mark() given the key's current value (nullptr when absent).
  void mark_as(const K& key, const V* current) {
    check_usable();
    if (cache_.dirty.contains(key)) return;
    cache_.dirty.set(key, current ? TreeValue<V>::tracked_amount(*current) : u128{0});
  }

  [[noreturn]] static void fault_broken() {
    faultf("tree {} is broken: an earlier flush of it faulted", TAG);
  }
  void check_usable() const {
    if (broken_) fault_broken();
  }

  // One changed key of a flush, with what the total needs of it.
  struct Change {
    const K* key = nullptr;  // into the flush's own copy of the changed keys
    u128 recorded = 0;       // the tracked amount at the first mark
    u128 amount = 0;         // the tracked amount now (0 when absent)
  };

  // The flush: list the changed keys, look up and hash their entries,
  // account for them, fold them into the tree. Precondition: mu_ held.
  void flush_locked() const;

  // Changes per job: below this a flush stays on the calling thread.
  static constexpr size_t kGrain = 128;
  // From this many changes on, the replaced part of a tree that this map
  // alone held is freed on the executor's threads. (The changed-key set is
  // freed last, on the flushing thread: its nodes came from this thread's
  // heap, and freeing them on other threads, or before the update, measured
  // slower.)
  static constexpr size_t kParallelRelease = 256;
  static constexpr size_t kHashGroup = 64;  // messages per call of sha3_batch

  // For each change, a group of keys at a time: its entry's tracked amount,
  // its key path, and the hash of its leaf bytes when present (an absent
  // key stays a delete). Runs as jobs of the executor: a job only reads the
  // entries, which no one changes during a flush (changes need exclusive
  // access), and writes its own changes and items; a value's leaf_bytes
  // flushes its nested maps under their own locks. A group's leaf bytes
  // live only until they are hashed, so a flush holds a few of them per
  // thread instead of one per change.
  void look_up_and_hash(std::span<Change> changes, std::span<smt::Item> items) const;

  // The running total after the changes, in key order: add each current
  // amount, subtract the recorded one; a sum beyond 128 bits or below zero
  // is a fault.
  u128 account(const std::vector<Change>& changes) const;

  Entries map_;
  mutable std::mutex mu_;
  mutable Cache cache_;
  mutable bool broken_ = false;  // guarded by mu_ (or exclusive access)
};

// The flush and the clone, defined out of the class (not inline): the state
// instantiates its tables once (extern template in state/), so that a unit
// that changes a table does not compile its flush again.
template <typename K, typename V, uint8_t TAG>
void MerkleMap<K, V, TAG>::copy_from(const MerkleMap& other) {
  std::lock_guard<std::mutex> lock(other.mu_);
  if (other.broken_) fault_broken();
  map_ = other.map_;
  cache_ = other.cache_;
  broken_ = false;
}

template <typename K, typename V, uint8_t TAG>
void MerkleMap<K, V, TAG>::flush_locked() const {
  if (broken_) fault_broken();
  if (cache_.dirty.empty()) return;
  try {
    smt::PersistentMap<K, u128> dirty;
    dirty.swap(cache_.dirty);
    smt::Executor& ex = smt::executor();
    const size_t n = dirty.size();
    smt::ScratchVector<Change> changes_buf;
    smt::ScratchVector<smt::Item> items_buf;
    std::vector<Change>& changes = *changes_buf;
    std::vector<smt::Item>& items = *items_buf;
    changes.resize(n);
    items.resize(n);
    // Each job lists its own range of the changed keys (found by rank) and
    // looks them up and hashes them.
    smt::for_ranges(ex, n, kGrain, [&](size_t lo, size_t hi) {
      auto it = dirty.at_rank(lo);
      for (size_t i = lo; i < hi; ++i, ++it) changes[i] = Change{&it.key(), it.value(), 0};
      look_up_and_hash(std::span<Change>(changes).subspan(lo, hi - lo),
                       std::span<smt::Item>(items).subspan(lo, hi - lo));
    });
    const u128 total = account(changes);
    changes.clear();
    smt::sort_by_path(items, ex);
    smt::NodeRef old = std::exchange(cache_.root, smt::update(cache_.root, 0, items, ex));
    if (n >= kParallelRelease) smt::release_tree(std::move(old), ex);
    cache_.tracked_total = total;
  } catch (...) {
    broken_ = true;
    throw;
  }
}

template <typename K, typename V, uint8_t TAG>
void MerkleMap<K, V, TAG>::look_up_and_hash(std::span<Change> changes, std::span<smt::Item> items) const {
  const K* keys[kHashGroup];
  const V* values[kHashGroup];
  Bytes leaves[kHashGroup];
  size_t present[kHashGroup];  // the group's indices of the present values
  Bytes input;                 // the group's key path inputs, one after another
  size_t end[kHashGroup];
  ByteView views[kHashGroup];
  Hash out[kHashGroup];
  for (size_t at = 0; at < changes.size(); at += kHashGroup) {
    const size_t n = std::min(kHashGroup, changes.size() - at);
    for (size_t i = 0; i < n; ++i) keys[i] = changes[at + i].key;
    map_.find_each(keys, n, values);
    for (size_t i = 0; i < n; ++i)
      if (values[i] != nullptr) __builtin_prefetch(values[i]);
    size_t np = 0;
    input.clear();
    for (size_t i = 0; i < n; ++i) {
      Change& c = changes[at + i];
      const auto kb = KeyTraits<K>::bytes(*c.key);
      append_smt_path_input(TAG, ByteView(kb), input);
      end[i] = input.size();
      if (const V* v = values[i]) {
        c.amount = TreeValue<V>::tracked_amount(*v);
        leaves[np] = TreeValue<V>::leaf_bytes(*v);
        present[np++] = i;
      }
    }
    for (size_t i = 0; i < n; ++i) {
      const size_t begin = i == 0 ? 0 : end[i - 1];
      views[i] = ByteView(input.data() + begin, end[i] - begin);
    }
    smt::sha3_batch(std::span<const ByteView>(views, n), std::span<Hash>(out, n));
    for (size_t i = 0; i < n; ++i) items[at + i].path = out[i];
    for (size_t j = 0; j < np; ++j) views[j] = leaves[j];
    smt::sha3_batch(std::span<const ByteView>(views, np), std::span<Hash>(out, np));
    for (size_t j = 0; j < np; ++j) {
      smt::Item& it = items[at + present[j]];
      it.value_hash = out[j];
      it.present = true;
    }
  }
}

template <typename K, typename V, uint8_t TAG>
u128 MerkleMap<K, V, TAG>::account(const std::vector<Change>& changes) const {
  u128 total = cache_.tracked_total;
  for (const Change& c : changes) {
    if (total > kU128Max - c.amount) faultf("tracked total of tree {} exceeds 128 bits", TAG);
    total += c.amount;
    if (total < c.recorded) faultf("tracked total of tree {} falls below zero", TAG);
    total -= c.recorded;
  }
  return total;
}

// The JSON map form of a MerkleMap, with the key's and the value's codecs.
template <typename K, typename V, uint8_t TAG, typename KC, typename VC>
struct MerkleMapJsonCodec {
  using value_type = MerkleMap<K, V, TAG>;
  KC key;
  VC value;

  Status read(json::Reader& r, value_type& out) const {
    std::map<K, V> entries;
    QVL_TRY((json::MapCodec<KC, VC>{key, value}.read(r, entries)));
    out = value_type::from_map(std::move(entries));
    return {};
  }
  void write(json::Writer& w, const value_type& m) const {
    w.begin_object();
    for (auto [k, v] : m) {
      key.write_key(w, k);
      value.write(w, v);
    }
    w.end_object();
  }
};

// A MerkleMap field whose values need a codec other than their default.
template <typename Map, json::KeyCodec KC, json::Codec VC>
constexpr auto merkle_map_of(KC k, VC v) {
  return MerkleMapJsonCodec<typename KC::value_type, typename VC::value_type, Map::kTag, KC, VC>{k, v};
}

template <typename K, typename V, uint8_t TAG>
constexpr auto json_codec(MerkleMap<K, V, TAG>*) {
  return merkle_map_of<MerkleMap<K, V, TAG>>(json::codec_of<K>, json::codec_of<V>);
}

}  // namespace qvl
