#include "crypto/slhdsa_lanes.h"

#include <atomic>
#include <cstring>

#include "crypto/slhdsa_hash.h"

#if (defined(__x86_64__) || defined(__i386__)) && !defined(__EMSCRIPTEN__)
#define QVL_SLHDSA_AVX2 1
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

// One round; the caller rotates the names instead of moving values.
#define QVL_ROUND(a, b, c, d, e, f, g, h, i)                                                   \
  do {                                                                                         \
    if ((i) >= 16)                                                                             \
      w[(i)&15] += QVL_SSIG0(w[((i)-15) & 15]) + w[((i)-7) & 15] + QVL_SSIG1(w[((i)-2) & 15]); \
    V8 t1 = h + QVL_BSIG1(e) + (g ^ (e & (f ^ g))) + k[i] + w[(i)&15];                         \
    V8 t2 = QVL_BSIG0(a) + ((a & b) | (c & (a | b)));                                          \
    d += t1;                                                                                   \
    h = t1 + t2;                                                                               \
  } while (0)

#define QVL_ROUND8(i)                          \
  QVL_ROUND(a, b, c, d, e, f, g, h, (i) + 0); \
  QVL_ROUND(h, a, b, c, d, e, f, g, (i) + 1); \
  QVL_ROUND(g, h, a, b, c, d, e, f, (i) + 2); \
  QVL_ROUND(f, g, h, a, b, c, d, e, (i) + 3); \
  QVL_ROUND(e, f, g, h, a, b, c, d, (i) + 4); \
  QVL_ROUND(d, e, f, g, h, a, b, c, (i) + 5); \
  QVL_ROUND(c, d, e, f, g, h, a, b, (i) + 6); \
  QVL_ROUND(b, c, d, e, f, g, h, a, (i) + 7)

// The kernel body, inlined into each target-specific wrapper so that the
// same source is compiled once for the baseline and once for AVX2. Vectors
// stay inside it: no vector crosses a call, so the baseline ABI never sees
// a 32-byte vector argument.
__attribute__((always_inline)) inline void compress_vector_body(uint32_t* st, const uint32_t* blk) {
  const uint32_t* k = sha256_round_constants();
  V8 w[16];
  std::memcpy(w, blk, sizeof w);
  V8 s[8];
  std::memcpy(s, st, sizeof s);
  V8 a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
  QVL_ROUND8(0);
  QVL_ROUND8(8);
  QVL_ROUND8(16);
  QVL_ROUND8(24);
  QVL_ROUND8(32);
  QVL_ROUND8(40);
  QVL_ROUND8(48);
  QVL_ROUND8(56);
  s[0] += a; s[1] += b; s[2] += c; s[3] += d;
  s[4] += e; s[5] += f; s[6] += g; s[7] += h;
  std::memcpy(st, s, sizeof s);
}

void compress_vector(uint32_t* st, const uint32_t* blk) { compress_vector_body(st, blk); }

#ifdef QVL_SLHDSA_AVX2
__attribute__((target("avx2"))) void compress_avx2(uint32_t* st, const uint32_t* blk) {
  compress_vector_body(st, blk);
}

// The same eight lanes in the same 256-bit registers, with AVX-512VL's
// rotate and three-input logic instructions: 1.6 times the AVX2 speed here.
__attribute__((target("avx2,avx512f,avx512vl"))) void compress_avx512(uint32_t* st, const uint32_t* blk) {
  compress_vector_body(st, blk);
}
#endif

void compress_scalar(LaneWords8 state, const LaneBlock block, unsigned lanes) {
  for (int l = 0; l < kLanes; ++l) {
    if (!(lanes >> l & 1)) continue;
    uint32_t st[8], w[16];
    for (int i = 0; i < 8; ++i) st[i] = state[i][l];
    for (int i = 0; i < 16; ++i) w[i] = block[i][l];
    sha256_compress_words(st, w);
    for (int i = 0; i < 8; ++i) state[i][l] = st[i];
  }
}

std::atomic<int> g_kernel{-1};

}  // namespace

// Measured: on x86-64 the baseline vector kernel (SSE2) beats the scalar one
// by half, AVX2 by five times and AVX-512VL by eight; WebAssembly without
// SIMD turns the vector code into scalar code four times slower than the
// scalar kernel.
Kernel fastest_kernel() {
#if defined(__x86_64__) || defined(__aarch64__) || defined(__wasm_simd128__)
  if (avx512_available()) return Kernel::kAvx512;
  return avx2_available() ? Kernel::kAvx2 : Kernel::kVector;
#else
  return Kernel::kScalar;
#endif
}

bool avx2_available() {
#ifdef QVL_SLHDSA_AVX2
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

bool avx512_available() {
#ifdef QVL_SLHDSA_AVX2
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
#else
  return false;
#endif
}

Kernel active_kernel() {
  int k = g_kernel.load(std::memory_order_relaxed);
  if (k < 0) {
    k = static_cast<int>(fastest_kernel());
    g_kernel.store(k, std::memory_order_relaxed);
  }
  return static_cast<Kernel>(k);
}

bool use_kernel(Kernel k) {
  if (k == Kernel::kAvx2 && !avx2_available()) return false;
  if (k == Kernel::kAvx512 && !avx512_available()) return false;
  g_kernel.store(static_cast<int>(k), std::memory_order_relaxed);
  return true;
}

void compress_x8(LaneWords8 state, const LaneBlock block, unsigned lanes) {
  switch (active_kernel()) {
    case Kernel::kScalar:
      compress_scalar(state, block, lanes);
      return;
    case Kernel::kVector:
      compress_vector(&state[0][0], &block[0][0]);
      return;
    case Kernel::kAvx2:
#ifdef QVL_SLHDSA_AVX2
      compress_avx2(&state[0][0], &block[0][0]);
      return;
#else
      break;
#endif
    case Kernel::kAvx512:
#ifdef QVL_SLHDSA_AVX2
      compress_avx512(&state[0][0], &block[0][0]);
      return;
#else
      break;
#endif
  }
  compress_vector(&state[0][0], &block[0][0]);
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
