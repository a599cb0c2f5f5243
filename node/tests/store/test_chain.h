// A small chain for the store tests and the crash child: block h's last
// commit is the commit of block h-1, so compaction applies all along.
#pragma once

#include <cstdint>

#include "types/block.h"
#include "types/commit.h"

namespace qvl::store::testing {

inline Address validator(uint8_t i) {
  Address a;
  a.bytes.fill(i);
  a.bytes[0] = 2;
  return a;
}

inline Bytes sig_bytes(uint64_t height, uint8_t signer, size_t len = 64) {
  Bytes b(len);
  for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(height * 13 + signer * 7 + i);
  return b;
}

inline Hash block_hash_of(uint64_t h) {
  Hash x{};
  for (size_t i = 0; i < 8; ++i) x[i] = static_cast<uint8_t>(h >> (8 * i));
  x[31] = 0xbb;
  return x;
}

// The commit of block h: `signers` validators 1..n, round 0.
inline types::Commit commit_for(uint64_t h, size_t signers = 4, size_t sig_len = 64) {
  types::Commit c;
  c.height = h;
  c.round = 0;
  c.block_hash = block_hash_of(h);
  for (size_t i = 0; i < signers; ++i) {
    const auto v = static_cast<uint8_t>(i + 1);
    c.sigs.push_back({validator(v), sig_bytes(h, v, sig_len)});
  }
  return c;
}

// Block h of the chain: its last commit is commit_for(h - 1) (none at 1).
inline types::Block block_at(uint64_t h, size_t signers = 4, size_t sig_len = 64) {
  types::Block b;
  b.header.chain_id = "quorveler-test";
  b.header.height = h;
  b.header.timestamp_ms = 1'000 * h;
  b.header.proposer = validator(7);
  b.header.validators_hash.fill(0x11);
  b.header.next_validators_hash.fill(0x11);
  if (h > 1) b.last_commit = commit_for(h - 1, signers, sig_len);
  return b;
}

}  // namespace qvl::store::testing
