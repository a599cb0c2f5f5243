// Names: the name rules, one name per account and one account per name, and
// release making both free again.
#include <gtest/gtest.h>

#include "exec_fixture.h"
#include "kinds_fixture.h"

namespace qvl {
namespace {

using testkinds::Ledger;

TEST(RegisterName, RefusalsInOrder) {
  Ledger l;
  const Address a = l.account(1);
  const Address b = l.account(2);
  struct Row {
    const char* name;
    const char* text;
  } rows[] = {
      {"ab", "a name has 3 to 20 characters"},
      {"abcdefghijklmnopqrstu", "a name has 3 to 20 characters"},
      {"Alice", "a name uses only a-z and 0-9"},
      {"al-ce", "a name uses only a-z and 0-9"},
      {"myquorvelname", "names containing \"quorvel\" are reserved"},
      {"admin", "\"admin\" is reserved"},
  };
  for (const Row& r : rows) EXPECT_EQ(l.run(types::RegisterName{r.name}, a).refusal, r.text) << r.name;

  ASSERT_TRUE(l.run(types::RegisterName{"bob"}, b).ok());
  EXPECT_EQ(l.run(types::RegisterName{"bob"}, a).refusal, "the name bob is taken");
  EXPECT_EQ(l.run(types::RegisterName{"bob"}, b).refusal, "the name bob is taken");  // taken comes first
  EXPECT_EQ(l.run(types::RegisterName{"robert"}, b).refusal,
            "this account already has a name; release it first");
  // A fresh sender without an account yet may register (the frame creates it).
  EXPECT_EQ(l.refusal(types::RegisterName{"carol"}, testkinds::key_addr(5)), std::nullopt);
}

TEST(RegisterName, BindsBothSidesAndReleaseFreesThem) {
  Ledger l;
  const Address a = l.account(1);
  const Address b = l.account(2);
  auto out = l.run(types::RegisterName{"abc"}, a);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.own_need, 0u);
  EXPECT_EQ(l.s.content.names.at("abc"), a);
  EXPECT_EQ(l.acct_of(a).name, "abc");

  EXPECT_EQ(l.run(types::ReleaseName{}, b).refusal, "this account has no name");
  ASSERT_TRUE(l.run(types::ReleaseName{}, a).ok());
  EXPECT_FALSE(l.s.content.names.contains("abc"));
  EXPECT_FALSE(l.acct_of(a).name.has_value());
  EXPECT_EQ(l.run(types::ReleaseName{}, a).refusal, "this account has no name");

  // Another account takes the released name; the first registers another.
  ASSERT_TRUE(l.run(types::RegisterName{"abc"}, b).ok());
  ASSERT_TRUE(l.run(types::RegisterName{"abcd"}, a).ok());
  EXPECT_EQ(l.s.content.names.at("abc"), b);
  EXPECT_EQ(l.s.content.names.at("abcd"), a);
  EXPECT_EQ(l.s.content.names.size(), 2u);
}

TEST(ReleaseName, FreeingANameRestoresTheRoot) {
  Ledger l;
  const Address a = l.account(1);
  const Hash before = l.s.root();
  ASSERT_TRUE(l.run(types::RegisterName{"zed"}, a).ok());
  EXPECT_NE(l.s.root(), before);
  ASSERT_TRUE(l.run(types::ReleaseName{}, a).ok());
  EXPECT_EQ(l.s.root(), before);
}

// Through the check and the frame with signed transactions: the price of a
// name is the surcharge by its length, paid with the fee into the reserve.
TEST(NameFlow, SurchargeFallsWithTheLength) {
  using namespace exectest;
  struct Row {
    size_t key;
    const char* name;
    uint64_t surcharge;
  } rows[] = {{0, "abc", 10'000'000'000},
              {1, "abcd", 1'000'000'000},
              {2, "abcde", 100'000'000},
              {3, "abcdefghijklmnopqrst", 100'000'000}};
  State s = first_state();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const types::Tx tx = signed_tx(s, r.key, types::RegisterName{r.name});
    EXPECT_EQ(exec::surcharge(s, tx), r.surcharge);
    const uint64_t before = s.content.accounts.at(who(r.key)).balance;
    const uint64_t reserve = s.content.reserve;
    const uint64_t fee = fee_of(s, tx);
    ASSERT_EQ(message(step(s, tx, kT0 + 1000)), "ok");
    EXPECT_EQ(fee, r.surcharge + s.content.base_fee * tx.size());
    EXPECT_EQ(s.content.accounts.at(who(r.key)).balance, before - fee);
    EXPECT_EQ(s.content.reserve, reserve + fee);
    EXPECT_EQ(s.content.names.at(r.name), who(r.key));
  }
  EXPECT_EQ(message(run(s, 4, types::RegisterName{"abc"}, kT0 + 2000)), "the name abc is taken");
  ASSERT_EQ(message(run(s, 0, types::ReleaseName{}, kT0 + 2000)), "ok");
  EXPECT_EQ(message(run(s, 4, types::RegisterName{"abc"}, kT0 + 3000)), "ok");
}

}  // namespace
}  // namespace qvl
