// The first state of a chain, built from its genesis alone, one step at a
// time: the chain's identity, the allocation (accounts, vesting, validators,
// the reserve), then the first active set and its schedule.
#include "genesis/genesis.h"
#include "state/active_set.h"
#include "state/consensus_constants.h"
#include "state/schedule.h"
#include "state/state.h"

namespace qvl {

namespace {

// The rules keep the allocation at most 10^16, so these u64 sums cannot
// overflow; they are checked anyway, as an internal fault.
void add(uint64_t& to, uint64_t v) {
  if (to > UINT64_MAX - v) fault("genesis allocation overflows");
  to += v;
}

// Identity, position and the counters a chain starts from.
void set_identity(State& s, const Genesis& g, const Hash& genesis_hash) {
  s.chain_id = g.chain_id;
  s.genesis_hash = genesis_hash;
  s.genesis_time_ms = g.genesis_time_ms;
  s.params = g.params;
  s.height = 0;
  s.last_block_hash = genesis_hash;
  s.last_timestamp_ms = g.genesis_time_ms;

  Content& content = s.content;
  content.next_pending_id = 1;
  content.base_fee = kGenesisBaseFee;
  content.epoch = 0;
  content.epoch_seed = genesis_hash;
  content.holder_index = HolderIndex::built_empty();
}

// Balances, vesting schedules and validators; the rest of the supply cap
// is the reserve.
Status allocate(Content& content, const Genesis& g) {
  uint64_t allocated = 0;
  for (const GenesisAccount& a : g.accounts) {
    types::Account& acct = content.accounts.entry_or_default(a.address);
    add(acct.balance, a.balance);
    add(allocated, a.balance);
  }
  for (const GenesisVesting& v : g.vesting) {
    types::Account& acct = content.accounts.entry_or_default(v.address);
    if (acct.vesting) return Error("an address can have only one vesting schedule");
    add(acct.balance, v.amount);
    acct.vesting = types::Vesting{v.amount, v.start_ms, v.duration_ms};
    add(allocated, v.amount);
  }
  for (const GenesisValidator& v : g.validators) {
    const Address addr = v.address();
    ValidatorInfo info;
    info.alg = v.alg;
    info.pubkey = v.pubkey;
    info.stake = v.stake;
    content.validators.set(addr, std::move(info));
    content.accounts.entry_or_default(addr).key = types::AccountKey{v.alg, v.pubkey};
    add(allocated, v.stake);
  }
  content.reserve = kSupplyCap - allocated;
  return {};
}

// The first active set (no set in force yet), in force for the previous
// block too, and the first epoch's schedule.
Status choose_first_set(State& s) {
  Content& content = s.content;
  content.active = state::next_active_set(s);
  if (content.active.empty())
    return Error("genesis has no eligible validator (the active set would be empty)");
  content.prev_active = content.active;
  content.schedule = state::build_schedule(content.active, content.epoch_seed);
  if (content.schedule.empty()) return Error("genesis proposer schedule is empty");
  return {};
}

}  // namespace

Result<State> State::from_genesis(const Genesis& g) {
  QVL_TRY(g.validate());
  State s;
  set_identity(s, g, g.hash());
  QVL_TRY(allocate(s.content, g));
  QVL_TRY(choose_first_set(s));
  QVL_TRY(s.check_invariant());
  return s;
}

}  // namespace qvl
