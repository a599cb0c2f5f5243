#include "crypto/mldsa_poly.h"

#include <atomic>

#include "crypto/mldsa_kernels.h"
#include "crypto/mldsa_ntt.h"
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

// --- dispatch between the portable and the vector kernels ---

namespace {

struct Kernels {
  void (*ntt)(Poly&);
  void (*invntt)(Poly&);
  void (*pointwise)(Poly&, const Poly&, const Poly&);
  void (*dot)(Poly&, const Poly*, const Poly*, int);
};

constexpr Kernels kPortable{ntt_portable, invntt_portable, pointwise_portable, dot_portable};
#if QVL_MLDSA_AVX2
constexpr Kernels kAvx2{ntt_avx2, invntt_avx2, pointwise_avx2, dot_avx2};
#endif

bool cpu_has_avx2() {
#if QVL_MLDSA_AVX2
  // libgcc also checks that the operating system saves the AVX registers.
  static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return has;
#else
  return false;
#endif
}

// Chosen on first use, so that no static initialiser depends on another.
std::atomic<const Kernels*>& chosen() {
#if QVL_MLDSA_AVX2
  static std::atomic<const Kernels*> k{cpu_has_avx2() ? &kAvx2 : &kPortable};
#else
  static std::atomic<const Kernels*> k{&kPortable};
#endif
  return k;
}

const Kernels& kernels() { return *chosen().load(std::memory_order_relaxed); }

}  // namespace

bool vector_code_available() { return cpu_has_avx2(); }

bool vector_code_selected() { return &kernels() != &kPortable; }

void use_vector_code(bool on) {
#if QVL_MLDSA_AVX2
  chosen().store(on && cpu_has_avx2() ? &kAvx2 : &kPortable);
#else
  (void)on;
#endif
}

void ntt(Poly& a) { kernels().ntt(a); }
void invntt_tomont(Poly& a) { kernels().invntt(a); }
void pointwise(Poly& r, const Poly& a, const Poly& b) { kernels().pointwise(r, a, b); }
void dot(Poly& r, const Poly* a, const Poly* b, int n) { kernels().dot(r, a, b, n); }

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

bool exceeds(const Poly& a, int32_t bound) {
  uint32_t over = 0;
  for (int32_t x : a.c) {
    const uint32_t sign = static_cast<uint32_t>(x >> 31);
    const uint32_t abs = (static_cast<uint32_t>(x) ^ sign) - sign;
    over |= (static_cast<uint32_t>(bound - 1) - abs) >> 31;
  }
  return over != 0;
}

}  // namespace qvl::crypto::mldsa::detail
