// Keccak-f[1600] and the FIPS 202 functions built on it: SHA3-256,
// SHAKE128 and SHAKE256 (incremental absorb, then squeeze any length).
//
// Portable code, the same in the native and the WebAssembly builds. A
// sponge is a plain value: copy it to fork a hash state. Not thread-safe
// for concurrent use of one object; independent objects need nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "util/bytes.h"

namespace qvl::crypto {

// One application of the Keccak-f[1600] permutation to 25 lanes.
void keccak_f1600(uint64_t state[25]);

// A Keccak sponge with rate `kRate` bytes and domain padding byte `kPad`
// (0x06 for SHA3, 0x1f for SHAKE).
template <size_t kRate, uint8_t kPad>
class KeccakSponge {
 public:
  static constexpr size_t rate = kRate;

  // Absorbs more input. Precondition: squeeze() has not been called.
  void absorb(ByteView data);
  // Pads (on the first call) and writes out.size() bytes of output; later
  // calls continue the same output stream.
  void squeeze(std::span<uint8_t> out);

 private:
  void finish();

  uint64_t s_[25] = {};
  size_t pos_ = 0;  // byte offset into the rate while absorbing or squeezing
  bool squeezing_ = false;
};

using Shake128 = KeccakSponge<168, 0x1f>;
using Shake256 = KeccakSponge<136, 0x1f>;
using Sha3_256Sponge = KeccakSponge<136, 0x06>;

// SHA3-256 of exactly the bytes given.
Hash sha3_256(ByteView data);

extern template class KeccakSponge<168, 0x1f>;
extern template class KeccakSponge<136, 0x1f>;
extern template class KeccakSponge<136, 0x06>;

}  // namespace qvl::crypto
