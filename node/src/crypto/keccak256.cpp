#include "crypto/keccak256.h"

#include <cstring>

#include "crypto/keccak.h"

namespace qvl::crypto {

Hash keccak256(ByteView data) {
  constexpr size_t kRate = 136;
  uint64_t s[25] = {};
  // Lanes are little-endian (keccak.h), so a block is XORed in byte by byte
  // over the state's own bytes.
  auto* state = reinterpret_cast<uint8_t*>(s);
  const uint8_t* p = data.data();
  size_t n = data.size();
  for (; n >= kRate; p += kRate, n -= kRate) {
    for (size_t i = 0; i < kRate; ++i) state[i] ^= p[i];
    keccak_f1600(s);
  }
  for (size_t i = 0; i < n; ++i) state[i] ^= p[i];
  state[n] ^= 0x01;
  state[kRate - 1] ^= 0x80;
  keccak_f1600(s);
  Hash out;
  std::memcpy(out.data(), state, out.size());
  return out;
}

}  // namespace qvl::crypto
