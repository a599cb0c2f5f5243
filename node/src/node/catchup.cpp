// Catch-up by blocks, and the answer to a peer's blocks request.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "node/node.h"

namespace qvl::node {

namespace {

constexpr uint8_t kServeBlocks = 0;
constexpr uint64_t kServeIntervalMs = 100;
constexpr uint64_t kMaxReplyBlocks = 20;

}  // namespace

bool commit_certifies(Ledger& ledger, const State& state, const types::Block& block, const types::Commit& commit) {
  if (commit.height != block.header.height || commit.block_hash != block.header.hash()) return false;
  u128 total = 0;
  for (const ActiveValidator& m : state.content.active) total += m.weight;
  u128 signed_weight = 0;
  std::set<Address> seen;
  for (const types::CommitSig& s : commit.sigs) {
    if (!seen.insert(s.validator).second) return false;
    uint64_t w = 0;
    for (const ActiveValidator& m : state.content.active)
      if (m.address == s.validator) w = m.weight;
    if (w == 0) continue;
    types::Vote v{types::VoteType::Precommit, commit.height, commit.round, commit.block_hash, s.validator, s.sig};
    if (!ledger.check_vote(state, state.content.active, v).ok()) return false;
    signed_weight += w;
  }
  return signed_weight * 3 > total * 2;
}

Result<Restored> restore_from_store(Ledger& ledger, State state, const store::Store& store) {
  Restored out;
  auto snap = store.latest_snapshot();
  if (!snap.ok()) return snap.error();
  if (snap->has_value()) {
    store::Snapshot& s = **snap;
    if (s.state.chain_id != state.chain_id) return Error("snapshot is for a different chain");
    if (s.state.genesis_hash != state.genesis_hash) return Error("local snapshot does not match the genesis file");
    state = std::move(s.state);
    out.last_commit = std::move(s.commit);
  }
  for (uint64_t h = state.height + 1;; ++h) {
    auto loaded = store.load(h);
    if (!loaded.ok()) return loaded.error();
    if (!loaded->has_value()) break;
    const store::StoredBlock& sb = **loaded;
    const std::string corrupt = fmt::format("stored block {} is invalid; the data directory is corrupt", h);
    if (!commit_certifies(ledger, state, sb.block, sb.commit)) return Error(corrupt, ErrorCode::corrupt);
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
  bool advanced = false;
  for (const store::StoredBlock* sb : order) {
    const uint64_t h = sb->block.header.height;
    if (h <= state.height) continue;
    if (h != state.height + 1) break;
    if (!commit_certifies(ledger_, state, sb->block, sb->commit)) break;
    finalize(sb->block, sb->commit);
    if (halted || state.height != h) break;
    advanced = true;
  }
  if (advanced) request_sync(from, true);
}

void Node::serve_blocks(PeerId peer, uint64_t from) {
  if (!store) return;
  const uint64_t now = env_.mono_ms();
  auto key = std::make_pair(peer, kServeBlocks);
  if (auto it = served.find(key); it != served.end() && now - it->second < kServeIntervalMs) return;
  served[key] = now;
  BlocksMsg reply;
  for (uint64_t h = from; h < from + kMaxReplyBlocks; ++h) {
    auto loaded = store->load(h);
    if (!loaded.ok() || !loaded->has_value()) break;
    reply.blocks.push_back(std::move(**loaded));
  }
  if (!reply.blocks.empty()) wire_.send(peer, reply);
}

}  // namespace qvl::node
