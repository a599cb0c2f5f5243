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

// An address whose 33 bytes, the algorithm id included, are all `fill`.
inline Address filled_addr(uint8_t fill) {
  Address a;
  a.bytes.fill(fill);
  return a;
}

// An address whose bytes are all `fill` but the last, which is `last`:
// addresses that share every tree path bit but the final ones.
inline Address addr_ending(uint8_t fill, uint8_t last) {
  Address a = filled_addr(fill);
  a.bytes.back() = last;
  return a;
}

// An address of zero bytes ending in `i` big-endian (its last 8 bytes):
// as many distinct addresses as a test wants, in the order of `i`.
inline Address numbered_addr(uint64_t i) {
  Address a = filled_addr(0);
  for (size_t b = 0; b < 8; ++b) a.bytes[a.bytes.size() - 8 + b] = static_cast<uint8_t>(i >> (56 - 8 * b));
  return a;
}

// An address of the algorithm id `alg` whose 32 key-hash bytes repeat the
// 8 bytes of `n`, least significant first: distinct addresses for distinct
// `n`, every byte of the key varied.
inline Address repeated_addr(uint8_t alg, uint64_t n) {
  Address a;
  for (size_t i = 1; i < a.bytes.size(); ++i) a.bytes[i] = static_cast<uint8_t>(n >> (8 * (i % 8)));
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
