// AVX2 versions of the ML-DSA samplers: four or eight polynomials at a time
// from as many SHAKE streams side by side (ShakeLanes, whose permutation is
// itself chosen at run time: eight streams when it takes them in one pass),
// and the per-byte work of rejection and unpacking eight coefficients per
// vector step.
//
// Each stream is the one the portable sampler in mldsa/sample.cpp reads for
// the same polynomial, and the candidates are accepted in the same order, so
// both give the same coefficients. Compiled for x86-64 through function
// target attributes; called only when the processor reports AVX2.
#include "crypto/mldsa/kernels.h"

#if QVL_MLDSA_AVX2

#include <immintrin.h>

#include <array>
#include <bit>
#include <cstring>

#include "crypto/keccak_x4.h"
#include "crypto/mldsa/sample.h"
#include "util/fault.h"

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
  const __m256i perm =
      _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kCompress.idx[mask])));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permutevar8x32_epi32(v, perm));
  return std::popcount(static_cast<unsigned>(mask));
}

// --- uniform sampling mod q (RejNTTPoly) ---

// As rej_uniform of the portable sampler: 23-bit candidates from 3-byte
// groups, kept when below q; returns the new count. buf needs kRejectionSlack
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
    // All eight are below q but for about one group in 128: those are
    // stored as they are. The matrix is public, so the branch may follow
    // its values.
    if (ok == 0xff) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + count), v);
      count += 8;
    } else {
      count += compress_store(a + count, v, ok);
    }
  }
  for (; count < kN && pos + 3 <= len; pos += 3) {
    const int32_t t = buf[pos] | (buf[pos + 1] << 8) | ((buf[pos + 2] & 0x7f) << 16);
    if (t < kQ) a[count++] = t;
  }
  return count;
}

// --- bit unpacking ---

// Shuffle and shift vectors that spread a group of eight B-bit fields (B
// bytes) over eight 32-bit lanes. Wide fields (B > 16) take the group with
// its upper half moved up by 8 bytes (qwords 0 1 1 2), narrow ones with
// its first 16 bytes in both halves.
struct alignas(32) UnpackPlan {
  int8_t shuffle[32];
  int32_t shift[8];
};
template <int B>
constexpr UnpackPlan make_unpack_plan() {
  static_assert(B >= 1 && B <= 24);
  UnpackPlan u{};
  constexpr int hi_base = B > 16 ? 8 : 0;
  for (int k = 0; k < 8; ++k) {
    const int bit = k * B, first = bit / 8, base = k < 4 ? 0 : hi_base;
    u.shift[k] = bit % 8;
    for (int i = 0; i < 4; ++i) {
      const int at = first + i - base;
      const bool needed = 8 * i < bit % 8 + B;
      if (needed && (at < 0 || at >= 16)) throw "field outside its 128-bit lane";
      u.shuffle[16 * (k / 4) + 4 * (k % 4) + i] = needed ? static_cast<int8_t>(at) : -1;
    }
  }
  return u;
}
template <int B>
alignas(32) constexpr UnpackPlan kUnpackPlan = make_unpack_plan<B>();

// The eight B-bit fields of the B bytes at `in`, one per lane. Reads up to
// 32 bytes from `in` (wide fields) or 16 (narrow).
template <int B>
QVL_AVX2 __m256i unpack8(const uint8_t* in) {
  __m256i v;
  if constexpr (B > 16) {
    v = _mm256_permute4x64_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)), 0x94);
  } else {
    v = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
  }
  v = _mm256_shuffle_epi8(v, _mm256_load_si256(reinterpret_cast<const __m256i*>(kUnpackPlan<B>.shuffle)));
  v = _mm256_srlv_epi32(v, _mm256_load_si256(reinterpret_cast<const __m256i*>(kUnpackPlan<B>.shift)));
  return _mm256_and_si256(v, _mm256_set1_epi32((1 << B) - 1));
}

// p.c[i] = offset - field i. Reads 32 * B + (32 - B) bytes for wide fields.
template <int B>
__attribute__((target("avx2"))) void unpack_offset(Poly& p, const uint8_t* in, int32_t offset) {
  const __m256i o = _mm256_set1_epi32(offset);
  for (int g = 0; g < kN / 8; ++g)
    _mm256_store_si256(reinterpret_cast<__m256i*>(p.c + 8 * g), _mm256_sub_epi32(o, unpack8<B>(in + g * B)));
}

// p.c[i] = offset - (field i << shift), reading exactly 32 * B bytes: the
// groups whose vector load would reach past them are taken field by field.
template <int B>
__attribute__((target("avx2"))) void unpack_exact(Poly& p, const uint8_t* in, int32_t offset, int shift) {
  constexpr int kLoad = B > 16 ? 32 : 16;
  constexpr int kVectorGroups = (32 * B - kLoad) / B + 1;  // g * B + kLoad <= 32 * B
  const __m256i o = _mm256_set1_epi32(offset);
  const __m128i sh = _mm_cvtsi32_si128(shift);
  int g = 0;
  for (; g < kVectorGroups && g < kN / 8; ++g)
    _mm256_store_si256(reinterpret_cast<__m256i*>(p.c + 8 * g),
                       _mm256_sub_epi32(o, _mm256_sll_epi32(unpack8<B>(in + g * B), sh)));
  for (int i = 8 * g; i < kN; ++i) {
    const int bit = i * B;
    uint32_t v = 0;
    for (int b = bit / 8; b <= (bit + B - 1) / 8; ++b)
      v |= static_cast<uint32_t>(in[b]) << (8 * (b - bit / 8));
    p.c[i] = offset - static_cast<int32_t>(((v >> (bit % 8)) & ((1u << B) - 1)) << shift);
  }
}

// --- bounded sampling (RejBoundedPoly) ---

// As rej_eta of the portable sampler: nibbles, low one first, kept when
// below 15 (eta 2) or 9 (eta 4) and mapped onto [-eta, eta]. Four bytes per
// vector step: the word broadcast and shifted by 4 i puts nibble i in lane i.
__attribute__((target("avx2"))) int rej_eta_avx2(int32_t* a, int count, const uint8_t* buf, size_t len,
                                                 int eta) {
  const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
  const __m256i nib = _mm256_set1_epi32(15);
  const __m256i limit = _mm256_set1_epi32(eta == 2 ? 15 : 9), e = _mm256_set1_epi32(eta);
  size_t pos = 0;
  for (; count <= kN - 8 && pos + 4 <= len; pos += 4) {
    uint32_t word;
    std::memcpy(&word, buf + pos, 4);
    __m256i v =
        _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int32_t>(word)), shifts), nib);
    const int ok = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(limit, v)));
    if (eta == 2) {  // v mod 5 as v - ((205 v) >> 10) * 5
      const __m256i quot = _mm256_srli_epi32(_mm256_mullo_epi32(v, _mm256_set1_epi32(205)), 10);
      v = _mm256_sub_epi32(v, _mm256_mullo_epi32(quot, _mm256_set1_epi32(5)));
    }
    count += compress_store(a + count, _mm256_sub_epi32(e, v), ok);
  }
  for (; count < kN && pos < len; ++pos) {
    const int32_t lo = buf[pos] & 15, hi = buf[pos] >> 4;
    if (eta == 2) {
      if (lo < 15) a[count++] = 2 - (lo - ((205 * lo) >> 10) * 5);
      if (hi < 15 && count < kN) a[count++] = 2 - (hi - ((205 * hi) >> 10) * 5);
    } else {
      if (lo < 9) a[count++] = 4 - lo;
      if (hi < 9 && count < kN) a[count++] = 4 - hi;
    }
  }
  return count;
}

// W SHAKE256 streams over seed || nonce (two bytes, little-endian) for
// the nonces first + j, j < W; `valid` of them are used, the others draw a
// copy of the last.
template <size_t W>
struct NonceStreams {
  ShakeLanes<136, W> xof;
  NonceStreams(const uint8_t seed[64], int first, int valid) {
    alignas(8) uint8_t in[W][66];
    std::array<ByteView, W> views;
    for (size_t j = 0; j < W; ++j) {
      const int nonce = first + (static_cast<int>(j) < valid ? static_cast<int>(j) : valid - 1);
      std::memcpy(in[j], seed, 64);
      in[j][64] = static_cast<uint8_t>(nonce);
      in[j][65] = static_cast<uint8_t>(nonce >> 8);
      views[j] = ByteView(in[j], 66);
    }
    xof.absorb(views);
    wipe(in, sizeof in);
  }
  ~NonceStreams() { wipe(&xof, sizeof xof); }
};

// Runs f.template operator()<W>(first, count) over [0, total) in groups of
// eight streams while more than four remain and the eight-way permutation
// takes one pass, else of four.
template <class F>
void in_groups(int total, F f) {
  const bool eight = keccak_x8_native();
  for (int base = 0; base < total;) {
    const int left = total - base;
    if (eight && left > 4) {
      f.template operator()<8>(base, left < 8 ? left : 8);
      base += 8;
    } else {
      f.template operator()<4>(base, left < 4 ? left : 4);
      base += 4;
    }
  }
}

}  // namespace

void unpack_avx2(Poly& p, const uint8_t* in, int bits, int32_t offset, int shift) {
  switch (bits) {
    case 3: return unpack_exact<3>(p, in, offset, shift);
    case 4: return unpack_exact<4>(p, in, offset, shift);
    case 10: return unpack_exact<10>(p, in, offset, shift);
    case 13: return unpack_exact<13>(p, in, offset, shift);
    case 18: return unpack_exact<18>(p, in, offset, shift);
    case 20: return unpack_exact<20>(p, in, offset, shift);
  }
  fault("ML-DSA unpack of an unsupported field width");
}

void expand_s_avx2(Poly* out, const uint8_t rhoprime[64], int first, int count, int eta) {
  constexpr size_t kRate = 136;
  alignas(32) uint8_t buf[8][2 * kRate];
  Poly spare;
  in_groups(count, [&]<size_t W>(int base, int valid) {
    NonceStreams<W> s(rhoprime, first + base, valid);
    std::array<uint8_t*, W> rows;
    Poly* dst[W];
    for (size_t j = 0; j < W; ++j) {
      rows[j] = buf[j];
      dst[j] = static_cast<int>(j) < valid ? &out[base + j] : &spare;
    }
    s.xof.squeeze_blocks(rows, 2);
    int n[W];
    bool more = false;
    for (size_t j = 0; j < W; ++j) {
      n[j] = rej_eta_avx2(dst[j]->c, 0, buf[j], 2 * kRate, eta);
      more |= n[j] < kN;
    }
    while (more) {
      s.xof.squeeze_blocks(rows, 1);
      more = false;
      for (size_t j = 0; j < W; ++j) {
        if (n[j] < kN) n[j] = rej_eta_avx2(dst[j]->c, n[j], buf[j], kRate, eta);
        more |= n[j] < kN;
      }
    }
  });
  wipe(buf, sizeof buf);
  wipe(&spare, sizeof spare);
}

void expand_mask_avx2(Poly* y, const uint8_t rhopp[64], int kappa, int l, int gamma1_bits) {
  constexpr size_t kRate = 136;
  constexpr size_t kBlocks = 5;  // 32 * 20 bytes and the unpacker's overread
  static_assert(kBlocks * kRate >= 32 * 20 + 12 && kBlocks * kRate >= 32 * 18 + 14);
  alignas(32) uint8_t buf[8][kBlocks * kRate];
  in_groups(l, [&]<size_t W>(int base, int valid) {
    NonceStreams<W> s(rhopp, kappa + base, valid);
    std::array<uint8_t*, W> rows;
    for (size_t j = 0; j < W; ++j) rows[j] = buf[j];
    s.xof.squeeze_blocks(rows, kBlocks);
    for (int j = 0; j < valid; ++j) {
      if (gamma1_bits == 17) {
        unpack_offset<18>(y[base + j], buf[j], 1 << 17);
      } else {
        unpack_offset<20>(y[base + j], buf[j], 1 << 19);
      }
    }
  });
  wipe(buf, sizeof buf);
}

void expand_a_avx2(Poly* a, const uint8_t rho[32], int k, int l, int stride) {
  constexpr size_t kRate = 168;
  constexpr size_t kFirst = 5;  // blocks: 280 candidates, nearly always enough
  alignas(32) uint8_t buf[8][kFirst * kRate + kRejectionSlack] = {};
  Poly spare;
  const int total = k * l;
  in_groups(total, [&]<size_t W>(int base, int valid) {
    // Past the end of A the last lanes draw a copy of the last entry into
    // a spare polynomial.
    uint8_t seeds[W][34];
    std::array<ByteView, W> views;
    std::array<uint8_t*, W> rows;
    Poly* out[W];
    for (size_t j = 0; j < W; ++j) {
      const int e = base + (static_cast<int>(j) < valid ? static_cast<int>(j) : valid - 1);
      std::memcpy(seeds[j], rho, 32);
      seeds[j][32] = static_cast<uint8_t>(e % l);
      seeds[j][33] = static_cast<uint8_t>(e / l);
      views[j] = ByteView(seeds[j], 34);
      rows[j] = buf[j];
      out[j] = static_cast<int>(j) < valid ? &a[e / l * stride + e % l] : &spare;
    }
    ShakeLanes<kRate, W> xof;
    xof.absorb(views);
    xof.squeeze_blocks(rows, kFirst);
    int count[W];
    bool more = false;
    for (size_t j = 0; j < W; ++j) {
      count[j] = rej_uniform_avx2(out[j]->c, 0, buf[j], kFirst * kRate);
      more |= count[j] < kN;
    }
    while (more) {
      xof.squeeze_blocks(rows, 1);
      more = false;
      for (size_t j = 0; j < W; ++j) {
        if (count[j] < kN) count[j] = rej_uniform_avx2(out[j]->c, count[j], buf[j], kRate);
        more |= count[j] < kN;
      }
    }
  });
}

namespace {

// One lane of a four-way Keccak state, byte by byte (lanes are
// little-endian 64-bit words, lanes[i][j] word i of state j).
void lane_xor(KeccakX4& s, size_t j, size_t at, const uint8_t* p, size_t n) {
  for (; n > 0 && at % 8 != 0; --n, ++at) s.lanes[at / 8][j] ^= uint64_t{*p++} << (8 * (at % 8));
  for (; n >= 8; n -= 8, p += 8, at += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    s.lanes[at / 8][j] ^= w;
  }
  for (; n > 0; --n, ++at) s.lanes[at / 8][j] ^= uint64_t{*p++} << (8 * (at % 8));
}
void lane_read(const KeccakX4& s, size_t j, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t w = s.lanes[i / 8][j];
    std::memcpy(out + i, &w, n - i < 8 ? n - i : 8);
  }
}

// The hash lane: one job's input, a block (136 bytes) before each
// permutation.
struct HashLane {
  static constexpr size_t kRate = 136;
  const HashJob* job = nullptr;
  size_t part = 0, offset = 0;
  bool padded = false;

  void start(KeccakX4& s, size_t j, const HashJob& next) {
    for (auto& w : s.lanes) w[j] = 0;
    job = &next;
    part = offset = 0;
    padded = false;
  }
  // XORs the next block in, padded if the input ends inside it.
  void feed(KeccakX4& s, size_t j) {
    size_t pos = 0;
    while (pos < kRate && part < job->parts.size()) {
      const ByteView p = job->parts[part];
      const size_t take = std::min(kRate - pos, p.size() - offset);
      lane_xor(s, j, pos, p.data() + offset, take);
      pos += take;
      offset += take;
      if (offset == p.size()) {
        ++part;
        offset = 0;
      }
    }
    if (pos < kRate) {
      const uint8_t pad = 0x1f, end = 0x80;
      lane_xor(s, j, pos, &pad, 1);
      lane_xor(s, j, kRate - 1, &end, 1);
      padded = true;
    }
  }
};

}  // namespace

namespace {

// The four-way lane scheduler behind expand_a_hashing_x4 and
// expand_a_and_s_x4: lane 0 runs the hash jobs in order; every free lane
// takes the next matrix entry, then the next secret polynomial
// (RejBoundedPoly of rho' and nonce first_s + i), and draws it a block at
// a time until it has 256 coefficients, so that a lane whose stream ends
// early takes more work instead of idling until its group ends. Every
// stream is the one its sampler alone reads, and the rejection functions
// keep candidates in order whatever the blocks, so the polynomials are
// those of expand_a and expand_s.
struct LaneScheduler {
  static constexpr size_t kRateA = 168, kRateS = 136;
  const uint8_t* rho;
  int k, l, stride;
  Poly* a;
  std::span<const HashJob> jobs;
  Poly* secret = nullptr;
  const uint8_t* rhoprime = nullptr;
  int first_s = 0, count_s = 0, eta = 0;

  void run() {
    for (const HashJob& job : jobs)
      QVL_INVARIANT(job.out.size() <= HashLane::kRate, "ML-DSA hash job too long");
    KeccakX4 s;
    // Per lane: the polynomial it draws (none: nullptr), its count, and
    // whether it is secret.
    Poly* out[4] = {};
    int count[4] = {};
    bool bounded[4] = {};
    const int total_a = k * l, total = total_a + count_s;
    int next = 0;
    size_t job = 0;
    HashLane hash;
    if (!jobs.empty()) hash.start(s, 0, jobs[0]);
    static_assert(kRateA + kRejectionSlack <= 200);
    alignas(32) uint8_t block[4][200] = {};
    for (;;) {
      bool busy = false;
      for (size_t j = 0; j < 4; ++j) {
        if (j == 0 && job < jobs.size()) {
          hash.feed(s, 0);
          busy = true;
          continue;
        }
        if (out[j] == nullptr && next < total) {
          start(s, j, next++, out[j], bounded[j]);
          count[j] = 0;
        }
        busy |= out[j] != nullptr;
      }
      if (!busy) break;
      keccak_f1600_x4(s);
      copy_lanes(s, {block[0], block[1], block[2], block[3]}, kRateA / 8);
      for (size_t j = 0; j < 4; ++j) {
        if (j == 0 && job < jobs.size()) {
          if (!hash.padded) continue;
          lane_read(s, 0, jobs[job].out.data(), jobs[job].out.size());
          if (++job < jobs.size()) hash.start(s, 0, jobs[job]);
          continue;
        }
        if (out[j] == nullptr) continue;
        count[j] = bounded[j] ? rej_eta_avx2(out[j]->c, count[j], block[j], kRateS, eta)
                              : rej_uniform_avx2(out[j]->c, count[j], block[j], kRateA);
        if (count[j] == kN) out[j] = nullptr;
      }
    }
    if (count_s > 0) {
      wipe(&s, sizeof s);
      wipe(block, sizeof block);
    }
  }

  // Absorbs stream `e` (matrix entries first, then the secret polynomials)
  // into lane j, padded.
  void start(KeccakX4& s, size_t j, int e, Poly*& out, bool& bounded) {
    const uint8_t pad = 0x1f, end = 0x80;
    for (auto& w : s.lanes) w[j] = 0;
    bounded = e >= k * l;
    if (!bounded) {
      const uint8_t at[2] = {static_cast<uint8_t>(e % l), static_cast<uint8_t>(e / l)};
      lane_xor(s, j, 0, rho, 32);
      lane_xor(s, j, 32, at, 2);
      lane_xor(s, j, 34, &pad, 1);
      lane_xor(s, j, kRateA - 1, &end, 1);
      out = &a[e / l * stride + e % l];
      return;
    }
    const int i = e - k * l, nonce = first_s + i;
    const uint8_t at[2] = {static_cast<uint8_t>(nonce), static_cast<uint8_t>(nonce >> 8)};
    lane_xor(s, j, 0, rhoprime, 64);
    lane_xor(s, j, 64, at, 2);
    lane_xor(s, j, 66, &pad, 1);
    lane_xor(s, j, kRateS - 1, &end, 1);
    out = &secret[i];
  }
};

}  // namespace

void expand_a_hashing_x4(Poly* a, const uint8_t rho[32], int k, int l, int stride,
                         std::span<const HashJob> jobs) {
  LaneScheduler{rho, k, l, stride, a, jobs}.run();
}

void expand_a_and_s_x4(Poly* a, const uint8_t rho[32], int k, int l, Poly* s, const uint8_t rhoprime[64],
                       int count, int eta) {
  LaneScheduler t{rho, k, l, l, a, {}};
  t.secret = s;
  t.rhoprime = rhoprime;
  t.count_s = count;
  t.eta = eta;
  t.run();
}

}  // namespace qvl::crypto::mldsa::detail

#endif  // QVL_MLDSA_AVX2
