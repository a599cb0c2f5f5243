#include "node/adapters.h"

#include "exec/apply_block.h"
#include "exec/build_block.h"
#include "exec/commit_verify.h"
#include "exec/due_actions.h"
#include "exec/evidence.h"

namespace qvl::node {

Status ExecLedger::apply_block(State& state, const types::Block& block, bool) {
  return exec::apply_block(state, block);
}

Result<types::Block> ExecLedger::build_block(const State& state, const Address& proposer, uint64_t time_ms,
                                             std::vector<types::Tx> candidates,
                                             const std::optional<types::Commit>& last_commit,
                                             std::vector<types::Evidence> evidence,
                                             std::vector<types::Commit> late_commits) {
  exec::BuildInputs in;
  in.proposer = proposer;
  in.timestamp_ms = time_ms;
  in.candidates = candidates;
  in.last_commit = last_commit;
  in.evidence = evidence;
  in.late_commits = late_commits;
  return exec::build_block_late(state, in);
}

bool ExecLedger::has_due_actions(const State& state, uint64_t now_ms) { return exec::has_due_actions(state, now_ms); }

Status ExecLedger::check_vote(const State& state, std::span<const ActiveValidator> set, const types::Vote& vote) {
  auto r = exec::check_vote(state, set, vote);
  if (!r.ok()) return r.error();
  return {};
}

NodePools::NodePools() : evidence_pool(exec::check_evidence) {}

Result<Hash> NodePools::admit(const State& state, const types::Tx& tx, uint64_t now_ms) {
  return mempool.admit(state, tx, now_ms);
}

std::vector<types::Tx> NodePools::candidates(const State&) {
  std::vector<types::Tx> out;
  for (const admission::TxRef& t : mempool.candidates()) out.push_back(t->tx);
  return out;
}

void NodePools::prune(const State& state, uint64_t now_ms) { mempool.prune(state, now_ms); }

size_t NodePools::pending_from(const Address& from) const {
  const auto* q = mempool.queue(from);
  return q ? q->size() : 0;
}

bool NodePools::add_evidence(const State& state, const types::Evidence& ev) { return evidence_pool.add(state, ev); }

p2p::Msg to_net(const PeerMsg& m) {
  return std::visit(
      [](const auto& k) -> p2p::Msg {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, HelloMsg>) return p2p::Msg::Hello{k.chain_id, k.genesis_hash, k.height};
        if constexpr (std::is_same_v<K, TxMsg>) return p2p::Msg::Tx{k.tx};
        if constexpr (std::is_same_v<K, ProposalMsg>) return p2p::Msg::Proposal{k.proposal};
        if constexpr (std::is_same_v<K, HaveProposalMsg>) return p2p::Msg::HaveProposal{k.height, k.round, k.hash};
        if constexpr (std::is_same_v<K, GetProposalMsg>) return p2p::Msg::GetProposal{k.height, k.round};
        if constexpr (std::is_same_v<K, VoteMsg>) return p2p::Msg::Vote{k.vote};
        if constexpr (std::is_same_v<K, EvidenceMsg>) return p2p::Msg::Evidence{k.evidence};
        if constexpr (std::is_same_v<K, GetBlocksMsg>) return p2p::Msg::GetBlocks{k.from};
        if constexpr (std::is_same_v<K, BlocksMsg>) return p2p::Msg::Blocks{k.blocks};
      },
      m);
}

std::optional<PeerMsg> from_net(const p2p::Msg& m) {
  return std::visit(
      [](const auto& k) -> std::optional<PeerMsg> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, p2p::Msg::Hello>) return HelloMsg{k.chain_id, k.genesis_hash, k.height};
        else if constexpr (std::is_same_v<K, p2p::Msg::Tx>) return TxMsg{k.tx};
        else if constexpr (std::is_same_v<K, p2p::Msg::Proposal>) return ProposalMsg{k.proposal};
        else if constexpr (std::is_same_v<K, p2p::Msg::HaveProposal>) return HaveProposalMsg{k.height, k.round, k.hash};
        else if constexpr (std::is_same_v<K, p2p::Msg::GetProposal>) return GetProposalMsg{k.height, k.round};
        else if constexpr (std::is_same_v<K, p2p::Msg::Vote>) return VoteMsg{k.vote};
        else if constexpr (std::is_same_v<K, p2p::Msg::Evidence>) return EvidenceMsg{k.evidence};
        else if constexpr (std::is_same_v<K, p2p::Msg::GetBlocks>) return GetBlocksMsg{k.from};
        else if constexpr (std::is_same_v<K, p2p::Msg::Blocks>) return BlocksMsg{k.blocks};
        else return std::nullopt;
      },
      m.body);
}

void NetWire::broadcast(const PeerMsg& msg, std::optional<PeerId> except) { net_.broadcast_except(to_net(msg), except); }
void NetWire::send(PeerId peer, const PeerMsg& msg) { net_.send(peer, to_net(msg)); }
void NetWire::set_hello(const HelloMsg& hello) { net_.set_hello(to_net(hello)); }

}  // namespace qvl::node
