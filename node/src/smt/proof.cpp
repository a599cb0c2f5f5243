/*
 * Checks Merkle proofs by hashing upward from a leaf, or from an empty subtree, and comparing the
 * result with a root the caller supplies. A state proof is first tied to its state root through
 * the section hashes. Each step is then checked against a root taken from a section or from the
 * value proven just before it. The JSON forms are built apart from this, by converting a record
 * and then sorting its members.
 */
#include "smt/proof.h"

#include <algorithm>
#include <cstring>

#include "crypto/hash.h"
#include "crypto/merkle.h"
#include "crypto/tags.h"
#include "smt/smt_path.h"
#include "smt/tree.h"
#include "smt/tree_tags.h"
#include "util/checked.h"
#include "util/endian.h"

namespace qvl {

Status SmtProof::verify(const Hash& root, uint8_t tag, ByteView key, std::optional<ByteView> value) const {
  if (siblings.size() > kMaxSiblings) return Error("proof too long");
  std::optional<Hash> value_hash;
  // An empty value is still a value: it is hashed and needs a matching leaf, while nullopt asks
  // for a proof of absence.
  if (value) value_hash = crypto::sha3(*value);
  return verify_path(root, smt_path(tag, key), value_hash);
}

Status SmtProof::verify_path(const Hash& root, const Hash& path,
                             const std::optional<Hash>& value_hash) const {
  if (siblings.size() > kMaxSiblings) return Error("proof too long");
  const unsigned k = static_cast<unsigned>(siblings.size());
  Hash node{};  // an empty subtree
  if (value_hash) {
    if (!leaf) return Error("the proof shows the key is absent");
    if (leaf->path != path) return Error("the proof ends at another key's leaf");
    if (*value_hash != leaf->value_hash) return Error("the value does not match the proven leaf");
    node = smt::leaf_hash(path, leaf->value_hash);
  } else if (leaf) {
    if (leaf->path == path) return Error("the proof shows the key is present");
    // A walk for an absent key can stop at another leaf only if both paths agree on their first k
    // bits. With k = 0 nothing is compared: a lone leaf at the root shows that every other key is
    // absent.
    for (unsigned i = 0; i < k; ++i)
      if (path_bit(leaf->path, i) != path_bit(path, i))
        return Error("the other leaf is not on this key's path");
    node = smt::leaf_hash(leaf->path, leaf->value_hash);
  }
  // Siblings are stored root first, so the fold starts from the last. With path bits 1, 0 and two
  // siblings, node becomes mt_node(node, siblings[1]), then mt_node(siblings[0], node).
  for (unsigned i = k; i-- > 0;)
    node = path_bit(path, i) ? crypto::mt_node(siblings[i], node) : crypto::mt_node(node, siblings[i]);
  if (node != root) return Error("the proof does not lead to the root");
  return {};
}

Status ProofStep::verify(const Hash& root) const {
  std::optional<ByteView> v;
  if (value) v = ByteView(*value);
  return proof.verify(root, tree, key, v);
}

json::Value sort_members(json::Value v) {
  if (v.is_array()) {
    for (json::Value& e : v.as_array()) e = sort_members(std::move(e));
  } else if (v.is_object()) {
    std::span<json::Value::Member> members = v.as_object();
    for (auto& m : members) m.value = sort_members(std::move(m.value));
    std::stable_sort(
        members.begin(), members.end(),
        [](const json::Value::Member& a, const json::Value::Member& b) { return a.name < b.name; });
  }
  return v;
}

json::Value to_json_value(const SmtProof& p) { return sort_members(json::to_value(p)); }
json::Value to_json_value(const ProofStep& s) { return sort_members(json::to_value(s)); }
json::Value to_json_value(const StateProof& p) { return sort_members(json::to_value(p)); }

Hash state_root_of(std::span<const Hash> sections) {
  Bytes buf;
  buf.reserve(tags::kState.size() + 4 + 32 * sections.size());
  buf.insert(buf.end(), tags::kState.begin(), tags::kState.end());
  const uint32_t n = must_narrow<uint32_t>(sections.size());
  uint8_t count[4];
  store_be32(count, n);
  buf.insert(buf.end(), count, count + 4);
  for (const Hash& h : sections) buf.insert(buf.end(), h.begin(), h.end());
  return crypto::sha3(buf);
}

Result<std::vector<std::optional<Bytes>>> verify_state_proof(const Hash& state_root, const StateProof& proof,
                                                             const NestedRootFn& nested_root) {
  if (proof.state_root != state_root) return Error("the proof is for another state root");
  if (proof.sections.size() != StateProof::kSections) return Error("a state proof carries 13 section roots");
  // From here on the section hashes are bound to state_root, so a step may take its root from one
  // of them.
  if (state_root_of(proof.sections) != state_root)
    return Error("the section roots do not hash to the state root");
  if (proof.steps.empty() || proof.steps.size() > 2) return Error("a state proof has one or two steps");

  std::vector<std::optional<Bytes>> values;
  Hash root{};
  for (size_t i = 0; i < proof.steps.size(); ++i) {
    const ProofStep& step = proof.steps[i];
    const uint8_t t = step.tree;
    // Only the first step picks its root by tag, and that tag is also the index into sections, so
    // its range is checked before the lookup.
    if (i == 0) {
      if (t < tree::kAccounts || t > tree::kNames) return fail("step {}: section {} is not a tree", i, t);
      root = proof.sections[t];
    }
    QVL_TRY(step.verify(root));
    values.push_back(step.value);
    if (i + 1 < proof.steps.size()) {
      if (!step.value) return fail("step {} proves an absence; nothing can follow it", i);
      const uint8_t n = proof.steps[i + 1].tree;
      const bool nests = (t == tree::kValidators && n == tree::kDelegations) ||
                         (t == tree::kAssets && (n == tree::kBalances || n == tree::kFrozen));
      if (!nests) return fail("tree {} is not inside tree {}", n, t);
      // The step just verified has proven this value, so the nested root read from it can serve as
      // the next step's root.
      QVL_ASSIGN(root, nested_root(t, n, *step.value));
    }
  }
  return values;
}

}  // namespace qvl
