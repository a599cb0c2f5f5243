// Keccak-f[1600] and the FIPS 202 functions built on it: SHA3-256,
// SHAKE128 and SHAKE256.
//
// Portable code, the same in the native and the WebAssembly builds (both
// little-endian, which the lane loads rely on). A sponge is a plain value:
// copy it to fork a hash state. One object must not be used from two threads
// at once; independent objects need nothing. Nothing here allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "util/bytes.h"

namespace qvl::crypto {

// The 24 round constants RC of the iota step (FIPS 202 section 3.2.5): the
// one table of every Keccak-f[1600] kernel.
inline constexpr uint64_t kKeccakRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// One application of the Keccak-f[1600] permutation to 25 lanes, lane
// (x, y) at index x + 5y, each lane little-endian as FIPS 202 orders bits.
void keccak_f1600(uint64_t state[25]);

// A Keccak sponge with rate `kRate` bytes and domain padding byte `kPad`
// (0x06 for SHA3, 0x1f for SHAKE).
//
// absorb() may be called any number of times with pieces of any size; the
// result depends only on their concatenation. The first squeeze() pads and
// ends absorbing; later squeeze() calls continue the same output stream, so
// squeezing n then m bytes gives the same bytes as squeezing n + m at once.
// absorb() after squeeze() is a caller's fault (InternalFault).
template <size_t kRate, uint8_t kPad>
class KeccakSponge {
 public:
  static constexpr size_t rate = kRate;

  void absorb(ByteView data);
  void squeeze(std::span<uint8_t> out);

  template <size_t N>
  std::array<uint8_t, N> squeeze() {
    std::array<uint8_t, N> out;
    squeeze(out);
    return out;
  }

 private:
  void pad();

  uint64_t s_[25] = {};
  size_t pos_ = 0;  // byte offset into the rate while absorbing or squeezing
  bool squeezing_ = false;
};

using Shake128 = KeccakSponge<168, 0x1f>;
using Shake256 = KeccakSponge<136, 0x1f>;
using Sha3_256Sponge = KeccakSponge<136, 0x06>;

// Incremental SHA3-256: update() any number of times, then finish() once.
class Sha3_256 {
 public:
  void update(ByteView data) { sponge_.absorb(data); }
  Hash finish() { return sponge_.squeeze<32>(); }

 private:
  Sha3_256Sponge sponge_;
};

// One-shot functions: no state object, nothing allocated.
Hash sha3_256(ByteView data);
void shake128(ByteView data, std::span<uint8_t> out);
void shake256(ByteView data, std::span<uint8_t> out);

extern template class KeccakSponge<168, 0x1f>;
extern template class KeccakSponge<136, 0x1f>;
extern template class KeccakSponge<136, 0x06>;

}  // namespace qvl::crypto
