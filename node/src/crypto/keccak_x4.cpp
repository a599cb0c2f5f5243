/*
 * Permutes two, four or eight Keccak states in step and builds SHAKE sponges and SHA3-256 hashing
 * on that. The rounds are written once, in keccak_x4_rounds.inc, and included by each vector
 * kernel after it has defined the QVL_X4_ macros that say how to load, store, xor and rotate on
 * its registers. permute() picks a kernel from a cpu::Kernel value, and the sponges and hashes
 * call down to it. A sponge absorbs, is padded by its first squeeze, and from then on only
 * squeezes.
 */
#include "crypto/keccak_x4.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "crypto/keccak.h"
#include "util/cpu.h"
#include "util/fault.h"

#if defined(__x86_64__) && !defined(__EMSCRIPTEN__)
#define QVL_KECCAK_X4_SIMD 1
#include <immintrin.h>
#endif

namespace qvl::crypto {
namespace {

// Without processor-specific code, two states share one 128-bit vector of
// the compiler's generic vector type where the target has such registers
// (x86-64's baseline SSE2, Arm's NEON, WebAssembly built with SIMD): the
// rounds then cost about two thirds of two scalar permutations. Elsewhere
// each state takes the scalar permutation.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__aarch64__) || defined(__wasm_simd128__))
#define QVL_KECCAK_PAIRS 1
#endif

#ifdef QVL_KECCAK_PAIRS
// Works on states `first` and `first + 1`. The macros are plain operators on the generic vector,
// and memcpy does the loads and stores so that they make no demands on alignment or aliasing.
template <size_t W>
void permute_two(KeccakLanes<W>& s, size_t first) {
  typedef uint64_t V __attribute__((vector_size(16)));
  const auto load = [&](int i) {
    V v;
    std::memcpy(&v, &s.lanes[i][first], sizeof v);
    return v;
  };
#define QVL_X4_LOAD(i) load(i)
#define QVL_X4_STORE(i, v) std::memcpy(&s.lanes[i][first], &(v), sizeof(V))
#define QVL_X4_RC(i) (V{kKeccakRoundConstants[i], kKeccakRoundConstants[i]})
#define QVL_X4_XOR(a, b) ((a) ^ (b))
#define QVL_X4_XOR5(a, b, c, d, e) ((a) ^ (b) ^ (c) ^ (d) ^ (e))
#define QVL_X4_ROL(x, n) (((x) << (n)) | ((x) >> (64 - (n))))
#define QVL_X4_CHI(a, b, c) ((a) ^ (~(b) & (c)))
#include "crypto/keccak_x4_rounds.inc"
#undef QVL_X4_LOAD
#undef QVL_X4_STORE
#undef QVL_X4_RC
#undef QVL_X4_XOR
}
#endif

template <size_t W>
void permute_portable(KeccakLanes<W>& s) {
#ifdef QVL_KECCAK_PAIRS
  // W must be even here, or the last pass would reach past the row. Eight states take four passes,
  // at j = 0, 2, 4 and 6.
  for (size_t j = 0; j < W; j += 2) permute_two(s, j);
#else
  for (size_t j = 0; j < W; ++j) {
    uint64_t t[25];
    for (int i = 0; i < 25; ++i) t[i] = s.lanes[i][j];
    keccak_f1600(t);
    for (int i = 0; i < 25; ++i) s.lanes[i][j] = t[i];
  }
#endif
}

#ifdef QVL_KECCAK_X4_SIMD

// The 256-bit kernels permute the four states from state `first` on, so
// that eight states run as two groups of four where there is no 512-bit one.
using V = __m256i;
// These loads and stores need 32-byte alignment. KeccakLanes aligns every row to 8 * W bytes, so
// `first` may be 0 for four states, and 0 or 4 for eight, where lanes[i][4] lies 32 bytes into a
// 64-byte row.
#define QVL_X4_LOAD(i) _mm256_load_si256(reinterpret_cast<const __m256i*>(&s.lanes[i][first]))
#define QVL_X4_STORE(i, v) _mm256_store_si256(reinterpret_cast<__m256i*>(&s.lanes[i][first]), v)
#define QVL_X4_RC(i) _mm256_set1_epi64x(static_cast<long long>(kKeccakRoundConstants[i]))
#define QVL_X4_XOR(a, b) _mm256_xor_si256(a, b)

// AVX2 has no rotate: two shifts and an or, except by a whole byte (8 and
// 56), which one byte shuffle does.
template <int n>
__attribute__((target("avx2"), always_inline)) inline __m256i rol_avx2(__m256i x) {
  if constexpr (n == 8) {
    // Entry k names the source of result byte k. Rotating left by 8 brings the top byte, 7, down
    // to byte 0 and moves the others up by one. The shuffle works within each 128-bit half, hence
    // the repeated pattern.
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14,  //
                                                   7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14));
  } else if constexpr (n == 56) {
    // Left by 56 is right by 8: byte 1 moves to byte 0, and byte 0 wraps round to byte 7.
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8,  //
                                                   1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8));
  } else {
    return _mm256_or_si256(_mm256_slli_epi64(x, n), _mm256_srli_epi64(x, 64 - n));
  }
}

template <size_t W>
__attribute__((target("avx2"))) void permute_avx2(KeccakLanes<W>& s, size_t first) {
#define QVL_X4_XOR5(a, b, c, d, e) QVL_X4_XOR(QVL_X4_XOR(QVL_X4_XOR(QVL_X4_XOR(a, b), c), d), e)
#define QVL_X4_ROL(x, n) rol_avx2<n>(x)
#define QVL_X4_CHI(a, b, c) QVL_X4_XOR(a, _mm256_andnot_si256(b, c))
#include "crypto/keccak_x4_rounds.inc"
}

// AVX-512VL on 256-bit vectors: a native rotate, and three-input logic for
// the column parities and chi.
template <size_t W>
__attribute__((target("avx2,avx512f,avx512vl"))) void permute_avx512vl(KeccakLanes<W>& s, size_t first) {
// The immediate is a truth table indexed by 4a + 2b + c. 0x96 sets entries 1, 2, 4 and 7, those
// with an odd number of ones, which is a three-way xor. 0xd2, used for chi, sets 1, 4, 6 and 7,
// which is a ^ (~b & c).
#define QVL_X4_XOR5(a, b, c, d, e) \
  _mm256_ternarylogic_epi64(_mm256_ternarylogic_epi64(a, b, c, 0x96), d, e, 0x96)
#define QVL_X4_ROL(x, n) _mm256_rol_epi64(x, n)
#define QVL_X4_CHI(a, b, c) _mm256_ternarylogic_epi64(a, b, c, 0xd2)
#include "crypto/keccak_x4_rounds.inc"
}

#undef QVL_X4_LOAD
#undef QVL_X4_STORE
#undef QVL_X4_RC
#undef QVL_X4_XOR

// Eight states on 512-bit vectors, the same rounds.
__attribute__((target("avx512f"))) void permute_x8_avx512(KeccakX8& s) {
  using V = __m512i;
// One aligned load takes a whole row, lane i of all eight states; it relies on the 64-byte
// alignment of KeccakX8.
#define QVL_X4_LOAD(i) _mm512_load_si512(s.lanes[i])
#define QVL_X4_STORE(i, v) _mm512_store_si512(s.lanes[i], v)
#define QVL_X4_RC(i) _mm512_set1_epi64(static_cast<long long>(kKeccakRoundConstants[i]))
#define QVL_X4_XOR(a, b) _mm512_xor_si512(a, b)
#define QVL_X4_XOR5(a, b, c, d, e) \
  _mm512_ternarylogic_epi64(_mm512_ternarylogic_epi64(a, b, c, 0x96), d, e, 0x96)
// The zero-masked rotate: GCC 12's plain one reads an undefined vector
// that -Wuninitialized reports.
#define QVL_X4_ROL(x, n) _mm512_maskz_rol_epi64(static_cast<__mmask8>(0xff), x, n)
#define QVL_X4_CHI(a, b, c) _mm512_ternarylogic_epi64(a, b, c, 0xd2)
#include "crypto/keccak_x4_rounds.inc"
#undef QVL_X4_LOAD
#undef QVL_X4_STORE
#undef QVL_X4_RC
#undef QVL_X4_XOR
}

// The first `words` lanes of the four states, state j's to out[j]: groups
// of four words transposed in registers, the rest one by one.
__attribute__((target("avx2"))) void copy_lanes_avx2(const KeccakX4& s, const std::array<uint8_t*, 4>& out,
                                                     size_t words) {
  size_t i = 0;
  // A group is taken only when it fits whole, so no output gets more than 8 * words bytes. For 17
  // words this loop does lanes 0 to 15 in four turns and leaves lane 16 to the loop below.
  for (; i + 4 <= words; i += 4) {
    const __m256i* row = reinterpret_cast<const __m256i*>(s.lanes[i]);
    const __m256i r0 = _mm256_load_si256(row), r1 = _mm256_load_si256(row + 1);
    const __m256i r2 = _mm256_load_si256(row + 2), r3 = _mm256_load_si256(row + 3);
    // unpacklo pairs up states 0 and 2 of two rows, unpackhi states 1 and 3. Permute 0x20 then
    // joins the low halves and 0x31 the high ones, so out[0] gets word 0 of r0, r1, r2, r3 and
    // out[2] gets word 2 of each.
    const __m256i t0 = _mm256_unpacklo_epi64(r0, r1), t1 = _mm256_unpackhi_epi64(r0, r1);
    const __m256i t2 = _mm256_unpacklo_epi64(r2, r3), t3 = _mm256_unpackhi_epi64(r2, r3);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[0] + 8 * i), _mm256_permute2x128_si256(t0, t2, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[1] + 8 * i), _mm256_permute2x128_si256(t1, t3, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[2] + 8 * i), _mm256_permute2x128_si256(t0, t2, 0x31));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[3] + 8 * i), _mm256_permute2x128_si256(t1, t3, 0x31));
  }
  for (; i < words; ++i)
    for (size_t j = 0; j < 4; ++j) std::memcpy(out[j] + 8 * i, &s.lanes[i][j], 8);
}

#endif  // QVL_KECCAK_X4_SIMD

// A kernel value without a case in this build leaves the switch and takes the portable code, which
// gives the same lanes, only more slowly.
void permute(cpu::Kernel k, KeccakX4& s) {
  switch (k) {
    case cpu::Kernel::kPortable: return permute_portable(s);
#ifdef QVL_KECCAK_X4_SIMD
    case cpu::Kernel::kAvx2: return permute_avx2(s, 0);
    case cpu::Kernel::kAvx512: return permute_avx512vl(s, 0);
#else
    default: break;
#endif
  }
  permute_portable(s);
}

void permute(cpu::Kernel, KeccakX2& s) { permute_portable(s); }

void permute(cpu::Kernel k, KeccakX8& s) {
  switch (k) {
    case cpu::Kernel::kPortable: return permute_portable(s);
#ifdef QVL_KECCAK_X4_SIMD
    case cpu::Kernel::kAvx2: permute_avx2(s, 0); return permute_avx2(s, 4);
    case cpu::Kernel::kAvx512: return permute_x8_avx512(s);
#else
    default: break;
#endif
  }
  permute_portable(s);
}

// Byte k of state j: byte k % 8 of lane k / 8 (lanes are little-endian).
template <size_t W>
inline uint8_t* byte_at(KeccakLanes<W>& s, size_t j, size_t k) {
  return reinterpret_cast<uint8_t*>(&s.lanes[k / 8][j]) + k % 8;
}
template <size_t W>
inline uint8_t byte_of(const KeccakLanes<W>& s, size_t j, size_t k) {
  return reinterpret_cast<const uint8_t*>(&s.lanes[k / 8][j])[k % 8];
}

// XORs n bytes into state j from byte offset `at`: single bytes up to a lane boundary, then whole
// lanes, then the tail. With at = 5 and n = 20 that is 3 bytes, 2 lanes and 1 byte. Nothing here
// checks the range, so the caller keeps at + n within the rate.
template <size_t W>
void xor_in(KeccakLanes<W>& s, size_t j, size_t at, const uint8_t* p, size_t n) {
  while (n > 0 && at % 8 != 0) {
    *byte_at(s, j, at++) ^= *p++;
    --n;
  }
  for (; n >= 8; n -= 8, p += 8, at += 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    s.lanes[at / 8][j] ^= v;
  }
  for (; n > 0; --n) *byte_at(s, j, at++) ^= *p++;
}

// The reverse of xor_in, with the same split into head, whole lanes and tail; the state is only
// read.
template <size_t W>
void copy_out(const KeccakLanes<W>& s, size_t j, size_t at, uint8_t* p, size_t n) {
  for (; n > 0 && at % 8 != 0; --n) *p++ = byte_of(s, j, at++);
  for (; n >= 8; n -= 8, p += 8, at += 8) std::memcpy(p, &s.lanes[at / 8][j], 8);
  for (; n > 0; --n) *p++ = byte_of(s, j, at++);
}

}  // namespace

static_assert(std::endian::native == std::endian::little, "lanes are little-endian in memory");

// The process's kernel (cpu.h: chosen once, at first use).
void keccak_f1600_x2(KeccakX2& s) { permute_portable(s); }
void keccak_f1600_x4(KeccakX4& s) { permute(cpu::kernel(), s); }
void keccak_f1600_x8(KeccakX8& s) { permute(cpu::kernel(), s); }

void keccak_f1600_x4(cpu::Kernel k, KeccakX4& s) {
  // Checked before dispatch, because an instruction the processor lacks would end the process with
  // a trap.
  QVL_INVARIANT(cpu::can_run(k), "Keccak x4 kernel not available on this processor");
  permute(k, s);
}

void keccak_f1600_x8(cpu::Kernel k, KeccakX8& s) {
  QVL_INVARIANT(cpu::can_run(k), "Keccak x8 kernel not available on this processor");
  permute(k, s);
}

void copy_lanes(const KeccakX4& s, const std::array<uint8_t*, 4>& out, size_t words) {
  QVL_INVARIANT(words <= 25, "Keccak x4 copy of more than 25 lanes");
#ifdef QVL_KECCAK_X4_SIMD
  // Both vector kernels share this copy, so each of them has to imply AVX2.
  if (cpu::kernel() != cpu::Kernel::kPortable) return copy_lanes_avx2(s, out, words);
#endif
  for (size_t i = 0; i < words; ++i)
    for (size_t j = 0; j < 4; ++j) std::memcpy(out[j] + 8 * i, &s.lanes[i][j], 8);
}

namespace {
std::atomic<bool> draw_eight_forced{false};
}  // namespace

bool keccak_x8_native() {
#ifdef QVL_KECCAK_X4_SIMD
  const cpu::Kernel k = cpu::kernel();
  // The test flag counts only beside a vector kernel; the portable one keeps answering false.
  // Relaxed order is enough because the flag publishes no other data.
  return k == cpu::Kernel::kAvx512 ||
         (k != cpu::Kernel::kPortable && draw_eight_forced.load(std::memory_order_relaxed));
#else
  return false;
#endif
}

bool draw_eight_for_testing(bool on) { return draw_eight_forced.exchange(on); }

namespace {

constexpr size_t kSha3Rate = 136;

inline uint64_t load_lane(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Block b of a message as SHA3-256 absorbs it (the last one padded), into
// `block`; the message has len / kSha3Rate full blocks and then its last.
void sha3_block(ByteView m, size_t b, uint8_t (&block)[kSha3Rate]) {
  // A message that fills its blocks exactly still gets one more, holding padding alone: 136 bytes
  // give full = 1, and block 1 has rest = 0.
  const size_t full = m.size() / kSha3Rate;
  if (b < full) {
    std::memcpy(block, m.data() + b * kSha3Rate, kSha3Rate);
    return;
  }
  std::memset(block, 0, kSha3Rate);
  const size_t rest = m.size() - full * kSha3Rate;
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (rest > 0) std::memcpy(block, m.data() + full * kSha3Rate, rest);
  // The two padding bytes are XORed, not assigned, because they can meet: with rest = 135 both
  // land on byte 135, which becomes 0x86.
  block[rest] ^= 0x06;
  block[kSha3Rate - 1] ^= 0x80;
}

}  // namespace

// Absorbs side by side as many blocks as the shortest message has, then finishes each state alone.
// Lengths 0, 136, 300 and 500 make 1, 2, 3 and 4 blocks: one shared permutation, then 0, 1, 2 and
// 3 scalar ones. Each digest is written before the later messages are finished, so an output must
// not overlap a later input.
void sha3_256_x4(const std::array<ByteView, 4>& in, const std::array<Hash*, 4>& out) {
  size_t blocks[4];
  size_t together = SIZE_MAX;
  for (int j = 0; j < 4; ++j) {
    blocks[j] = in[j].size() / kSha3Rate + 1;
    together = std::min(together, blocks[j]);
  }
  KeccakX4 s;
  uint8_t block[kSha3Rate];
  for (size_t b = 0; b < together; ++b) {
    for (int j = 0; j < 4; ++j) {
      sha3_block(in[j], b, block);
      for (size_t i = 0; i < kSha3Rate / 8; ++i) s.lanes[i][j] ^= load_lane(block + 8 * i);
    }
    keccak_f1600_x4(s);
  }
  for (int j = 0; j < 4; ++j) {
    uint64_t st[25];
    // Gathers state j out of its column, since the scalar permutation wants 25 adjacent lanes.
    for (int i = 0; i < 25; ++i) st[i] = s.lanes[i][j];
    for (size_t b = together; b < blocks[j]; ++b) {
      sha3_block(in[j], b, block);
      for (size_t i = 0; i < kSha3Rate / 8; ++i) st[i] ^= load_lane(block + 8 * i);
      keccak_f1600(st);
    }
    std::memcpy(out[j]->data(), st, out[j]->size());
  }
}

void sha3_256_all(std::span<const ByteView> in, std::span<Hash> out) {
  if (in.size() != out.size()) fault("sha3_256_all needs one output per input");
  // Takes the digests of the filler lanes, which are thrown away. Six messages run as a group of
  // four, then a group of two whose other two lanes write here.
  Hash spare;
  for (size_t at = 0; at < in.size(); at += 4) {
    const size_t n = std::min<size_t>(4, in.size() - at);
    if (n == 1) {
      out[at] = sha3_256(in[at]);
      continue;
    }
    std::array<ByteView, 4> group{};
    std::array<Hash*, 4> dest{&spare, &spare, &spare, &spare};
    for (size_t k = 0; k < n; ++k) {
      group[k] = in[at + k];
      dest[k] = &out[at + k];
    }
    // The lanes left over take the first message again: the same number of
    // blocks, so they ride along without a permutation of their own.
    for (size_t k = n; k < 4; ++k) group[k] = in[at];
    sha3_256_x4(group, dest);
  }
}

// Feeds every stream up to the end of the current block and permutes as soon as it is full. With
// rate 168, 400 bytes go in as 168, 168 and 64, leaving pos_ at 64. Permuting at once keeps pos_
// below kRate between calls, which pad() depends on to have a free byte in the block.
template <size_t kRate, size_t kWays>
void ShakeLanes<kRate, kWays>::absorb(const std::array<ByteView, kWays>& in) {
  QVL_INVARIANT(!squeezing_, "Keccak x4 sponge absorbs after squeezing began");
  const size_t len = in[0].size();
  for (const ByteView& v : in) QVL_INVARIANT(v.size() == len, "Keccak x4 inputs differ in length");
  size_t done = 0;
  while (done < len) {
    const size_t take = std::min(len - done, kRate - pos_);
    for (size_t j = 0; j < kWays; ++j) xor_in(s_, j, pos_, in[j].data() + done, take);
    pos_ += take;
    done += take;
    if (pos_ == kRate) {
      permute(cpu::kernel(), s_);
      pos_ = 0;
    }
  }
}

// If pos_ is kRate - 1, both padding bytes fall on the same byte and combine to 0x9f. The
// permutation here makes the first output block, so pos_ = 0 now means a block not yet read.
template <size_t kRate, size_t kWays>
void ShakeLanes<kRate, kWays>::pad() {
  for (size_t j = 0; j < kWays; ++j) {
    *byte_at(s_, j, pos_) ^= 0x1f;
    *byte_at(s_, j, kRate - 1) ^= 0x80;
  }
  permute(cpu::kernel(), s_);
  pos_ = 0;
  squeezing_ = true;
}

// Permutes only when another byte is wanted, so a fully read block leaves pos_ at kRate until the
// next call. A zero-length squeeze still pads and ends absorbing.
template <size_t kRate, size_t kWays>
void ShakeLanes<kRate, kWays>::squeeze(const std::array<std::span<uint8_t>, kWays>& out) {
  const size_t len = out[0].size();
  for (const auto& o : out) QVL_INVARIANT(o.size() == len, "Keccak x4 outputs differ in length");
  if (!squeezing_) pad();
  size_t done = 0;
  while (done < len) {
    if (pos_ == kRate) {
      permute(cpu::kernel(), s_);
      pos_ = 0;
    }
    const size_t take = std::min(len - done, kRate - pos_);
    for (size_t j = 0; j < kWays; ++j) copy_out(s_, j, pos_, out[j].data() + done, take);
    pos_ += take;
    done += take;
  }
}

template <size_t kRate, size_t kWays>
void ShakeLanes<kRate, kWays>::squeeze_blocks(const std::array<uint8_t*, kWays>& out, size_t blocks) {
  if (!squeezing_) pad();
  // Tested after pad(), because before it pos_ counts absorbed bytes and may be anything below the
  // rate.
  QVL_INVARIANT(pos_ == 0 || pos_ == kRate, "Keccak x4 block squeeze off a block boundary");
  for (size_t b = 0; b < blocks; ++b) {
    // pos_ is 0 only while the first block after padding is unread; that block is already
    // permuted, and permuting again would skip it.
    if (pos_ == kRate) permute(cpu::kernel(), s_);
    if constexpr (kWays == 4) {
      copy_lanes(s_, {out[0] + b * kRate, out[1] + b * kRate, out[2] + b * kRate, out[3] + b * kRate},
                 kRate / 8);
      pos_ = kRate;
      continue;
    }
    // Both rates are whole numbers of lanes, 21 for 168 bytes and 17 for 136, so no partial lane
    // is left over.
    for (size_t i = 0; i < kRate / 8; ++i)
      for (size_t j = 0; j < kWays; ++j) std::memcpy(out[j] + b * kRate + 8 * i, &s_.lanes[i][j], 8);
    pos_ = kRate;
  }
}

// The member templates are defined only in this file, so another rate or width needs a line here
// as well as its extern declaration in the header.
template class ShakeLanes<168, 2>;
template class ShakeLanes<136, 2>;
template class ShakeLanes<168, 4>;
template class ShakeLanes<136, 4>;
template class ShakeLanes<168, 8>;
template class ShakeLanes<136, 8>;

}  // namespace qvl::crypto
