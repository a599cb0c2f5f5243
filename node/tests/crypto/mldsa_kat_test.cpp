// The accumulated known-answer test of ML-DSA: many key generations and
// deterministic signatures folded into one SHAKE128 digest. The iteration
// count is QVL_KAT_ITERATIONS (default 100, the count whose digests are
// published); longer runs need no rebuild.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "crypto/keccak.h"
#include "crypto/mldsa.h"
#include "crypto/mldsa_poly.h"
#include "util/hex.h"

namespace qvl::crypto::mldsa {
namespace {

int kat_iterations() {
  const char* env = std::getenv("QVL_KAT_ITERATIONS");
  if (env == nullptr || *env == '\0') return 100;
  return std::stoi(env);
}

std::string accumulated(ParamSet p, int n) {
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
    acc.absorb(*sig);
  }
  Hash out;
  acc.squeeze(out);
  return hex::encode(out);
}

struct KatCase {
  ParamSet set;
  const char* name;
  const char* expected_100;
};

class MlDsaKat : public ::testing::TestWithParam<KatCase> {};

TEST_P(MlDsaKat, MatchesPublishedDigest) {
  const KatCase& c = GetParam();
  const int n = kat_iterations();
  const std::string got = accumulated(c.set, n);
  std::cout << "accumulated " << c.name << " N=" << n << ": " << got << std::endl;
  if (n == 100) {
    EXPECT_EQ(got, c.expected_100);
  }
  // The portable kernels (those of the WebAssembly build) give the same.
  if (detail::vector_code_available()) {
    detail::use_vector_code(false);
    EXPECT_EQ(accumulated(c.set, n), got) << "portable kernels";
    detail::use_vector_code(true);
  }
}

INSTANTIATE_TEST_SUITE_P(
    accumulated, MlDsaKat,
    ::testing::Values(
        KatCase{ParamSet::MlDsa44, "ML-DSA-44", "d51148e1f9f4fa1a723a6cf42e25f2a99eb5c1b378b3d2dbbd561b1203beeae4"},
        KatCase{ParamSet::MlDsa65, "ML-DSA-65", "8358a1843220194417cadbc2651295cd8fc65125b5a5c1a239a16dc8b57ca199"}),
    [](const auto& info) { return std::string(info.param.set == ParamSet::MlDsa44 ? "MlDsa44" : "MlDsa65"); });

}  // namespace
}  // namespace qvl::crypto::mldsa
