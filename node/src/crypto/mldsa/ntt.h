// The twiddle factors of the ML-DSA transforms, shared by the portable and
// the vector kernels so that both compute the same values bit for bit.
// Internal to the ML-DSA code.
#pragma once

#include <array>
#include <cstdint>

#include "crypto/mldsa/poly.h"

namespace qvl::crypto::mldsa::detail {

inline constexpr int32_t kZeta = 1753;  // a primitive 512th root of unity mod q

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

inline constexpr std::array<int32_t, kN> kZetas = make_zetas();
static_assert(kZetas[1] == 25847 && kZetas[2] == -2608894 && kZetas[255] == 1976782);

// 2^64 / 256 mod q: one Montgomery reduction by it scales by 2^32 / 256.
inline constexpr int32_t kInvNttScale = 41978;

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

inline constexpr std::array<Twiddle, kN> kForward = make_twiddles(false);
inline constexpr std::array<Twiddle, kN> kInverse = make_twiddles(true);  // -zetas[k]

// The last inverse layer's twiddle, -zetas[1], times the inverse's scaling
// 2^32 / 256, both in Montgomery form.
constexpr int32_t montgomery_reduce_constexpr(int64_t a) {
  const int32_t t = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(a)) * kQinv);
  return static_cast<int32_t>((a - static_cast<int64_t>(t) * kQ) >> 32);
}
inline constexpr Twiddle kInverseScale = twiddle(kInvNttScale);
inline constexpr Twiddle kInverseLastScaled =
    twiddle(montgomery_reduce_constexpr(int64_t{-kZetas[1]} * kInvNttScale));

// W twiddles, one per lane of a vector, with their quotient factors: the
// tables of the vector kernels for the layers whose butterflies pair values
// within vectors.
template <int W>
struct alignas(4 * W) LaneTwiddles {
  int32_t zeta[W];
  uint32_t zeta_qinv[W];
};

// The lane twiddles whose lane i is tw(index[i]): `tw(k)` gives the twiddle
// of block k of the layer in question, `index` the block of each lane.
template <int W, class F>
constexpr LaneTwiddles<W> lanes(F tw, const int (&index)[W]) {
  LaneTwiddles<W> l{};
  for (int i = 0; i < W; ++i) {
    const Twiddle t = tw(index[i]);
    l.zeta[i] = static_cast<int32_t>(t.zeta);
    l.zeta_qinv[i] = t.zeta_qinv;
  }
  return l;
}

// zeta * x * 2^-32 mod q, in (-q, q), for |zeta| < q/2 and |x| < 2^31.
inline int32_t mul(const Twiddle& w, int32_t x) {
  const int32_t t = static_cast<int32_t>(static_cast<uint32_t>(x) * w.zeta_qinv);
  return montgomery_finish(w.zeta * x, t);
}

}  // namespace qvl::crypto::mldsa::detail
