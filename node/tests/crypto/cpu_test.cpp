// The process's kernel choice: consistent with itself, and held below the
// processor by QVL_CPU (these tests also run under each cap, see
// CMakeLists.txt).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "crypto/mldsa/kernels.h"
#include "crypto/sha256.h"
#include "crypto/slhdsa/lanes.h"
#include "util/cpu.h"

namespace qvl::cpu {
namespace {

TEST(Cpu, TheChoiceIsTheBestTheFeaturesAllow) {
  const Features& f = features();
  EXPECT_EQ(&f, &features()) << "detected once";
  EXPECT_TRUE(!f.avx512vl || f.avx2);
  const Kernel k = kernel();
  EXPECT_EQ(k, f.avx512vl ? Kernel::kAvx512 : f.avx2 ? Kernel::kAvx2 : Kernel::kPortable);
  EXPECT_TRUE(can_run(Kernel::kPortable));
  EXPECT_TRUE(can_run(k));
  EXPECT_EQ(can_run(Kernel::kAvx2), f.avx2);
  EXPECT_EQ(can_run(Kernel::kAvx512), f.avx512vl);
  // Each module follows the one choice.
  EXPECT_EQ(crypto::mldsa::detail::vector_code_selected(), QVL_MLDSA_AVX2 && f.avx2);
  EXPECT_EQ(crypto::sha256_best_impl() == crypto::Sha256Impl::kShaNi, f.sha_ni);
  const auto lanes = crypto::slhdsa::lane_kernel();
  EXPECT_EQ(lanes == crypto::slhdsa::LaneKernel::kAvx512, k == Kernel::kAvx512);
  EXPECT_EQ(lanes == crypto::slhdsa::LaneKernel::kAvx2, k == Kernel::kAvx2);
}

TEST(Cpu, TheEnvironmentHoldsTheChoiceBack) {
  const char* cap = std::getenv("QVL_CPU");
  const std::string_view v = cap ? cap : "";
  if (v == "portable") {
    EXPECT_EQ(kernel(), Kernel::kPortable);
    EXPECT_FALSE(features().sha_ni);
    EXPECT_FALSE(can_run(Kernel::kAvx2));
  } else if (v == "avx2") {
    EXPECT_NE(kernel(), Kernel::kAvx512);
    EXPECT_FALSE(can_run(Kernel::kAvx512));
  } else {
    GTEST_SKIP() << "no cap in this process";
  }
}

}  // namespace
}  // namespace qvl::cpu
