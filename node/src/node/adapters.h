// The production implementations of the node's interfaces: block execution
// and building of the ledger (exec), the transaction and evidence pools
// (mempool), and the peer network (p2p::Net) with its message kinds.
#pragma once

#include <memory>
#include <optional>

#include "mempool/evidence_pool.h"
#include "mempool/mempool.h"
#include "node/peer_msg.h"
#include "node/ports.h"
#include "p2p/msg.h"
#include "p2p/net.h"

namespace qvl::node {

class ExecLedger final : public Ledger {
 public:
  // The block's time is never judged against the local clock by execution;
  // the proposal check's "dated far ahead" rule lives in the node.
  Status apply_block(State& state, const types::Block& block, bool check_clock) override;
  Status apply_block_verified(State& state, const types::Block& block, bool check_clock,
                              const exec::PreVerified* pre, const types::TxHashes* hashes) override;
  bool ignores_clock_check() const override { return true; }
  Result<exec::BuiltBlock> build_block_state(const State& state, const Address& proposer, uint64_t time_ms,
                                             std::vector<types::Tx> candidates,
                                             const std::optional<types::Commit>& last_commit,
                                             std::vector<types::Evidence> evidence,
                                             std::vector<types::Commit> late_commits,
                                             const exec::PreVerified* pre) override;
  Result<types::Block> build_block(const State& state, const Address& proposer, uint64_t time_ms,
                                   std::vector<types::Tx> candidates,
                                   const std::optional<types::Commit>& last_commit,
                                   std::vector<types::Evidence> evidence,
                                   std::vector<types::Commit> late_commits) override;
  bool has_due_actions(const State& state, uint64_t now_ms) override;
  Status check_vote(const State& state, std::span<const ActiveValidator> set,
                    const types::Vote& vote) override;
};

class NodePools final : public Pools {
 public:
  NodePools();
  // `signatures` borrows `mempool`: a copy would answer for the other's.
  NodePools(const NodePools&) = delete;
  NodePools& operator=(const NodePools&) = delete;
  Result<Hash> admit(const State& state, const types::Tx& tx, uint64_t now_ms) override;
  Result<Hash> admit(const State& state, const admission::TxRef& tx, uint64_t now_ms) override;
  std::vector<types::Tx> candidates(const State& state) override;
  void prune(const State& state, uint64_t now_ms) override;
  size_t tx_count() const override { return mempool.size(); }
  size_t pending_from(const Address& from) const override;
  bool add_evidence(const State& state, const types::Evidence& ev) override;
  std::vector<types::Evidence> evidence() const override { return evidence_pool.entries(); }
  void prune_evidence(const State& state) override { evidence_pool.prune(state); }
  size_t evidence_count() const override { return evidence_pool.size(); }
  const exec::PreVerified* pre_verified() const override { return &signatures; }

  mempool::Mempool mempool;
  mempool::EvidencePool evidence_pool;
  mempool::PoolSignatures signatures{mempool};
};

// The node's messages as the peer network's, and back (the node takes every
// kind, so the answer is never nullopt).
p2p::Msg to_net(const PeerMsg& m);
std::optional<PeerMsg> from_net(const p2p::Msg& m);

class NetWire final : public Wire {
 public:
  explicit NetWire(p2p::Net& net) : net_(net) {}
  void broadcast(const PeerMsg& msg, std::optional<PeerId> except) override;
  void send(PeerId peer, const PeerMsg& msg) override;
  void disconnect(PeerId peer) override { net_.disconnect(peer); }
  std::vector<std::string> peer_addrs() override { return net_.peer_addrs(); }
  void set_hello(const HelloMsg& hello) override;

 private:
  p2p::Net& net_;
};

}  // namespace qvl::node
