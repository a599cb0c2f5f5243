/*
 * Expands short seeds into ML-DSA polynomials through SHAKE. expand_a and expand_s give each
 * polynomial its own stream, keyed by the seed plus two index bytes, and reject unsuitable
 * candidates, squeezing further blocks until all 256 coefficients are filled. expand_mask keys its
 * streams the same way but unpacks fixed-width fields, so one squeeze is enough. sample_in_ball
 * instead draws the signs and positions of a sparse polynomial from a single stream.
 */
#include "crypto/mldsa_sample.h"

#include "crypto/keccak.h"
#include "crypto/mldsa_pack.h"

namespace qvl::crypto::mldsa::detail {
namespace {

int32_t candidate(const uint8_t* b) { return b[0] | (b[1] << 8) | ((b[2] & 0x7f) << 16); }

// Accepts 23-bit candidates below q from 3-byte groups; returns the new
// count. Public data, but the loop avoids a branch per candidate anyway:
// while eight more always fit, each candidate is stored and kept or not.
int rej_uniform(int32_t* a, int count, const uint8_t* buf, size_t len) {
  size_t pos = 0;
  // With count at most 248 on entry, the eight unconditional stores reach index 255 at the
  // furthest.
  for (; kN - count >= 8 && pos + 24 <= len; pos += 24) {
    for (int k = 0; k < 8; ++k) {
      const int32_t t = candidate(buf + pos + 3 * k);
      a[count] = t;
      count += t < kQ;
    }
  }
  // Fills the last few places, where an unconditional store could run past the end. Both squeeze
  // sizes, 840 and 168 bytes, are multiples of 3, so no candidate straddles two squeezes.
  for (; count < kN && pos + 3 <= len; pos += 3) {
    const int32_t t = candidate(buf + pos);
    if (t < kQ) a[count++] = t;
  }
  return count;
}

void rej_ntt_poly(Poly& a, const uint8_t rho[32], uint8_t s, uint8_t r) {
  // Five blocks hold 280 candidates, enough for 256 acceptances nearly always.
  constexpr size_t kRate = Shake128::rate;
  uint8_t seed[34];
  std::memcpy(seed, rho, 32);
  // The column byte comes before the row byte, although the matrix is stored by rows.
  seed[32] = s;
  seed[33] = r;
  Shake128 xof;
  xof.absorb(seed);
  uint8_t buf[5 * kRate];
  xof.squeeze(buf);
  int count = rej_uniform(a.c, 0, buf, sizeof buf);
  while (count < kN) {
    xof.squeeze(std::span(buf, kRate));
    count = rej_uniform(a.c, count, buf, kRate);
  }
}

// Accepts nibbles that map uniformly onto [-eta, eta]; returns the new count.
int rej_eta(int32_t* a, int count, const uint8_t* buf, size_t len, int eta) {
  for (size_t pos = 0; count < kN && pos < len; ++pos) {
    const int32_t lo = buf[pos] & 15, hi = buf[pos] >> 4;
    if (eta == 2) {
      // 2 - (b mod 5) for b < 15, with the modulus as multiply and shift.
      if (lo < 15) a[count++] = 2 - (lo - ((205 * lo) >> 10) * 5);
      // The low nibble may just have filled the last place, so count is tested again. For example,
      // 14 gives (205 * 14) >> 10 = 2, remainder 4 and coefficient -2.
      if (hi < 15 && count < kN) a[count++] = 2 - (hi - ((205 * hi) >> 10) * 5);
    } else {
      if (lo < 9) a[count++] = 4 - lo;
      if (hi < 9 && count < kN) a[count++] = 4 - hi;
    }
  }
  return count;
}

}  // namespace

void expand_a(Poly* a, const uint8_t rho[32], int k, int l) {
  for (int r = 0; r < k; ++r)
    for (int s = 0; s < l; ++s)
      rej_ntt_poly(a[r * l + s], rho, static_cast<uint8_t>(s), static_cast<uint8_t>(r));
}

void expand_s(Poly* out, const uint8_t rhoprime[64], int first, int count, int eta) {
  constexpr size_t kRate = Shake256::rate;
  for (int i = 0; i < count; ++i) {
    const int nonce = first + i;
    uint8_t seed[66];
    std::memcpy(seed, rhoprime, 64);
    seed[64] = static_cast<uint8_t>(nonce);
    seed[65] = static_cast<uint8_t>(nonce >> 8);
    Shake256 xof;
    xof.absorb(seed);
    uint8_t buf[2 * kRate];
    xof.squeeze(buf);
    int n = rej_eta(out[i].c, 0, buf, sizeof buf, eta);
    while (n < kN) {
      xof.squeeze(std::span(buf, kRate));
      n = rej_eta(out[i].c, n, buf, kRate, eta);
    }
    // Each of these would reveal or regenerate the coefficients just written, so they are cleared
    // before the next polynomial.
    wipe(buf, sizeof buf);
    wipe(seed, sizeof seed);
    wipe(&xof, sizeof xof);
  }
}

void expand_mask(Poly* y, const uint8_t rhopp[64], int kappa, int l, int gamma1_bits) {
  for (int r = 0; r < l; ++r) {
    const int nonce = kappa + r;
    uint8_t seed[66];
    std::memcpy(seed, rhopp, 64);
    seed[64] = static_cast<uint8_t>(nonce);
    seed[65] = static_cast<uint8_t>(nonce >> 8);
    Shake256 xof;
    xof.absorb(seed);
    uint8_t buf[32 * 20];
    if (gamma1_bits == 17) {
      constexpr int32_t g1 = 1 << 17;
      xof.squeeze(std::span(buf, 32 * 18));
      // 256 fields of 18 bits take exactly 576 bytes; v in [0, 2^18 - 1] maps to [-2^17 + 1,
      // 2^17].
      unpack_bits<18>(y[r], buf, [](int32_t v) { return g1 - v; });
    } else {
      constexpr int32_t g1 = 1 << 19;
      xof.squeeze(std::span(buf, 32 * 20));
      unpack_bits<20>(y[r], buf, [](int32_t v) { return g1 - v; });
    }
    wipe(buf, sizeof buf);
    wipe(seed, sizeof seed);
    wipe(&xof, sizeof xof);
  }
}

void sample_in_ball(Poly& c, ByteView ctilde, int tau) {
  constexpr size_t kRate = Shake256::rate;
  Shake256 xof;
  xof.absorb(ctilde);
  uint8_t buf[kRate];
  xof.squeeze(buf);
  uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= uint64_t{buf[i]} << (8 * i);
  size_t pos = 8;
  for (int32_t& x : c.c) x = 0;
  // Each pass adds one nonzero coefficient, so exactly tau are set at the end; the 64 sign bits
  // cover tau up to 64.
  for (int i = kN - tau; i < kN; ++i) {
    int j;
    do {
      if (pos == kRate) {
        xof.squeeze(buf);
        pos = 0;
      }
      j = buf[pos++];
    } while (j > i);
    // The old value at j moves to i before j is overwritten. If j equals i, the place simply
    // receives the new sign.
    c.c[i] = c.c[j];
    c.c[j] = 1 - 2 * static_cast<int32_t>(signs & 1);
    signs >>= 1;
  }
}

}  // namespace qvl::crypto::mldsa::detail
