// The ML-DSA ring arithmetic: the transforms multiply polynomials in
// Z_q[X]/(X^256 + 1), and the vector (AVX2) kernels agree with the portable
// ones bit for bit on inputs at the edges of their stated bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "crypto/mldsa_kernels.h"
#include "crypto/mldsa_poly.h"

namespace qvl::crypto::mldsa::detail {
namespace {

int32_t mod_q(int64_t v) { return static_cast<int32_t>(((v % kQ) + kQ) % kQ); }

// Uniform in [lo, hi], with the first coefficients pinned to both ends.
Poly random_poly(std::mt19937_64& rng, int32_t lo, int32_t hi) {
  std::uniform_int_distribution<int32_t> d(lo, hi);
  Poly p;
  for (int32_t& c : p.c) c = d(rng);
  p.c[0] = lo;
  p.c[1] = hi;
  return p;
}

// The negacyclic product by definition.
Poly schoolbook(const Poly& a, const Poly& b) {
  std::array<int64_t, kN> r{};
  for (int i = 0; i < kN; ++i)
    for (int j = 0; j < kN; ++j) {
      const int64_t p = int64_t{a.c[i]} * b.c[j] % kQ;
      if (i + j < kN) r[i + j] += p;
      else r[i + j - kN] -= p;
    }
  Poly out;
  for (int i = 0; i < kN; ++i) out.c[i] = mod_q(r[i]);
  return out;
}

class Kernels : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !vector_code_available()) GTEST_SKIP() << "no AVX2 on this processor";
    use_vector_code(GetParam());
  }
  void TearDown() override { use_vector_code(true); }
};

TEST_P(Kernels, TransformsMultiplyInTheRing) {
  std::mt19937_64 rng(1);
  for (int round = 0; round < 4; ++round) {
    const Poly a = random_poly(rng, -kQ + 1, kQ - 1), b = random_poly(rng, -kQ + 1, kQ - 1);
    Poly ah = a, bh = b, prod;
    ntt(ah);
    ntt(bh);
    pointwise(prod, ah, bh);
    invntt_tomont(prod);
    const Poly want = schoolbook(a, b);
    for (int i = 0; i < kN; ++i) {
      ASSERT_LT(std::abs(prod.c[i]), kQ) << i;
      ASSERT_EQ(mod_q(prod.c[i]), want.c[i]) << "coefficient " << i;
    }
    // dot: a b + b a = 2 a b.
    const Poly terms_a[2] = {ah, bh}, terms_b[2] = {bh, ah};
    Poly d;
    dot(d, terms_a, terms_b, 2);
    invntt_tomont(d);
    for (int i = 0; i < kN; ++i) ASSERT_EQ(mod_q(d.c[i]), mod_q(2 * int64_t{want.c[i]})) << i;

    // Products with a sparse challenge, as signing takes them: through the
    // transforms, then centred, they are the exact integers.
    Poly c{};
    for (int k = 0; k < 49; ++k) c.c[(k * 83 + round) % kN] = k % 3 ? 1 : -1;
    for (const auto& [lo, hi] : {std::pair{-4, 4}, {-(1 << 12) + 1, 1 << 12}}) {
      const Poly s = random_poly(rng, lo, hi);
      Poly ch = c, sh = s, got;
      ntt(ch);
      ntt(sh);
      pointwise(got, ch, sh);
      invntt_tomont(got);
      poly_center(got);
      for (int i = 0; i < kN; ++i) {
        int64_t want = 0;
        for (int j = 0; j < kN; ++j) {
          const int64_t p = int64_t{c.c[j]} * s.c[(i - j + kN) % kN];
          want += j <= i ? p : -p;
        }
        ASSERT_EQ(got.c[i], want) << "coefficient " << i << ", factor bound " << hi;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Code, Kernels, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Vector" : "Portable"; });

#if QVL_MLDSA_AVX2
TEST(KernelsAgree, VectorAndPortableGiveTheSameBits) {
  if (!vector_code_available()) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937_64 rng(2);
  for (int round = 0; round < 200; ++round) {
    const Poly in = random_poly(rng, -kQ + 1, kQ - 1);
    Poly p = in, v = in;
    ntt_portable(p);
    ntt_avx2(v);
    ASSERT_EQ(0, std::memcmp(p.c, v.c, sizeof p.c)) << "ntt, round " << round;
    p = in;
    v = in;
    invntt_portable(p);
    invntt_avx2(v);
    ASSERT_EQ(0, std::memcmp(p.c, v.c, sizeof p.c)) << "invntt, round " << round;

    // Products at the largest documented sizes: transform outputs (|c| < 9q)
    // against matrix entries in [0, q), and two transform outputs.
    Poly a[7], b[7];
    for (int j = 0; j < 7; ++j) {
      a[j] = random_poly(rng, 0, kQ - 1);
      b[j] = random_poly(rng, -9 * kQ + 1, 9 * kQ - 1);
    }
    Poly rp, rv;
    pointwise_portable(rp, b[0], b[1]);
    pointwise_avx2(rv, b[0], b[1]);
    ASSERT_EQ(0, std::memcmp(rp.c, rv.c, sizeof rp.c)) << "pointwise, round " << round;
    const int n = 1 + round % 7;
    dot_portable(rp, a, b, n);
    dot_avx2(rv, a, b, n);
    ASSERT_EQ(0, std::memcmp(rp.c, rv.c, sizeof rp.c)) << "dot, round " << round;
    // Verification's row: the matrix terms and one product of two
    // transform outputs.
    a[n - 1] = random_poly(rng, -9 * kQ + 1, 9 * kQ - 1);
    dot_portable(rp, a, b, n);
    dot_avx2(rv, a, b, n);
    ASSERT_EQ(0, std::memcmp(rp.c, rv.c, sizeof rp.c)) << "dot with a transformed term, round " << round;

  }
}
#endif

}  // namespace
}  // namespace qvl::crypto::mldsa::detail
