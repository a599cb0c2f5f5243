/*
 * Adds up how much of a validator list's weight stands behind a commit. signed_weight checks that
 * commit and header belong together, builds the one message its signatures are verified over, and
 * gives weigh_commit two lambdas, for finding a signer and judging its signature. A SigVerdicts
 * passed to two such calls carries results from the first to the second.
 */
#include "light/signed_weight.h"

#include <algorithm>

#include "crypto/verify.h"
#include "types/vote.h"

namespace qvl::light {

u128 total_weight(std::span<const types::ValidatorEntry> validators) {
  u128 t = 0;
  for (const types::ValidatorEntry& e : validators) t += e.weight;
  return t;
}

// Keys are compared by content, since two lists hold the same key at different addresses in
// memory. An index beyond the constructor's count makes at() throw.
std::optional<bool> SigVerdicts::find(size_t index, const SignerKey& key) const {
  for (const Tried& t : tried_.at(index))
    if (t.alg == key.alg &&
        std::equal(t.pubkey.begin(), t.pubkey.end(), key.pubkey.begin(), key.pubkey.end()))
      return t.ok;
  return std::nullopt;
}

// Stores a view of the key, not a copy, so the validator lists must outlive the verdicts.
void SigVerdicts::add(size_t index, const SignerKey& key, bool ok) {
  tried_.at(index).push_back(Tried{key.alg, key.pubkey, ok});
}

Result<u128> signed_weight(std::string_view chain_id, std::span<const types::ValidatorEntry> validators,
                           const types::BlockHeader& header, const types::Commit& commit,
                           SigVerdicts* verdicts) {
  if (commit.height != header.height) return Error("commit is for a different height");
  if (commit.block_hash != header.hash()) return Error("commit is for a different block");
  if (header.chain_id != chain_id) return Error("header is for a different chain");
  const Bytes msg = types::vote_sign_bytes(chain_id, header.genesis_hash, types::VoteType::Precommit,
                                           commit.height, commit.round, commit.block_hash);
  const auto find = [&](const Address& a) -> std::optional<SignerKey> {
    for (const types::ValidatorEntry& e : validators)
      if (e.address == a) return SignerKey{e.weight, e.alg, e.pubkey};
    return std::nullopt;
  };
  const auto verify = [&](size_t i, const SignerKey& key) {
    if (verdicts) {
      if (const std::optional<bool> known = verdicts->find(i, key)) return *known;
    }
    const bool ok = crypto::verify(key.alg, key.pubkey, msg, commit.sigs[i].sig);
    // Failures are recorded as well as successes.
    if (verdicts) verdicts->add(i, key, ok);
    return ok;
  };
  return weigh_commit(commit.sigs, kSkipOutsiders, find, verify);
}

}  // namespace qvl::light
