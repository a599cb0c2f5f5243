/*
 * Turns proof of two conflicting votes into slashing. apply_evidence checks each item, records the
 * punishment and the fault with its share of voting weight, and derives one slash level from all
 * recent faults together. It then raises each fault below that level through slash, which takes
 * the difference from stake, delegations and unbonding coins and adds it to the reserve. The `bps`
 * kept in a fault is what makes repeated slashing cumulative, so it must follow each slash.
 */
#include "exec/evidence.h"

#include <algorithm>
#include <vector>

#include "crypto/verify.h"
#include "exec/block_log.h"
#include "exec/commit_verify.h"
#include "exec/staking.h"
#include "state/consensus_constants.h"
#include "util/checked.h"
#include "util/fault.h"

namespace qvl::exec {

namespace {

uint64_t sat_add64(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t weight_in(std::span<const ActiveValidator> set, const Address& a) {
  const ActiveValidator* m = member(set, a);
  return m ? m->weight : 0;
}

bool in_set(std::span<const ActiveValidator> set, const Address& a) { return member(set, a) != nullptr; }

bool has_fault(const State& s, const Address& v) {
  return std::any_of(s.content.recent_faults.begin(), s.content.recent_faults.end(),
                     [&](const Fault& f) { return f.validator == v; });
}

}  // namespace

uint64_t evidence_window(const ChainParams& p) {
  // Expresses the unbonding time in blocks, with a lower limit: 1,000,000 ms at 2,000 ms per block
  // is 500 blocks, if the minimum is not larger. A block time of 0 counts as 1 ms.
  return std::max<uint64_t>(p.unbonding_ms / std::max<uint64_t>(p.block_time_ms, 1), kMinEvidenceWindow);
}

Status check_evidence(const State& state, const types::Evidence& ev) {
  const types::Vote& a = ev.vote_a;
  const types::Vote& b = ev.vote_b;
  const Address& v = a.validator;
  if (b.validator != v) return Error("evidence votes are from different validators");
  if (a.height != b.height || a.round != b.round || a.vtype != b.vtype)
    return Error("votes are not for the same step");
  if (a.block_hash == b.block_hash) return Error("votes do not conflict");
  const uint64_t h = a.height;
  // Votes for the block after the state's are accepted: at state height 10, height 11 passes and
  // 12 does not. Comparing h - 1 avoids overflow in state.height + 1.
  if (h > 0 && h - 1 > state.height) return Error("evidence is for a height not reached yet");
  if (state.height >= sat_add64(h, evidence_window(state.params)))
    return Error("evidence is older than the evidence window");
  if (state.content.punished.contains(Punished{v, h, a.round, a.vtype}))
    return Error("equivocation already punished");
  const ValidatorInfo* info = state.content.validators.find(v);
  if (info == nullptr) return Error("evidence names an unknown validator");
  if (has_fault(state, v)) return Error("validator is already punished for an equivocation");
  // Being jailed for downtime does not shield a validator from equivocation evidence.
  if (info->jailed && !info->downtime_jailed) return Error("validator is already jailed for an equivocation");
  if (info->key_replaced_at != 0 && info->key_replaced_at < h)
    return fail("the validator's key was replaced by a recovery at height {} before this fault",
                info->key_replaced_at);
  // Without a recorded replacement height, a difference between the account's present key and the
  // record's key is taken as a replacement.
  if (info->key_replaced_at == 0) {
    const types::Account* acct = state.content.accounts.find(v);
    if (acct && acct->key && (acct->key->alg != info->alg || acct->key->pubkey != info->pubkey))
      return Error("the validator's key was replaced by a recovery");
  }
  // A validator that left both sets stays accountable while its stake, delegations and unbonding
  // coins together reach r_min.
  if (!in_set(state.content.active, v) && !in_set(state.content.prev_active, v) &&
      slashable(state, v) < state.params.r_min)
    return Error("evidence names a validator without voting weight");
  for (const types::Vote* vote : {&a, &b}) {
    const Bytes msg = vote->sign_bytes(state.chain_id, state.genesis_hash);
    if (!crypto::verify(info->alg, info->pubkey, msg, vote->sig)) return Error("bad evidence signature");
  }
  return {};
}

u128 slashable(const State& state, const Address& validator) {
  u128 s = 0;
  if (const ValidatorInfo* v = state.content.validators.find(validator)) s = u128{v->stake} + v->delegated;
  // An unbonding entry that names a validator counts towards that validator; one that names none
  // counts towards its own address.
  for (auto [id, u] : state.content.unbonding)
    if (u.validator ? *u.validator == validator : u.address == validator) s += u.amount;
  return s;
}

Result<uint64_t> slash(State& state, const Address& validator, uint64_t old_bps, uint64_t new_bps,
                       uint64_t bound) {
  // Keeping old_bps below the maximum also keeps the divisor `den` from being zero.
  if (old_bps > new_bps || old_bps >= kMaxSlashBps || new_bps > kMaxSlashBps)
    faultf("slash from {} to {} bps", old_bps, new_bps);
  Content& c = state.content;
  if (!c.validators.contains(validator)) faultf("slash of {} without a validator record", validator);
  // Scales the cut to what the earlier slash left. Going from a quarter of the maximum to half on
  // 400 original units takes a third of the remaining 300, which makes 200 in total. Each cut
  // rounds down.
  const u128 num = new_bps - old_bps;
  const u128 den = kMaxSlashBps - old_bps;
  auto cut = [&](uint64_t x) { return static_cast<uint64_t>(u128{x} * num / den); };

  bool per_delegation = false;
  // A delegation made after `bound` must not pay for the fault, so a single one forces the slower
  // path that treats delegators one by one. A bound of UINT64_MAX, as count_downtime passes,
  // always takes the pooled path.
  for (auto [d, del] : c.validators.at(validator).delegators)
    if (del.height > bound) {
      per_delegation = true;
      break;
    }

  uint64_t s = 0;
  if (!per_delegation) {
    ValidatorInfo& v = *c.validators.get_mut(validator);
    // Cutting the pooled amount leaves the delegators' shares untouched, so no entry has to be
    // rewritten.
    const uint64_t cs = cut(v.stake), cd = cut(v.delegated);
    v.stake -= cs;
    v.delegated -= cd;
    s = must_add(cs, cd);
  } else {
    std::vector<Address> delegators;
    for (auto [d, del] : c.validators.at(validator).delegators) delegators.push_back(d);
    // Must precede the rewrite below, which stamps each entry with the current reward_index and so
    // drops the index it had before.
    for (const Address& d : delegators) QVL_TRY(settle(state, validator, d));
    ValidatorInfo& v = *c.validators.get_mut(validator);
    const uint64_t cs = cut(v.stake);
    v.stake -= cs;
    s = cs;
    struct Rewrite {
      Address who;
      uint64_t remainder;
      uint64_t height;
    };
    std::vector<Rewrite> rewrites;
    uint64_t cuts = 0;
    // All values are worked out before any entry is written, so each is priced against the same
    // pool and share count.
    for (auto [d, del] : v.delegators) {
      const uint64_t value = delegation_value(v, del.shares);
      const uint64_t c_d = del.height > bound ? 0 : cut(value);
      cuts = must_add(cuts, c_d);
      rewrites.push_back(Rewrite{d, value - c_d, del.height});
    }
    u128 shares = 0;
    for (const Rewrite& r : rewrites) {
      if (r.remainder > 0) {
        // Shares are issued anew at one per remaining unit: a delegation worth 100 and cut by 10
        // gets 90 shares.
        v.delegators.set(r.who, Delegation{r.remainder, v.reward_index, r.height});
        shares += r.remainder;
      } else {
        v.delegators.erase(r.who);
      }
    }
    v.delegated = must_sub(v.delegated, cuts);
    v.delegator_shares = shares;
    s = must_add(s, cuts);
    // With no delegator left to own them, the remaining pool and rewards move to the reserve; only
    // the pool part counts as slashed.
    if (v.delegators.empty()) {
      c.reserve = must_add(c.reserve, must_add(v.reward_pool, v.delegated));
      v.slashed = must_add(v.slashed, v.delegated);
      v.delegated = 0;
      v.reward_pool = 0;
    }
  }

  uint64_t unbond_cuts = 0;
  c.unbonding.update_where(
      [&](const Unbonding& u) {
        // Delegators' unbonding coins are cut only if bonded by `bound`, while the validator's own
        // are cut whatever their height.
        return u.validator ? (*u.validator == validator && u.bonded_height <= bound) : u.address == validator;
      },
      [&](Unbonding& u) {
        const uint64_t k = cut(u.amount);
        u.amount -= k;
        unbond_cuts = must_add(unbond_cuts, k);
      });
  s = must_add(s, unbond_cuts);

  ValidatorInfo& v = *c.validators.get_mut(validator);
  v.slashed = must_add(v.slashed, s);
  c.reserve = must_add(c.reserve, s);
  return s;
}

void drop_empty_unbondings(State& state) {
  state.content.unbonding.retain([](const Unbonding& u) { return u.amount != 0; });
}

Status apply_evidence(State& state, std::span<const types::Evidence> evidence, uint64_t now) {
  Content& c = state.content;
  for (const types::Evidence& ev : evidence) {
    // Runs against the state as earlier items left it, so a second proof against the same
    // validator in one block is refused.
    QVL_TRY(check_evidence(state, ev));
    const types::Vote& a = ev.vote_a;
    const Address& v = a.validator;
    const uint64_t h = a.height;
    c.punished.insert(Punished{v, h, a.round, a.vtype});

    if (!has_fault(state, v)) {
      uint64_t weight = 0, total = 0;
      const auto rec = std::find_if(c.signing.begin(), c.signing.end(),
                                    [&](const SigningRecord& r) { return r.height == h; });
      // Prefers the set recorded for the fault's height, because present weights may differ from
      // those held then.
      if (rec != c.signing.end()) {
        weight = weight_in(rec->set, v);
        total = rec->total;
      } else if (h == state.height + 1) {
        weight = weight_in(c.active, v);
        total = static_cast<uint64_t>(std::min<u128>(total_weight(c.active), UINT64_MAX));
      } else {
        // With no record for that height, the larger weight of the two known sets is used, then
        // the slashable amount if both are zero.
        weight = std::max(weight_in(c.active, v), weight_in(c.prev_active, v));
        if (weight == 0) weight = static_cast<uint64_t>(std::min<u128>(slashable(state, v), UINT64_MAX));
        total = static_cast<uint64_t>(std::min<u128>(total_weight(c.prev_active), UINT64_MAX));
      }
      // These limits avoid a division by zero below and keep a single fault's share at or below
      // the whole.
      total = std::max<uint64_t>(total, 1);
      weight = std::min(weight, total);
      c.recent_faults.push_back(Fault{v, now, h, weight, total, 0});
    }

    u128 sum = 0;
    for (const Fault& f : c.recent_faults) sum += u128{f.weight} * kBps / f.total;
    // Faults add up: validators with 5 and 10 of 100 weight are both judged on 15 % of the weight,
    // multiplied by the factor and then clamped.
    const uint64_t level =
        static_cast<uint64_t>(std::clamp<u128>(sum * kFaultWeightFactor, kMinSlashBps, kMaxSlashBps));

    for (size_t i = 0; i < c.recent_faults.size(); ++i) {
      const Fault f = c.recent_faults[i];
      // Levels only go up: a fault already at or above the new level is left alone, and nothing is
      // refunded.
      if (f.bps >= level) continue;
      // The fault's own height is the bound, which spares delegations made after it.
      QVL_ASSIGN(const uint64_t amount, slash(state, f.validator, f.bps, level, f.height));
      ValidatorInfo& info = *c.validators.get_mut(f.validator);
      info.jailed = true;
      info.downtime_jailed = false;
      for (Fault& g : c.recent_faults)
        if (g.validator == f.validator) g.bps = level;
      log_line(LogLevel::warn, "slashed {} by {} units for equivocation ({} bps)", f.validator, amount,
               level);
    }
    drop_empty_unbondings(state);
  }
  return {};
}

}  // namespace qvl::exec
