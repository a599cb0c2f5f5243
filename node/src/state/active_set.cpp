// Choosing and weighing the active validator set.
#include "state/active_set.h"

#include <algorithm>
#include <map>
#include <set>

#include "state/consensus_constants.h"
#include "state/state.h"

namespace qvl::state {

namespace {

bool set_order(const WeightedValidator& a, const WeightedValidator& b) {
  if (a.weight != b.weight) return a.weight > b.weight;
  return a.address < b.address;
}

// Whether the validator's account (if any) has no key or the validator's own.
bool key_matches(const State& s, const Address& addr, const ValidatorInfo& v) {
  const types::Account* acct = s.content.accounts.find(addr);
  if (!acct || !acct->key) return true;
  return acct->key->alg == v.alg && acct->key->pubkey == v.pubkey;
}

uint64_t sat64(u128 v) { return v > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(v); }

}  // namespace

Weighted eligible(const State& s) {
  Weighted out;
  for (auto [addr, v] : s.content.validators) {
    if (v.jailed || v.stake == 0) continue;
    const u128 w = u128{v.stake} + v.delegated;
    if (w < s.params.r_min) continue;
    if (v.key_replaced_at != 0) continue;
    if (!key_matches(s, addr, v)) continue;
    out.push_back({addr, sat64(w)});
  }
  std::stable_sort(out.begin(), out.end(), set_order);
  return out;
}

void water_fill(Weighted& list) {
  const size_t n = list.size();
  if (n < kWaterFillFrom) return;
  const u128 cap = n < kLargeSetFrom ? kSmallSetCapBps : kLargeSetCapBps;
  std::vector<uint64_t> sorted;
  sorted.reserve(n);
  u128 rest = 0;
  for (const WeightedValidator& v : list) {
    sorted.push_back(v.weight);
    rest += v.weight;
  }
  std::sort(sorted.begin(), sorted.end(), std::greater<>());
  size_t k = 0;
  uint64_t level = 0;
  for (;;) {
    if (k * cap >= kBps) return;
    level = sat64(cap * rest / (kBps - k * cap));
    if (sorted[k] <= level) break;
    rest -= sorted[k];
    if (++k == n) return;
  }
  if (k == 0) return;
  for (WeightedValidator& v : list) v.weight = std::min(v.weight, level);
}

std::vector<ActiveValidator> to_set(Weighted list) {
  std::erase_if(list, [](const WeightedValidator& v) { return v.weight == 0; });
  std::stable_sort(list.begin(), list.end(), set_order);
  std::vector<ActiveValidator> out;
  out.reserve(list.size());
  for (const WeightedValidator& v : list) out.push_back({v.address, v.weight});
  return out;
}

namespace {

// The set in force: each member's weight, and their total.
struct SetInForce {
  std::map<Address, uint64_t> weights;
  u128 total = 0;

  uint64_t weight_of(const Address& a) const {
    auto it = weights.find(a);
    return it == weights.end() ? 0 : it->second;
  }
  bool has(const Address& a) const { return weights.count(a) != 0; }
};

SetInForce set_in_force(const State& s) {
  SetInForce old;
  for (const ActiveValidator& m : s.content.active) {
    old.weights[m.address] = m.weight;
    old.total += m.weight;
  }
  return old;
}

// The first set: the heaviest eligible validators, water-filled.
std::vector<ActiveValidator> first_set(Weighted candidates) {
  if (candidates.size() > kMaxActiveValidators) candidates.resize(kMaxActiveValidators);
  water_fill(candidates);
  return to_set(std::move(candidates));
}

// The weakest entry of `next` not added this epoch (lowest weight, then
// highest address), or next.size() if every entry was added.
size_t weakest_member(const Weighted& next, const std::set<Address>& added) {
  size_t weakest = next.size();
  for (size_t i = 0; i < next.size(); ++i) {
    if (added.count(next[i].address)) continue;
    if (weakest == next.size() || next[i].weight < next[weakest].weight ||
        (next[i].weight == next[weakest].weight && next[weakest].address < next[i].address))
      weakest = i;
  }
  return weakest;
}

// The candidates (the eligible, in set order) that are old members, then
// the newcomers in set order: each takes a free seat, or displaces the
// weakest old member if it is more than 10 % heavier and that member's old
// weight still fits in `budget`. The first newcomer that cannot enter ends
// the admissions.
Weighted admit_newcomers(const SetInForce& old, const Weighted& candidates, u128 budget) {
  Weighted next, newcomers;
  for (const WeightedValidator& v : candidates) (old.has(v.address) ? next : newcomers).push_back(v);
  std::set<Address> added;
  for (const WeightedValidator& c : newcomers) {
    if (next.size() < kMaxActiveValidators) {
      next.push_back(c);
      added.insert(c.address);
      continue;
    }
    const size_t weakest = weakest_member(next, added);
    if (weakest == next.size()) break;
    if (u128{c.weight} * kBps <= u128{next[weakest].weight} * kDisplacementBps) break;
    const u128 paid = old.weight_of(next[weakest].address);
    if (paid > budget) break;
    budget -= paid;
    next[weakest] = next.back();
    next.pop_back();
    next.push_back(c);
    added.insert(c.address);
  }
  return next;
}

// Scales every weight gain down in proportion so that the gains together
// stay within `cap`, then water-fills again.
void limit_growth(Weighted& next, const SetInForce& old, u128 cap) {
  u128 increase = 0;
  for (const WeightedValidator& v : next) {
    const uint64_t before = old.weight_of(v.address);
    if (v.weight > before) increase += v.weight - before;
  }
  if (increase <= cap) return;
  for (WeightedValidator& v : next) {
    const uint64_t before = old.weight_of(v.address);
    if (v.weight > before) v.weight = sat64(before + u128{v.weight - before} * cap / increase);
  }
  water_fill(next);
}

}  // namespace

std::vector<ActiveValidator> next_active_set(const State& s) {
  const SetInForce old = set_in_force(s);
  if (old.weights.empty()) return first_set(eligible(s));
  const u128 cap = old.total * kEpochChangeBudgetBps / kBps;
  Weighted next = admit_newcomers(old, eligible(s), cap);
  water_fill(next);
  limit_growth(next, old, cap);
  return to_set(std::move(next));
}

uint64_t capped_weight(const State& s, const ActiveValidator& member) {
  const ValidatorInfo* v = s.content.validators.find(member.address);
  if (!v || v->stake == 0 || v->key_replaced_at != 0) return 0;
  if (!key_matches(s, member.address, *v)) return 0;
  return std::min(sat64(u128{v->stake} + v->delegated), member.weight);
}

std::vector<ActiveValidator> refresh_active(const State& s) {
  std::vector<ActiveValidator> out;
  for (const ActiveValidator& m : s.content.active)
    if (uint64_t w = capped_weight(s, m); w > 0) out.push_back({m.address, w});
  return out;
}

std::vector<types::ValidatorEntry> validator_set(const State& s) {
  std::vector<types::ValidatorEntry> out;
  out.reserve(s.content.active.size());
  for (const ActiveValidator& m : s.content.active) {
    const ValidatorInfo& v = s.content.validators.at(m.address);
    out.push_back({m.address, m.weight, v.alg, v.pubkey});
  }
  return out;
}

Hash validators_hash(const State& s) { return types::validators_hash(validator_set(s)); }

}  // namespace qvl::state
