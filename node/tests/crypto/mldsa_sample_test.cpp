// The ML-DSA samplers: the several-way (AVX2) versions draw the same
// polynomials as the portable ones, one SHAKE stream per polynomial, for
// random seeds and every shape the parameter sets use; and the block
// squeeze of the two-, four- and eight-way sponges continues the streams of
// the scalar one. The kernel and sampler tests also run in the WebAssembly
// build (node/wasm), where they hold its SIMD code to the portable code.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "crypto/keccak.h"
#include "crypto/keccak_x4.h"
#include "crypto/mldsa/kernels.h"
#include "crypto/mldsa/sample.h"
#include "util/cpu.h"
#include "util/fault.h"

namespace qvl::crypto::mldsa::detail {
namespace {

template <size_t N>
std::array<uint8_t, N> random_bytes(std::mt19937_64& rng) {
  std::array<uint8_t, N> b;
  for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

template <class X, class One>
void check_block_squeeze(std::mt19937_64& rng) {
  constexpr size_t W = X::ways;
  for (size_t len : {size_t{0}, size_t{1}, size_t{34}, size_t{66}, X::rate - 1, X::rate, 2 * X::rate + 5}) {
    std::array<std::vector<uint8_t>, W> in;
    std::array<ByteView, W> views;
    for (size_t j = 0; j < W; ++j) {
      in[j].resize(len);
      for (uint8_t& b : in[j]) b = static_cast<uint8_t>(rng());
      views[j] = in[j];
    }
    X x;
    x.absorb(views);
    // Blocks, then more blocks: one stream.
    std::array<std::vector<uint8_t>, W> got;
    std::array<uint8_t*, W> first, then;
    for (size_t j = 0; j < W; ++j) {
      got[j].resize(5 * X::rate);
      first[j] = got[j].data();
      then[j] = got[j].data() + 3 * X::rate;
    }
    x.squeeze_blocks(first, 3);
    x.squeeze_blocks(then, 2);
    for (size_t j = 0; j < W; ++j) {
      One one;
      one.absorb(in[j]);
      std::vector<uint8_t> want(5 * X::rate);
      one.squeeze(want);
      ASSERT_EQ(got[j], want) << W << " streams, length " << len << ", stream " << j;
    }
  }
}

TEST(MlDsaSample, SeveralWayBlockSqueezeContinuesTheScalarStreams) {
  std::mt19937_64 rng(5);
  check_block_squeeze<Shake128x2, Shake128>(rng);
  check_block_squeeze<Shake256x2, Shake256>(rng);
  check_block_squeeze<Shake128x4, Shake128>(rng);
  check_block_squeeze<Shake256x4, Shake256>(rng);
  check_block_squeeze<Shake128x8, Shake128>(rng);
  check_block_squeeze<Shake256x8, Shake256>(rng);
}

TEST(MlDsaSample, BlockSqueezeOffABlockBoundaryIsAFault) {
  Shake256x4 x4;
  x4.absorb({ByteView{}, ByteView{}, ByteView{}, ByteView{}});
  std::array<uint8_t, 10> a, b, c, d;
  x4.squeeze({a, b, c, d});
  std::array<uint8_t, Shake256x4::rate> blocks[4];
  EXPECT_THROW(x4.squeeze_blocks({blocks[0].data(), blocks[1].data(), blocks[2].data(), blocks[3].data()}, 1),
               InternalFault);
}

#if QVL_MLDSA_AVX2

// SampleInBall against FIPS 204 algorithm 29 over the plain sponge, from
// ctilde alone and from the first block of its stream, as verification
// hashes it. A first block whose position bytes all exceed every position
// (a block no real ctilde is known to give) makes the positions come from
// the stream's later blocks.
Poly ball_reference(const std::vector<uint8_t>& stream, int tau) {
  Poly c{};
  uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= uint64_t{stream[i]} << (8 * i);
  size_t pos = 8;
  for (int i = kN - tau; i < kN; ++i, signs >>= 1) {
    int j;
    do j = stream[pos++];
    while (j > i);
    c.c[i] = c.c[j];
    c.c[j] = (signs & 1) ? -1 : 1;
  }
  return c;
}

TEST(Samplers, SampleInBallFromItsFirstBlock) {
  std::mt19937_64 rng(10);
  for (int tau : {39, 49, 60, 64}) {
    const auto ctilde = random_bytes<48>(rng);
    Shake256 h;
    h.absorb(ctilde);
    std::vector<uint8_t> stream(1360);
    h.squeeze(stream);
    Poly got, from_block;
    sample_in_ball(got, ctilde, tau);
    sample_in_ball(from_block, ctilde, tau, stream.data());
    const Poly want = ball_reference(stream, tau);
    EXPECT_EQ(0, std::memcmp(got.c, want.c, sizeof want.c)) << "tau " << tau;
    EXPECT_EQ(0, std::memcmp(from_block.c, want.c, sizeof want.c)) << "tau " << tau;
    std::vector<uint8_t> rejecting = stream;
    std::fill(rejecting.begin() + 8, rejecting.begin() + 136, 0xff);
    sample_in_ball(from_block, ctilde, tau, rejecting.data());
    const Poly later = ball_reference(rejecting, tau);
    EXPECT_EQ(0, std::memcmp(from_block.c, later.c, sizeof later.c)) << "tau " << tau;
  }
}

class VectorSamplers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cpu::can_run(cpu::Kernel::kAvx2)) GTEST_SKIP() << "no AVX2 in this process";
  }
};

// Matrix shapes of both parameter sets, and smaller ones that leave one to
// three lanes of the last group idle.
TEST_F(VectorSamplers, ExpandAMatchesPortable) {
  std::mt19937_64 rng(6);
  for (auto [k, l] : {std::pair{4, 4}, {6, 5}, {1, 1}, {1, 2}, {1, 3}, {3, 3}}) {
    for (int round = 0; round < 8; ++round) {
      const auto rho = random_bytes<32>(rng);
      // Rows one entry apart, as verification lays them out.
      const int stride = l + round % 2;
      std::vector<Poly> p(k * stride), v(k * stride);
      expand_a_portable(p.data(), rho.data(), k, l, stride);
      expand_a_avx2(v.data(), rho.data(), k, l, stride);
      for (int r = 0; r < k; ++r)
        for (int s = 0; s < l; ++s)
          ASSERT_EQ(0, std::memcmp(p[r * stride + s].c, v[r * stride + s].c, sizeof(Poly)))
              << k << "x" << l << " entry " << r << "," << s;
    }
  }
}

// The hashes beside the matrix: none, one, and a second that reads the
// first's output, at lengths around the rate (and the length of a public
// key), with the matrix shapes of both sets.
TEST_F(VectorSamplers, ExpandAHashingMatchesTheMatrixAndTheHashesAlone) {
  std::mt19937_64 rng(9);
  std::vector<uint8_t> msg(2000);
  for (uint8_t& b : msg) b = static_cast<uint8_t>(rng());
  for (auto [k, l] : {std::pair{4, 4}, {6, 5}, {1, 1}}) {
    for (size_t len : {size_t{0}, size_t{1}, size_t{135}, size_t{136}, size_t{137}, size_t{272}, size_t{1312},
                       size_t{1952}}) {
      const auto rho = random_bytes<32>(rng);
      const ByteView m(msg.data(), len);
      const ByteView tail(msg.data() + 7, len % 200);
      uint8_t first[64], second[32];
      for (size_t jobs = 0; jobs <= 2; ++jobs) {
        const HashJob list[2] = {{{m}, first}, {{ByteView(first, 64), m, tail}, second}};
        std::vector<Poly> want(k * (l + 1)), got(k * (l + 1));
        expand_a_portable(want.data(), rho.data(), k, l, l + 1);
        expand_a_hashing_x4(got.data(), rho.data(), k, l, l + 1, std::span(list, jobs));
        for (int r = 0; r < k; ++r)
          for (int s = 0; s < l; ++s)
            ASSERT_EQ(0, std::memcmp(want[r * (l + 1) + s].c, got[r * (l + 1) + s].c, sizeof(Poly)))
                << k << "x" << l << " with " << jobs << " jobs, entry " << r << "," << s;
        if (jobs == 0) continue;
        Shake256 h1;
        h1.absorb(m);
        EXPECT_EQ(h1.squeeze<64>(), std::to_array(first)) << "length " << len;
        if (jobs < 2) continue;
        Shake256 h2;
        h2.absorb(ByteView(first, 64));
        h2.absorb(m);
        h2.absorb(tail);
        EXPECT_EQ(h2.squeeze<32>(), std::to_array(second)) << "length " << len;
      }
    }
  }
}

// The matrix and the secret vectors drawn together, as key generation does:
// both sets' shapes and eta, and shapes that leave lanes to the secret
// polynomials early.
TEST_F(VectorSamplers, ExpandAAndSMatchesPortable) {
  std::mt19937_64 rng(11);
  for (auto [k, l, eta] : {std::tuple{4, 4, 2}, {6, 5, 4}, {1, 1, 2}, {1, 2, 4}}) {
    for (int round = 0; round < 4; ++round) {
      const auto rho = random_bytes<32>(rng);
      const auto rhoprime = random_bytes<64>(rng);
      std::vector<Poly> want_a(k * l), got_a(k * l), want_s(k + l), got_s(k + l);
      expand_a_portable(want_a.data(), rho.data(), k, l, l);
      expand_s_portable(want_s.data(), rhoprime.data(), 0, k + l, eta);
      expand_a_and_s_x4(got_a.data(), rho.data(), k, l, got_s.data(), rhoprime.data(), k + l, eta);
      EXPECT_EQ(0, std::memcmp(want_a.data(), got_a.data(), sizeof(Poly) * want_a.size())) << k << "x" << l;
      EXPECT_EQ(0, std::memcmp(want_s.data(), got_s.data(), sizeof(Poly) * want_s.size())) << k << "x" << l;
    }
  }
}

// The same with both ML-DSA samplers that draw through the several-way
// Keccak (eight streams at a time where it runs them in one pass).
// The permutation is the process's (util/cpu.h); the crypto tests run again
// with QVL_CPU=avx2, so that each vector permutation is held to this.
TEST_F(VectorSamplers, TheSeveralWayPermutationGivesTheSameMatrixAndMask) {
  std::mt19937_64 rng(8);
  const auto rho = random_bytes<32>(rng);
  const auto seed = random_bytes<64>(rng);
  Poly want_a[30], want_y[5];
  expand_a_portable(want_a, rho.data(), 6, 5, 5);
  expand_mask_portable(want_y, seed.data(), 10, 5, 19);
  Poly a[30], y[5];
  expand_a_avx2(a, rho.data(), 6, 5, 5);
  expand_mask_avx2(y, seed.data(), 10, 5, 19);
  EXPECT_EQ(0, std::memcmp(a, want_a, sizeof a)) << cpu::kernel_name(cpu::kernel());
  EXPECT_EQ(0, std::memcmp(y, want_y, sizeof y)) << cpu::kernel_name(cpu::kernel());
}

// Both eta, both mask widths, counts of one to eleven polynomials, nonces
// that carry into the second byte.
TEST_F(VectorSamplers, ExpandSAndExpandMaskMatchPortable) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 6; ++round) {
    const auto seed = random_bytes<64>(rng);
    for (int count : {1, 2, 3, 4, 5, 8, 11}) {
      const int first = round % 2 ? 0 : 250 + round;
      for (int eta : {2, 4}) {
        std::vector<Poly> p(count), v(count);
        expand_s_portable(p.data(), seed.data(), first, count, eta);
        expand_s_avx2(v.data(), seed.data(), first, count, eta);
        for (int i = 0; i < count; ++i)
          ASSERT_EQ(0, std::memcmp(p[i].c, v[i].c, sizeof p[i].c)) << "eta " << eta << ", poly " << i;
      }
      for (int bits : {17, 19}) {
        std::vector<Poly> p(count), v(count);
        expand_mask_portable(p.data(), seed.data(), first * 5, count, bits);
        expand_mask_avx2(v.data(), seed.data(), first * 5, count, bits);
        for (int i = 0; i < count; ++i)
          ASSERT_EQ(0, std::memcmp(p[i].c, v[i].c, sizeof p[i].c)) << "gamma1 2^" << bits << ", poly " << i;
      }
    }
  }
}

#endif

}  // namespace
}  // namespace qvl::crypto::mldsa::detail
