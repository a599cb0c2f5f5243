// A small ledger for the tests of the kind rules: accounts funded from the
// reserve (so the supply invariant holds from the start), validators and
// assets set up directly, and one call that checks and applies a kind the
// way the transaction check and the frame do, with the checks every test
// wants after it (a refusal changes nothing; a success keeps the invariant).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "crypto/address.h"
#include "exec/kinds.h"
#include "genesis/genesis.h"
#include "state/state.h"
#include "types/tx.h"
#include "types/tx_kind.h"

namespace qvl::testkinds {

inline constexpr uint64_t kDay = 86'400'000;
inline constexpr uint64_t kUnbondingMs = 21 * kDay;
inline constexpr uint64_t kT0 = 1'750'000'000'000ULL;  // a block time

// A public key of the SLH-DSA size (32 bytes) made from a number; the
// address derives from it, as a registered key's does.
inline Bytes fake_key(uint64_t i) {
  Bytes k(32);
  for (size_t b = 0; b < k.size(); ++b) k[b] = static_cast<uint8_t>((i * 131 + b * 7 + 1) & 0xff);
  return k;
}
inline Address key_addr(uint64_t i) {
  return Address::from_pubkey(Alg(Alg::SlhDsaSha2_128s).id(), fake_key(i));
}

// What a kind's check and its effect gave.
struct Outcome {
  std::optional<std::string> refusal;  // the check's message
  uint64_t own_need = 0;
  std::optional<std::string> apply_error;
  bool ok() const { return !refusal && !apply_error; }
};

class Ledger {
 public:
  State s;

  Ledger() {
    s.chain_id = "qvl-kinds";
    s.genesis_hash = Hash{};
    s.genesis_time_ms = kT0 - 1'000'000;
    s.params.block_time_ms = 1000;
    s.params.epoch_ms = 3'600'000;
    s.params.unbonding_ms = kUnbondingMs;
    s.params.heartbeat_ms = 5000;
    s.params.r_min = 1000;
    s.height = 41;
    s.last_timestamp_ms = kT0 - 1000;
    s.content.next_pending_id = 1;
    s.content.base_fee = 10;
    s.content.reserve = kSupplyCap;
    s.content.holder_index = HolderIndex::built_empty();
  }

  // Account number i (key registered, address derived from it) with `balance`
  // coins taken from the reserve.
  Address account(uint64_t i, uint64_t balance = 0) {
    const Address a = key_addr(i);
    types::Account acc;
    acc.key = types::AccountKey{Alg::SlhDsaSha2_128s, fake_key(i)};
    acc.balance = balance;
    s.content.reserve -= balance;
    s.content.accounts.set(a, acc);
    return a;
  }

  types::Account& acct(const Address& a) { return *s.content.accounts.get_mut(a); }
  const types::Account& acct_of(const Address& a) const { return s.content.accounts.at(a); }

  // A vault on the account: limit and delay, optionally a recovery delay.
  void vault(const Address& a, uint64_t limit, uint64_t delay, uint64_t recovery_delay = 0) {
    types::Safety sf;
    sf.vault_limit = limit;
    sf.vault_delay_ms = delay;
    sf.recovery_delay_ms = recovery_delay;
    acct(a).safety = sf;
  }

  // A validator record for account i's key with `stake` own coins from the
  // reserve, in the active set with that weight.
  Address validator(uint64_t i, uint64_t stake, bool active = true) {
    const Address a = s.content.accounts.contains(key_addr(i)) ? key_addr(i) : account(i);
    ValidatorInfo v;
    v.alg = Alg::SlhDsaSha2_128s;
    v.pubkey = fake_key(i);
    v.stake = stake;
    s.content.reserve -= stake;
    s.content.validators.set(a, std::move(v));
    if (active) s.content.active.push_back(ActiveValidator{a, stake});
    return a;
  }
  ValidatorInfo& val(const Address& a) { return *s.content.validators.get_mut(a); }

  // A delegation of `shares` worth part of `coins` added to the pool (coins
  // from the reserve).
  void delegation(const Address& v, const Address& d, u128 shares, uint64_t coins, u128 index = 0) {
    ValidatorInfo& info = val(v);
    info.delegators.set(d, Delegation{shares, index, 7});
    info.delegator_shares += shares;
    info.delegated += coins;
    s.content.reserve -= coins;
  }
  void fund_reward_pool(const Address& v, uint64_t coins) {
    val(v).reward_pool += coins;
    s.content.reserve -= coins;
  }

  // Asset `id` issued by `issuer` with no units yet.
  uint64_t asset(uint64_t id, const Address& issuer, bool freeze = true, bool clawback = true,
                 uint64_t allowance = 0) {
    Asset a;
    a.issuer = issuer;
    a.meta = types::AssetMeta{"Token", "TOK", 2, ""};
    a.powers = types::AssetPowers{freeze, clawback};
    a.created_height = 1;
    a.mint_allowance = allowance;
    s.content.assets.set(id, std::move(a));
    return id;
  }
  // Units minted straight to a holder (keeps the asset's books and the index).
  void give_units(uint64_t id, const Address& holder, uint64_t units) {
    Asset& a = *s.content.assets.get_mut(id);
    if (!a.balances.contains(holder) && s.content.holder_index.built())
      s.content.holder_index.adjust(holder, +1);
    a.balances.entry_or_default(holder) += units;
    a.supply += units;
    a.minted += units;
  }
  const Asset& asset_of(uint64_t id) const { return s.content.assets.at(id); }

  // Check, then apply on success, as the check and the frame do (the frame's
  // own steps left out: the tests of the kinds look at the kind's part). A
  // refusal must leave the root unchanged; a success must keep the supply
  // invariant.
  Outcome run(const types::TxKind& kind, const Address& sender, uint64_t now = kT0) {
    types::Tx tx = types::Tx::make(s.chain_id, sender, 0, kind, 10, Alg::SlhDsaSha2_128s);
    const exec::TxContext ctx{tx, now, Address{}};
    Outcome out;
    const Hash before = s.root();
    auto need = std::visit([&](const auto& k) { return exec::check_kind(s, ctx, k); }, kind);
    if (!need.ok()) {
      out.refusal = need.error().message();
      EXPECT_EQ(s.root(), before) << "a refusal changed the state: " << *out.refusal;
      return out;
    }
    out.own_need = *need;
    Status st = std::visit([&](const auto& k) { return exec::apply_kind(s, ctx, k); }, kind);
    if (!st.ok()) {
      out.apply_error = st.error().message();
      return out;
    }
    Status inv = s.check_invariant();
    EXPECT_TRUE(inv.ok()) << inv.error().message();
    return out;
  }

  // The check alone (nothing applied).
  std::optional<std::string> refusal(const types::TxKind& kind, const Address& sender, uint64_t now = kT0) {
    types::Tx tx = types::Tx::make(s.chain_id, sender, 0, kind, 10, Alg::SlhDsaSha2_128s);
    const exec::TxContext ctx{tx, now, Address{}};
    auto need = std::visit([&](const auto& k) { return exec::check_kind(s, ctx, k); }, kind);
    if (need.ok()) return std::nullopt;
    return need.error().message();
  }
};

// A refusal row: a description, a change to the ledger, the kind and the
// expected message.
#define QVL_EXPECT_REFUSED(ledger, kind, sender, text)                   \
  do {                                                                   \
    auto qvl_out_ = (ledger).run((kind), (sender));                      \
    ASSERT_TRUE(qvl_out_.refusal.has_value()) << "expected: " << (text); \
    EXPECT_EQ(*qvl_out_.refusal, (text));                                \
  } while (0)

}  // namespace qvl::testkinds
