// Node: the whole mutable state of a consensus node and its operations.
//
// One Node per process, owned by the consensus loop, which calls one
// operation at a time: nothing in it is locked. It reaches the outside only
// through the interfaces of ports.h, the store and the published view, so
// the same code runs on the real run time and in the simulation.
//
// "The height" is the height being decided, state.height + 1. "Active
// weight" is the sum of the weights of the state's active set (u128), the
// denominator of every threshold: more than two thirds is w × 3 > total × 2,
// more than one third w × 3 > total, both strict.
//
// Faults: an InternalFault escaping an operation is a fault of this program
// and ends the process (exit 101, by the loop's supervisor). The operations
// catch it only where a foreign input may cause it: building a block,
// admitting a transaction, checking a proposed block and executing a final
// block (which halts the node instead).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "crypto/keypair.h"
#include "node/clock_skew.h"
#include "node/config.h"
#include "node/download.h"
#include "node/event.h"
#include "node/peer_msg.h"
#include "node/ports.h"
#include "node/serve.h"
#include "node/snapshot.h"
#include "node/step.h"
#include "node/view.h"
#include "state/state.h"
#include "store/sign_guard.h"
#include "store/store.h"
#include "types/block.h"
#include "types/commit.h"
#include "types/proposal.h"
#include "types/vote.h"
#include "util/result.h"
#include "util/u128.h"

namespace qvl::node {

// A refusal of a proposal or vote. `bad_signature` marks the kind whose
// sender the message handling disconnects; the test is on the kind, never
// on the text.
struct Refusal {
  std::string text;
  bool bad_signature = false;

  const std::string& message() const { return text; }
  bool operator==(const Refusal&) const = default;
};

inline Refusal refuse(std::string text) { return Refusal{std::move(text), false}; }
inline Refusal bad_signature(std::string text) { return Refusal{std::move(text), true}; }

template <typename T>
using Checked = Result<T, Refusal>;

using store::LogLevel;
using LogSink = std::function<void(LogLevel, const std::string&)>;

// The optional block hash a vote is for (nullopt: nil).
using Value = std::optional<Hash>;

// The key of the body of a block: SHA3-256 over the header hash, the
// witness hash of every transaction (which covers all of its fields and
// both signatures), every evidence item and the commits, so that two copies
// with one header and different bodies never share a verdict. The second
// form takes the block's own transaction hashes (types::TxHashes made from
// it); both give the same key.
Hash body_key(const types::Block& block);
Hash body_key(const types::Block& block, const types::TxHashes& hashes);
// True when a transaction (by id) or an evidence item (by hash) occurs
// twice; the second form with the block's own transaction hashes.
bool has_duplicate_items(const types::Block& block);
bool has_duplicate_items(const types::Block& block, const types::TxHashes& hashes);

// Timeout delays, in milliseconds, by round.
uint64_t propose_timeout_ms(uint32_t round);
uint64_t vote_timeout_ms(uint32_t round);  // prevote and precommit

// One-shot rules recorded in round_marks.
inline constexpr uint8_t kMarkPrevoteTimeout = 3;
inline constexpr uint8_t kMarkPolka = 4;
inline constexpr uint8_t kMarkPrecommitTimeout = 6;

inline constexpr size_t kMaxFutureMsgs = 2000;
inline constexpr size_t kMaxProposalServed = 10'000;
inline constexpr uint32_t kMaxReplacements = 4;
inline constexpr uint32_t kMaxRulePasses = 32;
inline constexpr uint64_t kMaxAheadMs = 10'000;
inline constexpr uint64_t kIdleRecheckMs = 250;
inline constexpr uint64_t kRelayEveryTicks = 5;
inline constexpr uint64_t kPeerHeightExpiryMs = 60'000;
inline constexpr size_t kMaxPeerHeights = 1024;
inline constexpr uint64_t kTickAskAgainMs = 1000;
inline constexpr size_t kMaxKeptStates = 4;

struct NodeOptions {
  std::optional<KeyPair> key;
  std::optional<store::SignGuard> guard;  // present exactly when key is
  std::optional<std::pair<KeyPair, uint64_t>> faucet;
  std::optional<store::Store> store;  // none: nothing is written (tests)
  uint64_t retain_blocks = 0;
  std::optional<Checkpoint> trusted_checkpoint;
  // What snapshots are checked against; taken from the starting state when
  // absent (it belongs to the chain by then).
  std::optional<GenesisFacts> genesis;
  // QUORVELER_ALLOW_STALE_SYNC as read at start-up (allow_stale_env).
  bool allow_stale = false;
  // Where serving reads run; none: at once on the loop, answered through
  // the Wire (the simulation and tests).
  Blocking* blocking = nullptr;
  std::shared_ptr<SharedView> view;  // made when absent
  LogSink log;                       // default: dropped
  // Told of every block made final, after the state has advanced (for the
  // node's tools and tests).
  std::function<void(const types::Block&, const types::Commit&)> on_final;
};

class Node {
 public:
  Node(State state, std::optional<types::Commit> last_commit, Env& env, Wire& wire, Ledger& ledger,
       Pools& pools, NodeOptions options);

  // ---- position and ledger
  State state;
  std::optional<types::Commit> last_commit;
  uint32_t round = 0;
  Step step = Step::Propose;
  bool started = false;

  // ---- the height being decided (emptied at every new height)
  std::map<uint32_t, types::Proposal> proposals;
  // The transaction hashes and the body key of each held proposal, computed
  // once from its block when it is accepted (or lazily, for a proposal put
  // in place directly): every check of the block (its duplicate items, the
  // body roots of the block check, the key of the validity memo that every
  // relayed copy, have_proposal and rule looks up) would otherwise hash the
  // whole block again. An entry goes whenever its proposal changes.
  struct HeldHashes {
    types::TxHashes txs;
    Hash body_key{};
  };
  std::map<uint32_t, HeldHashes> proposal_hashes;
  std::map<std::pair<uint32_t, types::VoteType>, std::map<Address, types::Vote>> votes;
  // The conflicting second prevotes of equivocators, by round and then
  // (validator, block hash), kept only for blocks of proposals held here.
  // They count toward a polka (`two_thirds_for`) beside the first vote,
  // which stays in `votes` for every other count: a polka that the other
  // validators saw and locked on must not stay hidden from this node by the
  // copy the equivocator sent it first. Counting a validator for every
  // block it signed is safe, as two polkas in one round would still need
  // more than a third of the weight to have equivocated.
  std::map<uint32_t, std::map<std::pair<Address, Hash>, types::Vote>> conflicting_prevotes;
  std::map<Hash, bool> validity;
  // The states that checking proposed blocks produced, newest last, at most
  // kMaxKeptStates (a byzantine leader may send many blocks; the oldest
  // goes first). Finalising one of these blocks takes its state instead of
  // applying the block again. An entry stands only for the block of its
  // body key (which covers the header and the whole body) applied to the
  // state it was checked on, named by height, last block hash, last
  // timestamp and state root; finalize compares all of them before it takes
  // an entry. Kept only when the ledger ignores the clock check, for the
  // check applies without it and finalisation with it.
  struct KeptState {
    Hash key;
    uint64_t height = 0;
    Hash parent{};
    uint64_t parent_time_ms = 0;
    Hash root{};
    State post;
  };
  std::vector<KeptState> kept_states;
  std::set<std::pair<uint32_t, uint8_t>> round_marks;
  types::RoundBlock locked;
  types::RoundBlock valid;
  std::map<uint32_t, uint32_t> replacements;
  std::vector<types::Vote> own_votes;
  std::map<uint32_t, uint64_t> proposal_asked;  // round -> monotonic ms
  std::set<std::pair<PeerId, uint32_t>> proposal_served;

  // ---- pools
  std::map<uint64_t, types::Commit> late_pool;

  // ---- keys and signing
  std::optional<KeyPair> key;
  std::optional<store::SignGuard> guard;
  std::optional<std::pair<KeyPair, uint64_t>> faucet;
  std::deque<uint64_t> faucet_payouts;        // monotonic ms, oldest first
  std::map<Address, uint64_t> faucet_recent;  // address -> state height

  // ---- peer protocol bookkeeping
  std::vector<std::pair<PeerId, PeerMsg>> future_msgs;
  std::map<PeerId, uint64_t> sync_asked;  // monotonic ms
  ClockSkew clock_skew{kMaxAheadMs};      // this clock against the peers' proposals
  // The newest height each peer is known to have made final: from its
  // hello, and from a proposal or vote of a later height it relayed. What
  // the tick's catch-up asks by; an entry not renewed within
  // kPeerHeightExpiryMs is forgotten, and at most kMaxPeerHeights are kept.
  struct PeerHeight {
    uint64_t height = 0;
    uint64_t seen = 0;  // monotonic ms
  };
  std::map<PeerId, PeerHeight> peer_heights;
  // The height at the previous tick, and the peer its catch-up asked last.
  uint64_t tick_height = 0;
  std::optional<PeerId> tick_asked;
  uint64_t regossip_ticks = 0;
  std::map<std::pair<PeerId, uint8_t>, uint64_t> served;  // (peer, ServeKind) -> monotonic ms
  ServePermits serve_permits;
  std::optional<SnapshotDownload> snapshot_download;
  // Snapshot downloads that were abandoned, refused or went idle; from
  // kDownloadAttempts on, the node catches up by blocks instead.
  uint32_t download_failures = 0;

  // ---- surroundings
  std::optional<store::Store> store;
  // The last final block as the store wrote it, for the next save's
  // compaction of it.
  store::SaveMemo save_memo;
  std::string genesis_hex;
  std::optional<Checkpoint> trusted_checkpoint;
  GenesisFacts genesis;
  bool allow_stale = false;
  std::optional<uint64_t> stale_warned_at;  // monotonic ms
  uint64_t retain_blocks = 0;
  std::shared_ptr<SharedView> view;
  std::optional<std::string> halted;

  // ---- identity
  std::optional<Address> own_address() const;
  bool in_active_set(const Address& a) const;
  uint64_t active_weight_of(const Address& a) const;
  u128 active_weight() const;
  // The leader of round r of height h: schedule[(h + r) mod len]; none for an
  // empty schedule.
  std::optional<Address> leader(uint64_t height, uint32_t r) const;

  // ---- timers and scheduling
  void schedule(Event ev, uint64_t delay_ms);
  void schedule_start();
  // Nothing to decide at wall time `now`: no transaction or evidence pooled,
  // no action due, and the heartbeat after the last block not yet passed.
  // The height's start waits then (looked at again every kIdleRecheckMs).
  bool idle(uint64_t now);

  // ---- rounds and proposing
  void start_round(uint32_t r);
  void propose();
  // Broadcasts the prevotes of the polka behind `valid`.
  void send_proof_of_lock();

  // ---- proposals
  Checked<void> accept_proposal(const types::Proposal& p);
  bool is_valid(const types::Block& block);
  // The same with the block's body key already known, and with its own
  // transaction hashes where the caller holds them.
  bool is_valid(const types::Block& block, const Hash& key, const types::TxHashes* hashes = nullptr);
  // is_valid of the proposal held for round `r` (which must exist), with
  // its held hashes.
  bool is_valid_held(uint32_t r);
  // The hashes and the body key of the proposal held for round `r` (which
  // must exist).
  const HeldHashes& held_hashes(uint32_t r);
  const Hash& held_body_key(uint32_t r) { return held_hashes(r).body_key; }
  // The hashes and the body key of a block, each transaction's taken from
  // the pool's copy where the pool holds that very transaction.
  HeldHashes hashes_of(const types::Block& block) const;

  // ---- votes and tallies
  Checked<bool> add_vote(types::Vote vote);
  std::pair<u128, std::map<Value, u128>> tally(uint32_t r, types::VoteType t) const;
  std::optional<Value> two_thirds_for(uint32_t r) const;
  // Whether precommits of more than a third of the weight for H in round r
  // prove that a polka for H existed in r.
  bool precommits_prove_polka(uint32_t r, const Hash& H) const;

  // ---- own votes
  void cast(types::VoteType t, Value value);
  void restore_last_vote();

  // ---- rule evaluation
  void process_rules();

  // ---- finalisation and late precommits
  // Makes `block` final with `commit`: applies it (or, given its body key,
  // takes the state its proposal check kept for this very state), stores
  // it, and moves on to the next height. Nothing happens while the head is
  // too old to sync from (stale_head_blocked) or when `block` is at the
  // trusted checkpoint's height and is not the trusted block.
  void finalize(const types::Block& block, const types::Commit& commit,
                std::optional<Hash> key = std::nullopt);
  void add_late_precommit(const types::Vote& vote, PeerId from);
  void prune_late_pool();

  // ---- peer messages and events
  void on_msg(PeerId from, const PeerMsg& msg);
  // Passes a message that was new to this node on to every peer but its
  // sender, and credits the sender with it (Wire::credit).
  void relay(const PeerMsg& msg, PeerId from);
  void buffer_future(PeerId from, const PeerMsg& msg);
  // Asks `peer` for the blocks after this node's height: not while the
  // head is stale, and unless forced at most once in 2 s per peer.
  void request_sync(PeerId peer, bool force);
  // Records that `peer` has made `height` final (the hello's height
  // replaces what was known; a relayed message only raises it).
  void note_peer_height(PeerId peer, uint64_t height, bool replace);
  // Once a tick: a running snapshot download asks again for a chunk that
  // has not come (and fails once idle for kDownloadIdleMs); a node below its
  // checkpoint starts a download from a peer known to be at or above it; a
  // node whose height has not moved since the last tick while a peer is
  // known to be ahead asks one of those peers for blocks, each in turn.
  // Nothing rests on a hello coming, which a peer sends only every 20 s.
  void sync_tick();
  // Catch-up by blocks: in height order, makes final every received block
  // that continues this node's chain with a certificate of more than two
  // thirds of the active weight (checked, then tried on a scratch state);
  // blocks at final heights go to the conflict check. Asks the sender for
  // more when every block of the message was applied.
  void on_blocks(PeerId from, const std::vector<store::StoredBlock>& blocks);
  // Compares a peer's block at a final height with ours; writes the
  // conflict file and halts when both carry a valid certificate of more
  // than two thirds; disconnects a peer whose certificate is invalid.
  void check_conflict(PeerId peer, const store::StoredBlock& theirs);

  // ---- serving peers (throttled per peer and kind, at most four at once;
  // a dropped request gets no answer)
  void serve(PeerId peer, uint64_t arg, ServeKind kind);
  void serve_chunk(PeerId peer, uint64_t height, uint32_t index);

  // ---- snapshots and the trusted checkpoint
  // Checks a peer's snapshot against the trusted checkpoint (its hash read
  // case-insensitively),
  // the genesis and its own header and commit (check_snapshot), stores it
  // with its validator set and makes it the node's state, resetting the
  // height. On error nothing of the node has changed (the snapshot file may
  // be written when the validator set's write fails).
  Status accept_snapshot(store::Snapshot snap);
  // False (with an ERROR line) for a header at the checkpoint's height that
  // is not the checkpointed block; the hash is compared case-insensitively.
  bool matches_checkpoint(const types::BlockHeader& header);
  // True when the head is older than the unbonding period and neither the
  // stale switch is on nor the head is below a trusted checkpoint; logs
  // the refusal at most once a minute.
  bool stale_head_blocked();
  // One chunk of the running snapshot download.
  void on_snapshot_chunk(PeerId from, const SnapshotChunkMsg& chunk);

  void handle(Event ev);
  Result<Hash> admit_tx(const types::Tx& tx);
  Result<Hash> admit_tx(const admission::TxRef& tx);
  void regossip();
  void publish(bool full);

  // Log lines go here (and nowhere by default).
  void log(LogLevel level, const std::string& line) const {
    if (log_) log_(level, line);
  }

  Env& env() { return env_; }
  Wire& wire() { return wire_; }
  Ledger& ledger() { return ledger_; }
  Pools& pools() { return pools_; }
  Blocking& blocking() { return *blocking_; }

 private:
  // As finalize, with the state after the block when one is at hand
  // (nullopt: the block is applied here).
  void finalize_on(const types::Block& block, const types::Commit& commit, std::optional<State> next);
  // Keeps `post`, the state after the block of body key `key` on the
  // current state, for finalize.
  void keep_state(const Hash& key, State post);
  // The verdict and state of the proposal check for this node's own block,
  // held as the proposal of round `r`, from its build: `post` is what
  // applying it to the current state gives (Ledger::build_block_state). The
  // check's other rule (no repeated item) is run here; the block is not
  // applied again.
  void keep_built(uint32_t r, State post);
  // Takes the state kept for the block of body key `key` on the current
  // state, if any.
  std::optional<State> take_kept_state(const Hash& key);
  void persist_lock_or_log(bool& ok);
  // Whether the double-sign guard lets this node sign at `point`; a
  // refusal is logged, at INFO when it keeps what was signed before a
  // restart (the guard doing its work), else at WARN.
  bool guard_allows(const store::SignPoint& point);
  void reset_height();
  void handle_faucet(FaucetEvent& ev);
  void on_hello(PeerId from, const HelloMsg& hello);
  void start_download(PeerId from, uint64_t height);
  void download_failed();
  // The download's part of sync_tick; true when it leaves nothing to the
  // catch-up by blocks this tick.
  bool download_tick(uint64_t now);
  // The first peer after tick_asked (in id order, wrapping around) known to
  // have made `min_height` final.
  std::optional<PeerId> next_peer_from(uint64_t min_height) const;

  Env& env_;
  Wire& wire_;
  Ledger& ledger_;
  Pools& pools_;
  std::unique_ptr<Blocking> own_blocking_;
  Blocking* blocking_ = nullptr;
  LogSink log_;
  std::function<void(const types::Block&, const types::Commit&)> on_final_;
};

// The certificate of a synced or stored block: `commit` is for the block's
// height ("commit is for a different height") and passes exec::verify_commit
// against `set` (the set that signs the block: the active set of the state
// before it), which refuses a signer outside the set. Such a commit is the
// one this node keeps as the block's certificate and carries into its next
// proposal as the last commit, which every validator checks the same way.
Status certify(const State& state, std::span<const ActiveValidator> set, const types::Block& block,
               const types::Commit& commit);

// The node's own chain read back from its store: the newest local snapshot
// of the same chain and genesis, then every stored block after it,
// verified against its certificate and re-executed. An invalid block fails
// with "stored block {} is invalid; the data directory is corrupt".
struct Restored {
  State state;
  std::optional<types::Commit> last_commit;
};
Result<Restored> restore_from_store(Ledger& ledger, State genesis_state, const store::Store& store);

// The first 6 bytes of a hash as 12 lowercase hexadecimal digits.
std::string short_hex(const Hash& h);

}  // namespace qvl::node
