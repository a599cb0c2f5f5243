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
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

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
