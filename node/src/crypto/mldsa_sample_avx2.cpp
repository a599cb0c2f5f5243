// AVX2 versions of the ML-DSA samplers: four polynomials at a time from
// four SHAKE streams side by side (Shake128x4, whose permutation is itself
// chosen at run time), and the per-byte work of rejection eight
// coefficients per vector step.
//
// Each stream is the one the portable sampler in mldsa_sample.cpp reads for
// the same polynomial, and the candidates are accepted in the same order, so
// both give the same coefficients. Compiled for x86-64 through function
// target attributes; called only when the processor reports AVX2.
#include "crypto/mldsa_kernels.h"

#if QVL_MLDSA_AVX2

#include <immintrin.h>

#include <array>
#include <bit>
#include <cstring>

#include "crypto/keccak_x4.h"

#define QVL_AVX2 __attribute__((target("avx2"), always_inline)) inline

namespace qvl::crypto::mldsa::detail {
namespace {

// Lane indices that move the lanes set in an 8-bit mask to the front, in
// order: the left-packing of accepted candidates.
struct CompressTable {
  uint64_t idx[256];
};
constexpr CompressTable make_compress() {
  CompressTable t{};
  for (int m = 0; m < 256; ++m) {
    uint64_t v = 0;
    int at = 0;
    for (int i = 0; i < 8; ++i)
      if (m >> i & 1) v |= uint64_t(i) << (8 * at++);
    t.idx[m] = v;
  }
  return t;
}
alignas(64) constexpr CompressTable kCompress = make_compress();

// Stores the lanes of v selected by `mask` contiguously at out; returns how
// many. Writes eight lanes: out needs room for them.
QVL_AVX2 int compress_store(int32_t* out, __m256i v, int mask) {
  const __m256i perm = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kCompress.idx[mask])));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permutevar8x32_epi32(v, perm));
  return std::popcount(static_cast<unsigned>(mask));
}

// --- uniform sampling mod q (RejNTTPoly) ---

// Slack past the squeezed bytes, so that a 32-byte load at the last 24-byte
// group stays inside the buffer.
constexpr size_t kSlack = 8;

// As rej_uniform of the portable sampler: 23-bit candidates from 3-byte
// groups, kept when below q; returns the new count. buf needs kSlack
// readable bytes past len.
__attribute__((target("avx2"))) int rej_uniform_avx2(int32_t* a, int count, const uint8_t* buf, size_t len) {
  // Lane k takes bytes 3k..3k+2 of the group: after the qword permutation
  // the upper half holds bytes 8..23, so its groups start at offset 4.
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                          4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
  const __m256i low23 = _mm256_set1_epi32((1 << 23) - 1), q = _mm256_set1_epi32(kQ);
  size_t pos = 0;
  for (; count <= kN - 8 && pos + 24 <= len; pos += 24) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + pos));
    v = _mm256_permute4x64_epi64(v, 0x94);  // qwords 0 1 1 2
    v = _mm256_and_si256(_mm256_shuffle_epi8(v, spread), low23);
    const int ok = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(q, v)));
    count += compress_store(a + count, v, ok);
  }
  for (; count < kN && pos + 3 <= len; pos += 3) {
    const int32_t t = buf[pos] | (buf[pos + 1] << 8) | ((buf[pos + 2] & 0x7f) << 16);
    if (t < kQ) a[count++] = t;
  }
  return count;
}

}  // namespace

void expand_a_avx2(Poly* a, const uint8_t rho[32], int k, int l) {
  constexpr size_t kRate = Shake128x4::rate;
  constexpr size_t kFirst = 5;  // blocks: 280 candidates, nearly always enough
  alignas(32) uint8_t buf[4][kFirst * kRate + kSlack] = {};
  Poly spare;
  const int total = k * l;
  for (int base = 0; base < total; base += 4) {
    // Past the end of A the last lanes draw a copy of the last entry into
    // a spare polynomial.
    std::array<uint8_t[34], 4> seeds;
    Poly* out[4];
    for (int j = 0; j < 4; ++j) {
      const int e = base + j < total ? base + j : total - 1;
      std::memcpy(seeds[j], rho, 32);
      seeds[j][32] = static_cast<uint8_t>(e % l);
      seeds[j][33] = static_cast<uint8_t>(e / l);
      out[j] = base + j < total ? &a[base + j] : &spare;
    }
    Shake128x4 xof;
    xof.absorb({ByteView(seeds[0], 34), ByteView(seeds[1], 34), ByteView(seeds[2], 34), ByteView(seeds[3], 34)});
    xof.squeeze_blocks({buf[0], buf[1], buf[2], buf[3]}, kFirst);
    int count[4];
    for (int j = 0; j < 4; ++j) count[j] = rej_uniform_avx2(out[j]->c, 0, buf[j], kFirst * kRate);
    while (count[0] < kN || count[1] < kN || count[2] < kN || count[3] < kN) {
      xof.squeeze_blocks({buf[0], buf[1], buf[2], buf[3]}, 1);
      for (int j = 0; j < 4; ++j)
        if (count[j] < kN) count[j] = rej_uniform_avx2(out[j]->c, count[j], buf[j], kRate);
    }
  }
}

}  // namespace qvl::crypto::mldsa::detail

#endif  // QVL_MLDSA_AVX2
