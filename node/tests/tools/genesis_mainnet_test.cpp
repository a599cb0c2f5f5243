// The main-network genesis: a fixture airdrop gives a byte-exact file and
// summary; each failure in its place in the order of the checks; the supply
// equation on every genesis written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "support/temp_dir.h"
#include "tools/airdrop_files.h"
#include "tools/coins.h"
#include "tools/files.h"
#include "tools/genesis_mainnet.h"
#include "tools/mainnet_fixture.h"
#include "util/hex.h"

namespace qvl::tools {
namespace {

using testkit::kCoin;
using testkit::MainnetFixture;
using testkit::recipient;
using testkit::slh_address;
using testkit::slh_key;

// Each test adjusts a MainnetFixture in memory, has it write the input files into a temporary
// folder, runs the generator on those paths and checks the status, the printed text and the output
// file. Changes to the fixture must come before write, since run works from what write returned.
// Successful runs are loaded back as a Genesis and checked against the fixture's own recipients,
// while failed runs must leave no output file. slurp_mainnet gives an empty string for a file it
// cannot open.
std::string slurp_mainnet(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Golden files are read from the source tree through a path fixed at build time, so the test does
// not depend on the working directory. A deliberate change of format needs the golden files
// changed with it.
std::string golden_mainnet(const char* name) {
  return slurp_mainnet(std::string(QVL_SOURCE_DIR) + "/node/tests/tools/golden/" + name);
}

// stakes + balances + vesting = the recipients' amounts + 5,000,000 coins.
void expect_supply_equation(const Genesis& g, const std::vector<Recipient>& recipients) {
  // Only the grand total is compared, so an amount may move between stake, balance and vesting
  // without failing here. The equation is exact to the unit: rounding left over from dividing a
  // stake has to land in some other entry. Sums are kept in 128 bits.
  u128 entries = 0, airdrop = 0;
  for (const GenesisValidator& v : g.validators) entries += v.stake;
  for (const GenesisAccount& a : g.accounts) entries += a.balance;
  for (const GenesisVesting& v : g.vesting) entries += v.amount;
  for (const Recipient& r : recipients) airdrop += r.amount;
  EXPECT_TRUE(entries == airdrop + kFoundationAllocation);
}

TEST(GenesisMainnet, FixtureGivesTheGoldenFileAndSummary) {
  testkit::TempDir dir;
  MainnetFixture f;
  const auto p = f.write(dir);
  std::ostringstream print;
  Status s = f.run(p, print);
  ASSERT_TRUE(s.ok()) << s.error().message();
  const std::string file = slurp_mainnet(p.out);
  EXPECT_EQ(file, golden_mainnet("genesis-mainnet.json"));
  // Stated apart from the golden comparison, which would accept this field if the golden file
  // itself contained it.
  EXPECT_EQ(file.find("downtime_window"), std::string::npos);

  // The file loads as a genesis, passes its rules, and hashes as printed.
  Genesis g = Genesis::load(p.out).value();
  const std::string summary = print.str();
  EXPECT_NE(summary.find("  genesis hash " + hex::encode(g.hash()) + "\n"), std::string::npos);
  std::string expected = golden_mainnet("genesis-mainnet.summary");
  // The output path differs on every run, so the golden summary holds the word OUT in its place.
  // Only the first occurrence is replaced, and a summary without it makes replace throw.
  expected.replace(expected.find("OUT"), 3, p.out);
  EXPECT_EQ(summary, expected);
  expect_supply_equation(g, f.recipients);

  // The choices the file shows: one validator per operator, the largest of
  // alpha's; the foundation's stake is min(sum / 9, median).
  ASSERT_EQ(g.validators.size(), 4u);
  // A validator is named after its operator, a dash and the first ten hex digits of its address.
  EXPECT_EQ(g.validators[0].name, "alpha-" + slh_address(1).to_hex().substr(0, 10));
  EXPECT_EQ(g.validators[1].name, "beta-" + slh_address(3).to_hex().substr(0, 10));
  EXPECT_EQ(g.validators[2].name, "gamma-" + slh_address(4).to_hex().substr(0, 10));
  // The foundation comes last. The sum is 14,000 coins, and a ninth of it is 1,555.55555555, under
  // the median of 5,000. Multiplying by kCoin before dividing keeps the eight decimals; dividing
  // first would give 1,555 whole coins.
  EXPECT_EQ(g.validators[3].stake, (5'000 + 5'000 + 4'000) * kCoin / 9);
}

TEST(GenesisMainnet, WarningsStillWrite) {
  testkit::TempDir dir;
  MainnetFixture f;
  // A claimed total of one unit disagrees with the recipients, and the changed chain id affects
  // how addresses read. Neither stops the run, and the supply check at the end shows that the
  // recipients' sum was used, not the claim.
  f.claimed_total = 1;
  f.chain_id = "quorveler-staging";
  const auto p = f.write(dir);
  std::ostringstream print;
  ASSERT_TRUE(f.run(p, print).ok());
  std::vector<std::string> lines;
  std::stringstream ss(print.str());
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  // Stops here if lines are missing, since the checks below index the first three. Their order
  // matters too: the total is questioned before the file is written, the address prefix after.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "warning: the list claims 0.00000001 coins in total, its recipients add up to "
            "210000.00000023; using the recipients");
  EXPECT_EQ(lines[1], "Mainnet genesis quorveler-staging written to " + p.out);
  EXPECT_EQ(lines[2],
            "warning: addresses read qvlr1... only on chain id quorveler-1; on quorveler-staging they read "
            "tqvlr1...");
  expect_supply_equation(Genesis::load(p.out).value(), f.recipients);
}

// Validators of exactly 1,000 coins stake: the foundation's ninth reaches
// r_min with nine of them, not with eight.
TEST(GenesisMainnet, SmallestValidatorsAndTheFoundationStake) {
  for (int n : {8, 9}) {
    testkit::TempDir dir;
    MainnetFixture f;
    // The fixture's own operators and recipients must go, or their stakes would enter the sum that
    // the foundation's ninth is taken from.
    f.operators.operators.clear();
    f.recipients.clear();
    for (int i = 0; i < n; ++i) {
      const uint8_t fill = static_cast<uint8_t>(0x20 + i);
      // Every recipient gets an operator of its own because an operator yields one validator;
      // sharing one would lower the count below n.
      f.operators.operators["op" + std::to_string(i)] = {slh_address(fill)};
      // A stake is a twelfth of the recipient's amount, so 12,000 coins give exactly 1,000.
      f.recipients.push_back(recipient(fill, 12'000 * kCoin, true));
    }
    const auto p = f.write(dir);
    std::ostringstream print;
    Status s = f.run(p, print);
    // Eight stakes sum to 8,000 coins and a ninth is 888.88888888, too little. Nine sum to 9,000,
    // a ninth is 1,000, and a stake equal to r_min is accepted.
    if (n == 8) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(),
                "the foundation's validator would stake 888.88888888 coins, below r_min");
      EXPECT_FALSE(std::filesystem::exists(p.out));
    } else {
      ASSERT_TRUE(s.ok()) << s.error().message();
      Genesis g = Genesis::load(p.out).value();
      EXPECT_EQ(g.validators.back().stake, 1'000 * kCoin);
      expect_supply_equation(g, f.recipients);
    }
  }
}

// Each row breaks the fixture; the message shows where the check stands in
// the order (rows that break two things expect the earlier check).
TEST(GenesisMainnet, FailuresInCheckOrder) {
  const std::string r1 = slh_address(1).to_hex();
  struct Case {
    const char* what;
    // Applied to a fresh fixture before its files are written, so rows cannot affect one another.
    std::function<void(MainnetFixture&)> change;
    std::string expected;
  };
  // Rows follow the order of the checks: foundation address and key, file digests, validator
  // limit, operators, rule limits, single recipients, totals, chosen keys, validator count. A new
  // row belongs where its check runs. Amounts sit close to the fixture's: recipients[1] gets
  // 60,000 coins, so a cap of 50,000 fails, while an operator cap of 80,000 lets that recipient
  // pass and fails on alpha's total. In the last rows the foundation takes one place, so three
  // airdrop validators are the minimum; 12,000 coins less one unit gives a stake just under 1,000
  // coins and loses one.
  const Case cases[] = {
      {"a bech32m foundation address", [](MainnetFixture& f) { f.foundation = "qvlr1qqqqq"; },
       "Invalid character 'q' at position 0"},
      {"a foundation key without pubkey",
       [](MainnetFixture& f) { f.foundation_key = R"({"alg":"ml-dsa44","pk":"00"})"; }, "has no pubkey"},
      {"a foundation key without alg", [](MainnetFixture& f) { f.foundation_key = R"({"pubkey":"00"})"; },
       "invalid type: null"},
      {"a foundation key of the wrong length",
       [](MainnetFixture& f) { f.foundation_key = R"({"alg":"ml-dsa44","public_key":"0011"})"; },
       "the foundation validator key has the wrong length"},
      {"a blank added to the rules, with max_validators 51 too",
       [](MainnetFixture& f) {
         f.max_validators = 51;
         // A trailing blank leaves the JSON meaning the same, so this row shows that the digest
         // covers the exact bytes of the file and not its parsed content.
         f.tamper = [](std::string& rules, std::string&) { rules += " "; };
       },
       "the airdrop list was not made from this rules file (rules_sha3 differs)"},
      {"a changed operators file",
       [](MainnetFixture& f) { f.tamper = [](std::string&, std::string& ops) { ops.insert(1, "\n"); }; },
       "the airdrop list was not made from this approved-operators file (operators_sha3 differs)"},
      {"max_validators 51 before any recipient",
       [](MainnetFixture& f) {
         // 51 is one above the limit. The repeated recipient would fail as well, but the limit has
         // to be reported first.
         f.max_validators = 51;
         f.recipients.push_back(f.recipients[0]);
       },
       "at most 50 genesis validators (docs/GENESIS.md)"},
      {"an address under two operators",
       [](MainnetFixture& f) { f.operators.operators["zeta"] = {slh_address(1)}; },
       "address " + r1 + " is listed under two operators"},
      {"pool above the limit", [](MainnetFixture& f) { f.rules.pool_coins = 15'000'001; },
       "pool exceeds the 15,000,000 airdrop allocation"},
      {"cap above the limit", [](MainnetFixture& f) { f.rules.cap_coins = 100'000'001; },
       "cap_coins is too large"},
      {"operator cap above the limit", [](MainnetFixture& f) { f.rules.operator_cap_coins = 100'000'001; },
       "operator_cap_coins is too large"},
      {"a recipient listed twice", [](MainnetFixture& f) { f.recipients.push_back(f.recipients[1]); },
       "recipient " + r1 + " is listed twice"},
      {"the foundation as a recipient",
       [](MainnetFixture& f) { f.recipients[0].address = Address::from_hex(f.foundation).value(); },
       "the foundation (or its validator key) cannot also be an airdrop recipient"},
      {"the foundation's validator key as a recipient",
       [](MainnetFixture& f) { f.recipients.push_back(recipient(0xFF, kCoin, false)); },
       "the foundation (or its validator key) cannot also be an airdrop recipient"},
      {"an excluded recipient", [](MainnetFixture& f) { f.rules.exclude = {slh_address(1)}; },
       "recipient " + r1 + " is excluded by the rules"},
      {"a zero amount", [](MainnetFixture& f) { f.recipients[1].amount = 0; },
       "recipient " + r1 + " has a zero amount"},
      {"above the cap", [](MainnetFixture& f) { f.rules.cap_coins = 50'000; },
       "recipient " + r1 + " gets 6000000000000 units, above the rules' cap of 5000000000000"},
      {"above the operator cap", [](MainnetFixture& f) { f.rules.operator_cap_coins = 80'000; },
       "operator alpha gets more than the rules' per-operator cap of 80000.00000000 coins"},
      {"above the pool", [](MainnetFixture& f) { f.rules.pool_coins = 200'000; },
       "recipients add up to 210000.00000023 coins, above the rules' pool of 200000.00000000 coins"},
      {"a chosen key of the wrong length",
       [](MainnetFixture& f) { f.recipients[1].validator_key->second = "00"; },
       "validator key of " + r1 + " has the wrong length"},
      {"a chosen key that is not hex",
       [](MainnetFixture& f) { f.recipients[1].validator_key->second = "zz"; },
       "Invalid character 'z' at position 0"},
      {"a chosen key of another recipient",
       [](MainnetFixture& f) { f.recipients[1].validator_key->second = hex::encode(slh_key(3)); },
       "validator key does not belong to recipient " + r1},
      {"only two operators with a validator of 12,000 coins",
       [](MainnetFixture& f) { f.recipients[4].amount = 12'000 * kCoin - 1; },
       "only 2 airdrop genesis validators; with the foundation's, at least 4 are needed"},
      {"max_validators 3 leaves room for two", [](MainnetFixture& f) { f.max_validators = 3; },
       "only 2 airdrop genesis validators; with the foundation's, at least 4 are needed"},
  };
  for (const Case& c : cases) {
    testkit::TempDir dir;
    MainnetFixture f;
    c.change(f);
    const auto p = f.write(dir);
    std::ostringstream print;
    Status s = f.run(p, print);
    ASSERT_FALSE(s.ok()) << c.what;
    // A substring is enough, as several rows give only the telling part of a longer message.
    EXPECT_NE(s.error().message().find(c.expected), std::string::npos)
        << c.what << ": " << s.error().message();
    // A refused run must leave nothing at the output path that could be taken for a finished
    // genesis.
    EXPECT_FALSE(std::filesystem::exists(p.out)) << c.what;
  }
}

// Airdrop stakes 100,000, 100,000 and 400,000 coins: the foundation stakes
// a ninth of their sum and the largest holds more than a third.
TEST(GenesisMainnet, Concentration) {
  testkit::TempDir dir;
  MainnetFixture f;
  // Both caps are raised to exactly the largest amount, 4,800,000 coins. Reaching the cap is
  // allowed, so the run gets past these checks to the one on voting weight.
  f.rules.cap_coins = 4'800'000;
  f.rules.operator_cap_coins = 4'800'000;
  f.recipients = {recipient(1, 1'200'000 * kCoin, true), recipient(3, 1'200'000 * kCoin, true),
                  recipient(4, 4'800'000 * kCoin, true)};
  const auto p = f.write(dir);
  std::ostringstream print;
  Status s = f.run(p, print);
  ASSERT_FALSE(s.ok());
  // The three stakes sum to 600,000 coins and a ninth is 66,666.66666666, below the median of
  // 100,000. That makes the total 666,666.66666666, of which 400,000 is about 60 percent. The
  // foundation's own stake counts in the total.
  EXPECT_EQ(s.error().message(),
            "one genesis validator would hold a third or more of the voting weight (400000.00000000 of "
            "666666.66666666 coins)");
}

}  // namespace
}  // namespace qvl::tools
