#include "types/vote.h"

#include <ostream>

#include "crypto/tags.h"

namespace qvl::types {

std::string_view debug_text(VoteType t) {
  return t == VoteType::Prevote ? "Prevote" : "Precommit";
}

std::ostream& operator<<(std::ostream& os, VoteType t) { return os << debug_text(t); }

Bytes vote_sign_bytes(std::string_view chain_id, const Hash& genesis_hash, VoteType vtype,
                      uint64_t height, uint32_t round, const std::optional<Hash>& block_hash) {
  return Enc(tags::kVote, 4 + chain_id.size() + 32 + 1 + 8 + 4 + 33)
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
  e.reserve(1 + 8 + 4 + 33 + Address::kSize + 4 + sig.size());
  return e.u8(vote_type_code(vtype)).u64(height).u32(round).opt_hash32(block_hash).addr(validator).bytes(sig);
}

}  // namespace qvl::types
