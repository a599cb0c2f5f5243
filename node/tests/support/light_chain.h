// Light-client fixtures shared by the tests and the benchmarks: validator
// keys determined by a number, headers naming their validator sets, and
// commits of precommits those keys sign (deterministically, so a rerun
// writes the same bytes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "crypto/keypair.h"
#include "crypto/mldsa.h"
#include "crypto/tags.h"
#include "types/commit.h"
#include "types/header.h"
#include "types/validator_set.h"
#include "types/vote.h"
#include "util/fault.h"

namespace qvl::testkit::light {

using Set = std::vector<types::ValidatorEntry>;

// The ML-DSA key pair of a number (ML-DSA-44 or ML-DSA-65).
inline KeyPair validator_key(uint32_t n, Alg alg = Alg::MlDsa44) {
  crypto::mldsa::Seed xi{};
  for (size_t i = 0; i < xi.size(); ++i) xi[i] = static_cast<uint8_t>(n * 37 + i + (n >> 8));
  const auto set = alg == Alg::MlDsa65 ? crypto::mldsa::ParamSet::MlDsa65 : crypto::mldsa::ParamSet::MlDsa44;
  crypto::mldsa::Keys k = crypto::mldsa::keygen_internal(set, xi);
  return KeyPair{alg, std::move(k.public_key), std::move(k.secret_key)};
}

inline types::ValidatorEntry entry(const KeyPair& k, uint64_t weight) {
  return {k.address(), weight, k.alg, k.public_key};
}

inline types::BlockHeader header(const std::string& chain_id, const Hash& genesis, uint64_t height,
                                 const Hash& parent, uint64_t time, const Set& set, const Set& next,
                                 const Hash& state_root = {}) {
  types::BlockHeader h;
  h.chain_id = chain_id;
  h.genesis_hash = genesis;
  h.height = height;
  h.parent_hash = parent;
  h.timestamp_ms = time;
  h.proposer = set.empty() ? Address{} : set[0].address;
  h.state_root = state_root;
  h.validators_hash = types::validators_hash(set);
  h.next_validators_hash = types::validators_hash(next);
  return h;
}

// The precommit signature of `k` for header `h` at its height in `round`.
inline Bytes precommit(const KeyPair& k, const types::BlockHeader& h, uint32_t round) {
  const Bytes msg = types::vote_sign_bytes(h.chain_id, h.genesis_hash, types::VoteType::Precommit, h.height,
                                           round, h.hash());
  const auto set =
      k.alg == Alg::MlDsa65 ? crypto::mldsa::ParamSet::MlDsa65 : crypto::mldsa::ParamSet::MlDsa44;
  auto sig = crypto::mldsa::sign_deterministic(set, k.secret_key, msg, as_bytes(kSignatureContext));
  if (!sig.ok()) fault("signing a precommit failed: " + sig.error().message());
  return *sig;
}

inline types::Commit commit(const types::BlockHeader& h, const std::vector<const KeyPair*>& signers,
                            uint32_t round = 2) {
  types::Commit c{h.height, round, h.hash(), {}};
  for (const KeyPair* k : signers) c.sigs.push_back({k->address(), precommit(*k, h, round)});
  return c;
}

}  // namespace qvl::testkit::light
