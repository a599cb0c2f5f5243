/*
 * Decodes HTLC records from proven state: a leaf is decoded only after one_step has accepted the
 * proof for that id against the state root.
 */
#include "light/htlc_leaf.h"

#include "crypto/dec.h"
#include "light/proofs.h"
#include "smt/tree_tags.h"
#include "smt/tree_value.h"

namespace qvl::light {

Result<HtlcState> HtlcState::decode(ByteView leaf) {
  Dec d(leaf);
  HtlcState h;
  QVL_ASSIGN(h.sender, d.addr());
  QVL_ASSIGN(h.recipient, d.addr());
  QVL_ASSIGN(h.amount, d.u64());
  QVL_ASSIGN(h.hash_sha256, d.hash32());
  QVL_ASSIGN(h.timeout_ms, d.u64());
  QVL_ASSIGN(h.created_ms, d.u64());
  QVL_ASSIGN(h.created_height, d.u64());
  QVL_TRY(d.end());
  return h;
}

Result<std::optional<HtlcState>> verify_htlc_proof(const Hash& state_root, uint64_t id, const StateProof& proof) {
  const auto key = KeyTraits<uint64_t>::bytes(id);
  QVL_ASSIGN(const auto v, one_step(state_root, proof, tree::kHtlcs, key));
  // A proof that yields no leaf is a success holding nullopt, distinct from an error result.
  if (!v) return std::optional<HtlcState>();
  QVL_ASSIGN(HtlcState h, HtlcState::decode(*v));
  return std::optional<HtlcState>(h);
}

}  // namespace qvl::light
