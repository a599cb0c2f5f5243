// Issued-asset kinds: metadata rules, refusals in order, balances and the
// holder index, the daily mint allowance and what a vault delays.
#include <gtest/gtest.h>

#include <functional>

#include "block_fixture.h"
#include "exec/assets.h"
#include "exec_fixture.h"
#include "kinds_fixture.h"

namespace qvl {
namespace {

using testkinds::kDay;
using testkinds::kT0;
using testkinds::Ledger;

// The defaults, 2 decimals and an empty url, pass the metadata rules, so a caller spells out only
// the field it tests.
types::AssetMeta meta(std::string name, std::string symbol, uint8_t decimals = 2, std::string url = "") {
  return types::AssetMeta{std::move(name), std::move(symbol), decimals, std::move(url)};
}

// ---- issue_asset

TEST(IssueAsset, IdsCountUpFromOneAndTheIssuerHoldsNothing) {
  Ledger l;
  // The capture has to exist before the first run, because the line written by each of the two
  // issues is checked at the end.
  blocktest::LogCapture log;
  const Address a = l.account(1);
  auto out = l.run(types::IssueAsset{meta("Gold", "GLD"), {true, false}, 500}, a);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.own_need, 0u);
  // Everything read through g is checked before the next run, which changes the asset map again.
  // Asset 2 is then looked up afresh.
  const Asset& g = l.asset_of(1);
  EXPECT_EQ(g.issuer, a);
  EXPECT_EQ(g.meta, meta("Gold", "GLD"));
  EXPECT_EQ(g.powers, (types::AssetPowers{true, false}));
  EXPECT_EQ(g.supply, 0u);
  EXPECT_TRUE(g.balances.empty());
  // The state's height is that of the last applied block, so an asset issued by a transaction
  // running now belongs to the block after it, height + 1.
  EXPECT_EQ(g.created_height, l.s.height + 1);
  EXPECT_EQ(g.mint_allowance, 500u);
  ASSERT_TRUE(l.run(types::IssueAsset{meta("Silver", "SLV"), {}, 0}, a).ok());
  EXPECT_EQ(l.asset_of(2).meta.symbol, "SLV");
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0].level, exec::LogLevel::info);
  EXPECT_EQ(log.lines()[0].text, "asset 1 (GLD) issued by " + a.to_hex());
  EXPECT_EQ(log.lines()[1].text, "asset 2 (SLV) issued by " + a.to_hex());
}

// The order is name, symbol length, symbol characters, decimals, url. Rows with two faults pin it
// down: "Bad\n" with an empty symbol reports the name, "abc" with 19 decimals reports the symbol,
// and 19 decimals with a control character in the url reports the decimals.
TEST(IssueAsset, MetadataRulesInOrder) {
  const std::string n64(64, 'n');
  const std::string u256(256, 'u');
  // Limits are tested on both sides: 64 and 65 name bytes, 12 and 13 symbol characters, 18 and 19
  // decimals, 256 and 257 url bytes. The control character rule looks at UTF-8 sequences, not
  // single bytes: c2 85 is the control U+0085 and is refused, while the euro sign holds the byte
  // 82 and passes. The no-break space c2 a0 comes just after that control range and passes too.
  struct Row {
    types::AssetMeta m;
    const char* text;  // nullptr: accepted
  } rows[] = {
      {meta("", "A"), "asset name must be 1-64 bytes"},
      {meta(n64, "A"), nullptr},
      {meta(n64 + "n", "A"), "asset name must be 1-64 bytes"},
      {meta("two\nlines", "A"), "asset name contains control characters"},
      {meta("tab\t", "A"), "asset name contains control characters"},
      {meta("del\x7f", "A"), "asset name contains control characters"},
      {meta("next line \xc2\x85", "A"), "asset name contains control characters"},
      {meta("\xc2\xa0 no-break space and \xc3\xa9", "A"), nullptr},
      {meta("\xe2\x82\xac euro", "EUR"), nullptr},
      {meta("Bad\n", ""), "asset name contains control characters"},
      {meta("Name", ""), "asset symbol must be 1-12 characters"},
      {meta("Name", "ABCDEFGHIJKL"), nullptr},
      {meta("Name", "ABCDEFGHIJKLM"), "asset symbol must be 1-12 characters"},
      {meta("Name", "AB9"), nullptr},
      {meta("Name", "Abc"), "asset symbol must be A-Z and 0-9"},
      {meta("Name", "A-B"), "asset symbol must be A-Z and 0-9"},
      {meta("Name", "ABC", 18), nullptr},
      {meta("Name", "abc", 19), "asset symbol must be A-Z and 0-9"},
      {meta("Name", "ABC", 19), "at most 18 decimals"},
      {meta("Name", "ABC", 19, "\n"), "at most 18 decimals"},
      {meta("Name", "ABC", 2, u256), nullptr},
      {meta("Name", "ABC", 2, u256 + "u"), "url is limited to 256 bytes"},
      {meta("Name", "ABC", 2, "https://x/\x01"), "url contains control characters"},
  };
  for (const Row& r : rows) {
    // Only 12 bytes of the url go into the trace, so the rows with 256 and 257 bytes do not flood
    // a failure message.
    SCOPED_TRACE(r.m.name + " / " + r.m.symbol + " / " + r.m.url.substr(0, 12));
    // A ledger per row keeps an asset accepted in one row from affecting the next.
    Ledger l;
    const Address a = l.account(1);
    auto out = l.run(types::IssueAsset{r.m, {}, 0}, a);
    // The null test has to come first, since comparing a refusal with a null text would read
    // through the null pointer.
    if (r.text) {
      EXPECT_EQ(out.refusal, r.text);
    } else {
      EXPECT_TRUE(out.ok()) << out.refusal.value_or("");
    }
  }
}

TEST(IssueAsset, NoIdLeftAfterTheLargest) {
  Ledger l;
  const Address a = l.account(1);
  // The next id is one past the largest in use, and here that sum would wrap to 0. The ids below
  // are all free, yet the issue is refused, so gaps are not filled.
  l.asset(UINT64_MAX, a);
  EXPECT_EQ(l.run(types::IssueAsset{meta("Name", "ABC"), {}, 0}, a).refusal, "no asset id left");
}

// ---- mint

TEST(Mint, RefusalsInOrder) {
  Ledger l;
  const Address issuer = l.account(1);
  const Address other = l.account(2);
  EXPECT_EQ(l.run(types::Mint{1, other, 5}, issuer).refusal, "no asset 1");
  l.asset(1, issuer);
  // Sender and amount are both wrong here. The issuer check answers, so it runs before the zero
  // check.
  EXPECT_EQ(l.run(types::Mint{1, other, 0}, other).refusal, "only the issuer can mint");
  EXPECT_EQ(l.run(types::Mint{1, other, 0}, issuer).refusal, "zero mint");
  l.s.content.assets.get_mut(1)->frozen.insert(other);
  EXPECT_EQ(l.run(types::Mint{1, other, 5}, issuer).refusal, "recipient is frozen for this asset");
  // The supply now stands 4 below the top: minting 5 would pass it by one, and minting 4 lands
  // exactly on UINT64_MAX. The issuer is the recipient because the other account is frozen and
  // would be refused earlier.
  l.give_units(1, issuer, UINT64_MAX - 4);
  EXPECT_EQ(l.run(types::Mint{1, issuer, 5}, issuer).refusal, "asset supply would overflow");
  EXPECT_TRUE(l.run(types::Mint{1, issuer, 4}, issuer).ok());
}

TEST(Mint, RefusedWhenTheMintedCounterWouldPassTheTop) {
  // Units minted and burned again leave `minted` above `supply`.
  Ledger l;
  const Address issuer = l.account(1);
  l.asset(1, issuer);
  Asset& a = *l.s.content.assets.get_mut(1);
  // Raising minted and burned by the same amount keeps their difference equal to the supply of 0.
  // The supply could take 3 more units, so only the minted counter can cause the refusal: 2 reach
  // UINT64_MAX exactly, 3 go past it.
  a.minted = UINT64_MAX - 2;
  a.burned = UINT64_MAX - 2;
  EXPECT_EQ(l.run(types::Mint{1, issuer, 3}, issuer).refusal, "asset supply would overflow");
  EXPECT_TRUE(l.run(types::Mint{1, issuer, 2}, issuer).ok());
}

TEST(Mint, CreatesUnitsForTheRecipient) {
  Ledger l;
  const Address issuer = l.account(1);
  const Address to = l.account(2);
  l.asset(1, issuer, true, true, /*allowance=*/10);
  ASSERT_TRUE(l.run(types::Mint{1, to, 1'000'000}, issuer).ok());  // no vault: no allowance accounting
  ASSERT_TRUE(l.run(types::Mint{1, to, 1'000'000}, issuer).ok());
  const Asset& a = l.asset_of(1);
  EXPECT_EQ(a.supply, 2'000'000u);
  EXPECT_EQ(a.minted, 2'000'000u);
  EXPECT_EQ(a.balances.at(to), 2'000'000u);
  EXPECT_EQ(a.mint_spent, 0u);
  // The index counts the assets an account holds, not units or mints, so the second mint of the
  // same asset leaves the count at 1.
  EXPECT_EQ(l.s.content.holder_index.count(to), 1u);
}

// Behind a vault, a mint within what is left of the allowance applies at once and is added to
// mint_spent. A larger one becomes a pending action and touches neither the supply nor mint_spent
// until it is carried out.
TEST(Mint, AVaultIssuerMintsItsDailyAllowanceAtOnceAndWaitsBeyondIt) {
  Ledger l;
  const Address issuer = l.account(1);
  const Address to = l.account(2);
  l.vault(issuer, 1'000'000, 3'600'000);
  l.asset(1, issuer, true, true, /*allowance=*/1000);

  // An amount equal to the whole allowance still counts as within it.
  ASSERT_TRUE(l.run(types::Mint{1, to, 1000}, issuer).ok());
  EXPECT_EQ(l.asset_of(1).supply, 1000u);
  EXPECT_EQ(l.asset_of(1).mint_spent, 1000u);
  EXPECT_EQ(l.asset_of(1).mint_spent_ms, kT0);

  // One more the same day: a delayed mint holding nothing.
  ASSERT_TRUE(l.run(types::Mint{1, to, 1}, issuer, kT0 + 1).ok());
  EXPECT_EQ(l.asset_of(1).supply, 1000u);
  EXPECT_EQ(l.asset_of(1).mint_spent, 1000u);
  const Pending& p = l.s.content.pending.at(1);
  // The due time is the block time of the mint plus the vault's delay of 3,600,000 ms.
  EXPECT_EQ(p.execute_at_ms, kT0 + 1 + 3'600'000);
  EXPECT_EQ(std::get<pending::Mint>(p.action), (pending::Mint{1, to, 1}));

  // Half a day later half the allowance is back.
  EXPECT_EQ(exec::mint_left(l.asset_of(1), kT0 + kDay / 2), 500u);
  // With 500 left, a mint of 501 waits as a whole. It is not split into 500 now and 1 later, and
  // it uses up none of the allowance, so the mint of 500 below still fits.
  ASSERT_TRUE(l.run(types::Mint{1, to, 501}, issuer, kT0 + kDay / 2).ok());
  EXPECT_EQ(l.asset_of(1).supply, 1000u);
  EXPECT_EQ(l.s.content.pending.size(), 2u);
  ASSERT_TRUE(l.run(types::Mint{1, to, 500}, issuer, kT0 + kDay / 2).ok());
  EXPECT_EQ(l.asset_of(1).supply, 1500u);
  EXPECT_EQ(l.asset_of(1).mint_spent, 1000u);  // 1,000 − 500 left + 500
  // The stored spend and its time move together. The 500 that faded are already taken off
  // mint_spent, so keeping the old time would count the same half day twice.
  EXPECT_EQ(l.asset_of(1).mint_spent_ms, kT0 + kDay / 2);
}

// Spent units fade in a straight line over one day, and what is left is the allowance minus the
// unfaded part. After a quarter of a day 800 has faded to 600, so 1000 − 600 = 400 can be minted.
// The faded part is rounded down, so one unit stays spent until the day is complete.
TEST(Mint, AllowanceWindowDecaysOverADay) {
  Asset a;
  a.mint_allowance = 1000;
  a.mint_spent = 800;
  a.mint_spent_ms = kT0;
  EXPECT_EQ(exec::mint_left(a, kT0), 200u);
  // Elapsed time is unsigned, so a plain subtraction would wrap to a huge value here and hand back
  // the whole allowance.
  EXPECT_EQ(exec::mint_left(a, kT0 - 5), 200u);         // a time before the window: no decay
  EXPECT_EQ(exec::mint_left(a, kT0 + kDay / 4), 400u);  // 800 − 200 spent
  EXPECT_EQ(exec::mint_left(a, kT0 + kDay - 1), 999u);  // 800 − 799.99… = 1 (rounded for the spender)
  EXPECT_EQ(exec::mint_left(a, kT0 + kDay), 1000u);
  // Likewise 100 − 800 would wrap without the floor and look like an enormous allowance.
  a.mint_allowance = 100;  // lowered below what was spent: floored at 0
  EXPECT_EQ(exec::mint_left(a, kT0), 0u);
}

// ---- asset_transfer

TEST(AssetTransfer, RefusalsInOrder) {
  Ledger l;
  const Address issuer = l.account(1);
  const Address a = l.account(2);
  const Address b = l.account(3);
  EXPECT_EQ(l.run(types::AssetTransfer{1, b, 1}, a).refusal, "no asset 1");
  l.asset(1, issuer);
  l.give_units(1, a, 50);
  // Amount and recipient are both wrong here, and the zero amount is reported first.
  EXPECT_EQ(l.run(types::AssetTransfer{1, a, 0}, a).refusal, "zero transfer");
  EXPECT_EQ(l.run(types::AssetTransfer{1, a, 1}, a).refusal, "transfer to self");
  l.s.content.assets.get_mut(1)->frozen.insert(a);
  l.s.content.assets.get_mut(1)->frozen.insert(b);
  // With both sides frozen the sender's freeze is reported. The recipient's shows only once the
  // sender is released below.
  EXPECT_EQ(l.run(types::AssetTransfer{1, b, 1}, a).refusal,
            "your account is frozen for this asset by its issuer");
  l.s.content.assets.get_mut(1)->frozen.remove(a);
  EXPECT_EQ(l.run(types::AssetTransfer{1, b, 1}, a).refusal,
            "recipient is frozen for this asset by its issuer");
  l.s.content.assets.get_mut(1)->frozen.remove(b);
  EXPECT_EQ(l.run(types::AssetTransfer{1, b, 51}, a).refusal, "insufficient asset balance: need 51, have 50");
  // This account never held the asset and has no balance entry, which the message reports as a
  // balance of 0.
  EXPECT_EQ(l.run(types::AssetTransfer{1, a, 1}, b).refusal, "insufficient asset balance: need 1, have 0");
}

TEST(AssetTransfer, EmptyingABalanceRemovesTheEntryAndTheHolderCount) {
  Ledger l;
  const Address issuer = l.account(1);
  const Address a = l.account(2);
  const Address b = l.account(3);
  l.asset(1, issuer);
  // A second asset is needed to tell "holds none of asset 1" from "holds nothing": the account
  // empties one balance and must stay in the index for the other.
  l.asset(2, issuer);
  l.give_units(1, a, 50);
  l.give_units(2, a, 5);
  ASSERT_TRUE(l.run(types::AssetTransfer{1, b, 20}, a).ok());
  EXPECT_EQ(exec::asset_balance(l.s, 1, a), 30u);
  EXPECT_EQ(exec::asset_balance(l.s, 1, b), 20u);
  EXPECT_EQ(l.s.content.holder_index.count(b), 1u);
  // These are the last 30 of 50 units. The entry is erased instead of staying behind as a zero,
  // and asset_balance answers 0 for a missing entry.
  ASSERT_TRUE(l.run(types::AssetTransfer{1, b, 30}, a).ok());
  EXPECT_FALSE(l.asset_of(1).balances.contains(a));
  EXPECT_EQ(exec::asset_balance(l.s, 1, a), 0u);
  EXPECT_EQ(l.s.content.holder_index.count(a), 1u);  // still holds asset 2
  ASSERT_TRUE(l.run(types::AssetTransfer{2, b, 5}, a).ok());
  // With the second balance gone too, the account has to leave the index altogether.
  EXPECT_FALSE(l.s.content.holder_index.holds_any(a));
  EXPECT_EQ(l.s.content.holder_index.count(b), 2u);
  // The kept index equals one built from the balances.
  Content fresh = l.s.content;
  // An empty HolderIndex counts as not built, so holders() has to derive the table from the
  // balances instead of returning the copied one.
  fresh.holder_index = HolderIndex{};
  EXPECT_EQ(fresh.holders().table(), l.s.content.holder_index.table());
}

TEST(AssetTransfer, AnUnbuiltIndexStaysUnbuilt) {
  Ledger l;
  const Address issuer = l.account(1);
  const Address a = l.account(2);
  l.asset(1, issuer);
  l.give_units(1, a, 50);
  // A transfer that started counting in an unbuilt index would record just the accounts it touched
  // and lose every other holder. It has to leave the index alone until holders() builds it in
  // full.
  l.s.content.holder_index = HolderIndex{};
  ASSERT_TRUE(l.run(types::AssetTransfer{1, issuer, 50}, a).ok());
  EXPECT_FALSE(l.s.content.holder_index.built());
  // The index is built on demand here, after the transfer, so it shows the issuer as the holder
  // and no longer the sender.
  EXPECT_TRUE(l.s.content.holders().holds_any(issuer));
  EXPECT_FALSE(l.s.content.holders().holds_any(a));
}

TEST(AssetTransfer, BehindAVaultAlwaysWaitsHoldingTheUnits) {
  Ledger l;
  const Address issuer = l.account(1);
  const Address a = l.account(2);
  const Address b = l.account(3);
  l.asset(1, issuer);
  l.give_units(1, a, 50);
  l.vault(a, 1'000'000, 3'600'000);
  // The amount of 50 is far below the vault's 1,000,000 and still waits, so the limit gives asset
  // units no immediate path.
  ASSERT_TRUE(l.run(types::AssetTransfer{1, b, 50}, a).ok());
  // The units leave the sender when the transfer is queued, so they cannot be spent a second time
  // while it waits. The recipient gets nothing until it is carried out.
  EXPECT_FALSE(l.asset_of(1).balances.contains(a));
  EXPECT_FALSE(l.asset_of(1).balances.contains(b));
  EXPECT_EQ(l.asset_of(1).supply, 50u);  // the held units still count (invariant checked)
  EXPECT_EQ(std::get<pending::AssetTransfer>(l.s.content.pending.at(1).action),
            (pending::AssetTransfer{1, b, 50}));
  EXPECT_EQ(l.s.content.pending.at(1).execute_at_ms, kT0 + 3'600'000);
}

// ---- burn

TEST(Burn, RefusalsInOrderAndEffect) {
  Ledger l;
  const Address issuer = l.account(1);
  const Address a = l.account(2);
  EXPECT_EQ(l.run(types::Burn{1, 1}, a).refusal, "no asset 1");
  l.asset(1, issuer);
  l.give_units(1, a, 50);
  EXPECT_EQ(l.run(types::Burn{1, 0}, a).refusal, "zero burn");
  l.s.content.assets.get_mut(1)->frozen.insert(a);
  EXPECT_EQ(l.run(types::Burn{1, 1}, a).refusal, "your account is frozen for this asset by its issuer");
  l.s.content.assets.get_mut(1)->frozen.remove(a);
  // Asking for 51 of 50 units is the first burn here to reach the balance check; the zero and
  // frozen checks stopped the earlier ones.
  EXPECT_EQ(l.run(types::Burn{1, 51}, a).refusal, "insufficient asset balance");
  ASSERT_TRUE(l.run(types::Burn{1, 20}, a).ok());  // any holder burns its own units
  EXPECT_EQ(l.asset_of(1).supply, 30u);
  // Burning raises burned and lowers supply but leaves minted alone, so supply stays minted −
  // burned: 50 − 20 = 30.
  EXPECT_EQ(l.asset_of(1).burned, 20u);
  EXPECT_EQ(l.asset_of(1).minted, 50u);
  ASSERT_TRUE(l.run(types::Burn{1, 30}, a).ok());
  // Burning the last units clears the index entry just as transferring them away does.
  EXPECT_FALSE(l.s.content.holder_index.holds_any(a));
}

TEST(Burn, BehindAVaultAlwaysWaits) {
  Ledger l;
  const Address issuer = l.account(1);
  l.asset(1, issuer);
  l.give_units(1, issuer, 50);
  l.vault(issuer, 1'000'000, 3'600'000);
  ASSERT_TRUE(l.run(types::Burn{1, 10}, issuer).ok());
  // The 10 units have left the balance but are not destroyed yet: 40 in the balance plus 10 held
  // by the pending burn make up the unchanged supply of 50.
  EXPECT_EQ(l.asset_of(1).supply, 50u);
  EXPECT_EQ(l.asset_of(1).balances.at(issuer), 40u);
  EXPECT_EQ(std::get<pending::Burn>(l.s.content.pending.at(1).action), (pending::Burn{1, 10}));
}

// These operations are called directly, without the refusal checks that normally run before them.
// Each has to detect its own failure before it writes anything, which the equal state roots
// confirm.
TEST(BalanceOperations, ErrorsChangeNothing) {
  Ledger l;
  const Address issuer = l.account(1);
  l.asset(1, issuer);
  l.give_units(1, issuer, 5);
  const Address nine = l.account(9);
  const Hash before = l.s.root();
  // An account without an entry gets a different error from one whose entry is too small, as on
  // the next line.
  EXPECT_EQ(exec::debit_asset(l.s, 1, nine, 1).error().message(), "no asset balance");
  EXPECT_EQ(exec::debit_asset(l.s, 1, issuer, 6).error().message(), "insufficient asset balance");
  EXPECT_EQ(exec::burn_units(l.s, 1, 6).error().message(), "burn exceeds supply");
  // The supply is 5, so burning 1 passes the supply check and only the counter can fail.
  l.s.content.assets.get_mut(1)->burned = UINT64_MAX;
  EXPECT_EQ(exec::burn_units(l.s, 1, 1).error().message(), "burn counter overflow");
  // The counter has to be put back, because the root is compared with the one taken before it was
  // changed.
  l.s.content.assets.get_mut(1)->burned = 0;
  EXPECT_EQ(exec::mint_units(l.s, 1, issuer, UINT64_MAX).error().message(), "asset supply would overflow");
  EXPECT_EQ(l.s.root(), before);
  // Crediting has no error return for these cases: an overflowing balance or a missing asset
  // throws InternalFault. A caller has to rule both out beforehand. They come after the root
  // comparison, so nothing is claimed here about the state after a throw.
  EXPECT_THROW(exec::credit_asset(l.s, 1, issuer, UINT64_MAX), InternalFault);
  EXPECT_THROW(exec::credit_asset(l.s, 2, issuer, 1), InternalFault);
}

// ---- set_frozen

TEST(SetFrozen, RefusalsInOrder) {
  Ledger l;
  const Address issuer = l.account(1);
  const Address a = l.account(2);
  EXPECT_EQ(l.run(types::SetFrozen{1, a, true}, issuer).refusal, "no asset 1");
  l.asset(1, issuer, /*freeze=*/false);
  // The sender is not the issuer, the asset has no freeze power and the target is the issuer. The
  // sender check wins; on the next line the missing power comes before the self-freeze rule.
  EXPECT_EQ(l.run(types::SetFrozen{1, issuer, true}, a).refusal, "only the issuer can freeze");
  EXPECT_EQ(l.run(types::SetFrozen{1, issuer, true}, issuer).refusal,
            "this asset was issued without a freeze power");
  // Unfreezing needs the power as well, even though it only lifts a restriction.
  EXPECT_EQ(l.run(types::SetFrozen{1, a, false}, issuer).refusal,
            "this asset was issued without a freeze power");
  l.asset(2, issuer);
  EXPECT_EQ(l.run(types::SetFrozen{2, issuer, true}, issuer).refusal, "the issuer cannot freeze itself");
}

TEST(SetFrozen, FreezeIsImmediateUnfreezeWaitsBehindAVault) {
  Ledger l;
  const Address issuer = l.account(1);
  const Address a = l.account(2);
  l.asset(1, issuer);
  ASSERT_TRUE(l.run(types::SetFrozen{1, a, true}, issuer).ok());
  EXPECT_TRUE(l.asset_of(1).frozen.contains(a));
  ASSERT_TRUE(l.run(types::SetFrozen{1, a, false}, issuer).ok());
  EXPECT_FALSE(l.asset_of(1).frozen.contains(a));

  // The two delays differ, one hour and kDay, so the due time below shows which of them was used.
  l.vault(issuer, 1'000'000, 3'600'000, /*recovery_delay=*/kDay);
  ASSERT_TRUE(l.run(types::SetFrozen{1, a, true}, issuer).ok());
  EXPECT_TRUE(l.asset_of(1).frozen.contains(a));
  EXPECT_TRUE(l.s.content.pending.empty());
  // Queuing the unfreeze changes nothing yet: the account stays frozen until the pending action is
  // carried out.
  ASSERT_TRUE(l.run(types::SetFrozen{1, a, false}, issuer).ok());
  EXPECT_TRUE(l.asset_of(1).frozen.contains(a));
  const Pending& p = l.s.content.pending.at(1);
  EXPECT_EQ(p.execute_at_ms, kT0 + kDay);  // the longer of the two delays
  EXPECT_EQ(std::get<pending::Unfreeze>(p.action), (pending::Unfreeze{1, a}));
}

// ---- clawback

TEST(Clawback, RefusalsInOrder) {
  Ledger l;
  const Address issuer = l.account(1);
  const Address a = l.account(2);
  EXPECT_EQ(l.run(types::Clawback{1, a, 1}, issuer).refusal, "no asset 1");
  l.asset(1, issuer, true, /*clawback=*/false);
  EXPECT_EQ(l.run(types::Clawback{1, a, 1}, a).refusal, "only the issuer can claw back");
  // The power is missing for the issuer too, but the line above shows that the sender is checked
  // before the power.
  EXPECT_EQ(l.run(types::Clawback{1, a, 1}, issuer).refusal,
            "this asset was issued without a clawback power");
  l.asset(2, issuer);
  l.give_units(2, a, 10);
  // An issuer as target is reported before the zero amount, which shows alone on the next line.
  EXPECT_EQ(l.run(types::Clawback{2, issuer, 0}, issuer).refusal, "cannot claw back from the issuer");
  EXPECT_EQ(l.run(types::Clawback{2, a, 0}, issuer).refusal, "zero clawback");
  EXPECT_EQ(l.run(types::Clawback{2, a, 11}, issuer).refusal, "account holds less than that");
}

TEST(Clawback, FromAFrozenHolderCreditsTheIssuerAndKeepsTheSupply) {
  Ledger l;
  const Address issuer = l.account(1);
  const Address a = l.account(2);
  l.asset(1, issuer);
  l.give_units(1, a, 10);
  l.s.content.assets.get_mut(1)->frozen.insert(a);
  l.vault(issuer, 1'000'000, 3'600'000);  // never delayed
  // The capture starts after the setup so that the clawback's line is the only one expected.
  blocktest::LogCapture log;
  ASSERT_TRUE(l.run(types::Clawback{1, a, 10}, issuer).ok());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, exec::LogLevel::info);
  EXPECT_EQ(log.lines()[0].text,
            "issuer " + issuer.to_hex() + " clawed back 10 units of asset 1 from " + a.to_hex());
  const Asset& as = l.asset_of(1);
  EXPECT_EQ(as.balances.at(issuer), 10u);
  EXPECT_FALSE(as.balances.contains(a));
  // Clawed back units move to the issuer and are not destroyed, so the supply stays at 10 and only
  // clawed_back grows.
  EXPECT_EQ(as.supply, 10u);
  EXPECT_EQ(as.clawed_back, 10u);
  EXPECT_TRUE(l.s.content.pending.empty());
  // The counter saturates.
  l.give_units(1, a, 5);
  // Adding 5 to UINT64_MAX − 1 would wrap to 3. The counter stops at the maximum instead, and a
  // full counter does not make the clawback fail.
  l.s.content.assets.get_mut(1)->clawed_back = UINT64_MAX - 1;
  ASSERT_TRUE(l.run(types::Clawback{1, a, 5}, issuer).ok());
  EXPECT_EQ(l.asset_of(1).clawed_back, UINT64_MAX);
}

// ---- update_asset

TEST(UpdateAsset, Refusals) {
  Ledger l;
  const Address issuer = l.account(1);
  const Address a = l.account(2);
  EXPECT_EQ(l.run(types::UpdateAsset{1, "", false, false, {}}, issuer).refusal, "no asset 1");
  l.asset(1, issuer);
  // After the asset and the url come two flags that give up the freeze and the clawback power,
  // then an optional new mint allowance.
  EXPECT_EQ(l.run(types::UpdateAsset{1, "", false, false, {}}, a).refusal,
            "only the issuer can update an asset");
  EXPECT_EQ(l.run(types::UpdateAsset{1, std::string(257, 'u'), false, false, {}}, issuer).refusal,
            "url is limited to 256 bytes");
  EXPECT_EQ(l.run(types::UpdateAsset{1, "a\rb", false, false, {}}, issuer).refusal,
            "url contains control characters");
}

TEST(UpdateAsset, WithoutAVaultEverythingAppliesAtOnce) {
  Ledger l;
  const Address issuer = l.account(1);
  const Address a = l.account(2);
  l.asset(1, issuer, true, true, 100);
  // An old url is set so that the update below can show that an empty url clears it and does not
  // mean "leave as it is".
  l.s.content.assets.get_mut(1)->meta.url = "https://old";
  l.s.content.assets.get_mut(1)->frozen.insert(a);
  ASSERT_TRUE(l.run(types::UpdateAsset{1, "", true, false, 5000}, issuer).ok());
  const Asset& as = l.asset_of(1);
  EXPECT_EQ(as.meta.url, "");
  EXPECT_FALSE(as.powers.freeze);
  EXPECT_TRUE(as.powers.clawback);
  // Giving up the freeze power also empties the frozen set. Otherwise these accounts would stay
  // frozen for good, since unfreezing is refused without the power, as the next SetFrozen shows.
  EXPECT_TRUE(as.frozen.empty());
  EXPECT_EQ(as.mint_allowance, 5000u);
  EXPECT_EQ(l.run(types::SetFrozen{1, a, false}, issuer).refusal,
            "this asset was issued without a freeze power");
  ASSERT_TRUE(l.run(types::UpdateAsset{1, "https://new", false, true, {}}, issuer).ok());
  EXPECT_FALSE(l.asset_of(1).powers.clawback);
  EXPECT_EQ(l.asset_of(1).mint_allowance, 5000u);  // absent: unchanged
  EXPECT_EQ(l.asset_of(1).meta.url, "https://new");
}

// Url changes and allowance cuts apply at once, while raising the allowance or giving up a power
// waits for the longer delay. A single update can do both: its immediate part applies and the rest
// is queued.
TEST(UpdateAsset, BehindAVaultALoweringAppliesARaiseOrARenouncementWaits) {
  Ledger l;
  const Address issuer = l.account(1);
  l.asset(1, issuer, true, true, 1000);
  l.vault(issuer, 1'000'000, 3'600'000, /*recovery_delay=*/2 * kDay);

  ASSERT_TRUE(l.run(types::UpdateAsset{1, "https://a", false, false, 400}, issuer).ok());
  EXPECT_EQ(l.asset_of(1).mint_allowance, 400u);
  EXPECT_EQ(l.asset_of(1).meta.url, "https://a");
  EXPECT_TRUE(l.s.content.pending.empty());

  // 401 is compared with the current 400, not with the 1000 set at issue, so one unit more already
  // counts as a raise.
  ASSERT_TRUE(l.run(types::UpdateAsset{1, "https://b", false, false, 401}, issuer).ok());
  EXPECT_EQ(l.asset_of(1).mint_allowance, 400u);
  EXPECT_EQ(l.asset_of(1).meta.url, "https://b");  // the url never waits
  EXPECT_EQ(l.s.content.pending.at(1).execute_at_ms, kT0 + 2 * kDay);
  EXPECT_EQ(std::get<pending::UpdateAsset>(l.s.content.pending.at(1).action),
            (pending::UpdateAsset{1, false, false, 401}));

  // A renouncement with a lowering: the lowering now, the renouncement later
  // without an allowance.
  ASSERT_TRUE(l.run(types::UpdateAsset{1, "", true, true, 300}, issuer).ok());
  EXPECT_EQ(l.asset_of(1).mint_allowance, 300u);
  EXPECT_TRUE(l.asset_of(1).powers.freeze);
  // The queued part carries no allowance because the cut to 300 has been applied. If it carried
  // 300, it would undo whatever was set while it waited, such as the 401 applied below.
  EXPECT_EQ(std::get<pending::UpdateAsset>(l.s.content.pending.at(2).action),
            (pending::UpdateAsset{1, true, true, std::nullopt}));

  // Carried out later, the held update has the no-vault effect.
  exec::apply_asset_update(l.s, std::get<pending::UpdateAsset>(l.s.content.pending.at(1).action));
  EXPECT_EQ(l.asset_of(1).mint_allowance, 401u);
  exec::apply_asset_update(l.s, std::get<pending::UpdateAsset>(l.s.content.pending.at(2).action));
  EXPECT_FALSE(l.asset_of(1).powers.freeze);
  EXPECT_FALSE(l.asset_of(1).powers.clawback);
  exec::apply_asset_update(l.s, pending::UpdateAsset{9, true, true, 1});  // no such asset: nothing
}

// ---- block time at the top of the u64 range

TEST(LateBlockTime, DelayedAssetActionsAreDueAtTheMaximum) {
  // Adding a delay to this time would wrap: UINT64_MAX + 3,600,000 gives 3,599,999, a moment long
  // past, and the action would be due at once. Due times are capped at the maximum instead.
  constexpr uint64_t kEnd = UINT64_MAX;
  Ledger l;
  const Address issuer = l.account(1);
  const Address a = l.account(2);
  l.asset(1, issuer, true, true, 10);
  l.give_units(1, issuer, 100);
  l.vault(issuer, 1'000'000, 3'600'000, kDay);
  ASSERT_TRUE(l.run(types::Mint{1, a, 11}, issuer, kEnd).ok());
  // This mint equals the allowance and applies at once, since the 11 above were queued without
  // using any of it. That is why six actions leave five pending.
  ASSERT_TRUE(l.run(types::Mint{1, a, 10}, issuer, kEnd).ok());
  ASSERT_TRUE(l.run(types::AssetTransfer{1, a, 1}, issuer, kEnd).ok());
  ASSERT_TRUE(l.run(types::Burn{1, 1}, issuer, kEnd).ok());
  // The account was never frozen, yet the request is accepted and queued, so unfreezing does not
  // check for an existing freeze.
  ASSERT_TRUE(l.run(types::SetFrozen{1, a, false}, issuer, kEnd).ok());
  ASSERT_TRUE(l.run(types::UpdateAsset{1, "", true, false, {}}, issuer, kEnd).ok());
  EXPECT_EQ(l.s.content.pending.size(), 5u);
  for (auto [id, p] : l.s.content.pending) EXPECT_EQ(p.execute_at_ms, kEnd) << id;
  // The 10 units were spent at this very moment, so nothing has faded and nothing is left.
  EXPECT_EQ(exec::mint_left(l.asset_of(1), kEnd), 0u);
}

// ---- through the check and the frame with signed transactions

TEST(AssetFlow, IssueMintTransferBurnWithTheirSurcharges) {
  using namespace exectest;
  State s = first_state();
  const uint64_t now = kT0 + 1000;
  const types::Tx issue = signed_tx(s, 0, types::IssueAsset{meta("Gold", "GLD"), {true, true}, 0});
  EXPECT_EQ(exec::surcharge(s, issue), 1'000'000'000u + 0);
  const uint64_t before = s.content.accounts.at(who(0)).balance;
  const uint64_t fee = fee_of(s, issue);
  // The balance is read before this step so that the drop can be compared with exactly what fee_of
  // gave for the same transaction.
  ASSERT_EQ(message(step(s, issue, now)), "ok");
  EXPECT_EQ(s.content.accounts.at(who(0)).balance, before - fee);

  // A mint to an address without an account creates it (and pays for it).
  const types::Tx mint = signed_tx(s, 0, types::Mint{1, who(kFresh0), 1000});
  EXPECT_EQ(exec::surcharge(s, mint), 100'000u);
  ASSERT_EQ(message(step(s, mint, now)), "ok");
  EXPECT_EQ(exec::asset_balance(s, 1, who(kFresh0)), 1000u);
  EXPECT_EQ(message(run(s, 1, types::Mint{1, who(1), 1}, now)), "only the issuer can mint");

  // The fresh holder's first transaction moves and burns units.
  ASSERT_EQ(message(run(s, 0, types::Transfer{who(kFresh0), 10'000'000}, now)), "ok");
  ASSERT_EQ(message(run(s, kFresh0, types::AssetTransfer{1, who(2), 600}, now)), "ok");
  // 600 of the 1000 units are gone, so 401 is one too many; the burn of the remaining 400 then
  // empties the account.
  EXPECT_EQ(message(run(s, kFresh0, types::AssetTransfer{1, who(2), 401}, now)),
            "insufficient asset balance: need 401, have 400");
  ASSERT_EQ(message(run(s, kFresh0, types::Burn{1, 400}, now)), "ok");
  EXPECT_FALSE(s.content.holders().holds_any(who(kFresh0)));
  EXPECT_EQ(s.content.assets.at(1).supply, 600u);

  // Freezing and clawing back.
  ASSERT_EQ(message(run(s, 0, types::SetFrozen{1, who(2), true}, now)), "ok");
  EXPECT_EQ(message(run(s, 2, types::AssetTransfer{1, who(3), 1}, now)),
            "your account is frozen for this asset by its issuer");
  // The holder was frozen just above, which stops its own transfers but not the issuer's clawback
  // of all 600 units.
  ASSERT_EQ(message(run(s, 0, types::Clawback{1, who(2), 600}, now)), "ok");
  EXPECT_EQ(exec::asset_balance(s, 1, who(0)), 600u);
}

TEST(AssetFlow, AVaultIssuerBeyondItsAllowanceQueuesTheMint) {
  using namespace exectest;
  State s = first_state();
  uint64_t now = kT0 + 1000;
  ASSERT_EQ(message(run(s, 0, types::IssueAsset{meta("Gold", "GLD"), {}, 1000}, now)), "ok");
  types::Safety vault;
  vault.vault_limit = 1'000'000'000;
  vault.vault_delay_ms = 3'600'000;
  ASSERT_EQ(message(run(s, 0, types::SetSafety{vault}, now)), "ok");
  ASSERT_EQ(message(run(s, 0, types::Mint{1, who(1), 1000}, now)), "ok");
  // The answer is "ok" although nothing is minted: going past the allowance queues the mint and
  // does not refuse the transaction.
  ASSERT_EQ(message(run(s, 0, types::Mint{1, who(1), 1}, now)), "ok");
  EXPECT_EQ(s.content.assets.at(1).supply, 1000u);
  EXPECT_EQ(s.content.pending.size(), 1u);
  now += kDay / 2;
  ASSERT_EQ(message(run(s, 0, types::Mint{1, who(1), 500}, now)), "ok");
  EXPECT_EQ(s.content.assets.at(1).supply, 1500u);
  // The queued mint's one-hour delay is over by now, but it is still pending and the supply is
  // 1500, not 1501. Running single transactions does not carry out actions that are due.
  EXPECT_EQ(s.content.pending.size(), 1u);
}

}  // namespace
}  // namespace qvl
