// The content checks of snapshots, and the node's snapshot adoption and
// checkpoint rules.
#include "node/snapshot.h"

#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "exec/commit_verify.h"
#include "node/node.h"
#include "state/active_set.h"
#include "util/fault.h"
#include "util/hex.h"

namespace qvl::node {

GenesisFacts GenesisFacts::of(const Genesis& g) {
  return {g.chain_id, g.hash(), g.genesis_time_ms, g.params};
}

GenesisFacts GenesisFacts::of(const State& s) {
  return {s.chain_id, s.genesis_hash, s.genesis_time_ms, s.params};
}

Status check_state_matches_genesis(const State& state, const GenesisFacts& g) {
  if (state.chain_id != g.chain_id) return Error("state is for a different chain");
  if (state.genesis_hash != g.hash) return Error("state is for another genesis");
  if (state.genesis_time_ms != g.time_ms) return Error("state genesis time does not match the genesis file");
  // The parameters are plain numbers, so equal records are equal JSON values.
  if (!(state.params == g.params)) return Error("state chain parameters do not match the genesis file");
  return {};
}

Status check_state_matches_genesis(const State& state, const Genesis& genesis) {
  return check_state_matches_genesis(state, GenesisFacts::of(genesis));
}

namespace {

Error corrupt(std::string message) { return Error(std::move(message), ErrorCode::corrupt); }

}  // namespace

namespace {

Status check_snapshot_unguarded(const store::Snapshot& snap, const GenesisFacts& g) {
  const types::BlockHeader& hd = snap.header;
  const State& st = snap.state;
  if (hd.chain_id != g.chain_id || st.chain_id != g.chain_id)
    return corrupt("snapshot is for a different chain");
  if (hd.genesis_hash != g.hash) return corrupt("snapshot header names another genesis");
  if (Status s = check_state_matches_genesis(st, g); !s.ok()) return corrupt(s.error().message());
  const Hash block_hash = hd.hash();
  if (st.height != hd.height || st.last_block_hash != block_hash)
    return corrupt("snapshot state is for a different block");
  if (st.last_timestamp_ms != hd.timestamp_ms)
    return corrupt("snapshot timestamp does not match the checkpointed block");
  // Everything the header commits to is recomputed from the state: a
  // snapshot file altered anywhere (a balance, a validator) fails here.
  if (st.root() != hd.state_root) return corrupt("snapshot contents do not match the state root");
  if (state::validators_hash(st) != hd.next_validators_hash)
    return corrupt("snapshot validator set does not match the checkpointed block");
  if (Status s = st.check_invariant(); !s.ok()) return corrupt(s.error().message());
  if (snap.commit.height != hd.height) return corrupt("commit is for a different height");
  if (Status s = exec::verify_commit(st, st.content.prev_active, snap.commit, block_hash); !s.ok())
    return corrupt("snapshot commit certificate is invalid: " + s.error().message());
  return {};
}

}  // namespace

Status check_snapshot(const store::Snapshot& snap, const GenesisFacts& g) {
  // The state is outside input here: a broken internal invariant met while
  // reading it (a set member without a validator record, say) is damage to
  // the snapshot, not a fault of this program.
  try {
    return check_snapshot_unguarded(snap, g);
  } catch (const InternalFault& f) {
    return corrupt(std::string("snapshot is damaged: ") + f.what());
  }
}

Status check_snapshot(const store::Snapshot& snap, const Genesis& genesis) {
  return check_snapshot(snap, GenesisFacts::of(genesis));
}

bool checkpoint_names(const Checkpoint& cp, const Hash& hash) {
  const std::string ours = hex::encode(hash);
  if (cp.hash.size() != ours.size()) return false;
  for (size_t i = 0; i < ours.size(); ++i) {
    char c = cp.hash[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != ours[i]) return false;
  }
  return true;
}

bool allow_stale_env() {
  const char* v = std::getenv("QUORVELER_ALLOW_STALE_SYNC");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace qvl::node

// ---- the node's snapshot and checkpoint rules

namespace qvl::node {

namespace {

constexpr uint64_t kStaleWarnEveryMs = 60'000;
constexpr uint64_t kHourMs = 3'600'000;

}  // namespace

Status Node::accept_snapshot(store::Snapshot snap) {
  if (!trusted_checkpoint) return Error("no trusted checkpoint configured");
  const Checkpoint& cp = *trusted_checkpoint;
  if (state.height >= cp.height) return Error("already past the checkpoint");
  // The hash is read as matches_checkpoint reads it, whatever the case of
  // its letters: a checkpoint pasted in capitals must not make every
  // download fail here while catch-up follows the same block.
  if (snap.header.height != cp.height || !checkpoint_names(cp, snap.header.hash()))
    return Error("snapshot does not match the trusted checkpoint");
  if (Status s = check_snapshot(snap, genesis); !s.ok()) return s.error();
  if (store) {
    if (Status s = store->save_snapshot(snap); !s.ok()) return s.error();
    if (Status s = store->save_valset(state::validator_set(snap.state)); !s.ok()) return s.error();
  }
  state = std::move(snap.state);
  last_commit = std::move(snap.commit);
  log(LogLevel::info, fmt::format("state synced from trusted checkpoint at height {}", cp.height));
  reset_height();
  future_msgs.clear();
  own_votes.clear();
  late_pool.clear();
  wire_.set_hello(HelloMsg{state.chain_id, genesis_hex, state.height});
  publish(true);
  schedule_start();
  return {};
}

bool Node::matches_checkpoint(const types::BlockHeader& header) {
  if (!trusted_checkpoint || header.height != trusted_checkpoint->height) return true;
  const Hash h = header.hash();
  if (checkpoint_names(*trusted_checkpoint, h)) return true;
  log(LogLevel::error, fmt::format("block {} {} is not the trusted checkpoint {}; not following it",
                                   header.height, hex::encode(h), trusted_checkpoint->hash));
  return false;
}

bool Node::stale_head_blocked() {
  const uint64_t now = env_.now_ms();
  const uint64_t head = state.last_timestamp_ms;
  const uint64_t unbonding = state.params.unbonding_ms;
  const uint64_t fresh_until = head > UINT64_MAX - unbonding ? UINT64_MAX : head + unbonding;
  if (now <= fresh_until) return false;
  // A checkpoint vouches only for the chain up to its own height: past it,
  // a stale head is as dangerous as without one.
  if (allow_stale || (trusted_checkpoint && state.height < trusted_checkpoint->height)) return false;
  const uint64_t mono = env_.mono_ms();
  if (stale_warned_at && mono - *stale_warned_at < kStaleWarnEveryMs) return true;
  stale_warned_at = mono;
  log(LogLevel::error,
      fmt::format(
          "refusing to sync: this node's newest block (height {}) is {} h old, older than the unbonding "
          "period ({} h). Validators from then may have withdrawn their stake and could sign a false "
          "history (a long-range attack), so the node will not follow any chain from here on its own. To "
          "continue, add a recent block you trust to the node config and restart: \"trusted_checkpoint\": "
          "{{\"height\": <H>, \"hash\": \"<block hash>\"}}. Take it from a source you trust (your own other "
          "node's /checkpoints, the project's published checkpoints, a friend's node), never from the peers "
          "this node syncs from.",
          state.height, (now - head) / kHourMs, unbonding / kHourMs));
  return true;
}

}  // namespace qvl::node
