// The light client's leaf decoders (Dec underneath) on arbitrary bytes, as
// an account, a validator, an asset and a swap lock's leaf: never a crash
// or a fault, and what one accepts is exactly what the ledger's encoder
// writes for the record it decoded, byte for byte (the account and the lock
// through the state's own encoders; the validator and the asset written
// back field by field), so a page is never shown a record other than the
// one the proof commits to. A lock's JSON form, when read back (an address
// whose first byte names no algorithm is written but not read), is the
// same lock.
#include <cstdlib>

#include "crypto/enc.h"
#include "fuzz_target.h"
#include "json/json.h"
#include "light/leaves.h"
#include "state/account_leaf.h"
#include "state/asset.h"

namespace qvl::fuzz::light_leaf_target {
namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

Bytes validator_bytes(const light::ValidatorState& v) {
  Enc e;
  e.u8(v.alg.id()).bytes(v.pubkey).u64(v.stake).boolean(v.jailed).u64(v.signed_blocks).u64(v.since_height);
  e.u64(v.rewards_earned).u64(v.slashed).u64(v.delegated).u128(v.delegator_shares).u128(v.reward_index);
  e.u64(v.reward_pool).u64(v.commission_bps);
  if (v.pending_commission) {
    e.u8(1).u64(v.pending_commission->first).u64(v.pending_commission->second);
  } else {
    e.u8(0);
  }
  e.u64(v.key_replaced_at).boolean(v.downtime_jailed).u64(v.window_expected).u64(v.window_signed);
  e.u128(v.signed_weight).hash32(v.delegations_root);
  return e.finish();
}

Bytes asset_bytes(const light::AssetState& a) {
  Enc e;
  e.addr(a.issuer).str(a.name).str(a.symbol).u8(a.decimals).str(a.url).boolean(a.freeze).boolean(a.clawback);
  for (uint64_t c : a.counters) e.u64(c);
  e.hash32(a.balances_root).hash32(a.frozen_root);
  return e.finish();
}

Bytes htlc_bytes(const light::HtlcState& h) {
  Htlc ledger;
  ledger.sender = h.sender;
  ledger.recipient = h.recipient;
  ledger.amount = h.amount;
  ledger.hash_sha256 = h.hash_sha256;
  ledger.timeout_ms = h.timeout_ms;
  ledger.created_ms = h.created_ms;
  ledger.created_height = h.created_height;
  return ledger.leaf_bytes();
}

}  // namespace
}  // namespace qvl::fuzz::light_leaf_target

QVL_FUZZ_TARGET(light_leaf) {
  const ByteView in(data, size);
  if (auto a = light::decode_account(in); a.ok()) {
    const Bytes again = account_leaf_bytes(*a);
    check(again.size() == size && std::equal(again.begin(), again.end(), data));
  } else {
    check(!a.error().message().empty());
  }
  if (auto v = light::ValidatorState::decode(in); v.ok()) {
    const Bytes again = validator_bytes(*v);
    check(again.size() == size && std::equal(again.begin(), again.end(), data));
  }
  if (auto s = light::AssetState::decode(in); s.ok()) {
    const Bytes again = asset_bytes(*s);
    check(again.size() == size && std::equal(again.begin(), again.end(), data));
  }
  if (auto h = light::HtlcState::decode(in); h.ok()) {
    const Bytes again = htlc_bytes(*h);
    check(again.size() == size && std::equal(again.begin(), again.end(), data));
    auto back = json::from_text<light::HtlcState>(json::to_text(*h));
    if (back.ok()) check(*back == *h);
  }
  return 0;
}
