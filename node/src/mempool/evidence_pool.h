// EvidencePool: proofs of equivocation seen and not yet in a final block,
// at most one per offending validator (the validator of the evidence's
// first vote), at most 1,000 in all.
//
// Validity is the ledger's evidence check (exec::check_evidence) unless
// another check is passed in (tests). Refusals are silent: add() only
// answers false.
//
// Thread safety: none; one owner, the consensus loop.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <vector>

#include "crypto/address.h"
#include "state/state.h"
#include "types/evidence.h"
#include "util/result.h"

namespace qvl::mempool {

// Whether evidence is valid against a state (the ledger's evidence check).
using EvidenceCheck = std::function<Status(const State&, const types::Evidence&)>;

class EvidencePool {
 public:
  static constexpr size_t kCapacity = 1'000;

  // With the ledger's evidence check.
  EvidencePool();
  explicit EvidencePool(EvidenceCheck check, size_t capacity = kCapacity)
      : check_(std::move(check)), capacity_(capacity) {}

  // Adds evidence valid against `state` unless the pool already holds
  // evidence against the same validator or is full; true when added.
  bool add(const State& state, types::Evidence evidence);
  // Keeps exactly the entries still valid against `state` (the state after
  // a final block).
  void prune(const State& state);

  // All entries, ascending validator address: what a proposal carries.
  std::vector<types::Evidence> entries() const;
  size_t size() const { return by_validator_.size(); }
  bool contains(const Address& validator) const { return by_validator_.contains(validator); }

 private:
  EvidenceCheck check_;
  size_t capacity_;
  std::map<Address, types::Evidence> by_validator_;
};

}  // namespace qvl::mempool
