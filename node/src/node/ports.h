// The node's surroundings, each behind a small interface, so that the same
// consensus code runs on the real run time and in the deterministic
// simulation: the clocks and timers (Env), the peer network (Wire), block
// execution and building (Ledger), the two pools (Pools), and the blocking
// pool with the sending side it answers peers through (Blocking, Outbox).
//
// Every call is made from the consensus loop, one at a time; none of them
// may call back into the node. The one exception is Outbox, which the
// blocking pool's tasks use from their own threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "admission/verified_tx.h"
#include "crypto/keypair.h"
#include "exec/build_block.h"
#include "exec/tx_sigs.h"
#include "node/event.h"
#include "node/peer_msg.h"
#include "p2p/msg.h"
#include "p2p/net.h"
#include "state/state.h"
#include "types/block.h"
#include "types/evidence.h"
#include "types/proposal.h"
#include "types/tx.h"
#include "types/vote.h"
#include "util/result.h"

namespace qvl::node {

class Env {
 public:
  virtual ~Env() = default;
  // Wall clock, milliseconds since the Unix epoch.
  virtual uint64_t now_ms() = 0;
  // Monotonic clock in milliseconds (any origin).
  virtual uint64_t mono_ms() = 0;
  // Posts `ev` to the node's timer queue after at least `delay_ms`. Never
  // cancelled.
  virtual void schedule(Event ev, uint64_t delay_ms) = 0;
  // Signs with the validator key (KeyPair::sign unless a test decides).
  virtual Result<Bytes> sign(const KeyPair& key, ByteView message) { return key.sign(message); }
};

// What the node asks of the peer network. Broadcasts reach every connected
// peer but `except`; none of these waits or reports a failure.
class Wire {
 public:
  virtual ~Wire() = default;
  virtual void broadcast(const PeerMsg& msg, std::optional<PeerId> except) = 0;
  virtual void send(PeerId peer, const PeerMsg& msg) = 0;
  // Drops a peer that sent an invalid signature.
  virtual void disconnect(PeerId peer) = 0;
  virtual std::vector<std::string> peer_addrs() = 0;
  // Whether the node reaches no peer, and what its dials met
  // (p2p::Net::no_peer_reachable). By default nothing.
  virtual std::optional<p2p::NoPeerReachable> no_peer_reachable() { return std::nullopt; }
  virtual void set_hello(const HelloMsg& hello) = 0;
  // The peer brought something new and valid: a transaction, vote,
  // proposal or evidence this node relays, blocks it applied, a snapshot
  // chunk it took (p2p::Net::credit).
  virtual void credit(PeerId peer) { (void)peer; }
  // Room for an answer of up to `bytes` to the peer, taken before the
  // answer is read (the room moves into the task that reads it); null when
  // the peer is not reading what it was sent or the send budget is used up
  // (p2p::Net::reserve). By default always.
  virtual p2p::Room reserve(PeerId peer, uint64_t bytes) {
    (void)peer;
    (void)bytes;
    return std::make_shared<p2p::SendRoom>();
  }
};

// Where answers prepared off the consensus loop are sent. Thread-safe; never
// waits and reports no failure (a peer that is gone or whose queue is full
// misses the answer).
class Outbox {
 public:
  virtual ~Outbox() = default;
  virtual void send(PeerId peer, const PeerMsg& msg) = 0;
  // An already encoded frame, queued as it is.
  virtual void send_frame(PeerId peer, const p2p::Frame& frame) = 0;
  // The answer, in the room reserved for it (Wire::reserve).
  virtual void send_in_room(PeerId peer, const p2p::Frame& frame, const p2p::Room& room) {
    (void)room;
    send_frame(peer, frame);
  }
};

// The run time's pool for slow reads made for peers (block and snapshot
// files). `spawn` hands the task over and returns at once; the task runs
// later on another thread, or at once on the caller's (the simulation), and
// must not touch the Node. It answers through the Outbox it is given.
class Blocking {
 public:
  virtual ~Blocking() = default;
  virtual void spawn(std::function<void(Outbox&)> task) = 0;
};

// Block execution, building and vote checks of the ledger.
class Ledger {
 public:
  virtual ~Ledger() = default;
  // Applies `block` to `state` (replaced only on success). `check_clock`
  // false skips the comparison of the block time with the local clock. An
  // internal fault of the execution escapes as InternalFault.
  virtual Status apply_block(State& state, const types::Block& block, bool check_clock) = 0;
  // True when apply_block's outcome and resulting state never depend on
  // `check_clock`. Only then may the node take the state that checking a
  // proposal produced (check_clock false) as the final apply of the very
  // same block on the very same state (check_clock true), instead of
  // applying it a second time.
  virtual bool ignores_clock_check() const { return false; }
  // The proposer's block; may throw InternalFault.
  virtual Result<types::Block> build_block(const State& state, const Address& proposer, uint64_t time_ms,
                                           std::vector<types::Tx> candidates,
                                           const std::optional<types::Commit>& last_commit,
                                           std::vector<types::Evidence> evidence,
                                           std::vector<types::Commit> late_commits) = 0;
  // apply_block with the transactions that `pre` vouches for checked
  // without their signature verifications (exec::PreVerified, null for
  // none), and with the block's own transaction hashes when `hashes` is
  // not null (types::TxHashes made from this very block): the same outcome
  // and state. By default neither is used.
  virtual Status apply_block_verified(State& state, const types::Block& block, bool check_clock,
                                      const exec::PreVerified* pre, const types::TxHashes* hashes) {
    (void)pre;
    (void)hashes;
    return apply_block(state, block, check_clock);
  }
  // build_block, the candidates `pre` vouches for not verified again, with
  // the state that apply_block of the block on `state` gives, where the
  // ledger can tell it without applying the block (exec/build_block.h).
  // By default build_block and no state.
  virtual Result<exec::BuiltBlock> build_block_state(const State& state, const Address& proposer,
                                                     uint64_t time_ms, std::vector<types::Tx> candidates,
                                                     const std::optional<types::Commit>& last_commit,
                                                     std::vector<types::Evidence> evidence,
                                                     std::vector<types::Commit> late_commits,
                                                     const exec::PreVerified* pre) {
    (void)pre;
    QVL_ASSIGN(types::Block b, build_block(state, proposer, time_ms, std::move(candidates), last_commit,
                                           std::move(evidence), std::move(late_commits)));
    return exec::BuiltBlock{std::move(b), std::nullopt};
  }
  // Whether a delayed action, recovery or release falls due at `now_ms`.
  virtual bool has_due_actions(const State& state, uint64_t now_ms) = 0;
  // Checks a vote's signature with its validator's registered key, the
  // validator being in `set`.
  virtual Status check_vote(const State& state, std::span<const ActiveValidator> set,
                            const types::Vote& vote) = 0;
};

// The transaction pool and the evidence pool.
class Pools {
 public:
  virtual ~Pools() = default;
  // Admits a transaction; its witness hash, or the refusal. May throw
  // InternalFault.
  virtual Result<Hash> admit(const State& state, const types::Tx& tx, uint64_t now_ms) = 0;
  // The same for a transaction whose id, hash and size are known, and
  // which may carry a stamp of a screening (admission/verified_tx.h) that
  // spares the pool verifying its signatures again.
  virtual Result<Hash> admit(const State& state, const admission::TxRef& tx, uint64_t now_ms) {
    return admit(state, tx->tx, now_ms);
  }
  virtual std::vector<types::Tx> candidates(const State& state) = 0;
  // The id and witness hash of the pooled copy of `tx` (every field equal),
  // made under the chain's genesis hash; nothing when none is pooled.
  virtual std::optional<types::TxHashes::Known> pooled_hashes(const types::Tx& tx) const {
    (void)tx;
    return std::nullopt;
  }
  // The pooled transactions whose signatures the pool verified, for the
  // block checks (exec::PreVerified); null when the pool vouches for none.
  virtual const exec::PreVerified* pre_verified() const { return nullptr; }
  virtual void prune(const State& state, uint64_t now_ms) = 0;
  virtual size_t tx_count() const = 0;
  // Transactions of `from` waiting in the pool.
  virtual size_t pending_from(const Address& from) const = 0;

  // Offers evidence; true when the pool took it.
  virtual bool add_evidence(const State& state, const types::Evidence& ev) = 0;
  // The evidence held, in ascending address order.
  virtual std::vector<types::Evidence> evidence() const = 0;
  virtual void prune_evidence(const State& state) = 0;
  virtual size_t evidence_count() const = 0;
};

}  // namespace qvl::node
