#include "util/fast_hash.h"

#include <cstddef>
#include <cstring>

namespace qvl {

namespace {

constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;

inline uint64_t word(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

inline uint64_t mix(uint64_t h, uint64_t w) {
  h = (h ^ w) * kMul;
  return h ^ (h >> 29);
}

}  // namespace

// Four independent multiply-xorshift lanes over 32-byte blocks, so that
// the multiplications overlap; the tail and the length are mixed in last.
uint64_t fast_hash(std::string_view bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  uint64_t a = 0x243F6A8885A308D3ULL, b = 0x13198A2E03707344ULL, c = 0xA4093822299F31D0ULL,
           d = 0x082EFA98EC4E6C89ULL;
  for (; n >= 32; p += 32, n -= 32) {
    a = mix(a, word(p));
    b = mix(b, word(p + 8));
    c = mix(c, word(p + 16));
    d = mix(d, word(p + 24));
  }
  for (; n >= 8; p += 8, n -= 8) a = mix(a, word(p));
  if (n > 0) {
    uint64_t tail = 0;
    std::memcpy(&tail, p, n);
    b = mix(b, tail);
  }
  const uint64_t h = mix(mix(mix(mix(bytes.size(), a), b), c), d);
  return h ^ (h >> 32);
}

}  // namespace qvl
