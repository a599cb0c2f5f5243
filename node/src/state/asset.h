// Asset (an issuer-created token, tree 10 by id) with its nested tables of
// holder balances (tag 101) and frozen holders (tag 102), and Htlc (a hash
// time-locked contract, tree 11 by id).
//
// Leaf bytes: an asset's are its AssetState encoding, 176 bytes plus the
// lengths of its three texts, with the two nested roots last (so computing
// them flushes both nested tables); a contract's are always 130 bytes.
// Tracked amounts: 0 for an asset (its units are not coins), `amount` for a
// contract.
//
// JSON: an asset writes `balances` ({} when empty) and `frozen` ([] when
// empty) always and leaves out the three mint fields at 0; a contract writes
// all seven members.
#pragma once

#include <cstdint>

#include "crypto/address.h"
#include "crypto/enc.h"
#include "json/json.h"
#include "smt/merkle_map.h"
#include "smt/merkle_set.h"
#include "smt/tree_tags.h"
#include "types/asset.h"
#include "types/json_forms.h"
#include "util/bytes.h"
#include "util/u128.h"

namespace qvl {

using AssetBalances = MerkleMap<Address, uint64_t, tree::kBalances>;
using FrozenHolders = MerkleSet<Address, tree::kFrozen>;
// Compiled once, in state/tables.cpp.
extern template class MerkleMap<Address, uint64_t, tree::kBalances>;
extern template class MerkleMap<Address, Unit, tree::kFrozen>;
extern template class smt::PersistentMap<Address, uint64_t>;
extern template class smt::PersistentMap<Address, Unit>;
extern template class smt::PersistentMap<Address, u128>;

struct Asset {
  Address issuer;
  types::AssetMeta meta;
  types::AssetPowers powers;
  uint64_t supply = 0;
  uint64_t minted = 0;
  uint64_t burned = 0;
  uint64_t clawed_back = 0;  // saturating
  AssetBalances balances;
  FrozenHolders frozen;
  uint64_t created_height = 0;
  uint64_t mint_allowance = 0;  // per rolling day
  uint64_t mint_spent = 0;
  uint64_t mint_spent_ms = 0;

  // The leaf but for the three texts' bytes: issuer, the texts' lengths and
  // decimals, the two powers, eight counters, the two nested roots.
  static constexpr size_t kLeafFixedBytes = Address::kSize + 3 * 4 + 1 + 2 + 8 * 8 + 2 * kHashSize;
  static_assert(kLeafFixedBytes == 176, "the asset leaf length stated above");

  Bytes leaf_bytes() const {
    const Hash balances_root = balances.root();
    const Hash frozen_root = frozen.root();
    Enc e;
    e.reserve(kLeafFixedBytes + meta.name.size() + meta.symbol.size() + meta.url.size());
    e.addr(issuer).put(meta).put(powers).u64(supply).u64(minted).u64(burned).u64(clawed_back);
    e.u64(created_height).u64(mint_allowance).u64(mint_spent).u64(mint_spent_ms);
    e.hash32(balances_root).hash32(frozen_root);
    return e.finish();
  }
};

constexpr auto json_codec(Asset*) {
  using namespace json;
  return record<Asset>("Asset", field("issuer", &Asset::issuer), field("meta", &Asset::meta),
                       field("powers", &Asset::powers), field("supply", &Asset::supply),
                       field("minted", &Asset::minted), field("burned", &Asset::burned),
                       field("clawed_back", &Asset::clawed_back), field("balances", &Asset::balances),
                       field("frozen", &Asset::frozen), field("created_height", &Asset::created_height),
                       field("mint_allowance", &Asset::mint_allowance, omit_when_zero),
                       field("mint_spent", &Asset::mint_spent, omit_when_zero),
                       field("mint_spent_ms", &Asset::mint_spent_ms, omit_when_zero));
}

struct Htlc {
  Address sender;
  Address recipient;
  uint64_t amount = 0;
  Hash hash_sha256{};  // SHA-256 of the claiming preimage
  uint64_t timeout_ms = 0;
  uint64_t created_ms = 0;
  uint64_t created_height = 0;

  // sender, recipient, amount, hash, three times.
  static constexpr size_t kLeafBytes = 2 * Address::kSize + 8 + kHashSize + 3 * 8;
  static_assert(kLeafBytes == 130, "the contract leaf length stated above");

  bool operator==(const Htlc&) const = default;
  Bytes leaf_bytes() const {
    Enc e;
    e.reserve(kLeafBytes).addr(sender).addr(recipient).u64(amount).hash32(hash_sha256);
    e.u64(timeout_ms).u64(created_ms).u64(created_height);
    return e.finish();
  }
  u128 tracked_amount() const { return amount; }
};

constexpr auto json_codec(Htlc*) {
  using namespace json;
  return record<Htlc>("Htlc", field("sender", &Htlc::sender), field("recipient", &Htlc::recipient),
                      field("amount", &Htlc::amount), field("hash_sha256", &Htlc::hash_sha256, json::hex32),
                      field("timeout_ms", &Htlc::timeout_ms), field("created_ms", &Htlc::created_ms),
                      field("created_height", &Htlc::created_height));
}

}  // namespace qvl
