/*
 * Joins two random draws into one 64-bit key; concurrent first callers share it.
 */
#include "admission/keyed_hash.h"

#include <random>

namespace qvl::admission {

uint64_t process_key() {
  static const uint64_t key = [] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  }();
  return key;
}

}  // namespace qvl::admission
