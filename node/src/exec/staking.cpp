// Staking and delegation: bond, unbond, delegate, undelegate, claim_rewards
// and set_commission, and the share and reward arithmetic behind them.
#include "exec/staking.h"

#include "exec/coins.h"
#include "exec/kinds.h"
#include "exec/later.h"
#include "exec/vault.h"
#include "state/active_set.h"
#include "util/checked.h"

namespace qvl::exec {

namespace {

// Whether the account at `a` has a registered key other than (alg, pubkey).
bool account_key_differs(const State& s, const Address& a, const Alg& alg, const Bytes& pubkey) {
  const types::Account* acc = s.content.accounts.find(a);
  // An account that is missing or has no registered key cannot contradict the validator's record,
  // so the answer is false.
  if (!acc || !acc->key) return false;
  return acc->key->alg != alg || acc->key->pubkey != pubkey;
}

ValidatorInfo& validator_mut(State& s, const Address& a) {
  ValidatorInfo* v = s.content.validators.get_mut(a);
  if (!v) faultf("validator {} has no record", a.to_hex());
  return *v;
}

// The reward a delegation has earned since its index, or nullopt when it
// does not fit 128 bits (an index above the validator's counts as such).
std::optional<u128> accrued_reward(const ValidatorInfo& v, const Delegation& d) {
  // Tested before the unsigned subtraction below, which would otherwise wrap round to a huge gain.
  if (d.index > v.reward_index) return std::nullopt;
  auto p = checked_mul(d.shares, v.reward_index - d.index);
  if (!p) return std::nullopt;
  // Rounds down: 500 shares over an index gain of 3 × 10^15 give 1.5 × 10^18 ÷ 10^18, so 1 unit.
  return *p / kRewardIndexScale;
}

}  // namespace

uint64_t delegation_value(const ValidatorInfo& v, u128 shares) {
  if (v.delegator_shares == 0) return 0;
  // Holding all the shares gives the exact pool without forming the product, so this case cannot
  // overflow.
  if (shares == v.delegator_shares) return v.delegated;
  // With 90 shares outstanding over 100 coins, 30 shares give 3000 ÷ 90 = 33. The quotient fits 64
  // bits as long as shares do not exceed delegator_shares, because it then stays at or below
  // delegated.
  const u128 value = must_mul(shares, u128{v.delegated}) / v.delegator_shares;
  return must_narrow<uint64_t>(value);
}

Status check_bond(const State& state, const Address& sender, uint64_t amount) {
  if (amount == 0) return Error("zero bond");
  const ValidatorInfo* v = state.content.validators.find(sender);
  if (!v) {
    if (amount < kMinFirstBond) return fail("a new validator must bond at least {} units", kMinFirstBond);
    const types::Account* acc = state.content.accounts.find(sender);
    // Only a registered key can be compared with the address here; having one is a separate
    // precondition, which add_bond enforces with a fault.
    if (acc && acc->key && Address::from_pubkey(acc->key->alg.id(), acc->key->pubkey) != sender)
      return Error(
          "a recovery replaced this account's key, so its address is not derived from it: bond from a new "
          "address");
    return {};
  }
  if (v->jailed) return Error("jailed validator cannot re-bond");
  if (v->key_replaced_at != 0 || account_key_differs(state, sender, v->alg, v->pubkey))
    return Error("a recovery replaced this validator's key: unbond, then bond from a new address");
  return {};
}

void add_bond(State& state, const Address& sender, uint64_t amount) {
  if (!state.content.validators.contains(sender)) {
    const types::Account* acc = state.content.accounts.find(sender);
    if (!acc || !acc->key) faultf("first bond of {} without a registered key", sender.to_hex());
    ValidatorInfo v;
    v.alg = acc->key->alg;
    v.pubkey = acc->key->pubkey;
    v.since_height = must_add(state.height, uint64_t{1});
    state.content.validators.set(sender, std::move(v));
  }
  // The record built above was moved into the map, so the stake must go to the stored one, fetched
  // here for new and existing validators alike.
  ValidatorInfo& v = validator_mut(state, sender);
  v.stake = must_add(v.stake, amount);
}

Status check_delegate(const State& state, const Address& sender, const Address& validator, uint64_t amount) {
  if (amount == 0) return Error("zero delegation");
  if (validator == sender) return Error("a validator bonds its own stake with `bond`");
  const ValidatorInfo* v = state.content.validators.find(validator);
  if (!v) return Error("unknown validator");
  if (v->jailed) return Error("this validator is jailed for equivocation");
  if (v->stake == 0) return Error("this validator has no stake of its own");
  if (v->key_replaced_at != 0 || account_key_differs(state, validator, v->alg, v->pubkey))
    return Error("this validator's key was replaced by a recovery; it cannot validate");
  if (v->delegator_shares > 0) {
    // Shares with no coins behind them have no price: add_delegation would divide by zero.
    if (v->delegated == 0) return Error("validator's delegated stake was fully slashed");
    auto product = checked_mul(u128{amount}, v->delegator_shares);
    if (!product) return Error("share overflow");
    // A product below delegated divides to zero shares: 3 units × 100 shares = 300 against 400
    // delegated buys nothing.
    if (*product < v->delegated) return Error("delegation too small");
  }
  return {};
}

Status add_delegation(State& state, const Address& sender, const Address& validator, uint64_t amount) {
  // Must come before the shares grow: settle multiplies the whole share count by the index gain,
  // so new shares would otherwise earn rewards from before they were bought.
  QVL_TRY(settle(state, validator, sender));
  const ValidatorInfo* current = state.content.validators.find(validator);
  if (!current) return Error("unknown validator");
  u128 shares = amount;
  if (current->delegator_shares != 0) {
    if (current->delegated == 0) return Error("validator's delegated stake was fully slashed");
    auto product = checked_mul(u128{amount}, current->delegator_shares);
    if (!product) return Error("share overflow");
    // Ten units into a pool of 300 shares over 200 coins buy 3000 ÷ 200 = 15 shares; a fraction is
    // dropped.
    shares = *product / current->delegated;
  }
  if (shares == 0) return Error("delegation too small");

  ValidatorInfo& v = validator_mut(state, validator);
  const u128 index = v.reward_index;
  const uint64_t opened = must_add(state.height, uint64_t{1});
  // A new entry starts at the current index and so has nothing to claim yet. An existing one was
  // brought to that index by settle and keeps its opening height.
  Delegation& d = v.delegators.entry_or_insert_with(sender, [&] { return Delegation{0, index, opened}; });
  d.shares = must_add(d.shares, shares);
  v.delegator_shares = must_add(v.delegator_shares, shares);
  v.delegated = must_add(v.delegated, amount);
  return {};
}

Result<std::pair<const ValidatorInfo*, const Delegation*>> delegation(const State& state,
                                                                      const Address& validator,
                                                                      const Address& delegator) {
  const ValidatorInfo* v = state.content.validators.find(validator);
  if (!v) return Error("unknown validator");
  const Delegation* d = v->delegators.find(delegator);
  if (!d) return Error("no delegation to this validator");
  return std::pair{v, d};
}

Status settle(State& state, const Address& validator, const Address& delegator) {
  const ValidatorInfo* v = state.content.validators.find(validator);
  if (!v) return Error("unknown validator");
  const Delegation* d = v->delegators.find(delegator);
  if (!d) return {};
  const std::optional<u128> reward = accrued_reward(*v, *d);
  if (!reward) return Error("reward overflow");
  if (*reward > v->reward_pool) return Error("reward pool underflow");
  const uint64_t paid = static_cast<uint64_t>(*reward);  // at most the pool, a u64

  ValidatorInfo& vm = validator_mut(state, validator);
  // The index moves all the way even when the reward rounded down to zero, so the discarded
  // fraction is not carried to the next settlement.
  vm.delegators.get_mut(delegator)->index = vm.reward_index;
  vm.reward_pool -= paid;
  types::Account& acc = state.content.accounts.entry_or_default(delegator);
  acc.balance = must_add(acc.balance, paid);
  return {};
}

void apply_due_commission(ValidatorInfo& v, uint64_t now_ms) {
  // The pair holds the rate first and the due time second: a raise due at 5,000 applies at 5,000
  // but not at 4,999.
  if (v.pending_commission && v.pending_commission->second <= now_ms) {
    v.commission_bps = v.pending_commission->first;
    v.pending_commission.reset();
  }
}

// ---- bond

Result<uint64_t> check_kind(const State& state, const TxContext& ctx, const types::Bond& kind) {
  QVL_TRY(check_bond(state, ctx.sender(), kind.amount));
  return kind.amount;
}

Status apply_kind(State& state, const TxContext& ctx, const types::Bond& kind) {
  QVL_TRY(debit_balance(state, ctx.sender(), kind.amount));
  // The debit comes first, so a delayed bond already holds its coins while it waits, and
  // return_held can give them back if it is cancelled. Success is returned with no stake added
  // yet.
  if (delay_coin_spend(state, ctx.sender(), kind.amount, ctx.now_ms, pending::Bond{kind.amount})) return {};
  add_bond(state, ctx.sender(), kind.amount);
  return {};
}

// ---- unbond

Result<uint64_t> check_kind(const State& state, const TxContext& ctx, const types::Unbond& kind) {
  const Address& sender = ctx.sender();
  const ValidatorInfo* v = state.content.validators.find(sender);
  if (!v || kind.amount == 0 || kind.amount > v->stake) return Error("cannot unbond more than staked");
  for (const Fault& f : state.content.recent_faults)
    if (f.validator == sender)
      return Error(
          "jailed for an equivocation: unbonding is possible once the fault window (one epoch) has ended");
  // A partial unbond leaves stake behind, so only a full exit is tested against the active set.
  if (kind.amount == v->stake) {
    bool active = false;
    u128 others = 0;
    for (const ActiveValidator& m : state.content.active) {
      if (m.address == sender) {
        active = true;
      } else {
        others += state::capped_weight(state, m);
      }
    }
    // Refused when the sender is active and the capped weights of the other members sum to zero,
    // as they do when it is the sole member. A validator outside the active set passes this test.
    if (active && others == 0) return Error("unbonding this would leave no active validator");
  }
  return uint64_t{0};
}

Status apply_kind(State& state, const TxContext& ctx, const types::Unbond& kind) {
  ValidatorInfo& v = validator_mut(state, ctx.sender());
  v.stake = must_sub(v.stake, kind.amount);
  // The coins go to the unbonding queue, not to the balance. Own stake is queued with no validator
  // and height 0, whereas undelegating fills in both.
  state.content.unbonding.push(
      Unbonding{ctx.sender(), kind.amount, later_by(ctx.now_ms, state.params.unbonding_ms), std::nullopt, 0});
  return {};
}

// ---- delegate

Result<uint64_t> check_kind(const State& state, const TxContext& ctx, const types::Delegate& kind) {
  QVL_TRY(check_delegate(state, ctx.sender(), kind.validator, kind.amount));
  return kind.amount;
}

Status apply_kind(State& state, const TxContext& ctx, const types::Delegate& kind) {
  QVL_TRY(debit_balance(state, ctx.sender(), kind.amount));
  if (delay_coin_spend(state, ctx.sender(), kind.amount, ctx.now_ms,
                       pending::Delegate{kind.validator, kind.amount}))
    return {};
  return add_delegation(state, ctx.sender(), kind.validator, kind.amount);
}

// ---- undelegate

Result<uint64_t> check_kind(const State& state, const TxContext& ctx, const types::Undelegate& kind) {
  QVL_ASSIGN(auto found, delegation(state, kind.validator, ctx.sender()));
  const uint64_t value = delegation_value(*found.first, found.second->shares);
  if (kind.amount == 0 || kind.amount > value) return fail("can undelegate at most {}", value);
  return uint64_t{0};
}

Status apply_kind(State& state, const TxContext& ctx, const types::Undelegate& kind) {
  const Address& sender = ctx.sender();
  // Pays for the full holding before any shares go; settling afterwards would lose the reward of
  // the removed ones.
  QVL_TRY(settle(state, kind.validator, sender));
  QVL_ASSIGN(auto found, delegation(state, kind.validator, sender));
  // A copy, since the record is changed and the entry may be erased before held.height is read
  // below.
  const Delegation held = *found.second;
  const uint64_t value = delegation_value(*found.first, held.shares);
  if (kind.amount == 0 || kind.amount > value) return fail("can undelegate at most {}", value);

  ValidatorInfo& v = validator_mut(state, kind.validator);
  u128 removed = held.shares;
  if (kind.amount != value) {
    // Rounded up, so that what stays is never worth more than before less
    // the amount taken out.
    const u128 product = must_mul(u128{kind.amount}, v.delegator_shares);
    const u128 delegated{v.delegated};
    // Ten units from 100 shares over 300 coins need 1000 ÷ 300, taken as 4 shares; 3 would be
    // worth only 9. The divisor is nonzero, because a nonzero amount has passed the value test
    // above.
    const u128 up = must_div(product, delegated) + (product % delegated != 0 ? 1 : 0);
    removed = std::min(held.shares, up);
  }
  v.delegator_shares = must_sub(v.delegator_shares, removed);
  v.delegated = must_sub(v.delegated, kind.amount);
  // Rounding up can use the whole holding even on a partial withdrawal: in a pool of 100 shares
  // over 300 coins, 2 shares are worth 6, and taking 5 needs 500 ÷ 300, so both shares go and the
  // entry is erased.
  if (removed < held.shares) {
    v.delegators.get_mut(sender)->shares = held.shares - removed;
  } else {
    v.delegators.erase(sender);
  }
  // With the last delegator gone nobody is left to settle against this pool, so what remains in it
  // goes to the reserve.
  if (v.delegators.empty() && v.reward_pool != 0) {
    state.content.reserve = must_add(state.content.reserve, v.reward_pool);
    v.reward_pool = 0;
  }
  state.content.unbonding.push(Unbonding{sender, kind.amount, later_by(ctx.now_ms, state.params.unbonding_ms),
                                         kind.validator, held.height});
  return {};
}

// ---- claim_rewards

Result<uint64_t> check_kind(const State& state, const TxContext& ctx, const types::ClaimRewards& kind) {
  // settle alone would accept a missing delegation silently; this turns such a claim into a
  // refusal.
  QVL_TRY(delegation(state, kind.validator, ctx.sender()));
  return uint64_t{0};
}

Status apply_kind(State& state, const TxContext& ctx, const types::ClaimRewards& kind) {
  return settle(state, kind.validator, ctx.sender());
}

// ---- set_commission

Result<uint64_t> check_kind(const State& state, const TxContext& ctx, const types::SetCommission& kind) {
  if (!state.content.validators.contains(ctx.sender())) return Error("only a validator can set a commission");
  if (kind.commission_bps > kMaxCommissionBps) return Error("commission is at most 10,000 bps (100%)");
  return uint64_t{0};
}

Status apply_kind(State& state, const TxContext& ctx, const types::SetCommission& kind) {
  ValidatorInfo& v = validator_mut(state, ctx.sender());
  // Must precede the comparison: with 500 bps in force and a raise to 1,000 already due, a request
  // for 800 is a cut from 1,000 and applies at once, not a raise from 500.
  apply_due_commission(v, ctx.now_ms);
  if (kind.commission_bps > v.commission_bps) {
    // A raise waits an unbonding period, so delegators can leave first.
    v.pending_commission =
        PendingCommission{kind.commission_bps, later_by(ctx.now_ms, state.params.unbonding_ms)};
  } else {
    v.commission_bps = kind.commission_bps;
    // A cut, or a repeat of the current rate, takes effect at once and withdraws a raise that is
    // still waiting.
    v.pending_commission.reset();
  }
  return {};
}

}  // namespace qvl::exec
