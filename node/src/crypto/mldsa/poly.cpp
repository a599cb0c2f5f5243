#include "crypto/mldsa/poly.h"

#include "crypto/mldsa/kernels.h"
#include "crypto/mldsa/ntt.h"
#include "crypto/mldsa/pack.h"
#include "util/cpu.h"
#include "util/fault.h"

namespace qvl::crypto::mldsa::detail {
namespace {

// Two layers of Cooley-Tukey butterflies in one pass, at distances kLen and
// kLen/2, so that each coefficient is loaded and stored once per two layers.
// A layer at distance L splits blocks of 2L coefficients, block b using
// zetas[128 / L + b]. Each layer adds less than q to the bound.
template <int kLen>
inline void ntt_two_layers(int32_t* a) {
  constexpr int h = kLen / 2;
  for (int b = 0; b < kN / (2 * kLen); ++b) {
    int32_t* x = a + 2 * kLen * b;
    const Twiddle w0 = kForward[128 / kLen + b];
    const Twiddle w1 = kForward[256 / kLen + 2 * b], w2 = kForward[256 / kLen + 2 * b + 1];
    for (int j = 0; j < h; ++j) {
      int32_t x0 = x[j], x1 = x[j + h], x2 = x[j + kLen], x3 = x[j + kLen + h];
      int32_t t0 = mul(w0, x2), t1 = mul(w0, x3);
      x2 = x0 - t0;
      x0 = x0 + t0;
      x3 = x1 - t1;
      x1 = x1 + t1;
      t0 = mul(w1, x1);
      t1 = mul(w2, x3);
      x[j] = x0 + t0;
      x[j + h] = x0 - t0;
      x[j + kLen] = x2 + t1;
      x[j + kLen + h] = x2 - t1;
    }
  }
}

// Two layers of Gentleman-Sande butterflies, at distances kLen and 2 kLen.
// A layer at distance L joins blocks of 2L coefficients, block b using
// -zetas[256 / L - 1 - b]. With kScale the last layer also multiplies every
// output by 2^32 / 256 (the inverse's scaling), folded into its twiddle.
template <int kLen, bool kScale = false>
inline void invntt_two_layers(int32_t* a) {
  static_assert(!kScale || kLen == 64);
  constexpr Twiddle scale = kInverseScale;
  for (int b = 0; b < kN / (4 * kLen); ++b) {
    int32_t* x = a + 4 * kLen * b;
    const Twiddle wa = kInverse[256 / kLen - 1 - 2 * b], wb = kInverse[256 / kLen - 2 - 2 * b];
    const Twiddle wc = kScale ? kInverseLastScaled : kInverse[128 / kLen - 1 - b];
    for (int j = 0; j < kLen; ++j) {
      int32_t x0 = x[j], x1 = x[j + kLen], x2 = x[j + 2 * kLen], x3 = x[j + 3 * kLen];
      const int32_t d0 = x0 - x1, d1 = x2 - x3;
      x0 = x0 + x1;
      x1 = mul(wa, d0);
      x2 = x2 + x3;
      x3 = mul(wb, d1);
      const int32_t e0 = x0 - x2, e1 = x1 - x3;
      if constexpr (kScale) {
        x[j] = mul(scale, x0 + x2);
        x[j + kLen] = mul(scale, x1 + x3);
      } else {
        x[j] = x0 + x2;
        x[j + kLen] = x1 + x3;
      }
      x[j + 2 * kLen] = mul(wc, e0);
      x[j + 3 * kLen] = mul(wc, e1);
    }
  }
}

}  // namespace

void ntt_portable(Poly& p) {
  ntt_two_layers<128>(p.c);
  ntt_two_layers<32>(p.c);
  ntt_two_layers<8>(p.c);
  ntt_two_layers<2>(p.c);
}

void invntt_portable(Poly& p) {
  invntt_two_layers<1>(p.c);
  invntt_two_layers<4>(p.c);
  invntt_two_layers<16>(p.c);
  invntt_two_layers<64, true>(p.c);
}

void pointwise_portable(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) r.c[i] = montgomery_reduce(int64_t{a.c[i]} * b.c[i]);
}

void dot_portable(Poly& r, const Poly* a, const Poly* b, int n) {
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

// --- dispatch between the portable and the vector kernels ---

const Kernels kPortableKernels{ntt_portable,     invntt_portable,    pointwise_portable, dot_portable,
                               exceeds_portable, decompose_portable, make_hint_portable, use_hint_portable,
                               unpack_portable,  pack_w1_portable};
#if QVL_MLDSA_SIMD128
const Kernels kSimd128Kernels{ntt_simd128,       invntt_simd128,    pointwise_simd128, dot_simd128,
                              exceeds_simd128,   decompose_simd128, make_hint_simd128, use_hint_simd128,
                              unpack_portable,   pack_w1_portable};
#endif
#if QVL_MLDSA_AVX2
const Kernels kAvx2Kernels{ntt_avx2,       invntt_avx2,    pointwise_avx2, dot_avx2,    exceeds_avx2,
                           decompose_avx2, make_hint_avx2, use_hint_avx2,  unpack_avx2, pack_w1_avx2};
const Kernels kAvx512Kernels{ntt_avx512,     invntt_avx512,  pointwise_avx512, dot_avx512,  exceeds_avx2,
                             decompose_avx2, make_hint_avx2, use_hint_avx2,    unpack_avx2, pack_w1_avx2};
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
                            : vector_code_selected()               ? kAvx2Kernels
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
void poly_unpack(Poly& p, const uint8_t* in, int bits, int32_t offset, int shift) {
  kernels().unpack(p, in, bits, offset, shift);
}

// --- products with the challenge ---

Challenge challenge_of(const Poly& c) {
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
void challenge_mul(Poly& r, const Challenge& c, const Shifted16& s) { challenge_mul_portable(r, c, s.v); }
void challenge_mul(Poly& r, const Challenge& c, const Shifted32& s) { challenge_mul_portable(r, c, s.v); }

void poly_reduce(Poly& a) {
  for (int32_t& x : a.c) x = reduce32(x);
}

void poly_caddq(Poly& a) {
  for (int32_t& x : a.c) x = caddq(x);
}

void poly_add(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; ++i) r.c[i] += a.c[i];
}

void poly_sub(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; ++i) r.c[i] -= a.c[i];
}

void poly_center(Poly& a) {
  for (int32_t& x : a.c) {
    x = caddq(x);
    x -= ((((kQ - 1) / 2) - x) >> 31) & kQ;
  }
}

}  // namespace qvl::crypto::mldsa::detail
