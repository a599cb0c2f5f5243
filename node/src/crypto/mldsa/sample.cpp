#include "crypto/mldsa/sample.h"

#include <bit>

#include "crypto/keccak.h"
#include "crypto/mldsa/kernels.h"
#include "crypto/mldsa/pack.h"

namespace qvl::crypto::mldsa::detail {
namespace {

int32_t candidate(const uint8_t* b) { return b[0] | (b[1] << 8) | ((b[2] & 0x7f) << 16); }

// Accepts 23-bit candidates below q from 3-byte groups; returns the new
// count. Public data, but the loop avoids a branch per candidate anyway:
// while eight more always fit, each candidate is stored and kept or not.
int rej_uniform(int32_t* a, int count, const uint8_t* buf, size_t len) {
  size_t pos = 0;
  for (; kN - count >= 8 && pos + 24 <= len; pos += 24) {
    for (int k = 0; k < 8; ++k) {
      const int32_t t = candidate(buf + pos + 3 * k);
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

void rej_ntt_poly(Poly& a, const uint8_t rho[32], uint8_t s, uint8_t r) {
  uint8_t seed[34];
  std::memcpy(seed, rho, 32);
  seed[32] = s;
  seed[33] = r;
  Xof128 xof(seed);
  // Five blocks hold 280 candidates, enough for 256 acceptances nearly always.
  uint8_t buf[5 * Xof128::rate];
  xof.squeeze_blocks(buf, 5);
  int count = rej_uniform(a.c, 0, buf, sizeof buf);
  while (count < kN) {
    xof.squeeze_blocks(buf, 1);
    count = rej_uniform(a.c, count, buf, Xof128::rate);
  }
}

// Accepts nibbles that map uniformly onto [-eta, eta]; returns the new count.
int rej_eta(int32_t* a, int count, const uint8_t* buf, size_t len, int eta) {
  for (size_t pos = 0; count < kN && pos < len; ++pos) {
    const int32_t lo = buf[pos] & 15, hi = buf[pos] >> 4;
    if (eta == 2) {
      // 2 - (b mod 5) for b < 15, with the modulus as multiply and shift.
      if (lo < 15) a[count++] = 2 - (lo - ((205 * lo) >> 10) * 5);
      if (hi < 15 && count < kN) a[count++] = 2 - (hi - ((205 * hi) >> 10) * 5);
    } else {
      if (lo < 9) a[count++] = 4 - lo;
      if (hi < 9 && count < kN) a[count++] = 4 - hi;
    }
  }
  return count;
}

// rho' || nonce as two little-endian bytes.
struct NonceSeed {
  uint8_t bytes[66];
  NonceSeed(const uint8_t seed[64], int nonce) {
    std::memcpy(bytes, seed, 64);
    bytes[64] = static_cast<uint8_t>(nonce);
    bytes[65] = static_cast<uint8_t>(nonce >> 8);
  }
  ~NonceSeed() { wipe(bytes, sizeof bytes); }
};

}  // namespace

void expand_a_portable(Poly* a, const uint8_t rho[32], int k, int l, int stride) {
  for (int r = 0; r < k; ++r)
    for (int s = 0; s < l; ++s)
      rej_ntt_poly(a[r * stride + s], rho, static_cast<uint8_t>(s), static_cast<uint8_t>(r));
}

void expand_a(Poly* a, const uint8_t rho[32], int k, int l, int stride) {
#if QVL_MLDSA_AVX2
  if (vector_code_selected()) return expand_a_avx2(a, rho, k, l, stride);
#endif
  expand_a_portable(a, rho, k, l, stride);
}

void expand_s_portable(Poly* out, const uint8_t rhoprime[64], int first, int count, int eta) {
  for (int i = 0; i < count; ++i) {
    const NonceSeed seed(rhoprime, first + i);
    Xof256 xof(seed.bytes);
    uint8_t buf[2 * Xof256::rate];
    xof.squeeze_blocks(buf, 2);
    int n = rej_eta(out[i].c, 0, buf, sizeof buf, eta);
    while (n < kN) {
      xof.squeeze_blocks(buf, 1);
      n = rej_eta(out[i].c, n, buf, Xof256::rate, eta);
    }
    wipe(buf, sizeof buf);
  }
}

void expand_mask_portable(Poly* y, const uint8_t rhopp[64], int kappa, int l, int gamma1_bits) {
  // 32 * 20 bytes at most, in whole blocks.
  constexpr size_t kBlocks = (32 * 20 + Xof256::rate - 1) / Xof256::rate;
  for (int r = 0; r < l; ++r) {
    const NonceSeed seed(rhopp, kappa + r);
    Xof256 xof(seed.bytes);
    uint8_t buf[kBlocks * Xof256::rate];
    if (gamma1_bits == 17) {
      constexpr int32_t g1 = 1 << 17;
      xof.squeeze_blocks(buf, (32 * 18 + Xof256::rate - 1) / Xof256::rate);
      unpack_bits<18>(y[r], buf, [](int32_t v) { return g1 - v; });
    } else {
      constexpr int32_t g1 = 1 << 19;
      xof.squeeze_blocks(buf, kBlocks);
      unpack_bits<20>(y[r], buf, [](int32_t v) { return g1 - v; });
    }
    wipe(buf, sizeof buf);
  }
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

void sample_in_ball(Poly& c, ByteView ctilde, int tau) {
  Xof256 xof(ctilde);
  uint8_t buf[Xof256::rate];
  xof.squeeze_blocks(buf, 1);
  uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= uint64_t{buf[i]} << (8 * i);
  size_t pos = 8;
  for (int32_t& x : c.c) x = 0;
  for (int i = kN - tau; i < kN; ++i) {
    int j;
    do {
      if (pos == Xof256::rate) {
        xof.squeeze_blocks(buf, 1);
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
