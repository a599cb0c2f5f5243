// The genesis file: rules and their order, the pretty form, the hash.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "genesis/genesis.h"
#include "util/hex.h"

namespace qvl {
namespace {

// Builds a validator whose key is 32 copies of one fill byte, the public key length of
// SLH-DSA-SHA2-128s. Two calls with the same fill give the same key whatever the names, which is
// how the repeated-key rows below are made.
GenesisValidator validator(std::string name, uint8_t fill, uint64_t stake = 1'000'000) {
  return GenesisValidator{std::move(name), Alg::SlhDsaSha2_128s, Bytes(32, fill), stake};
}

// Returns a genesis that validate accepts, so a row fails only because of its own change. The
// allocation sums to 2,000,600: two stakes of 1,000,000, a balance of 500 and a vesting amount of
// 100. The cap rows depend on these figures.
Genesis base() {
  Genesis g;
  g.chain_id = "qvl-test";
  g.genesis_time_ms = 1'750'000'000'000ULL;
  g.params = ChainParams{1000, 3'600'000, 86'400'000, 5000, 1000, 10000};
  g.validators = {validator("a", 1), validator("b", 2)};
  Address acct;
  acct.bytes[0] = 1;
  acct.bytes[1] = 0xAB;
  g.accounts = {GenesisAccount{acct, 500, "note"}};
  g.vesting = {GenesisVesting{acct, 100, 0, 10, ""}};
  return g;
}

// Folds the status into one string, so valid and failing rows can share one expected column.
std::string check(const Genesis& g) {
  Status s = g.validate();
  return s.ok() ? "ok" : s.error().message();
}

// Each row breaks the base genesis in one or more ways; the message is the
// first rule that fails, which shows the rules' order.
TEST(Genesis, RulesAndTheirPrecedence) {
  // The vesting entry in base uses the account's address, so this is the hex form its message must
  // contain.
  const std::string vaddr = base().accounts[0].address.to_hex();
  struct Case {
    const char* what;
    std::function<void(Genesis&)> change;
    std::string expected;
  };
  const Case cases[] = {
      {"valid", [](Genesis&) {}, "ok"},
      {"no validators, with a zero block time as well",
       [](Genesis& g) {
         g.validators.clear();
         g.params.block_time_ms = 0;
       },
       "genesis needs at least one validator"},
      {"key one byte short, before a stake below r_min",
       [](Genesis& g) {
         // Leaves 31 of 32 bytes. The stake of 1 breaks the r_min rule as well, so the message
         // shows that key length is checked first.
         g.validators[0].pubkey.pop_back();
         g.validators[0].stake = 1;
       },
       "validator a has a public key of the wrong length"},
      {"ml-dsa-44 key of the slh length", [](Genesis& g) { g.validators[1].alg = Alg::MlDsa44; },
       "validator b has a public key of the wrong length"},
      {"stake 0 with r_min 1000: r_min rule first", [](Genesis& g) { g.validators[0].stake = 0; },
       "validator a stake is below r_min"},
      {"stake 0 with r_min 0",
       [](Genesis& g) {
         // With r_min left at 1000, a stake of 0 would get the r_min message. The separate
         // positive-stake rule shows only once r_min is 0.
         g.params.r_min = 0;
         g.validators[0].stake = 0;
       },
       "validator a needs a positive stake"},
      {"first failing validator wins",
       [](Genesis& g) {
         g.validators[0].pubkey.pop_back();
         g.validators[1].stake = 1;
       },
       "validator a has a public key of the wrong length"},
      {"zero vesting duration before the cap",
       [](Genesis& g) {
         g.vesting[0].duration_ms = 0;
         g.accounts[0].balance = kSupplyCap;
       },
       "vesting for " + vaddr + " needs a positive duration"},
      {"cap exactly", [](Genesis& g) { g.accounts[0].balance = kSupplyCap - 2'000'100; }, "ok"},
      {"cap plus one, before a parameter fault",
       [](Genesis& g) {
         // The two stakes and the vesting amount come to 2,000,100. Subtracting one less than that
         // from the cap makes the total exactly one unit too large.
         g.accounts[0].balance = kSupplyCap - 2'000'099;
         g.params.epoch_ms = 0;
       },
       "genesis allocates more than the 100,000,000 coin cap"},
      {"two balances of 2^64 - 1 do not wrap",
       [](Genesis& g) {
         g.accounts = {g.accounts[0], g.accounts[0]};
         // In 64-bit arithmetic the two balances would wrap to 2^64 - 2, and adding the other
         // 2,000,100 would wrap again to 2,000,098. That is below the cap, so a wrapping sum would
         // let this genesis through.
         g.accounts[0].balance = g.accounts[1].balance = UINT64_MAX;
       },
       "genesis allocates more than the 100,000,000 coin cap"},
      {"heartbeat equal to block time", [](Genesis& g) { g.params.heartbeat_ms = 1000; }, "ok"},
      {"heartbeat one below block time", [](Genesis& g) { g.params.heartbeat_ms = 999; },
       "epoch_ms and block_time_ms must be positive, and heartbeat_ms >= block_time_ms"},
      {"heartbeat 600000", [](Genesis& g) { g.params.heartbeat_ms = 600'000; }, "ok"},
      {"heartbeat 600001", [](Genesis& g) { g.params.heartbeat_ms = 600'001; },
       "heartbeat_ms must not exceed the emission interval cap"},
      {"downtime window 20", [](Genesis& g) { g.params.downtime_window = 20; }, "ok"},
      {"downtime window 19", [](Genesis& g) { g.params.downtime_window = 19; },
       "downtime_window must be at least 20 blocks"},
      {"repeated key named by the later validator",
       [](Genesis& g) { g.validators.push_back(validator("c", 1)); },
       "validator c is listed twice (same key)"},
      {"repeated key reported after every other rule",
       [](Genesis& g) {
         // The key repeats validator a's although the name is new. The window message wins, so the
         // duplicate check comes after that rule.
         g.validators.push_back(validator("c", 1));
         g.params.downtime_window = 19;
       },
       "downtime_window must be at least 20 blocks"},
  };
  for (const Case& c : cases) {
    Genesis g = base();
    c.change(g);
    EXPECT_EQ(check(g), c.expected) << c.what;
  }
}

// A validator name comes from the genesis file as written: an escape
// sequence or control byte in it must not reach the operator's terminal.
TEST(Genesis, MessagesEscapeValidatorNames) {
  const std::string hostile = "\x1b]0;owned\x07\r\n\"x\"";
  // Printable text stays as it is, a control byte becomes \x and two lower-case hex digits (a
  // carriage return gives \x0d), and a quote gets a backslash in front.
  const std::string shown = "\\x1b]0;owned\\x07\\x0d\\x0a\\\"x\\\"";
  const std::function<void(Genesis&)> breaks[] = {
      [](Genesis& g) { g.validators[0].pubkey.pop_back(); },
      [](Genesis& g) { g.validators[0].stake = 1; },
      [](Genesis& g) {
        g.params.r_min = 0;
        g.validators[0].stake = 0;
      },
      [](Genesis& g) { g.validators.push_back(g.validators[0]); },
  };
  for (const auto& change : breaks) {
    Genesis g = base();
    // The name must be set before the change runs. The last change copies validators[0], and the
    // repeated-key message names the later entry, so a name set afterwards would leave the copy
    // called "a".
    g.validators[0].name = hostile;
    change(g);
    const std::string m = check(g);
    EXPECT_NE(m.find("validator " + shown + " "), std::string::npos) << m;
    EXPECT_EQ(m.find_first_of("\x1b\x07\r\n"), std::string::npos) << m;
  }
}

TEST(Genesis, PrettyWriterRoundTripsByteForByte) {
  const std::string text = base().to_pretty();
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"chain_id\": \"qvl-test\",\n"), std::string::npos);
  // The window is left out when it is 10000, as in base, and parse must put that value back for
  // the equality below to hold.
  EXPECT_EQ(text.find("downtime_window"), std::string::npos);
  auto back = Genesis::parse(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, base());
  EXPECT_EQ(back->to_pretty(), text);
  Genesis empty = base();
  empty.vesting.clear();
  EXPECT_NE(empty.to_pretty().find("\"vesting\": []"), std::string::npos);
}

TEST(Genesis, HashIgnoresSpellingsThatReadAlike) {
  const Genesis g = base();
  std::string text = json::to_text(g);
  const Hash h = g.hash();
  // downtime_window written as 10000.
  std::string explicit_dw = text;
  // The member goes in front of the first closing brace of the compact text, so this relies on
  // params being the first nested object to end.
  explicit_dw.insert(explicit_dw.find("}"), ",\"downtime_window\":10000");
  auto a = Genesis::parse(explicit_dw);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->hash(), h);
  // upper-case pubkey.
  std::string upper = text;
  const std::string lower_key = hex::encode(g.validators[0].pubkey);
  std::string upper_key = lower_key;
  for (char& ch : upper_key) ch = static_cast<char>(std::toupper(ch));
  upper.replace(upper.find(lower_key), lower_key.size(), upper_key);
  auto b = Genesis::parse(upper);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->hash(), h);
  // A name, the order of entries and the window itself are hashed.
  Genesis renamed = g;
  renamed.validators[0].name = "z";
  EXPECT_NE(renamed.hash(), h);
  Genesis dw = g;
  dw.params.downtime_window = 10001;
  EXPECT_NE(dw.hash(), h);
}

TEST(Genesis, ReaderErrorsNameTheirRecords) {
  // An array is read as a record by position, so an empty one is reported by its element count and
  // not as the wrong kind of value.
  EXPECT_NE(Genesis::parse("[]").error().message().find("struct Genesis with 6 elements"), std::string::npos);
  EXPECT_NE(Genesis::parse(R"({"chain_id":"x","genesis_time_ms":1,"params":[1,2,3,4,5],"accounts":[]})")
                .error()
                .message()
                .find("missing field `validators`"),
            std::string::npos);
  // The validator is given by position too. Its key "abc" has three hex digits, which cannot form
  // whole bytes.
  auto odd = Genesis::parse(
      R"({"chain_id":"x","genesis_time_ms":1,"params":[1,2,3,4,5],"validators":[["v","ml-dsa44","abc",1]],"accounts":[]})");
  ASSERT_FALSE(odd.ok());
  EXPECT_NE(odd.error().message().find("Odd number of digits"), std::string::npos);
}

TEST(Genesis, LoadReadsValidatesAndReportsMissingFiles) {
  const std::string path = ::testing::TempDir() + "/genesis.json";
  { std::ofstream(path) << base().to_pretty(); }
  // The temporary stream above is destroyed at the end of its own statement, which flushes and
  // closes the file before this load opens it.
  auto g = Genesis::load(path);
  ASSERT_TRUE(g.ok()) << g.error().message();
  EXPECT_EQ(*g, base());
  Genesis bad = base();
  // Since 19 differs from 10000 the writer includes the window. The text is well formed, so the
  // error can come only from the rules that load applies after parsing.
  bad.params.downtime_window = 19;
  { std::ofstream(path) << bad.to_pretty(); }
  EXPECT_EQ(Genesis::load(path).error().message(), "downtime_window must be at least 20 blocks");
  std::remove(path.c_str());
  EXPECT_FALSE(Genesis::load(path).ok());
}

}  // namespace
}  // namespace qvl
