// Finalisation (the only place where the node's state advances) and the
// late precommits it carries into later blocks.
#include <algorithm>

#include <fmt/format.h>

#include "node/node.h"
#include "state/active_set.h"
#include "util/fault.h"

namespace qvl::node {

using types::Block;
using types::Commit;
using types::CommitSig;

namespace {

void sort_sigs(std::vector<CommitSig>& sigs) {
  std::sort(sigs.begin(), sigs.end(),
            [](const CommitSig& a, const CommitSig& b) { return a.validator.bytes < b.validator.bytes; });
}

bool has_signer(const Commit& c, const Address& a) {
  for (const CommitSig& s : c.sigs)
    if (s.validator == a) return true;
  return false;
}

const SigningRecord* signing_record(const State& s, uint64_t height) {
  for (const SigningRecord& r : s.content.signing)
    if (r.height == height) return &r;
  return nullptr;
}

// The height a buffered message is for: proposals and votes only.
std::optional<uint64_t> msg_height(const PeerMsg& m) {
  if (const auto* p = std::get_if<ProposalMsg>(&m)) return p->proposal.height;
  if (const auto* v = std::get_if<VoteMsg>(&m)) return v->vote.height;
  return std::nullopt;
}

}  // namespace

void Node::finalize(const Block& block, const Commit& commit, std::optional<Hash> key) {
  if (halted) return;
  std::optional<State> kept;
  if (key) kept = take_kept_state(*key);
  finalize_on(block, commit, std::move(kept));
}

void Node::finalize_on(const Block& block, const Commit& commit, std::optional<State> applied) {
  const uint64_t h = block.header.height;
  if (halted) return;
  // A certificate does not make a chain one this node may follow, whether
  // the votes came live or with synced blocks: a head older than the
  // unbonding period may be led on by validators that have since withdrawn
  // their stake, and at the trusted checkpoint's height only the trusted
  // block is followed.
  if (stale_head_blocked() || !matches_checkpoint(block.header)) return;

  State next = applied ? std::move(*applied) : state.clone();
  if (!applied) {
    try {
      Status s = ledger_.apply_block_verified(next, block, true, pools_.pre_verified(), nullptr);
      if (!s.ok()) {
        log(LogLevel::error, fmt::format("failed to apply final block {}: {}", h, s.error().message()));
        return;
      }
    } catch (const InternalFault&) {
      halted = fmt::format(
          "final block {} (+2/3 committed) panicked when applied on this node: a divergence from the "
          "network",
          h);
      return;
    }
  }

  // A final block that is not on disk must not be built upon: replay would
  // stop at the gap on the next start, and a lone validator could never
  // decide this height again. Halt instead of advancing.
  if (store) {
    // The final block is most often the one the lock record holds, whose
    // JSON the guard made at the polka.
    const std::optional<std::string_view> text = guard ? guard->block_text(block) : std::nullopt;
    if (Status s = store->save(block, commit, &save_memo, text); !s.ok()) {
      log(LogLevel::error, fmt::format("failed to store block {}: {}", h, s.error().message()));
      halted = fmt::format("final block {} could not be stored: {}", h, s.error().message());
      return;
    }
  }
  state = std::move(next);
  if (on_final_) on_final_(block, commit);

  if (store) {
    if (Status s = store->save_valset(state::validator_set(state)); !s.ok())
      log(LogLevel::error,
          fmt::format("failed to store validator set after block {}: {}", h, s.error().message()));
    if (Status s = store->index_htlc_settlements(block, state.genesis_hash); !s.ok())
      log(LogLevel::error,
          fmt::format("failed to index HTLC settlements in block {}: {}", h, s.error().message()));
    if (h % store->snapshot_interval == 0) {
      store::Snapshot snap{block.header, state.clone(), commit};
      if (Status s = store->save_snapshot(snap); !s.ok()) {
        log(LogLevel::error, fmt::format("failed to save snapshot at {}: {}", h, s.error().message()));
      } else if (retain_blocks != 0 && h > retain_blocks) {
        const uint64_t n = store->prune_below(h - retain_blocks);
        if (n > 0) log(LogLevel::info, fmt::format("pruned {} old blocks (snapshot at {})", n, h));
      }
    }
  }

  log(LogLevel::info, fmt::format("block {} final: {} txs, {} signatures, hash {}", h, block.txs.size(),
                                  commit.sigs.size(), short_hex(block.header.hash())));

  // Our extra precommits of the previous height that this block did not
  // carry wait in the late pool for a later proposer.
  std::optional<Commit> taken = std::move(last_commit);
  last_commit.reset();
  if (taken && block.last_commit && taken->height == block.last_commit->height &&
      taken->round == block.last_commit->round && taken->block_hash == block.last_commit->block_hash) {
    std::vector<CommitSig> rest;
    for (CommitSig& s : taken->sigs)
      if (!has_signer(*block.last_commit, s.validator)) rest.push_back(std::move(s));
    if (!rest.empty()) {
      auto [it, fresh] =
          late_pool.try_emplace(taken->height, Commit{taken->height, taken->round, taken->block_hash, {}});
      for (CommitSig& s : rest)
        if (!has_signer(it->second, s.validator)) it->second.sigs.push_back(std::move(s));
      sort_sigs(it->second.sigs);
    }
  }
  prune_late_pool();
  last_commit = commit;

  pools_.prune(state, std::max(env_.now_ms(), state.last_timestamp_ms));
  pools_.prune_evidence(state);

  reset_height();

  // Keep only precommits that a lagging peer may still need: those of this
  // block, and older ones not yet credited on chain.
  std::erase_if(own_votes, [&](const types::Vote& v) {
    if (v.vtype != types::VoteType::Precommit || h >= v.height + 10) return true;
    if (v.height == h) return false;
    const SigningRecord* rec = signing_record(state, v.height);
    return !rec || rec->signed_.count(v.validator) > 0;
  });

  wire_.set_hello(HelloMsg{state.chain_id, genesis_hex, h});
  publish(true);
  schedule_start();

  std::vector<std::pair<PeerId, PeerMsg>> ready, later;
  for (auto& entry : future_msgs) {
    const std::optional<uint64_t> mh = msg_height(entry.second);
    if (!mh) continue;
    if (*mh == h + 1)
      ready.push_back(std::move(entry));
    else if (*mh > h + 1)
      later.push_back(std::move(entry));
  }
  future_msgs = std::move(later);
  for (auto& [peer, msg] : ready) on_msg(peer, msg);
}

void Node::reset_height() {
  round = 0;
  step = Step::Propose;
  started = false;
  locked.reset();
  valid.reset();
  proposals.clear();
  proposal_hashes.clear();
  votes.clear();
  conflicting_prevotes.clear();
  validity.clear();
  kept_states.clear();
  round_marks.clear();
  proposal_asked.clear();
  proposal_served.clear();
  replacements.clear();
}

void Node::prune_late_pool() {
  for (auto it = late_pool.begin(); it != late_pool.end();) {
    const SigningRecord* rec = signing_record(state, it->first);
    if (!rec || rec->round != it->second.round || rec->block_hash != it->second.block_hash) {
      it = late_pool.erase(it);
      continue;
    }
    std::erase_if(it->second.sigs, [&](const CommitSig& s) { return rec->signed_.count(s.validator) > 0; });
    if (it->second.sigs.empty())
      it = late_pool.erase(it);
    else
      ++it;
  }
}

void Node::add_late_precommit(const types::Vote& v, PeerId from) {
  const uint64_t h = state.height;
  if (!v.block_hash) return;
  if (v.height == h) {
    if (!last_commit || v.round != last_commit->round || *v.block_hash != last_commit->block_hash) return;
    if (has_signer(*last_commit, v.validator)) return;
    if (!ledger_.check_vote(state, state.content.prev_active, v).ok()) return;
    last_commit->sigs.push_back({v.validator, v.sig});
    sort_sigs(last_commit->sigs);
    relay(VoteMsg{v}, from);
    return;
  }
  const SigningRecord* rec = signing_record(state, v.height);
  if (!rec || v.round != rec->round || *v.block_hash != rec->block_hash) return;
  if (rec->signed_.count(v.validator)) return;
  if (auto it = late_pool.find(v.height); it != late_pool.end() && has_signer(it->second, v.validator))
    return;
  if (!ledger_.check_vote(state, rec->set, v).ok()) return;
  auto [it, fresh] = late_pool.try_emplace(v.height, Commit{v.height, v.round, *v.block_hash, {}});
  it->second.sigs.push_back({v.validator, v.sig});
  sort_sigs(it->second.sigs);
  relay(VoteMsg{v}, from);
}

}  // namespace qvl::node
