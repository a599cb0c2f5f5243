#include "types/header.h"

#include "crypto/enc.h"
#include "crypto/hash.h"
#include "crypto/tags.h"

namespace qvl::types {
namespace {

// The hashed bytes after the tag but for the chain id and proof themselves:
// version, app version, chain id length, genesis hash, height, parent hash,
// timestamp, proposer, the eight roots and hashes, proof length.
constexpr size_t kHeaderFixedBytes =
    4 + 4 + 4 + kHashSize + 8 + kHashSize + 8 + Address::kSize + 8 * kHashSize + 4;
static_assert(tags::kHeader.size() + kHeaderFixedBytes == 395, "the fixed length that header.h states");

}  // namespace

Bytes BlockHeader::hash_input() const {
  Enc e(tags::kHeader, kHeaderFixedBytes + chain_id.size() + proof.size());
  e.u32(version)
      .u32(app_version)
      .str(chain_id)
      .hash32(genesis_hash)
      .u64(height)
      .hash32(parent_hash)
      .u64(timestamp_ms)
      .addr(proposer)
      .hash32(tx_root)
      .hash32(witness_root)
      .hash32(evidence_root)
      .hash32(state_root)
      .hash32(validators_hash)
      .hash32(next_validators_hash)
      .hash32(last_commit_hash)
      .hash32(late_commits_root)
      .bytes(proof);
  return e.finish();
}

Hash BlockHeader::hash() const { return crypto::sha3(hash_input()); }

Status BlockHeaderCodec::read(json::Reader& r, BlockHeader& out) const {
  return block_header_record().read(r, out);
}

void BlockHeaderCodec::write(json::Writer& w, const BlockHeader& h) const {
  block_header_record().write(w, h);
}

}  // namespace qvl::types
