// MerkleQueue<V, TAG>: values in order of arrival under u64 ids taken from a
// counter that only grows, committed by the sparse Merkle tree of its entry
// map (a MerkleMap from ids to values under TAG). `next_id` is not part of
// the tree; its owner commits it elsewhere.
//
// Invariant: every id present is below next_id, and ids are never reused.
// push() onto an id that is already present (only a queue read from a
// document whose next_id is not above its ids can reach that) is an
// InternalFault, as is a next_id that would pass the u64 maximum.
//
// The bulk operations (update_where, retain, drain_where) select their ids
// in one walk in id order before they change anything, so a change never
// influences the selection. None of them hashes. Same laziness, cloning and
// thread safety as MerkleMap.
//
// JSON: `{"next_id":N,"entries":{"<id>":value,...}}`, the entries in
// ascending numeric id order named by their decimal ids. Read as the record
// "MerkleQueue": members in any order, unknown ones skipped, both required
// (next_id checked first), the two-element array form accepted; ids are
// strict decimal u64 texts, an id given twice keeps its later value; next_id
// is taken as given. Nothing is hashed until the first flush.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "json/record.h"
#include "smt/merkle_map.h"

namespace qvl {

template <typename V, uint8_t TAG>
class MerkleQueue {
 public:
  using Map = MerkleMap<uint64_t, V, TAG>;
  static constexpr uint8_t kTag = TAG;

  MerkleQueue() = default;

  // A queue from its document form: next_id as given (not compared with the
  // ids), the entries every one marked and nothing hashed until the first
  // flush.
  static MerkleQueue from_parts(uint64_t next_id, std::map<uint64_t, V> entries) {
    MerkleQueue q;
    q.next_id_ = next_id;
    q.entries_ = Map::from_map(std::move(entries));
    return q;
  }

  uint64_t next_id() const { return next_id_; }
  const Map& entries() const { return entries_; }

  // Stores the value under next_id, then adds 1 to next_id.
  void push(V value) {
    const uint64_t id = next_id_;
    if (id == UINT64_MAX) faultf("queue tree {} has no id left", TAG);
    if (entries_.contains(id)) faultf("queue tree {} already holds an entry under its next id {}", TAG, id);
    entries_.set(id, std::move(value));
    next_id_ = id + 1;
  }

  // Applies change(value) in place to every entry that select(value)
  // accepts, in id order.
  template <typename Select, typename Change>
  void update_where(Select&& select, Change&& change) {
    for (uint64_t id : select_ids(select)) change(*entries_.get_mut(id));
  }

  // Removes every entry that keep(value) rejects.
  template <typename Keep>
  void retain(Keep&& keep) {
    for (uint64_t id : select_ids([&](const V& v) { return !keep(v); })) entries_.erase(id);
  }

  // Removes every entry that select(value) accepts and returns them in
  // ascending id order.
  template <typename Select>
  std::vector<V> drain_where(Select&& select) {
    std::vector<V> out;
    for (uint64_t id : select_ids(select))
      if (auto v = entries_.remove(id)) out.push_back(std::move(*v));
    return out;
  }

  // Removal by id; nullopt (nothing marked) when absent.
  std::optional<V> remove(uint64_t id) { return entries_.remove(id); }

  const V* find(uint64_t id) const { return entries_.find(id); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  typename Map::iterator begin() const { return entries_.begin(); }
  typename Map::iterator end() const { return entries_.end(); }

  Hash root() const { return entries_.root(); }
  u128 tracked_total() const { return entries_.tracked_total(); }
  SmtProof prove(uint64_t id) const { return entries_.prove(id); }

 private:
  template <typename Select>
  std::vector<uint64_t> select_ids(Select&& select) const {
    std::vector<uint64_t> ids;
    for (auto [id, v] : entries_)
      if (select(v)) ids.push_back(id);
    return ids;
  }

  uint64_t next_id_ = 0;
  Map entries_;
};

// The document form of a queue, as read.
template <typename V>
struct MerkleQueueDoc {
  uint64_t next_id = 0;
  std::map<uint64_t, V> entries;
};

template <typename V, uint8_t TAG, typename VC>
struct MerkleQueueJsonCodec {
  using value_type = MerkleQueue<V, TAG>;
  VC value;

  Status read(json::Reader& r, value_type& out) const {
    using Doc = MerkleQueueDoc<V>;
    const auto doc_codec = json::record<Doc>(
        "MerkleQueue", json::field("next_id", &Doc::next_id),
        json::field("entries", &Doc::entries, json::map_of(json::codec_of<uint64_t>, value)));
    Doc doc;
    QVL_TRY(doc_codec.read(r, doc));
    out = value_type::from_parts(doc.next_id, std::move(doc.entries));
    return {};
  }
  void write(json::Writer& w, const value_type& q) const {
    w.begin_object();
    w.key("next_id");
    w.u64(q.next_id());
    w.key("entries");
    w.begin_object();
    for (auto [id, v] : q) {
      json::codec_of<uint64_t>.write_key(w, id);
      value.write(w, v);
    }
    w.end_object();
    w.end_object();
  }
};

template <typename V, uint8_t TAG>
constexpr auto json_codec(MerkleQueue<V, TAG>*) {
  return MerkleQueueJsonCodec<V, TAG, std::remove_const_t<decltype(json::codec_of<V>)>>{json::codec_of<V>};
}

}  // namespace qvl
