/*
 * Each hash copies the context's saved chaining words into a local array, compresses the address
 * and input on top, and writes out a truncated state. The constructor fills those words once and
 * no method changes them, so calls on one context may come in any order. Inputs of one or two kN
 * values fit a single block built by fill_block, while t streams longer ones.
 */
#include "crypto/slhdsa/hash.h"

#include "crypto/sha256.h"

namespace qvl::crypto::slhdsa {
namespace {

// Writes the SHA-256 padding for a message of `total` bytes whose tail of
// `used` bytes sits at the start of `block` (used + 9 <= 64).
void pad_block(uint8_t block[64], size_t used, uint64_t total_bits) {
  block[used] = 0x80;
  // With used = 55 the count is 0; a larger value would wrap the unsigned subtraction.
  std::memset(block + used + 1, 0, 56 - used - 1);
  for (int i = 0; i < 8; ++i) block[56 + i] = static_cast<uint8_t>(total_bits >> (56 - 8 * i));
}

void output_n(const uint32_t state[8], uint8_t* out) {
  for (int i = 0; i < 4; ++i) store_be32(out + 4 * i, state[i]);
}

}  // namespace

HashCtx::HashCtx(const uint8_t pk_seed[kN], const uint8_t* sk_seed) {
  std::memcpy(pk_seed_, pk_seed, kN);
  if (sk_seed) {
    std::memcpy(sk_seed_, sk_seed, kN);
  } else {
    std::memset(sk_seed_, 0, kN);
  }
  uint8_t block[64] = {};
  std::memcpy(block, pk_seed, kN);
  std::memcpy(seeded_, kSha256Init, sizeof seeded_);
  sha256_compress(seeded_, block, 1);
}

HashCtx::~HashCtx() { secure_wipe(sk_seed_, kN); }

void fill_block(uint8_t block[64], const Adrs& adrs, const uint8_t* in, size_t len) {
  std::memcpy(block, adrs.b, Adrs::kSize);
  std::memcpy(block + Adrs::kSize, in, len);
  // The 64 counts the seed block already compressed, so f encodes (64 + 22 + 16) * 8 = 816 bits.
  pad_block(block, Adrs::kSize + len, (64 + Adrs::kSize + len) * 8);
}

void HashCtx::f(const Adrs& adrs, const uint8_t* in, uint8_t* out) const {
  uint8_t block[64];
  fill_block(block, adrs, in, kN);
  uint32_t s[8];
  std::memcpy(s, seeded_, sizeof s);
  sha256_compress(s, block, 1);
  // Input was copied into block beforehand, which is why out may overlap in.
  output_n(s, out);
}

void HashCtx::h(const Adrs& adrs, const uint8_t* in, uint8_t* out) const {
  uint8_t block[64];
  fill_block(block, adrs, in, 2 * kN);
  uint32_t s[8];
  std::memcpy(s, seeded_, sizeof s);
  sha256_compress(s, block, 1);
  output_n(s, out);
}

void HashCtx::t(const Adrs& adrs, const uint8_t* in, size_t blocks, uint8_t* out) const {
  uint32_t s[8];
  std::memcpy(s, seeded_, sizeof s);
  uint8_t block[64];
  std::memcpy(block, adrs.b, Adrs::kSize);
  size_t used = Adrs::kSize;
  size_t left = blocks * kN;
  // Taken before the loop, which shrinks left.
  const uint64_t bits = (64 + Adrs::kSize + left) * 8;
  // For 35 values, 22 + 560 = 582 bytes make nine full blocks and a 6-byte tail.
  while (used + left >= 64) {
    size_t take = 64 - used;
    std::memcpy(block + used, in, take);
    sha256_compress(s, block, 1);
    in += take;
    left -= take;
    used = 0;
  }
  std::memcpy(block + used, in, left);
  used += left;
  if (used + 9 > 64) {
    block[used] = 0x80;
    std::memset(block + used + 1, 0, 64 - used - 1);
    sha256_compress(s, block, 1);
    std::memset(block, 0, 56);
    for (int i = 0; i < 8; ++i) block[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  } else {
    pad_block(block, used, bits);
  }
  sha256_compress(s, block, 1);
  output_n(s, out);
}

void HashCtx::prf(const Adrs& adrs, uint8_t* out) const {
  uint8_t block[64];
  fill_block(block, adrs, sk_seed_, kN);
  uint32_t s[8];
  std::memcpy(s, seeded_, sizeof s);
  sha256_compress(s, block, 1);
  output_n(s, out);
  // The block holds a copy of the secret seed.
  secure_wipe(block, sizeof block);
  secure_wipe(s, sizeof s);
}

}  // namespace qvl::crypto::slhdsa
