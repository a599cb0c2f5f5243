// The first state of a chain, built from its genesis alone.
#include "genesis/genesis.h"
#include "state/consensus_constants.h"
#include "state/state.h"

namespace qvl {

Result<State> State::from_genesis(const Genesis& g) {
  QVL_TRY(g.validate());
  const Hash h = g.hash();

  State s;
  Content& content = s.content;
  content.next_pending_id = 1;
  content.base_fee = kGenesisBaseFee;
  content.epoch = 0;
  content.epoch_seed = h;
  content.holder_index = HolderIndex::built_empty();

  // The rules keep the allocation at most 10^16, so these u64 sums cannot
  // overflow; they are checked anyway, as an internal fault.
  uint64_t allocated = 0;
  auto add = [&](uint64_t& to, uint64_t v) {
    if (to > UINT64_MAX - v) fault("genesis allocation overflows");
    to += v;
  };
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

  s.chain_id = g.chain_id;
  s.genesis_hash = h;
  s.genesis_time_ms = g.genesis_time_ms;
  s.params = g.params;
  s.height = 0;
  s.last_block_hash = h;
  s.last_timestamp_ms = g.genesis_time_ms;

  Weighted e = eligible(s);
  if (e.size() > kMaxActiveValidators) e.resize(kMaxActiveValidators);
  water_fill(e);
  content.active = to_set(std::move(e));
  if (content.active.empty()) return Error("genesis has no eligible validator (the active set would be empty)");
  content.prev_active = content.active;
  content.schedule = build_schedule(content.active, content.epoch_seed);
  if (content.schedule.empty()) return Error("genesis proposer schedule is empty");
  QVL_TRY(s.check_invariant());
  return s;
}

}  // namespace qvl
