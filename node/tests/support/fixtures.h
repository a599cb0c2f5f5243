// Small fixtures shared by the tests: addresses, hashes and byte strings
// made from one or two bytes, so that a test shows which value it means.
// Deterministic and independent of the code under test.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/address.h"
#include "util/bytes.h"

namespace qvl::testkit {

// An address of the algorithm id `alg` whose 32 key-hash bytes are all
// `fill`.
inline Address addr(uint8_t alg, uint8_t fill) {
  Address a;
  a.bytes.fill(fill);
  a.bytes[0] = alg;
  return a;
}

// A hash whose 32 bytes are all `fill`.
inline Hash hash_of(uint8_t fill) {
  Hash h;
  h.fill(fill);
  return h;
}

// n bytes counting up from `seed` (wrapping at 256).
inline Bytes bytes_of(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i);
  return b;
}

}  // namespace qvl::testkit
