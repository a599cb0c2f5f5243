// The 13 section hashes of the state root.
#include "crypto/enc.h"
#include "crypto/hash.h"
#include "crypto/tags.h"
#include "smt/proof.h"
#include "state/state.h"

namespace qvl {

namespace {

void put_set(Enc& e, const std::vector<ActiveValidator>& set) {
  e.u32(static_cast<uint32_t>(set.size()));
  for (const ActiveValidator& a : set) e.put(a);
}

}  // namespace

std::vector<Hash> State::sections() const {
  std::vector<Hash> out;
  out.reserve(13);
  {
    Enc e(tags::kSectionGlobals, 56);
    e.u64(c.reserve).u64(c.base_fee).u64(c.total_issued).u64(c.total_fees_to_reserve);
    e.u64(c.next_pending_id).u64(c.last_htlc_id).u64(c.unbonding.next_id());
    out.push_back(crypto::sha3(e.view()));
  }
  {
    Enc e(tags::kSectionValset);
    e.u64(c.epoch).h(c.epoch_seed);
    put_set(e, c.active);
    put_set(e, c.prev_active);
    e.addrs(c.schedule);
    out.push_back(crypto::sha3(e.view()));
  }
  {
    Enc e(tags::kSectionSigning);
    e.u32(static_cast<uint32_t>(c.signing.size()));
    for (const SigningRecord& s : c.signing) e.put(s);
    out.push_back(crypto::sha3(e.view()));
  }
  {
    Enc e(tags::kSectionFaults);
    e.u32(static_cast<uint32_t>(c.recent_faults.size()));
    for (const Fault& f : c.recent_faults) e.put(f);
    e.u32(static_cast<uint32_t>(c.punished.size()));
    for (const Punished& p : c.punished) enc_punished(e, p);
    out.push_back(crypto::sha3(e.view()));
  }
  // One map lock at a time, in tag order.
  out.push_back(c.accounts.root());
  out.push_back(c.validators.root());
  out.push_back(c.unbonding.root());
  out.push_back(c.pending.root());
  out.push_back(c.recoveries.root());
  out.push_back(c.recovery_cooldowns.root());
  out.push_back(c.assets.root());
  out.push_back(c.htlcs.root());
  out.push_back(c.names.root());
  return out;
}

Hash State::root() const { return state_root_of(sections()); }

}  // namespace qvl
