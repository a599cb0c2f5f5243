// The hot loops of ML-DSA in several implementations: portable C++ (the one
// WebAssembly without SIMD runs); AVX2, and AVX-512 for the transforms and
// products (x86-64, chosen once per process by util/cpu.h); and WebAssembly
// SIMD (builds compiled with -msimd128, see crypto/CMakeLists.txt).
// mldsa/poly.h dispatches between them; they are declared here so that
// tests can hold each against the others. All compute identical values bit
// for bit, under the bounds that mldsa/poly.h and mldsa/sample.h state for
// the functions they implement.
#pragma once

#include "crypto/mldsa/poly.h"
#include "crypto/mldsa/sample.h"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__EMSCRIPTEN__)
#define QVL_MLDSA_AVX2 1
#else
#define QVL_MLDSA_AVX2 0
#endif
#if defined(__wasm_simd128__)
#define QVL_MLDSA_SIMD128 1
#else
#define QVL_MLDSA_SIMD128 0
#endif

namespace qvl::crypto::mldsa::detail {

void ntt_portable(Poly& a);
void invntt_portable(Poly& a);
void pointwise_portable(Poly& r, const Poly& a, const Poly& b);
void dot_portable(Poly& r, const Poly* a, const Poly* b, int n);
// challenge_mul over the 768 prepared values of a Shifted16 or Shifted32.
template <class T>
void challenge_mul_portable(Poly& r, const Challenge& c, const T* shifted);
bool exceeds_portable(const Poly& a, int32_t bound);
Challenge challenge_of_portable(const Poly& c);
void add_portable(Poly& r, const Poly& a);
void sub_portable(Poly& r, const Poly& a);
void reduce_portable(Poly& a);
void caddq_portable(Poly& a);
void center_portable(Poly& a);
void decompose_portable(Poly& w1, Poly& w0, const Poly& a, int32_t gamma2);
int make_hint_portable(Poly& h, const Poly& a0, const Poly& a1, int32_t gamma2);
void use_hint_portable(Poly& a, const Poly& h, int32_t gamma2);
void unpack_portable(Poly& p, const uint8_t* in, int bits, int32_t offset, int shift);
void pack_w1_portable(uint8_t* out, const Poly& w1, int bits);
void pack_portable(uint8_t* out, const Poly& p, int bits, int32_t offset, bool negate);
// The samplers of mldsa/sample.h, one polynomial and one scalar SHAKE at a
// time.
void expand_a_portable(Poly* a, const uint8_t rho[32], int k, int l, int stride);
void expand_s_portable(Poly* out, const uint8_t rhoprime[64], int first, int count, int eta);
void expand_mask_portable(Poly* y, const uint8_t rhopp[64], int kappa, int l, int gamma1_bits);

// Tests: makes signing on the AVX2 kernel take its products with c in the
// NTT domain, as it does on AVX-512, instead of the mixed form (decision
// 436), so that the AVX-512 signer's arithmetic also runs where AVX-512
// does not. Returns the previous setting. Not for use while other threads
// sign.
bool ntt_products_for_testing(bool on);

// Whether the calls of mldsa/poly.h and mldsa/sample.h run the x86 vector
// code: the process's kernel (util/cpu.h) is AVX2 or better, fixed at first
// use.
bool vector_code_selected();

// One set of the dispatched kernels, so that tests can run the calls of
// mldsa/poly.h through either set.
struct Kernels {
  void (*ntt)(Poly&);
  void (*invntt)(Poly&);
  void (*pointwise)(Poly&, const Poly&, const Poly&);
  void (*dot)(Poly&, const Poly*, const Poly*, int);
  bool (*exceeds)(const Poly&, int32_t);
  void (*decompose)(Poly&, Poly&, const Poly&, int32_t);
  int (*make_hint)(Poly&, const Poly&, const Poly&, int32_t);
  void (*use_hint)(Poly&, const Poly&, int32_t);
  void (*unpack)(Poly&, const uint8_t*, int, int32_t, int);
  void (*pack_w1)(uint8_t*, const Poly&, int);
  void (*pack)(uint8_t*, const Poly&, int, int32_t, bool);
  // challenge_mul over the 768 prepared values of a Shifted16.
  void (*challenge_mul16)(Poly&, const Challenge&, const int16_t*);
};
extern const Kernels kPortableKernels;
#if QVL_MLDSA_SIMD128
// The portable set with the transforms, products, rounding, hints and norm
// checks on WebAssembly SIMD.
extern const Kernels kSimd128Kernels;
void ntt_simd128(Poly& a);
void invntt_simd128(Poly& a);
void pointwise_simd128(Poly& r, const Poly& a, const Poly& b);
void dot_simd128(Poly& r, const Poly* a, const Poly* b, int n);
bool exceeds_simd128(const Poly& a, int32_t bound);
void decompose_simd128(Poly& w1, Poly& w0, const Poly& a, int32_t gamma2);
int make_hint_simd128(Poly& h, const Poly& a0, const Poly& a1, int32_t gamma2);
void use_hint_simd128(Poly& a, const Poly& h, int32_t gamma2);
#endif
#if QVL_MLDSA_AVX2
// Precondition of every call: cpu::can_run(cpu::Kernel::kAvx2).
extern const Kernels kAvx2Kernels;
// The AVX2 set with the AVX-512 transforms and products. Precondition of
// every call: cpu::can_run(cpu::Kernel::kAvx512).
extern const Kernels kAvx512Kernels;
#endif

#if QVL_MLDSA_AVX2
// Precondition: the processor supports AVX2.
void ntt_avx2(Poly& a);
void invntt_avx2(Poly& a);
void pointwise_avx2(Poly& r, const Poly& a, const Poly& b);
void dot_avx2(Poly& r, const Poly* a, const Poly* b, int n);
bool exceeds_avx2(const Poly& a, int32_t bound);
void decompose_avx2(Poly& w1, Poly& w0, const Poly& a, int32_t gamma2);
int make_hint_avx2(Poly& h, const Poly& a0, const Poly& a1, int32_t gamma2);
void use_hint_avx2(Poly& a, const Poly& h, int32_t gamma2);
void unpack_avx2(Poly& p, const uint8_t* in, int bits, int32_t offset, int shift);
void pack_w1_avx2(uint8_t* out, const Poly& w1, int bits);
void pack_avx2(uint8_t* out, const Poly& p, int bits, int32_t offset, bool negate);
void challenge_mul16_avx2(Poly& r, const Challenge& c, const int16_t* shifted);
// challenge_of, poly_add, poly_sub, poly_reduce, poly_caddq and
// poly_center, which the vector code takes through mldsa/poly.h.
Challenge challenge_of_avx2(const Poly& c);
void add_avx2(Poly& r, const Poly& a);
void sub_avx2(Poly& r, const Poly& a);
void reduce_avx2(Poly& a);
void caddq_avx2(Poly& a);
void center_avx2(Poly& a);
// Four or eight polynomials at a time through the several-way Keccak.
void expand_a_avx2(Poly* a, const uint8_t rho[32], int k, int l, int stride);
// expand_a_hashing and expand_a_and_s on the four-way Keccak, whatever the
// process's width.
void expand_a_hashing_x4(Poly* a, const uint8_t rho[32], int k, int l, int stride,
                         std::span<const HashJob> jobs);
void expand_a_and_s_x4(Poly* a, const uint8_t rho[32], int k, int l, Poly* s, const uint8_t rhoprime[64],
                       int count, int eta);
void expand_s_avx2(Poly* out, const uint8_t rhoprime[64], int first, int count, int eta);
void expand_mask_avx2(Poly* y, const uint8_t rhopp[64], int kappa, int l, int gamma1_bits);

// Precondition: the processor supports AVX-512F.
void ntt_avx512(Poly& a);
void invntt_avx512(Poly& a);
void pointwise_avx512(Poly& r, const Poly& a, const Poly& b);
void dot_avx512(Poly& r, const Poly* a, const Poly* b, int n);
#endif

}  // namespace qvl::crypto::mldsa::detail
