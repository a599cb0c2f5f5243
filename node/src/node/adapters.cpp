/*
 * Connects the node's ledger, pool and wire interfaces to the exec, mempool and p2p code. Ledger
 * and pool calls are mostly forwarded, with arguments repackaged and results narrowed to what the
 * caller needs. The wire part holds state of its own: broadcast transactions gather as encoded
 * frames until a count or byte limit, another kind of broadcast, or an outside flush() sends them.
 * Nothing here runs a timer, so the owner has to read due_ms() and call flush() once that time
 * comes.
 */
#include "node/adapters.h"

#include "exec/apply_block.h"
#include "exec/build_block.h"
#include "exec/commit_verify.h"
#include "exec/due_actions.h"
#include "exec/evidence.h"

namespace qvl::node {

// The unnamed bool is ignored: either value leads to the same call.
Status ExecLedger::apply_block(State& state, const types::Block& block, bool) {
  return exec::apply_block(state, block);
}

Status ExecLedger::apply_block_verified(State& state, const types::Block& block, bool,
                                        const exec::PreVerified* pre, const types::TxHashes* hashes) {
  return exec::apply_block(state, block, exec::serial_executor(), pre, hashes);
}

Result<types::Block> ExecLedger::build_block(const State& state, const Address& proposer, uint64_t time_ms,
                                             std::vector<types::Tx> candidates,
                                             const std::optional<types::Commit>& last_commit,
                                             std::vector<types::Evidence> evidence,
                                             std::vector<types::Commit> late_commits) {
  // Hands over no earlier signature results and keeps only the block of what was built.
  QVL_ASSIGN(exec::BuiltBlock built,
             build_block_state(state, proposer, time_ms, std::move(candidates), last_commit,
                               std::move(evidence), std::move(late_commits), nullptr));
  return std::move(built.block);
}

Result<exec::BuiltBlock> ExecLedger::build_block_state(const State& state, const Address& proposer,
                                                       uint64_t time_ms, std::vector<types::Tx> candidates,
                                                       const std::optional<types::Commit>& last_commit,
                                                       std::vector<types::Evidence> evidence,
                                                       std::vector<types::Commit> late_commits,
                                                       const exec::PreVerified* pre) {
  exec::BuildInputs in;
  in.proposer = proposer;
  in.timestamp_ms = time_ms;
  in.candidates = candidates;
  in.last_commit = last_commit;
  in.evidence = evidence;
  in.late_commits = late_commits;
  in.pre = pre;
  return exec::build_block_state(state, in);
}

bool ExecLedger::has_due_actions(const State& state, uint64_t now_ms) {
  return exec::has_due_actions(state, now_ms);
}

Status ExecLedger::check_vote(const State& state, std::span<const ActiveValidator> set,
                              const types::Vote& vote) {
  auto r = exec::check_vote(state, set, vote);
  // Only the error matters to the caller; a success value is dropped.
  if (!r.ok()) return r.error();
  return {};
}

NodePools::NodePools() : evidence_pool(exec::check_evidence) {}

Result<Hash> NodePools::admit(const State& state, const types::Tx& tx, uint64_t now_ms) {
  return mempool.admit(state, tx, now_ms);
}

Result<Hash> NodePools::admit(const State& state, const admission::TxRef& tx, uint64_t now_ms) {
  return mempool.admit(state, tx, now_ms);
}

// Passes no byte limit, so the whole pool is copied out in proposal order; the state is not
// consulted.
std::vector<types::Tx> NodePools::candidates(const State&) {
  std::vector<types::Tx> out;
  for (const admission::TxRef& t : mempool.candidates()) out.push_back(t->tx);
  return out;
}

std::optional<types::TxHashes::Known> NodePools::pooled_hashes(const types::Tx& tx) const {
  // A match is equal in every field, signatures included, so its stored id and hash hold for tx
  // and need not be computed again.
  const admission::VerifiedTx* v = mempool.pooled(tx);
  if (!v) return std::nullopt;
  return types::TxHashes::Known{v->id, v->hash};
}

void NodePools::prune(const State& state, uint64_t now_ms) { mempool.prune(state, now_ms); }

size_t NodePools::pending_from(const Address& from) const {
  const auto* q = mempool.queue(from);
  return q ? q->size() : 0;
}

bool NodePools::add_evidence(const State& state, const types::Evidence& ev) {
  return evidence_pool.add(state, ev);
}

p2p::Msg to_net(const PeerMsg& m) {
  return std::visit([](const auto& kind) { return p2p::Msg(kind); }, m);
}

std::optional<PeerMsg> from_net(const p2p::Msg& m) {
  return std::visit(
      [](const auto& kind) -> std::optional<PeerMsg> {
        using K = std::decay_t<decltype(kind)>;
        // Decided at compile time for each kind: one that PeerMsg cannot be built from yields
        // nullopt.
        if constexpr (std::is_constructible_v<PeerMsg, const K&>) {
          return PeerMsg(kind);
        } else {
          return std::nullopt;
        }
      },
      m.body);
}

// A PeerMsg is the network's own variant of the kinds (peer_msg.h): it is
// encoded as it stands, never copied into a Msg first (a proposal is a
// whole block).
void NetWire::broadcast(const PeerMsg& msg, std::optional<PeerId> except) {
  if (!std::holds_alternative<TxMsg>(msg)) {
    // Sends the waiting transactions first, so this message does not overtake those broadcast
    // before it.
    flush();
    net_.broadcast_body_except(msg, except);
    return;
  }
  // Only the first frame of a batch sets the deadline. With a first frame at 1000 and a second at
  // 1005, the batch stays due at 1000 + kGossipLingerMs, so steady traffic cannot postpone it.
  if (pending_.empty()) due_ms_ = mono_ms_() + kGossipLingerMs;
  // Each frame keeps its own excluded peer, since one batch can mix transactions with different
  // exclusions.
  pending_.push_back(p2p::Relay{p2p::encode_body(msg), except});
  pending_bytes_ += pending_.back().frame.size();
  // Tested after the append, so the last frame may carry the batch past the byte limit.
  if (pending_.size() >= kGossipBatchFrames || pending_bytes_ >= kGossipBatchBytes) flush();
}

void NetWire::flush() {
  if (pending_.empty()) return;
  net_.broadcast_frames(pending_);
  pending_.clear();
  pending_bytes_ = 0;
}

std::optional<uint64_t> NetWire::due_ms() const {
  if (pending_.empty()) return std::nullopt;
  return due_ms_;
}
// Leaves the pending batch alone, so a direct message can go out ahead of transactions broadcast
// earlier.
void NetWire::send(PeerId peer, const PeerMsg& msg) { net_.send_body(peer, msg); }
void NetWire::set_hello(const HelloMsg& hello) { net_.set_hello(to_net(hello)); }

}  // namespace qvl::node
