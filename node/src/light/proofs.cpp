/*
 * Checks proofs of ledger values against a state root and returns typed results. A verifier
 * matches the proof's tree and key with what was asked, has verify_state_proof tie the steps to
 * the root, and only then decodes the bytes. Single-tree lookups share one_step; an asset balance
 * sits in a tree inside another, whose root nested_root takes from the owner's leaf. Callers must
 * tell an error, where nothing is proven, from an empty optional, which is a proven absence.
 */
#include "light/proofs.h"

#include <algorithm>

#include "smt/tree_tags.h"
#include "smt/tree_value.h"
#include "util/endian.h"

namespace qvl::light {

namespace {

// The four-iterator form also compares lengths, so a prefix does not match and neither view is
// read past its end.
bool same_bytes(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

}  // namespace

// Passed to qvl::verify_state_proof as its callback. The pair of trees is matched before the leaf
// is decoded, and a new kind of nested tree needs its own case here or its proofs are refused.
Result<Hash> nested_root(uint8_t outer, uint8_t nested, ByteView value) {
  if (outer == tree::kValidators && nested == tree::kDelegations) {
    QVL_ASSIGN(const ValidatorState v, ValidatorState::decode(value));
    return v.delegations_root;
  }
  if (outer == tree::kAssets && (nested == tree::kBalances || nested == tree::kFrozen)) {
    QVL_ASSIGN(const AssetState a, AssetState::decode(value));
    return nested == tree::kBalances ? a.balances_root : a.frozen_root;
  }
  return fail("tree {} is not inside tree {}", nested, outer);
}

Result<std::vector<std::optional<Bytes>>> verify_state_proof(const Hash& state_root,
                                                             const StateProof& proof) {
  // The qvl:: prefix names the outer namespace's function, not this wrapper of the same name.
  return qvl::verify_state_proof(state_root, proof, nested_root);
}

Result<std::optional<Bytes>> one_step(const Hash& state_root, const StateProof& proof, uint8_t tag,
                                      ByteView key) {
  // The size is tested first, so steps[0] is not read from an empty proof.
  if (proof.steps.size() != 1 || proof.steps[0].tree != tag) return Error("wrong kind of proof");
  // Without this, a valid proof about one key could be passed off as the answer for another.
  if (!same_bytes(proof.steps[0].key, key)) return Error("the proof is for another key");
  QVL_ASSIGN(auto values, verify_state_proof(state_root, proof));
  return std::move(values[0]);
}

Result<std::optional<types::Account>> verify_account_proof(const Hash& state_root, const Address& a,
                                                           const StateProof& proof) {
  QVL_ASSIGN(const auto v, one_step(state_root, proof, tree::kAccounts, a.bytes));
  // Absence must return before the decode, since an empty optional has no bytes to dereference.
  if (!v) return std::optional<types::Account>();
  QVL_ASSIGN(types::Account acct, decode_account(*v));
  return std::optional<types::Account>(std::move(acct));
}

Result<std::optional<ValidatorState>> verify_validator_proof(const Hash& state_root, const Address& a,
                                                             const StateProof& proof) {
  QVL_ASSIGN(const auto v, one_step(state_root, proof, tree::kValidators, a.bytes));
  if (!v) return std::optional<ValidatorState>();
  QVL_ASSIGN(ValidatorState val, ValidatorState::decode(*v));
  return std::optional<ValidatorState>(std::move(val));
}

// The name is the key byte for byte, with no case folding or trimming, so another spelling is
// another key.
Result<std::optional<Address>> verify_name_proof(const Hash& state_root, std::string_view name,
                                                 const StateProof& proof) {
  QVL_ASSIGN(const auto v, one_step(state_root, proof, tree::kNames, as_bytes(name)));
  if (!v) return std::optional<Address>();
  // The length must be settled before the copy, which would otherwise run past the fixed-size
  // array on a longer value.
  if (v->size() != Address::kSize) return Error("a name's value is an address");
  Address owner;
  std::copy(v->begin(), v->end(), owner.bytes.begin());
  return std::optional<Address>(owner);
}

Result<std::optional<uint64_t>> verify_asset_balance_proof(const Hash& state_root, uint64_t asset,
                                                           const Address& holder, const StateProof& proof) {
  const auto id = KeyTraits<uint64_t>::bytes(asset);
  // Only the first step is judged here, because the number of steps needed depends on whether the
  // asset exists.
  if (proof.steps.empty() || proof.steps[0].tree != tree::kAssets || !same_bytes(proof.steps[0].key, id))
    return Error("the proof is for another asset");
  QVL_ASSIGN(const auto values, verify_state_proof(state_root, proof));
  // An absent asset has no balances tree, so this returns before a second step is asked for.
  if (!values[0]) return std::optional<uint64_t>();
  if (proof.steps.size() != 2 || proof.steps[1].tree != tree::kBalances ||
      !same_bytes(proof.steps[1].key, holder.bytes))
    return Error("the proof is for another holder");
  // The asset exists but the holder has no entry: that is a balance of 0, distinct from the
  // nullopt above.
  if (!values[1]) return std::optional<uint64_t>(0);
  if (values[1]->size() != 8) return Error("a balance is 8 bytes");
  // Big-endian: the bytes 00 00 00 00 00 00 01 2C give 300. The length check above keeps the load
  // within the value.
  return std::optional<uint64_t>(load_be64(values[1]->data()));
}

Result<std::optional<HtlcState>> verify_htlc_proof(const Hash& state_root, uint64_t id,
                                                   const StateProof& proof) {
  QVL_ASSIGN(const auto v, one_step(state_root, proof, tree::kHtlcs, KeyTraits<uint64_t>::bytes(id)));
  if (!v) return std::optional<HtlcState>();
  QVL_ASSIGN(HtlcState h, HtlcState::decode(*v));
  return std::optional<HtlcState>(h);
}

}  // namespace qvl::light
