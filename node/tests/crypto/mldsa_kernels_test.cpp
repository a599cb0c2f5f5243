// The ML-DSA ring arithmetic: the transforms of every kernel set multiply
// polynomials in Z_q[X]/(X^256 + 1), and the vector kernels (AVX2, AVX-512,
// WebAssembly SIMD) agree with the portable ones on inputs at the edges of
// their stated bounds: bit for bit, or for the transforms mod q within the
// stated bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/mldsa/kernels.h"
#include "crypto/mldsa/poly.h"
#include "util/cpu.h"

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
      if (i + j < kN)
        r[i + j] += p;
      else
        r[i + j - kN] -= p;
    }
  Poly out;
  for (int i = 0; i < kN; ++i) out.c[i] = mod_q(r[i]);
  return out;
}

// The kernel sets built here, by name, and whether this process may run
// each (the x86 ones need the processor's support).
struct KernelSet {
  const char* name;
  const detail::Kernels* kernels;
  bool runnable;
};

std::vector<KernelSet> kernel_sets() {
  std::vector<KernelSet> out{{"portable", &kPortableKernels, true}};
#if QVL_MLDSA_AVX2
  out.push_back({"avx2", &kAvx2Kernels, cpu::can_run(cpu::Kernel::kAvx2)});
  out.push_back({"avx512", &kAvx512Kernels, cpu::can_run(cpu::Kernel::kAvx512)});
#endif
#if QVL_MLDSA_SIMD128
  out.push_back({"simd128", &kSimd128Kernels, true});
#endif
  return out;
}

// The vector sets this process may run, to hold against the portable one.
std::vector<KernelSet> vector_sets() {
  std::vector<KernelSet> out;
  for (const KernelSet& k : kernel_sets())
    if (k.runnable && k.kernels != &kPortableKernels) out.push_back(k);
  return out;
}

// Each kernel set, called through its table.
class Kernels : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    for (const KernelSet& k : kernel_sets())
      if (std::string_view(k.name) == GetParam() && k.runnable) set_ = k.kernels;
    if (!set_) GTEST_SKIP() << GetParam() << " kernels not available in this process";
  }
  const detail::Kernels& k() const { return *set_; }
  void ntt(Poly& a) const { k().ntt(a); }
  void invntt_tomont(Poly& a) const { k().invntt(a); }
  void pointwise(Poly& r, const Poly& a, const Poly& b) const { k().pointwise(r, a, b); }
  void dot(Poly& r, const Poly* a, const Poly* b, int n) const { k().dot(r, a, b, n); }
  void challenge_mul(Poly& r, const Challenge& c, const Shifted16& s) const { k().challenge_mul16(r, c, s.v); }
  void challenge_mul(Poly& r, const Challenge& c, const Shifted32& s) const {
    detail::challenge_mul(r, c, s);
  }

 private:
  const detail::Kernels* set_ = nullptr;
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

    // Products with a sparse challenge, in both of signing's forms: through
    // the transforms, then centred, and as shifted sums, they are the exact
    // integers.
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
      Shifted16 s16;
      Shifted32 s32;
      shift_prepare(s16, s);
      shift_prepare(s32, s);
      const Challenge sparse = challenge_of(c);
      ASSERT_EQ(sparse.count, 49);
      Poly by16, by32;
      challenge_mul(by16, sparse, s32);
      challenge_mul(by32, sparse, s32);
      if (hi <= 4) challenge_mul(by16, sparse, s16);
      ASSERT_EQ(0, std::memcmp(by16.c, got.c, sizeof got.c)) << "16-bit shifted sums, factor bound " << hi;
      ASSERT_EQ(0, std::memcmp(by32.c, got.c, sizeof got.c)) << "32-bit shifted sums, factor bound " << hi;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Code, Kernels, ::testing::Values("portable", "avx2", "avx512", "simd128"),
                         [](const auto& info) { return std::string(info.param); });

// Every element of a congruent to b's mod q, and below `bound` in size.
::testing::AssertionResult congruent_within(const Poly& a, const Poly& b, int64_t bound) {
  for (int i = 0; i < kN; ++i) {
    if (mod_q(a.c[i]) != mod_q(b.c[i]))
      return ::testing::AssertionFailure() << "coefficient " << i << ": " << a.c[i] << " vs " << b.c[i];
    if (std::abs(int64_t{a.c[i]}) >= bound)
      return ::testing::AssertionFailure() << "coefficient " << i << " = " << a.c[i] << " is out of bounds";
  }
  return ::testing::AssertionSuccess();
}

// The transforms of the vector sets all compute the integer Montgomery
// products, so they agree with each other bit for bit; the portable ones
// work in double precision and agree mod q, each within the bounds that
// mldsa/poly.h states. The products, rounding and packing kernels agree
// with the portable ones bit for bit.
TEST(KernelsAgree, VectorAndPortableGiveTheSameBits) {
  const auto sets = vector_sets();
  if (sets.empty()) GTEST_SKIP() << "no vector kernels in this process";
  for (const KernelSet& set : sets) {
    std::mt19937_64 rng(2);
    const char* name = set.name;
    const detail::Kernels* v = set.kernels;
    const detail::Kernels* first = sets.front().kernels;
    for (int round = 0; round < 200; ++round) {
      const Poly in = random_poly(rng, -kQ + 1, kQ - 1);
      Poly p = in, x = in, f = in;
      ntt_portable(p);
      v->ntt(x);
      first->ntt(f);
      ASSERT_TRUE(congruent_within(x, p, 9 * int64_t{kQ})) << name << " ntt, round " << round;
      ASSERT_TRUE(congruent_within(p, x, 9 * int64_t{kQ})) << "portable ntt, round " << round;
      ASSERT_EQ(0, std::memcmp(f.c, x.c, sizeof x.c)) << name << " ntt against " << sets.front().name;
      p = in;
      x = in;
      f = in;
      invntt_portable(p);
      v->invntt(x);
      first->invntt(f);
      ASSERT_TRUE(congruent_within(x, p, kQ)) << name << " invntt, round " << round;
      ASSERT_TRUE(congruent_within(p, x, kQ)) << "portable invntt, round " << round;
      ASSERT_EQ(0, std::memcmp(f.c, x.c, sizeof x.c)) << name << " invntt against " << sets.front().name;

      // Products at the largest documented sizes: transform outputs (|c| < 9q)
      // against matrix entries in [0, q), and two transform outputs.
      Poly a[7], b[7];
      for (int j = 0; j < 7; ++j) {
        a[j] = random_poly(rng, 0, kQ - 1);
        b[j] = random_poly(rng, -9 * kQ + 1, 9 * kQ - 1);
      }
      Poly rp, rv;
      pointwise_portable(rp, b[0], b[1]);
      v->pointwise(rv, b[0], b[1]);
      ASSERT_EQ(0, std::memcmp(rp.c, rv.c, sizeof rp.c)) << name << " pointwise, round " << round;
      const int n = 1 + round % 7;
      dot_portable(rp, a, b, n);
      v->dot(rv, a, b, n);
      ASSERT_EQ(0, std::memcmp(rp.c, rv.c, sizeof rp.c)) << name << " dot, round " << round;
      // Verification's row: the matrix terms and one product of two
      // transform outputs.
      a[n - 1] = random_poly(rng, -9 * kQ + 1, 9 * kQ - 1);
      dot_portable(rp, a, b, n);
      v->dot(rv, a, b, n);
      ASSERT_EQ(0, std::memcmp(rp.c, rv.c, sizeof rp.c))
          << name << " dot with a transformed term, round " << round;
    }
  }
}

// The rounding, hint, norm, packing and unpacking kernels and the shifted
// sums on random inputs over their whole documented domains, with the edge
// values each one turns on.
void check_rounding_hints_norms_unpacking(const detail::Kernels& v) {
  std::mt19937_64 rng(3);
  for (int32_t g2 : {kGamma2Narrow, kGamma2Wide}) {
    for (int round = 0; round < 100; ++round) {
      Poly a = random_poly(rng, -kQ + 1, kQ - 1);
      // Values at the decomposition's boundaries: multiples of 2 gamma2
      // and their neighbours, q - 1 and the wrap past (q-1) - gamma2.
      for (int k = 2; k < 40; ++k) {
        const int32_t m = static_cast<int32_t>((rng() % (kQ / (2 * g2) + 1)) * 2 * g2);
        a.c[k] = std::min(kQ - 1, m + static_cast<int32_t>(rng() % 3) - 1 - (k % 2 ? kQ : 0));
      }
      a.c[40] = kQ - 1;
      a.c[41] = kQ - 1 - g2;
      a.c[42] = -1;
      Poly p1, p0, v1, v0;
      decompose_portable(p1, p0, a, g2);
      v.decompose(v1, v0, a, g2);
      ASSERT_EQ(0, std::memcmp(p1.c, v1.c, sizeof p1.c)) << "decompose high, round " << round;
      ASSERT_EQ(0, std::memcmp(p0.c, v0.c, sizeof p0.c)) << "decompose low, round " << round;

      Poly h = random_poly(rng, 0, 1), up = a, uv = a;
      use_hint_portable(up, h, g2);
      v.use_hint(uv, h, g2);
      ASSERT_EQ(0, std::memcmp(up.c, uv.c, sizeof up.c)) << "use_hint, round " << round;

      // make_hint over low parts around +-gamma2, high parts 0 or not.
      Poly lo = random_poly(rng, -g2 - 3, g2 + 3), hi = random_poly(rng, 0, 2);
      lo.c[2] = -g2;
      hi.c[2] = 0;
      lo.c[3] = -g2;
      hi.c[3] = 1;
      lo.c[4] = g2;
      Poly hp, hv;
      const int np = make_hint_portable(hp, lo, hi, g2), nv = v.make_hint(hv, lo, hi, g2);
      ASSERT_EQ(np, nv) << "make_hint count, round " << round;
      ASSERT_EQ(0, std::memcmp(hp.c, hv.c, sizeof hp.c)) << "make_hint, round " << round;
    }
  }

  for (int round = 0; round < 200; ++round) {
    const int32_t bound = 1 + static_cast<int32_t>(rng() % (1 << 20));
    Poly x = random_poly(rng, -bound + 1, bound - 1);
    if (round % 3 == 1) x.c[rng() % kN] = (round % 2 ? bound : -bound);
    if (round % 3 == 2) x.c[rng() % kN] = -(1 << 30);
    ASSERT_EQ(exceeds_portable(x, bound), v.exceeds(x, bound)) << "exceeds, round " << round;
  }

  struct Field {
    int bits;
    int32_t offset;
    int shift;
  };
  for (const Field& f : {Field{3, 2, 0}, Field{4, 4, 0}, Field{10, 0, kD}, Field{13, 1 << 12, 0},
                         Field{18, 1 << 17, 0}, Field{20, 1 << 19, 0}}) {
    for (int round = 0; round < 20; ++round) {
      // Exactly 32 * bits bytes, so a read past them is a fault the
      // sanitizer build reports.
      std::vector<uint8_t> in(32 * f.bits);
      for (uint8_t& b : in) b = static_cast<uint8_t>(round == 0 ? 0xff : rng());
      Poly p, q;
      unpack_portable(p, in.data(), f.bits, f.offset, f.shift);
      v.unpack(q, in.data(), f.bits, f.offset, f.shift);
      ASSERT_EQ(0, std::memcmp(p.c, q.c, sizeof p.c))
          << "unpack of " << f.bits << "-bit fields, round " << round;
    }
  }

  // The encodings of eta (both widths), t1 and t0, with the values at the
  // ends of their ranges, into exactly 32 * bits bytes followed by guard
  // bytes that must stay as they were.
  struct Packed {
    int bits;
    int32_t offset;
    bool negate;
    int32_t lo, hi;  // the range of the coefficients
  };
  for (const Packed& f : {Packed{3, 2, true, -2, 2}, Packed{4, 4, true, -4, 4}, Packed{10, 0, false, 0, 1023},
                          Packed{13, 1 << 12, true, -(1 << 12) + 1, 1 << 12}}) {
    for (int round = 0; round < 20; ++round) {
      Poly c = random_poly(rng, f.lo, f.hi);
      if (round == 0) {
        for (int i = 0; i < kN; ++i) c.c[i] = i % 2 ? f.lo : f.hi;
      }
      std::vector<uint8_t> p(32 * f.bits + 16, 0xa5), q(32 * f.bits + 16, 0xa5);
      pack_portable(p.data(), c, f.bits, f.offset, f.negate);
      v.pack(q.data(), c, f.bits, f.offset, f.negate);
      ASSERT_EQ(p, q) << "pack of " << f.bits << "-bit fields, round " << round;
      for (size_t i = 32 * f.bits; i < p.size(); ++i) ASSERT_EQ(q[i], 0xa5) << "written past the fields";
    }
  }

  // The 16-bit shifted sums, with challenges of every weight up to the
  // largest and factors just inside the 16-bit sums. bound (|s| < 2^15 / tau),
  // and positions at both ends of the polynomial.
  for (int round = 0; round < 100; ++round) {
    const int tau = round < 2 ? Challenge::kMax : 1 + static_cast<int>(rng() % Challenge::kMax);
    const int32_t bound = (1 << 15) / tau - 1;
    Poly c{};
    for (int k = 0; k < tau; ++k) {
      int at = static_cast<int>(rng() % kN);
      if (k == 0) at = round % 2 ? kN - 1 : 0;
      while (c.c[at] != 0) at = (at + 1) % kN;
      c.c[at] = rng() % 2 ? 1 : -1;
    }
    const Poly s = random_poly(rng, -bound, bound);
    Shifted16 prepared;
    shift_prepare(prepared, s);
    const Challenge sparse = challenge_of(c);
    Poly p, q;
    challenge_mul_portable(p, sparse, prepared.v);
    v.challenge_mul16(q, sparse, prepared.v);
    ASSERT_EQ(0, std::memcmp(p.c, q.c, sizeof p.c)) << "16-bit shifted sums, tau " << tau << ", round " << round;
  }

  for (int bits : {4, 6}) {
    for (int round = 0; round < 20; ++round) {
      const Poly w1 = random_poly(rng, 0, (1 << bits) - 1);
      std::vector<uint8_t> p(32 * bits), q(32 * bits);
      pack_w1_portable(p.data(), w1, bits);
      v.pack_w1(q.data(), w1, bits);
      ASSERT_EQ(p, q) << "pack of " << bits << "-bit w1, round " << round;
    }
  }
}

TEST(KernelsAgree, RoundingHintsNormsAndUnpacking) {
  const auto sets = vector_sets();
  if (sets.empty()) GTEST_SKIP() << "no vector kernels in this process";
  for (const KernelSet& set : sets) {
    SCOPED_TRACE(set.name);
    check_rounding_hints_norms_unpacking(*set.kernels);
    if (HasFatalFailure()) return;
  }
}

#if QVL_MLDSA_AVX2
// The steps that the vector code takes outside the kernel table: the
// challenge's positions, and the elementwise sums, reductions and
// centring, over their documented domains and at their edges.
TEST(KernelsAgree, ChallengePositionsAndElementwiseSteps) {
  if (!cpu::can_run(cpu::Kernel::kAvx2)) GTEST_SKIP() << "no AVX2 in this process";
  std::mt19937_64 rng(4);
  for (int round = 0; round < 200; ++round) {
    const int tau = round < 4 ? (round < 2 ? Challenge::kMax : 0) : static_cast<int>(rng() % (Challenge::kMax + 1));
    Poly c{};
    for (int k = 0; k < tau; ++k) {
      int at = static_cast<int>(rng() % kN);
      if (k < 2) at = k == 0 ? 0 : kN - 1;
      while (c.c[at] != 0) at = (at + 1) % kN;
      c.c[at] = round % 3 == 0 ? -1 : rng() % 2 ? 1 : -1;
    }
    const Challenge p = challenge_of_portable(c), v = challenge_of_avx2(c);
    ASSERT_EQ(p.count, v.count) << "round " << round;
    ASSERT_EQ(0, std::memcmp(p.offset, v.offset, sizeof(int) * static_cast<size_t>(p.count))) << "round " << round;
  }
  const auto same = [](const Poly& a, const Poly& b) { return std::memcmp(a.c, b.c, sizeof a.c) == 0; };
  for (int round = 0; round < 100; ++round) {
    // Sums and differences of two values inside +-(2^30 - 1) stay inside int32_t.
    const Poly a = random_poly(rng, -(1 << 30) + 1, (1 << 30) - 1), b = random_poly(rng, -(1 << 30) + 1, (1 << 30) - 1);
    Poly p = a, v = a;
    add_portable(p, b);
    add_avx2(v, b);
    ASSERT_TRUE(same(p, v)) << "add, round " << round;
    p = a;
    v = a;
    sub_portable(p, b);
    sub_avx2(v, b);
    ASSERT_TRUE(same(p, v)) << "sub, round " << round;
    p = v = random_poly(rng, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max() - (1 << 22));
    reduce_portable(p);
    reduce_avx2(v);
    ASSERT_TRUE(same(p, v)) << "reduce, round " << round;
    p = v = random_poly(rng, -kQ + 1, kQ - 1);
    p.c[2] = v.c[2] = (kQ - 1) / 2;
    p.c[3] = v.c[3] = (kQ + 1) / 2;
    p.c[4] = v.c[4] = -(kQ - 1) / 2;
    Poly pc = p, vc = v;
    caddq_portable(p);
    caddq_avx2(v);
    ASSERT_TRUE(same(p, v)) << "caddq, round " << round;
    center_portable(pc);
    center_avx2(vc);
    ASSERT_TRUE(same(pc, vc)) << "center, round " << round;
  }
}
#endif

}  // namespace
}  // namespace qvl::crypto::mldsa::detail
