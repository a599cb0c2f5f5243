// Proposal: the round leader's signed offer of one block for one height and
// round of consensus.
//
// `pol_round` is -1 for a block built afresh for this round, otherwise the
// earlier round in which the block became the leader's valid block (a block
// proposed again keeps its header, so its proposer may be another validator
// than the signer). The record accepts any i64 there: -1 <= pol_round < round
// is the receiving node's rule, as are the height match, the proposer and the
// signature checks.
//
// JSON: {"height","round","pol_round","block","sig"}, all required, or the
// array of the five values. A plain value; every function here is pure and
// thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "json/record.h"
#include "types/block.h"
#include "types/json_forms.h"
#include "util/bytes.h"

namespace qvl::types {

// The exact bytes the leader signs: "QVL-PROP", the chain id as a
// length-prefixed text, the genesis hash, height (u64), round (u32),
// pol_round (i64, -1 as eight 0xff bytes) and the block hash raw:
// 96 + n bytes for a chain id of n bytes. Handed to KeyPair::sign and
// crypto::verify as the message, unhashed. `block_hash` is the
// BlockHeader::hash of the proposed block.
Bytes proposal_sign_bytes(std::string_view chain_id, const Hash& genesis_hash, uint64_t height,
                          uint32_t round, int64_t pol_round, const Hash& block_hash);

struct Proposal {
  uint64_t height = 0;  // equal to the block header's height
  uint32_t round = 0;
  int64_t pol_round = -1;  // -1: built afresh for this round
  Block block;
  Bytes sig;  // the round leader's, over sign_bytes

  // proposal_sign_bytes of this proposal, its block named by the hash of
  // its header.
  Bytes sign_bytes(std::string_view chain_id, const Hash& genesis_hash) const;

  bool operator==(const Proposal&) const = default;
};

constexpr auto proposal_record() {
  using namespace json;
  return record<Proposal>("Proposal",  //
                          field("height", &Proposal::height), field("round", &Proposal::round),
                          field("pol_round", &Proposal::pol_round), field("block", &Proposal::block),
                          field("sig", &Proposal::sig, json::hexbytes));
}

// The JSON codec of Proposal: the record above, instantiated once in
// proposal.cpp rather than in every unit that reads or writes a proposal.
struct ProposalCodec {
  using value_type = Proposal;
  Status read(json::Reader& r, Proposal& out) const;
  void write(json::Writer& w, const Proposal& p) const;
};
constexpr ProposalCodec json_codec(Proposal*) { return {}; }

}  // namespace qvl::types
