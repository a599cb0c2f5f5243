// The airdrop: its files, the qualification of validators, the allocation
// and a whole run against a scripted node.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "http_stub.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"
#include "tools/airdrop.h"
#include "tools/coins.h"
#include "tools/files.h"

namespace qvl::tools {
namespace {

using testkit::addr;
using testkit::StubNode;

// Follows an airdrop from its input files to the written list. The JSON readers and writers are
// tried first, then the scoring of validators and contributors into a ScoreTable, then allocate,
// which turns the points into amounts, and finally whole runs of airdrop against a StubNode that
// answers from a table of routes. The table tests reduce an outcome to one string, so successes
// and errors sit side by side in the same rows. Amounts are counted in units of 1/100,000,000
// coin, while the rules speak of whole coins.
std::string slurp_airdrop(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AirdropTemplate, ByteExactAndReplacesAnExistingFile) {
  testkit::TempDir dir;
  // Neither folder exists yet, so writing the template also has to create the parents of its file.
  const std::string out = dir.path("new/folder/airdrop-rules.json");
  std::ostringstream print;
  ASSERT_TRUE(airdrop_template(out, print).ok());
  ASSERT_TRUE(write_plain(out, "something longer than the template would ever be, to see it truncated" +
                                   std::string(200, ' '))
                  .ok());
  ASSERT_TRUE(airdrop_template(out, print).ok());
  // The text ends at the closing brace, with no newline, and has no exclude member, which readers
  // accept as an empty list.
  EXPECT_EQ(slurp_airdrop(out),
            "{\n"
            "  \"pool_coins\": 15000000,\n"
            "  \"cap_coins\": 100000,\n"
            "  \"min_signed_blocks\": 1000,\n"
            "  \"points_per_coin_block\": 1,\n"
            "  \"operator_cap_coins\": 100000,\n"
            "  \"contributors\": []\n"
            "}");
  const std::string line =
      "rules template written to " + out + ". Publish it BEFORE the measurement period starts.\n";
  // Both calls print the same line, so replacing a file is not announced differently from creating
  // one.
  EXPECT_EQ(print.str(), line + line);
}

template <typename T>
std::string airdrop_reading(std::string_view text) {
  // Reduces a reading to "ok" or its error message. As one instance per type has the same
  // signature, readers of different types fit into one table.
  json::ReadResult<T> r = json::from_text<T>(text);
  return r.ok() ? "ok" : r.error().message;
}

TEST(AirdropFiles, Readers) {
  const std::string a = addr(1, 0xAA).to_hex();
  // Left without its closing brace, so that each use can append further members before closing the
  // object.
  const std::string minimal =
      R"({"pool_coins":1,"cap_coins":2,"min_signed_blocks":3,"points_per_coin_block":4)";
  AirdropRules r = json::from_text<AirdropRules>(minimal + R"(,"comment":"ignored"})").value();
  // Without operator_cap_coins the stored value stays 0, and the cap in force then falls back to
  // cap_coins, here 2. Code that limits operators has to use the value in force, because a plain 0
  // would read as no coins at all.
  EXPECT_EQ(r.operator_cap_coins, 0u);
  EXPECT_EQ(r.operator_cap_in_force(), 2u);
  EXPECT_TRUE(r.contributors.empty());
  EXPECT_TRUE(r.exclude.empty());

  struct Case {
    const char* what;
    std::function<std::string(std::string_view)> read;
    std::string text;
    std::string expected;
  };
  // Unknown members are ignored, but a repeated or missing one is refused by name. Addresses are
  // read as hex only, with an optional 0x and surrounding blanks. An array in place of the rules
  // is taken as a list of member values, which is why "[]" fails on its length and not on its
  // type.
  const Case cases[] = {
      {"no min_signed_blocks", airdrop_reading<AirdropRules>,
       R"({"pool_coins":1,"cap_coins":2,"points_per_coin_block":4})", "missing field `min_signed_blocks`"},
      {"a member twice", airdrop_reading<AirdropRules>, minimal + R"(,"cap_coins":5})",
       "duplicate field `cap_coins`"},
      {"an exclusion in bech32m", airdrop_reading<AirdropRules>,
       minimal + R"(,"exclude":["tqvlr1qyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqsz"]})",
       "Odd number of digits"},
      {"a short contributor address", airdrop_reading<AirdropRules>,
       minimal + R"(,"contributors":[{"address":"0x01ab","points":1,"reason":"r"}]})",
       "address must be 33 bytes"},
      {"0x and blanks around an address", airdrop_reading<AirdropRules>,
       minimal + R"(,"exclude":[" 0x)" + a + R"( "]})", "ok"},
      {"rules not an object", airdrop_reading<AirdropRules>, "[]",
       "invalid length 0, expected struct AirdropRules with 7 elements"},
      {"contributor of the wrong type", airdrop_reading<Contributor>, "1",
       "invalid type: integer `1`, expected struct Contributor"},
      {"operators of the wrong type", airdrop_reading<ApprovedOperators>, "\"x\"",
       "invalid type: string \"x\", expected struct ApprovedOperators"},
      {"recipient of the wrong type", airdrop_reading<Recipient>, "true",
       "invalid type: boolean `true`, expected struct Recipient"},
      {"list of the wrong type", airdrop_reading<AirdropList>, "null",
       "invalid type: null, expected struct AirdropList"},
  };
  for (const Case& c : cases) {
    const std::string got = c.read(c.text);
    // Only the beginning is compared, so a row need not spell out whatever the message adds after
    // the expected words. The full text is shown when the row fails.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.what << ": " << got;
  }
}

TEST(AirdropFiles, RecipientOptionalMembers) {
  const std::string a = addr(1, 0xAA).to_hex();
  // Lacks both its closing brace and validator_key, so that the same text can be completed with
  // the member absent or null.
  const std::string base =
      R"({"address":")" + a +
      R"(","points":1,"amount":2,"amount_coins":"0.00000002","capped":false,"reasons":[])";
  Recipient absent = json::from_text<Recipient>(base + "}").value();
  Recipient null_key = json::from_text<Recipient>(base + R"(,"validator_key":null})").value();
  EXPECT_FALSE(absent.validator_key);
  EXPECT_FALSE(absent.operator_);
  EXPECT_EQ(absent, null_key);
  // The writer always writes validator_key and leaves operator out.
  EXPECT_EQ(
      json::to_text(absent),
      R"({"address":")" + a +
          R"(","points":1,"amount":2,"amount_coins":"0.00000002","capped":false,"validator_key":null,"reasons":[]})");
  // A validator key is written as a pair of algorithm name and hex key, not as an object. The
  // closing brace in the searched text shows that operator, when present, is the last member.
  absent.validator_key = ValidatorKey{Alg::MlDsa65, "abcd"};
  absent.operator_ = "op";
  EXPECT_NE(
      json::to_text(absent).find(R"("validator_key":["ml-dsa65","abcd"],"reasons":[],"operator":"op"})"),
      std::string::npos);

  AirdropList list =
      json::from_text<AirdropList>(
          R"({"rules_sha3":"r","testnet_chain_id":"t","testnet_height":1,"testnet_block_hash":"h",
                            "total_points":0,"total_allocated":0,"unallocated_returns_to_reserve":0,"recipients":[]})")
          .value();
  // A list without operators_sha3 still reads, unlike the rules, where a missing min_signed_blocks
  // is an error.
  EXPECT_EQ(list.operators_sha3, "");
}

TEST(AirdropOperators, ByAddress) {
  const Address a = addr(1, 1), b = addr(1, 2);
  // The file maps names to addresses and by_address turns this round. An operator with no
  // addresses leaves no trace in the result.
  ApprovedOperators ok{{{"zeta", {a}}, {"alpha", {b}}, {"empty", {}}}};
  auto map = ApprovedOperators::by_address(ok).value();
  EXPECT_EQ(map, (std::map<Address, std::string>{{a, "zeta"}, {b, "alpha"}}));
  EXPECT_TRUE(ApprovedOperators::by_address(ApprovedOperators{}).value().empty());

  const std::string twice = "address " + a.to_hex() + " is listed under two operators";
  Result<std::map<Address, std::string>> two_names =
      ApprovedOperators::by_address({{{"x", {a}}, {"y", {b, a}}}});
  ASSERT_FALSE(two_names.ok());
  EXPECT_EQ(two_names.error().message(), twice);
  // What counts is that the address is repeated, not that the names differ: one operator listing
  // it twice fails with the same message.
  Result<std::map<Address, std::string>> one_name = ApprovedOperators::by_address({{{"x", {a, a}}}});
  ASSERT_FALSE(one_name.ok());
  EXPECT_EQ(one_name.error().message(), twice);

  // A name given twice in the file keeps its last list.
  const std::string text = R"({"operators":{"x":[")" + a.to_hex() + R"("],"x":[")" + b.to_hex() + R"("]}})";
  // This applies to operator names, which are keys of a map. A repeated member of the rules, such
  // as cap_coins, is refused instead.
  EXPECT_EQ(json::from_text<ApprovedOperators>(text).value().operators.at("x"), (std::vector<Address>{b}));
}

// Sets just the three limits that allocate is tested with, all in whole coins. The scoring tests
// set the remaining rules themselves.
AirdropRules rules_of(uint64_t pool, uint64_t cap, uint64_t operator_cap) {
  AirdropRules r;
  r.pool_coins = pool;
  r.cap_coins = cap;
  r.operator_cap_coins = operator_cap;
  return r;
}

// One row: the rules, each address's points (by fill byte) with its
// operator, and the recipients as "fill:amount[:capped]" in list order.
TEST(AirdropAllocate, Table) {
  // The fill byte stands for the address, and a null `op` means that the address belongs to no
  // operator.
  struct Entry {
    uint8_t fill;
    uint64_t points;
    const char* op;
  };
  struct Case {
    const char* what;
    // Plain shares round down: a pool of 10 coins is 1,000,000,000 units, so 2 of 3 points give
    // 666,666,666, 1 of 3 gives 333,333,333, and one unit remains unallocated.
    AirdropRules rules;
    std::vector<Entry> entries;
    std::string expected;
  };
  // The personal cap comes first, then the operator's. With a pool of 100, a cap of 50 and an
  // operator cap of 30, address 1 earns 3/5 = 60 coins, cut to 50, and address 2 earns 20.
  // Operator x now holds 70, so both are scaled by 30/70, to 21.42857142 and 8.57142857 coins.
  // Address 3 keeps its 20 because y is below the cap. In the row with UINT64_MAX points, pool
  // times points does not fit in 64 bits, so the product needs a wider type.
  const Case cases[] = {
      {"shares round down, the rest stays unallocated",
       rules_of(10, 100, 0),
       {{1, 1, nullptr}, {2, 2, nullptr}},
       "total 3: 2:666666666 1:333333333"},
      {"the cap cuts, equal to the cap is not capped, equal amounts by address",
       rules_of(100, 10, 0),
       {{3, 8, nullptr}, {2, 1, nullptr}, {1, 1, nullptr}},
       "total 10: 1:1000000000 2:1000000000 3:1000000000:capped"},
      {"an operator over its cap scales all of its recipients, another operator untouched",
       rules_of(100, 50, 30),
       {{1, 3, "x"}, {2, 1, "x"}, {3, 1, "y"}},
       "total 5: 1:2142857142:capped 3:2000000000 2:857142857:capped"},
      {"operator cap 0 means cap_coins",
       rules_of(100, 20, 0),
       {{1, 1, "x"}, {2, 1, "x"}},
       "total 2: 1:1000000000:capped 2:1000000000:capped"},
      {"no operator is never scaled",
       rules_of(100, 100, 1),
       {{1, 1, nullptr}, {2, 1, nullptr}},
       "total 2: 1:5000000000 2:5000000000"},
      {"zero points leave an entry out",
       rules_of(10, 10, 0),
       {{1, 0, nullptr}, {2, 5, nullptr}},
       "total 5: 2:1000000000"},
      {"a zero pool gives no one anything", rules_of(0, 10, 0), {{1, 5, nullptr}}, "total 5:"},
      {"a zero cap gives no one anything", rules_of(10, 0, 0), {{1, 5, nullptr}}, "total 5:"},
      {"the whole pool",
       rules_of(15'000'000, 100'000'000, 0),
       {{1, UINT64_MAX, nullptr}},
       "total 18446744073709551615: 1:1500000000000000"},
      {"pool limit",
       rules_of(15'000'001, 1, 0),
       {{1, 1, nullptr}},
       "pool exceeds the 15,000,000 airdrop allocation"},
      {"cap limit", rules_of(1, 100'000'001, 0), {{1, 1, nullptr}}, "cap_coins is too large"},
      {"operator cap limit",
       rules_of(1, 1, 100'000'001),
       {{1, 1, nullptr}},
       "operator_cap_coins is too large"},
      {"operator cap 0 and cap_coins at the limit",
       rules_of(1, 100'000'000, 0),
       {{1, 1, nullptr}},
       "total 1: 1:100000000"},
      {"no entries", rules_of(1, 1, 0), {}, "no one qualifies under these rules yet"},
      {"only zero points", rules_of(1, 1, 0), {{1, 0, nullptr}}, "no one qualifies under these rules yet"},
      {"points overflow", rules_of(1, 1, 0), {{1, UINT64_MAX, nullptr}, {2, 1, nullptr}}, "points overflow"},
  };
  for (const Case& c : cases) {
    ScoreTable scores;
    std::map<Address, std::string> operators;
    for (const Entry& e : c.entries) {
      // Indexing creates the entry even for zero points, so such rows do hand allocate an address
      // that it has to leave out.
      scores[addr(1, e.fill)].points = e.points;
      if (e.op) operators[addr(1, e.fill)] = e.op;
    }
    Result<Allocation> r = allocate(c.rules, scores, operators);
    std::string got;
    if (!r.ok()) {
      got = r.error().message();
    } else {
      got = "total " + std::to_string(r->total_points) + ":";
      // The order is part of the expectation: larger amounts first, equal amounts by address. In
      // the second row all three get 10 coins, and only address 3, cut down from 80, is marked as
      // capped.
      for (const Recipient& x : r->recipients) {
        // Byte 0 of an address is the algorithm id, so byte 1 is the first one that shows the
        // fill.
        got += " " + std::to_string(x.address.bytes[1]) + ":" + std::to_string(x.amount) +
               (x.capped ? ":capped" : "");
        // The amount is stored twice, as units and as text, and both must agree after all the
        // cutting and scaling.
        EXPECT_EQ(x.amount_coins, coins(x.amount));
        EXPECT_EQ(x.operator_.has_value(), operators.contains(x.address));
      }
    }
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

json::Value validator_json(std::string_view text) { return json::parse(text).value(); }

// Each row changes one member of a validator that qualifies, shown by the
// points and reasons it scores with points_per_coin_block 3.
TEST(AirdropScore, Qualification) {
  const Address v = addr(1, 0x11);
  // Members as raw JSON; a change replaces one, "-" removes it.
  auto element = [&](std::map<std::string, std::string> change) {
    // The values are raw JSON, quotes included, so a row can change a member's type as well as its
    // value: "\"5000\"" is a text where 5000 is a number.
    std::map<std::string, std::string> m = {{"address", "\"" + v.to_hex() + "\""},
                                            {"signed_blocks", "1000"},
                                            {"slashed", "\"0.00000000\""},
                                            {"jailed", "false"},
                                            {"signed_weight", "\"250000000\""},
                                            {"alg", "\"ml-dsa44\""},
                                            {"pubkey", "\"ab\""}};
    for (const auto& [k, val] : change) {
      if (val == "-") {
        m.erase(k);
      } else {
        m[k] = val;
      }
    }
    std::string out = "{";
    // `out` holds just the opening brace before the first member, so a length above 1 means that a
    // comma is due.
    for (const auto& [k, val] : m) out += (out.size() > 1 ? ",\"" : "\"") + k + "\":" + val;
    return out + "}";
  };
  AirdropRules rules = rules_of(10, 10, 0);
  rules.min_signed_blocks = 1000;
  // The signed weight of 250,000,000 is 2.5 coin-blocks. It is rounded down to 2 before
  // multiplying by 3, which gives 6 points, where rounding afterwards would give 7.
  rules.points_per_coin_block = 3;
  const std::map<Address, std::string> approved = {{v, "op"}};
  struct Case {
    const char* what;
    std::string element;
    std::function<void(AirdropRules&)> change_rules;
    std::string expected;
  };
  const std::string scores6 = "6 points: validator: 1000 signed blocks, 2 coin-blocks";
  // A bad member has one of three effects. Unusable signed_blocks, slashed or jailed values skip
  // the validator, an unusable signed_weight counts as 0 but keeps the entry, and a bad address or
  // algorithm ends the run. The overflow rows sit on the edge: 1844674407370955161600000000 /
  // 100,000,000 is 2^64, one too many for the coin-blocks, while the row after it gives 2^64 - 1,
  // which fits until it is multiplied by 3.
  const Case cases[] = {
      {"qualifies", element({}), nullptr, scores6},
      {"999 signed blocks", element({{"signed_blocks", "999"}}), nullptr, "skipped"},
      {"signed blocks a text", element({{"signed_blocks", "\"5000\""}}), nullptr, "skipped"},
      {"slashed zero in another spelling", element({{"slashed", "\"0.0\""}}), nullptr, scores6},
      {"slashed one unit", element({{"slashed", "\"0.00000001\""}}), nullptr, "skipped"},
      {"slashed a number", element({{"slashed", "0"}}), nullptr, "skipped"},
      {"no slashed member", element({{"slashed", "-"}}), nullptr, "skipped"},
      {"jailed", element({{"jailed", "true"}}), nullptr, "skipped"},
      {"jailed null", element({{"jailed", "null"}}), nullptr, "skipped"},
      {"an address that does not read ends the run", element({{"address", "\"zz\""}}), nullptr,
       "error Invalid character 'z' at position 0"},
      {"no address ends the run", element({{"address", "-"}}), nullptr, "error address must be 33 bytes"},
      {"excluded before its approval is looked at", element({}), [&](AirdropRules& r) { r.exclude = {v}; },
       "skipped"},
      {"signed weight with a plus", element({{"signed_weight", "\"+250000000\""}}), nullptr, scores6},
      {"signed weight missing", element({{"signed_weight", "-"}}), nullptr,
       "0 points: validator: 1000 signed blocks, 0 coin-blocks"},
      {"signed weight negative", element({{"signed_weight", "\"-250000000\""}}), nullptr,
       "0 points: validator: 1000 signed blocks, 0 coin-blocks"},
      {"signed weight a number", element({{"signed_weight", "250000000"}}), nullptr,
       "0 points: validator: 1000 signed blocks, 0 coin-blocks"},
      {"signed weight beyond 128 bits",
       element({{"signed_weight", "\"340282366920938463463374607431768211456\""}}), nullptr,
       "0 points: validator: 1000 signed blocks, 0 coin-blocks"},
      {"coin-blocks beyond 64 bits", element({{"signed_weight", "\"1844674407370955161600000000\""}}),
       nullptr, "error points overflow"},
      {"points beyond 64 bits", element({{"signed_weight", "\"1844674407370955161500000000\""}}), nullptr,
       "error points overflow"},
      {"an unknown alg ends the run", element({{"alg", "\"rsa\""}}), nullptr,
       "error unknown variant `rsa`, expected one of `ml-dsa44`, `ml-dsa65`, `slh-dsa-sha2-128s`"},
  };
  for (const Case& c : cases) {
    // Each row works on its own copy, so the exclusion set by one does not reach the rows after
    // it.
    AirdropRules r = rules;
    if (c.change_rules) c.change_rules(r);
    ScoreTable scores;
    Status s = score_validator(r, approved, validator_json(c.element), scores);
    std::string got;
    if (!s.ok()) {
      got = "error " + s.error().message();
    } else if (scores.empty()) {
      // An empty table means that the validator was passed over. This differs from "0 points",
      // where it qualified and has an entry with a reason.
      got = "skipped";
    } else {
      const ScoreEntry& e = scores.at(v);
      got = std::to_string(e.points) + " points: " + e.reasons.at(0);
    }
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.what << ": " << got;
  }

  // Not approved: nothing, not even an entry.
  ScoreTable scores;
  ASSERT_TRUE(score_validator(rules, {}, validator_json(element({})), scores).ok());
  EXPECT_TRUE(scores.empty());
}

TEST(AirdropScore, ContributorsAfterValidators) {
  // `v` is a validator and also a contributor, `c` contributes only, and `x` is a contributor whom
  // the rules exclude.
  const Address v = addr(1, 0x11), c = addr(2, 0x22), x = addr(1, 0x33);
  AirdropRules rules = rules_of(10, 10, 0);
  rules.points_per_coin_block = 1;
  rules.contributors = {{v, 5, "wrote docs"}, {c, 7, "found a bug"}, {x, 9, "excluded"}};
  rules.exclude = {x};
  ScoreTable scores;
  const std::string element =
      R"({"address":")" + v.to_hex() +
      R"(","signed_blocks":0,"slashed":"0","jailed":false,"signed_weight":"100000000","alg":"ml-dsa44","pubkey":"ab"})";
  // Validators are scored first, so the validator reason stands ahead of the contributor's in the
  // entry they share.
  ASSERT_TRUE(score_validator(rules, {{v, "op"}}, validator_json(element), scores).ok());
  ASSERT_TRUE(score_contributors(rules, scores).ok());
  // The exclusion list covers contributors too, so `x` gets no entry at all.
  ASSERT_EQ(scores.size(), 2u);
  // A signed weight of 100,000,000 is one coin-block and so 1 point, to which the contribution
  // adds 5.
  EXPECT_EQ(scores.at(v).points, 6u);
  EXPECT_EQ(scores.at(v).reasons,
            (std::vector<std::string>{"validator: 0 signed blocks, 1 coin-blocks", "wrote docs"}));
  EXPECT_EQ(scores.at(v).key, (ValidatorKey{Alg::MlDsa44, "ab"}));
  // A contributor who was not scored as a validator has no validator key to hand on.
  EXPECT_FALSE(scores.at(c).key);

  // The table still holds the points of the first call, and scoring adds to them. `c` therefore
  // has at least 7 points when UINT64_MAX is added, and the sum overflows.
  rules.contributors.push_back({c, UINT64_MAX, "too many"});
  Status s = score_contributors(rules, scores);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "points overflow");
}

// A validator list of a test network with three approved validators, one
// unapproved, one jailed and twelve more of one operator (for the ten-line
// summary).
std::string validators_body(const std::vector<Address>& many) {
  // The weight is passed as text because that is how signed_weight appears in the list, whereas
  // the number of blocks is a plain JSON number.
  auto one = [](const Address& a, uint64_t blocks, const char* weight, bool jailed) {
    return R"({"address":")" + a.to_hex() + R"(","signed_blocks":)" + std::to_string(blocks) +
           R"(,"slashed":"0.00000000","jailed":)" + (jailed ? "true" : "false") + R"(,"signed_weight":")" +
           weight + R"(","alg":"ml-dsa44","pubkey":"0102"})";
  };
  std::string body = "{\"validators\":[";
  body += one(addr(1, 0xA1), 5000, "500000000000", false) + ",";  // 5000 coin-blocks
  // 3,000 coin-blocks, by the same division by 100,000,000.
  body += one(addr(1, 0xB1), 5000, "300000000000", false) + ",";
  body += one(addr(1, 0xC1), 5000, "100000000000", false) + ",";  // unapproved
  body += one(addr(1, 0xD1), 5000, "100000000000", true);
  // One coin-block each, with exactly the 1,000 signed blocks that the rules of the run ask for.
  for (const Address& a : many) body += "," + one(a, 1000, "100000000", false);
  return body + "]}";
}

TEST(AirdropRun, AgainstAScriptedNode) {
  testkit::TempDir dir;
  std::vector<Address> many;
  for (uint8_t i = 0; i < 12; ++i) many.push_back(addr(2, static_cast<uint8_t>(0x10 + i)));
  std::string operators = R"({"operators":{"alice":[")" + addr(1, 0xA1).to_hex() + R"("],"bob":[")" +
                          addr(1, 0xB1).to_hex() + R"(","DDD"],"many":[)";
  for (size_t i = 0; i < many.size(); ++i) operators += (i ? ",\"" : "\"") + many[i].to_hex() + "\"";
  operators += "]}}";
  // The jailed validator is approved under bob, so its being jailed is what keeps it out of the
  // list, not a missing approval.
  operators.replace(operators.find("DDD"), 3, addr(1, 0xD1).to_hex());
  const std::string rules =
      R"({"pool_coins":1000,"cap_coins":400,"min_signed_blocks":1000,"points_per_coin_block":1,
    "operator_cap_coins":0,"contributors":[{"address":")" +
      addr(1, 0xE1).to_hex() + R"(","points":1000,"reason":"site"}]})";
  // The rules are written exactly as spelled here, line break included, since the list later names
  // the SHA3 of these very bytes.
  ASSERT_TRUE(write_plain(dir.path("rules.json"), rules).ok());
  ASSERT_TRUE(write_plain(dir.path("ops.json"), operators).ok());

  StubNode node({
      {"/status", {200, R"({"chain_id":"quorveler-testnet-1","height":77,"last_block_hash":"cafe"})"}},
      {"/validators?keys=1", {200, validators_body(many)}},
      {"/validators/at/50?keys=1", {200, validators_body(many).insert(1, R"("block_hash":"beef",)")}},
  });
  std::ostringstream print;
  const std::string out = dir.path("out/airdrop.json");
  Status s = airdrop(node.base(), dir.path("rules.json"), dir.path("ops.json"), std::nullopt, out, print);
  ASSERT_TRUE(s.ok()) << s.error().message();
  // Without a height the run asks for the status and then for the current validators, and makes no
  // other request. The route for height 50 is there but stays unused.
  EXPECT_EQ(node.paths(), (std::vector<std::string>{"/status", "/validators?keys=1"}));

  AirdropList list = json::from_text<AirdropList>(slurp_airdrop(out)).value();
  EXPECT_EQ(list.rules_sha3, sha3_hex(rules));
  EXPECT_EQ(list.operators_sha3, sha3_hex(operators));
  EXPECT_EQ(list.testnet_chain_id, "quorveler-testnet-1");
  EXPECT_EQ(list.testnet_height, 77u);
  EXPECT_EQ(list.testnet_block_hash, "cafe");
  // 5000 + 3000 + 1000 (contributor) + 12 × 1 points.
  EXPECT_EQ(list.total_points, 9012u);
  // alice, bob, the contributor and the twelve of the operator "many". The unapproved and the
  // jailed validator are missing.
  ASSERT_EQ(list.recipients.size(), 15u);
  // alice: 1000 × 5000 / 9012 = 554.81 coins, capped at 400.
  EXPECT_EQ(list.recipients[0].address, addr(1, 0xA1));
  EXPECT_EQ(list.recipients[0].amount, 40'000'000'000u);
  EXPECT_TRUE(list.recipients[0].capped);
  EXPECT_EQ(list.recipients[0].operator_, "alice");
  // Second is bob with about 332.89 coins, then the contributor with 110.96. The contributor has
  // neither a validator key nor an operator.
  EXPECT_EQ(list.recipients[2].address, addr(1, 0xE1));
  EXPECT_FALSE(list.recipients[2].validator_key);
  EXPECT_FALSE(list.recipients[2].operator_);
  uint64_t sum = 0;
  for (const Recipient& r : list.recipients) sum += r.amount;
  EXPECT_EQ(list.total_allocated, sum);
  // The pool of 1,000 coins is 100,000,000,000 units. What the caps cut off and what rounding
  // leaves over are returned together, so the allocated and the returned amount add up to the
  // pool.
  EXPECT_EQ(list.unallocated_returns_to_reserve, 100'000'000'000u - sum);
  // The file reads back and writes the same bytes.
  EXPECT_EQ(json::to_pretty(list), slurp_airdrop(out));

  const std::string text = print.str();
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  // Two heading lines, the first ten of the 15 recipients, and the line naming the file.
  ASSERT_EQ(lines.size(), 13u) << text;
  EXPECT_EQ(lines[0], "Airdrop from quorveler-testnet-1 at height 77 (rules sha3 " +
                          list.rules_sha3.substr(0, 16) + "\u2026, operators sha3 " +
                          list.operators_sha3.substr(0, 16) + "\u2026)");
  EXPECT_EQ(lines[1], "  15 recipients, " + coins(sum) + " coins allocated, " +
                          coins(100'000'000'000u - sum) + " coins return to the reserve (caps)");
  // An address is shortened to its first 14 characters, and the entry's reason follows the amount.
  // The mark at the end appears only on capped recipients, as the contributor's line below shows.
  EXPECT_EQ(lines[2],
            "  " + addr(1, 0xA1).to_hex().substr(0, 14) +
                "\u2026        400.00000000  validator: 5000 signed blocks, 5000 coin-blocks [capped]");
  EXPECT_EQ(lines[4], "  " + addr(1, 0xE1).to_hex().substr(0, 14) + "\u2026        110.96316023  site");
  EXPECT_EQ(lines[12], "written to " + out);

  // With a height: the stored snapshot's list and block hash.
  StubNode at({
      {"/status", {200, R"({"chain_id":"quorveler-testnet-1","height":77,"last_block_hash":"cafe"})"}},
      {"/validators/at/50?keys=1", {200, "{\"block_hash\":\"beef\"," + validators_body(many).substr(1)}},
  });
  ASSERT_TRUE(airdrop(at.base(), dir.path("rules.json"), dir.path("ops.json"), 50, out, print).ok());
  list = json::from_text<AirdropList>(slurp_airdrop(out)).value();
  // The height asked for is recorded, not the 77 that the status still reports, and the block hash
  // comes from the same stored answer as the validators. The earlier list in the same file has
  // been replaced.
  EXPECT_EQ(list.testnet_height, 50u);
  EXPECT_EQ(list.testnet_block_hash, "beef");
}

TEST(AirdropRun, FailuresWriteNothing) {
  testkit::TempDir dir;
  const std::string ok_rules =
      R"({"pool_coins":1000,"cap_coins":400,"min_signed_blocks":1,"points_per_coin_block":1})";
  // No operator is approved, and none of the rules below name a contributor, so no row could
  // produce a recipient.
  ASSERT_TRUE(write_plain(dir.path("ops.json"), R"({"operators":{}})").ok());
  struct Case {
    const char* what;
    std::string rules;
    std::map<std::string, StubNode::Answer> routes;
    std::string expected;
    // The number of requests shows how far a run got: 0 when the rules are refused up front, 1
    // when the status fails, 2 when the validator list was fetched.
    size_t requests;
  };
  const std::string status = R"({"chain_id":"t","height":1})";
  // The pool and cap limits are checked before the node is asked, the operator cap only after
  // scoring. That check still comes before the one for an empty result: with no validators at all,
  // the message is about operator_cap_coins. The node's error is passed on as JSON text, hence the
  // quotes around it.
  const Case cases[] = {
      {"pool above the limit, before the node is asked",
       R"({"pool_coins":15000001,"cap_coins":1,"min_signed_blocks":1,"points_per_coin_block":1})",
       {},
       "pool exceeds the 15,000,000 airdrop allocation",
       0},
      {"cap above the limit",
       R"({"pool_coins":1,"cap_coins":100000001,"min_signed_blocks":1,"points_per_coin_block":1})",
       {},
       "cap_coins is too large",
       0},
      {"operator cap above the limit, after scoring",
       R"({"pool_coins":1,"cap_coins":1,"operator_cap_coins":100000001,"min_signed_blocks":1,"points_per_coin_block":1})",
       {{"/status", {200, status}}, {"/validators?keys=1", {200, R"({"validators":[]})"}}},
       "operator_cap_coins is too large",
       2},
      {"no validators array",
       ok_rules,
       {{"/status", {200, status}}, {"/validators?keys=1", {200, R"({"validators":{}})"}}},
       "bad /validators response",
       2},
      {"no one qualifies",
       ok_rules,
       {{"/status", {200, status}}, {"/validators?keys=1", {200, R"({"validators":[]})"}}},
       "no one qualifies under these rules yet",
       2},
      {"the node's error", ok_rules, {{"/status", {500, R"({"error":"no reply"})"}}}, "\"no reply\"", 1},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(write_plain(dir.path("rules.json"), c.rules).ok());
    // A new node for each row starts with an empty list of requests, so the count below belongs to
    // this run alone.
    StubNode node(c.routes);
    std::ostringstream print;
    Status s = airdrop(node.base(), dir.path("rules.json"), dir.path("ops.json"), std::nullopt,
                       dir.path("out.json"), print);
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_EQ(s.error().message(), c.expected) << c.what;
    EXPECT_EQ(node.paths().size(), c.requests) << c.what;
    // The rows share one folder, so a list written by any of them would also be seen by the checks
    // of the rows that follow.
    EXPECT_FALSE(std::filesystem::exists(dir.path("out.json"))) << c.what;
    // The summary must not appear either, since a reader could take it for a finished airdrop.
    EXPECT_EQ(print.str(), "") << c.what;
  }
}

}  // namespace
}  // namespace qvl::tools
