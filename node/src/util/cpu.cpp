/*
 * Probes CPUID, trims the result by the environment and caches it. The kernel is derived from
 * those cached features, so a cap limits can_run as well. Builds without the x86-64 probe keep the
 * flags false and end up portable.
 */
#include "util/cpu.h"

#include <cstdlib>
#include <string_view>

#if defined(__x86_64__) && !defined(__EMSCRIPTEN__)
#define QVL_CPU_X86 1
#include <cpuid.h>
#endif

namespace qvl::cpu {
namespace {

Features detect() {
  Features f;
#ifdef QVL_CPU_X86
  unsigned a, b, c, d;
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    // Both bits are saved now because the leaf 7 query overwrites c.
    const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) f.sha_ni = ssse3 && sse41 && (b & (1u << 29));
  }
  // The compiler's runtime also checks that the operating system saves the
  // wider registers.
  __builtin_cpu_init();
  f.avx2 = __builtin_cpu_supports("avx2");
  f.avx512vl = f.avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
#endif
  return f;
}

Features capped(Features f, const char* cap) {
  if (cap == nullptr) return f;
  const std::string_view v(cap);
  if (v == "portable") return Features{};
  // sha_ni stays as detected under this cap; only "portable" clears it.
  if (v == "avx2") f.avx512vl = false;
  return f;
}

}  // namespace

const Features& features() {
  static const Features f = capped(detect(), std::getenv("QVL_CPU"));
  return f;
}

Kernel kernel() {
  static const Kernel k = features().avx512vl ? Kernel::kAvx512
                          : features().avx2   ? Kernel::kAvx2
                                              : Kernel::kPortable;
  return k;
}

// Relies on the enumerators rising with capability: with kAvx2 in force, kAvx2 passes as 1 <= 1
// and kAvx512 fails as 2 <= 1.
bool can_run(Kernel k) { return static_cast<uint8_t>(k) <= static_cast<uint8_t>(kernel()); }

const char* kernel_name(Kernel k) {
  switch (k) {
    case Kernel::kPortable: return "portable";
    case Kernel::kAvx2: return "avx2";
    case Kernel::kAvx512: return "avx512";
  }
  return "?";
}

}  // namespace qvl::cpu
