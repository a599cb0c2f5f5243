// Names: the name rules, one name per account and one account per name, and
// release making both free again.
#include <gtest/gtest.h>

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
  EXPECT_EQ(l.run(types::RegisterName{"robert"}, b).refusal, "this account already has a name; release it first");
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

}  // namespace
}  // namespace qvl
