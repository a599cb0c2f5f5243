// The leaf decoders of the light client: the value bytes of an account
// (tree 4), a validator (tree 5), an asset (tree 10) and an open hash
// time-locked contract (tree 11) read back into records, byte for byte the
// mirror of the ledger's encoders (account_leaf_bytes,
// ValidatorInfo::leaf_bytes, Asset::leaf_bytes, Htlc::leaf_bytes).
//
// Each reads its fields in order with Dec (crypto/dec.h: "encoding ends
// early", "bad bool", "bad option flag", "bad count") and then requires the
// end of the input ("trailing bytes in encoding"); texts must be UTF-8
// ("bad utf-8") and algorithm ids known (Alg::from_id). A leaf comes from a
// node that is not trusted, so nothing here trusts a length or a count
// beyond what the input holds. Pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "crypto/address.h"
#include "crypto/alg.h"
#include "json/hex.h"
#include "json/record.h"
#include "types/account.h"
#include "types/json_forms.h"
#include "util/bytes.h"
#include "util/result.h"
#include "util/u128.h"

namespace qvl::light {

// Account::decode: balance, nonce, key, safety, last_active_ms,
// window_start_ms, window_spent, vesting, name.
Result<types::Account> decode_account(ByteView leaf);

// A validator's leaf with every field, its delegators as the root of their
// tree (tag 100).
struct ValidatorState {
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
  u128 reward_index = 0;
  uint64_t reward_pool = 0;
  uint64_t commission_bps = 0;
  std::optional<std::pair<uint64_t, uint64_t>> pending_commission;  // (commission_bps, effective_ms)
  uint64_t key_replaced_at = 0;
  bool downtime_jailed = false;
  uint64_t window_expected = 0;
  uint64_t window_signed = 0;
  u128 signed_weight = 0;
  Hash delegations_root{};

  bool operator==(const ValidatorState&) const = default;

  static Result<ValidatorState> decode(ByteView leaf);
};

// Every member always written, in this order; the 128-bit ones as plain
// numbers, pending_commission as null or its two numbers.
constexpr auto json_codec(ValidatorState*) {
  using namespace json;
  using V = ValidatorState;
  return record<V>(
      "ValidatorState", field("alg", &V::alg), field("pubkey", &V::pubkey, json::hexbytes),
      field("stake", &V::stake), field("jailed", &V::jailed), field("signed_blocks", &V::signed_blocks),
      field("since_height", &V::since_height), field("rewards_earned", &V::rewards_earned),
      field("slashed", &V::slashed), field("delegated", &V::delegated),
      field("delegator_shares", &V::delegator_shares), field("reward_index", &V::reward_index),
      field("reward_pool", &V::reward_pool), field("commission_bps", &V::commission_bps),
      field("pending_commission", &V::pending_commission), field("key_replaced_at", &V::key_replaced_at),
      field("downtime_jailed", &V::downtime_jailed), field("window_expected", &V::window_expected),
      field("window_signed", &V::window_signed), field("signed_weight", &V::signed_weight),
      field("delegations_root", &V::delegations_root, json::hex32));
}

// An asset's leaf: issuer, name, symbol, decimals, url, the two powers, the
// eight counters (supply, minted, burned, clawed_back, created_height,
// mint_allowance, mint_spent, mint_spent_ms) and the roots of its balances
// (tree 101) and frozen holders (tree 102).
struct AssetState {
  Address issuer;
  std::string name;
  std::string symbol;
  uint8_t decimals = 0;
  std::string url;
  bool freeze = false;
  bool clawback = false;
  std::array<uint64_t, 8> counters{};
  Hash balances_root{};
  Hash frozen_root{};

  bool operator==(const AssetState&) const = default;

  static Result<AssetState> decode(ByteView leaf);
};

// An open hash time-locked contract: sender, recipient, amount (units), the
// SHA-256 hash lock, its timeout and creation time (chain ms) and creation
// height; exactly 130 bytes. A contract lives in tree 11 from its lock until
// it is claimed or refunded, so a settled one is absent.
struct HtlcState {
  Address sender;
  Address recipient;
  uint64_t amount = 0;
  Hash hash_sha256{};
  uint64_t timeout_ms = 0;
  uint64_t created_ms = 0;
  uint64_t created_height = 0;

  bool operator==(const HtlcState&) const = default;

  static Result<HtlcState> decode(ByteView leaf);
};

// Every member, in this order; addresses as 66 hex, the hash as 64 hex.
constexpr auto json_codec(HtlcState*) {
  using namespace json;
  using H = HtlcState;
  return record<H>("HtlcState", field("sender", &H::sender), field("recipient", &H::recipient),
                   field("amount", &H::amount), field("hash_sha256", &H::hash_sha256, json::hex32),
                   field("timeout_ms", &H::timeout_ms), field("created_ms", &H::created_ms),
                   field("created_height", &H::created_height));
}

}  // namespace qvl::light
