// The weight of a commit certificate: how much of a validator list validly
// signed a block.
//
// One walk weighs every certificate in the system (weigh_commit): the
// signatures in the order given, a signer seen twice refused as "duplicate
// signer in commit", a signer looked up in the list, its signature verified
// with the list's key, its weight added in 128 bits. The callers differ only
// in what a signer outside the list does and in the words of a bad
// signature (WeighRule): signed_weight skips outsiders (the light client
// weighs a header's commit against a set that need not be the one that
// signed it, and the node weighs a peer's certificate in a conflict check),
// while the ledger's verification of a block's certificate refuses them
// (exec::verify_commit), because such a certificate is carried on into the
// next block.
//
// Pure and thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/address.h"
#include "crypto/alg.h"
#include "types/commit.h"
#include "types/header.h"
#include "types/validator_set.h"
#include "util/bytes.h"
#include "util/result.h"
#include "util/u128.h"

namespace qvl::light {

// 3 × signed > 2 × total: strictly more than two thirds. Both are sums of
// u64 weights over at most 2^32 entries, so the products fit in 128 bits.
inline bool more_than_two_thirds(u128 signed_weight, u128 total) { return signed_weight * 3 > total * 2; }

// The summed weight of a list, in 128 bits.
u128 total_weight(std::span<const types::ValidatorEntry> validators);

// A listed signer as the walk sees it; `pubkey` is borrowed from the list.
struct SignerKey {
  uint64_t weight = 0;
  Alg alg;
  ByteView pubkey;
};

// What the walk does with a signer that the list does not hold (`outsider`
// empty: it counts for nothing; else the refusal), and the refusal of a
// signature that does not verify.
struct WeighRule {
  std::string_view outsider;
  std::string_view bad_signature;
};

// signed_weight's rule.
inline constexpr WeighRule kSkipOutsiders{{}, "bad signature in commit"};

// The walk over `sigs`. `find(address)` gives the signer's
// std::optional<SignerKey>; `verify(index, key)` whether signature `index`
// verifies under that key (the caller holds the signed bytes, and may have
// judged the signature ahead).
template <class Find, class Verify>
Result<u128> weigh_commit(std::span<const types::CommitSig> sigs, const WeighRule& rule, Find&& find,
                          Verify&& verify) {
  std::set<Address> seen;
  u128 sum = 0;
  for (size_t i = 0; i < sigs.size(); ++i) {
    const types::CommitSig& s = sigs[i];
    if (!seen.insert(s.validator).second) return Error("duplicate signer in commit");
    const std::optional<SignerKey> key = find(s.validator);
    if (!key) {
      if (!rule.outsider.empty()) return Error(std::string(rule.outsider));
      continue;
    }
    if (!verify(i, *key)) return Error(std::string(rule.bad_signature));
    sum += key->weight;
  }
  return sum;
}

// Verdicts of one commit's signatures already judged, by signature index
// and key, so that weighing the same commit against a second list verifies
// a signature again only under a key it was not yet tried with.
class SigVerdicts {
 public:
  explicit SigVerdicts(size_t signatures) : tried_(signatures) {}
  std::optional<bool> find(size_t index, const SignerKey& key) const;
  void add(size_t index, const SignerKey& key, bool ok);

 private:
  struct Tried {
    Alg alg;
    ByteView pubkey;
    bool ok = false;
  };
  std::vector<std::vector<Tried>> tried_;
};

// The summed weight of the members of `validators` that validly signed
// `commit` for `header` (the first entry of an address counts). Refused, in
// check order: "commit is for a different height", "commit is for a
// different block", "header is for a different chain", then per signature
// "duplicate signer in commit" or "bad signature in commit"; a signer
// outside the list counts for nothing and fails nothing. `verdicts`, when
// given, is consulted and filled (it must belong to this commit).
Result<u128> signed_weight(std::string_view chain_id, std::span<const types::ValidatorEntry> validators,
                           const types::BlockHeader& header, const types::Commit& commit,
                           SigVerdicts* verdicts = nullptr);

}  // namespace qvl::light
