// The ML-DSA parameter sets (FIPS 204, table 1) as compile-time types, and
// the encoding sizes that follow from them. Internal to the ML-DSA code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/mldsa.h"

namespace qvl::crypto::mldsa::detail {

inline constexpr int kN = 256;                           // coefficients per polynomial
inline constexpr int32_t kQ = 8380417;                   // the modulus, 2^23 - 2^13 + 1
inline constexpr int kD = 13;                            // bits dropped from t
inline constexpr int32_t kGamma2Narrow = (kQ - 1) / 88;  // ML-DSA-44
inline constexpr int32_t kGamma2Wide = (kQ - 1) / 32;    // ML-DSA-65

// The byte strings of the scheme: the seeds rho, K and xi are kSeedBytes
// (mldsa.h); rho' and rho'' kCrhBytes; tr and mu kTrBytes.
inline constexpr size_t kCrhBytes = 64;
inline constexpr size_t kTrBytes = 64;

// KeyGen's expansion (algorithm 6): xi || k || l in, rho || rho' || K out.
inline constexpr size_t kSeedInBytes = kSeedBytes + 2;
inline constexpr size_t kExpandedRhoPrime = kSeedBytes;
inline constexpr size_t kExpandedKey = kExpandedRhoPrime + kCrhBytes;
inline constexpr size_t kExpandedBytes = kExpandedKey + kSeedBytes;
static_assert(kSeedInBytes == 34 && kExpandedBytes == 128);

// The key layouts (algorithms 22 and 24): pk = rho || t1 and
// sk = rho || K || tr || s1 || s2 || t0; these are the offsets of the parts
// before the vectors, whose sizes depend on the parameter set.
inline constexpr size_t kPkT1 = kSeedBytes;
inline constexpr size_t kSkKey = kSeedBytes;
inline constexpr size_t kSkTr = kSkKey + kSeedBytes;
inline constexpr size_t kSkS1 = kSkTr + kTrBytes;
static_assert(kSkKey == 32 && kSkTr == 64 && kSkS1 == 128);

// One parameter set's numbers (FIPS 204 table 1), named at the use.
struct ParamValues {
  int k;            // rows of A
  int l;            // columns of A
  int eta;          // bound of the secret coefficients
  int tau;          // ones in the challenge
  int gamma1_bits;  // gamma1 = 2^gamma1_bits, bound of the mask
  int32_t gamma2;   // low-order rounding range
  int omega;        // most ones in the hint
  int lambda;       // collision strength; c~ has 2 lambda bits
};

template <ParamValues kP>
struct ParamSetT {
  static constexpr int K = kP.k;  // rows of A
  static constexpr int L = kP.l;  // columns of A
  static constexpr int32_t eta = kP.eta;
  static constexpr int tau = kP.tau;
  static constexpr int32_t gamma1 = int32_t{1} << kP.gamma1_bits;
  static constexpr int32_t gamma2 = kP.gamma2;
  static constexpr int omega = kP.omega;
  static constexpr int32_t beta = kP.tau * kP.eta;

  // Bits per packed coefficient.
  static constexpr int eta_bits = kP.eta == 2 ? 3 : 4;
  static constexpr int z_bits = kP.gamma1_bits + 1;
  static constexpr int w1_bits = kP.gamma2 == kGamma2Narrow ? 6 : 4;

  static constexpr size_t ctilde_bytes = size_t(kP.lambda) / 4;
  static constexpr size_t t1_poly_bytes = 320;  // 256 x 10 bits
  static constexpr size_t t0_poly_bytes = 416;  // 256 x 13 bits
  static constexpr size_t eta_poly_bytes = 32 * eta_bits;
  static constexpr size_t z_poly_bytes = 32 * z_bits;
  static constexpr size_t w1_poly_bytes = 32 * w1_bits;

  static constexpr size_t public_key_bytes = kPkT1 + K * t1_poly_bytes;
  static constexpr size_t secret_key_bytes = kSkS1 + (K + L) * eta_poly_bytes + K * t0_poly_bytes;
  static constexpr size_t signature_bytes = ctilde_bytes + L * z_poly_bytes + omega + K;
};

using P44 = ParamSetT<ParamValues{.k = 4,
                                  .l = 4,
                                  .eta = 2,
                                  .tau = 39,
                                  .gamma1_bits = 17,
                                  .gamma2 = kGamma2Narrow,
                                  .omega = 80,
                                  .lambda = 128}>;
using P65 = ParamSetT<ParamValues{.k = 6,
                                  .l = 5,
                                  .eta = 4,
                                  .tau = 49,
                                  .gamma1_bits = 19,
                                  .gamma2 = kGamma2Wide,
                                  .omega = 55,
                                  .lambda = 192}>;

template <typename P>
constexpr bool gives(Sizes s) {
  return P::public_key_bytes == s.public_key && P::secret_key_bytes == s.secret_key &&
         P::signature_bytes == s.signature;
}
static_assert(gives<P44>(sizes(ParamSet::MlDsa44)), "ML-DSA-44 parameters must give the published sizes");
static_assert(gives<P65>(sizes(ParamSet::MlDsa65)), "ML-DSA-65 parameters must give the published sizes");

}  // namespace qvl::crypto::mldsa::detail
