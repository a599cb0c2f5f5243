// Account: the spendable balance under vesting, and the JSON form.
#include <gtest/gtest.h>

#include <string>

#include "json/json.h"
#include "samples.h"
#include "types/account.h"

namespace {

using namespace samples;

// Tables of cases check Account::spendable and the JSON form of Account, with acct and
// vesting_account building the values and leaving other fields at their defaults. The JSON tests
// go both ways: exact text out, then the same value back through several reading paths. The reader
// takes an object or a positional array and checks the shape, not the meaning, of what it reads;
// the last test pins the refusal messages.
Account acct(uint64_t balance, std::optional<Vesting> vesting = std::nullopt,
             std::optional<std::string> name = std::nullopt) {
  Account a;
  a.balance = balance;
  a.vesting = vesting;
  a.name = name;
  return a;
}

// Vesting is filled by position: total, start, duration, the last two in milliseconds.
Account vesting_account(uint64_t balance, uint64_t total, uint64_t start, uint64_t duration) {
  Account a;
  a.balance = balance;
  a.vesting = Vesting{total, start, duration};
  return a;
}

// Spendable is the balance less the part still locked, and 0 if the balance is smaller than that.
// The vested part is total * elapsed / duration, rounded down. At 10,500 the first schedule has
// vested 1000 * 500 / 1000 = 500, so 500 stay locked and 1500 - 500 = 1000 can be spent.
TEST(Account, SpendableFollowsTheVestingSchedule) {
  const uint64_t kMax = UINT64_MAX;
  // Rounding: 10 * 1 / 3 gives 3 vested and 7 locked, so a balance of 5 spends 0 and one of 8
  // spends 1. A time before the start must count as nothing elapsed instead of wrapping around. A
  // zero duration must be settled before both the start check and the division: at 0, before its
  // start of 50, all 100 are already spendable.
  struct Case {
    Account account;
    uint64_t now;
    uint64_t spendable;
  } cases[] = {
      {acct(7), 0, 7},
      {acct(7), kMax, 7},
      // total 1,000 from 10,000 over 1,000 ms, balance 1,500.
      {vesting_account(1500, 1000, 10000, 1000), 0, 500},
      {vesting_account(1500, 1000, 10000, 1000), 10000, 500},
      {vesting_account(1500, 1000, 10000, 1000), 10001, 501},
      {vesting_account(1500, 1000, 10000, 1000), 10500, 1000},
      {vesting_account(1500, 1000, 10000, 1000), 10999, 1499},
      {vesting_account(1500, 1000, 10000, 1000), 11000, 1500},
      {vesting_account(1500, 1000, 10000, 1000), kMax, 1500},
      // Truncation favours the locked part: vested 3 of 10 at 1 of 3 ms;
      // the balance below the locked part spends nothing.
      {vesting_account(5, 10, 0, 3), 1, 0},
      {vesting_account(8, 10, 0, 3), 1, 1},
      {vesting_account(10, 10, 0, 3), 2, 6},
      // 128-bit product: total 10^16 over 2^63 ms, one ms before the end.
      {vesting_account(10000000000000000, 10000000000000000, 0, uint64_t{1} << 63), (uint64_t{1} << 63) - 1,
       9999999999999999},  // vested 10^16 - 10^16 / 2^63, floored: one unit still locked
      {vesting_account(kMax, kMax, 1, kMax), kMax, kMax - 1},  // elapsed kMax - 1 of kMax: one unit locked
      {vesting_account(kMax, kMax, 0, kMax), kMax, kMax},
      // A zero duration (never in a valid state) counts as fully vested.
      {vesting_account(100, 100, 50, 0), 0, 100},
      {vesting_account(100, 100, 50, 0), 50, 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.account.spendable(c.now), c.spendable) << json::to_text(c.account) << " at " << c.now;
  }
}

// The absent key, safety and vesting are written as null, but an absent name leaves no member at
// all.
TEST(Account, JsonLeavesNameOutAndWritesAbsentRecordsAsNull) {
  Account a;
  a.balance = 100000000;
  const std::string plain =
      R"({"balance":100000000,"nonce":0,"key":null,"safety":null,"last_active_ms":0,"window_start_ms":0,)"
      R"("window_spent":0,"vesting":null})";
  EXPECT_EQ(json::to_text(a), plain);
  EXPECT_EQ(*json::from_text<Account>(plain), a);

  // The numbers 1 to 8 are all different, so two fields swapped in writing or reading would show.
  Account full;
  full.balance = 1;
  full.nonce = 2;
  // One byte is no real ML-DSA-65 key; the JSON form writes it as hex and reads it back without
  // checking its length.
  full.key = AccountKey{Alg::MlDsa65, {0xab}};
  full.safety = Safety{};
  full.last_active_ms = 3;
  full.window_start_ms = 4;
  full.window_spent = 5;
  full.vesting = Vesting{6, 7, 8};
  full.name = "alice";
  // The safety part is spliced in from its own writer, so this test does not depend on the fields
  // of Safety.
  const std::string text = json::to_text(full);
  EXPECT_EQ(text, R"({"balance":1,"nonce":2,"key":{"alg":"ml-dsa65","pubkey":"ab"},"safety":)" +
                      json::to_text(Safety{}) +
                      R"(,"last_active_ms":3,"window_start_ms":4,"window_spent":5,)"
                      R"("vesting":{"total":6,"start_ms":7,"duration_ms":8},"name":"alice"})");
  // Three ways back to the same value: the text as written, the text with its keys sorted, which
  // shows that member order does not matter, and an already parsed value.
  EXPECT_EQ(*json::from_text<Account>(text), full);
  EXPECT_EQ(*json::from_text<Account>(json::write_sorted(json::to_value(full))), full);
  EXPECT_EQ(*json::from_buffered<Account>(*json::parse(text)), full);
}

// In an array, position decides the field: balance, nonce, key, safety, the three window and
// activity numbers, vesting, name. The last two may be cut off, so 7, 8 and 9 elements all read.
// In an object, key, safety, vesting and name may be missing or null, and an unknown member is
// skipped.
TEST(Account, ReaderAcceptsMissingOptionalsAndBothForms) {
  struct Case {
    std::string text;
    Account expected;
  } cases[] = {
      {R"({"balance":5,"nonce":0,"last_active_ms":0,"window_start_ms":0,"window_spent":0})", acct(5)},
      {R"({"balance":5,"nonce":0,"key":null,"safety":null,"last_active_ms":0,"window_start_ms":0,"window_spent":0,)"
       R"("vesting":null,"name":null,"extra":[1,2]})",
       acct(5)},
      {"[5,0,null,null,0,0,0]", acct(5)},
      {"[5,0,null,null,0,0,0,null]", acct(5)},
      {"[5,0,null,null,0,0,0,null,null]", acct(5)},
      {"[5,0,null,null,0,0,0,[1,2,3]]", acct(5, Vesting{1, 2, 3})},
      {R"([5,0,null,null,0,0,0,null,"bob"])", acct(5, std::nullopt, "bob")},
      // No value rules: a bad name and a zero duration read unchanged.
      {R"({"balance":0,"nonce":0,"last_active_ms":0,"window_start_ms":0,"window_spent":0,"name":"Not A Name",)"
       R"("vesting":{"total":1,"start_ms":0,"duration_ms":0}})",
       acct(0, Vesting{1, 0, 0}, "Not A Name")},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<Account>(c.text);
    // ASSERT, not EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

// Six array elements are too few because window_spent, the seventh, is required; ten are too many
// and get a different wording. A repeated member is refused even when both values agree. With
// several fields missing, as in {"nonce":0}, the message names balance.
TEST(Account, ReaderRefusals) {
  struct Case {
    std::string text;
    std::string message;  // "*": the JSON reader's wording, by its beginning
  } cases[] = {
      {R"({"balance":5,"nonce":0,"last_active_ms":0,"window_start_ms":0})", "missing field `window_spent`"},
      {R"({"nonce":0})", "missing field `balance`"},
      {R"({"balance":5,"balance":5,"nonce":0,"last_active_ms":0,"window_start_ms":0,"window_spent":0})",
       "duplicate field `balance`"},
      {"[5,0,null,null,0,0]", "invalid length 6, expected struct Account with 9 elements"},
      {"[5,0]", "invalid length 2, expected struct Account with 9 elements"},
      {"[]", "invalid length 0, expected struct Account with 9 elements"},
      {R"([5,0,null,null,0,0,0,null,"bob",1])", "invalid length 10, expected 9 elements in sequence"},
      {"\"acct\"", "invalid type: string \"acct\", expected struct Account"},
      {"7", "invalid type: integer `7`, expected struct Account"},
      {R"({"balance":-1,"nonce":0,"last_active_ms":0,"window_start_ms":0,"window_spent":0})",
       "invalid value*"},
      {R"({"balance":0,"nonce":0,"key":{"alg":"ml-dsa44"},"last_active_ms":0,"window_start_ms":0,"window_spent":0})",
       "missing field `pubkey`"},
      {R"({"balance":0,"nonce":0,"name":7,"last_active_ms":0,"window_start_ms":0,"window_spent":0})",
       "invalid type: integer `7`*"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<Account>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    const std::string& got = r.error().message;
    // The star is cut off before comparing: "invalid value*" accepts any message that starts with
    // "invalid value". Without a star the whole message must match.
    if (c.message.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(c.message.substr(0, c.message.size() - 1))) << c.text << "\n  got: " << got;
    } else {
      EXPECT_EQ(got, c.message) << c.text;
    }
  }
}

}  // namespace
