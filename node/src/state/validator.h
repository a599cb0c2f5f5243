// Validator records of the ledger: ValidatorInfo (the value of the
// validators tree, tag 5), Delegation (the value of a validator's nested
// delegations tree, tag 100) and ActiveValidator (one member of an active
// set with its voting weight).
//
// Leaf bytes: a validator's are its ValidatorState encoding, 175 + L + P
// bytes (L the key length, P 1 or 17 with a pending commission), ending with
// the root of its delegations, which is why computing them flushes the nested
// map; a delegation's are 40 bytes. Tracked amounts: stake + delegated +
// reward_pool for a validator, shares for a delegation.
//
// JSON: keys in declaration order; the twelve members after `slashed` are
// left out at their zero value (and take it when missing); u128 values are
// plain decimal numbers. Readers also take the array of the values in
// declaration order (at least the required ones). Every other tracked
// amount is a u64, so no document's totals can pass 128 bits except the
// delegation shares, which the readers check.
//
// Records are plain values inside persistent maps; `leaf_bytes` needs only
// shared access (it takes the nested map's lock for the flush).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "crypto/address.h"
#include "crypto/alg.h"
#include "crypto/enc.h"
#include "json/json.h"
#include "smt/merkle_map.h"
#include "smt/tree_tags.h"
#include "types/json_forms.h"
#include "util/bytes.h"
#include "util/u128.h"

namespace qvl {

// The reward-index scale: reward_index counts units per share times 10^18.
inline constexpr u128 kRewardIndexScale = u128{1'000'000'000'000'000'000ULL};

struct Delegation {
  u128 shares = 0;
  u128 index = 0;       // the validator's reward_index at the last settlement
  uint64_t height = 0;  // height at which the delegation was opened; 0 if unknown

  bool operator==(const Delegation&) const = default;
  Bytes leaf_bytes() const;
  u128 tracked_amount() const { return shares; }
};

constexpr auto json_codec(Delegation*) {
  using namespace json;
  return record<Delegation>("Delegation", field("shares", &Delegation::shares),
                            field("index", &Delegation::index),
                            field("height", &Delegation::height, omit_when_zero));
}

using Delegations = MerkleMap<Address, Delegation, tree::kDelegations>;
// Compiled once, in state/tables.cpp.
extern template class MerkleMap<Address, Delegation, tree::kDelegations>;
extern template class smt::PersistentMap<Address, Delegation>;

// The JSON form of a validator's delegations: the map form, and a document
// whose shares add up to more than 2^128 - 1 is refused ("the shares of
// `delegators` add up to more than 2^128 - 1"). No ledger reaches such a
// total, and the map's running total of them could not be kept.
struct DelegationsCodec {
  using value_type = Delegations;
  Status read(json::Reader& r, Delegations& out) const;
  void write(json::Writer& w, const Delegations& d) const;
};
inline constexpr DelegationsCodec delegations_codec{};

// A raise of the commission waiting for its time: (commission_bps, effective_ms).
using PendingCommission = std::pair<uint64_t, uint64_t>;

struct ValidatorInfo {
  Alg alg;
  Bytes pubkey;
  uint64_t stake = 0;
  bool jailed = false;
  uint64_t signed_blocks = 0;
  uint64_t since_height = 0;
  uint64_t rewards_earned = 0;
  uint64_t slashed = 0;
  uint64_t delegated = 0;
  u128 delegator_shares = 0;
  Delegations delegators;
  u128 reward_index = 0;
  uint64_t reward_pool = 0;
  uint64_t commission_bps = 0;
  std::optional<PendingCommission> pending_commission;
  uint64_t key_replaced_at = 0;
  bool downtime_jailed = false;
  uint64_t window_expected = 0;
  uint64_t window_signed = 0;
  u128 signed_weight = 0;

  // The ValidatorState encoding: the scalar fields in declaration order with
  // the delegations root (32 zero bytes when empty) last.
  Bytes leaf_bytes() const;
  u128 tracked_amount() const { return u128{stake} + delegated + reward_pool; }
};

constexpr auto json_codec(ValidatorInfo*) {
  using namespace json;
  using V = ValidatorInfo;
  return record<V>("ValidatorInfo", field("alg", &V::alg), field("pubkey", &V::pubkey, json::hexbytes),
                   field("stake", &V::stake), field("jailed", &V::jailed),
                   field("signed_blocks", &V::signed_blocks), field("since_height", &V::since_height),
                   field("rewards_earned", &V::rewards_earned), field("slashed", &V::slashed),
                   field("delegated", &V::delegated, omit_when_zero),
                   field("delegator_shares", &V::delegator_shares, omit_when_zero),
                   field("delegators", &V::delegators, delegations_codec, omit_when_empty),
                   field("reward_index", &V::reward_index, omit_when_zero),
                   field("reward_pool", &V::reward_pool, omit_when_zero),
                   field("commission_bps", &V::commission_bps, omit_when_zero),
                   field("pending_commission", &V::pending_commission, omit_when_absent),
                   field("key_replaced_at", &V::key_replaced_at, omit_when_zero),
                   field("downtime_jailed", &V::downtime_jailed, omit_when_zero),
                   field("window_expected", &V::window_expected, omit_when_zero),
                   field("window_signed", &V::window_signed, omit_when_zero),
                   field("signed_weight", &V::signed_weight, omit_when_zero));
}

struct ActiveValidator {
  Address address;
  uint64_t weight = 0;

  bool operator==(const ActiveValidator&) const = default;
  // The address, then the weight: 41 bytes.
  static constexpr size_t kEncodedBytes = Address::kSize + 8;
  static_assert(kEncodedBytes == 41);
  Enc& enc(Enc& e) const { return e.addr(address).u64(weight); }
};

constexpr auto json_codec(ActiveValidator*) {
  using namespace json;
  return record<ActiveValidator>("ActiveValidator", field("address", &ActiveValidator::address),
                                 field("weight", &ActiveValidator::weight));
}

}  // namespace qvl
