// The ML-DSA samplers (FIPS 204 section 7.3): the matrix A, the secret
// vectors, the masking vector y and the challenge c, each drawn from SHAKE.
// Internal to the ML-DSA code; thread-safe.
//
// Every sampler fills a whole vector in one call, so that the vector code
// (mldsa/sample_avx2.cpp, chosen as mldsa/poly.h states)
// draws four or eight polynomials at once through the several-way Keccak.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/mldsa/poly.h"
#include "util/bytes.h"

namespace qvl::crypto::mldsa::detail {

// Bytes readable past the squeezed ones in the samplers' buffers: their
// rejection loops load candidates a word at a time and may reach up to this
// far beyond the last one they use.
inline constexpr size_t kRejectionSlack = 8;

// ExpandA (algorithm 32): a[r * stride + s] = RejNTTPoly(rho || s || r) for
// r < k, s < l (stride >= l; the form without it packs the rows), already
// in the NTT domain, coefficients in [0, q). Public data.
void expand_a(Poly* a, const uint8_t rho[32], int k, int l, int stride);
inline void expand_a(Poly* a, const uint8_t rho[32], int k, int l) { expand_a(a, rho, k, l, l); }

// ExpandS (algorithm 33) in part: out[i] = RejBoundedPoly(rho' || first + i)
// for i < count, coefficients in [-eta, eta]. Secret data: only the count of
// rejected nibbles, which is independent of the accepted values, shows in
// the running time.
void expand_s(Poly* out, const uint8_t rhoprime[64], int first, int count, int eta);

// ExpandMask (algorithm 34): y[r] = BitUnpack(H(rho'' || kappa + r), gamma1)
// for r < l, coefficients in (-gamma1, gamma1]. gamma1_bits is 17 or 19.
void expand_mask(Poly* y, const uint8_t rhopp[64], int kappa, int l, int gamma1_bits);

// SampleInBall (algorithm 29): tau coefficients +-1, the rest 0. The
// commitment hash it reads is public even for rejected attempts (a random
// oracle output), so the data-dependent loop and writes reveal nothing.
void sample_in_ball(Poly& c, ByteView ctilde, int tau);

}  // namespace qvl::crypto::mldsa::detail
