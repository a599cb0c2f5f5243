/*
 * Computes SHA-256 and builds HMAC and MGF1 on top of it. Sha256::update gathers input into
 * 64-byte blocks and passes them to sha256_compress, which runs either the portable rounds or the
 * SHA-instruction kernel, picked once per process from the processor's features. finish adds the
 * padding and the length, then writes the digest in big-endian order. Between calls an object
 * holds the chaining words, fewer than 64 pending bytes and the total length, so copying it forks
 * the hash.
 */
#include "crypto/sha256.h"

#include <algorithm>
#include <cstring>

#include "util/cpu.h"
#include "util/endian.h"
#include "util/fault.h"

#if defined(__x86_64__) && !defined(__EMSCRIPTEN__)
#define QVL_SHA256_SHANI 1
#include <immintrin.h>
#endif

namespace qvl::crypto {
namespace {

// The SHA-instruction kernel reads this table with aligned 16-byte loads, so it depends on the
// table's 16-byte alignment.
constexpr const uint32_t* kK = kSha256K;

// The message schedule is kept as a rolling window of 16 words; the rounds
// are unrolled sixteen at a time so the working variables rotate by renaming
// instead of by moves, and every ring index is a constant.
void compress_portable(uint32_t state[8], const uint8_t* p, size_t nblocks) {
  for (; nblocks > 0; --nblocks, p += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(p + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
// Round j + i; i is the word's place in the ring (j is a multiple of 16).
#define QVL_SHA256_ROUND(a, b, c, d, e, f, g, h, i)                          \
  do {                                                                       \
    const uint32_t wi = j + (i) < 16 ? w[i] : sha256_detail::schedule(w, i); \
    sha256_detail::round(a, b, c, d, e, f, g, h, kK[j + (i)] + wi);          \
  } while (0)
    // Sixteen rounds rotate the eight names twice, so a..h are back in their own places when the
    // next group starts. From j = 16 on, each round first overwrites its ring word: round 16 turns
    // w[0] from W[0] into W[16].
    for (int j = 0; j < 64; j += 16) {
      QVL_SHA256_ROUND(a, b, c, d, e, f, g, h, 0);
      QVL_SHA256_ROUND(h, a, b, c, d, e, f, g, 1);
      QVL_SHA256_ROUND(g, h, a, b, c, d, e, f, 2);
      QVL_SHA256_ROUND(f, g, h, a, b, c, d, e, 3);
      QVL_SHA256_ROUND(e, f, g, h, a, b, c, d, 4);
      QVL_SHA256_ROUND(d, e, f, g, h, a, b, c, 5);
      QVL_SHA256_ROUND(c, d, e, f, g, h, a, b, 6);
      QVL_SHA256_ROUND(b, c, d, e, f, g, h, a, 7);
      QVL_SHA256_ROUND(a, b, c, d, e, f, g, h, 8);
      QVL_SHA256_ROUND(h, a, b, c, d, e, f, g, 9);
      QVL_SHA256_ROUND(g, h, a, b, c, d, e, f, 10);
      QVL_SHA256_ROUND(f, g, h, a, b, c, d, e, 11);
      QVL_SHA256_ROUND(e, f, g, h, a, b, c, d, 12);
      QVL_SHA256_ROUND(d, e, f, g, h, a, b, c, 13);
      QVL_SHA256_ROUND(c, d, e, f, g, h, a, b, 14);
      QVL_SHA256_ROUND(b, c, d, e, f, g, h, a, 15);
    }
#undef QVL_SHA256_ROUND
    // The block's result is added to the chaining words it started from, which makes this state
    // the input of the next block.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#ifdef QVL_SHA256_SHANI

// Four rounds on the SHA instructions. `w` holds schedule words i..i+3; the
// next-but-three group is advanced with msg2 and the previous one with msg1,
// as far as later rounds still need them.
#define QVL_SHANI_QUAD(i, w, wprev, wnext, advance_next, advance_prev)                            \
  do {                                                                                            \
    __m128i m = _mm_add_epi32(w, _mm_load_si128(reinterpret_cast<const __m128i*>(&kK[4 * (i)]))); \
    s1 = _mm_sha256rnds2_epu32(s1, s0, m);                                                        \
    if (advance_next) {                                                                           \
      wnext = _mm_add_epi32(wnext, _mm_alignr_epi8(w, wprev, 4));                                 \
      wnext = _mm_sha256msg2_epu32(wnext, w);                                                     \
    }                                                                                             \
    m = _mm_shuffle_epi32(m, 0x0e);                                                               \
    s0 = _mm_sha256rnds2_epu32(s0, s1, m);                                                        \
    if (advance_prev) wprev = _mm_sha256msg1_epu32(wprev, w);                                     \
  } while (0)

// The target attribute enables these instructions for this function alone, so it may be called
// only after the processor check. With nblocks = 0 the state is rearranged and restored unchanged.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_shani(uint32_t state[8], const uint8_t* p,
                                                                size_t nblocks) {
  // Message words are big-endian while x86 loads are little-endian, so this shuffle reverses the
  // bytes within each 32-bit word.
  const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The instructions keep the state as the pairs (a, b, e, f) and (c, d, g, h).
  __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));       // d c b a
  __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));  // h g f e
  t = _mm_shuffle_epi32(t, 0xb1);                                             // c d a b
  s1 = _mm_shuffle_epi32(s1, 0x1b);                                           // e f g h
  __m128i s0 = _mm_alignr_epi8(t, s1, 8);                                     // a b e f
  s1 = _mm_blend_epi16(s1, t, 0xf0);                                          // c d g h
  for (; nblocks > 0; --nblocks, p += 64) {
    // The rounds overwrite s0 and s1, and the block ends by adding the values it began with. Both
    // stay in the instructions' pair order across blocks, so the conversion is paid once per call.
    const __m128i save0 = s0, save1 = s1;
    __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), bswap);
    __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), bswap);
    __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), bswap);
    __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), bswap);
    // The first four groups use the message words as loaded, so the early calls leave out the
    // schedule steps whose inputs or results are not due yet.
    QVL_SHANI_QUAD(0, w0, w3, w1, false, false);
    QVL_SHANI_QUAD(1, w1, w0, w2, false, true);
    QVL_SHANI_QUAD(2, w2, w1, w3, false, true);
    // Here w0 becomes W[16..19]: group 1 already applied msg1 to it, and this call adds W[9..12]
    // and finishes with msg2.
    QVL_SHANI_QUAD(3, w3, w2, w0, true, true);
    QVL_SHANI_QUAD(4, w0, w3, w1, true, true);
    QVL_SHANI_QUAD(5, w1, w0, w2, true, true);
    QVL_SHANI_QUAD(6, w2, w1, w3, true, true);
    QVL_SHANI_QUAD(7, w3, w2, w0, true, true);
    QVL_SHANI_QUAD(8, w0, w3, w1, true, true);
    QVL_SHANI_QUAD(9, w1, w0, w2, true, true);
    QVL_SHANI_QUAD(10, w2, w1, w3, true, true);
    QVL_SHANI_QUAD(11, w3, w2, w0, true, true);
    QVL_SHANI_QUAD(12, w0, w3, w1, true, true);
    // The msg1 step stops here, since it would only prepare words from 64 on. Group 14 still
    // completes w3 for the last four rounds.
    QVL_SHANI_QUAD(13, w1, w0, w2, true, false);
    QVL_SHANI_QUAD(14, w2, w1, w3, true, false);
    QVL_SHANI_QUAD(15, w3, w2, w0, false, false);
    s0 = _mm_add_epi32(s0, save0);
    s1 = _mm_add_epi32(s1, save1);
  }
  // Undoes the pairing from the start of the function, so callers see the plain a..h order again.
  t = _mm_shuffle_epi32(s0, 0x1b);    // f e b a
  s1 = _mm_shuffle_epi32(s1, 0xb1);   // d c h g
  s0 = _mm_blend_epi16(t, s1, 0xf0);  // d c b a
  s1 = _mm_alignr_epi8(s1, t, 8);     // h g f e
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), s0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), s1);
}
#undef QVL_SHANI_QUAD

#endif  // QVL_SHA256_SHANI

using CompressFn = void (*)(uint32_t*, const uint8_t*, size_t);

CompressFn best_compress() {
#ifdef QVL_SHA256_SHANI
  // A function-local static is initialised once, even with concurrent first callers, so later
  // calls only read the pointer.
  static const CompressFn fn = cpu::features().sha_ni ? compress_shani : compress_portable;
  return fn;
#else
  return compress_portable;
#endif
}

}  // namespace

bool sha256_available(Sha256Impl impl) {
  switch (impl) {
    case Sha256Impl::kPortable: return true;
    case Sha256Impl::kShaNi:
#ifdef QVL_SHA256_SHANI
      return cpu::features().sha_ni;
#else
      return false;
#endif
  }
  // Reached only by a value outside the enumerators, which counts as unavailable.
  return false;
}

Sha256Impl sha256_best_impl() {
  // Asks the dispatcher itself, so the answer cannot differ from what sha256_compress runs.
  return best_compress() == compress_portable ? Sha256Impl::kPortable : Sha256Impl::kShaNi;
}

void sha256_compress(uint32_t state[8], const uint8_t* blocks, size_t nblocks) {
  best_compress()(state, blocks, nblocks);
}

void sha256_compress(Sha256Impl impl, uint32_t state[8], const uint8_t* blocks, size_t nblocks) {
  // Without this check, naming the SHA kernel on a processor that lacks it would execute an
  // illegal instruction, or in a build without that kernel silently run the portable one.
  QVL_INVARIANT(sha256_available(impl), "SHA-256 implementation not available on this processor");
#ifdef QVL_SHA256_SHANI
  if (impl == Sha256Impl::kShaNi) return compress_shani(state, blocks, nblocks);
#endif
  compress_portable(state, blocks, nblocks);
}

void Sha256::update(ByteView data) {
  QVL_INVARIANT(!finished_, "SHA-256 state used after finish");
  if (data.empty()) return;  // an empty view may have no address
  const uint8_t* p = data.data();
  size_t n = data.size();
  total_ += n;
  // Tops up a pending partial block first, since bytes must be compressed in order. With 60 bytes
  // buffered and 100 arriving, 4 complete the block, 64 are compressed directly and 32 stay
  // buffered.
  if (buffered_ > 0) {
    size_t take = std::min(n, kBlockSize - buffered_);
    std::memcpy(buf_ + buffered_, p, take);
    buffered_ += take;
    p += take;
    n -= take;
    if (buffered_ < kBlockSize) return;
    sha256_compress(h_, buf_, 1);
    buffered_ = 0;
  }
  // Whole blocks are compressed straight from the caller's memory, in one call and without passing
  // through buf_.
  if (n >= kBlockSize) {
    sha256_compress(h_, p, n / kBlockSize);
    p += n / kBlockSize * kBlockSize;
    n %= kBlockSize;
  }
  if (n > 0) std::memcpy(buf_, p, n);
  // Keeps buffered_ below 64 between calls, which finish needs in order to have room for its first
  // padding byte.
  buffered_ = n;
}

Hash Sha256::finish() {
  QVL_INVARIANT(!finished_, "SHA-256 state used after finish");
  finished_ = true;
  // The length field counts message bits only, so it is taken from total_, which the padding below
  // does not change.
  const uint64_t bits = total_ * 8;
  buf_[buffered_++] = 0x80;
  // The last 8 bytes of the final block hold the length. A 55-byte message plus 0x80 fills exactly
  // 56 and fits in one block; a 56-byte message reaches 57 and needs a second block.
  if (buffered_ > 56) {
    std::memset(buf_ + buffered_, 0, kBlockSize - buffered_);
    sha256_compress(h_, buf_, 1);
    buffered_ = 0;
  }
  std::memset(buf_ + buffered_, 0, 56 - buffered_);
  store_be32(buf_ + 56, static_cast<uint32_t>(bits >> 32));
  store_be32(buf_ + 60, static_cast<uint32_t>(bits));
  sha256_compress(h_, buf_, 1);
  Hash out;
  for (int i = 0; i < 8; ++i) store_be32(out.data() + 4 * i, h_[i]);
  return out;
}

Hash sha256(ByteView data) {
  Sha256 s;
  s.update(data);
  return s.finish();
}

Hash hmac_sha256(ByteView key, ByteView data) {
  uint8_t k[64] = {};
  // A key over 64 bytes is replaced by its 32-byte hash; a shorter one is padded with the zeros
  // already in k, and one of exactly 64 bytes is used as it is.
  if (key.size() > 64) {
    Hash kh = sha256(key);
    std::memcpy(k, kh.data(), kh.size());
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t pad[64];
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
  Sha256 inner;
  inner.update(pad);
  inner.update(data);
  Hash ih = inner.finish();
  // Rebuilt from k, not from the inner pad, because pad already carries the first mask.
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5c;
  Sha256 outer;
  outer.update(pad);
  outer.update(ih);
  return outer.finish();
}

void mgf1_sha256(ByteView seed, std::span<uint8_t> out) {
  // The seed is absorbed once; each block continues from a copy.
  Sha256 base;
  base.update(seed);
  size_t done = 0;
  // For a 48-byte output, counter 0 supplies 32 bytes and counter 1 the remaining 16, the rest of
  // its digest being dropped. An empty output runs no pass.
  for (uint32_t counter = 0; done < out.size(); ++counter) {
    uint8_t c[4];
    store_be32(c, counter);
    // finish spends the object it is called on, so each counter works on a fresh copy and base
    // stays usable.
    Sha256 s = base;
    s.update(c);
    Hash h = s.finish();
    size_t take = std::min(out.size() - done, h.size());
    std::memcpy(out.data() + done, h.data(), take);
    done += take;
  }
}

}  // namespace qvl::crypto
