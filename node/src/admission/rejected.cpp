#include "admission/rejected.h"

#include <cstring>

#include "admission/keyed_hash.h"

namespace qvl::admission {

size_t HashOfHash::operator()(const Hash& h) const noexcept {
  uint64_t a = 0, b = 0;
  std::memcpy(&a, h.data(), 8);
  std::memcpy(&b, h.data() + 8, 8);
  // The hashes are SHA3 outputs, so sixteen of their bytes mixed with the
  // key are enough.
  return static_cast<size_t>(mix64(a ^ process_key() ^ (b * 0x9e3779b97f4a7c15ULL)));
}

void Rejected::insert(const Hash& h) {
  std::lock_guard lock(mu_);
  if (!seen_.insert(h).second) return;
  order_.push_back(h);
  while (order_.size() > capacity_) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
}

bool Rejected::contains(const Hash& h) const {
  std::lock_guard lock(mu_);
  return seen_.contains(h);
}

size_t Rejected::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

Rejected& rejected() {
  static Rejected cache;
  return cache;
}

}  // namespace qvl::admission
