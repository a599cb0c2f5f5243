#include "state/validator.h"

#include "util/checked.h"

namespace qvl {
namespace {

// shares, index, height.
constexpr size_t kDelegationLeafBytes = 16 + 16 + 8;
static_assert(kDelegationLeafBytes == 40, "the delegation leaf length that validator.h states");

// Every scalar of the validator leaf but the key's bytes and the pending
// commission after its presence byte: alg id, key length, stake, jailed,
// signed blocks, since height, rewards earned, slashed, delegated,
// delegator shares, reward index, reward pool, commission, key replaced at,
// downtime jailed, window expected, window signed, signed weight, the
// delegations root.
constexpr size_t kValidatorLeafFixedBytes =
    1 + 4 + 8 + 1 + 8 + 8 + 8 + 8 + 8 + 16 + 16 + 8 + 8 + 8 + 1 + 8 + 8 + 16 + kHashSize;
// A pending commission: the presence byte, then its rate and time.
constexpr size_t kPendingCommissionBytes = 8 + 8;
static_assert(kValidatorLeafFixedBytes == 175, "the validator leaf length that validator.h states");

}  // namespace

Status DelegationsCodec::read(json::Reader& r, Delegations& out) const {
  QVL_TRY(json::codec_of<Delegations>.read(r, out));
  u128 total = 0;
  for (auto [delegator, d] : out) {
    const std::optional<u128> sum = checked_add(total, d.shares);
    if (!sum) return Error("the shares of `delegators` add up to more than 2^128 - 1");
    total = *sum;
  }
  return {};
}

void DelegationsCodec::write(json::Writer& w, const Delegations& d) const {
  json::codec_of<Delegations>.write(w, d);
}

Bytes Delegation::leaf_bytes() const {
  Enc e;
  e.reserve(kDelegationLeafBytes).u128(shares).u128(index).u64(height);
  return e.finish();
}

Bytes ValidatorInfo::leaf_bytes() const {
  // The nested root first, under the nested map's own lock, released before
  // encoding.
  const Hash delegations_root = delegators.root();
  Enc e;
  e.reserve(kValidatorLeafFixedBytes + 1 + pubkey.size() +
            (pending_commission ? kPendingCommissionBytes : 0));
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
