#include "crypto/keccak.h"

#include <cstring>

namespace qvl::crypto {
namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

inline uint64_t rol(uint64_t x, int n) { return n == 0 ? x : (x << n) | (x >> (64 - n)); }

inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace

// The rounds are unrolled by lane so the compiler keeps the state in
// registers; theta, rho, pi, chi and iota follow FIPS 202 section 3.2.
void keccak_f1600(uint64_t st[25]) {
  uint64_t a00 = st[0], a01 = st[1], a02 = st[2], a03 = st[3], a04 = st[4];
  uint64_t a05 = st[5], a06 = st[6], a07 = st[7], a08 = st[8], a09 = st[9];
  uint64_t a10 = st[10], a11 = st[11], a12 = st[12], a13 = st[13], a14 = st[14];
  uint64_t a15 = st[15], a16 = st[16], a17 = st[17], a18 = st[18], a19 = st[19];
  uint64_t a20 = st[20], a21 = st[21], a22 = st[22], a23 = st[23], a24 = st[24];
  for (int round = 0; round < 24; ++round) {
    // theta
    uint64_t c0 = a00 ^ a05 ^ a10 ^ a15 ^ a20;
    uint64_t c1 = a01 ^ a06 ^ a11 ^ a16 ^ a21;
    uint64_t c2 = a02 ^ a07 ^ a12 ^ a17 ^ a22;
    uint64_t c3 = a03 ^ a08 ^ a13 ^ a18 ^ a23;
    uint64_t c4 = a04 ^ a09 ^ a14 ^ a19 ^ a24;
    uint64_t d0 = c4 ^ rol(c1, 1), d1 = c0 ^ rol(c2, 1), d2 = c1 ^ rol(c3, 1);
    uint64_t d3 = c2 ^ rol(c4, 1), d4 = c3 ^ rol(c0, 1);
    // rho and pi: b[y][2x+3y] = rot(a[x][y] ^ d[x], r[x][y])
    uint64_t b00 = a00 ^ d0;
    uint64_t b10 = rol(a01 ^ d1, 1);
    uint64_t b20 = rol(a02 ^ d2, 62);
    uint64_t b05 = rol(a03 ^ d3, 28);
    uint64_t b15 = rol(a04 ^ d4, 27);
    uint64_t b16 = rol(a05 ^ d0, 36);
    uint64_t b01 = rol(a06 ^ d1, 44);
    uint64_t b11 = rol(a07 ^ d2, 6);
    uint64_t b21 = rol(a08 ^ d3, 55);
    uint64_t b06 = rol(a09 ^ d4, 20);
    uint64_t b07 = rol(a10 ^ d0, 3);
    uint64_t b17 = rol(a11 ^ d1, 10);
    uint64_t b02 = rol(a12 ^ d2, 43);
    uint64_t b12 = rol(a13 ^ d3, 25);
    uint64_t b22 = rol(a14 ^ d4, 39);
    uint64_t b23 = rol(a15 ^ d0, 41);
    uint64_t b08 = rol(a16 ^ d1, 45);
    uint64_t b18 = rol(a17 ^ d2, 15);
    uint64_t b03 = rol(a18 ^ d3, 21);
    uint64_t b13 = rol(a19 ^ d4, 8);
    uint64_t b14 = rol(a20 ^ d0, 18);
    uint64_t b24 = rol(a21 ^ d1, 2);
    uint64_t b09 = rol(a22 ^ d2, 61);
    uint64_t b19 = rol(a23 ^ d3, 56);
    uint64_t b04 = rol(a24 ^ d4, 14);
    // chi
    a00 = b00 ^ (~b01 & b02); a01 = b01 ^ (~b02 & b03); a02 = b02 ^ (~b03 & b04);
    a03 = b03 ^ (~b04 & b00); a04 = b04 ^ (~b00 & b01);
    a05 = b05 ^ (~b06 & b07); a06 = b06 ^ (~b07 & b08); a07 = b07 ^ (~b08 & b09);
    a08 = b08 ^ (~b09 & b05); a09 = b09 ^ (~b05 & b06);
    a10 = b10 ^ (~b11 & b12); a11 = b11 ^ (~b12 & b13); a12 = b12 ^ (~b13 & b14);
    a13 = b13 ^ (~b14 & b10); a14 = b14 ^ (~b10 & b11);
    a15 = b15 ^ (~b16 & b17); a16 = b16 ^ (~b17 & b18); a17 = b17 ^ (~b18 & b19);
    a18 = b18 ^ (~b19 & b15); a19 = b19 ^ (~b15 & b16);
    a20 = b20 ^ (~b21 & b22); a21 = b21 ^ (~b22 & b23); a22 = b22 ^ (~b23 & b24);
    a23 = b23 ^ (~b24 & b20); a24 = b24 ^ (~b20 & b21);
    // iota
    a00 ^= kRoundConstants[round];
  }
  st[0] = a00; st[1] = a01; st[2] = a02; st[3] = a03; st[4] = a04;
  st[5] = a05; st[6] = a06; st[7] = a07; st[8] = a08; st[9] = a09;
  st[10] = a10; st[11] = a11; st[12] = a12; st[13] = a13; st[14] = a14;
  st[15] = a15; st[16] = a16; st[17] = a17; st[18] = a18; st[19] = a19;
  st[20] = a20; st[21] = a21; st[22] = a22; st[23] = a23; st[24] = a24;
}

template <size_t kRate, uint8_t kPad>
void KeccakSponge<kRate, kPad>::absorb(ByteView data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  // Finish a partial block byte by byte.
  while (n > 0 && pos_ % 8 != 0) {
    s_[pos_ / 8] ^= uint64_t{*p++} << (8 * (pos_ % 8));
    --n;
    if (++pos_ == kRate) { keccak_f1600(s_); pos_ = 0; }
  }
  // Whole lanes.
  while (n >= 8) {
    s_[pos_ / 8] ^= load_le64(p);
    p += 8; n -= 8; pos_ += 8;
    if (pos_ == kRate) { keccak_f1600(s_); pos_ = 0; }
  }
  while (n > 0) {
    s_[pos_ / 8] ^= uint64_t{*p++} << (8 * (pos_ % 8));
    --n;
    if (++pos_ == kRate) { keccak_f1600(s_); pos_ = 0; }
  }
}

template <size_t kRate, uint8_t kPad>
void KeccakSponge<kRate, kPad>::finish() {
  s_[pos_ / 8] ^= uint64_t{kPad} << (8 * (pos_ % 8));
  s_[(kRate - 1) / 8] ^= uint64_t{0x80} << (8 * ((kRate - 1) % 8));
  keccak_f1600(s_);
  pos_ = 0;
  squeezing_ = true;
}

template <size_t kRate, uint8_t kPad>
void KeccakSponge<kRate, kPad>::squeeze(std::span<uint8_t> out) {
  if (!squeezing_) finish();
  for (uint8_t& b : out) {
    if (pos_ == kRate) { keccak_f1600(s_); pos_ = 0; }
    b = static_cast<uint8_t>(s_[pos_ / 8] >> (8 * (pos_ % 8)));
    ++pos_;
  }
}

template class KeccakSponge<168, 0x1f>;
template class KeccakSponge<136, 0x1f>;
template class KeccakSponge<136, 0x06>;

Hash sha3_256(ByteView data) {
  Sha3_256Sponge s;
  s.absorb(data);
  Hash h;
  s.squeeze(h);
  return h;
}

}  // namespace qvl::crypto
