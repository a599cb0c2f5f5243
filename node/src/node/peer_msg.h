// PeerMsg: what a peer says to the consensus node, as the node handles it.
//
// These are the kinds of peer message that reach the consensus rules
// (proposals, votes, evidence, transactions, proposal notices and requests,
// hellos). The peer network decodes its frames into them; the simulation
// delivers them directly.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "store/block_file.h"
#include "types/evidence.h"
#include "types/proposal.h"
#include "types/tx.h"
#include "types/vote.h"
#include "util/bytes.h"

namespace qvl::node {

using PeerId = uint64_t;

struct HelloMsg {
  std::string chain_id;
  std::string genesis_hash;  // 64 lowercase hexadecimal characters
  uint64_t height = 0;
};
struct TxMsg {
  types::Tx tx;
};
struct ProposalMsg {
  types::Proposal proposal;
};
struct HaveProposalMsg {
  uint64_t height = 0;
  uint32_t round = 0;
  Hash hash{};
};
struct GetProposalMsg {
  uint64_t height = 0;
  uint32_t round = 0;
};
struct VoteMsg {
  types::Vote vote;
};
struct EvidenceMsg {
  types::Evidence evidence;
};
struct GetBlocksMsg {
  uint64_t from = 0;
};

struct BlocksMsg {
  std::vector<store::StoredBlock> blocks;
};

using PeerMsg = std::variant<HelloMsg, TxMsg, ProposalMsg, HaveProposalMsg, GetProposalMsg, VoteMsg, EvidenceMsg,
                             GetBlocksMsg, BlocksMsg>;

}  // namespace qvl::node
