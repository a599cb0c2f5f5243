/*
 * Moves a caller-held record of the last accepted header forward. init makes the first record from
 * a header whose hash the caller already knows; verify takes a record and returns its successor,
 * which goes into the next call. Both pass the validator lists they are given through check_set
 * before keeping or weighing them. The record passed in is const, so after a refusal the caller
 * goes on with the one it had.
 */
#include "light/light.h"

#include <set>

#include "crypto/address.h"
#include "light/signed_weight.h"

namespace qvl::light {

// The hash ties the list as a whole to the header; the loop then checks each entry. Addresses must
// be distinct because total_weight adds up every entry while signed_weight finds only the first
// one of an address.
Status check_set(std::span<const types::ValidatorEntry> list, const Hash& expected_hash) {
  // An empty set kept as the next one could never be satisfied, since 3 × 0 > 2 × 0 is false.
  if (list.empty()) return Error("empty validator set");
  if (types::validators_hash(list) != expected_hash) return Error("validator set does not match the header");
  std::set<Address> seen;
  for (const types::ValidatorEntry& e : list) {
    if (e.pubkey.size() != e.alg.public_key_size()) return Error("validator key has the wrong length");
    if (Address::from_pubkey(e.alg.id(), e.pubkey) != e.address)
      return Error("validator address does not match its key");
    if (!seen.insert(e.address).second) return Error("duplicate validator in set");
  }
  return {};
}

Result<Trusted> init(const types::BlockHeader& header, const Hash& expected_hash,
                     std::span<const types::ValidatorEntry> next_validators) {
  const Hash hash = header.hash();
  if (hash != expected_hash) return Error("header does not match the trusted checkpoint hash");
  QVL_TRY(check_set(next_validators, header.next_validators_hash));
  return Trusted{header.chain_id,     header.genesis_hash,
                 header.height,       hash,
                 header.timestamp_ms, {next_validators.begin(), next_validators.end()}};
}

Result<Trusted> verify(const Trusted& trusted, const types::BlockHeader& header, const types::Commit& commit,
                       std::span<const types::ValidatorEntry> validators,
                       std::span<const types::ValidatorEntry> next_validators, uint64_t now_ms,
                       uint64_t trusting_period_ms) {
  const types::BlockHeader& h = header;
  if (h.chain_id != trusted.chain_id) return Error("header is for a different chain");
  if (h.genesis_hash != trusted.genesis_hash) return Error("header names another genesis");
  // Equal height is refused too, so a second header at the same height cannot replace the accepted
  // one.
  if (h.height <= trusted.height) return Error("header is not newer than the trusted one");
  if (h.timestamp_ms <= trusted.time_ms) return Error("header time is not after the trusted header");
  // Saturates instead of wrapping: near UINT64_MAX the sum would come out small and refuse good
  // headers. With now_ms at 50,000, a header time of 60,000 passes and 60,001 does not.
  const uint64_t latest = now_ms > UINT64_MAX - kMaxClockDriftMs ? UINT64_MAX : now_ms + kMaxClockDriftMs;
  if (h.timestamp_ms > latest) return Error("header time is in the future");
  // A clock behind the accepted header gives age 0; the plain unsigned subtraction would wrap to a
  // huge age and report expiry. An age equal to the period still passes.
  const uint64_t age = now_ms > trusted.time_ms ? now_ms - trusted.time_ms : 0;
  if (age > trusting_period_ms)
    return Error(
        "trusted checkpoint expired: it is older than the trusting period, so a fresh checkpoint is needed");
  // Both lists are tied to the header before any signature is verified, so the weights used below
  // are those its hashes commit to.
  QVL_TRY(check_set(validators, h.validators_hash));
  QVL_TRY(check_set(next_validators, h.next_validators_hash));

  // A skip weighs the same commit against a second set: a signature is
  // verified again only under a key the first pass did not try.
  SigVerdicts verdicts(commit.sigs.size());
  QVL_ASSIGN(const u128 w, signed_weight(trusted.chain_id, validators, h, commit, &verdicts));
  // With a total of 300, a signed weight of 200 fails (600 > 600 is false) and 201 passes.
  if (!more_than_two_thirds(w, total_weight(validators)))
    return Error("commit lacks two-thirds of the header's validator set");
  const Hash hash = h.hash();
  // The + 1 cannot wrap, because the header's height is already known to be greater than the
  // record's.
  if (h.height == trusted.height + 1) {
    if (h.parent_hash != trusted.hash) return Error("header does not extend the trusted header");
    // Comparing hashes is enough here: check_set tied `validators` to the same hash, so the weight
    // counted above is that of the expected set.
    if (types::validators_hash(trusted.next_validators) != h.validators_hash)
      return Error("header is signed by an unexpected validator set");
  } else {
    // Uses the weights in the old record, not the new header's, so validators that joined since
    // add nothing.
    QVL_ASSIGN(const u128 w2, signed_weight(trusted.chain_id, trusted.next_validators, h, commit, &verdicts));
    if (!more_than_two_thirds(w2, total_weight(trusted.next_validators)))
      return fail("need-bisection: the validator set changed too much to skip to height {}", h.height);
  }
  return Trusted{trusted.chain_id, trusted.genesis_hash,
                 h.height,         hash,
                 h.timestamp_ms,   {next_validators.begin(), next_validators.end()}};
}

// Compares fields only and does not examine the proof's steps; verify_state_proof does that
// against the state root.
Status check_proof_header(const types::BlockHeader& header, const StateProof& proof) {
  if (proof.height != header.height || proof.block_hash != header.hash())
    return Error("the proof is for another block");
  if (proof.state_root != header.state_root) return Error("the proof is for another state root");
  return {};
}

}  // namespace qvl::light
