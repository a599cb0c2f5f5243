// Choosing and weighing the active validator set.
#include <algorithm>
#include <map>
#include <set>

#include "state/consensus_constants.h"
#include "state/state.h"

namespace qvl {

namespace {

bool set_order(const std::pair<Address, uint64_t>& a, const std::pair<Address, uint64_t>& b) {
  if (a.second != b.second) return a.second > b.second;
  return a.first < b.first;
}

// Whether the validator's account (if any) has no key or the validator's own.
bool key_matches(const State& s, const Address& addr, const ValidatorInfo& v) {
  const types::Account* acct = s.content.accounts.find(addr);
  if (!acct || !acct->key) return true;
  return acct->key->alg == v.alg && acct->key->pubkey == v.pubkey;
}

uint64_t sat64(u128 v) { return v > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(v); }

}  // namespace

State::Weighted State::eligible(const State& s) {
  Weighted out;
  for (auto [addr, v] : s.content.validators) {
    if (v.jailed || v.stake == 0) continue;
    const u128 w = u128{v.stake} + v.delegated;
    if (w < s.params.r_min) continue;
    if (v.key_replaced_at != 0) continue;
    if (!key_matches(s, addr, v)) continue;
    out.emplace_back(addr, sat64(w));
  }
  std::stable_sort(out.begin(), out.end(), set_order);
  return out;
}

void State::water_fill(Weighted& list) {
  const size_t n = list.size();
  if (n < kWaterFillFrom) return;
  const u128 cap = n < kLargeSetFrom ? kSmallSetCapBps : kLargeSetCapBps;
  std::vector<uint64_t> sorted;
  sorted.reserve(n);
  u128 rest = 0;
  for (const auto& [a, w] : list) {
    sorted.push_back(w);
    rest += w;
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
  for (auto& [a, w] : list) w = std::min(w, level);
}

std::vector<ActiveValidator> State::to_set(Weighted list) {
  std::erase_if(list, [](const auto& p) { return p.second == 0; });
  std::stable_sort(list.begin(), list.end(), set_order);
  std::vector<ActiveValidator> out;
  out.reserve(list.size());
  for (const auto& [a, w] : list) out.push_back({a, w});
  return out;
}

std::vector<ActiveValidator> State::next_active_set(const State& s) {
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
  for (const auto& p : e) (old.count(p.first) ? next : newcomers).push_back(p);
  std::set<Address> added;
  for (const auto& c : newcomers) {
    if (next.size() < kMaxActiveValidators) {
      next.push_back(c);
      added.insert(c.first);
      continue;
    }
    // The weakest member not added this epoch: lowest weight, then highest address.
    size_t weakest = next.size();
    for (size_t i = 0; i < next.size(); ++i) {
      if (added.count(next[i].first)) continue;
      if (weakest == next.size() || next[i].second < next[weakest].second ||
          (next[i].second == next[weakest].second && next[weakest].first < next[i].first))
        weakest = i;
    }
    if (weakest == next.size()) break;
    if (u128{c.second} * kBps <= u128{next[weakest].second} * kDisplacementBps) break;
    auto it = old.find(next[weakest].first);
    const u128 paid = it == old.end() ? 0 : it->second;
    if (paid > budget) break;
    budget -= paid;
    next[weakest] = next.back();
    next.pop_back();
    next.push_back(c);
    added.insert(c.first);
  }
  water_fill(next);
  u128 increase = 0;
  for (const auto& [a, w] : next) {
    auto it = old.find(a);
    const uint64_t before = it == old.end() ? 0 : it->second;
    if (w > before) increase += w - before;
  }
  if (increase > cap) {
    for (auto& [a, w] : next) {
      auto it = old.find(a);
      const uint64_t before = it == old.end() ? 0 : it->second;
      if (w > before) w = sat64(before + u128{w - before} * cap / increase);
    }
    water_fill(next);
  }
  return to_set(std::move(next));
}

uint64_t State::capped_weight(const State& s, const ActiveValidator& member) {
  const ValidatorInfo* v = s.content.validators.find(member.address);
  if (!v || v->stake == 0 || v->key_replaced_at != 0) return 0;
  if (!key_matches(s, member.address, *v)) return 0;
  return std::min(sat64(u128{v->stake} + v->delegated), member.weight);
}

std::vector<ActiveValidator> State::refresh_active(const State& s) {
  std::vector<ActiveValidator> out;
  for (const ActiveValidator& m : s.content.active)
    if (uint64_t w = capped_weight(s, m); w > 0) out.push_back({m.address, w});
  return out;
}

std::vector<types::ValidatorEntry> State::validator_set(const State& s) {
  std::vector<types::ValidatorEntry> out;
  out.reserve(s.content.active.size());
  for (const ActiveValidator& m : s.content.active) {
    const ValidatorInfo& v = s.content.validators.at(m.address);
    out.push_back({m.address, m.weight, v.alg, v.pubkey});
  }
  return out;
}

Hash State::validators_hash(const State& s) { return types::validators_hash(validator_set(s)); }

}  // namespace qvl
