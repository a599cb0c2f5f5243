// AVX-512 versions of the ML-DSA transforms and products: the AVX2 kernels'
// arithmetic (mldsa/poly_avx2.cpp) on sixteen coefficients per vector, for
// processors where util/cpu.h chooses AVX-512. Compiled for x86-64 through
// function target attributes; called only when that kernel is chosen.
//
// The sixteen vectors of a polynomial stay in registers through all eight
// layers of a transform. Vector k holds coefficients 16k..16k+15; the
// layers at distances 128 to 16 pair whole vectors, and those at 8, 4, 2
// and 1 pair the vectors 2p and 2p+1 after shuffles that bring the two
// halves of each butterfly into matching lanes. The shuffles only move
// values, so every coefficient sees the portable kernel's butterflies with
// the same twiddles, in the same order, and the results agree bit for bit.
#include "crypto/mldsa/kernels.h"

#if QVL_MLDSA_AVX2

// GCC 12 reports the undefined vector that its own AVX-512 intrinsics start
// from as uninitialized (GCC bug 105593); the warning is off for the header
// alone. This file is built outside the unity batches, so the header is
// first included here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <array>

#include "crypto/mldsa/ntt.h"

#define QVL_AVX512 __attribute__((target("avx512f"), always_inline)) inline

namespace qvl::crypto::mldsa::detail {
namespace {

// --- where each coefficient sits ---

// The shuffles of a pair of vectors (a, b), as permutations of lane
// indices 0..31 (a's lanes, then b's): out[i] is the index of the value
// that lands in position i. Applied to the numbers 0..31 they track which
// coefficient each lane holds, so that twiddle tables and the final
// reordering are computed, not written out.
using Pair = std::array<int, 32>;

// Chunks of four: x = (a0 a1 b0 b1), y = (a2 a3 b2 b3), chunk by chunk.
constexpr Pair split_halves(const Pair& in) {
  Pair out{};
  const int order[8] = {0, 1, 4, 5, 2, 3, 6, 7};  // source chunk of each output chunk
  for (int c = 0; c < 8; ++c)
    for (int i = 0; i < 4; ++i) out[4 * c + i] = in[4 * order[c] + i];
  return out;
}
// x = (x0 x2 y0 y2), y = (x1 x3 y1 y3), chunks again.
constexpr Pair split_quarters(const Pair& in) {
  Pair out{};
  const int order[8] = {0, 2, 4, 6, 1, 3, 5, 7};
  for (int c = 0; c < 8; ++c)
    for (int i = 0; i < 4; ++i) out[4 * c + i] = in[4 * order[c] + i];
  return out;
}
// Within each chunk: x takes the low 64 bits of x's and y's, y the high.
constexpr Pair split_pairs(const Pair& in) {
  Pair out{};
  for (int c = 0; c < 4; ++c) {
    const int x = 4 * c, y = 16 + 4 * c;
    out[x + 0] = in[x + 0];
    out[x + 1] = in[x + 1];
    out[x + 2] = in[y + 0];
    out[x + 3] = in[y + 1];
    out[16 + x + 0] = in[x + 2];
    out[16 + x + 1] = in[x + 3];
    out[16 + x + 2] = in[y + 2];
    out[16 + x + 3] = in[y + 3];
  }
  return out;
}
// Within each chunk: x takes the even 32-bit values of x and y, y the odd.
constexpr Pair split_singles(const Pair& in) {
  Pair out{};
  for (int c = 0; c < 4; ++c) {
    const int x = 4 * c, y = 16 + 4 * c;
    out[x + 0] = in[x + 0];
    out[x + 1] = in[x + 2];
    out[x + 2] = in[y + 0];
    out[x + 3] = in[y + 2];
    out[16 + x + 0] = in[x + 1];
    out[16 + x + 1] = in[x + 3];
    out[16 + x + 2] = in[y + 1];
    out[16 + x + 3] = in[y + 3];
  }
  return out;
}

constexpr Pair identity() {
  Pair p{};
  for (int i = 0; i < 32; ++i) p[i] = i;
  return p;
}

// The layouts before the butterflies at distance 8, 4, 2 and 1: positions
// 0..15 are the first vector (the butterflies' upper inputs), 16..31 the
// second; values are offsets 0..31 from coefficient 32p.
constexpr Pair kAt8 = split_halves(identity());
constexpr Pair kAt4 = split_quarters(kAt8);
constexpr Pair kAt2 = split_pairs(kAt4);
constexpr Pair kAt1 = split_singles(kAt2);

// --- twiddles ---

using Lanes16 = LaneTwiddles<16>;  // mldsa/ntt.h

// The twiddles of the layer at distance `len` for pair p in `layout`:
// lane i's butterfly is that of the block (2 len coefficients) its upper
// input belongs to (forward: kForward[128 / len + block]; inverse:
// kInverse[256 / len - 1 - block]).
constexpr Lanes16 lane_twiddles(const Pair& layout, int p, int len, bool inverse) {
  int block[16] = {};
  for (int i = 0; i < 16; ++i) block[i] = (32 * p + layout[i]) / (2 * len);
  if (inverse) return lanes([len](int b) { return kInverse[256 / len - 1 - b]; }, block);
  return lanes([len](int b) { return kForward[128 / len + b]; }, block);
}

struct PairTwiddles {
  Lanes16 d8[8], d4[8], d2[8], d1[8];
};

constexpr PairTwiddles make_pair_twiddles(bool inverse) {
  PairTwiddles t{};
  for (int p = 0; p < 8; ++p) {
    t.d8[p] = lane_twiddles(kAt8, p, 8, inverse);
    t.d4[p] = lane_twiddles(kAt4, p, 4, inverse);
    t.d2[p] = lane_twiddles(kAt2, p, 2, inverse);
    t.d1[p] = lane_twiddles(kAt1, p, 1, inverse);
  }
  return t;
}

alignas(64) constexpr PairTwiddles kForwardLanes = make_pair_twiddles(false);
alignas(64) constexpr PairTwiddles kInverseLanes = make_pair_twiddles(true);

// Lane indices for _mm512_permutex2var_epi32 (0..15 the first source,
// 16..31 the second) that take a pair from standard order into `to`, or
// back from it.
struct alignas(64) Permute2 {
  int32_t first[16], second[16];
};
constexpr Permute2 gather(const Pair& to) {
  Permute2 g{};
  for (int i = 0; i < 16; ++i) {
    g.first[i] = to[i];
    g.second[i] = to[16 + i];
  }
  return g;
}
constexpr Permute2 scatter(const Pair& from) {
  Pair inv{};
  for (int i = 0; i < 32; ++i) inv[from[i]] = i;
  return gather(inv);
}
alignas(64) constexpr Permute2 kToLast = gather(kAt1);
alignas(64) constexpr Permute2 kFromLast = scatter(kAt1);

// --- arithmetic (as poly_avx2.cpp, sixteen lanes) ---

struct Tw {
  __m512i zeta, zeta_odd, zeta_qinv;  // zeta_odd: zeta's odd lanes moved to the even ones
};

QVL_AVX512 Tw broadcast(const Twiddle& t) {
  const __m512i z = _mm512_set1_epi32(static_cast<int32_t>(t.zeta));
  return {z, z, _mm512_set1_epi32(static_cast<int32_t>(t.zeta_qinv))};
}

QVL_AVX512 Tw load(const Lanes16& t) {
  const __m512i z = _mm512_load_si512(t.zeta);
  return {z, _mm512_srli_epi64(z, 32), _mm512_load_si512(t.zeta_qinv)};
}

// (v - t q) / 2^32 of the 64-bit values v given as even and odd lanes, with
// the Montgomery quotient t known.
QVL_AVX512 __m512i finish(__m512i v_even, __m512i v_odd, __m512i t) {
  const __m512i q = _mm512_set1_epi32(kQ);
  const __m512i tq_even = _mm512_mul_epi32(t, q);
  const __m512i tq_odd = _mm512_mul_epi32(_mm512_srli_epi64(t, 32), q);
  return _mm512_mask_blend_epi32(0xAAAA, _mm512_srli_epi64(_mm512_sub_epi64(v_even, tq_even), 32),
                                 _mm512_sub_epi64(v_odd, tq_odd));
}

// zeta * x * 2^-32 mod q per lane, as the portable mul().
QVL_AVX512 __m512i mul(const Tw& w, __m512i x) {
  const __m512i t = _mm512_mullo_epi32(x, w.zeta_qinv);
  const __m512i p_even = _mm512_mul_epi32(x, w.zeta);
  const __m512i p_odd = _mm512_mul_epi32(_mm512_srli_epi64(x, 32), w.zeta_odd);
  return finish(p_even, p_odd, t);
}

QVL_AVX512 void ct(__m512i& x, __m512i& y, const Tw& w) {
  const __m512i t = mul(w, y);
  y = _mm512_sub_epi32(x, t);
  x = _mm512_add_epi32(x, t);
}

QVL_AVX512 void gs(__m512i& x, __m512i& y, const Tw& w) {
  const __m512i d = _mm512_sub_epi32(x, y);
  x = _mm512_add_epi32(x, y);
  y = mul(w, d);
}

// --- the shuffles between the pair layouts ---

QVL_AVX512 void halves(__m512i& x, __m512i& y) {  // standard -> kAt8
  const __m512i a = x, b = y;
  x = _mm512_shuffle_i64x2(a, b, 0x44);
  y = _mm512_shuffle_i64x2(a, b, 0xEE);
}
QVL_AVX512 void quarters(__m512i& x, __m512i& y) {  // kAt8 -> kAt4
  const __m512i a = x, b = y;
  x = _mm512_shuffle_i64x2(a, b, 0x88);
  y = _mm512_shuffle_i64x2(a, b, 0xDD);
}
QVL_AVX512 void pairs(__m512i& x, __m512i& y) {  // kAt4 -> kAt2
  const __m512i a = x, b = y;
  x = _mm512_unpacklo_epi64(a, b);
  y = _mm512_unpackhi_epi64(a, b);
}
QVL_AVX512 void singles(__m512i& x, __m512i& y) {  // kAt2 -> kAt1
  const __m512 a = _mm512_castsi512_ps(x), b = _mm512_castsi512_ps(y);
  x = _mm512_castps_si512(_mm512_shuffle_ps(a, b, 0x88));
  y = _mm512_castps_si512(_mm512_shuffle_ps(a, b, 0xDD));
}
// Their inverses: pairs() and halves() undo themselves.
QVL_AVX512 void unsingles(__m512i& x, __m512i& y) {  // kAt1 -> kAt2
  const __m512i a = x, b = y;
  x = _mm512_unpacklo_epi32(a, b);
  y = _mm512_unpackhi_epi32(a, b);
}
QVL_AVX512 void unquarters(__m512i& x, __m512i& y) {  // kAt4 -> kAt8
  const __m512i a = x, b = y;
  x = _mm512_permutex2var_epi64(a, _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11), b);
  y = _mm512_permutex2var_epi64(a, _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15), b);
}

QVL_AVX512 void permute_pair(__m512i& x, __m512i& y, const Permute2& p) {
  const __m512i a = x, b = y;
  x = _mm512_permutex2var_epi32(a, _mm512_load_si512(p.first), b);
  y = _mm512_permutex2var_epi32(a, _mm512_load_si512(p.second), b);
}

QVL_AVX512 __m512i load(const int32_t* p) { return _mm512_load_si512(p); }
QVL_AVX512 void store(int32_t* p, __m512i v) { _mm512_store_si512(p, v); }

}  // namespace

__attribute__((target("avx512f"))) void ntt_avx512(Poly& poly) {
  __m512i r[16];
  for (int k = 0; k < 16; ++k) r[k] = load(poly.c + 16 * k);
  // Distances 128, 64, 32, 16: whole vectors, block b of a layer at
  // distance L using zetas[128 / L + b].
  for (int k = 0; k < 8; ++k) ct(r[k], r[k + 8], broadcast(kForward[1]));
  for (int b = 0; b < 2; ++b)
    for (int k = 0; k < 4; ++k) ct(r[8 * b + k], r[8 * b + k + 4], broadcast(kForward[2 + b]));
  for (int b = 0; b < 4; ++b)
    for (int k = 0; k < 2; ++k) ct(r[4 * b + k], r[4 * b + k + 2], broadcast(kForward[4 + b]));
  for (int b = 0; b < 8; ++b) ct(r[2 * b], r[2 * b + 1], broadcast(kForward[8 + b]));
  // Distances 8, 4, 2, 1 within pairs of vectors, then back in order.
  for (int p = 0; p < 8; ++p) {
    __m512i& x = r[2 * p];
    __m512i& y = r[2 * p + 1];
    halves(x, y);
    ct(x, y, load(kForwardLanes.d8[p]));
    quarters(x, y);
    ct(x, y, load(kForwardLanes.d4[p]));
    pairs(x, y);
    ct(x, y, load(kForwardLanes.d2[p]));
    singles(x, y);
    ct(x, y, load(kForwardLanes.d1[p]));
    permute_pair(x, y, kFromLast);
  }
  for (int k = 0; k < 16; ++k) store(poly.c + 16 * k, r[k]);
}

__attribute__((target("avx512f"))) void invntt_avx512(Poly& poly) {
  __m512i r[16];
  for (int k = 0; k < 16; ++k) r[k] = load(poly.c + 16 * k);
  // Distances 1, 2, 4, 8 within pairs of vectors.
  for (int p = 0; p < 8; ++p) {
    __m512i& x = r[2 * p];
    __m512i& y = r[2 * p + 1];
    permute_pair(x, y, kToLast);
    gs(x, y, load(kInverseLanes.d1[p]));
    unsingles(x, y);
    gs(x, y, load(kInverseLanes.d2[p]));
    pairs(x, y);
    gs(x, y, load(kInverseLanes.d4[p]));
    unquarters(x, y);
    gs(x, y, load(kInverseLanes.d8[p]));
    halves(x, y);  // its own inverse
  }
  // Distances 16, 32, 64 on whole vectors, block b of a layer at distance L
  // using -zetas[256 / L - 1 - b]; at 128 the last layer scales by 2^32/256.
  for (int b = 0; b < 8; ++b) gs(r[2 * b], r[2 * b + 1], broadcast(kInverse[15 - b]));
  for (int b = 0; b < 4; ++b)
    for (int k = 0; k < 2; ++k) gs(r[4 * b + k], r[4 * b + k + 2], broadcast(kInverse[7 - b]));
  for (int b = 0; b < 2; ++b)
    for (int k = 0; k < 4; ++k) gs(r[8 * b + k], r[8 * b + k + 4], broadcast(kInverse[3 - b]));
  const Tw scale = broadcast(kInverseScale), last = broadcast(kInverseLastScaled);
  for (int k = 0; k < 8; ++k) {
    const __m512i d = _mm512_sub_epi32(r[k], r[k + 8]);
    r[k] = mul(scale, _mm512_add_epi32(r[k], r[k + 8]));
    r[k + 8] = mul(last, d);
  }
  for (int k = 0; k < 16; ++k) store(poly.c + 16 * k, r[k]);
}

__attribute__((target("avx512f"))) void pointwise_avx512(Poly& r, const Poly& a, const Poly& b) {
  const __m512i qinv = _mm512_set1_epi32(static_cast<int32_t>(kQinv));
  for (int i = 0; i < kN; i += 16) {
    const __m512i x = load(a.c + i), y = load(b.c + i);
    const __m512i t = _mm512_mullo_epi32(_mm512_mullo_epi32(x, y), qinv);
    const __m512i p_even = _mm512_mul_epi32(x, y);
    const __m512i p_odd = _mm512_mul_epi32(_mm512_srli_epi64(x, 32), _mm512_srli_epi64(y, 32));
    store(r.c + i, finish(p_even, p_odd, t));
  }
}

__attribute__((target("avx512f"))) void dot_avx512(Poly& r, const Poly* a, const Poly* b, int n) {
  const __m512i qinv = _mm512_set1_epi32(static_cast<int32_t>(kQinv));
  for (int i = 0; i < kN; i += 16) {
    __m512i even = _mm512_setzero_si512(), odd = _mm512_setzero_si512();
    for (int j = 0; j < n; ++j) {
      const __m512i x = load(a[j].c + i), y = load(b[j].c + i);
      even = _mm512_add_epi64(even, _mm512_mul_epi32(x, y));
      odd = _mm512_add_epi64(odd, _mm512_mul_epi32(_mm512_srli_epi64(x, 32), _mm512_srli_epi64(y, 32)));
    }
    // The quotient from the low halves of the sums: t = low * q^-1 mod 2^32.
    const __m512i low = _mm512_mask_blend_epi32(0xAAAA, even, _mm512_slli_epi64(odd, 32));
    const __m512i t = _mm512_mullo_epi32(low, qinv);
    store(r.c + i, finish(even, odd, t));
  }
}

}  // namespace qvl::crypto::mldsa::detail

#endif  // QVL_MLDSA_AVX2
