// Bit packing of polynomials for the ML-DSA encodings (FIPS 204 section 7.1):
// each of the 256 coefficients, mapped to an unsigned value below 2^B, takes
// B bits, least significant first, so a polynomial takes 32 * B bytes.
// Internal to the ML-DSA code. Loop counts depend only on B, never on data.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "crypto/mldsa/poly.h"

namespace qvl::crypto::mldsa::detail {

// Writes 32 * B bytes: the B low bits of map(c[i]) for every coefficient.
// Eight coefficients take exactly B bytes and go through one 64-bit word
// (narrow fields) or two or three, with every shift a constant; the words
// of a group are stored whole, the next group overwriting what they wrote
// past it, and the last group byte by byte.
template <int B, class Map>
inline void pack_bits(uint8_t* out, const Poly& p, Map map) {
  static_assert(B >= 1 && B <= 24);
  constexpr uint32_t mask = (uint32_t{1} << B) - 1;
  constexpr int kWords = (8 * B + 63) / 64;
  for (int g = 0; g < kN / 8; ++g, out += B) {
    uint64_t w[kWords] = {};
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
      const uint64_t v = static_cast<uint32_t>(map(p.c[8 * g + k])) & mask;
      const int bit = k * B;
      w[bit / 64] |= v << (bit % 64);
      if (bit % 64 + B > 64) w[bit / 64 + 1] |= v >> (64 - bit % 64);
    }
    if (std::endian::native == std::endian::little && kWords > 1 && g + 1 < kN / 8) {
      for (int i = 0; i < kWords; ++i) std::memcpy(out + 8 * i, &w[i], 8);
    } else {
#pragma GCC unroll 24
      for (int i = 0; i < B; ++i) out[i] = static_cast<uint8_t>(w[i / 8] >> (8 * (i % 8)));
    }
  }
}

// Reads 32 * B bytes into c[i] = map(next B-bit value). Eight coefficients
// take exactly B bytes; a group is read as whole 64-bit words where they
// stay inside the 32 * B bytes, and otherwise byte by byte, so no byte past
// them is read. Within a group every shift is a constant.
template <int B, class Map>
inline void unpack_bits(Poly& p, const uint8_t* in, Map map) {
  static_assert(B >= 1 && B <= 24);
  constexpr uint32_t mask = (uint32_t{1} << B) - 1;
  constexpr int kWords = (8 * B + 63) / 64;
  for (int g = 0; g < kN / 8; ++g, in += B) {
    if (std::endian::native == std::endian::little && g * B + 8 * kWords <= 32 * B) {
      uint64_t w[kWords];
      std::memcpy(w, in, sizeof w);
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) {
        const int bit = k * B;
        uint64_t v = w[bit / 64] >> (bit % 64);
        if (bit % 64 + B > 64) v |= w[bit / 64 + 1] << (64 - bit % 64);
        p.c[8 * g + k] = map(static_cast<int32_t>(static_cast<uint32_t>(v) & mask));
      }
      continue;
    }
    for (int k = 0; k < 8; ++k) {
      const int first = k * B / 8, shift = k * B % 8, bytes = (shift + B + 7) / 8;
      uint32_t v = 0;
      for (int i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(in[first + i]) << (8 * i);
      p.c[8 * g + k] = map(static_cast<int32_t>((v >> shift) & mask));
    }
  }
}

}  // namespace qvl::crypto::mldsa::detail
