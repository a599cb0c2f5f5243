#include "crypto/keccak.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "util/cpu.h"
#include "util/fault.h"

namespace qvl::crypto {

static_assert(std::endian::native == std::endian::little,
              "lanes are loaded and stored in host order, which must be little-endian");

namespace {

inline uint64_t rol(uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

// Lanes held complemented inside the permutation: (1,0), (2,0), (3,1),
// (2,2), (2,3), (0,4). With these six inverted, chi needs one NOT per row
// instead of five (the others become OR or AND of the stored values), which
// matters on targets without an and-not instruction (baseline x86-64, wasm).
constexpr int kComplemented[6] = {1, 2, 8, 12, 17, 20};

template <size_t kRate>
inline void xor_block(uint64_t s[25], const uint8_t* p) {
  for (size_t i = 0; i < kRate / 8; ++i) {
    uint64_t v;
    std::memcpy(&v, p + 8 * i, 8);
    s[i] ^= v;
  }
}

inline void xor_bytes(uint64_t s[25], size_t at, const uint8_t* p, size_t n) {
  auto* b = reinterpret_cast<uint8_t*>(s);
  for (size_t i = 0; i < n; ++i) b[at + i] ^= p[i];
}

inline const uint8_t* state_bytes(const uint64_t s[25]) { return reinterpret_cast<const uint8_t*>(s); }

// The whole message through a sponge of rate kRate and padding kPad, then
// the first out.size() bytes of output; the one-shot functions share it.
template <size_t kRate, uint8_t kPad>
void sponge_once(ByteView data, std::span<uint8_t> out) {
  uint64_t s[25] = {};
  const uint8_t* p = data.data();
  size_t n = data.size();
  for (; n >= kRate; p += kRate, n -= kRate) {
    xor_block<kRate>(s, p);
    keccak_f1600(s);
  }
  uint8_t last[kRate] = {};
  if (n > 0) std::memcpy(last, p, n);
  last[n] ^= kPad;
  last[kRate - 1] ^= 0x80;
  xor_block<kRate>(s, last);
  keccak_f1600(s);
  uint8_t* o = out.data();
  size_t left = out.size();
  while (left > kRate) {
    std::memcpy(o, s, kRate);
    o += kRate;
    left -= kRate;
    keccak_f1600(s);
  }
  if (left > 0) std::memcpy(o, s, left);  // an empty output may have no address
}

}  // namespace

namespace {

// Chi on one row of five lanes, out_x = b_x ^ (~b_(x+1) & b_(x+2)): with
// an and-not instruction as written; otherwise on the lanes as the
// complemented form holds them (kComplemented), which needs one NOT per row
// (the row's pattern of OR and AND follows from which of its inputs and
// outputs are held inverted).
template <bool kAndn, int kRow>
[[gnu::always_inline]] inline void chi(uint64_t& o0, uint64_t& o1, uint64_t& o2, uint64_t& o3, uint64_t& o4,
                                       uint64_t b0, uint64_t b1, uint64_t b2, uint64_t b3, uint64_t b4) {
  if constexpr (kAndn) {
    o0 = b0 ^ (~b1 & b2);
    o1 = b1 ^ (~b2 & b3);
    o2 = b2 ^ (~b3 & b4);
    o3 = b3 ^ (~b4 & b0);
    o4 = b4 ^ (~b0 & b1);
  } else if constexpr (kRow == 0) {
    const uint64_t n2 = ~b2;
    o0 = b0 ^ (b1 | b2);
    o1 = b1 ^ (n2 | b3);
    o2 = b2 ^ (b3 & b4);
    o3 = b3 ^ (b4 | b0);
    o4 = b4 ^ (b0 & b1);
  } else if constexpr (kRow == 1) {
    const uint64_t n4 = ~b4;
    o0 = b0 ^ (b1 | b2);
    o1 = b1 ^ (b2 & b3);
    o2 = b2 ^ (b3 | n4);
    o3 = b3 ^ (b4 | b0);
    o4 = b4 ^ (b0 & b1);
  } else if constexpr (kRow == 2) {
    const uint64_t n3 = ~b3;
    o0 = b0 ^ (b1 | b2);
    o1 = b1 ^ (b2 & b3);
    o2 = b2 ^ (n3 & b4);
    o3 = n3 ^ (b4 | b0);
    o4 = b4 ^ (b0 & b1);
  } else if constexpr (kRow == 3) {
    const uint64_t n3 = ~b3;
    o0 = b0 ^ (b1 & b2);
    o1 = b1 ^ (b2 | b3);
    o2 = b2 ^ (n3 | b4);
    o3 = n3 ^ (b4 & b0);
    o4 = b4 ^ (b0 | b1);
  } else {
    const uint64_t n1 = ~b1;
    o0 = b0 ^ (n1 & b2);
    o1 = n1 ^ (b2 | b3);
    o2 = b2 ^ (b3 & b4);
    o3 = b3 ^ (b4 | b0);
    o4 = b4 ^ (b0 & b1);
  }
}

// The 24 rounds as 12 pairs: one round reads the a-lanes and writes the
// e-lanes, the next the reverse, so no lane is copied between rounds. Each
// row of the output is built from its five rho-pi inputs b0..b4 as soon as
// they exist, which keeps the live set small enough for the compiler to hold
// most of it in registers. kAndn: chi with and-not (BMI1), on lanes held as
// they are; otherwise on the complemented lanes.
template <bool kAndn>
[[gnu::always_inline]] inline void permute(uint64_t st[25]) {
  if constexpr (!kAndn) {
    for (int i : kComplemented) st[i] = ~st[i];
  }
  uint64_t a0 = st[0], a1 = st[1], a2 = st[2], a3 = st[3], a4 = st[4];
  uint64_t a5 = st[5], a6 = st[6], a7 = st[7], a8 = st[8], a9 = st[9];
  uint64_t a10 = st[10], a11 = st[11], a12 = st[12], a13 = st[13], a14 = st[14];
  uint64_t a15 = st[15], a16 = st[16], a17 = st[17], a18 = st[18], a19 = st[19];
  uint64_t a20 = st[20], a21 = st[21], a22 = st[22], a23 = st[23], a24 = st[24];
  uint64_t e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12;
  uint64_t e13, e14, e15, e16, e17, e18, e19, e20, e21, e22, e23, e24;
  uint64_t c0, c1, c2, c3, c4, d0, d1, d2, d3, d4, b0, b1, b2, b3, b4;
  for (int i = 0; i < 24; i += 2) {
    // a -> e. Theta: column parities c and their mix d.
    c0 = a0 ^ a5 ^ a10 ^ a15 ^ a20;
    c1 = a1 ^ a6 ^ a11 ^ a16 ^ a21;
    c2 = a2 ^ a7 ^ a12 ^ a17 ^ a22;
    c3 = a3 ^ a8 ^ a13 ^ a18 ^ a23;
    c4 = a4 ^ a9 ^ a14 ^ a19 ^ a24;
    d0 = c4 ^ rol(c1, 1);
    d1 = c0 ^ rol(c2, 1);
    d2 = c1 ^ rol(c3, 1);
    d3 = c2 ^ rol(c4, 1);
    d4 = c3 ^ rol(c0, 1);
    // Rho and pi into b, then chi and iota, one output row at a time.
    b0 = a0 ^ d0;
    b1 = rol(a6 ^ d1, 44);
    b2 = rol(a12 ^ d2, 43);
    b3 = rol(a18 ^ d3, 21);
    b4 = rol(a24 ^ d4, 14);
    chi<kAndn, 0>(e0, e1, e2, e3, e4, b0, b1, b2, b3, b4);
    e0 ^= kKeccakRoundConstants[i];
    b0 = rol(a3 ^ d3, 28);
    b1 = rol(a9 ^ d4, 20);
    b2 = rol(a10 ^ d0, 3);
    b3 = rol(a16 ^ d1, 45);
    b4 = rol(a22 ^ d2, 61);
    chi<kAndn, 1>(e5, e6, e7, e8, e9, b0, b1, b2, b3, b4);
    b0 = rol(a1 ^ d1, 1);
    b1 = rol(a7 ^ d2, 6);
    b2 = rol(a13 ^ d3, 25);
    b3 = rol(a19 ^ d4, 8);
    b4 = rol(a20 ^ d0, 18);
    chi<kAndn, 2>(e10, e11, e12, e13, e14, b0, b1, b2, b3, b4);
    b0 = rol(a4 ^ d4, 27);
    b1 = rol(a5 ^ d0, 36);
    b2 = rol(a11 ^ d1, 10);
    b3 = rol(a17 ^ d2, 15);
    b4 = rol(a23 ^ d3, 56);
    chi<kAndn, 3>(e15, e16, e17, e18, e19, b0, b1, b2, b3, b4);
    b0 = rol(a2 ^ d2, 62);
    b1 = rol(a8 ^ d3, 55);
    b2 = rol(a14 ^ d4, 39);
    b3 = rol(a15 ^ d0, 41);
    b4 = rol(a21 ^ d1, 2);
    chi<kAndn, 4>(e20, e21, e22, e23, e24, b0, b1, b2, b3, b4);

    // e -> a, the same with the roles swapped.
    c0 = e0 ^ e5 ^ e10 ^ e15 ^ e20;
    c1 = e1 ^ e6 ^ e11 ^ e16 ^ e21;
    c2 = e2 ^ e7 ^ e12 ^ e17 ^ e22;
    c3 = e3 ^ e8 ^ e13 ^ e18 ^ e23;
    c4 = e4 ^ e9 ^ e14 ^ e19 ^ e24;
    d0 = c4 ^ rol(c1, 1);
    d1 = c0 ^ rol(c2, 1);
    d2 = c1 ^ rol(c3, 1);
    d3 = c2 ^ rol(c4, 1);
    d4 = c3 ^ rol(c0, 1);
    b0 = e0 ^ d0;
    b1 = rol(e6 ^ d1, 44);
    b2 = rol(e12 ^ d2, 43);
    b3 = rol(e18 ^ d3, 21);
    b4 = rol(e24 ^ d4, 14);
    chi<kAndn, 0>(a0, a1, a2, a3, a4, b0, b1, b2, b3, b4);
    a0 ^= kKeccakRoundConstants[i + 1];
    b0 = rol(e3 ^ d3, 28);
    b1 = rol(e9 ^ d4, 20);
    b2 = rol(e10 ^ d0, 3);
    b3 = rol(e16 ^ d1, 45);
    b4 = rol(e22 ^ d2, 61);
    chi<kAndn, 1>(a5, a6, a7, a8, a9, b0, b1, b2, b3, b4);
    b0 = rol(e1 ^ d1, 1);
    b1 = rol(e7 ^ d2, 6);
    b2 = rol(e13 ^ d3, 25);
    b3 = rol(e19 ^ d4, 8);
    b4 = rol(e20 ^ d0, 18);
    chi<kAndn, 2>(a10, a11, a12, a13, a14, b0, b1, b2, b3, b4);
    b0 = rol(e4 ^ d4, 27);
    b1 = rol(e5 ^ d0, 36);
    b2 = rol(e11 ^ d1, 10);
    b3 = rol(e17 ^ d2, 15);
    b4 = rol(e23 ^ d3, 56);
    chi<kAndn, 3>(a15, a16, a17, a18, a19, b0, b1, b2, b3, b4);
    b0 = rol(e2 ^ d2, 62);
    b1 = rol(e8 ^ d3, 55);
    b2 = rol(e14 ^ d4, 39);
    b3 = rol(e15 ^ d0, 41);
    b4 = rol(e21 ^ d1, 2);
    chi<kAndn, 4>(a20, a21, a22, a23, a24, b0, b1, b2, b3, b4);
  }
  st[0] = a0;
  st[1] = a1;
  st[2] = a2;
  st[3] = a3;
  st[4] = a4;
  st[5] = a5;
  st[6] = a6;
  st[7] = a7;
  st[8] = a8;
  st[9] = a9;
  st[10] = a10;
  st[11] = a11;
  st[12] = a12;
  st[13] = a13;
  st[14] = a14;
  st[15] = a15;
  st[16] = a16;
  st[17] = a17;
  st[18] = a18;
  st[19] = a19;
  st[20] = a20;
  st[21] = a21;
  st[22] = a22;
  st[23] = a23;
  st[24] = a24;
  if constexpr (!kAndn) {
    for (int i : kComplemented) st[i] = ~st[i];
  }
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__EMSCRIPTEN__)
// With BMI1's and-not and BMI2's rotations (every processor with AVX2 has
// both): about 9% faster than the complemented form on Zen 3 (decision 437).
__attribute__((target("bmi,bmi2"))) void permute_andn(uint64_t st[25]) { permute<true>(st); }

bool andn_selected() {
  static const bool on = cpu::kernel() != cpu::Kernel::kPortable && __builtin_cpu_supports("bmi") &&
                         __builtin_cpu_supports("bmi2");
  return on;
}
#endif

}  // namespace

void keccak_f1600(uint64_t st[25]) {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__EMSCRIPTEN__)
  if (andn_selected()) return permute_andn(st);
#endif
  permute<false>(st);
}

template <size_t kRate, uint8_t kPad>
void KeccakSponge<kRate, kPad>::absorb(ByteView data) {
  QVL_INVARIANT(!squeezing_, "Keccak sponge absorbs after squeezing began");
  const uint8_t* p = data.data();
  size_t n = data.size();
  if (pos_ > 0) {
    size_t take = std::min(n, kRate - pos_);
    xor_bytes(s_, pos_, p, take);
    pos_ += take;
    p += take;
    n -= take;
    if (pos_ < kRate) return;
    keccak_f1600(s_);
    pos_ = 0;
  }
  for (; n >= kRate; p += kRate, n -= kRate) {
    xor_block<kRate>(s_, p);
    keccak_f1600(s_);
  }
  if (n > 0) {
    xor_bytes(s_, 0, p, n);
    pos_ = n;
  }
}

template <size_t kRate, uint8_t kPad>
void KeccakSponge<kRate, kPad>::pad() {
  const uint8_t last[2] = {kPad, 0x80};
  xor_bytes(s_, pos_, &last[0], 1);
  xor_bytes(s_, kRate - 1, &last[1], 1);
  keccak_f1600(s_);
  pos_ = 0;
  squeezing_ = true;
}

template <size_t kRate, uint8_t kPad>
void KeccakSponge<kRate, kPad>::squeeze(std::span<uint8_t> out) {
  if (!squeezing_) pad();
  uint8_t* o = out.data();
  size_t left = out.size();
  while (left > 0) {
    if (pos_ == kRate) {
      keccak_f1600(s_);
      pos_ = 0;
    }
    size_t take = std::min(left, kRate - pos_);
    std::memcpy(o, state_bytes(s_) + pos_, take);
    pos_ += take;
    o += take;
    left -= take;
  }
}

template class KeccakSponge<168, 0x1f>;
template class KeccakSponge<136, 0x1f>;
template class KeccakSponge<136, 0x06>;

Hash sha3_256(ByteView data) {
  Hash h;
  sponge_once<136, 0x06>(data, h);
  return h;
}

void shake128(ByteView data, std::span<uint8_t> out) { sponge_once<168, 0x1f>(data, out); }
void shake256(ByteView data, std::span<uint8_t> out) { sponge_once<136, 0x1f>(data, out); }

}  // namespace qvl::crypto
