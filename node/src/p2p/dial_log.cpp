/*
 * Keeps a short list of failing addresses and the time the current run of failures began. The
 * first failure after a success sets that time, later ones leave it alone, and a success clears
 * both.
 */
#include "p2p/dial_log.h"

#include <algorithm>

namespace qvl::p2p {

void DialLog::failed(const std::string& address, std::string error) {
  const uint64_t now = clock_.now_ms();
  std::lock_guard lk(mu_);
  if (!since_ms_) since_ms_ = now;
  const uint64_t heard = next_++;
  for (Entry& e : tried_) {
    // A repeat keeps its place in the list but takes a new `heard` number, so eviction follows
    // recency and not position.
    if (e.failure.address == address) {
      e.failure.error = std::move(error);
      e.heard = heard;
      return;
    }
  }
  if (tried_.size() >= kMaxTried) {
    tried_.erase(std::min_element(tried_.begin(), tried_.end(),
                                  [](const Entry& a, const Entry& b) { return a.heard < b.heard; }));
  }
  tried_.push_back({{address, std::move(error)}, heard});
}

void DialLog::reached() {
  std::lock_guard lk(mu_);
  since_ms_.reset();
  tried_.clear();
}

std::optional<NoPeerReachable> DialLog::report() const {
  std::lock_guard lk(mu_);
  if (!since_ms_) return std::nullopt;
  NoPeerReachable out{*since_ms_, {}};
  out.tried.reserve(tried_.size());
  for (const Entry& e : tried_) out.tried.push_back(e.failure);
  return out;
}

}  // namespace qvl::p2p
