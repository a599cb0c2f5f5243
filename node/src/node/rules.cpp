// Rule evaluation: after every event, decide commits, prevotes, locks,
// precommits, timeouts and round skips from what the height holds.
#include <fmt/format.h>

#include "node/node.h"

namespace qvl::node {

using types::Block;
using types::VoteType;

namespace {

bool more_than_two_thirds(u128 w, u128 total) { return w * 3 > total * 2; }

}  // namespace

// More than a third of the weight precommitted H in round r: at least one
// of them is honest and precommitted only on a polka for H in r, so that
// polka existed. This proves the lock a re-proposal cites when the
// prevotes themselves are gone: a locked validator that restarted keeps
// its lock but only its last vote, and a prevote of the polka lost on the
// way to a peer could otherwise never reach it again.
bool Node::precommits_prove_polka(uint32_t r, const Hash& H) const {
  const auto per = tally(r, VoteType::Precommit).second;
  auto it = per.find(Value(H));
  return it != per.end() && it->second * 3 > active_weight();
}

void Node::process_rules() {
  const u128 total = active_weight();
  const uint64_t h = state.height + 1;
  for (uint32_t passes = 0;;) {
    if (!started && step == Step::Propose && proposals.empty() && votes.empty()) return;

    // 1. Commit: any round with a decisive precommit for a block we hold.
    for (const auto& [key, by_validator] : votes) {
      if (key.second != VoteType::Precommit) continue;
      const uint32_t r = key.first;
      std::optional<Hash> decided;
      for (const auto& [value, w] : tally(r, VoteType::Precommit).second)
        if (value && more_than_two_thirds(w, total)) decided = *value;
      if (!decided) continue;
      const Block* found = nullptr;
      uint32_t found_round = 0;
      for (const auto& [pr, p] : proposals)
        if (p.block.header.hash() == *decided) {
          found = &p.block;
          found_round = pr;
          break;
        }
      if (!found) continue;
      if (!is_valid_held(found_round)) continue;
      const Block block = *found;
      types::Commit commit{h, r, *decided, {}};
      for (const auto& [addr, v] : by_validator)  // ascending address order
        if (v.block_hash == decided) commit.sigs.push_back({addr, v.sig});
      finalize(block, commit, held_body_key(found_round));
      return;
    }

    bool changed = false;
    if (started) {
      // 3. Prevote for the round's proposal.
      if (step == Step::Propose) {
        if (auto it = proposals.find(round); it != proposals.end()) {
          const types::Proposal& p = it->second;
          const Hash H = p.block.header.hash();
          const bool timely = p.block.header.timestamp_ms <= env_.now_ms() + kMaxAheadMs;
          std::optional<Value> vote;
          if (p.pol_round == -1) {
            const bool ok = is_valid_held(round) && timely && (!locked || locked->second.header.hash() == H);
            vote = ok ? Value(H) : Value();
          } else if (p.pol_round >= 0 && p.pol_round < int64_t{round}) {
            const uint32_t pr = static_cast<uint32_t>(p.pol_round);
            const std::optional<Value> polka = two_thirds_for(pr);
            if ((polka && *polka == Value(H)) || precommits_prove_polka(pr, H)) {
              const bool unlocked_ok = !locked || locked->second.header.hash() == H || pr >= locked->first;
              vote = is_valid_held(round) && timely && unlocked_ok ? Value(H) : Value();
            }
          }
          if (vote) {
            cast(VoteType::Prevote, *vote);
            step = Step::Prevote;
            changed = true;
          }
        }
      }

      // 4. Prevote timeout, once a round, on any decisive weight of prevotes.
      if (step == Step::Prevote && more_than_two_thirds(tally(round, VoteType::Prevote).first, total) &&
          round_marks.insert({round, kMarkPrevoteTimeout}).second) {
        schedule(TimeoutEvent{h, round, Step::Prevote}, vote_timeout_ms(round));
      }

      // 5. Polka for the round's proposal; nil polka.
      if (step == Step::Prevote || step == Step::Precommit) {
        auto it = proposals.find(round);
        if (it != proposals.end() && !round_marks.count({round, kMarkPolka})) {
          const Block& b = it->second.block;
          const Hash H = b.header.hash();
          const std::optional<Value> polka = two_thirds_for(round);
          if (polka && *polka == Value(H) && is_valid_held(round)) {
            round_marks.insert({round, kMarkPolka});
            const Step s = step;
            if (s == Step::Prevote) locked = std::make_pair(round, b);
            valid = std::make_pair(round, b);
            bool persisted = true;
            persist_lock_or_log(persisted);
            if (persisted && s == Step::Prevote) {
              cast(VoteType::Precommit, H);
              step = Step::Precommit;
            }
            changed = true;
          }
        }
        if (step == Step::Prevote) {
          const std::optional<Value> polka = two_thirds_for(round);
          if (polka && !polka->has_value()) {
            cast(VoteType::Precommit, std::nullopt);
            step = Step::Precommit;
            changed = true;
          }
        }
      }

      // 6. Precommit timeout, once a round.
      if (more_than_two_thirds(tally(round, VoteType::Precommit).first, total) &&
          round_marks.insert({round, kMarkPrecommitTimeout}).second) {
        schedule(TimeoutEvent{h, round, Step::Precommit}, vote_timeout_ms(round));
      }
    }

    // 7. Round skip: more than a third of the weight is already in a later
    // round.
    ++passes;
    std::optional<uint32_t> skip;
    {
      std::map<uint32_t, std::set<Address>> voters;
      for (const auto& [key, by_validator] : votes)
        if (key.first > round)
          for (const auto& [addr, v] : by_validator) voters[key.first].insert(addr);
      for (const auto& [r, who] : voters) {
        u128 w = 0;
        for (const Address& a : who) w += active_weight_of(a);
        if (w * 3 > total) {
          skip = r;
          break;
        }
      }
    }
    if (skip) {
      start_round(*skip);
      if (passes >= kMaxRulePasses) return;
      continue;
    }
    if (!changed || passes >= kMaxRulePasses) return;
  }
}

void Node::persist_lock_or_log(bool& ok) {
  ok = true;
  if (!guard) return;
  if (Status s = guard->record_lock(store::LockRecord{state.height + 1, locked, valid}); !s.ok()) {
    log(LogLevel::error, fmt::format("cannot persist the lock: {}", s.error().message()));
    ok = false;
  }
}

}  // namespace qvl::node
