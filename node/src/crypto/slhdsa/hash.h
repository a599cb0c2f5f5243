// The hash layer of SLH-DSA-SHA2-128s: parameters, compressed addresses, and
// the tweakable hashes F, H, T_l and PRF over SHA-256 (security category 1).
//
// Every tweakable hash is SHA-256(PK.seed || 0^48 || ADRSc || input). The
// first block depends on the key only, so `HashCtx` compresses it once and
// each call starts from the saved chaining words: F, H and PRF then cost a
// single compression. Internal to the SLH-DSA code; not a general API.
//
// A HashCtx holds SK.seed while signing and wipes it when destroyed. Objects
// are plain values, not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "util/bytes.h"
#include "util/endian.h"
#include "util/secret.h"

namespace qvl::crypto::slhdsa {

// FIPS 205 table 2, SLH-DSA-SHA2-128s.
inline constexpr size_t kN = 16;             // hash output length, bytes
inline constexpr unsigned kFullHeight = 63;  // h
inline constexpr unsigned kLayers = 7;       // d
inline constexpr unsigned kTreeHeight = 9;   // h' = h / d
inline constexpr unsigned kForsHeight = 12;  // a
inline constexpr unsigned kForsTrees = 14;   // k
inline constexpr unsigned kLogW = 4;         // lg w
inline constexpr unsigned kW = 16;           // w
inline constexpr unsigned kLen1 = 32;        // 8n / lg w
inline constexpr unsigned kLen2 = 3;
inline constexpr unsigned kLen = kLen1 + kLen2;                                      // WOTS+ chains per key
inline constexpr size_t kDigestSize = 30;                                            // m
inline constexpr size_t kForsSigSize = size_t{kForsTrees} * (kForsHeight + 1) * kN;  // 2912
inline constexpr size_t kXmssSigSize = size_t{kLen + kTreeHeight} * kN;              // 704
inline constexpr size_t kSigSize = kN + kForsSigSize + size_t{kLayers} * kXmssSigSize;  // 7856
inline constexpr unsigned kTreeLeaves = 1u << kTreeHeight;
inline constexpr unsigned kForsLeaves = 1u << kForsHeight;

// Address types (FIPS 205 section 4.2).
enum class AdrsType : uint8_t {
  kWotsHash = 0,
  kWotsPk = 1,
  kTree = 2,
  kForsTree = 3,
  kForsRoots = 4,
  kWotsPrf = 5,
  kForsPrf = 6,
};

// The 22-byte compressed address ADRSc of the SHA2 parameter sets, kept in
// that form throughout: layer (1), tree (8), type (1), key pair (4),
// chain / tree height (4), hash / tree index (4), integers big-endian.
struct Adrs {
  static constexpr size_t kSize = 22;
  uint8_t b[kSize] = {};

  void set_layer(uint32_t layer) { b[0] = static_cast<uint8_t>(layer); }
  void set_tree(uint64_t tree) {
    for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<uint8_t>(tree >> (56 - 8 * i));
  }
  // Sets the type and zeroes the three words after it.
  void set_type_and_clear(AdrsType t) {
    b[9] = static_cast<uint8_t>(t);
    std::memset(b + 10, 0, 12);
  }
  void set_key_pair(uint32_t v) { put32(10, v); }
  uint32_t key_pair() const { return get32(10); }
  void set_chain(uint32_t v) { put32(14, v); }
  void set_tree_height(uint32_t v) { put32(14, v); }
  void set_hash(uint32_t v) { put32(18, v); }
  void set_tree_index(uint32_t v) { put32(18, v); }
  uint32_t tree_index() const { return get32(18); }

 private:
  void put32(size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v >> 24);
    b[at + 1] = static_cast<uint8_t>(v >> 16);
    b[at + 2] = static_cast<uint8_t>(v >> 8);
    b[at + 3] = static_cast<uint8_t>(v);
  }
  uint32_t get32(size_t at) const {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
  }
};

// Whole compressions are crypto::sha256_compress (sha256.h), which uses the
// SHA instructions where the processor has them; the scalar lane kernel,
// which resumes compressions after shared first rounds (slhdsa/lanes.h),
// runs crypto::sha256_rounds.

// Writes the second (and last) SHA-256 block of a single-block tweakable
// hash: ADRSc || in (len = n or 2n bytes) || padding.
void fill_block(uint8_t block[64], const Adrs& adrs, const uint8_t* in, size_t len);

// The per-key hashing context: PK.seed, its precompressed first block and,
// for signing, SK.seed.
class HashCtx {
 public:
  // `sk_seed` may be null (verification needs no secret).
  HashCtx(const uint8_t pk_seed[kN], const uint8_t* sk_seed);
  ~HashCtx();
  HashCtx(const HashCtx&) = delete;
  HashCtx& operator=(const HashCtx&) = delete;

  // Chaining words after PK.seed || 0^48.
  const uint32_t* seeded() const { return seeded_; }
  const uint8_t* pk_seed() const { return pk_seed_; }
  const uint8_t* sk_seed() const { return sk_seed_; }

  // F(PK.seed, ADRS, in): in and out are n bytes and may alias.
  void f(const Adrs& adrs, const uint8_t* in, uint8_t* out) const;
  // H(PK.seed, ADRS, in): in is 2n bytes (left || right).
  void h(const Adrs& adrs, const uint8_t* in, uint8_t* out) const;
  // T_l(PK.seed, ADRS, in) over `blocks` n-byte values.
  void t(const Adrs& adrs, const uint8_t* in, size_t blocks, uint8_t* out) const;
  // PRF(PK.seed, SK.seed, ADRS). Precondition: constructed with SK.seed.
  void prf(const Adrs& adrs, uint8_t* out) const;

 private:
  uint32_t seeded_[8];
  uint8_t pk_seed_[kN];
  uint8_t sk_seed_[kN];
};

}  // namespace qvl::crypto::slhdsa
