// JSON codecs of the authenticated tables inside ledger records.
//
// A map is an object with one member per entry in ascending key order, the
// member name being the key's text (an address as 66 hex characters, an id
// as strict decimal text, a name as itself); a name given twice keeps its
// later value. A set is an array of its keys, ascending (duplicates merged on
// input). A queue is {"next_id": N, "entries": map}. Readers collect a plain
// ordered map first and build the table from it with every key marked and
// nothing hashed. Writers walk the persistent contents: no lock, no mark, no
// hashing, so a shared state can be written while others read it.
#pragma once

#include <map>
#include <set>

#include "json/json.h"
#include "smt/merkle_map.h"
#include "smt/merkle_queue.h"
#include "smt/merkle_set.h"

namespace qvl {

template <typename K, typename V, uint8_t TAG>
struct MerkleMapCodec {
  using M = MerkleMap<K, V, TAG>;
  using KC = std::remove_const_t<decltype(json::codec_of<K>)>;
  using VC = std::remove_const_t<decltype(json::codec_of<V>)>;
  using value_type = M;
  KC key = json::codec_of<K>;
  VC value = json::codec_of<V>;

  Status read(json::Reader& r, M& out) const {
    typename json::MapCodec<KC, VC>::value_type plain;
    QVL_TRY((json::MapCodec<KC, VC>{key, value}.read(r, plain)));
    out = M::from_map(std::move(plain));
    return {};
  }
  void write(json::Writer& w, const M& m) const {
    w.begin_object();
    for (auto [k, v] : m) {
      key.write_key(w, k);
      value.write(w, v);
    }
    w.end_object();
  }
};

template <typename Key, uint8_t TAG>
struct MerkleSetCodec {
  using S = MerkleSet<Key, TAG>;
  using value_type = S;
  Status read(json::Reader& r, S& out) const {
    std::set<Key> keys;
    QVL_TRY(json::codec_of<std::set<Key>>.read(r, keys));
    out = S::from_keys(keys);
    return {};
  }
  void write(json::Writer& w, const S& s) const {
    w.begin_array();
    for (const Key& k : s) json::codec_of<Key>.write(w, k);
    w.end_array();
  }
};

// The queue object, read as a record of two required members.
template <typename Value, uint8_t TAG>
struct MerkleQueueCodec {
  using Q = MerkleQueue<Value, TAG>;
  using value_type = Q;
  struct Parts {
    uint64_t next_id = 0;
    std::map<uint64_t, Value> entries;
  };
  Status read(json::Reader& r, Q& out) const {
    static constexpr auto parts = json::record<Parts>("MerkleQueue", json::field("next_id", &Parts::next_id),
                                                      json::field("entries", &Parts::entries));
    Parts p;
    QVL_TRY(parts.read(r, p));
    out = Q::from_parts(p.next_id, std::move(p.entries));
    return {};
  }
  void write(json::Writer& w, const Q& q) const {
    w.begin_object();
    w.key("next_id");
    w.u64(q.next_id());
    w.key("entries");
    MerkleMapCodec<uint64_t, Value, TAG>{}.write(w, q.entries());
    w.end_object();
  }
};

}  // namespace qvl
