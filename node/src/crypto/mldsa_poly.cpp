#include "crypto/mldsa_poly.h"

#include <array>

namespace qvl::crypto::mldsa::detail {
namespace {

constexpr int32_t kZeta = 1753;  // a primitive 512th root of unity mod q

constexpr int bit_reverse8(int k) {
  int r = 0;
  for (int i = 0; i < 8; ++i) r |= ((k >> i) & 1) << (7 - i);
  return r;
}

// zetas[k] = 2^32 * zeta^bitrev8(k) mod q, centred around 0: the twiddle
// factors of the transform in Montgomery form, in the order it uses them.
constexpr std::array<int32_t, kN> make_zetas() {
  std::array<int32_t, kN> z{};
  for (int k = 0; k < kN; ++k) {
    int64_t v = kMont;
    for (int e = bit_reverse8(k); e > 0; --e) v = v * kZeta % kQ;
    z[k] = static_cast<int32_t>(v > kQ / 2 ? v - kQ : v);
  }
  return z;
}

constexpr std::array<int32_t, kN> kZetas = make_zetas();
static_assert(kZetas[1] == 25847 && kZetas[2] == -2608894 && kZetas[255] == 1976782);

// 2^64 / 256 mod q: one Montgomery reduction by it scales by 2^32 / 256.
constexpr int32_t kInvNttScale = 41978;

// A twiddle factor with its share of the Montgomery quotient, zeta * q^-1
// mod 2^32. Taking the quotient as x * that share, rather than from the
// product zeta * x, shortens the chain of dependent multiplies.
struct Twiddle {
  int64_t zeta;
  uint32_t zeta_qinv;
};

constexpr Twiddle twiddle(int32_t zeta) { return {zeta, static_cast<uint32_t>(zeta) * kQinv}; }

constexpr std::array<Twiddle, kN> make_twiddles(bool negated) {
  std::array<Twiddle, kN> t{};
  for (int k = 0; k < kN; ++k) t[k] = twiddle(negated ? -kZetas[k] : kZetas[k]);
  return t;
}

constexpr std::array<Twiddle, kN> kForward = make_twiddles(false);
constexpr std::array<Twiddle, kN> kInverse = make_twiddles(true);  // -zetas[k]

// zeta * x * 2^-32 mod q, in (-q, q), for |zeta| < q/2 and |x| < 2^31.
inline int32_t mul(const Twiddle& w, int32_t x) {
  const int32_t t = static_cast<int32_t>(static_cast<uint32_t>(x) * w.zeta_qinv);
  return montgomery_finish(w.zeta * x, t);
}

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
  constexpr Twiddle scale = twiddle(kInvNttScale);
  for (int b = 0; b < kN / (4 * kLen); ++b) {
    int32_t* x = a + 4 * kLen * b;
    const Twiddle wa = kInverse[256 / kLen - 1 - 2 * b], wb = kInverse[256 / kLen - 2 - 2 * b];
    Twiddle wc = kInverse[128 / kLen - 1 - b];
    if constexpr (kScale) wc = twiddle(mul(scale, static_cast<int32_t>(wc.zeta)));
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

void ntt(Poly& p) {
  ntt_two_layers<128>(p.c);
  ntt_two_layers<32>(p.c);
  ntt_two_layers<8>(p.c);
  ntt_two_layers<2>(p.c);
}

void invntt_tomont(Poly& p) {
  invntt_two_layers<1>(p.c);
  invntt_two_layers<4>(p.c);
  invntt_two_layers<16>(p.c);
  invntt_two_layers<64, true>(p.c);
}

void pointwise(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) r.c[i] = montgomery_reduce(int64_t{a.c[i]} * b.c[i]);
}

void dot(Poly& r, const Poly* a, const Poly* b, int n, const Poly* sub, const Poly* sub_by) {
  for (int i = 0; i < kN; ++i) {
    int64_t acc = sub ? -int64_t{sub->c[i]} * sub_by->c[i] : 0;
    for (int j = 0; j < n; ++j) acc += int64_t{a[j].c[i]} * b[j].c[i];
    r.c[i] = montgomery_reduce(acc);
  }
}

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
