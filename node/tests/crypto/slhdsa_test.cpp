// SLH-DSA-SHA2-128s: the hash layer against the general SHA-256, and the
// contracts of the public functions (lengths, contexts, random sources).
// Byte-exactness against an independent implementation is in
// slhdsa_oracle_test.cpp.
#include <gtest/gtest.h>

#include "crypto/sha256.h"
#include "crypto/slhdsa.h"
#include "crypto/slhdsa/hash.h"
#include "crypto/slhdsa/lanes.h"
#include "util/fault.h"
#include "util/hex.h"

namespace qvl::crypto::slhdsa {
namespace {

Bytes pattern(size_t n, uint8_t start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + 7 * i);
  return b;
}

// SHA-256(PK.seed || 0^48 || ADRSc || data), truncated to n, the long way.
Bytes reference_thash(ByteView pk_seed, const Adrs& adrs, ByteView data) {
  Sha256 s;
  uint8_t zeros[48] = {};
  s.update(pk_seed);
  s.update(zeros);
  s.update(ByteView(adrs.b, Adrs::kSize));
  s.update(data);
  Hash h = s.finish();
  return Bytes(h.begin(), h.begin() + kN);
}

Adrs sample_adrs() {
  Adrs a;
  a.set_layer(3);
  a.set_tree(0x0123456789abcdefULL);
  a.set_type_and_clear(AdrsType::kTree);
  a.set_key_pair(0x01020304);
  a.set_tree_height(5);
  a.set_tree_index(0xa0b0c0d0);
  return a;
}

TEST(SlhDsaHash, CompressedAddressLayout) {
  EXPECT_EQ(hex::encode(ByteView(sample_adrs().b, Adrs::kSize)),
            "03"
            "0123456789abcdef"
            "02"
            "01020304"
            "00000005"
            "a0b0c0d0");
  Adrs a = sample_adrs();
  a.set_type_and_clear(AdrsType::kForsPrf);
  EXPECT_EQ(hex::encode(ByteView(a.b, Adrs::kSize)), "030123456789abcdef06" + std::string(24, '0'));
}

// The scalar lane kernel's round core, all 64 rounds and split at the
// resume round, against SHA-256 itself.
TEST(SlhDsaHash, RoundCoreMatchesSha256) {
  // The one-block message "abc", padded by hand, from the initial value.
  uint8_t block[64] = {'a', 'b', 'c', 0x80};
  block[63] = 24;
  uint32_t w[16], v[8], st[8];
  for (int i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
  std::memcpy(v, crypto::kSha256Init, sizeof v);
  uint32_t split_w[16], split_v[8];
  std::memcpy(split_w, w, sizeof w);
  std::memcpy(split_v, v, sizeof v);
  sha256_rounds<0, 64>(v, w);
  sha256_rounds<0, kResumeRound>(split_v, split_w);
  sha256_rounds<kResumeRound, 64>(split_v, split_w);
  EXPECT_EQ(0, std::memcmp(v, split_v, sizeof v));
  for (int i = 0; i < 8; ++i) st[i] = crypto::kSha256Init[i] + v[i];
  uint8_t out[32];
  for (int i = 0; i < 8; ++i) store_be32(out + 4 * i, st[i]);
  EXPECT_EQ(hex::encode(out), hex::encode(sha256(as_bytes("abc"))));
}

// F, H, PRF and T_l start from the precompressed seed block; each must equal
// the plain SHA-256 of its whole input, across every padding boundary of T_l.
TEST(SlhDsaHash, TweakableHashesMatchPlainSha256) {
  Bytes pk_seed = pattern(kN, 1), sk_seed = pattern(kN, 99);
  HashCtx ctx(pk_seed.data(), sk_seed.data());
  Adrs adrs = sample_adrs();
  uint8_t out[kN];

  Bytes in1 = pattern(kN, 5);
  ctx.f(adrs, in1.data(), out);
  EXPECT_EQ(Bytes(out, out + kN), reference_thash(pk_seed, adrs, in1));
  Bytes in2 = pattern(2 * kN, 9);
  ctx.h(adrs, in2.data(), out);
  EXPECT_EQ(Bytes(out, out + kN), reference_thash(pk_seed, adrs, in2));
  ctx.prf(adrs, out);
  EXPECT_EQ(Bytes(out, out + kN), reference_thash(pk_seed, adrs, sk_seed));
  for (size_t blocks = 1; blocks <= 40; ++blocks) {
    Bytes in = pattern(blocks * kN, static_cast<uint8_t>(blocks));
    ctx.t(adrs, in.data(), blocks, out);
    EXPECT_EQ(Bytes(out, out + kN), reference_thash(pk_seed, adrs, in)) << blocks << " blocks";
  }
}

constexpr LaneKernel kAllKernels[] = {LaneKernel::kScalar, LaneKernel::kVector, LaneKernel::kAvx2,
                                      LaneKernel::kAvx512};

TEST(SlhDsaLanes, EveryKernelComputesEightIndependentCompressions) {
  uint32_t st0[8][kLanes], blk[16][kLanes];
  Bytes seedbytes = pattern(8 * kLanes * 4 + 16 * kLanes * 4, 3);
  for (int i = 0; i < 8; ++i)
    for (int l = 0; l < kLanes; ++l)
      st0[i][l] = load_be32(seedbytes.data() + 4 * (i * kLanes + l)) * 2654435761u;
  for (int i = 0; i < 16; ++i)
    for (int l = 0; l < kLanes; ++l)
      blk[i][l] = load_be32(seedbytes.data() + 256 + 4 * (i * kLanes + l)) ^ (uint32_t(l) << 29);
  // The expectation: the scalar compression, lane by lane.
  uint32_t want[8][kLanes];
  for (int l = 0; l < kLanes; ++l) {
    uint32_t s[8];
    uint8_t block[64];
    for (int i = 0; i < 8; ++i) s[i] = st0[i][l];
    for (int i = 0; i < 16; ++i) store_be32(block + 4 * i, blk[i][l]);
    crypto::sha256_compress(s, block, 1);
    for (int i = 0; i < 8; ++i) want[i][l] = s[i];
  }
  for (LaneKernel k : kAllKernels) {
    if (!can_run(k)) continue;
    uint32_t st[8][kLanes];
    std::memcpy(st, st0, sizeof st);
    compress_x8(k, st, blk);
    EXPECT_EQ(0, std::memcmp(st, want, sizeof st)) << "kernel " << int(k);
    // Resumed after the shared first rounds: the same result.
    uint32_t mid[8][kLanes];
    first_rounds_x8(k, mid, st0, blk);
    std::memcpy(st, st0, sizeof st);
    compress_x8_resumed(k, st, mid, blk);
    EXPECT_EQ(0, std::memcmp(st, want, sizeof st)) << "kernel " << int(k) << " resumed";
    // With a lane mask, the selected lanes are still exact.
    const unsigned mask = 0x5a;
    std::memcpy(st, st0, sizeof st);
    compress_x8(k, st, blk, mask);
    for (int l = 0; l < kLanes; ++l)
      for (int i = 0; i < 8 && (mask >> l & 1); ++i)
        EXPECT_EQ(st[i][l], want[i][l]) << "kernel " << int(k) << " lane " << l;
    std::memcpy(st, st0, sizeof st);
    compress_x8_resumed(k, st, mid, blk, mask);
    for (int l = 0; l < kLanes; ++l)
      for (int i = 0; i < 8 && (mask >> l & 1); ++i)
        EXPECT_EQ(st[i][l], want[i][l]) << "kernel " << int(k) << " resumed lane " << l;
  }
}

TEST(SlhDsaLanes, UnavailableKernelsAreRefused) {
  uint32_t st[8][kLanes] = {}, mid[8][kLanes] = {}, blk[16][kLanes] = {};
  int refused = 0;
  for (LaneKernel k : kAllKernels) {
    if (can_run(k)) continue;
    ++refused;
    EXPECT_THROW(compress_x8(k, st, blk), InternalFault) << int(k);
    EXPECT_THROW(first_rounds_x8(k, mid, st, blk), InternalFault) << int(k);
    EXPECT_THROW(compress_x8_resumed(k, st, mid, blk), InternalFault) << int(k);
  }
  EXPECT_TRUE(can_run(lane_kernel()));
  if (refused == 0) GTEST_SKIP() << "this process runs every kernel";
}

const Bytes kSeeds = pattern(48, 0x10);
ByteView seed(int i) { return ByteView(kSeeds).subspan(16 * i, 16); }

TEST(SlhDsa, KeyLayoutAndSeedLengths) {
  auto k = keygen(seed(0), seed(1), seed(2));
  ASSERT_TRUE(k.ok());
  ASSERT_EQ(k->public_key.size(), kPublicKeySize);
  ASSERT_EQ(k->secret_key.size(), kSecretKeySize);
  // pk = PK.seed || PK.root; sk = SK.seed || SK.prf || pk.
  EXPECT_EQ(Bytes(k->public_key.begin(), k->public_key.begin() + 16), Bytes(seed(2).begin(), seed(2).end()));
  EXPECT_EQ(Bytes(k->secret_key.begin(), k->secret_key.begin() + 32),
            Bytes(kSeeds.begin(), kSeeds.begin() + 32));
  EXPECT_EQ(Bytes(k->secret_key.begin() + 32, k->secret_key.end()), k->public_key);

  Bytes short_seed(15), long_seed(17);
  for (auto [a, b, c] :
       {std::tuple{ByteView(short_seed), seed(1), seed(2)}, std::tuple{seed(0), ByteView(long_seed), seed(2)},
        std::tuple{seed(0), seed(1), ByteView()}}) {
    auto bad = keygen(a, b, c);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "SLH-DSA.KeyGen: each seed must be 16 bytes");
  }
}

// Key generation runs the eight-lane WOTS+ and tree code end to end; the
// crypto tests run again with QVL_CPU=portable and QVL_CPU=avx2, so that
// every kernel this processor has must give the same root.
TEST(SlhDsa, KeysDoNotDependOnTheKernel) {
  auto keys = keygen(seed(0), seed(1), seed(2));
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(hex::encode(ByteView(keys->public_key).subspan(16)), "3802a81129d31d1aa42625b8dc2eb2f2")
      << "lane kernel " << int(lane_kernel());
}

// Verification runs WOTS+ chains and FORS paths in lanes; one signature is
// checked under the process's kernel (see above), intact and with a bit
// flipped in each part.
TEST(SlhDsa, VerificationDoesNotDependOnTheKernel) {
  auto k = keygen(seed(0), seed(1), seed(2));
  Bytes msg = pattern(33, 4);
  auto sig = sign_deterministic(k->secret_key, msg, as_bytes("quorveler-v1"));
  ASSERT_TRUE(sig.ok());
  const int kernel = int(lane_kernel());
  EXPECT_TRUE(verify(k->public_key, msg, as_bytes("quorveler-v1"), *sig)) << "kernel " << kernel;
  for (size_t at : {size_t{0}, size_t{20}, size_t{2000}, size_t{3100}, size_t{5000}, kSignatureSize - 1}) {
    Bytes bad = *sig;
    bad[at] ^= 0x40;
    EXPECT_FALSE(verify(k->public_key, msg, as_bytes("quorveler-v1"), bad))
        << "kernel " << kernel << " byte " << at;
  }
}

TEST(SlhDsa, GenerateDrawsTheThreeSeeds) {
  int calls = 0;
  auto g = generate([&](std::span<uint8_t> out) {
    ++calls;
    EXPECT_EQ(out.size(), 48u);
    std::copy(kSeeds.begin(), kSeeds.end(), out.begin());
    return true;
  });
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(g->secret_key, keygen(seed(0), seed(1), seed(2))->secret_key);
}

const RandomSource kBrokenSource = [](std::span<uint8_t>) { return false; };

TEST(SlhDsa, RandomSourceFailures) {
  auto g = generate(kBrokenSource);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().message(), "SLH-DSA.KeyGen: random number generator failed");
  auto k = keygen(seed(0), seed(1), seed(2));
  auto s = sign_randomized(k->secret_key, as_bytes("m"), as_bytes("quorveler-v1"), kBrokenSource);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "SLH-DSA.Sign: random number generator failed");
}

// Refusals happen before any hashing, so these cases cost nothing.
TEST(SlhDsa, SignRefusesMalformedArguments) {
  auto k = keygen(seed(0), seed(1), seed(2));
  const Bytes sk(k->secret_key.begin(), k->secret_key.end());
  Bytes rand16(16), ctx255(255), ctx256(256);
  struct Case {
    const char* name;
    Bytes sk, ctx, opt_rand;
    const char* error;
  };
  const Case cases[] = {
      {"empty key", {}, {}, rand16, "bad sk len"},
      {"key one byte short", Bytes(sk.begin(), sk.end() - 1), {}, rand16, "bad sk len"},
      {"key one byte long",
       [&] {
         Bytes b = sk;
         b.push_back(0);
         return b;
       }(),
       {},
       rand16,
       "bad sk len"},
      {"public key as secret key", k->public_key, {}, rand16, "bad sk len"},
      {"context of 256 bytes", sk, ctx256, rand16, "SLH-DSA.Sign: context string is longer than 255 bytes"},
      {"opt_rand of 15 bytes", sk, ctx255, Bytes(15), "SLH-DSA.Sign: opt_rand must be 16 bytes"},
      {"opt_rand of 32 bytes", sk, {}, Bytes(32), "SLH-DSA.Sign: opt_rand must be 16 bytes"},
  };
  for (const auto& c : cases) {
    auto s = sign(c.sk, as_bytes("m"), c.ctx, c.opt_rand);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().message(), c.error) << c.name;
  }
  auto d = sign_deterministic(Bytes(63), {}, {});
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "bad sk len");
  bool drew = false;
  auto r = sign_randomized(Bytes(65), {}, {}, [&](std::span<uint8_t>) {
    drew = true;
    return true;
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "bad sk len");
  EXPECT_FALSE(drew) << "no randomness is drawn for a key that cannot sign";
}

// Arbitrary bytes of the right lengths are a well-formed but invalid
// signature; verification walks the whole structure and says false.
TEST(SlhDsa, VerifyIsFalseForArbitraryBytes) {
  auto k = keygen(seed(0), seed(1), seed(2));
  for (uint8_t fill : {0x00, 0xff, 0x5a}) {
    Bytes sig(kSignatureSize, fill);
    EXPECT_FALSE(verify(k->public_key, as_bytes("m"), {}, sig)) << int(fill);
    EXPECT_FALSE(verify(Bytes(kPublicKeySize, fill), as_bytes("m"), {}, sig)) << int(fill);
  }
  EXPECT_FALSE(verify({}, {}, {}, {}));
}

}  // namespace
}  // namespace qvl::crypto::slhdsa
