#include "crypto/mldsa/sample.h"

#include <bit>
#include <cstring>
#include <optional>

#include "crypto/keccak.h"
#include "crypto/keccak_x4.h"
#include "crypto/mldsa/kernels.h"
#include "crypto/mldsa/pack.h"

namespace qvl::crypto::mldsa::detail {
namespace {

int32_t candidate(const uint8_t* b) { return b[0] | (b[1] << 8) | ((b[2] & 0x7f) << 16); }

// Accepts 23-bit candidates below q from 3-byte groups; returns the new
// count. Public data, but the loop avoids a branch per candidate anyway:
// while eight more always fit, each candidate is stored and kept or not.
// Reads up to one byte past buf + len (kRejectionSlack).
int rej_uniform(int32_t* a, int count, const uint8_t* buf, size_t len) {
  size_t pos = 0;
  for (; kN - count >= 8 && pos + 24 <= len; pos += 24) {
    for (int k = 0; k < 8; ++k) {
      int32_t t;
      if constexpr (std::endian::native == std::endian::little) {
        uint32_t w;
        std::memcpy(&w, buf + pos + 3 * k, 4);
        t = static_cast<int32_t>(w & 0x7fffff);
      } else {
        t = candidate(buf + pos + 3 * k);
      }
      a[count] = t;
      count += t < kQ;
    }
  }
  for (; count < kN && pos + 3 <= len; pos += 3) {
    const int32_t t = candidate(buf + pos);
    if (t < kQ) a[count++] = t;
  }
  return count;
}

// SHAKE128 or SHAKE256 of one input shorter than a block (every sampler's
// seed is), read out in whole blocks straight from the state. The general
// sponge of keccak.h gives the same bytes; this form skips its byte-wise
// output loop, which costs about a sixth of a verification, and has the
// lane layout that a several-lane permutation will take over.
template <size_t kRate>
class BlockXof {
 public:
  static constexpr size_t rate = kRate;

  // Precondition: seed.size() < kRate.
  explicit BlockXof(ByteView seed) {
    uint8_t block[kRate] = {};
    std::memcpy(block, seed.data(), seed.size());
    block[seed.size()] ^= 0x1f;  // the SHAKE domain bits and the first padding bit
    block[kRate - 1] ^= 0x80;    // the last padding bit
    for (size_t i = 0; i < kRate / 8; ++i) {
      uint64_t lane = 0;
      for (int b = 7; b >= 0; --b) lane = lane << 8 | block[8 * i + b];
      s_[i] = lane;
    }
    wipe(block, sizeof block);
  }
  ~BlockXof() { wipe(s_, sizeof s_); }
  BlockXof(const BlockXof&) = delete;
  BlockXof& operator=(const BlockXof&) = delete;

  // The next `blocks` * rate bytes of output.
  void squeeze_blocks(uint8_t* out, size_t blocks) {
    for (size_t k = 0; k < blocks; ++k, out += kRate) {
      keccak_f1600(s_);
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, s_, kRate);
      } else {
        for (size_t i = 0; i < kRate; ++i) out[i] = static_cast<uint8_t>(s_[i / 8] >> (8 * (i % 8)));
      }
    }
  }

 private:
  uint64_t s_[25] = {};
};

using Xof128 = BlockXof<Shake128::rate>;
using Xof256 = BlockXof<Shake256::rate>;
static_assert(Xof128::rate % 3 == 0, "whole candidates per block");

// The value a nibble b stands for, when it is accepted (b < 15 for eta 2,
// b < 9 for eta 4): 2 - (b mod 5), the modulus as multiply and shift, or
// 4 - b.
template <int kEta>
inline int32_t eta_value(int32_t b) {
  if constexpr (kEta == 2) return 2 - (b - ((205 * b) >> 10) * 5);
  return 4 - b;
}

// Accepts nibbles, low one first, that map uniformly onto [-eta, eta];
// returns the new count. While two more always fit, both nibbles of a
// byte are stored and kept or not, without a branch per nibble.
template <int kEta>
int rej_eta_for(int32_t* a, int count, const uint8_t* buf, size_t len) {
  constexpr int32_t limit = kEta == 2 ? 15 : 9;
  size_t pos = 0;
  for (; count <= kN - 2 && pos < len; ++pos) {
    const int32_t lo = buf[pos] & 15, hi = buf[pos] >> 4;
    a[count] = eta_value<kEta>(lo);
    count += lo < limit;
    a[count] = eta_value<kEta>(hi);
    count += hi < limit;
  }
  for (; count < kN && pos < len; ++pos) {
    const int32_t lo = buf[pos] & 15, hi = buf[pos] >> 4;
    if (lo < limit) a[count++] = eta_value<kEta>(lo);
    if (hi < limit && count < kN) a[count++] = eta_value<kEta>(hi);
  }
  return count;
}

int rej_eta(int32_t* a, int count, const uint8_t* buf, size_t len, int eta) {
  return eta == 2 ? rej_eta_for<2>(a, count, buf, len) : rej_eta_for<4>(a, count, buf, len);
}

// Two SHAKE256 streams over seed || nonce (two bytes, little-endian) for
// the nonces first and first + 1, or twice first when one is `valid`.
struct NoncePair {
  Shake256x2 xof;
  NoncePair(const uint8_t seed[64], int first, int valid) {
    uint8_t in[2][66];
    for (int j = 0; j < 2; ++j) {
      const int nonce = first + (j < valid ? j : 0);
      std::memcpy(in[j], seed, 64);
      in[j][64] = static_cast<uint8_t>(nonce);
      in[j][65] = static_cast<uint8_t>(nonce >> 8);
    }
    xof.absorb({ByteView(in[0], 66), ByteView(in[1], 66)});
    wipe(in, sizeof in);
  }
  ~NoncePair() { wipe(&xof, sizeof xof); }
};

}  // namespace

// The portable samplers draw two polynomials at a time through the
// two-way sponge, whose permutation shares vectors between the two states
// where the target has them (crypto/keccak_x4.h). When one polynomial is
// left, the second stream draws a copy of it into a spare.

void expand_a_portable(Poly* a, const uint8_t rho[32], int k, int l, int stride) {
  constexpr size_t kRate = Shake128x2::rate;
  static_assert(kRate % 3 == 0, "whole candidates per block");
  constexpr size_t kFirst = 5;  // blocks: 280 candidates, nearly always enough
  uint8_t buf[2][kFirst * kRate + kRejectionSlack] = {};
  Poly spare;
  const int total = k * l;
  for (int base = 0; base < total; base += 2) {
    uint8_t seeds[2][34];
    Poly* out[2];
    for (int j = 0; j < 2; ++j) {
      const int e = base + j < total ? base + j : total - 1;
      std::memcpy(seeds[j], rho, 32);
      seeds[j][32] = static_cast<uint8_t>(e % l);
      seeds[j][33] = static_cast<uint8_t>(e / l);
      out[j] = base + j < total ? &a[e / l * stride + e % l] : &spare;
    }
    Shake128x2 xof;
    xof.absorb({ByteView(seeds[0], 34), ByteView(seeds[1], 34)});
    xof.squeeze_blocks({buf[0], buf[1]}, kFirst);
    int count[2];
    for (int j = 0; j < 2; ++j) count[j] = rej_uniform(out[j]->c, 0, buf[j], kFirst * kRate);
    while (count[0] < kN || count[1] < kN) {
      xof.squeeze_blocks({buf[0], buf[1]}, 1);
      for (int j = 0; j < 2; ++j)
        if (count[j] < kN) count[j] = rej_uniform(out[j]->c, count[j], buf[j], kRate);
    }
  }
}

void expand_a(Poly* a, const uint8_t rho[32], int k, int l, int stride) {
#if QVL_MLDSA_AVX2
  if (vector_code_selected()) return expand_a_avx2(a, rho, k, l, stride);
#endif
  expand_a_portable(a, rho, k, l, stride);
}

void expand_a_hashing(Poly* a, const uint8_t rho[32], int k, int l, int stride,
                      std::span<const HashJob> jobs) {
#if QVL_MLDSA_AVX2
  // Where eight states take one pass the matrix is drawn eight at a time,
  // as measured when that width came in, and the hashes stay scalar.
  if (vector_code_selected() && !keccak_x8_native()) return expand_a_hashing_x4(a, rho, k, l, stride, jobs);
#endif
  for (const HashJob& job : jobs) {
    Shake256 h;
    for (ByteView p : job.parts) h.absorb(p);
    h.squeeze(job.out);
  }
  expand_a(a, rho, k, l, stride);
}

void expand_a_and_s(Poly* a, const uint8_t rho[32], int k, int l, Poly* s, const uint8_t rhoprime[64],
                    int count, int eta) {
#if QVL_MLDSA_AVX2
  if (vector_code_selected() && !keccak_x8_native())
    return expand_a_and_s_x4(a, rho, k, l, s, rhoprime, count, eta);
#endif
  expand_a(a, rho, k, l);
  expand_s(s, rhoprime, 0, count, eta);
}

void expand_s_portable(Poly* out, const uint8_t rhoprime[64], int first, int count, int eta) {
  constexpr size_t kRate = Shake256x2::rate;
  uint8_t buf[2][2 * kRate];
  Poly spare;
  for (int base = 0; base < count; base += 2) {
    const int valid = count - base < 2 ? 1 : 2;
    NoncePair s(rhoprime, first + base, valid);
    Poly* dst[2] = {&out[base], valid == 2 ? &out[base + 1] : &spare};
    s.xof.squeeze_blocks({buf[0], buf[1]}, 2);
    int n[2];
    for (int j = 0; j < 2; ++j) n[j] = rej_eta(dst[j]->c, 0, buf[j], 2 * kRate, eta);
    while (n[0] < kN || n[1] < kN) {
      s.xof.squeeze_blocks({buf[0], buf[1]}, 1);
      for (int j = 0; j < 2; ++j)
        if (n[j] < kN) n[j] = rej_eta(dst[j]->c, n[j], buf[j], kRate, eta);
    }
  }
  wipe(buf, sizeof buf);
  wipe(&spare, sizeof spare);
}

void expand_mask_portable(Poly* y, const uint8_t rhopp[64], int kappa, int l, int gamma1_bits) {
  constexpr size_t kRate = Shake256x2::rate;
  // 32 * 20 bytes at most, in whole blocks.
  constexpr size_t kBlocks = (32 * 20 + kRate - 1) / kRate;
  uint8_t buf[2][kBlocks * kRate];
  for (int base = 0; base < l; base += 2) {
    const int valid = l - base < 2 ? 1 : 2;
    NoncePair s(rhopp, kappa + base, valid);
    if (gamma1_bits == 17) {
      constexpr int32_t g1 = 1 << 17;
      s.xof.squeeze_blocks({buf[0], buf[1]}, (32 * 18 + kRate - 1) / kRate);
      for (int j = 0; j < valid; ++j) unpack_bits<18>(y[base + j], buf[j], [](int32_t v) { return g1 - v; });
    } else {
      constexpr int32_t g1 = 1 << 19;
      s.xof.squeeze_blocks({buf[0], buf[1]}, kBlocks);
      for (int j = 0; j < valid; ++j) unpack_bits<20>(y[base + j], buf[j], [](int32_t v) { return g1 - v; });
    }
  }
  wipe(buf, sizeof buf);
}

void expand_s(Poly* out, const uint8_t rhoprime[64], int first, int count, int eta) {
#if QVL_MLDSA_AVX2
  if (vector_code_selected()) return expand_s_avx2(out, rhoprime, first, count, eta);
#endif
  expand_s_portable(out, rhoprime, first, count, eta);
}

void expand_mask(Poly* y, const uint8_t rhopp[64], int kappa, int l, int gamma1_bits) {
#if QVL_MLDSA_AVX2
  if (vector_code_selected()) return expand_mask_avx2(y, rhopp, kappa, l, gamma1_bits);
#endif
  expand_mask_portable(y, rhopp, kappa, l, gamma1_bits);
}

int mask_group() {
#if QVL_MLDSA_AVX2
  if (vector_code_selected()) return keccak_x8_native() ? 8 : 4;
#endif
  return 2;
}

void sample_in_ball(Poly& c, ByteView ctilde, int tau) {
  Xof256 xof(ctilde);
  uint8_t first[Xof256::rate];
  xof.squeeze_blocks(first, 1);
  sample_in_ball(c, ctilde, tau, first);
}

void sample_in_ball(Poly& c, ByteView ctilde, int tau, const uint8_t first[136]) {
  static_assert(Xof256::rate == 136);
  uint8_t buf[Xof256::rate];
  std::memcpy(buf, first, sizeof buf);
  // The stream past its first block, drawn only if the positions need it.
  std::optional<Xof256> xof;
  uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= uint64_t{buf[i]} << (8 * i);
  size_t pos = 8;
  for (int32_t& x : c.c) x = 0;
  for (int i = kN - tau; i < kN; ++i) {
    int j;
    do {
      if (pos == Xof256::rate) {
        if (!xof) {
          xof.emplace(ctilde);
          xof->squeeze_blocks(buf, 1);
        }
        xof->squeeze_blocks(buf, 1);
        pos = 0;
      }
      j = buf[pos++];
    } while (j > i);
    c.c[i] = c.c[j];
    c.c[j] = 1 - 2 * static_cast<int32_t>(signs & 1);
    signs >>= 1;
  }
}

}  // namespace qvl::crypto::mldsa::detail
