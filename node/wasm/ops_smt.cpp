// Vector operations of the sparse Merkle tree and its proofs. Inputs are one
// compact JSON object; hashes and bytes are hex; proof outputs are the JSON
// document form (members sorted by name).
//
//   smt.path       {"tag":T,"key":K}                     -> key path
//   smt.root       {"batches":[[[P,VH|null],...],...]}   -> root after each batch in turn
//   smt.prove      {"batches":...,"path":P}              -> SmtProof
//   smt.map_root   {"tag":T,"batches":[[[K,V|null],...],...]}
//                  keys and leaf bytes; a batch in any order, a key at most once
//   smt.map_prove  {"tag":T,"entries":[[K,V],...],"key":K} -> ProofStep
//   smt.verify     {"root":R,"tag":T,"key":K,"value":V|null,"proof":SmtProof}
//                  -> ok, or the checker's message
// In smt.root and smt.prove a batch is already sorted by path with no path
// twice, as the tree's update takes it (refused otherwise).
#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "crypto/hash.h"
#include "json/json.h"
#include "ops.h"
#include "smt/proof.h"
#include "smt/smt_path.h"
#include "smt/tree.h"
#include "types/json_forms.h"
#include "util/hex.h"

namespace qvl::ops {
namespace {

using RawBatch = std::vector<std::tuple<Hash, std::optional<Hash>>>;
using KeyBatch = std::vector<std::tuple<Bytes, std::optional<Bytes>>>;
// Batches, then writes, then a pair of path and value hash. A null hash becomes an empty optional,
// which apply_raw turns into an item marked not present.
inline constexpr auto raw_batches =
    json::list_of(json::list_of(json::tuple_of(json::hex32, json::opt_hex32)));
// The same nesting for keys of free length. The second element holds the leaf bytes themselves,
// which apply_keyed hashes.
inline constexpr auto key_batches =
    json::list_of(json::list_of(json::tuple_of(json::hexbytes, json::optional_of(json::hexbytes))));

struct PathIn {
  uint8_t tag = 0;
  Bytes key;
};
// The unnamed pointer is never read. Its type alone selects this overload for PathIn, and the
// other codecs here work the same way.
constexpr auto json_codec(PathIn*) {
  return json::record<PathIn>("PathIn", json::field("tag", &PathIn::tag),
                              json::field("key", &PathIn::key, json::hexbytes));
}

struct RootIn {
  std::vector<RawBatch> batches;
};
constexpr auto json_codec(RootIn*) {
  return json::record<RootIn>("RootIn", json::field("batches", &RootIn::batches, raw_batches));
}

struct ProveIn {
  std::vector<RawBatch> batches;
  Hash path{};
};
constexpr auto json_codec(ProveIn*) {
  return json::record<ProveIn>("ProveIn", json::field("batches", &ProveIn::batches, raw_batches),
                               json::field("path", &ProveIn::path, json::hex32));
}

struct MapRootIn {
  uint8_t tag = 0;
  std::vector<KeyBatch> batches;
};
constexpr auto json_codec(MapRootIn*) {
  return json::record<MapRootIn>("MapRootIn", json::field("tag", &MapRootIn::tag),
                                 json::field("batches", &MapRootIn::batches, key_batches));
}

struct MapProveIn {
  uint8_t tag = 0;
  // Unlike the batches, these pairs have no null form, so an entry can only add a value.
  std::vector<std::tuple<Bytes, Bytes>> entries;
  Bytes key;
};
constexpr auto json_codec(MapProveIn*) {
  return json::record<MapProveIn>("MapProveIn", json::field("tag", &MapProveIn::tag),
                                  json::field("entries", &MapProveIn::entries,
                                              json::list_of(json::tuple_of(json::hexbytes, json::hexbytes))),
                                  json::field("key", &MapProveIn::key, json::hexbytes));
}

struct VerifyIn {
  Hash root{};
  uint8_t tag = 0;
  Bytes key;
  // Empty means the claim is that the key is absent. A present value of zero bytes is a different
  // claim.
  std::optional<Bytes> value;
  SmtProof proof;
};
constexpr auto json_codec(VerifyIn*) {
  return json::record<VerifyIn>(
      "VerifyIn", json::field("root", &VerifyIn::root, json::hex32), json::field("tag", &VerifyIn::tag),
      json::field("key", &VerifyIn::key, json::hexbytes),
      json::field("value", &VerifyIn::value, json::opt_hexbytes, json::null_when_absent),
      json::field("proof", &VerifyIn::proof));
}

// Starts from a default NodeRef and threads the root through the batches, so a later batch can
// overwrite or remove what an earlier one wrote. With no batches the default root is returned.
Result<smt::NodeRef> apply_raw(const std::vector<RawBatch>& batches) {
  smt::NodeRef root;
  for (const RawBatch& b : batches) {
    std::vector<smt::Item> items;
    for (const auto& [path, vh] : b) {
      // Comparing with the previous path is enough, since strict order carries along the list.
      // Equal paths fail too: for 01, 03, 03 the last test is 03 < 03, which is false. The list
      // restarts with each batch, so a path may return in a later one.
      if (!items.empty() && !(items.back().path < path))
        return Error("a batch must be sorted by path with no path twice");
      // The zero hash only fills the field for a removal; the flag after it is what tells a
      // removal from a write.
      items.push_back({path, vh.value_or(Hash{}), vh.has_value()});
    }
    root = smt::update(root, 0, items);
  }
  return root;
}

// Key batches: paths of the tag, value hashes of the leaf bytes, sorted here.
Result<smt::NodeRef> apply_keyed(uint8_t tag, const std::vector<KeyBatch>& batches) {
  smt::NodeRef root;
  for (const KeyBatch& b : batches) {
    std::vector<smt::Item> items;
    for (const auto& [key, value] : b) {
      smt::Item it;
      it.path = smt_path(tag, key);
      // A null leaves the item's defaults in place. An empty byte string is still a value, so it
      // is hashed and marked present.
      if (value) {
        it.value_hash = crypto::sha3(*value);
        it.present = true;
      }
      items.push_back(it);
    }
    // Sorting has to follow the mapping to paths, because the order of the keys says nothing about
    // the order of their paths.
    std::sort(items.begin(), items.end(),
              [](const smt::Item& x, const smt::Item& y) { return x.path < y.path; });
    // After sorting, equal paths are neighbours: 5, 2, 5 becomes 2, 5, 5 and is caught at i = 2.
    // The sort is not stable, so which of two writes came last could no longer be told.
    for (size_t i = 1; i < items.size(); ++i)
      if (items[i - 1].path == items[i].path) return Error("a batch names a key twice");
    root = smt::update(root, 0, items);
  }
  return root;
}

Register smt_path_op("smt.path", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(PathIn p, json::from_text<PathIn>(in));
  return hex::encode(smt_path(p.tag, p.key));
});

// One hash comes out, that of the tree after the last batch.
Register smt_root_op("smt.root", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(RootIn r, json::from_text<RootIn>(in));
  QVL_ASSIGN(smt::NodeRef root, apply_raw(r.batches));
  return hex::encode(smt::root_hash(root));
});

Register smt_prove_op("smt.prove", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(ProveIn p, json::from_text<ProveIn>(in));
  QVL_ASSIGN(smt::NodeRef root, apply_raw(p.batches));
  return json::write(to_json_value(smt::prove(root, p.path)));
});

Register smt_map_root_op("smt.map_root", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(MapRootIn r, json::from_text<MapRootIn>(in));
  QVL_ASSIGN(smt::NodeRef root, apply_keyed(r.tag, r.batches));
  return hex::encode(smt::root_hash(root));
});

// All entries go into one batch on an empty tree. The proof is made even if no entry has the
// wanted key; value then stays empty and the step states absence.
Register smt_map_prove_op("smt.map_prove", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(MapProveIn p, json::from_text<MapProveIn>(in));
  KeyBatch batch;
  std::optional<Bytes> value;
  for (const auto& [k, v] : p.entries) {
    batch.emplace_back(k, v);
    // For a repeated key the last value would win here, but apply_keyed refuses such a batch
    // before any step is built.
    if (k == p.key) value = v;
  }
  QVL_ASSIGN(smt::NodeRef root, apply_keyed(p.tag, {batch}));
  // The path must come from the same tag and key mapping that apply_keyed used, or the proof would
  // be about another place in the tree.
  ProofStep step{p.tag, p.key, value, smt::prove(root, smt_path(p.tag, p.key))};
  return json::write(to_json_value(step));
});

Register smt_verify_op("smt.verify", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(VerifyIn v, json::from_text<VerifyIn>(in));
  // The view borrows from v.value, so v must stay alive until verify returns. Null stays an empty
  // optional instead of becoming an empty view, which keeps absence apart from an empty value.
  std::optional<ByteView> value;
  if (v.value) value = ByteView(*v.value);
  QVL_TRY(v.proof.verify(v.root, v.tag, v.key, value));
  return std::string("ok");
});

}  // namespace
}  // namespace qvl::ops
