// SHA-256 (FIPS 180-4), HMAC-SHA-256 (RFC 2104) and MGF1-SHA-256 (RFC 8017).
//
// In the node, SHA-256 serves the hash locks of contracts, the file hashes of
// releases and the SLH-DSA-SHA2 parameter set; consensus hashes are SHA3-256.
// The compression function has a portable form (the WebAssembly build, and
// any processor without the SHA extensions) and, on x86-64, one on the SHA
// instructions, chosen once at run time; both give the same bytes. Nothing
// here allocates. A Sha256 object is a plain value (copy it to fork a state);
// one object must not be used from two threads at once.
#pragma once

#include <bit>
#include <cstdint>
#include <span>

#include "util/bytes.h"

namespace qvl::crypto {

enum class Sha256Impl : uint8_t { kPortable, kShaNi };

// Whether this processor can run `impl` (kPortable always).
bool sha256_available(Sha256Impl impl);
// The implementation that sha256_compress uses on this processor.
Sha256Impl sha256_best_impl();

// Compresses `nblocks` whole 64-byte blocks into the eight chaining words.
void sha256_compress(uint32_t state[8], const uint8_t* blocks, size_t nblocks);
// The same through a named implementation. Precondition: sha256_available(impl).
void sha256_compress(Sha256Impl impl, uint32_t state[8], const uint8_t* blocks, size_t nblocks);

// The 64 round constants K (FIPS 180-4 section 4.2.2), aligned for vector
// loads; the one table of every SHA-256 kernel.
alignas(16) inline constexpr uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The initial chaining words H(0).
inline constexpr uint32_t kSha256Init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The scalar round core, the one body of every scalar SHA-256 kernel: the
// portable compression runs it unrolled; kernels that share the first
// rounds of many compressions (SLH-DSA's lanes) run it from a later round.
namespace sha256_detail {

// Schedule word W[t] for t >= 16, computed in place in the ring `w` of the
// last 16 words. Only t modulo 16 matters, so an unrolled caller may pass
// its position in the ring.
inline uint32_t schedule(uint32_t w[16], int t) {
  const uint32_t w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
  const uint32_t s0 = std::rotr(w15, 7) ^ std::rotr(w15, 18) ^ (w15 >> 3);
  const uint32_t s1 = std::rotr(w2, 17) ^ std::rotr(w2, 19) ^ (w2 >> 10);
  return w[t & 15] += s0 + w[(t - 7) & 15] + s1;
}

// One round with `kw` = K[t] + W[t]. Of the working variables only d and h
// change: d becomes the next e and h the next a, so the caller renames
// (a, b, ..., h) to (h, a, ..., g) for the next round instead of moving
// eight words.
inline void round(uint32_t a, uint32_t b, uint32_t c, uint32_t& d, uint32_t e, uint32_t f, uint32_t g,
                  uint32_t& h, uint32_t kw) {
  const uint32_t t1 = h + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) + (g ^ (e & (f ^ g))) + kw;
  const uint32_t t2 = (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) | (c & (a | b)));
  d += t1;
  h = t1 + t2;
}

}  // namespace sha256_detail

// Rounds kFrom .. kTo-1 of one compression: `v` holds the working variables
// a..h, `w` the message schedule ring (the block's 16 words before round
// 16). The chaining words are not added; a caller that ends at round 64 adds
// v to them.
template <int kFrom, int kTo>
void sha256_rounds(uint32_t v[8], uint32_t w[16]) {
  static_assert(0 <= kFrom && kFrom <= kTo && kTo <= 64);
  uint32_t a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7];
  for (int t = kFrom; t < kTo; ++t) {
    const uint32_t wt = t < 16 ? w[t] : sha256_detail::schedule(w, t);
    sha256_detail::round(a, b, c, d, e, f, g, h, kSha256K[t] + wt);
    const uint32_t next_a = h;
    h = g;
    g = f;
    f = e;
    e = d;
    d = c;
    c = b;
    b = a;
    a = next_a;
  }
  v[0] = a;
  v[1] = b;
  v[2] = c;
  v[3] = d;
  v[4] = e;
  v[5] = f;
  v[6] = g;
  v[7] = h;
}

class Sha256 {
 public:
  static constexpr size_t kBlockSize = 64;

  void update(ByteView data);
  // Pads and returns the digest. The object is spent: further calls are a
  // caller's fault (InternalFault).
  Hash finish();

  // The eight chaining words and the byte count so far, for callers that
  // hash many messages behind one precomputed prefix block (SLH-DSA): absorb
  // the prefix once, then copy the object for each message.
  const uint32_t* chaining() const { return h_; }
  uint64_t total() const { return total_; }

 private:
  uint32_t h_[8] = {kSha256Init[0], kSha256Init[1], kSha256Init[2], kSha256Init[3],
                    kSha256Init[4], kSha256Init[5], kSha256Init[6], kSha256Init[7]};
  uint8_t buf_[64] = {};
  size_t buffered_ = 0;
  uint64_t total_ = 0;
  bool finished_ = false;
};

Hash sha256(ByteView data);

Hash hmac_sha256(ByteView key, ByteView data);

// MGF1 with SHA-256: fills `out` with SHA-256(seed || counter) blocks,
// counter a u32 big-endian from 0. Precondition: out.size() < 2^32 * 32.
void mgf1_sha256(ByteView seed, std::span<uint8_t> out);

}  // namespace qvl::crypto
