/*
 * Turns genesis text into a Genesis, checks it against the chain's rules and derives its hash.
 * Parsing, validation and hashing are separate steps: neither parse nor hash calls validate, so a
 * caller holding parsed text must run validate itself. Nothing here changes a Genesis once it is
 * built.
 */
#include "genesis/genesis.h"

#include <set>

#include "crypto/enc.h"
#include "crypto/hash.h"
#include "crypto/tags.h"
#include "util/text.h"
#include "util/u128.h"

namespace qvl {

Result<Genesis> Genesis::parse(std::string_view text) {
  auto g = json::from_text<Genesis>(text);
  // The reader's failure becomes an Error that keeps its kind as the code, syntax or invalid.
  if (!g) return g.error();
  return std::move(*g);
}

Status Genesis::validate() const {
  if (validators.empty()) return Error("genesis needs at least one validator");
  // 128 bits: the allocation is compared with the cap, never wrapped.
  u128 allocation = 0;
  // Names are the file's own text: shown escaped, so that no control byte
  // in one reaches a terminal or log.
  for (const GenesisValidator& v : validators) {
    if (v.pubkey.size() != v.alg.public_key_size())
      return fail("validator {} has a public key of the wrong length", text::printable(v.name));
    if (v.stake < params.r_min) return fail("validator {} stake is below r_min", text::printable(v.name));
    // Reached with a zero stake only when r_min is 0; otherwise the check above has already
    // refused it.
    if (v.stake == 0) return fail("validator {} needs a positive stake", text::printable(v.name));
    allocation += v.stake;
  }
  for (const GenesisAccount& a : accounts) allocation += a.balance;
  for (const GenesisVesting& v : vesting) {
    if (v.duration_ms == 0) return fail("vesting for {} needs a positive duration", v.address.to_hex());
    allocation += v.amount;
  }
  // Stakes, balances and vesting amounts share one cap: 6e15 staked plus 5e15 in balances is 11e15
  // units and fails, while exactly 1e16 passes.
  if (allocation > kSupplyCap) return Error("genesis allocates more than the 100,000,000 coin cap");
  if (params.block_time_ms == 0 || params.epoch_ms == 0 || params.heartbeat_ms < params.block_time_ms)
    return Error("epoch_ms and block_time_ms must be positive, and heartbeat_ms >= block_time_ms");
  if (params.heartbeat_ms > kEmissionIntervalCap)
    return Error("heartbeat_ms must not exceed the emission interval cap");
  if (params.downtime_window < kMinDowntimeWindow)
    return fail("downtime_window must be at least {} blocks", kMinDowntimeWindow);
  // Addresses derive from algorithm and key, so one key under two names is caught, while two keys
  // may share a name.
  std::set<Address> seen;
  for (const GenesisValidator& v : validators)
    if (!seen.insert(v.address()).second)
      return fail("validator {} is listed twice (same key)", text::printable(v.name));
  return {};
}

Hash Genesis::hash() const {
  Enc e(tags::kGenesis);
  e.str(chain_id).u64(genesis_time_ms);
  e.u64(params.block_time_ms).u64(params.epoch_ms).u64(params.unbonding_ms);
  e.u64(params.heartbeat_ms).u64(params.r_min).u64(params.downtime_window);
  // Each list is preceded by its count, which marks where it ends. Entries go in file order, so
  // reordering them changes the hash.
  e.u32(static_cast<uint32_t>(validators.size()));
  for (const GenesisValidator& v : validators) e.str(v.name).u8(v.alg.id()).bytes(v.pubkey).u64(v.stake);
  e.u32(static_cast<uint32_t>(accounts.size()));
  for (const GenesisAccount& a : accounts) e.addr(a.address).u64(a.balance).str(a.note);
  e.u32(static_cast<uint32_t>(vesting.size()));
  for (const GenesisVesting& v : vesting)
    e.addr(v.address).u64(v.amount).u64(v.start_ms).u64(v.duration_ms).str(v.note);
  return crypto::sha3(e.view());
}

std::string Genesis::to_pretty() const { return json::to_pretty(*this); }

}  // namespace qvl
