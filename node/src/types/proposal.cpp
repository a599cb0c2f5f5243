/*
 * Builds the bytes a round leader signs for a proposal and passes JSON work on to the proposal's
 * field record.
 */
#include "types/proposal.h"

#include "crypto/enc.h"
#include "crypto/tags.h"

namespace qvl::types {

Bytes proposal_sign_bytes(std::string_view chain_id, const Hash& genesis_hash, uint64_t height,
                          uint32_t round, int64_t pol_round, const Hash& block_hash) {
  // The size argument adds up what follows the tag and must match the calls below: a 5-byte chain
  // id gives 4 + 5 + 32 + 8 + 4 + 8 + 32 = 93.
  return Enc(tags::kProposal, 4 + chain_id.size() + 32 + 8 + 4 + 8 + 32)
      .str(chain_id)
      .hash32(genesis_hash)
      .u64(height)
      .u32(round)
      .i64(pol_round)
      .hash32(block_hash)
      .finish();
}

Bytes Proposal::sign_bytes(std::string_view chain_id, const Hash& genesis_hash) const {
  // The height signed is the proposal's own field; nothing here compares it with the header's.
  return proposal_sign_bytes(chain_id, genesis_hash, height, round, pol_round, block.header.hash());
}

Status ProposalCodec::read(json::Reader& r, Proposal& out) const { return proposal_record().read(r, out); }

void ProposalCodec::write(json::Writer& w, const Proposal& p) const { proposal_record().write(w, p); }

}  // namespace qvl::types
