#include "crypto/mldsa/poly.h"

#include <array>
#include <cstring>

#include "crypto/mldsa/kernels.h"
#include "crypto/mldsa/ntt.h"
#include "crypto/mldsa/pack.h"
#include "util/cpu.h"
#include "util/fault.h"

namespace qvl::crypto::mldsa::detail {
namespace {

// The portable transforms work in double precision, two coefficients per
// vector of the compiler's generic vector type (SSE2 on x86-64, NEON on
// Arm, WebAssembly SIMD when built with it; plain doubles otherwise): a
// product of a coefficient and a twiddle stays below 2^53, so it is exact,
// and its remainder mod q is found from the quotient rounded to the
// nearest integer. That takes a third of the instructions of the integer
// Montgomery products of the vector kernels (mldsa/poly_avx2.cpp), which
// would need 64-bit multiplies the baseline instruction sets lack. The
// values are congruent mod q to the vector kernels' and lie within the
// same bounds (below 5q + 8 out of the forward transform, below q/2 + 1
// out of the inverse), but they are other representatives.

typedef double D2 __attribute__((vector_size(16)));

constexpr int64_t mod_q(int64_t v) { return ((v % kQ) + kQ) % kQ; }
constexpr int64_t centred(int64_t v) { return v > kQ / 2 ? v - kQ : v; }

struct PlainTwiddle {
  double zeta, zeta_over_q;  // zeta in (-q/2, q/2], and zeta / q
};

constexpr PlainTwiddle plain(int64_t zeta) {
  const int64_t z = centred(mod_q(zeta));
  return {static_cast<double>(z), static_cast<double>(z) / kQ};
}

// zeta^bitrev8(k) mod q: the Montgomery factor of kZetas taken out.
constexpr int64_t plain_zeta(int k) {
  int64_t v = 1;
  for (int e = bit_reverse8(k); e > 0; --e) v = v * kZeta % kQ;
  return v;
}

constexpr std::array<PlainTwiddle, kN> make_plain(bool negated) {
  std::array<PlainTwiddle, kN> t{};
  for (int k = 0; k < kN; ++k) t[k] = plain(negated ? -plain_zeta(k) : plain_zeta(k));
  return t;
}

constexpr std::array<PlainTwiddle, kN> kPlainForward = make_plain(false);
constexpr std::array<PlainTwiddle, kN> kPlainInverse = make_plain(true);  // -zeta^bitrev8(k)
// The inverse's scaling 2^32 / 256 (the Montgomery factor that
// invntt_tomont leaves, over the transform's 256), and the last layer's
// twiddle times it: q - 1 is a multiple of 256, so 1/256 = q - (q-1)/256.
constexpr int64_t kPlainScale = int64_t{kMont} * (kQ - (kQ - 1) / 256) % kQ;
constexpr PlainTwiddle kPlainScaled = plain(kPlainScale);
constexpr PlainTwiddle kPlainLastScaled = plain(-plain_zeta(1) * kPlainScale);
static_assert(kPlainScale * 256 % kQ == kMont, "the scaling is 2^32 / 256 mod q");

inline D2 splat(double v) { return D2{v, v}; }

// x rounded to the nearest integer, for |x| < 2^51: adding 1.5 * 2^52
// leaves no fraction bits (the sum is not reassociated away without
// -ffast-math, which the build does not use).
inline D2 round_nearest(D2 x) {
  const D2 m = splat(6755399441055744.0);
  return (x + m) - m;
}

// x * zeta mod q in [-q/2 - 1, q/2 + 1], for integers x with |x zeta| < 2^53.
inline D2 mulmod(D2 x, D2 zeta, D2 zeta_over_q) {
  return x * zeta - round_nearest(x * zeta_over_q) * splat(kQ);
}
inline D2 mulmod(D2 x, const PlainTwiddle& w) { return mulmod(x, splat(w.zeta), splat(w.zeta_over_q)); }

inline D2 load2(const double* p) {
  D2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store2(double* p, D2 v) { std::memcpy(p, &v, sizeof v); }

// Two layers of Cooley-Tukey butterflies in one pass, at distances kLen and
// kLen/2 (kLen >= 8). A layer at distance L splits blocks of 2L
// coefficients, block b using zeta^bitrev8(128 / L + b). Each layer adds at
// most q/2 + 1 to the bound.
template <int kLen>
inline void ntt_two_layers(double* a) {
  constexpr int h = kLen / 2;
  for (int b = 0; b < kN / (2 * kLen); ++b) {
    double* x = a + 2 * kLen * b;
    const PlainTwiddle w0 = kPlainForward[128 / kLen + b];
    const PlainTwiddle w1 = kPlainForward[256 / kLen + 2 * b], w2 = kPlainForward[256 / kLen + 2 * b + 1];
    for (int j = 0; j < h; j += 2) {
      D2 x0 = load2(x + j), x1 = load2(x + j + h), x2 = load2(x + j + kLen), x3 = load2(x + j + kLen + h);
      D2 t0 = mulmod(x2, w0), t1 = mulmod(x3, w0);
      x2 = x0 - t0;
      x0 = x0 + t0;
      x3 = x1 - t1;
      x1 = x1 + t1;
      t0 = mulmod(x1, w1);
      t1 = mulmod(x3, w2);
      store2(x + j, x0 + t0);
      store2(x + j + h, x0 - t0);
      store2(x + j + kLen, x2 + t1);
      store2(x + j + kLen + h, x2 - t1);
    }
  }
}

// The layers at distances 2 and 1, a block of four coefficients at a time.
inline void ntt_last_layers(double* a) {
  for (int b = 0; b < kN / 4; ++b) {
    double* x = a + 4 * b;
    const D2 lo = load2(x), hi = load2(x + 2);
    const D2 t = mulmod(hi, kPlainForward[64 + b]);
    const D2 u = lo + t, v = lo - t;  // coefficients 0, 1 and 2, 3
    const PlainTwiddle &w1 = kPlainForward[128 + 2 * b], &w2 = kPlainForward[129 + 2 * b];
    const D2 even = D2{u[0], v[0]}, odd = D2{u[1], v[1]};
    const D2 p = mulmod(odd, D2{w1.zeta, w2.zeta}, D2{w1.zeta_over_q, w2.zeta_over_q});
    const D2 r0 = even + p, r1 = even - p;
    store2(x, D2{r0[0], r1[0]});
    store2(x + 2, D2{r0[1], r1[1]});
  }
}

// Two layers of Gentleman-Sande butterflies, at distances kLen and 2 kLen
// (kLen >= 2). A layer at distance L joins blocks of 2L coefficients, block
// b using -zeta^bitrev8(256 / L - 1 - b). The sums double the bound at every
// layer; kLast (kLen 64) first reduces the sums of the first seven layers,
// below 128q, so that the last layer's products stay below 2^53, and
// scales every output by 2^32 / 256, folded into the last twiddle for the
// differences.
template <int kLen, bool kLast = false>
inline void invntt_two_layers(double* a) {
  static_assert(!kLast || kLen == 64);
  for (int b = 0; b < kN / (4 * kLen); ++b) {
    double* x = a + 4 * kLen * b;
    const PlainTwiddle wa = kPlainInverse[256 / kLen - 1 - 2 * b], wb = kPlainInverse[256 / kLen - 2 - 2 * b];
    const PlainTwiddle wc = kLast ? kPlainLastScaled : kPlainInverse[128 / kLen - 1 - b];
    for (int j = 0; j < kLen; j += 2) {
      D2 x0 = load2(x + j), x1 = load2(x + j + kLen), x2 = load2(x + j + 2 * kLen),
         x3 = load2(x + j + 3 * kLen);
      const D2 d0 = x0 - x1, d1 = x2 - x3;
      x0 = x0 + x1;
      x1 = mulmod(d0, wa);
      x2 = x2 + x3;
      x3 = mulmod(d1, wb);
      if constexpr (kLast) {
        x0 = mulmod(x0, plain(1));
        x2 = mulmod(x2, plain(1));
      }
      const D2 e0 = x0 - x2, e1 = x1 - x3;
      if constexpr (kLast) {
        store2(x + j, mulmod(x0 + x2, kPlainScaled));
        store2(x + j + kLen, mulmod(x1 + x3, kPlainScaled));
      } else {
        store2(x + j, x0 + x2);
        store2(x + j + kLen, x1 + x3);
      }
      store2(x + j + 2 * kLen, mulmod(e0, wc));
      store2(x + j + 3 * kLen, mulmod(e1, wc));
    }
  }
}

// The layers at distances 1 and 2, a block of four coefficients at a time.
inline void invntt_first_layers(double* a) {
  for (int b = 0; b < kN / 4; ++b) {
    double* x = a + 4 * b;
    const D2 lo = load2(x), hi = load2(x + 2);
    const D2 even = D2{lo[0], hi[0]}, odd = D2{lo[1], hi[1]};  // (c0, c2), (c1, c3)
    const PlainTwiddle &wa = kPlainInverse[255 - 2 * b], &wb = kPlainInverse[254 - 2 * b];
    const D2 sum = even + odd;
    const D2 prod = mulmod(even - odd, D2{wa.zeta, wb.zeta}, D2{wa.zeta_over_q, wb.zeta_over_q});
    const D2 s = D2{sum[0], prod[0]}, t = D2{sum[1], prod[1]};
    store2(x, s + t);
    store2(x + 2, mulmod(s - t, kPlainInverse[127 - b]));
  }
}

}  // namespace

void ntt_portable(Poly& p) {
  double a[kN];
  for (int i = 0; i < kN; ++i) a[i] = p.c[i];
  ntt_two_layers<128>(a);
  ntt_two_layers<32>(a);
  ntt_two_layers<8>(a);
  ntt_last_layers(a);
  for (int i = 0; i < kN; ++i) p.c[i] = static_cast<int32_t>(a[i]);
}

void invntt_portable(Poly& p) {
  double a[kN];
  for (int i = 0; i < kN; ++i) a[i] = p.c[i];
  invntt_first_layers(a);
  invntt_two_layers<4>(a);
  invntt_two_layers<16>(a);
  invntt_two_layers<64, true>(a);
  for (int i = 0; i < kN; ++i) p.c[i] = static_cast<int32_t>(a[i]);
}

void pointwise_portable(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) r.c[i] = montgomery_reduce(int64_t{a.c[i]} * b.c[i]);
}

namespace {

// dot_portable with the number of terms known, so that the compiler
// unrolls the sum.
template <int kTerms>
void dot_terms(Poly& r, const Poly* a, const Poly* b) {
  for (int i = 0; i < kN; ++i) {
    int64_t acc = 0;
    for (int j = 0; j < kTerms; ++j) acc += int64_t{a[j].c[i]} * b[j].c[i];
    r.c[i] = montgomery_reduce(acc);
  }
}

}  // namespace

void dot_portable(Poly& r, const Poly* a, const Poly* b, int n) {
  switch (n) {
    case 4: return dot_terms<4>(r, a, b);
    case 5: return dot_terms<5>(r, a, b);
    case 6: return dot_terms<6>(r, a, b);
    case 7: return dot_terms<7>(r, a, b);
  }
  for (int i = 0; i < kN; ++i) {
    int64_t acc = 0;
    for (int j = 0; j < n; ++j) acc += int64_t{a[j].c[i]} * b[j].c[i];
    r.c[i] = montgomery_reduce(acc);
  }
}

// Sums the windows a chunk at a time, so that the chunk's sums stay in
// registers while the windows stream past. GCC's vectoriser turns the
// plain loop into poor code for 16-bit lanes, so where the compiler has
// vector types (GCC, Clang: also the WebAssembly build, which lowers them
// to scalar code) the chunk is four explicit 16-byte vectors.
template <class T>
void challenge_mul_portable(Poly& r, const Challenge& c, const T* e) {
  constexpr int kLanes = 16 / sizeof(T), kVecs = 4, kChunk = kLanes * kVecs;
  for (int i0 = 0; i0 < kN; i0 += kChunk) {
#if defined(__GNUC__)
    typedef T V __attribute__((vector_size(16)));
    V acc[kVecs] = {};
    for (int k = 0; k < c.count; ++k) {
      const T* src = e + c.offset[k] + i0;
      for (int v = 0; v < kVecs; ++v) {
        V x;
        std::memcpy(&x, src + v * kLanes, sizeof x);
        acc[v] += x;
      }
    }
    for (int v = 0; v < kVecs; ++v)
      for (int i = 0; i < kLanes; ++i) r.c[i0 + v * kLanes + i] = acc[v][i];
#else
    T acc[kChunk] = {};
    for (int k = 0; k < c.count; ++k) {
      const T* src = e + c.offset[k] + i0;
      for (int i = 0; i < kChunk; ++i) acc[i] = static_cast<T>(acc[i] + src[i]);
    }
    for (int i = 0; i < kChunk; ++i) r.c[i0 + i] = acc[i];
#endif
  }
}

template void challenge_mul_portable(Poly&, const Challenge&, const int16_t*);
template void challenge_mul_portable(Poly&, const Challenge&, const int32_t*);

bool exceeds_portable(const Poly& a, int32_t bound) {
  uint32_t over = 0;
  for (int32_t x : a.c) {
    const uint32_t sign = static_cast<uint32_t>(x >> 31);
    const uint32_t abs = (static_cast<uint32_t>(x) ^ sign) - sign;
    over |= (static_cast<uint32_t>(bound - 1) - abs) >> 31;
  }
  return over != 0;
}

namespace {

template <int32_t kGamma2>
void decompose_all(Poly& w1, Poly& w0, const Poly& a) {
  for (int n = 0; n < kN; ++n) w1.c[n] = decompose<kGamma2>(caddq(a.c[n]), w0.c[n]);
}

template <int32_t kGamma2>
int make_hint_all(Poly& h, const Poly& a0, const Poly& a1) {
  int ones = 0;
  for (int n = 0; n < kN; ++n) ones += h.c[n] = make_hint<kGamma2>(a0.c[n], a1.c[n]);
  return ones;
}

template <int32_t kGamma2>
void use_hint_all(Poly& a, const Poly& h) {
  for (int n = 0; n < kN; ++n) a.c[n] = use_hint<kGamma2>(caddq(a.c[n]), h.c[n]);
}

template <int B>
void unpack_shifted(Poly& p, const uint8_t* in, int32_t offset, int shift) {
  unpack_bits<B>(p, in, [=](int32_t v) { return offset - (v << shift); });
}

}  // namespace

void decompose_portable(Poly& w1, Poly& w0, const Poly& a, int32_t gamma2) {
  if (gamma2 == kGamma2Narrow) return decompose_all<kGamma2Narrow>(w1, w0, a);
  decompose_all<kGamma2Wide>(w1, w0, a);
}

int make_hint_portable(Poly& h, const Poly& a0, const Poly& a1, int32_t gamma2) {
  if (gamma2 == kGamma2Narrow) return make_hint_all<kGamma2Narrow>(h, a0, a1);
  return make_hint_all<kGamma2Wide>(h, a0, a1);
}

void use_hint_portable(Poly& a, const Poly& h, int32_t gamma2) {
  if (gamma2 == kGamma2Narrow) return use_hint_all<kGamma2Narrow>(a, h);
  use_hint_all<kGamma2Wide>(a, h);
}

void unpack_portable(Poly& p, const uint8_t* in, int bits, int32_t offset, int shift) {
  switch (bits) {
    case 3: return unpack_shifted<3>(p, in, offset, shift);
    case 4: return unpack_shifted<4>(p, in, offset, shift);
    case 10: return unpack_shifted<10>(p, in, offset, shift);
    case 13: return unpack_shifted<13>(p, in, offset, shift);
    case 18: return unpack_shifted<18>(p, in, offset, shift);
    case 20: return unpack_shifted<20>(p, in, offset, shift);
  }
  fault("ML-DSA unpack of an unsupported field width");
}

void pack_w1_portable(uint8_t* out, const Poly& w1, int bits) {
  if (bits == 4) return pack_bits<4>(out, w1, [](int32_t v) { return v; });
  if (bits == 6) return pack_bits<6>(out, w1, [](int32_t v) { return v; });
  fault("ML-DSA pack of an unsupported field width");
}

namespace {

template <int B>
void pack_negated(uint8_t* out, const Poly& p, int32_t offset) {
  pack_bits<B>(out, p, [offset](int32_t v) { return offset - v; });
}

}  // namespace

// Only the encodings that ML-DSA has are instantiated (the WebAssembly
// modules carry each one).
void pack_portable(uint8_t* out, const Poly& p, int bits, int32_t offset, bool negate) {
  if (negate && bits == 3) return pack_negated<3>(out, p, offset);
  if (negate && bits == 4) return pack_negated<4>(out, p, offset);
  if (negate && bits == 13) return pack_negated<13>(out, p, offset);
  if (!negate && bits == 10 && offset == 0) return pack_bits<10>(out, p, [](int32_t v) { return v; });
  fault("ML-DSA pack of an unsupported encoding");
}

// --- dispatch between the portable and the vector kernels ---

const Kernels kPortableKernels{ntt_portable,     invntt_portable,    pointwise_portable, dot_portable,
                               exceeds_portable, decompose_portable, make_hint_portable, use_hint_portable,
                               unpack_portable,  pack_w1_portable,   pack_portable,
                               challenge_mul_portable<int16_t>};
#if QVL_MLDSA_SIMD128
const Kernels kSimd128Kernels{ntt_simd128,     invntt_simd128,    pointwise_simd128, dot_simd128,
                              exceeds_simd128, decompose_simd128, make_hint_simd128, use_hint_simd128,
                              unpack_portable, pack_w1_portable,  pack_portable,
                              challenge_mul_portable<int16_t>};
#endif
#if QVL_MLDSA_AVX2
const Kernels kAvx2Kernels{ntt_avx2,     invntt_avx2,    pointwise_avx2, dot_avx2,
                           exceeds_avx2, decompose_avx2, make_hint_avx2, use_hint_avx2,
                           unpack_avx2,  pack_w1_avx2,   pack_avx2,
                           challenge_mul16_avx2};
const Kernels kAvx512Kernels{ntt_avx512,   invntt_avx512,  pointwise_avx512, dot_avx512,
                             exceeds_avx2, decompose_avx2, make_hint_avx2,   use_hint_avx2,
                             unpack_avx2,  pack_w1_avx2,   pack_avx2,
                           challenge_mul16_avx2};
#endif

bool vector_code_selected() {
  static const bool on = QVL_MLDSA_AVX2 && cpu::can_run(cpu::Kernel::kAvx2);
  return on;
}

namespace {

// The process's kernels, looked up once (util/cpu.h: chosen at first use).
const Kernels& kernels() {
#if QVL_MLDSA_AVX2
  static const Kernels& k = cpu::kernel() == cpu::Kernel::kAvx512 ? kAvx512Kernels
                            : vector_code_selected()              ? kAvx2Kernels
                                                                  : kPortableKernels;
  return k;
#elif QVL_MLDSA_SIMD128
  return kSimd128Kernels;
#else
  return kPortableKernels;
#endif
}

}  // namespace

void ntt(Poly& a) { kernels().ntt(a); }
void invntt_tomont(Poly& a) { kernels().invntt(a); }
void pointwise(Poly& r, const Poly& a, const Poly& b) { kernels().pointwise(r, a, b); }
void dot(Poly& r, const Poly* a, const Poly* b, int n) { kernels().dot(r, a, b, n); }
bool exceeds(const Poly& a, int32_t bound) { return kernels().exceeds(a, bound); }
void poly_decompose(Poly& w1, Poly& w0, const Poly& a, int32_t gamma2) {
  kernels().decompose(w1, w0, a, gamma2);
}
int poly_make_hint(Poly& h, const Poly& a0, const Poly& a1, int32_t gamma2) {
  return kernels().make_hint(h, a0, a1, gamma2);
}
void poly_use_hint(Poly& a, const Poly& h, int32_t gamma2) { kernels().use_hint(a, h, gamma2); }
void poly_pack_w1(uint8_t* out, const Poly& w1, int bits) { kernels().pack_w1(out, w1, bits); }
void poly_pack(uint8_t* out, const Poly& p, int bits, int32_t offset, bool negate) {
  kernels().pack(out, p, bits, offset, negate);
}
void poly_unpack(Poly& p, const uint8_t* in, int bits, int32_t offset, int shift) {
  kernels().unpack(p, in, bits, offset, shift);
}

// --- products with the challenge ---

Challenge challenge_of_portable(const Poly& c) {
  Challenge ch;
  for (int p = 0; p < kN; ++p) {
    if (c.c[p] == 0) continue;
    QVL_INVARIANT(ch.count < Challenge::kMax, "challenge with too many nonzero coefficients");
    ch.offset[ch.count++] = kN - p + (c.c[p] < 0 ? kN : 0);
  }
  return ch;
}

namespace {

template <class T>
void shift_prepare_impl(T* e, const Poly& s) {
  for (int i = 0; i < kN; ++i) {
    const T v = static_cast<T>(s.c[i]);
    e[i] = static_cast<T>(-v);
    e[kN + i] = v;
    e[2 * kN + i] = static_cast<T>(-v);
  }
}

}  // namespace

void shift_prepare(Shifted16& e, const Poly& s) { shift_prepare_impl(e.v, s); }
void shift_prepare(Shifted32& e, const Poly& s) { shift_prepare_impl(e.v, s); }
void challenge_mul(Poly& r, const Challenge& c, const Shifted16& s) { kernels().challenge_mul16(r, c, s.v); }
void challenge_mul(Poly& r, const Challenge& c, const Shifted32& s) { challenge_mul_portable(r, c, s.v); }

void reduce_portable(Poly& a) {
  for (int32_t& x : a.c) x = reduce32(x);
}

void caddq_portable(Poly& a) {
  for (int32_t& x : a.c) x = caddq(x);
}

void add_portable(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; ++i) r.c[i] += a.c[i];
}

void sub_portable(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; ++i) r.c[i] -= a.c[i];
}

void center_portable(Poly& a) {
  for (int32_t& x : a.c) {
    x = caddq(x);
    x -= ((((kQ - 1) / 2) - x) >> 31) & kQ;
  }
}

// The vector code's forms where it runs, as for the kernels of the table
// (these are too small to be worth a table entry of their own).
#if QVL_MLDSA_AVX2
#define QVL_MLDSA_VECTOR(call) \
  if (vector_code_selected()) return call
#else
#define QVL_MLDSA_VECTOR(call)
#endif

Challenge challenge_of(const Poly& c) {
  QVL_MLDSA_VECTOR(challenge_of_avx2(c));
  return challenge_of_portable(c);
}
void poly_reduce(Poly& a) {
  QVL_MLDSA_VECTOR(reduce_avx2(a));
  reduce_portable(a);
}
void poly_caddq(Poly& a) {
  QVL_MLDSA_VECTOR(caddq_avx2(a));
  caddq_portable(a);
}
void poly_add(Poly& r, const Poly& a) {
  QVL_MLDSA_VECTOR(add_avx2(r, a));
  add_portable(r, a);
}
void poly_sub(Poly& r, const Poly& a) {
  QVL_MLDSA_VECTOR(sub_avx2(r, a));
  sub_portable(r, a);
}
void poly_center(Poly& a) {
  QVL_MLDSA_VECTOR(center_avx2(a));
  center_portable(a);
}

#undef QVL_MLDSA_VECTOR

}  // namespace qvl::crypto::mldsa::detail
