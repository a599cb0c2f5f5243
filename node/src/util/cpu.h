// The processor's features and the one choice of vector code made from them.
//
// Features are detected once, at first use, and never change afterwards: no
// call switches kernels while the process runs. Every kernel of the crypto
// code computes the same values bit for bit, so the choice changes speed
// only. The environment variable QVL_CPU, read at that first use, may hold
// the choice below what the processor has (for measurements and for tests
// that run the portable code end to end in a process of their own):
// "portable" turns every processor-specific path off (the code the
// WebAssembly build runs), "avx2" leaves out AVX-512. Any other value, or
// none, keeps everything detected; a cap never turns on what the processor
// lacks.
//
// Thread-safe: the first call initialises a function-local static.
#pragma once

#include <cstdint>

namespace qvl::cpu {

struct Features {
  bool sha_ni = false;    // the SHA extensions, with SSSE3 and SSE4.1
  bool avx2 = false;      // AVX2, its registers saved by the operating system
  bool avx512vl = false;  // AVX-512F with VL (AVX-512 on 256-bit vectors)
};

// The vector levels a kernel may be written for, lowest first.
enum class Kernel : uint8_t { kPortable, kAvx2, kAvx512 };

// The features in force for this process (detected, then capped by QVL_CPU).
const Features& features();

// The best kernel the features allow: kAvx512 with AVX-512VL (which implies
// AVX2 here), else kAvx2 with AVX2, else kPortable.
Kernel kernel();

// Whether this process may run `k` (kPortable always): the kernels a test
// holds against each other.
bool can_run(Kernel k);

// "portable", "avx2", "avx512": for test names and benchmark labels.
const char* kernel_name(Kernel k);

}  // namespace qvl::cpu
