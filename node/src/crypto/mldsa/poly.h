// Arithmetic in R_q = Z_q[X]/(X^256 + 1) for ML-DSA: the number-theoretic
// transform, Montgomery products, reductions and the rounding functions of
// FIPS 204 section 7.4. Internal to the ML-DSA code.
//
// Coefficients are signed 32-bit values kept in a bounded but not fully
// reduced form; each function states the bound it needs and gives. None
// branches on or indexes memory by coefficient values, so the same code
// serves secret and public data. All functions are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/mldsa/params.h"
#include "util/secret.h"

namespace qvl::crypto::mldsa::detail {

// 64-byte aligned: the AVX-512 kernels load a polynomial as 16 whole cache
// lines.
struct alignas(64) Poly {
  int32_t c[kN];
};

// q^-1 mod 2^32, and 2^32 mod q (the Montgomery factor).
inline constexpr uint32_t kQinv = 58728449;
inline constexpr int32_t kMont = 4193792;

// q as a value the optimiser cannot see through. GCC otherwise multiplies
// by q = 2^23 - 2^13 + 1 with a chain of six shifts and subtractions, which
// in the transforms costs about a fifth more time than one multiply. The
// empty statement has no side effects, so it is hoisted out of loops.
inline int64_t q_in_register() {
  int64_t q = kQ;
#if defined(__GNUC__)
  __asm__("" : "+r"(q));
#endif
  return q;
}

// The Montgomery reduction from the quotient t = a * q^-1 mod 2^32:
// (a - t q) / 2^32, exact.
inline int32_t montgomery_finish(int64_t a, int32_t t) {
  return static_cast<int32_t>((a - static_cast<int64_t>(t) * q_in_register()) >> 32);
}

// a * 2^-32 mod q, in (-q, q), for |a| < 2^31 * q.
inline int32_t montgomery_reduce(int64_t a) {
  const int32_t t = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(a)) * kQinv);
  return montgomery_finish(a, t);
}

// A representative of a mod q in [-6283009, 6283008], for a <= 2^31 - 2^22 - 1.
inline int32_t reduce32(int32_t a) {
  const int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}

// a + q if a is negative, else a.
inline int32_t caddq(int32_t a) { return a + ((a >> 31) & kQ); }

// The transforms. ntt: input |c| < q, output in bit-reversed order with
// |c| < 9q. invntt_tomont: input |c| < q, output the inverse transform
// times 2^32, |c| < q. So invntt_tomont(pointwise(ntt(a), ntt(b))) = a*b.
void ntt(Poly& a);
void invntt_tomont(Poly& a);

// r = a o b * 2^-32 coefficient-wise; |r| < q for |a*b| < 2^31 * q.
void pointwise(Poly& r, const Poly& a, const Poly& b);

// r = sum_j a[j] o b[j] * 2^-32, reduced once. The sum of the products'
// magnitudes must stay below 2^31 * q: with a[j] in [0, q) and |b[j]| < 9q
// that allows n up to 7, with two transform outputs a term takes 81 q^2 of
// the about 256 q^2 available. |r| < q.
void dot(Poly& r, const Poly* a, const Poly* b, int n);

// Products with the challenge c, which has tau coefficients +-1 and the
// rest 0, as tau shifted additions: the form of the portable code, and of
// the AVX2 code for s1 and s2 with 16-bit sums (mldsa.cpp says which
// signer takes which form). c is public (a random-oracle output, even in
// rejected signing attempts), so its positions may steer memory access;
// the other factor is only added.
//
// A factor s is prepared once as the 768 values [-s, s, -s]: then the
// product is the sum, over the nonzero c_p, of the 256-value window of it
// starting at 256 - p (c_p = 1) or 512 - p (c_p = -1), the negacyclic wrap
// included.
struct Challenge {
  static constexpr int kMax = 64;  // tau is 39 or 49
  int count = 0;
  // Window starts, one per nonzero coefficient, and room for the vector
  // code to store eight at a time from the kMax-th on.
  int offset[kMax + 8];
};
// c's coefficients in {-1, 0, 1}, at most Challenge::kMax of them nonzero
// (more is an internal fault).
Challenge challenge_of(const Poly& c);

// For factors with |s| <= 2^15 / tau (s1, s2): 16-bit sums are exact.
struct Shifted16 {
  int16_t v[3 * kN];
};
// For any factor of 23 bits or less (t0, t1 2^d; sums stay below 2^31).
struct Shifted32 {
  int32_t v[3 * kN];
};
void shift_prepare(Shifted16& e, const Poly& s);
void shift_prepare(Shifted32& e, const Poly& s);

// r = c s in Z[X]/(X^256 + 1), exactly (no reduction mod q).
void challenge_mul(Poly& r, const Challenge& c, const Shifted16& s);
void challenge_mul(Poly& r, const Challenge& c, const Shifted32& s);

// ntt, invntt_tomont, pointwise, dot and the rounding, norm and packing
// functions below (and the samplers of mldsa/sample.h) run vector code
// (AVX2) where the process's kernel allows it (util/cpu.h, chosen once) and
// portable code otherwise; both give the same values bit for bit. Tests hold
// the two against each other through mldsa/kernels.h.

void poly_reduce(Poly& a);              // reduce32 on every coefficient
void poly_caddq(Poly& a);               // caddq on every coefficient
void poly_add(Poly& r, const Poly& a);  // r += a (no reduction)
void poly_sub(Poly& r, const Poly& a);  // r -= a (no reduction)
// For a in (-q, q): the representative of a mod q in (-q/2, q/2].
void poly_center(Poly& a);

// True if some coefficient has |c| >= bound, for |c| < 2^31 and bound > 0.
// Scans every coefficient: only the answer depends on the values.
bool exceeds(const Poly& a, int32_t bound);

// The rounding functions below, a polynomial at a time; gamma2 is (q-1)/88
// or (q-1)/32, and like the functions above they run the vector code when
// it is chosen.
//
// For a in (-q, q): w1, w0 = Decompose(a mod q) per coefficient.
void poly_decompose(Poly& w1, Poly& w0, const Poly& a, int32_t gamma2);
// h = make_hint(a0, a1) per coefficient; returns the number of ones.
int poly_make_hint(Poly& h, const Poly& a0, const Poly& a1, int32_t gamma2);
// For a in (-q, q) and h in {0, 1}: a = UseHint(h, a mod q) per coefficient.
void poly_use_hint(Poly& a, const Poly& h, int32_t gamma2);

// c[i] = offset - (field i << shift) for the 256 fields of `bits` bits
// (3, 4, 10, 13, 18 or 20) packed as pack_bits writes them; reads exactly
// 32 * bits bytes.
void poly_unpack(Poly& p, const uint8_t* in, int bits, int32_t offset, int shift);
// pack_bits of w1 (coefficients in [0, 2^bits), bits 4 or 6): writes
// 32 * bits bytes.
void poly_pack_w1(uint8_t* out, const Poly& w1, int bits);
// pack_bits of offset - c[i] (negate) or offset + c[i], in fields of `bits`
// bits: the encodings of eta and t0 (negated; 3, 4 and 13 bits) and of t1
// (10 bits, offset 0), the ones there are. Writes exactly 32 * bits bytes.
void poly_pack(uint8_t* out, const Poly& p, int bits, int32_t offset, bool negate);

// Power2Round (FIPS 204 algorithm 35) for a in [0, q): a = a1 * 2^d + a0
// with a0 in (-2^(d-1), 2^(d-1)].
inline void power2round(int32_t a, int32_t& a1, int32_t& a0) {
  a1 = (a + (1 << (kD - 1)) - 1) >> kD;
  a0 = a - (a1 << kD);
}

// Decompose (algorithm 36) for a in [0, q): a = a1 * 2 gamma2 + a0 mod q,
// a0 in (-gamma2, gamma2], except that a1 = 0, a0 = a - q where a1 would be
// (q-1) / (2 gamma2). Branch-free.
template <int32_t kGamma2>
inline int32_t decompose(int32_t a, int32_t& a0) {
  int32_t a1 = (a + 127) >> 7;
  if constexpr (kGamma2 == (kQ - 1) / 32) {
    a1 = (a1 * 1025 + (1 << 21)) >> 22;
    a1 &= 15;
  } else {
    static_assert(kGamma2 == (kQ - 1) / 88);
    a1 = (a1 * 11275 + (1 << 23)) >> 24;
    a1 ^= ((43 - a1) >> 31) & a1;
  }
  a0 = a - a1 * 2 * kGamma2;
  a0 -= (((kQ - 1) / 2 - a0) >> 31) & kQ;
  return a1;
}

// MakeHint (algorithm 39) in the form that takes the low part a0 of
// w - cs2 + ct0 and its high part a1: 1 if adding -ct0 changes the high
// bits. Branch-free.
template <int32_t kGamma2>
inline int32_t make_hint(int32_t a0, int32_t a1) {
  const uint32_t above = static_cast<uint32_t>(kGamma2 - a0) >> 31;
  const uint32_t below = static_cast<uint32_t>(a0 + kGamma2) >> 31;
  const uint32_t at_edge = static_cast<uint32_t>(a0 == -kGamma2) & static_cast<uint32_t>(a1 != 0);
  return static_cast<int32_t>(above | below | at_edge);
}

// UseHint (algorithm 40) for a in [0, q). Verification only: it works on
// public data and may branch.
template <int32_t kGamma2>
inline int32_t use_hint(int32_t a, int32_t hint) {
  int32_t a0;
  const int32_t a1 = decompose<kGamma2>(a, a0);
  if (hint == 0) return a1;
  if constexpr (kGamma2 == (kQ - 1) / 32) {
    return a0 > 0 ? (a1 + 1) & 15 : (a1 - 1) & 15;
  } else {
    if (a0 > 0) return a1 == 43 ? 0 : a1 + 1;
    return a1 == 0 ? 43 : a1 - 1;
  }
}

// The system's one secure wipe (util/secret.h), under the kernels' name: for
// secrets that go out of scope.
inline void wipe(void* p, size_t n) { secure_wipe(p, n); }

}  // namespace qvl::crypto::mldsa::detail
