// MerkleSet<K, TAG>: a set of keys committed by a sparse Merkle tree, a
// MerkleMap whose values are the Unit (no leaf bytes, tracked amount 0), so
// every member's value hash is SHA3-256 of the empty string and the set's
// tracked total is always 0. Same laziness, cloning and thread safety as
// MerkleMap.
//
// JSON: an array of the members in ascending key order, each in its key's
// JSON form (`[]` when empty). Read: an array of keys, inserted in array
// order (a key given twice is present once), nothing hashed until the
// first flush.
#pragma once

#include <cstdint>
#include <iterator>
#include <map>
#include <set>

#include "smt/merkle_map.h"

namespace qvl {

template <typename K, uint8_t TAG>
class MerkleSet {
 public:
  using Map = MerkleMap<K, Unit, TAG>;
  static constexpr uint8_t kTag = TAG;

  // Iteration over the members in ascending key order.
  using iterator = smt::PartIterator<typename Map::iterator, K, &Map::iterator::key>;

  MerkleSet() = default;

  // A set of the given keys (a key given twice is present once), every key
  // marked and nothing hashed until the first flush.
  template <typename Range>
  static MerkleSet from_keys(const Range& keys) {
    std::map<K, Unit> m;
    for (const K& k : keys) m.emplace(k, Unit{});
    MerkleSet s;
    s.map_ = Map::from_map(std::move(m));
    return s;
  }

  // True when the key was not a member before. Marks the key either way.
  bool insert(const K& key) { return !map_.set(key, Unit{}); }
  // True when the key was a member; an absent key is not marked.
  bool remove(const K& key) { return map_.erase(key); }
  void clear() { map_.clear(); }

  bool contains(const K& key) const { return map_.contains(key); }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  iterator begin() const { return iterator(map_.begin()); }
  iterator end() const { return iterator(map_.end()); }

  Hash root() const { return map_.root(); }
  SmtProof prove(const K& key) const { return map_.prove(key); }
  ProofStep prove_step(const K& key) const { return map_.prove_step(key); }
  typename Map::Flushed flushed() const { return map_.flushed(); }

  const Map& map() const { return map_; }

 private:
  Map map_;
};

template <typename K, uint8_t TAG, typename KC>
struct MerkleSetJsonCodec {
  using value_type = MerkleSet<K, TAG>;
  KC key;

  Status read(json::Reader& r, value_type& out) const {
    std::set<K> keys;
    QVL_TRY((json::SetCodec<KC>{key}.read(r, keys)));
    out = value_type::from_keys(keys);
    return {};
  }
  void write(json::Writer& w, const value_type& s) const {
    w.begin_array();
    for (const K& k : s) key.write(w, k);
    w.end_array();
  }
};

template <typename K, uint8_t TAG>
constexpr auto json_codec(MerkleSet<K, TAG>*) {
  return MerkleSetJsonCodec<K, TAG, std::remove_const_t<decltype(json::codec_of<K>)>>{json::codec_of<K>};
}

}  // namespace qvl
