/*
 * Runs evidence through the configured check on entry and again at each prune, holding what passes
 * in a map keyed by the first vote's validator, whose order entries() returns.
 */
#include "mempool/evidence_pool.h"

#include "exec/evidence.h"

namespace qvl::mempool {

EvidencePool::EvidencePool() : EvidencePool(&exec::check_evidence) {}

bool EvidencePool::add(const State& state, types::Evidence evidence) {
  const Address validator = evidence.vote_a.validator;
  // Both lookups come before the check, so duplicates and a full pool never run it.
  if (by_validator_.contains(validator)) return false;
  if (by_validator_.size() >= capacity_) return false;
  if (!check_(state, evidence).ok()) return false;
  by_validator_.emplace(validator, std::move(evidence));
  return true;
}

void EvidencePool::prune(const State& state) {
  std::erase_if(by_validator_, [&](const auto& kv) { return !check_(state, kv.second).ok(); });
}

std::vector<types::Evidence> EvidencePool::entries() const {
  std::vector<types::Evidence> out;
  out.reserve(by_validator_.size());
  for (const auto& [v, e] : by_validator_) out.push_back(e);
  return out;
}

}  // namespace qvl::mempool
