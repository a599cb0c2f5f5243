// The records of a proof that a key has, or has not, a value in a tree, and
// in the ledger state of a block; and their checkers.
//
// SmtProof is one walk from a tree's root along a key path: the hash beside
// the path at each depth (root first, an empty subtree as 32 zero bytes) and
// the leaf where the walk stopped, if any. ProofStep names the tree and the
// key and carries the leaf bytes of the value (absent for an absence proof).
// StateProof ties one or two steps to the state root of a block through the
// 13 section hashes: the first step's root is a section, a second step's
// root sits inside the first step's value.
//
// The checkers trust nothing in the record; each failure is one plain
// message. They are pure and thread-safe.
//
// JSON: the node sends these records as a document tree whose objects keep
// their members sorted by name (to_json_value), every member always
// written, an absent leaf or value as null, hashes and bytes as lowercase
// hex. The record codecs also read that form back (members in any order),
// for the checkers of a client.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "json/hex.h"
#include "json/json.h"
#include "util/bytes.h"
#include "util/result.h"

namespace qvl {

struct SmtLeaf {
  Hash path{};
  Hash value_hash{};
  bool operator==(const SmtLeaf&) const = default;
};

struct SmtProof {
  static constexpr size_t kMaxSiblings = 256;

  std::vector<Hash> siblings;
  std::optional<SmtLeaf> leaf;

  // Checks that this walk shows `key` of tree `tag` holding `value` (leaf
  // bytes), or being absent when `value` is nullopt, in the tree whose root
  // hash is `root`.
  Status verify(const Hash& root, uint8_t tag, ByteView key, std::optional<ByteView> value) const;

  // The same check for a key path given directly and the value's hash.
  Status verify_path(const Hash& root, const Hash& path, const std::optional<Hash>& value_hash) const;

  bool operator==(const SmtProof&) const = default;
};

struct ProofStep {
  uint8_t tree = 0;
  Bytes key;
  std::optional<Bytes> value;
  SmtProof proof;

  // SmtProof::verify of this step's own tree, key and value against `root`.
  Status verify(const Hash& root) const;

  bool operator==(const ProofStep&) const = default;
};

struct StateProof {
  static constexpr size_t kSections = 13;

  uint64_t height = 0;
  Hash block_hash{};
  Hash state_root{};
  std::vector<Hash> sections;
  std::vector<ProofStep> steps;

  bool operator==(const StateProof&) const = default;
};

constexpr auto json_codec(SmtLeaf*) {
  return json::record<SmtLeaf>("SmtLeaf", json::field("path", &SmtLeaf::path, json::hex32),
                               json::field("value_hash", &SmtLeaf::value_hash, json::hex32));
}
constexpr auto json_codec(SmtProof*) {
  return json::record<SmtProof>("SmtProof", json::field("siblings", &SmtProof::siblings, json::hash_list),
                                json::field("leaf", &SmtProof::leaf, json::null_when_absent));
}
constexpr auto json_codec(ProofStep*) {
  return json::record<ProofStep>(
      "ProofStep", json::field("tree", &ProofStep::tree), json::field("key", &ProofStep::key, json::hexbytes),
      json::field("value", &ProofStep::value, json::opt_hexbytes, json::null_when_absent),
      json::field("proof", &ProofStep::proof));
}
constexpr auto json_codec(StateProof*) {
  return json::record<StateProof>("StateProof", json::field("height", &StateProof::height),
                                  json::field("block_hash", &StateProof::block_hash, json::hex32),
                                  json::field("state_root", &StateProof::state_root, json::hex32),
                                  json::field("sections", &StateProof::sections, json::hash_list),
                                  json::field("steps", &StateProof::steps));
}

// The document trees the node sends: every object's members sorted by name
// (byte order), so json::write gives `{"leaf":..,"siblings":[..]}`,
// `{"key":..,"proof":..,"tree":..,"value":..}` and `{"block_hash":..,
// "height":..,"sections":..,"state_root":..,"steps":[..]}`.
json::Value to_json_value(const SmtProof& p);
json::Value to_json_value(const ProofStep& s);
json::Value to_json_value(const StateProof& p);

// A generic value with the members of every object sorted by name, at
// every depth (a stable sort).
json::Value sort_members(json::Value v);

// The state root over a list of section hashes: SHA3-256 of "QVL-STATE", the
// u32 big-endian count, then each hash.
Hash state_root_of(std::span<const Hash> sections);

// The root of a tree nested in an entry: given the outer tree's tag, the
// nested tree's tag and the outer entry's leaf bytes, the nested root or the
// decoder's failure. The record decoders live with the records; the checker
// only knows which trees nest in which (5 holds 100; 10 holds 101 and 102).
using NestedRootFn = std::function<Result<Hash>(uint8_t outer, uint8_t nested, ByteView value)>;

// Checks a state proof against a trusted state root and returns each step's
// proven value (nullopt for a proven absence), in step order.
Result<std::vector<std::optional<Bytes>>> verify_state_proof(const Hash& state_root, const StateProof& proof,
                                                             const NestedRootFn& nested_root);

}  // namespace qvl
