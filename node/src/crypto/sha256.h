// SHA-256 (FIPS 180-4), HMAC-SHA-256 (RFC 2104) and MGF1-SHA-256 (RFC 8017).
//
// In the node, SHA-256 serves only the hash locks of contracts, the file
// hashes of releases and the SLH-DSA-SHA2 parameter set; consensus hashes
// are SHA3-256. Portable code, the same in the WebAssembly build.
#pragma once

#include <cstdint>

#include "util/bytes.h"

namespace qvl::crypto {

class Sha256 {
 public:
  static constexpr size_t kBlockSize = 64;

  Sha256();
  void update(ByteView data);
  Hash finish();  // the object may not be used afterwards

  // The eight chaining words, for callers that precompute a prefix block
  // (SLH-DSA hashes many messages behind the same 64-byte prefix).
  const uint32_t* chaining() const { return h_; }

 private:
  void compress(const uint8_t* block);

  uint32_t h_[8];
  uint8_t buf_[64];
  size_t buffered_ = 0;
  uint64_t total_ = 0;
};

Hash sha256(ByteView data);

Hash hmac_sha256(ByteView key, ByteView data);

// MGF1 with SHA-256: fills `out` from the seed.
void mgf1_sha256(ByteView seed, std::span<uint8_t> out);

}  // namespace qvl::crypto
