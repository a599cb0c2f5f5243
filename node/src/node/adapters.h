// The production implementations of the node's interfaces: block execution
// and building of the ledger (exec), the transaction and evidence pools
// (mempool), and the peer network (p2p::Net) with its message kinds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
  std::optional<types::TxHashes::Known> pooled_hashes(const types::Tx& tx) const override;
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

// Transactions to gossip wait, encoded, for at most kGossipLingerMs
// after the first of them, then go to the network as one batch
// (Net::broadcast_frames): one wake-up of each peer's writer and one socket
// write for all of them, where every transaction used to cost one of each,
// and one read for the receiver. A batch goes earlier when it holds
// kGossipBatchFrames frames or kGossipBatchBytes bytes, and whenever any
// other message is broadcast, which it then precedes: votes, proposals and
// every other kind are never delayed. The frames are the ones the network
// would have written one by one. At 200 transactions a second, 5 ms sent
// nearly every one alone; 20 ms sends about four a batch and took a fifth
// of a node's context switches off, while 50 ms took next to nothing more.
inline constexpr uint64_t kGossipLingerMs = 20;
inline constexpr size_t kGossipBatchFrames = 256;
inline constexpr size_t kGossipBatchBytes = 4 * 1024 * 1024;

// The Wire of the real run time. Not thread-safe: used from the consensus
// loop's thread only, which also calls flush() once due_ms() has come.
class NetWire final : public Wire {
 public:
  // `mono_ms`: the clock a batch's age is measured on (the loop's).
  NetWire(p2p::Net& net, std::function<uint64_t()> mono_ms) : net_(net), mono_ms_(std::move(mono_ms)) {}
  void broadcast(const PeerMsg& msg, std::optional<PeerId> except) override;
  void send(PeerId peer, const PeerMsg& msg) override;
  void disconnect(PeerId peer) override { net_.disconnect(peer); }
  void credit(PeerId peer) override { net_.credit(peer); }
  p2p::Room reserve(PeerId peer, uint64_t bytes) override { return net_.reserve(peer, bytes); }
  std::vector<std::string> peer_addrs() override { return net_.peer_addrs(); }
  std::optional<p2p::NoPeerReachable> no_peer_reachable() override { return net_.no_peer_reachable(); }
  void set_hello(const HelloMsg& hello) override;

  // Hands the waiting transactions to the network now.
  void flush();
  // When the waiting transactions must go (on the `mono_ms` clock); nothing
  // when none waits.
  std::optional<uint64_t> due_ms() const;

 private:
  p2p::Net& net_;
  std::function<uint64_t()> mono_ms_;
  std::vector<p2p::Relay> pending_;
  size_t pending_bytes_ = 0;
  uint64_t due_ms_ = 0;
};

}  // namespace qvl::node
