#include "types/vote.h"

#include <ostream>

#include "crypto/tags.h"

namespace qvl::types {
namespace {

// The sign bytes after the tag but for the chain id itself: its length,
// the genesis hash, type code, height, round and the block hash's presence
// byte; a block hash adds its 32 bytes.
constexpr size_t kSignFixedBytes = 4 + kHashSize + 1 + 8 + 4 + 1;
static_assert(tags::kVote.size() + kSignFixedBytes == 58, "the length without a block that vote.h states");

}  // namespace

std::string_view debug_text(VoteType t) { return t == VoteType::Prevote ? "Prevote" : "Precommit"; }

std::ostream& operator<<(std::ostream& os, VoteType t) { return os << debug_text(t); }

Bytes vote_sign_bytes(std::string_view chain_id, const Hash& genesis_hash, VoteType vtype, uint64_t height,
                      uint32_t round, const std::optional<Hash>& block_hash) {
  return Enc(tags::kVote, kSignFixedBytes + chain_id.size() + (block_hash ? kHashSize : 0))
      .str(chain_id)
      .hash32(genesis_hash)
      .u8(vote_type_code(vtype))
      .u64(height)
      .u32(round)
      .opt_hash32(block_hash)
      .finish();
}

Bytes Vote::sign_bytes(std::string_view chain_id, const Hash& genesis_hash) const {
  return vote_sign_bytes(chain_id, genesis_hash, vtype, height, round, block_hash);
}

Enc& Vote::enc(Enc& e) const {
  e.reserve(1 + 8 + 4 + 1 + (block_hash ? kHashSize : 0) + Address::kSize + 4 + sig.size());
  return e.u8(vote_type_code(vtype)).u64(height).u32(round).opt_hash32(block_hash).addr(validator).bytes(sig);
}

Status VoteCodec::read(json::Reader& r, Vote& out) const { return vote_record().read(r, out); }

void VoteCodec::write(json::Writer& w, const Vote& v) const { vote_record().write(w, v); }

}  // namespace qvl::types
