// Catch-up by blocks, and the certificate check of stored and synced blocks.
#include <algorithm>

#include <fmt/format.h>

#include "exec/commit_verify.h"
#include "node/node.h"
#include "util/fault.h"

namespace qvl::node {

Status certify(const State& state, std::span<const ActiveValidator> set, const types::Block& block,
               const types::Commit& commit) {
  if (commit.height != block.header.height) return Error("commit is for a different height");
  return exec::verify_commit(state, set, commit, block.header.hash());
}

Result<Restored> restore_from_store(Ledger& ledger, State state, const store::Store& store) {
  Restored out;
  auto snap = store.latest_snapshot();
  if (!snap.ok()) return snap.error();
  if (snap->has_value()) {
    store::Snapshot& s = **snap;
    if (s.state.chain_id != state.chain_id) return Error("snapshot is for a different chain");
    if (s.state.genesis_hash != state.genesis_hash)
      return Error("local snapshot does not match the genesis file");
    state = std::move(s.state);
    out.last_commit = std::move(s.commit);
  }
  for (uint64_t h = state.height + 1;; ++h) {
    auto loaded = store.load(h);
    if (!loaded.ok()) return loaded.error();
    if (!loaded->has_value()) break;
    const store::StoredBlock& sb = **loaded;
    const std::string corrupt = fmt::format("stored block {} is invalid; the data directory is corrupt", h);
    if (!certify(state, state.content.active, sb.block, sb.commit).ok())
      return Error(corrupt, ErrorCode::corrupt);
    if (Status s = ledger.apply_block(state, sb.block, false); !s.ok())
      return Error(fmt::format("{}: {}", corrupt, s.error().message()), ErrorCode::corrupt);
    out.last_commit = sb.commit;
  }
  out.state = std::move(state);
  return out;
}

void Node::on_blocks(PeerId from, const std::vector<store::StoredBlock>& blocks) {
  std::vector<const store::StoredBlock*> order;
  for (const store::StoredBlock& b : blocks) order.push_back(&b);
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
    return a->block.header.height < b->block.header.height;
  });
  size_t applied = 0;
  // Blocks at heights that were final before this message: another peer's
  // answer, or consensus, got there first. They do not stop the next ask.
  size_t known = 0;
  const uint64_t before = state.height;
  for (const store::StoredBlock& b : blocks)
    if (b.block.header.height <= before) ++known;
  bool first = true;
  for (const store::StoredBlock* sb : order) {
    if (!first && halted) break;
    first = false;
    const uint64_t h = state.height;
    const uint64_t hb = sb->block.header.height;
    if (hb <= h) {
      check_conflict(from, *sb);
      continue;
    }
    // A block above the next height may still follow the ones below it in
    // this message, so it is passed over, not the end of the walk.
    if (hb != h + 1) continue;
    if (stale_head_blocked() || !matches_checkpoint(sb->block.header)) break;
    const auto rejected = [&](const std::string& why) {
      log(LogLevel::warn, fmt::format("rejected synced block {}: {}", hb, why));
    };
    if (Status s = certify(state, state.content.active, sb->block, sb->commit); !s.ok()) {
      rejected(s.error().message());
      break;
    }
    // A trial on a scratch state first: an error refuses the block, a
    // fault of the execution of a certified block means this node disagrees
    // with the network.
    State trial = state.clone();
    try {
      if (Status s = ledger_.apply_block(trial, sb->block, false); !s.ok()) {
        rejected(s.error().message());
        break;
      }
    } catch (const InternalFault&) {
      halted = fmt::format(
          "block {} has a valid +2/3 commit but its execution panicked on this node: a divergence from the "
          "network",
          hb);
      break;
    }
    // The trial is the apply, when the ledger's outcome does not hang on
    // the clock check that finalisation asks for.
    finalize_on(sb->block, sb->commit,
                ledger_.ignores_clock_check() ? std::optional<State>(std::move(trial)) : std::nullopt);
    ++applied;
  }
  if (applied > 0) wire_.credit(from);
  if (applied > 0 && applied + known == blocks.size()) request_sync(from, true);
}

void Node::note_peer_height(PeerId peer, uint64_t height, bool replace) {
  auto it = peer_heights.find(peer);
  if (it == peer_heights.end()) {
    if (peer_heights.size() >= kMaxPeerHeights) return;
    it = peer_heights.emplace(peer, PeerHeight{}).first;
  }
  if (replace || height > it->second.height) it->second.height = height;
  it->second.seen = env_.mono_ms();
}

std::optional<PeerId> Node::next_peer_from(uint64_t min_height) const {
  std::optional<PeerId> first;
  for (const auto& [peer, ph] : peer_heights) {
    if (ph.height < min_height) continue;
    if (tick_asked && peer > *tick_asked) return peer;
    if (!first) first = peer;
  }
  return first;
}

void Node::sync_tick() {
  const uint64_t now = env_.mono_ms();
  std::erase_if(peer_heights, [&](const auto& kv) { return now - kv.second.seen >= kPeerHeightExpiryMs; });
  const bool moved = state.height != tick_height;
  tick_height = state.height;
  if (download_tick(now)) return;
  // While blocks keep coming, the answers ask for the next ones themselves;
  // only a catch-up that has stopped short needs a new ask. That happens
  // when the peer dropped the request (its throttle or its permits), an
  // answer ended early, or the network moved on by more than one height
  // while we caught up, so that no message of the running height reaches us.
  if (moved) return;
  const std::optional<PeerId> pick = next_peer_from(state.height + 1);
  if (!pick) return;
  // An ask of this peer younger than a tick may still be answered.
  if (auto it = sync_asked.find(*pick); it != sync_asked.end() && now - it->second < kTickAskAgainMs) return;
  tick_asked = pick;
  request_sync(*pick, true);
}

}  // namespace qvl::node
