// protect: how its options become the Safety it sends.
#include <gtest/gtest.h>

#include "wallet_fixture.h"

namespace qvl::cli {
namespace {

using testing::CommandRun;
using testing::WalletFixture;

// Runs protect through the wallet fixture and checks the Safety carried by the transaction it
// posts: guardians and threshold, heirs and their shares, delays and the vault limit. safety()
// reads the latest posted transaction, so the rows of a table can run one after another in a
// single test. addr and t derive the same address from a small number, one as the expected value
// and the other as the text typed. Refused input is judged by status, message and the absence of
// any post.
class Protect : public WalletFixture {
 protected:
  Address addr(uint8_t i) const {
    // The key is the byte i repeated to the ML-DSA-44 length, which gives a repeatable address for
    // each i without generating a key.
    return Address::from_pubkey(1, Bytes(Alg(Alg::MlDsa44).public_key_size(), i));
  }
  std::string t(uint8_t i) const { return addr(i).to_bech32("tqvlr"); }

  // The Safety posted by `protect --key K <options>`.
  types::Safety safety(const std::string& options) {
    const CommandRun r = run("protect --key {K} " + options);
    EXPECT_EQ(r.status, 0) << options << ": " << r.error;
    const auto txs = posted();
    // back() on an empty list is undefined, so a run that posted nothing yields a default Safety
    // and the caller's checks carry on.
    if (txs.empty()) return {};
    const auto* k = std::get_if<types::SetSafety>(&txs.back().kind);
    EXPECT_NE(k, nullptr);
    return k ? k->safety : types::Safety{};
  }
};

TEST_F(Protect, NoOptionsGiveTheDefaults) {
  const types::Safety s = safety("");
  EXPECT_TRUE(s.guardians.empty());
  EXPECT_EQ(s.threshold, 0u);
  // Two days: 2 × 86,400,000 ms. The vault delay below is one day.
  EXPECT_EQ(s.recovery_delay_ms, 172'800'000u);
  EXPECT_EQ(s.vault_limit, 0u);
  EXPECT_EQ(s.vault_delay_ms, 86'400'000u);
  EXPECT_FALSE(s.canceller.has_value());
  EXPECT_TRUE(s.heirs.empty());
  EXPECT_EQ(s.inactivity_ms, 0u);
}

TEST_F(Protect, GuardianListsAndTheirThreshold) {
  const std::string a = t(1), b = t(2), c = t(3), d = t(4);
  // Without --threshold the value is a majority, n / 2 + 1: 3 guardians give 2 and 4 give 3. Empty
  // pieces between commas are dropped, but a repeated address stays and counts twice. An explicit
  // 5 is sent even with 3 guardians, while no guardians give 0 whatever was asked.
  struct Case {
    std::string options;
    std::vector<Address> guardians;
    uint32_t threshold;
  } const cases[] = {
      {"--guardians " + a + "," + b, {addr(1), addr(2)}, 2},
      {"--guardians " + a + " --guardians " + b, {addr(1), addr(2)}, 2},
      {"--guardians " + a + ",," + b, {addr(1), addr(2)}, 2},
      {"--guardians " + a + "," + b + ",", {addr(1), addr(2)}, 2},
      {"--guardians " + a + "," + a, {addr(1), addr(1)}, 2},
      {"--guardians ,", {}, 0},
      {"--guardians " + a, {addr(1)}, 1},
      {"--guardians " + a + "," + b + "," + c, {addr(1), addr(2), addr(3)}, 2},
      {"--guardians " + a + "," + b + "," + c + "," + d, {addr(1), addr(2), addr(3), addr(4)}, 3},
      {"--guardians " + a + "," + b + "," + c + " --threshold 5", {addr(1), addr(2), addr(3)}, 5},
      {"--threshold 2", {}, 0},
  };
  for (const Case& k : cases) {
    const types::Safety s = safety(k.options);
    EXPECT_EQ(s.guardians, k.guardians) << k.options;
    EXPECT_EQ(s.threshold, k.threshold) << k.options;
  }
}

TEST_F(Protect, HeirSharesAndInactivity) {
  const std::string a = t(1);
  // Shares are percent × 100, rounded: 33.33 gives 3333, and 0.005 gives 0.5 and so 1. 1.005 gives
  // 100 because its nearest double lies slightly below it. Negative and nan become 0, and infinity
  // becomes the largest uint64_t.
  struct Case {
    std::string percent;
    uint64_t bps;
  } const cases[] = {
      {"60", 6000}, {"33.33", 3333}, {"0.005", 1},        {"1.005", 100}, {"-5", 0},
      {"nan", 0},   {"1e2", 10000},  {"INF", UINT64_MAX}, {"+.5", 50},    {"100.", 10000},
  };
  for (const Case& c : cases) {
    const types::Safety s = safety("--heirs " + a + ":" + c.percent);
    ASSERT_EQ(s.heirs.size(), 1u) << c.percent;
    EXPECT_EQ(s.heirs[0].address, addr(1));
    EXPECT_EQ(s.heirs[0].share_bps, c.bps) << c.percent;
  }
  const types::Safety two = safety("--heirs " + a + ":60," + t(2) + ":40");
  ASSERT_EQ(two.heirs.size(), 2u);
  EXPECT_EQ(two.heirs[1].share_bps, 4000u);
  // Naming heirs brings in a default of 365 days, 365 × 86,400,000 ms. An explicit 0 stays 0, and
  // days given without heirs are dropped.
  EXPECT_EQ(two.inactivity_ms, 31'536'000'000u);
  EXPECT_EQ(safety("--heirs " + a + ":50 --inactivity-days 0").inactivity_ms, 0u);
  EXPECT_EQ(safety("--inactivity-days 9").inactivity_ms, 0u);
  // Amounts have 8 decimal places, so 1.5 is 150,000,000 base units.
  EXPECT_EQ(safety("--vault-limit 1.5 --canceller " + a).vault_limit, 150'000'000u);
}

TEST_F(Protect, BadHeirsAreRefusedBeforeSending) {
  const std::string a = t(1);
  // The percent is read before the address: nonsense:zz complains about the percent, and only
  // nonsense:5 gets as far as the address. Hex and an unfinished exponent are refused, although
  // 1e2 is a number.
  struct Case {
    std::string heirs;
    const char* error;
  } const cases[] = {
      {a, "heirs must be ADDRESS:PERCENT"},
      {a + ":", "bad heir percent"},
      {a + ":x", "bad heir percent"},
      {a + ":0x10", "bad heir percent"},
      {a + ":1e", "bad heir percent"},
      {"nonsense:zz", "bad heir percent"},
      {"nonsense:5",
       "'nonsense' is not a checksummed address (tqvlr1... or qvlr1...); pass --allow-hex to use raw hex"},
  };
  for (const Case& c : cases) {
    const CommandRun r = run("protect --key {K} --heirs " + c.heirs);
    EXPECT_EQ(r.status, 1) << c.heirs;
    EXPECT_EQ(r.error, c.error) << c.heirs;
  }
  // The percent is read as it stands: a space after the colon is no number.
  auto parsed = parse_command_line(
      {"quorveler-node", "protect", "--key", path("k.json"), "--rpc", url(), "--heirs", a + ": 5"});
  // Handing over the argument vector keeps the space inside one argument, and the Outcome exposes
  // the causes.
  const Outcome o = dispatch(std::get<Cli>(parsed));
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().message, "bad heir percent");
  EXPECT_EQ(o.error().causes, (std::vector<std::string>{"invalid float literal"}));
  // Covers the table above as well, since all of its rows ran against the same fixture.
  EXPECT_TRUE(posted().empty());
}

}  // namespace
}  // namespace qvl::cli
