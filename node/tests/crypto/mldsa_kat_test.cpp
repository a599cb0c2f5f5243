// The accumulated known-answer test of ML-DSA: many key generations and
// deterministic signatures folded into one SHAKE128 digest. The iteration
// count is QVL_KAT_ITERATIONS (default 100, the count whose digests are
// published); longer runs need no rebuild. For 1000 and 10000 iterations
// the expected digests come from @noble/post-quantum; other counts only
// print theirs. Both WebAssembly builds (wasm_builds.h) compute the same
// digests through tools/oracle/mldsa_wasm_accumulated.mjs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "crypto/keccak.h"
#include "crypto/keccak_x4.h"
#include "crypto/mldsa.h"
#include "crypto/mldsa/kernels.h"
#include "crypto/mldsa/poly.h"
#include "support/oracle.h"
#include "util/hex.h"
#include "wasm_builds.h"

namespace qvl::crypto::mldsa {
namespace {

int kat_iterations() {
  const char* env = std::getenv("QVL_KAT_ITERATIONS");
  if (env == nullptr || *env == '\0') return 100;
  return std::stoi(env);
}

// With `check`, every signature is also verified.
std::string accumulated(ParamSet p, int n, bool check = false) {
  Shake128 source, acc;
  source.absorb({});
  for (int i = 0; i < n; ++i) {
    Seed seed;
    source.squeeze(seed);
    Keys keys = keygen_internal(p, seed);
    acc.absorb(keys.public_key);
    auto sig = sign_deterministic(p, keys.secret_key, {}, {});
    EXPECT_TRUE(sig.ok()) << sig.error().message();
    if (!sig.ok()) return "";
    if (check) {
      EXPECT_TRUE(verify(p, keys.public_key, {}, {}, *sig)) << "iteration " << i;
    }
    acc.absorb(*sig);
  }
  Hash out;
  acc.squeeze(out);
  return hex::encode(out);
}

struct KatCase {
  ParamSet set;
  const char* name;
  const char* expected_100;    // published
  const char* expected_1000;   // from @noble/post-quantum (tools/oracle/mldsa_accumulated.mjs)
  const char* expected_10000;  // likewise

  // The digest expected after n iterations, if it is known.
  const char* expected(int n) const {
    return n == 100 ? expected_100 : n == 1000 ? expected_1000 : n == 10000 ? expected_10000 : nullptr;
  }
};

class MlDsaKat : public ::testing::TestWithParam<KatCase> {};

TEST_P(MlDsaKat, MatchesPublishedDigest) {
  const KatCase& c = GetParam();
  const int n = kat_iterations();
  const std::string got = accumulated(c.set, n);
  std::cout << "accumulated " << c.name << " N=" << n << ": " << got << std::endl;
  if (const char* want = c.expected(n)) {
    EXPECT_EQ(got, want);
  }
  // The portable kernels are held to the same digests by the run of these
  // tests with QVL_CPU=portable.
}

// The eight-stream draws that AVX-512 takes, run here over two four-state
// passes wherever the vector code runs: the same digests, and every
// signature verified the eight-stream way.
TEST_P(MlDsaKat, EightStreamDrawsGiveTheSameDigest) {
  const KatCase& c = GetParam();
  const int n = kat_iterations();
  const std::string plain = accumulated(c.set, n);
  const bool before = draw_eight_for_testing(true);
  const std::string eight = accumulated(c.set, n, true);
  draw_eight_for_testing(before);
  EXPECT_EQ(eight, plain);
  if (const char* want = c.expected(n)) {
    EXPECT_EQ(eight, want);
  }
}

// Signing with its products with c in the NTT domain, as it signs on
// AVX-512, run here on the AVX2 kernel too (which otherwise takes the
// mixed form): the same digests.
TEST_P(MlDsaKat, NttDomainProductsGiveTheSameDigest) {
  const KatCase& c = GetParam();
  const int n = kat_iterations();
  const std::string plain = accumulated(c.set, n);
  const bool before = detail::ntt_products_for_testing(true);
  const std::string ntt = accumulated(c.set, n);
  detail::ntt_products_for_testing(before);
  EXPECT_EQ(ntt, plain);
  if (const char* want = c.expected(n)) {
    EXPECT_EQ(ntt, want);
  }
}

const KatCase kKatCases[] = {
    {ParamSet::MlDsa44, "ML-DSA-44", "d51148e1f9f4fa1a723a6cf42e25f2a99eb5c1b378b3d2dbbd561b1203beeae4",
     "7434c9b35edb47bb57c78dabf6b98a2582e1013004054ac6dc6ee0e044663f4e",
     "e7fd21f6a59bcba60d65adc44404bb29a7c00e5d8d3ec06a732c00a306a7d143"},
    {ParamSet::MlDsa65, "ML-DSA-65", "8358a1843220194417cadbc2651295cd8fc65125b5a5c1a239a16dc8b57ca199",
     "5cdf21d72d72a5a5af71e4028f87fa340679dc1a89b7bc123fdab45cb572e84b",
     "5ff5e196f0b830c3b10a9eb5358e7c98a3a20136cb677f3ae3b90175c3ace329"}};

INSTANTIATE_TEST_SUITE_P(accumulated, MlDsaKat, ::testing::ValuesIn(kKatCases), [](const auto& info) {
  return std::string(info.param.set == ParamSet::MlDsa44 ? "MlDsa44" : "MlDsa65");
});

// The digests of both WebAssembly builds, for the same count: the published
// ones where known, else the native code's.
class MlDsaKatWasm : public ::testing::TestWithParam<test_wasm::WasmBuild> {};

TEST_P(MlDsaKatWasm, MatchesTheNativeDigests) {
  ASSERT_TRUE(test::npm_oracle_installed("@noble/hashes"));
  const std::filesystem::path module = test_wasm::wasm_module(GetParam());
  ASSERT_TRUE(std::filesystem::exists(module)) << module << " is missing: run `make wasm` first";
  const int n = kat_iterations();
  const std::string cmd =
      test::node_oracle_command("mldsa_wasm_accumulated.mjs", "'" + module.string() + "' " + std::to_string(n));
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t got = fread(buf, 1, sizeof buf, p)) out.append(buf, got);
  ASSERT_EQ(pclose(p), 0) << out;
  for (const KatCase& c : kKatCases) {
    const std::string prefix = std::string("accumulated ") + c.name + " N=" + std::to_string(n) + ": ";
    const size_t at = out.find(prefix);
    ASSERT_NE(at, std::string::npos) << out;
    const std::string got = out.substr(at + prefix.size(), 64);
    std::cout << GetParam().name << ": " << prefix << got << std::endl;
    const char* want = c.expected(n);
    EXPECT_EQ(got, want ? std::string(want) : accumulated(c.set, n)) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, MlDsaKatWasm, ::testing::ValuesIn(test_wasm::kWasmBuilds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvl::crypto::mldsa
