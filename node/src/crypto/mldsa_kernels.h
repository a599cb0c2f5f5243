// The hot loops of ML-DSA in two implementations: portable C++ (the one the
// WebAssembly build runs) and AVX2 (x86-64, chosen at run time). mldsa_poly.h
// dispatches between them; they are declared here so that tests can hold
// each against the other. Both compute identical values bit for bit, under
// the bounds that mldsa_poly.h states for ntt, invntt_tomont, pointwise, dot
// and challenge_mul.
#pragma once

#include "crypto/mldsa_poly.h"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__EMSCRIPTEN__)
#define QVL_MLDSA_AVX2 1
#else
#define QVL_MLDSA_AVX2 0
#endif

namespace qvl::crypto::mldsa::detail {

void ntt_portable(Poly& a);
void invntt_portable(Poly& a);
void pointwise_portable(Poly& r, const Poly& a, const Poly& b);
void dot_portable(Poly& r, const Poly* a, const Poly* b, int n);
// challenge_mul over the 768 prepared values of a Shifted16 or Shifted32.
template <class T>
void challenge_mul_portable(Poly& r, const Challenge& c, const T* shifted);

#if QVL_MLDSA_AVX2
// Precondition: the processor supports AVX2.
void ntt_avx2(Poly& a);
void invntt_avx2(Poly& a);
void pointwise_avx2(Poly& r, const Poly& a, const Poly& b);
void dot_avx2(Poly& r, const Poly* a, const Poly* b, int n);
template <class T>
void challenge_mul_avx2(Poly& r, const Challenge& c, const T* shifted);
#endif

}  // namespace qvl::crypto::mldsa::detail
