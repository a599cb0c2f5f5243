#include "node/snapshot.h"

#include <cstdlib>

#include "exec/commit_verify.h"
#include "state/active_set.h"
#include "util/fault.h"
#include "util/hex.h"

namespace qvl::node {

GenesisFacts GenesisFacts::of(const Genesis& g) { return {g.chain_id, g.hash(), g.genesis_time_ms, g.params}; }

GenesisFacts GenesisFacts::of(const State& s) { return {s.chain_id, s.genesis_hash, s.genesis_time_ms, s.params}; }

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
  if (hd.chain_id != g.chain_id || st.chain_id != g.chain_id) return corrupt("snapshot is for a different chain");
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
