// Snapshot checks: whether a ledger state belongs to this chain, whether a
// snapshot is what its own header and certificate say it is, and the rules
// of the trusted checkpoint.
//
// A snapshot is trusted for nothing it carries: its header names a block,
// and the state is accepted as "the state after that block" only when every
// fact the header commits to is recomputed from the state and agrees (height
// and hash, time, state root, next validator set), the supply invariant
// holds and more than two thirds of the set that signed the block certify
// it. The same checks serve a snapshot received from a peer (before the
// checkpoint match of Node::accept_snapshot) and the newest local snapshot
// at start-up, since a data directory can be damaged or edited as well.
//
// Everything here is pure (no clock, no file, no log) except allow_stale_env,
// which reads the environment; all of it is safe on any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "genesis/genesis.h"
#include "node/config.h"
#include "state/state.h"
#include "store/records.h"
#include "util/bytes.h"
#include "util/result.h"

namespace qvl::node {

// What a state must share with the genesis file of its chain. Built from
// the file itself, or (for a node started without one at hand, as in
// tests) from a state already known to belong to it.
struct GenesisFacts {
  std::string chain_id;
  Hash hash{};
  uint64_t time_ms = 0;
  ChainParams params;

  static GenesisFacts of(const Genesis& g);
  static GenesisFacts of(const State& s);
};

// Success when `state` belongs to `genesis`; otherwise the first mismatch,
// in this order: "state is for a different chain", "state is for another
// genesis", "state genesis time does not match the genesis file", "state
// chain parameters do not match the genesis file". Callers add their own
// context.
Status check_state_matches_genesis(const State& state, const Genesis& genesis);
Status check_state_matches_genesis(const State& state, const GenesisFacts& genesis);

// The content checks of a snapshot, against the genesis and its own header
// and commit, in this order (the first failure is the result):
//   "snapshot is for a different chain"          header or state chain id
//   "snapshot header names another genesis"      header genesis hash
//   check_state_matches_genesis's message, unchanged
//   "snapshot state is for a different block"    state height / last block
//                                                hash against the header
//   "snapshot timestamp does not match the checkpointed block"
//   "snapshot contents do not match the state root"
//   "snapshot validator set does not match the checkpointed block"
//   State::check_invariant's message, unchanged
//   "commit is for a different height"
//   "snapshot commit certificate is invalid: {cause}"  (the commit checked
//                                                against the state's
//                                                prev_active set, the set
//                                                that signed the block)
// A broken internal invariant met while reading the state fails as
// "snapshot is damaged: {what}". Every failure has ErrorCode::corrupt. Costs one state-root computation and
// one signature check per commit signer; it changes nothing.
Status check_snapshot(const store::Snapshot& snap, const Genesis& genesis);
Status check_snapshot(const store::Snapshot& snap, const GenesisFacts& genesis);

// Whether `hash` is the checkpoint's block: the checkpoint's text compared
// with the lowercase hexadecimal of `hash`, ignoring the case of ASCII
// letters (operators paste hashes from anywhere).
bool checkpoint_names(const Checkpoint& cp, const Hash& hash);

// Reads QUORVELER_ALLOW_STALE_SYNC once per call: true only for the exact
// value "1". The caller logs the warning that goes with a true answer
// (kAllowStaleWarning), so that this stays free of a logger.
bool allow_stale_env();
inline constexpr std::string_view kAllowStaleWarning =
    "QUORVELER_ALLOW_STALE_SYNC=1: long-range attack protection is OFF (devnets only)";

}  // namespace qvl::node
