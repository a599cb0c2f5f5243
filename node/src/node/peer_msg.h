// PeerMsg: what a peer says to the consensus node, as the node handles it.
//
// The kinds are the peer network's own records (p2p/msg.h), all thirteen of
// them: hellos, transactions, proposals, proposal notices and requests,
// votes, evidence, block ranges, whole snapshots and snapshot chunks. The
// simulation delivers these directly; the real network's messages are
// converted in adapters.cpp.
#pragma once

#include <variant>

#include "p2p/msg.h"

namespace qvl::node {

using PeerId = p2p::PeerId;

using HelloMsg = p2p::Msg::Hello;
using TxMsg = p2p::Msg::Tx;
using ProposalMsg = p2p::Msg::Proposal;
using HaveProposalMsg = p2p::Msg::HaveProposal;
using GetProposalMsg = p2p::Msg::GetProposal;
using VoteMsg = p2p::Msg::Vote;
using EvidenceMsg = p2p::Msg::Evidence;
using GetBlocksMsg = p2p::Msg::GetBlocks;
using BlocksMsg = p2p::Msg::Blocks;
using GetSnapshotMsg = p2p::Msg::GetSnapshot;
using SnapshotMsg = p2p::Msg::Snapshot;
using GetSnapshotChunkMsg = p2p::Msg::GetSnapshotChunk;
using SnapshotChunkMsg = p2p::Msg::SnapshotChunk;

using PeerMsg =
    std::variant<HelloMsg, TxMsg, ProposalMsg, HaveProposalMsg, GetProposalMsg, VoteMsg, EvidenceMsg,
                 GetBlocksMsg, BlocksMsg, GetSnapshotMsg, SnapshotMsg, GetSnapshotChunkMsg, SnapshotChunkMsg>;
// The very type of the network's message body, so that a message moves
// between the two without a copy.
static_assert(std::is_same_v<PeerMsg, p2p::Msg::Body>);

}  // namespace qvl::node
