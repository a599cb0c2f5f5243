// Votes and tallies; casting this validator's own votes under the
// double-sign guard, and restoring them after a restart.
#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "node/node.h"

namespace qvl::node {

using types::Vote;
using types::VoteType;

// The return value is true only when the vote is new and stored. A repeat or a conflicting vote
// gives false, and a vote that breaks a rule gives an error. The cheap checks come first, so a
// copy already held never reaches check_vote.
Checked<bool> Node::add_vote(Vote v) {
  if (!in_active_set(v.validator)) return refuse("vote from a validator outside the active set");

  // The next round stays at the current one at the top of the 32-bit range, where adding one would
  // wrap to 0 and make nearly every round look far ahead.
  const uint32_t next = round == std::numeric_limits<uint32_t>::max() ? round : round + 1;
  if (v.round > next) {
    // Each validator may occupy at most two rounds beyond the next one, so
    // that no one fills the store with votes for far rounds.
    std::set<uint32_t> far;
    // At round 5 the next round is 6. A validator with votes held for rounds 8 and 9 is refused
    // one for round 12, but may still add its other vote type for round 8.
    for (const auto& [key, by_validator] : votes)
      if (key.first > next && by_validator.count(v.validator)) far.insert(key.first);
    if (!far.count(v.round) && far.size() >= 2) return refuse("vote for a round too far ahead");
  }

  auto& slot = votes[{v.round, v.vtype}];
  if (auto it = slot.find(v.validator); it != slot.end() && it->second.block_hash == v.block_hash)
    return false;
  if (v.vtype == VoteType::Prevote && v.block_hash)
    if (auto c = conflicting_prevotes.find(v.round);
        c != conflicting_prevotes.end() && c->second.count({v.validator, *v.block_hash}))
      return false;

  if (Status s = ledger_.check_vote(state, state.content.active, v); !s.ok())
    return bad_signature("bad vote signature");

  // The first vote a validator casts for a round and type keeps the slot. A later, different one
  // never replaces it, so tally counts each validator once.
  auto it = slot.find(v.validator);
  if (it == slot.end()) {
    slot.emplace(v.validator, std::move(v));
    return true;
  }
  if (it->second.block_hash == v.block_hash) return false;
  log(LogLevel::warn, fmt::format("equivocation detected from {}", v.validator.to_hex()));
  // A conflicting prevote is kept beside the slot, for two_thirds_for, only when it names a block
  // whose proposal is held. Made-up hashes therefore cannot fill this map.
  if (v.vtype == VoteType::Prevote && v.block_hash) {
    const Hash bh = *v.block_hash;
    const bool held = std::any_of(proposals.begin(), proposals.end(),
                                  [&](const auto& rp) { return rp.second.block.header.hash() == bh; });
    if (held) conflicting_prevotes[v.round].try_emplace({v.validator, bh}, v);
  }
  // This moves the vote away, so the copy for conflicting_prevotes has to be made before it.
  types::Evidence ev{it->second, std::move(v)};
  if (pools_.add_evidence(state, ev)) wire_.broadcast(EvidenceMsg{std::move(ev)}, std::nullopt);
  return false;
}

// The first result is the weight of all votes, those for no block included; the second splits it
// by value. Weights 10 and 10 for one block and 5 for none give 25, split 20 and 5.
std::pair<u128, std::map<Value, u128>> Node::tally(uint32_t r, VoteType t) const {
  u128 counted = 0;
  std::map<Value, u128> per;
  auto it = votes.find({r, t});
  if (it == votes.end()) return {counted, per};
  for (const auto& [addr, v] : it->second) {
    const u128 w = active_weight_of(addr);
    counted += w;
    per[v.block_hash] += w;
  }
  return {counted, per};
}

// Conflicting prevotes count here too, so an equivocating validator can add weight to two values,
// though never twice to the same one. The comparison is strict and in integers: 3 of 4 passes (9 >
// 8), 2 of 3 does not (6 > 6).
std::optional<Value> Node::two_thirds_for(uint32_t r) const {
  const u128 total = active_weight();
  std::map<Value, u128> per = tally(r, VoteType::Prevote).second;
  if (auto c = conflicting_prevotes.find(r); c != conflicting_prevotes.end())
    for (const auto& [who, v] : c->second) per[Value(who.second)] += active_weight_of(who.first);
  for (const auto& [value, w] : per)
    if (w * 3 > total * 2) return value;
  return std::nullopt;
}

// The order here is the double-sign protection: check the point, persist it, sign, persist the
// vote, and only then count and broadcast it. A failure at any step withholds the vote from both
// the local tally and the network.
void Node::cast(VoteType t, Value value) {
  if (!key) return;
  const Address me = *own_address();
  if (!in_active_set(me)) return;
  const uint64_t h = state.height + 1;
  const store::SignPoint point{h, round, static_cast<uint8_t>(t == VoteType::Prevote ? 2 : 3)};
  if (!guard_allows(point)) return;
  // The point reaches disk before a signature exists, so a crash in between can lose a vote but
  // cannot leave a signature without a record.
  guard->last = point;
  if (Status s = guard->persist(); !s.ok()) {
    log(LogLevel::error, fmt::format("{}; the vote for {}/{} is withheld", s.error().message(), h, round));
    return;
  }
  Result<Bytes> sig =
      env_.sign(*key, types::vote_sign_bytes(state.chain_id, state.genesis_hash, t, h, round, value));
  if (!sig.ok()) {
    log(LogLevel::error, fmt::format("signing failed: {}", sig.error().message()));
    return;
  }
  Vote v{t, h, round, value, me, std::move(*sig)};
  // The vote must be stored before it is sent, because restore_last_vote can only bring back what
  // the guard recorded.
  if (Status s = guard->record_vote(v); !s.ok()) {
    log(LogLevel::error, fmt::format("cannot persist vote, not sending it: {}", s.error().message()));
    return;
  }
  (void)add_vote(v);
  own_votes.push_back(v);
  wire_.broadcast(VoteMsg{std::move(v)}, std::nullopt);
}

bool Node::guard_allows(const store::SignPoint& point) {
  const Status s = guard->check_point(point);
  if (s.ok()) return true;
  log(guard->last_from_before_restart() ? LogLevel::info : LogLevel::warn, s.error().message());
  return false;
}

// Only records for the height now being decided are used. The recorded vote goes through add_vote
// instead of cast, which keeps its original signature and does not ask the guard about a point
// already used.
void Node::restore_last_vote() {
  if (!guard) return;
  const uint64_t h = state.height + 1;
  if (std::optional<store::LockRecord> rec = guard->lock_at(h)) {
    log(LogLevel::info, fmt::format("restoring the lock for height {} from before restart", rec->height));
    locked = rec->locked;
    valid = rec->valid;
  }
  if (guard->last_vote && guard->last_vote->height == h) {
    const Vote& v = *guard->last_vote;
    log(LogLevel::info,
        fmt::format("restoring our {} for {}/{} from before restart",
                    v.vtype == VoteType::Prevote ? "Prevote" : "Precommit", v.height, v.round));
    (void)add_vote(v);
    own_votes.push_back(v);
  }
}

}  // namespace qvl::node
