#include "crypto/slhdsa/lanes.h"

#include <cstring>

#include "crypto/sha256.h"
#include "crypto/slhdsa/hash.h"
#include "util/cpu.h"
#include "util/fault.h"

#if (defined(__x86_64__) || defined(__i386__)) && !defined(__EMSCRIPTEN__)
#define QVL_SLHDSA_X86 1
#endif

namespace qvl::crypto::slhdsa {
namespace {

// Eight 32-bit lanes. GCC and Clang lower the operations to the target's
// vectors (two SSE2 registers on baseline x86-64, one AVX2 register inside
// the target("avx2") function below, NEON pairs, or scalar code).
typedef uint32_t V8 __attribute__((vector_size(32)));

#define QVL_ROR(x, n) (((x) >> (n)) | ((x) << (32 - (n))))
#define QVL_BSIG0(a) (QVL_ROR(a, 2) ^ QVL_ROR(a, 13) ^ QVL_ROR(a, 22))
#define QVL_BSIG1(e) (QVL_ROR(e, 6) ^ QVL_ROR(e, 11) ^ QVL_ROR(e, 25))
#define QVL_SSIG0(x) (QVL_ROR(x, 7) ^ QVL_ROR(x, 18) ^ ((x) >> 3))
#define QVL_SSIG1(x) (QVL_ROR(x, 17) ^ QVL_ROR(x, 19) ^ ((x) >> 10))

// One round; the caller rotates the names instead of moving values. Only
// rounds kFrom .. kTo-1 are run (first rounds and resumed compressions).
#define QVL_ROUND(a, b, c, d, e, f, g, h, i)                                                                \
  do {                                                                                                      \
    if ((i) < kFrom || (i) >= kTo) break;                                                                   \
    if ((i) >= 16) w[(i)&15] += QVL_SSIG0(w[((i)-15) & 15]) + w[((i)-7) & 15] + QVL_SSIG1(w[((i)-2) & 15]); \
    V8 t1 = h + QVL_BSIG1(e) + (g ^ (e & (f ^ g))) + k[i] + w[(i)&15];                                      \
    V8 t2 = QVL_BSIG0(a) + ((a & b) | (c & (a | b)));                                                       \
    d += t1;                                                                                                \
    h = t1 + t2;                                                                                            \
  } while (0)

#define QVL_ROUND8(i)                         \
  QVL_ROUND(a, b, c, d, e, f, g, h, (i) + 0); \
  QVL_ROUND(h, a, b, c, d, e, f, g, (i) + 1); \
  QVL_ROUND(g, h, a, b, c, d, e, f, (i) + 2); \
  QVL_ROUND(f, g, h, a, b, c, d, e, (i) + 3); \
  QVL_ROUND(e, f, g, h, a, b, c, d, (i) + 4); \
  QVL_ROUND(d, e, f, g, h, a, b, c, (i) + 5); \
  QVL_ROUND(c, d, e, f, g, h, a, b, (i) + 6); \
  QVL_ROUND(b, c, d, e, f, g, h, a, (i) + 7)

// The kernel body, inlined into each target-specific wrapper so that the
// same source is compiled once for the baseline and once per extension.
// Vectors stay inside it: no vector crosses a call, so the baseline ABI
// never sees a 32-byte vector argument.
//
// Runs rounds kFrom .. kTo-1 from the working variables `mid` (the chaining
// words themselves when kFrom is 0). A full run (kTo = 64) adds the result
// into `st`; a partial one stores the working variables there.
template <int kFrom, int kTo>
__attribute__((always_inline)) inline void compress_vector_body(uint32_t* st, const uint32_t* mid,
                                                                const uint32_t* blk) {
  const uint32_t* k = kSha256K;
  V8 w[16];
  std::memcpy(w, blk, sizeof w);
  V8 m[8];
  std::memcpy(m, mid, sizeof m);
  // Before round r, the variable at position p (a = 0 .. h = 7) holds
  // working variable (p + r) mod 8.
  V8 a = m[(0 + kFrom) % 8], b = m[(1 + kFrom) % 8], c = m[(2 + kFrom) % 8], d = m[(3 + kFrom) % 8];
  V8 e = m[(4 + kFrom) % 8], f = m[(5 + kFrom) % 8], g = m[(6 + kFrom) % 8], h = m[(7 + kFrom) % 8];
  QVL_ROUND8(0);
  QVL_ROUND8(8);
  QVL_ROUND8(16);
  QVL_ROUND8(24);
  QVL_ROUND8(32);
  QVL_ROUND8(40);
  QVL_ROUND8(48);
  QVL_ROUND8(56);
  V8 s[8];
  if constexpr (kTo == 64) {
    std::memcpy(s, st, sizeof s);
    s[0] += a;
    s[1] += b;
    s[2] += c;
    s[3] += d;
    s[4] += e;
    s[5] += f;
    s[6] += g;
    s[7] += h;
  } else {
    s[(0 + kTo) % 8] = a;
    s[(1 + kTo) % 8] = b;
    s[(2 + kTo) % 8] = c;
    s[(3 + kTo) % 8] = d;
    s[(4 + kTo) % 8] = e;
    s[(5 + kTo) % 8] = f;
    s[(6 + kTo) % 8] = g;
    s[(7 + kTo) % 8] = h;
  }
  std::memcpy(st, s, sizeof s);
}

template <int kFrom, int kTo>
void compress_vector(uint32_t* st, const uint32_t* mid, const uint32_t* blk) {
  compress_vector_body<kFrom, kTo>(st, mid, blk);
}

#ifdef QVL_SLHDSA_X86
template <int kFrom, int kTo>
__attribute__((target("avx2"))) void compress_avx2(uint32_t* st, const uint32_t* mid, const uint32_t* blk) {
  compress_vector_body<kFrom, kTo>(st, mid, blk);
}

// The same eight lanes in the same 256-bit registers, with AVX-512VL's
// rotate and three-input logic instructions: 1.6 times the AVX2 speed here.
template <int kFrom, int kTo>
__attribute__((target("avx2,avx512f,avx512vl"))) void compress_avx512(uint32_t* st, const uint32_t* mid,
                                                                      const uint32_t* blk) {
  compress_vector_body<kFrom, kTo>(st, mid, blk);
}
#endif

// The same per selected lane with the scalar compression.
template <int kFrom, int kTo>
void compress_scalar(LaneWords8 state, const LaneWords8 mid, const LaneBlock block, unsigned lanes) {
  for (int l = 0; l < kLanes; ++l) {
    if (!(lanes >> l & 1)) continue;
    uint32_t v[8], w[16];
    for (int i = 0; i < 8; ++i) v[i] = mid[i][l];
    for (int i = 0; i < 16; ++i) w[i] = block[i][l];
    sha256_rounds<kFrom, kTo>(v, w);
    for (int i = 0; i < 8; ++i) state[i][l] = kTo == 64 ? state[i][l] + v[i] : v[i];
  }
}

template <int kFrom, int kTo>
void dispatch(LaneKernel k, LaneWords8 state, const LaneWords8 mid, const LaneBlock block, unsigned lanes) {
  switch (k) {
    case LaneKernel::kScalar: compress_scalar<kFrom, kTo>(state, mid, block, lanes); return;
    case LaneKernel::kVector: break;
    case LaneKernel::kAvx2:
#ifdef QVL_SLHDSA_X86
      compress_avx2<kFrom, kTo>(&state[0][0], &mid[0][0], &block[0][0]);
      return;
#else
      break;
#endif
    case LaneKernel::kAvx512:
#ifdef QVL_SLHDSA_X86
      compress_avx512<kFrom, kTo>(&state[0][0], &mid[0][0], &block[0][0]);
      return;
#else
      break;
#endif
  }
  compress_vector<kFrom, kTo>(&state[0][0], &mid[0][0], &block[0][0]);
}

// Measured: on x86-64 the baseline vector kernel (SSE2) beats the scalar one
// by half, AVX2 by five times and AVX-512VL by eight; WebAssembly without
// SIMD turns the vector code into scalar code four times slower than the
// scalar kernel.
LaneKernel choose() {
  switch (cpu::kernel()) {
    case cpu::Kernel::kAvx512: return LaneKernel::kAvx512;
    case cpu::Kernel::kAvx2: return LaneKernel::kAvx2;
    case cpu::Kernel::kPortable: break;
  }
#if defined(__x86_64__) || defined(__aarch64__) || defined(__wasm_simd128__)
  return LaneKernel::kVector;
#else
  return LaneKernel::kScalar;
#endif
}

void check(LaneKernel k) { QVL_INVARIANT(can_run(k), "SLH-DSA lane kernel not available on this processor"); }

}  // namespace

LaneKernel lane_kernel() {
  static const LaneKernel k = choose();
  return k;
}

bool can_run(LaneKernel k) {
  switch (k) {
    case LaneKernel::kScalar:
    case LaneKernel::kVector: return true;
#ifdef QVL_SLHDSA_X86
    case LaneKernel::kAvx2: return cpu::can_run(cpu::Kernel::kAvx2);
    case LaneKernel::kAvx512: return cpu::can_run(cpu::Kernel::kAvx512);
#else
    default: break;
#endif
  }
  return false;
}

void compress_x8(LaneWords8 state, const LaneBlock block, unsigned lanes) {
  // Without skipped rounds the working variables start as the state itself;
  // every kernel reads `mid` before it writes `state`.
  dispatch<0, 64>(lane_kernel(), state, state, block, lanes);
}

void first_rounds_x8(LaneWords8 mid, const LaneWords8 state, const LaneBlock block) {
  dispatch<0, kResumeRound>(lane_kernel(), mid, state, block, 0xff);
}

void compress_x8_resumed(LaneWords8 state, const LaneWords8 mid, const LaneBlock block, unsigned lanes) {
  dispatch<kResumeRound, 64>(lane_kernel(), state, mid, block, lanes);
}

void compress_x8(LaneKernel k, LaneWords8 state, const LaneBlock block, unsigned lanes) {
  check(k);
  dispatch<0, 64>(k, state, state, block, lanes);
}

void first_rounds_x8(LaneKernel k, LaneWords8 mid, const LaneWords8 state, const LaneBlock block) {
  check(k);
  dispatch<0, kResumeRound>(k, mid, state, block, 0xff);
}

void compress_x8_resumed(LaneKernel k, LaneWords8 state, const LaneWords8 mid, const LaneBlock block,
                         unsigned lanes) {
  check(k);
  dispatch<kResumeRound, 64>(k, state, mid, block, lanes);
}

void broadcast_state(LaneWords8 state, const uint32_t words[8]) {
  for (int i = 0; i < 8; ++i)
    for (int l = 0; l < kLanes; ++l) state[i][l] = words[i];
}

void load_blocks(LaneBlock block, const uint8_t* const blocks[kLanes]) {
  for (int l = 0; l < kLanes; ++l)
    for (int i = 0; i < 16; ++i) block[i][l] = load_be32(blocks[l] + 4 * i);
}

void store_n(const LaneWords8 state, uint8_t* const out[kLanes]) {
  for (int l = 0; l < kLanes; ++l)
    for (int i = 0; i < 4; ++i) store_be32(out[l] + 4 * i, state[i][l]);
}

}  // namespace qvl::crypto::slhdsa
