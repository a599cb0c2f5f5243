// WebAssembly SIMD versions of the ML-DSA transforms, products, rounding,
// hints and norm checks: the portable kernels' arithmetic (mldsa/poly.cpp)
// on four coefficients per 128-bit vector, for builds compiled with
// -msimd128 (the crypto library's QVL_WASM_SIMD switch). Empty elsewhere.
//
// Coefficient i of a polynomial sits in lane i % 4 of vector i / 4. The
// layers of a transform at distances 128 to 4 pair whole vectors; those at
// 2 and 1 pair two vectors of neighbouring blocks after shuffles, as the
// AVX2 kernels do with eight lanes. Every coefficient sees the portable
// kernel's butterflies with the same twiddles, so results agree bit for bit.
#include "crypto/mldsa/kernels.h"

#if QVL_MLDSA_SIMD128

#include <wasm_simd128.h>

#include <array>

#include "crypto/mldsa/ntt.h"

#define QVL_SIMD __attribute__((always_inline)) inline

namespace qvl::crypto::mldsa::detail {
namespace {

using V = v128_t;

struct Tw {
  V zeta, zeta_qinv;
};

QVL_SIMD Tw broadcast(const Twiddle& t) {
  return {wasm_i32x4_splat(static_cast<int32_t>(t.zeta)),
          wasm_i32x4_splat(static_cast<int32_t>(t.zeta_qinv))};
}

using Lanes4 = LaneTwiddles<4>;  // mldsa/ntt.h

// For the pair of vectors (2p, 2p+1), which hold blocks 2p and 2p+1 of the
// layer at distance 2 and blocks 4p..4p+3 of the layer at distance 1, in
// the lane order the shuffles below produce.
struct PairTables {
  Lanes4 d2[32], d1[32];
};

constexpr PairTables make_tables(bool inverse) {
  PairTables t{};
  for (int p = 0; p < 32; ++p) {
    const int d2[4] = {2 * p, 2 * p, 2 * p + 1, 2 * p + 1};
    const int d1[4] = {4 * p, 4 * p + 1, 4 * p + 2, 4 * p + 3};
    if (inverse) {
      t.d2[p] = lanes([](int k) { return kInverse[127 - k]; }, d2);
      t.d1[p] = lanes([](int k) { return kInverse[255 - k]; }, d1);
    } else {
      t.d2[p] = lanes([](int k) { return kForward[64 + k]; }, d2);
      t.d1[p] = lanes([](int k) { return kForward[128 + k]; }, d1);
    }
  }
  return t;
}

constexpr PairTables kForwardPairs = make_tables(false);
constexpr PairTables kInversePairs = make_tables(true);

QVL_SIMD Tw load(const Lanes4& t) { return {wasm_v128_load(t.zeta), wasm_v128_load(t.zeta_qinv)}; }

// The high halves of the four 64-bit values lo (lanes 0, 1) and hi (2, 3).
QVL_SIMD V high_halves(V lo, V hi) { return wasm_i32x4_shuffle(lo, hi, 1, 3, 5, 7); }

// (v - t q) / 2^32 of the 64-bit values v (as lo and hi), with the
// Montgomery quotient t known: the low halves of v and t q agree, so the
// high halves' difference is exact.
QVL_SIMD V finish(V v_lo, V v_hi, V t) {
  const V q = wasm_i32x4_splat(kQ);
  const V tq = high_halves(wasm_i64x2_extmul_low_i32x4(t, q), wasm_i64x2_extmul_high_i32x4(t, q));
  return wasm_i32x4_sub(high_halves(v_lo, v_hi), tq);
}

// zeta * x * 2^-32 mod q per lane, as the portable mul().
QVL_SIMD V mul(const Tw& w, V x) {
  const V t = wasm_i32x4_mul(x, w.zeta_qinv);
  return finish(wasm_i64x2_extmul_low_i32x4(x, w.zeta), wasm_i64x2_extmul_high_i32x4(x, w.zeta), t);
}

QVL_SIMD void ct(V& x, V& y, const Tw& w) {
  const V t = mul(w, y);
  y = wasm_i32x4_sub(x, t);
  x = wasm_i32x4_add(x, t);
}

QVL_SIMD void gs(V& x, V& y, const Tw& w) {
  const V d = wasm_i32x4_sub(x, y);
  x = wasm_i32x4_add(x, y);
  y = mul(w, d);
}

QVL_SIMD V load(const int32_t* p) { return wasm_v128_load(p); }
QVL_SIMD void store(int32_t* p, V v) { wasm_v128_store(p, v); }

// Two layers of butterflies on whole vectors, at distances kLen and kLen/2
// (forward) or kLen and 2 kLen (inverse), as the portable two-layer passes.
template <int kLen>
QVL_SIMD void ntt_two_layers(int32_t* a) {
  constexpr int h = kLen / 2;
  for (int b = 0; b < kN / (2 * kLen); ++b) {
    int32_t* x = a + 2 * kLen * b;
    const Tw w0 = broadcast(kForward[128 / kLen + b]);
    const Tw w1 = broadcast(kForward[256 / kLen + 2 * b]), w2 = broadcast(kForward[256 / kLen + 2 * b + 1]);
    for (int j = 0; j < h; j += 4) {
      V x0 = load(x + j), x1 = load(x + j + h), x2 = load(x + j + kLen), x3 = load(x + j + kLen + h);
      ct(x0, x2, w0);
      ct(x1, x3, w0);
      ct(x0, x1, w1);
      ct(x2, x3, w2);
      store(x + j, x0);
      store(x + j + h, x1);
      store(x + j + kLen, x2);
      store(x + j + kLen + h, x3);
    }
  }
}

template <int kLen, bool kScale = false>
QVL_SIMD void invntt_two_layers(int32_t* a) {
  for (int b = 0; b < kN / (4 * kLen); ++b) {
    int32_t* x = a + 4 * kLen * b;
    const Tw wa = broadcast(kInverse[256 / kLen - 1 - 2 * b]),
             wb = broadcast(kInverse[256 / kLen - 2 - 2 * b]);
    const Tw wc = broadcast(kScale ? kInverseLastScaled : kInverse[128 / kLen - 1 - b]);
    const Tw scale = broadcast(kInverseScale);
    for (int j = 0; j < kLen; j += 4) {
      V x0 = load(x + j), x1 = load(x + j + kLen), x2 = load(x + j + 2 * kLen), x3 = load(x + j + 3 * kLen);
      gs(x0, x1, wa);
      gs(x2, x3, wb);
      const V e0 = wasm_i32x4_sub(x0, x2), e1 = wasm_i32x4_sub(x1, x3);
      x0 = wasm_i32x4_add(x0, x2);
      x1 = wasm_i32x4_add(x1, x3);
      if constexpr (kScale) {
        x0 = mul(scale, x0);
        x1 = mul(scale, x1);
      }
      store(x + j, x0);
      store(x + j + kLen, x1);
      store(x + j + 2 * kLen, mul(wc, e0));
      store(x + j + 3 * kLen, mul(wc, e1));
    }
  }
}

}  // namespace

void ntt_simd128(Poly& poly) {
  int32_t* a = poly.c;
  ntt_two_layers<128>(a);
  ntt_two_layers<32>(a);
  ntt_two_layers<8>(a);
  // Distances 2 and 1 on pairs of vectors a, b (blocks 2p and 2p+1 of four
  // coefficients each): x = a0 a1 b0 b1, y = a2 a3 b2 b3 for distance 2,
  // then u = a0 a2 b0 b2, v = a1 a3 b1 b3 for distance 1.
  for (int p = 0; p < 32; ++p) {
    int32_t* c = a + 8 * p;
    const V va = load(c), vb = load(c + 4);
    V x = wasm_i32x4_shuffle(va, vb, 0, 1, 4, 5), y = wasm_i32x4_shuffle(va, vb, 2, 3, 6, 7);
    ct(x, y, load(kForwardPairs.d2[p]));
    V u = wasm_i32x4_shuffle(x, y, 0, 4, 2, 6), v = wasm_i32x4_shuffle(x, y, 1, 5, 3, 7);
    ct(u, v, load(kForwardPairs.d1[p]));
    store(c, wasm_i32x4_shuffle(u, v, 0, 4, 1, 5));
    store(c + 4, wasm_i32x4_shuffle(u, v, 2, 6, 3, 7));
  }
}

void invntt_simd128(Poly& poly) {
  int32_t* a = poly.c;
  // Distances 1 and 2 on pairs of vectors, the forward shuffles reversed.
  for (int p = 0; p < 32; ++p) {
    int32_t* c = a + 8 * p;
    const V va = load(c), vb = load(c + 4);
    V u = wasm_i32x4_shuffle(va, vb, 0, 2, 4, 6), v = wasm_i32x4_shuffle(va, vb, 1, 3, 5, 7);
    gs(u, v, load(kInversePairs.d1[p]));
    V x = wasm_i32x4_shuffle(u, v, 0, 4, 2, 6), y = wasm_i32x4_shuffle(u, v, 1, 5, 3, 7);
    gs(x, y, load(kInversePairs.d2[p]));
    store(c, wasm_i32x4_shuffle(x, y, 0, 1, 4, 5));
    store(c + 4, wasm_i32x4_shuffle(x, y, 2, 3, 6, 7));
  }
  invntt_two_layers<4>(a);
  invntt_two_layers<16>(a);
  invntt_two_layers<64, true>(a);
}

void pointwise_simd128(Poly& r, const Poly& a, const Poly& b) {
  const V qinv = wasm_i32x4_splat(static_cast<int32_t>(kQinv));
  for (int i = 0; i < kN; i += 4) {
    const V x = load(a.c + i), y = load(b.c + i);
    const V t = wasm_i32x4_mul(wasm_i32x4_mul(x, y), qinv);
    store(r.c + i, finish(wasm_i64x2_extmul_low_i32x4(x, y), wasm_i64x2_extmul_high_i32x4(x, y), t));
  }
}

void dot_simd128(Poly& r, const Poly* a, const Poly* b, int n) {
  const V qinv = wasm_i32x4_splat(static_cast<int32_t>(kQinv));
  for (int i = 0; i < kN; i += 4) {
    V lo = wasm_i64x2_const(0, 0), hi = wasm_i64x2_const(0, 0);
    for (int j = 0; j < n; ++j) {
      const V x = load(a[j].c + i), y = load(b[j].c + i);
      lo = wasm_i64x2_add(lo, wasm_i64x2_extmul_low_i32x4(x, y));
      hi = wasm_i64x2_add(hi, wasm_i64x2_extmul_high_i32x4(x, y));
    }
    // The quotient from the low halves of the sums.
    const V t = wasm_i32x4_mul(wasm_i32x4_shuffle(lo, hi, 0, 2, 4, 6), qinv);
    store(r.c + i, finish(lo, hi, t));
  }
}

bool exceeds_simd128(const Poly& a, int32_t bound) {
  const V limit = wasm_i32x4_splat(bound - 1);
  V over = wasm_i32x4_const(0, 0, 0, 0);
  for (int i = 0; i < kN; i += 4)
    over = wasm_v128_or(over, wasm_i32x4_gt(wasm_i32x4_abs(load(a.c + i)), limit));
  return wasm_v128_any_true(over);
}

namespace {

QVL_SIMD V caddq(V a) {
  return wasm_i32x4_add(a, wasm_v128_and(wasm_i32x4_shr(a, 31), wasm_i32x4_splat(kQ)));
}

// decompose() of mldsa/poly.h, four lanes; a in [0, q).
template <int32_t kGamma2>
QVL_SIMD V decompose4(V a, V& a0) {
  V a1 = wasm_i32x4_shr(wasm_i32x4_add(a, wasm_i32x4_splat(127)), 7);
  if constexpr (kGamma2 == kGamma2Wide) {
    a1 = wasm_i32x4_mul(a1, wasm_i32x4_splat(1025));
    a1 = wasm_i32x4_shr(wasm_i32x4_add(a1, wasm_i32x4_splat(1 << 21)), 22);
    a1 = wasm_v128_and(a1, wasm_i32x4_splat(15));
  } else {
    a1 = wasm_i32x4_mul(a1, wasm_i32x4_splat(11275));
    a1 = wasm_i32x4_shr(wasm_i32x4_add(a1, wasm_i32x4_splat(1 << 23)), 24);
    a1 = wasm_v128_andnot(a1, wasm_i32x4_gt(a1, wasm_i32x4_splat(43)));  // a1 = 44 becomes 0
  }
  a0 = wasm_i32x4_sub(a, wasm_i32x4_mul(a1, wasm_i32x4_splat(2 * kGamma2)));
  a0 = wasm_i32x4_sub(a0,
                      wasm_v128_and(wasm_i32x4_gt(a0, wasm_i32x4_splat((kQ - 1) / 2)), wasm_i32x4_splat(kQ)));
  return a1;
}

template <int32_t kGamma2>
void decompose_all(Poly& w1, Poly& w0, const Poly& a) {
  for (int i = 0; i < kN; i += 4) {
    V a0;
    store(w1.c + i, decompose4<kGamma2>(caddq(load(a.c + i)), a0));
    store(w0.c + i, a0);
  }
}

template <int32_t kGamma2>
int make_hint_all(Poly& h, const Poly& a0, const Poly& a1) {
  const V g = wasm_i32x4_splat(kGamma2), neg_g = wasm_i32x4_splat(-kGamma2),
          zero = wasm_i32x4_const(0, 0, 0, 0);
  V ones = zero;
  for (int i = 0; i < kN; i += 4) {
    const V x = load(a0.c + i), hi = load(a1.c + i);
    V m = wasm_v128_or(wasm_i32x4_gt(x, g), wasm_i32x4_lt(x, neg_g));
    m = wasm_v128_or(m, wasm_v128_andnot(wasm_i32x4_eq(x, neg_g), wasm_i32x4_eq(hi, zero)));
    store(h.c + i, wasm_u32x4_shr(m, 31));
    ones = wasm_i32x4_sub(ones, m);
  }
  return wasm_i32x4_extract_lane(ones, 0) + wasm_i32x4_extract_lane(ones, 1) +
         wasm_i32x4_extract_lane(ones, 2) + wasm_i32x4_extract_lane(ones, 3);
}

template <int32_t kGamma2>
void use_hint_all(Poly& a, const Poly& h) {
  const V zero = wasm_i32x4_const(0, 0, 0, 0);
  for (int i = 0; i < kN; i += 4) {
    V a0;
    const V a1 = decompose4<kGamma2>(caddq(load(a.c + i)), a0);
    // +1 where a0 > 0, else -1, kept only where the hint is set (h is 0 or
    // 1, so -h is a mask).
    const V step = wasm_v128_or(wasm_u32x4_shr(wasm_i32x4_gt(a0, zero), 31), wasm_i32x4_le(a0, zero));
    V r = wasm_i32x4_add(a1, wasm_v128_and(step, wasm_i32x4_neg(load(h.c + i))));
    if constexpr (kGamma2 == kGamma2Wide) {
      r = wasm_v128_and(r, wasm_i32x4_splat(15));
    } else {
      r = wasm_i32x4_add(r, wasm_v128_and(wasm_i32x4_lt(r, zero), wasm_i32x4_splat(44)));
      r = wasm_v128_andnot(r, wasm_i32x4_eq(r, wasm_i32x4_splat(44)));
    }
    store(a.c + i, r);
  }
}

}  // namespace

void decompose_simd128(Poly& w1, Poly& w0, const Poly& a, int32_t gamma2) {
  if (gamma2 == kGamma2Narrow) return decompose_all<kGamma2Narrow>(w1, w0, a);
  decompose_all<kGamma2Wide>(w1, w0, a);
}

int make_hint_simd128(Poly& h, const Poly& a0, const Poly& a1, int32_t gamma2) {
  if (gamma2 == kGamma2Narrow) return make_hint_all<kGamma2Narrow>(h, a0, a1);
  return make_hint_all<kGamma2Wide>(h, a0, a1);
}

void use_hint_simd128(Poly& a, const Poly& h, int32_t gamma2) {
  if (gamma2 == kGamma2Narrow) return use_hint_all<kGamma2Narrow>(a, h);
  use_hint_all<kGamma2Wide>(a, h);
}

}  // namespace qvl::crypto::mldsa::detail

#endif  // QVL_MLDSA_SIMD128
