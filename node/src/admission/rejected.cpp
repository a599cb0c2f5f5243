#include "admission/rejected.h"

#include <cstring>
#include <random>

namespace qvl::admission {

namespace {

// A per-process key so that nobody can pick hashes that pile into one
// bucket; the hashes themselves are SHA3 outputs, so mixing eight of their
// bytes with it is enough.
uint64_t process_key() {
  static const uint64_t key = [] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  }();
  return key;
}

}  // namespace

size_t HashOfHash::operator()(const Hash& h) const noexcept {
  uint64_t a = 0, b = 0;
  std::memcpy(&a, h.data(), 8);
  std::memcpy(&b, h.data() + 8, 8);
  uint64_t z = a ^ process_key() ^ (b * 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<size_t>(z ^ (z >> 31));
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
