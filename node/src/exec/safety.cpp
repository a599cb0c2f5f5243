// Account safety: settings, guardian recovery, inheritance and heartbeats.
#include <algorithm>
#include <set>
#include <variant>
#include <vector>

#include "exec/assets.h"
#include "exec/balances.h"
#include "exec/kinds.h"
#include "exec/later.h"
#include "exec/staking.h"
#include "exec/vault.h"
#include "util/checked.h"
#include "util/fault.h"
#include "util/u128.h"

namespace qvl::exec {

namespace {

constexpr size_t kMaxGuardians = 10;
constexpr size_t kMaxHeirs = 10;
constexpr uint64_t kMinRecoveryDelayMs = 86'400'000;  // one day
constexpr uint64_t kMaxDelayMs = 7'776'000'000;       // 90 days
constexpr uint64_t kMinVaultLimit = 1'000'000;
constexpr uint64_t kMaxInactivityMs = 3'153'600'000'000;  // 100 years
// Shares are in basis points, so 2,500 is a quarter of the holding.
constexpr uint64_t kFullShareBps = 10'000;

bool listed(const std::vector<Address>& list, const Address& a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

// Shares of 3,333, 3,333 and 3,334 pass; 3,333 three times gives 9,999 and is refused. An empty
// list sums to 0 and fails too, so callers rule that case out first. The claim runs this again
// because split relies on the exact total.
Status validate_heirs(const std::vector<types::Heir>& heirs) {
  u128 sum = 0;
  for (const types::Heir& h : heirs) {
    if (h.share_bps < 1 || h.share_bps > kFullShareBps)
      return Error("each heir share must be between 1 and 10,000 bps");
    sum += h.share_bps;
  }
  if (sum != kFullShareBps) return Error("heir shares must add up to 100% (10,000 bps)");
  return {};
}

// The first broken rule decides the error, so reordering these checks changes which message a
// transaction gets.
Status validate_safety(const Address& account, const types::Safety& s) {
  if (s.guardians.size() > kMaxGuardians) return fail("at most {} guardians", kMaxGuardians);
  if (s.heirs.size() > kMaxHeirs) return fail("at most {} heirs", kMaxHeirs);
  // A set drops repeats, so a smaller size than the list's means some guardian appears twice. A
  // repeat would let the threshold exceed the number of distinct approvers.
  if (std::set<Address>(s.guardians.begin(), s.guardians.end()).size() != s.guardians.size())
    return Error("duplicate guardian");
  if (listed(s.guardians, account)) return Error("an account cannot guard itself");
  if (!s.guardians.empty()) {
    if (s.threshold < 1 || s.threshold > s.guardians.size())
      return Error("threshold must be between 1 and the number of guardians");
  } else if (s.threshold != 0) {
    return Error("threshold must be 0 without guardians");
  }
  if (s.canceller && *s.canceller == account) return Error("the canceller must be a separate key");
  // This also means that settings with guardians have a nonzero delay, so a later set_safety on
  // them has to wait in the pending queue.
  if (!s.guardians.empty() && s.recovery_delay_ms < kMinRecoveryDelayMs)
    return Error("with guardians, the recovery delay must be at least one day");
  if (s.recovery_delay_ms > kMaxDelayMs || s.vault_delay_ms > kMaxDelayMs)
    return Error("delays are limited to 90 days");
  // A limit of 0 means no vault, and the vault delay may then be anything up to 90 days. Such a
  // delay still postpones later changes of the settings.
  if (s.vault_limit > 0) {
    if (s.vault_delay_ms == 0) return Error("a vault needs a delay");
    if (s.vault_limit < kMinVaultLimit)
      return fail("a vault limit must be at least {} units (fees count against it)", kMinVaultLimit);
  }
  if (!s.heirs.empty()) {
    if (s.inactivity_ms == 0) return Error("inheritance needs an inactivity period");
    if (s.inactivity_ms > kMaxInactivityMs) return Error("the inactivity period is limited to 100 years");
    QVL_TRY(validate_heirs(s.heirs));
  }
  return {};
}

// Returns a copy, so callers can go on using the settings while they change the state.
Result<types::Safety> safety_of(const State& state, const Address& account) {
  const types::Account* acct = state.content.accounts.find(account);
  if (acct == nullptr || !acct->safety) return Error("account has no safety settings");
  return *acct->safety;
}

// Only guardians named in the record are held back, and only while the block time is below
// until_ms; at that exact time they may act again. An expired record may stay in the table without
// effect.
Status check_cooldown(const State& state, const Address& account, const Address& guardian, uint64_t now_ms) {
  const RecoveryCooldown* cd = state.content.recovery_cooldowns.find(account);
  if (cd && now_ms < cd->until_ms && cd->guardians.contains(guardian))
    return fail("the cancel key stopped this guardian's last recovery; it can take part again at {} ms",
                cd->until_ms);
  return {};
}

// The heirs' parts of an amount: amount x share / 10,000 for all but the
// last heir, the remainder for the last.
struct Split {
  // One part per heir, in the heirs' order. The parts are meaningful only when neither flag below
  // is set, so callers test both first.
  std::vector<uint64_t> parts;
  bool exceeds = false;  // the earlier parts add up to more than the amount
  bool overflow = false;
};

// Rounding down leaves the remainder to the last heir, so the parts add up to the amount exactly.
// 100 units at 3,333, 3,333 and 3,334 bps give 33, 33 and 34; 1 unit at 5,000 and 5,000 gives 0
// and 1.
Split split(uint64_t amount, const std::vector<types::Heir>& heirs) {
  Split out;
  out.parts.resize(heirs.size(), 0);
  uint64_t given = 0;
  for (size_t i = 0; i + 1 < heirs.size(); ++i) {
    // The product is taken in 128 bits because a large amount times a share would not fit in 64.
    const u128 part = u128{amount} * heirs[i].share_bps / kFullShareBps;
    if (part > UINT64_MAX) {
      out.overflow = true;
      return out;
    }
    out.parts[i] = static_cast<uint64_t>(part);
    auto sum = checked_add(given, out.parts[i]);
    if (!sum) {
      out.overflow = true;
      return out;
    }
    given = *sum;
  }
  // Shares that passed validate_heirs cannot get here; the test keeps the subtraction below from
  // wrapping if they ever did not add up.
  if (given > amount) {
    out.exceeds = true;
    return out;
  }
  if (!heirs.empty()) out.parts.back() = amount - given;
  return out;
}

bool has_delegation(const State& state, const Address& delegator) {
  for (const ValidatorInfo& v : state.content.validators.values())
    if (v.delegators.contains(delegator)) return true;
  return false;
}

bool has_unbonding(const State& state, const Address& a) {
  for (const Unbonding& u : state.content.unbonding.entries().values())
    if (u.address == a) return true;
  return false;
}

// One holding on its way to the heirs through the unbonding queue.
struct Holding {
  uint64_t amount;
  uint64_t release_ms;
  // An entry keeps its link to the validator it came from, so it still counts toward that
  // validator's slashable coins after it passes to an heir.
  Address validator;
  // 0 for the account's own stake, the delegation's height for delegated coins, and the old value
  // for entries that were already unbonding.
  uint64_t bonded_height;
};

// Stake, delegations and unbonding entries of the account become unbonding
// entries of its heirs.
Status unbond_to_heirs(State& state, const Address& account, const std::vector<types::Heir>& heirs,
                       uint64_t release_ms) {
  Content& c = state.content;
  std::vector<Holding> holdings;
  if (ValidatorInfo* own = c.validators.get_mut(account); own && own->stake > 0) {
    holdings.push_back({own->stake, release_ms, account, 0});
    own->stake = 0;
  }
  // The validators are listed first because the loop below changes their records, which must not
  // happen while the table is being walked.
  std::vector<Address> delegated_to;
  for (auto [addr, v] : c.validators)
    if (v.delegators.contains(account)) delegated_to.push_back(addr);
  for (const Address& val : delegated_to) {
    // Settling has to come before the removal, while the delegation's shares are still on record.
    // The validator record is fetched afterwards, so that the code below works on its settled
    // state.
    QVL_TRY(settle(state, val, account));
    ValidatorInfo& v = *c.validators.get_mut(val);
    const Delegation d = *v.delegators.remove(account);
    // The shares are valued against the validator's record before its totals shrink; reducing them
    // first would change what the same shares are valued against.
    const uint64_t value = delegation_value(v, d.shares);
    v.delegator_shares = must_sub(v.delegator_shares, d.shares);
    v.delegated = must_sub(v.delegated, value);
    // With the last delegator gone nobody has shares in what remains of the reward pool, so it
    // moves to the reserve and the coins stay accounted for.
    if (v.delegators.empty()) {
      c.reserve = must_add(c.reserve, v.reward_pool);
      v.reward_pool = 0;
    }
    holdings.push_back({value, release_ms, val, d.height});
  }
  // Entries already in the queue keep their own release time, so a claim does not restart their
  // wait. An entry without a validator is attributed to the account itself.
  for (const Unbonding& u : c.unbonding.drain_where([&](const Unbonding& u) { return u.address == account; }))
    holdings.push_back({u.amount, u.release_ms, u.validator.value_or(account), u.bonded_height});

  // New entries are pushed only after the queue was drained. If the account is among its own
  // heirs, an earlier push would be drained and split a second time. Each holding is split
  // separately, so the last heir gets the rounding remainder of every one.
  for (const Holding& h : holdings) {
    const Split s = split(h.amount, heirs);
    if (s.overflow) return Error("heir share overflow");
    if (s.exceeds) return Error("heir shares exceed the balance");
    for (size_t i = 0; i < heirs.size(); ++i)
      if (s.parts[i] > 0)
        c.unbonding.push(Unbonding{heirs[i].address, s.parts[i], h.release_ms, h.validator, h.bonded_height});
  }
  return {};
}

}  // namespace

// ---- set_safety

Result<uint64_t> check_kind(const State&, const TxContext& ctx, const types::SetSafety& k) {
  QVL_TRY(validate_safety(ctx.sender(), k.safety));
  return uint64_t{0};
}

Status apply_kind(State& state, const TxContext& ctx, const types::SetSafety& k) {
  types::Account& acct = *state.content.accounts.get_mut(ctx.sender());
  // The wait is taken from the settings in force, not the proposed ones, so a change cannot
  // shorten its own delay. With a recovery delay of one day and a vault delay of two, it waits two
  // days.
  if (acct.safety && (acct.safety->recovery_delay_ms > 0 || acct.safety->vault_delay_ms > 0)) {
    // A newer change replaces an older one that still waits.
    const uint64_t delay = std::max(acct.safety->recovery_delay_ms, acct.safety->vault_delay_ms);
    const Address sender = ctx.sender();
    // The predicate says what to keep: other accounts' actions and this account's other pending
    // actions stay.
    state.content.pending.retain([&](uint64_t, const Pending& p) {
      return !(p.account == sender && std::holds_alternative<pending::SetSafety>(p.action));
    });
    add_pending(state, sender, delay, ctx.now_ms, pending::SetSafety{k.safety});
    return {};
  }
  acct.safety = k.safety;
  return {};
}

// ---- propose_recovery

Result<uint64_t> check_kind(const State& state, const TxContext& ctx, const types::ProposeRecovery& k) {
  QVL_ASSIGN(const types::Safety s, safety_of(state, k.account));
  if (!listed(s.guardians, ctx.sender())) return Error("only a guardian can propose recovery");
  QVL_TRY(check_cooldown(state, k.account, ctx.sender(), ctx.now_ms));
  if (k.new_key.pubkey.size() != k.new_key.alg.public_key_size())
    return Error("new key has the wrong length");
  // Only a scheduled recovery blocks a new proposal. One still collecting approvals can be
  // replaced, also by a proposal for another key.
  const Recovery* r = state.content.recoveries.find(k.account);
  if (r && r->execute_at_ms) return Error("an approved recovery is already scheduled for this account");
  return uint64_t{0};
}

Status apply_kind(State& state, const TxContext& ctx, const types::ProposeRecovery& k) {
  QVL_ASSIGN(const types::Safety s, safety_of(state, k.account));
  Recovery r;
  r.new_key = k.new_key;
  // Overwriting the record drops earlier approvals, which were given for the previous proposal;
  // the proposer counts as the first approver of the new one.
  r.approvals = {ctx.sender()};
  // A set execute_at_ms is what marks a recovery as scheduled. With a threshold of 1 the proposal
  // alone is enough, but the delay still has to pass.
  if (s.threshold <= 1) r.execute_at_ms = later_by(ctx.now_ms, s.recovery_delay_ms);
  state.content.recoveries.set(k.account, std::move(r));
  return {};
}

// ---- approve_recovery

Result<uint64_t> check_kind(const State& state, const TxContext& ctx, const types::ApproveRecovery& k) {
  QVL_ASSIGN(const types::Safety s, safety_of(state, k.account));
  if (!listed(s.guardians, ctx.sender())) return Error("only a guardian can approve recovery");
  QVL_TRY(check_cooldown(state, k.account, ctx.sender(), ctx.now_ms));
  const Recovery* r = state.content.recoveries.find(k.account);
  if (r == nullptr) return Error("no recovery in progress");
  // The hash ties the approval to one key, so it cannot count for a proposal that replaced the one
  // the guardian saw.
  if (r->new_key.hash() != k.new_key_hash) return Error("approval is for a different key");
  if (r->approvals.contains(ctx.sender())) return Error("already approved");
  return uint64_t{0};
}

Status apply_kind(State& state, const TxContext& ctx, const types::ApproveRecovery& k) {
  QVL_ASSIGN(const types::Safety s, safety_of(state, k.account));
  Recovery* r = state.content.recoveries.get_mut(k.account);
  if (r == nullptr) return Error("no recovery in progress");
  r->approvals.insert(ctx.sender());
  // Only guardians of the current settings count.
  std::erase_if(r->approvals, [&](const Address& a) { return !listed(s.guardians, a); });
  // With threshold 2 and approvals from A and B, where A is no longer a guardian, only B counts
  // and nothing is scheduled. Once the time is set, further approvals are recorded but do not move
  // it.
  if (!r->execute_at_ms && r->approvals.size() >= s.threshold)
    r->execute_at_ms = later_by(ctx.now_ms, s.recovery_delay_ms);
  return {};
}

// ---- cancel_recovery

Result<uint64_t> check_kind(const State& state, const TxContext& ctx, const types::CancelRecovery& k) {
  QVL_ASSIGN(const types::Safety s, safety_of(state, k.account));
  const Recovery* r = state.content.recoveries.find(k.account);
  if (r == nullptr) return Error("no recovery in progress");
  const bool canceller = s.canceller && *s.canceller == ctx.sender();
  // The owner may cancel only until the recovery is scheduled. After that only the canceller can,
  // so holding the account's key is not enough to block what the guardians approved.
  const bool owner = ctx.sender() == k.account && !r->execute_at_ms;
  if (!canceller && !owner) return Error("not allowed to cancel this recovery");
  return uint64_t{0};
}

Status apply_kind(State& state, const TxContext& ctx, const types::CancelRecovery& k) {
  QVL_ASSIGN(const types::Safety s, safety_of(state, k.account));
  auto r = state.content.recoveries.remove(k.account);
  if (!r) return Error("no recovery in progress");
  // Cancelling a recovery that was not yet scheduled removes it without any cooldown, whoever did
  // it.
  if (!r->execute_at_ms || !s.canceller || *s.canceller != ctx.sender()) return {};
  // The canceller stopped a scheduled recovery: its approvers sit out for at
  // least one recovery delay.
  const uint64_t until = later_by(ctx.now_ms, s.recovery_delay_ms);
  RecoveryCooldown& cd = state.content.recovery_cooldowns.entry_or_insert_with(k.account, [&] {
    return RecoveryCooldown{until, {}};
  });
  // An expired record is emptied before reuse, while a running one is extended for everybody in
  // it. If A waits until 500 and B's recovery is stopped at 400 with a delay of 300, both wait
  // until 700.
  if (ctx.now_ms >= cd.until_ms) cd.guardians.clear();
  cd.until_ms = std::max(cd.until_ms, until);
  cd.guardians.insert(r->approvals.begin(), r->approvals.end());
  return {};
}

// ---- claim_inheritance

Result<uint64_t> check_kind(const State& state, const TxContext& ctx, const types::ClaimInheritance& k) {
  const types::Account* acct = state.content.accounts.find(k.account);
  if (acct == nullptr) return Error("unknown account");
  if (!acct->safety || acct->safety->heirs.empty() || acct->safety->inactivity_ms == 0)
    return Error("account has no inheritance set");
  QVL_TRY(validate_heirs(acct->safety->heirs));
  // Inactivity counts from the last transaction the account sent, and the claim opens at the exact
  // end of the period. If that sum would overflow, it is held at the u64 maximum.
  if (ctx.now_ms < later_by(acct->last_active_ms, acct->safety->inactivity_ms))
    return Error("account is still active");
  const ValidatorInfo* v = state.content.validators.find(k.account);
  // The account and stake lookups come first, so the scans over all validators and the unbonding
  // queue run only if the cheaper tests found nothing. Coins that are still vesting do not count.
  const bool something = acct->spendable(ctx.now_ms) > 0 || (v && v->stake > 0) ||
                         state.content.holders().holds_any(k.account) || has_delegation(state, k.account) ||
                         has_unbonding(state, k.account);
  if (!something) return Error("nothing to inherit");
  return uint64_t{0};
}

Status apply_kind(State& state, const TxContext& ctx, const types::ClaimInheritance& k) {
  Content& c = state.content;
  // The heirs are copied because the steps below change the accounts table they are stored in.
  const std::vector<types::Heir> heirs = c.accounts.at(k.account).safety->heirs;
  // The block time plus the unbonding period holds at the u64 maximum.
  const uint64_t release = later_by(ctx.now_ms, state.params.unbonding_ms);
  QVL_TRY(unbond_to_heirs(state, k.account, heirs, release));

  // Coins: what is spendable now; a still-vesting part stays.
  types::Account& acct = *c.accounts.get_mut(k.account);
  const uint64_t x = acct.spendable(ctx.now_ms);
  // The full amount leaves before any part is credited, and the parts add up to it, so the step
  // neither creates nor loses coins, even if the account is its own heir.
  acct.balance -= x;
  {
    const Split s = split(x, heirs);
    if (s.overflow) return Error("heir share overflow");
    if (s.exceeds) return Error("heir shares exceed the balance");
    for (size_t i = 0; i < heirs.size(); ++i)
      if (s.parts[i] > 0) QVL_TRY(credit_coins(state, heirs[i].address, s.parts[i]));
  }

  // Assets, ascending id; a frozen holding stays, a frozen heir's part
  // goes back to the account.
  std::vector<uint64_t> held;
  // The ids are collected first because the debits and credits below change the balances of the
  // assets being walked.
  for (auto [id, a] : c.assets)
    if (a.balances.contains(k.account) && !a.frozen.contains(k.account)) held.push_back(id);
  for (uint64_t id : held) {
    const uint64_t units = asset_balance(state, id, k.account);
    QVL_TRY(debit_asset(state, id, k.account, units));
    const Split s = split(units, heirs);
    if (s.overflow) return Error("heir share overflow");
    if (s.exceeds) return Error("heir shares exceed the asset balance");
    for (size_t i = 0; i < heirs.size(); ++i) {
      if (s.parts[i] == 0) continue;
      // With 10 units split evenly and the second heir frozen, the first heir gets 5 and the other
      // 5 return to the account.
      const bool frozen = c.assets.at(id).frozen.contains(heirs[i].address);
      credit_asset(state, id, frozen ? k.account : heirs[i].address, s.parts[i]);
    }
  }
  return {};
}

// ---- heartbeat: the frame's activity time is the whole effect.

Result<uint64_t> check_kind(const State&, const TxContext&, const types::Heartbeat&) { return uint64_t{0}; }
Status apply_kind(State&, const TxContext&, const types::Heartbeat&) { return {}; }

}  // namespace qvl::exec
