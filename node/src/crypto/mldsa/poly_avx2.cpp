// AVX2 versions of the ML-DSA hot loops, compiled for x86-64 through
// function target attributes (the rest of the build stays baseline) and
// called only when the processor reports AVX2.
//
// They perform exactly the arithmetic of the portable kernels in
// mldsa/poly.cpp, eight coefficients at a time: the same Montgomery
// reduction (quotient x * zeta q^-1 mod 2^32, then (zeta x - t q) / 2^32)
// and the same butterflies in the same layer order, so results agree bit
// for bit. Coefficient i of a polynomial sits in lane i % 8 of vector i / 8.
// The last three forward layers (and the first three inverse ones) pair
// coefficients within a vector; they work on two vectors at once after
// shuffling the pairs into matching lanes.
#include "crypto/mldsa/kernels.h"

#if QVL_MLDSA_AVX2

#include <immintrin.h>

#include <array>
#include <cstring>

#include "crypto/mldsa/ntt.h"
#include "util/fault.h"

#define QVL_AVX2 __attribute__((target("avx2"), always_inline)) inline

namespace qvl::crypto::mldsa::detail {
namespace {

// Lane twiddles (mldsa/ntt.h) for the layers at distances 4, 2 and 1, for
// the pair of vectors (2p, 2p+1), in the lane order the shuffles below
// produce.
using Lanes8 = LaneTwiddles<8>;

struct PairTables {
  Lanes8 d4[16], d2[16], d1[16];
};

// Forward: the layer at distance L uses zetas[128 / L + block], a block
// being 2L coefficients. For pair p, vector 2p starts at block 2p of the
// distance-4 layer, 4p of the distance-2 layer, 8p of the distance-1 layer.
constexpr PairTables make_forward() {
  PairTables t{};
  for (int p = 0; p < 16; ++p) {
    const int d4[8] = {2 * p, 2 * p, 2 * p, 2 * p, 2 * p + 1, 2 * p + 1, 2 * p + 1, 2 * p + 1};
    const int d2[8] = {4 * p, 4 * p, 4 * p + 1, 4 * p + 1, 4 * p + 2, 4 * p + 2, 4 * p + 3, 4 * p + 3};
    const int d1[8] = {8 * p, 8 * p + 2, 8 * p + 1, 8 * p + 3, 8 * p + 4, 8 * p + 6, 8 * p + 5, 8 * p + 7};
    t.d4[p] = lanes([](int k) { return kForward[32 + k]; }, d4);
    t.d2[p] = lanes([](int k) { return kForward[64 + k]; }, d2);
    t.d1[p] = lanes([](int k) { return kForward[128 + k]; }, d1);
  }
  return t;
}

// Inverse: the layer at distance L uses -zetas[256 / L - 1 - block].
constexpr PairTables make_inverse() {
  PairTables t{};
  for (int p = 0; p < 16; ++p) {
    const int d4[8] = {2 * p, 2 * p, 2 * p, 2 * p, 2 * p + 1, 2 * p + 1, 2 * p + 1, 2 * p + 1};
    const int d2[8] = {4 * p, 4 * p, 4 * p + 1, 4 * p + 1, 4 * p + 2, 4 * p + 2, 4 * p + 3, 4 * p + 3};
    const int d1[8] = {8 * p, 8 * p + 2, 8 * p + 1, 8 * p + 3, 8 * p + 4, 8 * p + 6, 8 * p + 5, 8 * p + 7};
    t.d4[p] = lanes([](int k) { return kInverse[63 - k]; }, d4);
    t.d2[p] = lanes([](int k) { return kInverse[127 - k]; }, d2);
    t.d1[p] = lanes([](int k) { return kInverse[255 - k]; }, d1);
  }
  return t;
}

alignas(32) constexpr PairTables kForwardPairs = make_forward();
alignas(32) constexpr PairTables kInversePairs = make_inverse();

struct Tw {
  __m256i zeta, zeta_qinv;
};

QVL_AVX2 Tw broadcast(const Twiddle& t) {
  return {_mm256_set1_epi32(static_cast<int32_t>(t.zeta)),
          _mm256_set1_epi32(static_cast<int32_t>(t.zeta_qinv))};
}

QVL_AVX2 Tw load(const Lanes8& t) {
  return {_mm256_load_si256(reinterpret_cast<const __m256i*>(t.zeta)),
          _mm256_load_si256(reinterpret_cast<const __m256i*>(t.zeta_qinv))};
}

// The high halves of the 64-bit lanes of `even` (lanes 0, 2, ..) and of
// `odd` (lanes 1, 3, ..), as eight 32-bit lanes.
QVL_AVX2 __m256i high_halves(__m256i even, __m256i odd) {
  return _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA);
}

// Montgomery reduction of 64-bit values given as even and odd lanes, with
// the quotient t already known: (v - t q) / 2^32.
QVL_AVX2 __m256i finish(__m256i v_even, __m256i v_odd, __m256i t) {
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i tq_even = _mm256_mul_epi32(t, q);
  const __m256i tq_odd = _mm256_mul_epi32(_mm256_srli_epi64(t, 32), q);
  return high_halves(_mm256_sub_epi64(v_even, tq_even), _mm256_sub_epi64(v_odd, tq_odd));
}

// zeta * x * 2^-32 mod q per lane, as the portable mul().
QVL_AVX2 __m256i mul(const Tw& w, __m256i x) {
  const __m256i t = _mm256_mullo_epi32(x, w.zeta_qinv);
  const __m256i p_even = _mm256_mul_epi32(x, w.zeta);
  const __m256i p_odd = _mm256_mul_epi32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(w.zeta, 32));
  return finish(p_even, p_odd, t);
}

// Cooley-Tukey: (x, y) -> (x + zeta y, x - zeta y).
QVL_AVX2 void ct(__m256i& x, __m256i& y, const Tw& w) {
  const __m256i t = mul(w, y);
  y = _mm256_sub_epi32(x, t);
  x = _mm256_add_epi32(x, t);
}

// Gentleman-Sande: (x, y) -> (x + y, zeta (x - y)).
QVL_AVX2 void gs(__m256i& x, __m256i& y, const Tw& w) {
  const __m256i d = _mm256_sub_epi32(x, y);
  x = _mm256_add_epi32(x, y);
  y = mul(w, d);
}

QVL_AVX2 __m256i load(const int32_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
QVL_AVX2 void store(int32_t* p, __m256i v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }

QVL_AVX2 __m256i shuffle_even(__m256i x, __m256i y) {  // x0 x2 y0 y2 | x4 x6 y4 y6
  return _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(x), _mm256_castsi256_ps(y), 0x88));
}
QVL_AVX2 __m256i shuffle_odd(__m256i x, __m256i y) {  // x1 x3 y1 y3 | x5 x7 y5 y7
  return _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(x), _mm256_castsi256_ps(y), 0xDD));
}

// The forward layers at distances 4, 2, 1 on the pairs of vectors
// (v[2k], v[2k+1]), k < 4, pair k being pair p + k of the polynomial: each
// step on all four pairs before the next, so that four independent chains
// of butterflies are in flight. Comments show lanes of a | of b.
QVL_AVX2 void ntt_last_layers4(__m256i* v, int p) {
  __m256i lo[4], hi[4], x[4], y[4];
  for (int k = 0; k < 4; ++k) {
    lo[k] = _mm256_permute2x128_si256(v[2 * k], v[2 * k + 1], 0x20);  // a0..a3 | b0..b3
    hi[k] = _mm256_permute2x128_si256(v[2 * k], v[2 * k + 1], 0x31);  // a4..a7 | b4..b7
  }
  for (int k = 0; k < 4; ++k) ct(lo[k], hi[k], load(kForwardPairs.d4[p + k]));
  for (int k = 0; k < 4; ++k) {
    x[k] = _mm256_unpacklo_epi64(lo[k], hi[k]);  // a0 a1 a4 a5 | ..
    y[k] = _mm256_unpackhi_epi64(lo[k], hi[k]);  // a2 a3 a6 a7 | ..
  }
  for (int k = 0; k < 4; ++k) ct(x[k], y[k], load(kForwardPairs.d2[p + k]));
  for (int k = 0; k < 4; ++k) {
    lo[k] = shuffle_even(x[k], y[k]);  // a0 a4 a2 a6 | ..
    hi[k] = shuffle_odd(x[k], y[k]);   // a1 a5 a3 a7 | ..
  }
  for (int k = 0; k < 4; ++k) ct(lo[k], hi[k], load(kForwardPairs.d1[p + k]));
  for (int k = 0; k < 4; ++k) {
    x[k] = _mm256_unpacklo_epi32(lo[k], hi[k]);  // a0 a1 a4 a5 | ..
    y[k] = _mm256_unpackhi_epi32(lo[k], hi[k]);  // a2 a3 a6 a7 | ..
    lo[k] = _mm256_unpacklo_epi64(x[k], y[k]);   // a0..a3 | b0..b3
    hi[k] = _mm256_unpackhi_epi64(x[k], y[k]);   // a4..a7 | b4..b7
    v[2 * k] = _mm256_permute2x128_si256(lo[k], hi[k], 0x20);
    v[2 * k + 1] = _mm256_permute2x128_si256(lo[k], hi[k], 0x31);
  }
}

// The inverse layers at distances 1, 2, 4: ntt_last_layers4 run backwards.
QVL_AVX2 void invntt_first_layers4(__m256i* v, int p) {
  __m256i lo[4], hi[4], x[4], y[4];
  for (int k = 0; k < 4; ++k) {
    lo[k] = _mm256_permute2x128_si256(v[2 * k], v[2 * k + 1], 0x20);
    hi[k] = _mm256_permute2x128_si256(v[2 * k], v[2 * k + 1], 0x31);
    x[k] = _mm256_unpacklo_epi64(lo[k], hi[k]);
    y[k] = _mm256_unpackhi_epi64(lo[k], hi[k]);
    lo[k] = shuffle_even(x[k], y[k]);
    hi[k] = shuffle_odd(x[k], y[k]);
  }
  for (int k = 0; k < 4; ++k) gs(lo[k], hi[k], load(kInversePairs.d1[p + k]));
  for (int k = 0; k < 4; ++k) {
    x[k] = _mm256_unpacklo_epi32(lo[k], hi[k]);
    y[k] = _mm256_unpackhi_epi32(lo[k], hi[k]);
  }
  for (int k = 0; k < 4; ++k) gs(x[k], y[k], load(kInversePairs.d2[p + k]));
  for (int k = 0; k < 4; ++k) {
    lo[k] = _mm256_unpacklo_epi64(x[k], y[k]);
    hi[k] = _mm256_unpackhi_epi64(x[k], y[k]);
  }
  for (int k = 0; k < 4; ++k) gs(lo[k], hi[k], load(kInversePairs.d4[p + k]));
  for (int k = 0; k < 4; ++k) {
    v[2 * k] = _mm256_permute2x128_si256(lo[k], hi[k], 0x20);
    v[2 * k + 1] = _mm256_permute2x128_si256(lo[k], hi[k], 0x31);
  }
}

}  // namespace

__attribute__((target("avx2"))) void ntt_avx2(Poly& poly) {
  int32_t* a = poly.c;
  // Distances 128, 64, 32 (16, 8 and 4 vectors): eight vectors j + 4i.
  for (int j = 0; j < 4; ++j) {
    __m256i w[8];
    for (int i = 0; i < 8; ++i) w[i] = load(a + 8 * (j + 4 * i));
    const Tw z1 = broadcast(kForward[1]);
    for (int i = 0; i < 4; ++i) ct(w[i], w[i + 4], z1);
    const Tw z2 = broadcast(kForward[2]), z3 = broadcast(kForward[3]);
    ct(w[0], w[2], z2);
    ct(w[1], w[3], z2);
    ct(w[4], w[6], z3);
    ct(w[5], w[7], z3);
    for (int i = 0; i < 4; ++i) ct(w[2 * i], w[2 * i + 1], broadcast(kForward[4 + i]));
    for (int i = 0; i < 8; ++i) store(a + 8 * (j + 4 * i), w[i]);
  }
  // Distances 16 and 8 (2 and 1 vectors) on eight vectors, then 4, 2, 1
  // within their pairs.
  for (int g = 0; g < 4; ++g) {
    int32_t* x = a + 64 * g;
    __m256i v[8];
    for (int i = 0; i < 8; ++i) v[i] = load(x + 8 * i);
    for (int h = 0; h < 2; ++h) {
      const Tw z = broadcast(kForward[8 + 2 * g + h]);
      ct(v[4 * h], v[4 * h + 2], z);
      ct(v[4 * h + 1], v[4 * h + 3], z);
    }
    for (int i = 0; i < 4; ++i) ct(v[2 * i], v[2 * i + 1], broadcast(kForward[16 + 4 * g + i]));
    ntt_last_layers4(v, 4 * g);
    for (int i = 0; i < 8; ++i) store(x + 8 * i, v[i]);
  }
}

__attribute__((target("avx2"))) void invntt_avx2(Poly& poly) {
  int32_t* a = poly.c;
  // Distances 1, 2, 4 within pairs of vectors, then 8 and 16, on eight
  // vectors at a time.
  for (int g = 0; g < 4; ++g) {
    int32_t* x = a + 64 * g;
    __m256i v[8];
    for (int i = 0; i < 8; ++i) v[i] = load(x + 8 * i);
    invntt_first_layers4(v, 4 * g);
    for (int i = 0; i < 4; ++i) gs(v[2 * i], v[2 * i + 1], broadcast(kInverse[31 - 4 * g - i]));
    for (int h = 0; h < 2; ++h) {
      const Tw z = broadcast(kInverse[15 - 2 * g - h]);
      gs(v[4 * h], v[4 * h + 2], z);
      gs(v[4 * h + 1], v[4 * h + 3], z);
    }
    for (int i = 0; i < 8; ++i) store(x + 8 * i, v[i]);
  }
  // Distances 32, 64, 128 on eight vectors j + 4i; the last layer scales.
  const Tw scale = broadcast(kInverseScale), last = broadcast(kInverseLastScaled);
  for (int j = 0; j < 4; ++j) {
    __m256i w[8];
    for (int i = 0; i < 8; ++i) w[i] = load(a + 8 * (j + 4 * i));
    for (int i = 0; i < 4; ++i) gs(w[2 * i], w[2 * i + 1], broadcast(kInverse[7 - i]));
    const Tw z3 = broadcast(kInverse[3]), z2 = broadcast(kInverse[2]);
    gs(w[0], w[2], z3);
    gs(w[1], w[3], z3);
    gs(w[4], w[6], z2);
    gs(w[5], w[7], z2);
    for (int i = 0; i < 4; ++i) {
      const __m256i d = _mm256_sub_epi32(w[i], w[i + 4]);
      w[i] = mul(scale, _mm256_add_epi32(w[i], w[i + 4]));
      w[i + 4] = mul(last, d);
    }
    for (int i = 0; i < 8; ++i) store(a + 8 * (j + 4 * i), w[i]);
  }
}

__attribute__((target("avx2"))) void pointwise_avx2(Poly& r, const Poly& a, const Poly& b) {
  const __m256i qinv = _mm256_set1_epi32(static_cast<int32_t>(kQinv));
  for (int i = 0; i < kN; i += 8) {
    const __m256i x = load(a.c + i), y = load(b.c + i);
    const __m256i t = _mm256_mullo_epi32(_mm256_mullo_epi32(x, y), qinv);
    const __m256i p_even = _mm256_mul_epi32(x, y);
    const __m256i p_odd = _mm256_mul_epi32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(y, 32));
    store(r.c + i, finish(p_even, p_odd, t));
  }
}

namespace {

// Lanes 1, 3, 5, 7 copied into 0, 2, 4, 6 (and kept), so that the 32 x 32
// -> 64-bit multiply, which reads the even lanes, reaches the odd ones.
QVL_AVX2 __m256i odd_lanes(__m256i x) {
  return _mm256_castps_si256(_mm256_movehdup_ps(_mm256_castsi256_ps(x)));
}

// The Montgomery reduction of 64-bit sums given as even and odd lanes, as
// the portable montgomery_reduce(): the quotient t = v q^-1 mod 2^32 from
// the low halves (the low halves of the 64-bit products of v with q^-1),
// then the high halves of v less those of t q. v - t q is a multiple of
// 2^32, so the difference of the high halves is exact.
QVL_AVX2 __m256i reduce_sums(__m256i even, __m256i odd) {
  const __m256i q = _mm256_set1_epi32(kQ), qinv = _mm256_set1_epi32(static_cast<int32_t>(kQinv));
  const __m256i tq_even = _mm256_mul_epi32(_mm256_mul_epi32(even, qinv), q);
  const __m256i tq_odd = _mm256_mul_epi32(_mm256_mul_epi32(odd, qinv), q);
  const __m256i v = _mm256_blend_epi32(odd_lanes(even), odd, 0xAA);
  const __m256i tq = _mm256_blend_epi32(odd_lanes(tq_even), tq_odd, 0xAA);
  return _mm256_sub_epi32(v, tq);
}

}  // namespace

// Two vectors of coefficients at a time, their 64-bit sums in four
// accumulators.
__attribute__((target("avx2"))) void dot_avx2(Poly& r, const Poly* a, const Poly* b, int n) {
  for (int i = 0; i < kN; i += 16) {
    __m256i e0 = _mm256_setzero_si256(), o0 = e0, e1 = e0, o1 = e0;
    for (int j = 0; j < n; ++j) {
      const __m256i x0 = load(a[j].c + i), y0 = load(b[j].c + i);
      const __m256i x1 = load(a[j].c + i + 8), y1 = load(b[j].c + i + 8);
      e0 = _mm256_add_epi64(e0, _mm256_mul_epi32(x0, y0));
      o0 = _mm256_add_epi64(o0, _mm256_mul_epi32(odd_lanes(x0), odd_lanes(y0)));
      e1 = _mm256_add_epi64(e1, _mm256_mul_epi32(x1, y1));
      o1 = _mm256_add_epi64(o1, _mm256_mul_epi32(odd_lanes(x1), odd_lanes(y1)));
    }
    store(r.c + i, reduce_sums(e0, o0));
    store(r.c + i + 8, reduce_sums(e1, o1));
  }
}

// The shifted sums of mldsa/poly.h with 16-bit lanes: half a polynomial
// (eight vectors of sixteen sums) at a time, every window added whole with
// unaligned loads, then widened to 32 bits.
__attribute__((target("avx2"))) void challenge_mul16_avx2(Poly& r, const Challenge& c, const int16_t* e) {
  for (int half = 0; half < 2; ++half) {
    const int16_t* base = e + half * (kN / 2);
    __m256i acc[8];
    for (__m256i& a : acc) a = _mm256_setzero_si256();
    for (int k = 0; k < c.count; ++k) {
      const int16_t* src = base + c.offset[k];
      for (int v = 0; v < 8; ++v)
        acc[v] = _mm256_add_epi16(acc[v], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 16 * v)));
    }
    int32_t* out = r.c + half * (kN / 2);
    for (int v = 0; v < 8; ++v) {
      store(out + 16 * v, _mm256_cvtepi16_epi32(_mm256_castsi256_si128(acc[v])));
      store(out + 16 * v + 8, _mm256_cvtepi16_epi32(_mm256_extracti128_si256(acc[v], 1)));
    }
  }
}

__attribute__((target("avx2"))) bool exceeds_avx2(const Poly& a, int32_t bound) {
  const __m256i limit = _mm256_set1_epi32(bound - 1);
  __m256i over = _mm256_setzero_si256();
  for (int i = 0; i < kN; i += 8)
    over = _mm256_or_si256(over, _mm256_cmpgt_epi32(_mm256_abs_epi32(load(a.c + i)), limit));
  return !_mm256_testz_si256(over, over);
}

namespace {

QVL_AVX2 __m256i caddq(__m256i a) {
  return _mm256_add_epi32(a, _mm256_and_si256(_mm256_srai_epi32(a, 31), _mm256_set1_epi32(kQ)));
}

// decompose() of mldsa/poly.h, eight lanes; a in [0, q). The high part's
// products fit 16-bit lanes, so they take 16-bit multiplies: a1 = (a + 127)
// >> 7 is below 2^16 (the upper half of each 32-bit lane is zero), the
// upper 16 bits of a1 * 11275 (or * 1025) plus 2^7 (2^5) shifted by 8 (6)
// are (a1 * 11275 + 2^23) >> 24 (the same with 1025, 2^21, 22), and
// a1 * 2 gamma2 is (a1 * 93) << 11 (or (a1 * 1023) << 9) with a1 * 93 <=
// 43 * 93 (15 * 1023) below 2^15.
template <int32_t kGamma2>
QVL_AVX2 __m256i decompose8(__m256i a, __m256i& a0) {
  static_assert(kGamma2 == kGamma2Wide || kGamma2 == kGamma2Narrow);
  constexpr int kShift = kGamma2 == kGamma2Wide ? 9 : 11;
  static_assert((2 * kGamma2) % (1 << kShift) == 0);
  __m256i a1 = _mm256_srli_epi32(_mm256_add_epi32(a, _mm256_set1_epi32(127)), 7);
  if constexpr (kGamma2 == kGamma2Wide) {
    a1 = _mm256_mulhi_epu16(a1, _mm256_set1_epi32(1025));
    a1 = _mm256_srli_epi32(_mm256_add_epi32(a1, _mm256_set1_epi32(1 << 5)), 6);
    a1 = _mm256_and_si256(a1, _mm256_set1_epi32(15));
  } else {
    a1 = _mm256_mulhi_epu16(a1, _mm256_set1_epi32(11275));
    a1 = _mm256_srli_epi32(_mm256_add_epi32(a1, _mm256_set1_epi32(1 << 7)), 8);
    // a1 = 44 becomes 0
    a1 = _mm256_andnot_si256(_mm256_cmpgt_epi32(a1, _mm256_set1_epi32(43)), a1);
  }
  const __m256i m = _mm256_mullo_epi16(a1, _mm256_set1_epi32(2 * kGamma2 >> kShift));
  a0 = _mm256_sub_epi32(a, _mm256_slli_epi32(m, kShift));
  const __m256i high = _mm256_cmpgt_epi32(a0, _mm256_set1_epi32((kQ - 1) / 2));
  a0 = _mm256_sub_epi32(a0, _mm256_and_si256(high, _mm256_set1_epi32(kQ)));
  return a1;
}

template <int32_t kGamma2>
__attribute__((target("avx2"))) void decompose_all(Poly& w1, Poly& w0, const Poly& a) {
  for (int i = 0; i < kN; i += 8) {
    __m256i a0;
    store(w1.c + i, decompose8<kGamma2>(caddq(load(a.c + i)), a0));
    store(w0.c + i, a0);
  }
}

template <int32_t kGamma2>
__attribute__((target("avx2"))) int make_hint_all(Poly& h, const Poly& a0, const Poly& a1) {
  const __m256i g = _mm256_set1_epi32(kGamma2), neg_g = _mm256_set1_epi32(-kGamma2);
  __m256i ones = _mm256_setzero_si256();
  for (int i = 0; i < kN; i += 8) {
    const __m256i x = load(a0.c + i), hi = load(a1.c + i);
    __m256i m = _mm256_or_si256(_mm256_cmpgt_epi32(x, g), _mm256_cmpgt_epi32(neg_g, x));
    const __m256i edge =
        _mm256_andnot_si256(_mm256_cmpeq_epi32(hi, _mm256_setzero_si256()), _mm256_cmpeq_epi32(x, neg_g));
    m = _mm256_or_si256(m, edge);
    store(h.c + i, _mm256_srli_epi32(m, 31));
    ones = _mm256_sub_epi32(ones, m);
  }
  alignas(32) int32_t lanes[8];
  store(lanes, ones);
  int total = 0;
  for (int32_t v : lanes) total += v;
  return total;
}

template <int32_t kGamma2>
__attribute__((target("avx2"))) void use_hint_all(Poly& a, const Poly& h) {
  const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi32(1);
  for (int i = 0; i < kN; i += 8) {
    __m256i a0;
    const __m256i a1 = decompose8<kGamma2>(caddq(load(a.c + i)), a0);
    // +1 where a0 > 0, else -1 (the mask is -1 or 0; or-ing 1 gives -1 or
    // 1, negated), kept only where the hint is set.
    const __m256i step = _mm256_sub_epi32(zero, _mm256_or_si256(_mm256_cmpgt_epi32(a0, zero), one));
    __m256i r = _mm256_add_epi32(a1, _mm256_sign_epi32(step, load(h.c + i)));
    if constexpr (kGamma2 == kGamma2Wide) {
      r = _mm256_and_si256(r, _mm256_set1_epi32(15));
    } else {
      r = _mm256_add_epi32(r, _mm256_and_si256(_mm256_cmpgt_epi32(zero, r), _mm256_set1_epi32(44)));
      r = _mm256_andnot_si256(_mm256_cmpeq_epi32(r, _mm256_set1_epi32(44)), r);
    }
    store(a.c + i, r);
  }
}

}  // namespace

void decompose_avx2(Poly& w1, Poly& w0, const Poly& a, int32_t gamma2) {
  if (gamma2 == kGamma2Narrow) return decompose_all<kGamma2Narrow>(w1, w0, a);
  decompose_all<kGamma2Wide>(w1, w0, a);
}

int make_hint_avx2(Poly& h, const Poly& a0, const Poly& a1, int32_t gamma2) {
  if (gamma2 == kGamma2Narrow) return make_hint_all<kGamma2Narrow>(h, a0, a1);
  return make_hint_all<kGamma2Wide>(h, a0, a1);
}

void use_hint_avx2(Poly& a, const Poly& h, int32_t gamma2) {
  if (gamma2 == kGamma2Narrow) return use_hint_all<kGamma2Narrow>(a, h);
  use_hint_all<kGamma2Wide>(a, h);
}

namespace {

// For each mask of eight lanes, the indices of its set lanes, lowest
// first, as bytes (the rest 0).
struct LaneLists {
  uint8_t index[256][8];
};
constexpr LaneLists make_lane_lists() {
  LaneLists t{};
  for (int m = 0; m < 256; ++m) {
    int n = 0;
    for (int lane = 0; lane < 8; ++lane)
      if (m >> lane & 1) t.index[m][n++] = static_cast<uint8_t>(lane);
  }
  return t;
}
alignas(64) constexpr LaneLists kLaneLists = make_lane_lists();

}  // namespace

// challenge_of() of mldsa/poly.h without a branch on the coefficients:
// eight lanes' window offsets at a time, the nonzero ones moved to the
// front (a table of lane lists by the mask of nonzero lanes) and stored
// whole at the end of the list, which then grows by their count. The
// stores reach up to seven places past the list (Challenge::offset has
// that room).
__attribute__((target("avx2"))) Challenge challenge_of_avx2(const Poly& c) {
  Challenge ch;
  const __m256i n = _mm256_set1_epi32(kN), lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (int i = 0; i < kN; i += 8) {
    const __m256i v = load(c.c + i);
    const unsigned zero = static_cast<unsigned>(
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(v, _mm256_setzero_si256()))));
    const unsigned nonzero = ~zero & 0xff;
    // kN - position, plus kN where the coefficient is -1.
    __m256i offset = _mm256_sub_epi32(n, _mm256_add_epi32(_mm256_set1_epi32(i), lanes));
    offset = _mm256_add_epi32(offset, _mm256_and_si256(_mm256_srai_epi32(v, 31), n));
    const __m128i list = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kLaneLists.index[nonzero]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(ch.offset + ch.count),
                        _mm256_permutevar8x32_epi32(offset, _mm256_cvtepu8_epi32(list)));
    ch.count += __builtin_popcount(nonzero);
    QVL_INVARIANT(ch.count <= Challenge::kMax, "challenge with too many nonzero coefficients");
  }
  return ch;
}

__attribute__((target("avx2"))) void add_avx2(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; i += 8) store(r.c + i, _mm256_add_epi32(load(r.c + i), load(a.c + i)));
}

__attribute__((target("avx2"))) void sub_avx2(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; i += 8) store(r.c + i, _mm256_sub_epi32(load(r.c + i), load(a.c + i)));
}

// reduce32() of mldsa/poly.h per lane, t q as (t << 23) - (t << 13) + t.
__attribute__((target("avx2"))) void reduce_avx2(Poly& a) {
  for (int i = 0; i < kN; i += 8) {
    const __m256i x = load(a.c + i);
    const __m256i t = _mm256_srai_epi32(_mm256_add_epi32(x, _mm256_set1_epi32(1 << 22)), 23);
    const __m256i tq = _mm256_add_epi32(_mm256_sub_epi32(_mm256_slli_epi32(t, 23), _mm256_slli_epi32(t, 13)), t);
    store(a.c + i, _mm256_sub_epi32(x, tq));
  }
}

__attribute__((target("avx2"))) void caddq_avx2(Poly& a) {
  for (int i = 0; i < kN; i += 8) store(a.c + i, caddq(load(a.c + i)));
}

// poly_center() per lane: caddq, then less q above (q - 1) / 2.
__attribute__((target("avx2"))) void center_avx2(Poly& a) {
  const __m256i half = _mm256_set1_epi32((kQ - 1) / 2), q = _mm256_set1_epi32(kQ);
  for (int i = 0; i < kN; i += 8) {
    const __m256i x = caddq(load(a.c + i));
    store(a.c + i, _mm256_sub_epi32(x, _mm256_and_si256(_mm256_cmpgt_epi32(x, half), q)));
  }
}

// 32 coefficients at a time: narrowed to bytes in order (two packs, then
// the dword permutation that undoes their lane interleaving), then pairs
// joined with a multiply-add (c0 + 2^bits c1), and for 6 bits the pairs of
// pairs once more (d0 + 2^12 d1, three bytes in each dword).
__attribute__((target("avx2"))) void pack_w1_avx2(uint8_t* out, const Poly& w1, int bits) {
  if (bits != 4 && bits != 6) fault("ML-DSA pack of an unsupported field width");
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int i = 0; i < kN; i += 32) {
    const __m256i a = _mm256_packus_epi32(load(w1.c + i), load(w1.c + i + 8));
    const __m256i b = _mm256_packus_epi32(load(w1.c + i + 16), load(w1.c + i + 24));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b), order);
    if (bits == 4) {
      __m256i d = _mm256_maddubs_epi16(bytes, _mm256_set1_epi16(0x1001));
      d = _mm256_permute4x64_epi64(_mm256_packus_epi16(d, d), 0x08);  // qwords 0 and 2
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(d));
      out += 16;
    } else {
      const __m256i d = _mm256_maddubs_epi16(bytes, _mm256_set1_epi16(0x4001));
      __m256i e = _mm256_madd_epi16(d, _mm256_set1_epi32(0x10000001));
      e = _mm256_shuffle_epi8(e, _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                                  0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
      e = _mm256_permutevar8x32_epi32(e, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(e));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(e, 1));
      out += 24;
    }
  }
}

namespace {

// Eight B-bit fields (B <= 13) at a time: pairs joined in each 64-bit
// lane (the odd field shifted up by B), pairs of pairs in each 128-bit
// half, and the two halves' 4B bits joined in two words, of which the
// first B bytes are the group. The words are stored whole where 16 bytes
// fit before the end of the 32 * B, the next group overwriting what they
// wrote past theirs, and through a buffer at the end.
template <int B>
__attribute__((target("avx2"))) void pack_fields(uint8_t* out, const Poly& p, int32_t offset, bool negate) {
  static_assert(B <= 13, "the two halves' 4B bits must fit a word");
  const __m256i o = _mm256_set1_epi32(offset), mask = _mm256_set1_epi32((1 << B) - 1);
  const __m256i even = _mm256_set1_epi64x(0xffffffff), pair = _mm256_setr_epi64x(0, 2 * B, 0, 2 * B);
  for (int g = 0; g < kN / 8; ++g, out += B) {
    const __m256i c = load(p.c + 8 * g);
    const __m256i v = _mm256_and_si256(negate ? _mm256_sub_epi32(o, c) : _mm256_add_epi32(o, c), mask);
    __m256i x = _mm256_or_si256(_mm256_and_si256(v, even), _mm256_srli_epi64(v, 32 - B));
    x = _mm256_sllv_epi64(x, pair);
    x = _mm256_or_si256(x, _mm256_bsrli_epi128(x, 8));
    const uint64_t lo = static_cast<uint64_t>(_mm256_extract_epi64(x, 0));
    const uint64_t hi = static_cast<uint64_t>(_mm256_extract_epi64(x, 2));
    const uint64_t w[2] = {lo | hi << (4 * B), hi >> (64 - 4 * B)};
    if ((kN / 8 - g) * B >= 16) {
      std::memcpy(out, w, 16);
    } else {
      uint8_t last[16];
      std::memcpy(last, w, 16);
      std::memcpy(out, last, B);
    }
  }
}

}  // namespace

void pack_avx2(uint8_t* out, const Poly& p, int bits, int32_t offset, bool negate) {
  switch (bits) {
    case 3: return pack_fields<3>(out, p, offset, negate);
    case 4: return pack_fields<4>(out, p, offset, negate);
    case 10: return pack_fields<10>(out, p, offset, negate);
    case 13: return pack_fields<13>(out, p, offset, negate);
  }
  fault("ML-DSA pack of an unsupported field width");
}

}  // namespace qvl::crypto::mldsa::detail

#endif  // QVL_MLDSA_AVX2
