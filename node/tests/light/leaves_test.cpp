// The light client's leaf decoders read back exactly what the ledger's
// encoders write, for records with every optional member absent and with
// every one present, and refuse what no encoder writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/hash.h"
#include "light/leaves.h"
#include "state/account_leaf.h"
#include "state/asset.h"
#include "state/validator.h"

namespace qvl::light {
namespace {

// Addresses from this helper differ in their last byte alone, so two members that a decoder swaps,
// say a guardian and the canceller, no longer compare equal.
Address addr(uint8_t n) {
  Address a;
  a.bytes[0] = 1;
  a.bytes[32] = n;
  return a;
}

// The order matters: RefuseWhatNoEncoderWrites takes index 0 as the account without a key and
// index 1 as the full one.
std::vector<types::Account> accounts() {
  types::Account bare;
  bare.balance = 7;
  types::Account full;
  full.balance = UINT64_MAX;
  full.nonce = 1u << 20;
  // The key's 1952 bytes enter the offset arithmetic in RefuseWhatNoEncoderWrites; a key of
  // another length moves the guardian count there.
  full.key = types::AccountKey{Alg::MlDsa65, Bytes(1952, 0xab)};
  types::Safety s;
  s.guardians = {addr(1), addr(2), addr(3)};
  s.threshold = 2;
  s.recovery_delay_ms = 86'400'000;
  s.vault_limit = 5;
  s.vault_delay_ms = 3'600'000;
  s.canceller = addr(4);
  s.heirs = {{addr(5), 6'000}, {addr(6), 4'000}};
  s.inactivity_ms = 1;
  full.safety = s;
  full.last_active_ms = 11;
  full.window_start_ms = 12;
  full.window_spent = 13;
  full.vesting = types::Vesting{100, 200, 300};
  full.name = "alice";
  return {bare, full};
}

// Whole records are compared, so the check reaches as far as Account's own equality and the
// members that accounts() fills in.
TEST(LightLeaves, AccountsReadBackAsWritten) {
  for (const types::Account& a : accounts()) {
    auto back = decode_account(account_leaf_bytes(a));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, a);
  }
}

// Compared field by field, because the decoded state is another type than the ledger's: it holds
// the root of the delegators, not their entries. The integer counters get distinct values, so two
// of them read in the wrong order show up.
TEST(LightLeaves, ValidatorsReadBackAsWritten) {
  ValidatorInfo v;
  v.alg = Alg::SlhDsaSha2_128s;
  v.pubkey = Bytes(32, 0x5a);
  v.stake = 1;
  v.jailed = true;
  v.signed_blocks = 2;
  v.since_height = 3;
  v.rewards_earned = 4;
  v.slashed = 5;
  v.delegated = 6;
  // These values need more than 64 bits, so a decoder that loses the upper half of a 128-bit
  // integer fails.
  v.delegator_shares = u128{7} << 100;
  v.reward_index = (u128{1} << 127) + 9;
  v.reward_pool = 10;
  v.commission_bps = 11;
  v.key_replaced_at = 12;
  v.downtime_jailed = true;
  v.window_expected = 13;
  v.window_signed = 14;
  v.signed_weight = ~u128{0};
  v.delegators.insert(addr(9), Delegation{1, 2, 3});
  for (bool pending : {false, true}) {
    v.pending_commission.reset();
    if (pending) v.pending_commission = PendingCommission{500, 1'750'000'000'000};
    auto back = ValidatorState::decode(v.leaf_bytes());
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->alg, v.alg);
    EXPECT_EQ(back->pubkey, v.pubkey);
    EXPECT_TRUE(back->delegator_shares == v.delegator_shares && back->reward_index == v.reward_index &&
                back->signed_weight == v.signed_weight);
    EXPECT_EQ(back->pending_commission, v.pending_commission);
    EXPECT_EQ(back->delegations_root, v.delegators.root());
    EXPECT_EQ(
        std::vector<uint64_t>({back->stake, back->signed_blocks, back->since_height, back->rewards_earned,
                               back->slashed, back->delegated, back->reward_pool, back->commission_bps,
                               back->key_replaced_at, back->window_expected, back->window_signed}),
        std::vector<uint64_t>({1, 2, 3, 4, 5, 6, 10, 11, 12, 13, 14}));
    EXPECT_TRUE(back->jailed && back->downtime_jailed);
  }
}

TEST(LightLeaves, AssetsReadBackAsWritten) {
  Asset a;
  a.issuer = addr(1);
  // The "ü" takes two bytes in UTF-8, so a text length counted in characters instead of bytes
  // would misplace what follows.
  a.meta = {"Gold coin", "GLD", 8, "https://example.org/ü"};
  // One power on and one off, so that swapping the two flags is noticed.
  a.powers = {true, false};
  a.supply = 1;
  a.minted = 2;
  a.burned = 3;
  a.clawed_back = 4;
  a.created_height = 5;
  a.mint_allowance = 6;
  a.mint_spent = 7;
  a.mint_spent_ms = 8;
  a.balances.insert(addr(2), 99);
  a.frozen.insert(addr(3));
  auto back = AssetState::decode(a.leaf_bytes());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->issuer, a.issuer);
  EXPECT_EQ(back->name + "|" + back->symbol + "|" + back->url, "Gold coin|GLD|https://example.org/ü");
  EXPECT_EQ(back->decimals, 8);
  EXPECT_TRUE(back->freeze && !back->clawback);
  EXPECT_EQ(back->counters, (std::array<uint64_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(back->balances_root, a.balances.root());
  EXPECT_EQ(back->frozen_root, a.frozen.root());
}

// Each case spoils a valid encoding in one place, so the expected message belongs to that one
// rule. The offsets are counted by hand and must follow any change of the leaf layout.
TEST(LightLeaves, RefuseWhatNoEncoderWrites) {
  const Bytes full = account_leaf_bytes(accounts()[1]);
  Bytes longer = full;
  longer.push_back(0);
  Bytes flag = account_leaf_bytes(accounts()[0]);
  flag[16] = 2;  // the key's presence byte
  Bytes count = full;
  // The sum is 1975: 16 bytes before the key's presence byte, that byte, the algorithm id, a
  // four-byte length, the key, and one more byte.
  count[16 + 1 + 1 + 4 + 1952 + 1] = 0xff;  // the high byte of the guardian count
  Bytes name = full;
  // 0xff occurs nowhere in valid UTF-8. This hits the name because the name ends the encoding.
  name.back() = 0xff;  // the last byte of "alice"
  Bytes alg = full;
  alg[17] = 3;
  struct Case {
    Bytes leaf;
    const char* error;
  } cases[] = {
      {longer, "trailing bytes in encoding"},
      {flag, "bad option flag"},
      {count, "bad count"},
      {name, "bad utf-8"},
      {alg, "unknown or disabled algorithm id 0x03"},
      {Bytes(full.begin(), full.end() - 1), "encoding ends early"},
  };
  for (const Case& c : cases) {
    auto r = decode_account(c.leaf);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  ValidatorInfo v;
  v.pubkey = Bytes(1312, 1);
  Bytes jailed = v.leaf_bytes();
  // The jailed flag lies at 1 + 4 + 1312 + 8 = 1325, so this offset depends on the key length
  // chosen above. A bool is written as 0 or 1.
  jailed[1 + 4 + 1312 + 8] = 2;
  EXPECT_EQ(ValidatorState::decode(jailed).error().message(), "bad bool");
}

}  // namespace
}  // namespace qvl::light
