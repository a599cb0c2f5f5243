// Rejected: the process-wide cache of witness hashes whose signature checks
// failed for a reason the transaction's bytes alone decide, so that the
// same bytes arriving again are dropped without another verification.
//
// Bounded at `capacity` hashes; it forgets by age of insertion only (the
// oldest insertion first), never by use. Re-inserting a known hash changes
// nothing, its age included.
//
// Thread safety: every member takes the cache's own mutex, and no other
// lock is taken while it is held (lock order: this mutex is a leaf; callers
// never hold the limiter's mutex or any other while calling in).
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "util/bytes.h"

namespace qvl::admission {

struct HashOfHash {
  size_t operator()(const Hash& h) const noexcept;
};

class Rejected {
 public:
  static constexpr size_t kCapacity = 100'000;

  explicit Rejected(size_t capacity = kCapacity) : capacity_(capacity) {}
  Rejected(const Rejected&) = delete;
  Rejected& operator=(const Rejected&) = delete;

  void insert(const Hash& h);
  bool contains(const Hash& h) const;
  size_t size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;  // leaf lock: guards order_ and seen_
  std::deque<Hash> order_;
  std::unordered_set<Hash, HashOfHash> seen_;
};

// The process-wide cache, built on first use.
Rejected& rejected();

}  // namespace qvl::admission
