// The 13 section hashes of the state root.
#include <functional>

#include "crypto/enc.h"
#include "crypto/hash.h"
#include "crypto/tags.h"
#include "smt/executor.h"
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
    Enc e(tags::kSectionGlobals, 7 * 8);  // seven counters
    e.u64(content.reserve).u64(content.base_fee).u64(content.total_issued).u64(content.total_fees_to_reserve);
    e.u64(content.next_pending_id).u64(content.last_htlc_id).u64(content.unbonding.next_id());
    out.push_back(crypto::sha3(e.view()));
  }
  {
    Enc e(tags::kSectionValset);
    e.u64(content.epoch).hash32(content.epoch_seed);
    put_set(e, content.active);
    put_set(e, content.prev_active);
    e.addrs(content.schedule);
    out.push_back(crypto::sha3(e.view()));
  }
  {
    Enc e(tags::kSectionSigning);
    e.u32(static_cast<uint32_t>(content.signing.size()));
    for (const SigningRecord& s : content.signing) e.put(s);
    out.push_back(crypto::sha3(e.view()));
  }
  {
    Enc e(tags::kSectionFaults);
    e.u32(static_cast<uint32_t>(content.recent_faults.size()));
    for (const Fault& f : content.recent_faults) e.put(f);
    e.u32(static_cast<uint32_t>(content.punished.size()));
    for (const Punished& p : content.punished) e.put(p);
    out.push_back(crypto::sha3(e.view()));
  }
  // The nine tree roots, each flushing its map under that map's own lock.
  // With an executor wider than one thread they are jobs: a flush of a
  // tree holds only that tree's lock (and, inside it, its nested maps'),
  // so trees flushed side by side never wait on one another, and each
  // root lands in its own section whatever the schedule (decision 440).
  out.resize(13);
  const std::function<Hash()> trees[9] = {
      [&] { return content.accounts.root(); },   [&] { return content.validators.root(); },
      [&] { return content.unbonding.root(); },  [&] { return content.pending.root(); },
      [&] { return content.recoveries.root(); }, [&] { return content.recovery_cooldowns.root(); },
      [&] { return content.assets.root(); },     [&] { return content.htlcs.root(); },
      [&] { return content.names.root(); }};
  smt::run_jobs(smt::executor(), 9, [&](size_t i) { out[4 + i] = trees[i](); });
  return out;
}

Hash State::root() const { return state_root_of(sections()); }

}  // namespace qvl
