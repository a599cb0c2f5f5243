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

}  // namespace

void ntt(Poly& p) {
  int32_t* a = p.c;
  int k = 0;
  for (int len = 128; len > 0; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const int64_t zeta = kZetas[++k];
      for (int j = start; j < start + len; ++j) {
        const int32_t t = montgomery_reduce(zeta * a[j + len]);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
}

void invntt_tomont(Poly& p) {
  int32_t* a = p.c;
  int k = kN;
  for (int len = 1; len < kN; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const int64_t zeta = -kZetas[--k];
      for (int j = start; j < start + len; ++j) {
        const int32_t t = a[j];
        a[j] = t + a[j + len];
        a[j + len] = montgomery_reduce(zeta * (t - a[j + len]));
      }
    }
  }
  for (int j = 0; j < kN; ++j) a[j] = montgomery_reduce(int64_t{kInvNttScale} * a[j]);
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
