/*
 * Packs inputs of at most one block into groups of four, each padded and loaded as its own column
 * of one interleaved Keccak state, and permutes the four together; a longer input is hashed alone
 * when met, so outputs may be filled out of order.
 */
#include "smt/batch_hash.h"

#include <bit>
#include <cstring>

#include "crypto/hash.h"
#include "crypto/keccak_x4.h"
#include "util/fault.h"

namespace qvl::smt {
namespace {

// The SHA3-256 rate: 200 bytes of state less twice the 32-byte digest, or 17 lanes.
constexpr size_t kRate = 136;

uint64_t load_le(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  } else {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
  }
}

void store_le(uint64_t v, uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 8);
  } else {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

// Up to four one-block messages; lanes of unused states stay zero.
void one_block_x4(const ByteView* in, Hash* const* out, size_t n) {
  crypto::KeccakX4 s;
  for (size_t j = 0; j < n; ++j) {
    uint8_t block[kRate] = {};
    if (!in[j].empty()) std::memcpy(block, in[j].data(), in[j].size());
    // At 135 bytes both pads fall on the last byte, and XOR merges them into 0x86; a longer input
    // would write past the block.
    block[in[j].size()] ^= 0x06;  // SHA3 domain bits and the first pad bit
    block[kRate - 1] ^= 0x80;     // the last pad bit
    for (size_t i = 0; i < kRate / 8; ++i) s.lanes[i][j] = load_le(block + 8 * i);
  }
  crypto::keccak_f1600_x4(s);
  for (size_t j = 0; j < n; ++j)
    for (size_t i = 0; i < 4; ++i) store_le(s.lanes[i][j], out[j]->data() + 8 * i);
}

}  // namespace

void sha3_batch(std::span<const ByteView> in, std::span<Hash> out) {
  if (in.size() != out.size()) fault("sha3_batch needs one output per input");
  ByteView group[4];
  Hash* dest[4];
  size_t n = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i].size() > kOneBlock) {
      out[i] = crypto::sha3(in[i]);
      continue;
    }
    group[n] = in[i];
    dest[n] = &out[i];
    if (++n == 4) {
      one_block_x4(group, dest, 4);
      n = 0;
    }
  }
  // Leftovers: six short inputs leave two here after one full group.
  if (n == 1)
    *dest[0] = crypto::sha3(group[0]);
  else if (n > 1)
    one_block_x4(group, dest, n);
}

}  // namespace qvl::smt
