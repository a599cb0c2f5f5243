// Bit packing of polynomials for the ML-DSA encodings (FIPS 204 section 7.1):
// each of the 256 coefficients, mapped to an unsigned value below 2^B, takes
// B bits, least significant first, so a polynomial takes 32 * B bytes.
// Internal to the ML-DSA code. Loop counts depend only on B, never on data.
#pragma once

#include <cstdint>

#include "crypto/mldsa/poly.h"

namespace qvl::crypto::mldsa::detail {

// Writes 32 * B bytes: the B low bits of map(c[i]) for every coefficient.
// Narrow fields (the hot case: w1 in every signing attempt) go eight
// coefficients, exactly B bytes, at a time through one 64-bit word.
template <int B, class Map>
inline void pack_bits(uint8_t* out, const Poly& p, Map map) {
  static_assert(B >= 1 && B <= 24);
  constexpr uint32_t mask = (uint32_t{1} << B) - 1;
  if constexpr (B <= 8) {
    for (int g = 0; g < kN / 8; ++g, out += B) {
      uint64_t acc = 0;
      for (int k = 0; k < 8; ++k)
        acc |= static_cast<uint64_t>(static_cast<uint32_t>(map(p.c[8 * g + k])) & mask) << (k * B);
      for (int i = 0; i < B; ++i) out[i] = static_cast<uint8_t>(acc >> (8 * i));
    }
  } else {
    uint64_t acc = 0;
    int bits = 0;
    for (int i = 0; i < kN; ++i) {
      acc |= static_cast<uint64_t>(static_cast<uint32_t>(map(p.c[i])) & mask) << bits;
      bits += B;
      while (bits >= 8) {
        *out++ = static_cast<uint8_t>(acc);
        acc >>= 8;
        bits -= 8;
      }
    }
  }
}

// Reads 32 * B bytes into c[i] = map(next B-bit value). Eight coefficients
// take exactly B bytes; within such a group every offset is a constant, so
// each value is assembled from the two to four bytes that hold it, and no
// byte past the group is read.
template <int B, class Map>
inline void unpack_bits(Poly& p, const uint8_t* in, Map map) {
  static_assert(B >= 1 && B <= 24);
  constexpr uint32_t mask = (uint32_t{1} << B) - 1;
  for (int g = 0; g < kN / 8; ++g, in += B) {
    for (int k = 0; k < 8; ++k) {
      const int first = k * B / 8, shift = k * B % 8, bytes = (shift + B + 7) / 8;
      uint32_t v = 0;
      for (int i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(in[first + i]) << (8 * i);
      p.c[8 * g + k] = map(static_cast<int32_t>((v >> shift) & mask));
    }
  }
}

}  // namespace qvl::crypto::mldsa::detail
