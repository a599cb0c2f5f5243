// Peer message handling, the future-message buffer, sync requests and
// regossip.
#include <iterator>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "crypto/verify.h"
#include "node/node.h"

namespace qvl::node {

using types::Vote;
using types::VoteType;

namespace {

constexpr uint64_t kSyncIntervalMs = 2000;
constexpr uint64_t kAskAgainMs = 1000;
constexpr size_t kMaxServedPerPeer = 64;

// Stays at the maximum instead of wrapping to 0, which would make the round limits below refuse
// every round but 0.
uint32_t saturating_next(uint32_t r) { return r == std::numeric_limits<uint32_t>::max() ? r : r + 1; }

}  // namespace

// Here h is the last final height, so h + 1 is the one being decided. Proposals and votes for h +
// 1 go to accept_proposal and add_vote, later ones to buffer_future. A proposal, vote, transaction
// or evidence item is relayed only after its own check took it.
void Node::on_msg(PeerId from, const PeerMsg& msg) {
  const uint64_t h = state.height;
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, HelloMsg>) {
          on_hello(from, m);
        } else if constexpr (std::is_same_v<M, TxMsg>) {
          if (admit_tx(m.tx).ok()) relay(msg, from);
        } else if constexpr (std::is_same_v<M, ProposalMsg>) {
          const uint64_t ph = m.proposal.height;
          if (ph > h + 1) {
            // With h = 10, a proposal for 13 shows 12 as final. The height is noted first because
            // buffer_future keeps only messages for 12 and drops this one without asking for
            // blocks, which leaves the catch-up to sync_tick.
            note_peer_height(from, ph - 1, false);
            return buffer_future(from, msg);
          }
          if (ph < h + 1) return;
          Checked<void> r = accept_proposal(m.proposal);
          if (r.ok()) {
            relay(msg, from);
            // An accepted proposal can arrive before this node's own start event; round 0 then
            // begins at once.
            if (!started) start_round(0);
          } else if (r.error().bad_signature) {
            wire_.disconnect(from);
          }
        } else if constexpr (std::is_same_v<M, HaveProposalMsg>) {
          const uint64_t now = env_.mono_ms();
          auto asked = proposal_asked.find(m.round);
          // Keyed by round alone, so within one second of asking one peer, announcements of that
          // round from the others cause no second request.
          const bool asked_recently = asked != proposal_asked.end() && now - asked->second < kAskAgainMs;
          bool held = false;
          if (auto it = proposals.find(m.round); it != proposals.end()) {
            auto v = validity.find(held_body_key(m.round));
            // A proposal whose body has no verdict yet counts as held. One judged invalid does
            // not, so another copy can be fetched: the same header may come with a different body.
            held = v == validity.end() || v->second;
          }
          if (m.height == h + 1 && !asked_recently && !held && m.round <= saturating_next(round)) {
            proposal_asked[m.round] = now;
            wire_.send(from, GetProposalMsg{m.height, m.round});
          }
        } else if constexpr (std::is_same_v<M, GetProposalMsg>) {
          if (m.height != h + 1) return;
          // Only rounds that can matter, and only rounds we hold, are
          // remembered: a peer asking for made-up rounds must not use up
          // the table and turn serving off for everyone else.
          if (m.round > saturating_next(round)) return;
          auto it = proposals.find(m.round);
          if (it == proposals.end()) return;
          if (proposal_served.size() >= kMaxProposalServed) return;
          // The set is ordered by peer, then round, so these two bounds enclose the entries of
          // this peer. For the largest PeerId, from + 1 wraps to 0 and the bounds would be
          // reversed, hence the test before the distance is taken.
          const auto first = proposal_served.lower_bound({from, 0});
          const auto last = proposal_served.lower_bound({from + 1, 0});
          if (from != std::numeric_limits<PeerId>::max() &&
              static_cast<size_t>(std::distance(first, last)) >= kMaxServedPerPeer)
            return;
          // Each peer gets a given round's proposal once; a repeated request finds its entry and
          // goes unanswered.
          if (!proposal_served.insert({from, m.round}).second) return;
          wire_.send(from, ProposalMsg{it->second});
        } else if constexpr (std::is_same_v<M, VoteMsg>) {
          const Vote& v = m.vote;
          if (v.height > h + 1) {
            note_peer_height(from, v.height - 1, false);
            return buffer_future(from, msg);
          }
          if (v.height == h + 1) {
            Checked<bool> r = add_vote(v);
            if (r.ok()) {
              // Success with false means the vote was not refused but is not to be passed on, so
              // it is neither relayed nor used to start the round.
              if (*r) {
                relay(msg, from);
                if (!started) start_round(0);
              }
            } else if (r.error().bad_signature) {
              wire_.disconnect(from);
            }
            return;
          }
          // With h = 100, precommits for heights 91 to 100 go to the late pool's handling and
          // those for 90 or below are dropped.
          if (v.height + 10 <= h) return;
          if (v.vtype == VoteType::Precommit) add_late_precommit(v, from);
        } else if constexpr (std::is_same_v<M, EvidenceMsg>) {
          if (pools_.add_evidence(state, m.evidence)) relay(msg, from);
        } else if constexpr (std::is_same_v<M, GetBlocksMsg>) {
          serve(from, m.from, ServeKind::blocks);
        } else if constexpr (std::is_same_v<M, GetSnapshotMsg>) {
          serve(from, m.height, ServeKind::snapshot);
        } else if constexpr (std::is_same_v<M, BlocksMsg>) {
          on_blocks(from, m.blocks);
        } else if constexpr (std::is_same_v<M, GetSnapshotChunkMsg>) {
          serve_chunk(from, m.height, m.index);
        } else if constexpr (std::is_same_v<M, SnapshotMsg>) {
          // The accepted snapshot has moved the height, so the blocks after it are requested from
          // the same peer at once, past the per-peer interval.
          if (Status s = accept_snapshot(*m.snapshot); s.ok())
            request_sync(from, true);
          else
            log(LogLevel::warn, fmt::format("rejected snapshot: {}", s.error().message()));
        } else if constexpr (std::is_same_v<M, SnapshotChunkMsg>) {
          on_snapshot_chunk(from, m);
        }
      },
      msg);
}

void Node::relay(const PeerMsg& msg, PeerId from) {
  wire_.credit(from);
  wire_.broadcast(msg, from);
}

// Keeps messages for state.height + 2 only, the height after the one being decided. The cheap
// scans for repeats come before the signature and vote checks, so repeated copies cost no
// verification. Whatever passes also triggers a sync request, as it shows that this node is
// behind.
void Node::buffer_future(PeerId from, const PeerMsg& msg) {
  const uint64_t t = state.height + 2;
  if (const auto* vm = std::get_if<VoteMsg>(&msg)) {
    const Vote& v = vm->vote;
    if (v.height != t) return;
    std::set<uint32_t> high_rounds;
    for (const auto& [peer, m] : future_msgs)
      if (const auto* b = std::get_if<VoteMsg>(&m);
          b && b->vote.validator == v.validator && b->vote.round >= 2)
        high_rounds.insert(b->vote.round);
    // Per validator, rounds 0 and 1 are open, plus the first two higher rounds seen. With rounds 5
    // and 9 held, a vote for 12 is dropped while the other vote type for 9 still fits. This keeps
    // one validator from filling the buffer with made-up rounds.
    if (v.round >= 2 && high_rounds.size() >= 2 && !high_rounds.count(v.round)) return;
    for (const auto& [peer, m] : future_msgs)
      if (const auto* b = std::get_if<VoteMsg>(&m);
          b && b->vote.validator == v.validator && b->vote.round == v.round && b->vote.vtype == v.vtype)
        return;
    if (!ledger_.check_vote(state, state.content.active, v).ok()) return;
  } else if (const auto* pm = std::get_if<ProposalMsg>(&msg)) {
    const types::Proposal& p = pm->proposal;
    if (p.height != t) return;
    size_t held = 0;
    for (const auto& [peer, m] : future_msgs)
      if (const auto* b = std::get_if<ProposalMsg>(&m)) {
        ++held;
        if (b->proposal.round == p.round) return;
      }
    // Leaves at most one proposal each for rounds 0 and 1.
    if (p.round >= 2 || held >= 2) return;
    const std::optional<Address> lead = leader(t, p.round);
    if (!lead) return;
    const ValidatorInfo* info = state.content.validators.find(*lead);
    if (!info) return;
    const Bytes sb = types::proposal_sign_bytes(state.chain_id, state.genesis_hash, t, p.round, p.pol_round,
                                                p.block.header.hash());
    // Without this check, anyone could occupy the round's single place with a forged proposal and
    // shut out the leader's.
    if (!crypto::verify(info->alg, info->pubkey, sb, p.sig)) return;
  } else {
    return;
  }
  if (future_msgs.size() < kMaxFutureMsgs) future_msgs.emplace_back(from, msg);
  // Reached even when the buffer is full and the message was not kept.
  request_sync(from, false);
}

void Node::request_sync(PeerId peer, bool force) {
  if (stale_head_blocked()) return;
  const uint64_t now = env_.mono_ms();
  if (!force) {
    auto it = sync_asked.find(peer);
    if (it != sync_asked.end() && now - it->second < kSyncIntervalMs) return;
  }
  // Forced requests are stamped too: after one at 5000 ms, an unforced request to this peer waits
  // until 7000.
  sync_asked[peer] = now;
  wire_.send(peer, GetBlocksMsg{state.height + 1});
}

void Node::regossip() {
  for (const Vote& v : own_votes) {
    // For the height being decided, only votes from the previous round on are repeated: in round
    // 5, those of round 4 and up. Votes for heights already final go out whatever their round.
    // Widening to 64 bits keeps the + 1 from wrapping.
    if (v.height <= state.height || uint64_t{v.round} + 1 >= uint64_t{round})
      wire_.broadcast(VoteMsg{v}, std::nullopt);
  }
  // Every fifth tick, the votes of others held for the current round too. A
  // vote is otherwise re-sent only by its signer, and a signer that crashed
  // after sending its prevote restores only its last vote: a peer that
  // missed that prevote may then see too few prevotes ever to arm its
  // prevote timeout, and with one more silent validator no timeout fires
  // anywhere.
  if (++regossip_ticks % kRelayEveryTicks == 0) {
    const std::optional<Address> me = own_address();
    for (types::VoteType t : {VoteType::Prevote, VoteType::Precommit}) {
      auto it = votes.find({round, t});
      if (it == votes.end()) continue;
      // This node's own votes are skipped because the loop above has sent them. Without a key, me
      // is empty and differs from every address, so all held votes go out.
      for (const auto& [addr, v] : it->second)
        if (addr != me) wire_.broadcast(VoteMsg{v}, std::nullopt);
    }
  }
  // The polka behind a re-proposal in this round, for peers that missed it.
  if (auto it = proposals.find(round); it != proposals.end() && it->second.pol_round >= 0 && valid &&
                                       int64_t{valid->first} == it->second.pol_round)
    send_proof_of_lock();
  // Announces the hash instead of resending the block; a peer that lacks it answers with
  // GetProposalMsg.
  if (auto it = proposals.find(round); it != proposals.end())
    wire_.broadcast(HaveProposalMsg{it->second.height, it->second.round, it->second.block.header.hash()},
                    std::nullopt);
}

}  // namespace qvl::node
