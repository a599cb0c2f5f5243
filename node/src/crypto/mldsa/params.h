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

template <int kK, int kL, int kEta, int kTau, int kGamma1Bits, int32_t kGamma2, int kOmega, int kLambda>
struct ParamSetT {
  static constexpr int K = kK;  // rows of A
  static constexpr int L = kL;  // columns of A
  static constexpr int32_t eta = kEta;
  static constexpr int tau = kTau;
  static constexpr int32_t gamma1 = int32_t{1} << kGamma1Bits;
  static constexpr int32_t gamma2 = kGamma2;
  static constexpr int omega = kOmega;
  static constexpr int32_t beta = kTau * kEta;

  // Bits per packed coefficient.
  static constexpr int eta_bits = kEta == 2 ? 3 : 4;
  static constexpr int z_bits = kGamma1Bits + 1;
  static constexpr int w1_bits = kGamma2 == (kQ - 1) / 88 ? 6 : 4;

  static constexpr size_t ctilde_bytes = size_t{kLambda} / 4;
  static constexpr size_t t1_poly_bytes = 320;  // 256 x 10 bits
  static constexpr size_t t0_poly_bytes = 416;  // 256 x 13 bits
  static constexpr size_t eta_poly_bytes = 32 * eta_bits;
  static constexpr size_t z_poly_bytes = 32 * z_bits;
  static constexpr size_t w1_poly_bytes = 32 * w1_bits;

  static constexpr size_t public_key_bytes = 32 + K * t1_poly_bytes;
  static constexpr size_t secret_key_bytes = 32 + 32 + 64 + (K + L) * eta_poly_bytes + K * t0_poly_bytes;
  static constexpr size_t signature_bytes = ctilde_bytes + L * z_poly_bytes + omega + K;
};

using P44 = ParamSetT<4, 4, 2, 39, 17, (kQ - 1) / 88, 80, 128>;
using P65 = ParamSetT<6, 5, 4, 49, 19, (kQ - 1) / 32, 55, 192>;

template <typename P>
constexpr bool gives(Sizes s) {
  return P::public_key_bytes == s.public_key && P::secret_key_bytes == s.secret_key &&
         P::signature_bytes == s.signature;
}
static_assert(gives<P44>(sizes(ParamSet::MlDsa44)), "ML-DSA-44 parameters must give the published sizes");
static_assert(gives<P65>(sizes(ParamSet::MlDsa65)), "ML-DSA-65 parameters must give the published sizes");

}  // namespace qvl::crypto::mldsa::detail
