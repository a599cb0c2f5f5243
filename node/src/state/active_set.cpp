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

std::vector<ActiveValidator> next_active_set(const State& s) {
  std::map<Address, uint64_t> old;
  u128 old_total = 0;
  for (const ActiveValidator& m : s.content.active) {
    old[m.address] = m.weight;
    old_total += m.weight;
  }
  Weighted e = eligible(s);
  if (old.empty()) {
    if (e.size() > kMaxActiveValidators) e.resize(kMaxActiveValidators);
    water_fill(e);
    return to_set(std::move(e));
  }
  const u128 cap = old_total * kEpochChangeBudgetBps / kBps;
  u128 budget = cap;
  Weighted next, newcomers;
  for (const WeightedValidator& v : e) (old.count(v.address) ? next : newcomers).push_back(v);
  std::set<Address> added;
  for (const WeightedValidator& c : newcomers) {
    if (next.size() < kMaxActiveValidators) {
      next.push_back(c);
      added.insert(c.address);
      continue;
    }
    // The weakest member not added this epoch: lowest weight, then highest address.
    size_t weakest = next.size();
    for (size_t i = 0; i < next.size(); ++i) {
      if (added.count(next[i].address)) continue;
      if (weakest == next.size() || next[i].weight < next[weakest].weight ||
          (next[i].weight == next[weakest].weight && next[weakest].address < next[i].address))
        weakest = i;
    }
    if (weakest == next.size()) break;
    if (u128{c.weight} * kBps <= u128{next[weakest].weight} * kDisplacementBps) break;
    auto it = old.find(next[weakest].address);
    const u128 paid = it == old.end() ? 0 : it->second;
    if (paid > budget) break;
    budget -= paid;
    next[weakest] = next.back();
    next.pop_back();
    next.push_back(c);
    added.insert(c.address);
  }
  water_fill(next);
  u128 increase = 0;
  for (const WeightedValidator& v : next) {
    auto it = old.find(v.address);
    const uint64_t before = it == old.end() ? 0 : it->second;
    if (v.weight > before) increase += v.weight - before;
  }
  if (increase > cap) {
    for (WeightedValidator& v : next) {
      auto it = old.find(v.address);
      const uint64_t before = it == old.end() ? 0 : it->second;
      if (v.weight > before) v.weight = sat64(before + u128{v.weight - before} * cap / increase);
    }
    water_fill(next);
  }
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
