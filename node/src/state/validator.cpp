#include "state/validator.h"

namespace qvl {

Bytes Delegation::leaf_bytes() const {
  Enc e;
  e.reserve(40).u128(shares).u128(index).u64(height);
  return e.finish();
}

Bytes ValidatorInfo::leaf_bytes() const {
  // The nested root first, under the nested map's own lock, released before
  // encoding.
  const Hash delegations_root = delegators.root();
  Enc e;
  e.reserve(175 + pubkey.size() + 17);
  e.u8(alg.id()).bytes(pubkey).u64(stake).boolean(jailed).u64(signed_blocks).u64(since_height);
  e.u64(rewards_earned).u64(slashed).u64(delegated).u128(delegator_shares).u128(reward_index);
  e.u64(reward_pool).u64(commission_bps);
  if (pending_commission) {
    e.u8(1).u64(pending_commission->first).u64(pending_commission->second);
  } else {
    e.u8(0);
  }
  e.u64(key_replaced_at).boolean(downtime_jailed).u64(window_expected).u64(window_signed);
  e.u128(signed_weight).hash32(delegations_root);
  return e.finish();
}

}  // namespace qvl
