// The ML-DSA samplers (FIPS 204 section 7.3): the matrix A, the secret
// vectors, the masking vector y and the challenge c, each drawn from SHAKE.
// Internal to the ML-DSA code; thread-safe.
//
// Every sampler fills a whole vector in one call, so that the vector code
// (mldsa/sample_avx2.cpp, chosen as mldsa/poly.h states)
// draws four or eight polynomials at once through the several-way Keccak.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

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

// H of FIPS 204 (SHAKE256) over the concatenation of `parts`, into `out`
// (at most 136 bytes, one block of output): one of the hashes that
// expand_a_hashing computes beside the matrix.
struct HashJob {
  std::array<ByteView, 3> parts;
  std::span<uint8_t> out;
};

// expand_a, and jobs[0], jobs[1], ... computed in that order; a job's parts
// may be an earlier job's output. The four-way vector code runs the jobs on
// one lane of its Keccak while the other lanes draw the matrix, so that
// sequential hashes such as tr = H(pk) share permutations with it instead of
// taking the scalar permutation, which costs about what a four-way one does.
// The outputs are those of expand_a and of each hash alone. Public data:
// the hashes' states are not wiped.
void expand_a_hashing(Poly* a, const uint8_t rho[32], int k, int l, int stride,
                      std::span<const HashJob> jobs);

// ExpandS (algorithm 33) in part: out[i] = RejBoundedPoly(rho' || first + i)
// for i < count, coefficients in [-eta, eta]. Secret data: only the count of
// rejected nibbles, which is independent of the accepted values, shows in
// the running time.
void expand_s(Poly* out, const uint8_t rhoprime[64], int first, int count, int eta);

// expand_a(a, rho, k, l) and expand_s(s, rhoprime, 0, count, eta) in one
// call, so that the four-way vector code shares permutations between them
// (as expand_a_hashing does) and draws a bounded polynomial only as many
// blocks as it needs.
void expand_a_and_s(Poly* a, const uint8_t rho[32], int k, int l, Poly* s, const uint8_t rhoprime[64],
                    int count, int eta);

// ExpandMask (algorithm 34): y[r] = BitUnpack(H(rho'' || kappa + r), gamma1)
// for r < l, coefficients in (-gamma1, gamma1]. gamma1_bits is 17 or 19.
void expand_mask(Poly* y, const uint8_t rhopp[64], int kappa, int l, int gamma1_bits);

// How many mask polynomials expand_mask draws at the cost of one: the width
// of the sponges it runs (two, four or eight streams side by side). A
// caller that will use the next nonces soon may draw a whole group.
int mask_group();
inline constexpr int kMaxMaskGroup = 8;

// SampleInBall (algorithm 29): tau coefficients +-1, the rest 0. The
// commitment hash it reads is public even for rejected attempts (a random
// oracle output), so the data-dependent loop and writes reveal nothing.
void sample_in_ball(Poly& c, ByteView ctilde, int tau);
// The same given the first block of its stream, H(ctilde) (136 bytes), as
// a hash job gives it.
void sample_in_ball(Poly& c, ByteView ctilde, int tau, const uint8_t first[136]);

}  // namespace qvl::crypto::mldsa::detail
