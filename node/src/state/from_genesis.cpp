// The first state of a chain, built from its genesis alone.
#include "genesis/genesis.h"
#include "state/state.h"

namespace qvl {

Result<State> State::from_genesis(const Genesis& g) {
  QVL_TRY(g.validate());
  const Hash h = g.hash();

  State s;
  Content& c = s.c;
  c.next_pending_id = 1;
  c.base_fee = 10;
  c.epoch = 0;
  c.epoch_seed = h;
  c.holder_index = HolderIndex::built_empty();

  // The rules keep the allocation at most 10^16, so these u64 sums cannot
  // overflow; they are checked anyway, as an internal fault.
  uint64_t allocated = 0;
  auto add = [&](uint64_t& to, uint64_t v) {
    if (to > UINT64_MAX - v) fault("genesis allocation overflows");
    to += v;
  };
  for (const GenesisAccount& a : g.accounts) {
    types::Account& acct = c.accounts.entry_or_default(a.address);
    add(acct.balance, a.balance);
    add(allocated, a.balance);
  }
  for (const GenesisVesting& v : g.vesting) {
    types::Account& acct = c.accounts.entry_or_default(v.address);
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
    c.validators.set(addr, std::move(info));
    c.accounts.entry_or_default(addr).key = types::AccountKey{v.alg, v.pubkey};
    add(allocated, v.stake);
  }
  c.reserve = kSupplyCap - allocated;

  s.chain_id = g.chain_id;
  s.genesis_hash = h;
  s.genesis_time_ms = g.genesis_time_ms;
  s.params = g.params;
  s.height = 0;
  s.last_block_hash = h;
  s.last_timestamp_ms = g.genesis_time_ms;

  Weighted e = eligible(s);
  if (e.size() > 100) e.resize(100);
  water_fill(e);
  c.active = to_set(std::move(e));
  if (c.active.empty()) return Error("genesis has no eligible validator (the active set would be empty)");
  c.prev_active = c.active;
  c.schedule = build_schedule(c.active, c.epoch_seed);
  if (c.schedule.empty()) return Error("genesis proposer schedule is empty");
  QVL_TRY(s.check_invariant());
  return s;
}

}  // namespace qvl
