// The chain queries and the faucet.
#include <gtest/gtest.h>

#include "wallet_fixture.h"

namespace qvl::cli {
namespace {

using testing::CommandRun;
using testing::SeenRequest;
using testing::TestServer;
using testing::WalletFixture;

using Queries = WalletFixture;

// Runs the chain queries and the faucet through the wallet fixture, checking both the request sent
// and the text printed. Tests that need a particular answer point --rpc at a TestServer of their
// own; the others use the fixture's node and its record of requests.
TEST_F(Queries, AnswersPrintAsSortedPrettyJson) {
  TestServer node([](const SeenRequest&) {
    return testing::reply(200, R"({"b":{"y":1,"x":[{"d":1,"c":2}]},"a":"\u001b"})");
  });
  const CommandRun r = run("status --rpc " + node.url());
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(r.out,
            "{\n  \"a\": \"\\u001b\",\n  \"b\": {\n    \"x\": [\n      {\n        \"c\": 2,\n        \"d\": "
            "1\n      }\n"
            "    ],\n    \"y\": 1\n  }\n}\n");
}

TEST_F(Queries, EachAsksItsOneRoute) {
  const std::string hex = other.to_hex();
  // Leading @ signs are all stripped, but one inside a name stays. Both address forms and raw hex,
  // with or without 0x, lead to the same account, and --allow-hex works on either side of the
  // subcommand.
  struct Case {
    std::string line;
    std::string route;
  } const cases[] = {
      {"status", "GET /status"},
      {"validators", "GET /validators"},
      {"assets", "GET /assets"},
      {"htlc 0", "GET /htlc/0"},
      {"name @alice", "GET /name/alice"},
      {"name @@alice", "GET /name/alice"},
      {"name alice", "GET /name/alice"},
      {"name al@ice", "GET /name/al@ice"},
      {"balance {A}", "GET /account/" + hex},
      {"balance {Amain}", "GET /account/" + hex},
      {"--allow-hex balance {Ahex}", "GET /account/" + hex},
      {"balance --allow-hex 0x{Ahex}", "GET /account/" + hex},
      {"faucet {A}", "POST /faucet/" + hex},
  };
  for (const Case& c : cases) {
    // Requests pile up across rows, so each command must add exactly one to this count.
    const size_t before = requests().size();
    const CommandRun r = run(c.line);
    // Only a usage failure is ruled out; a command that cannot use the fixture's answer may still
    // end with 1.
    EXPECT_NE(r.status, 2) << c.line << ": " << r.error;
    const auto seen = routes();
    ASSERT_EQ(seen.size(), before + 1) << c.line;
    EXPECT_EQ(seen.back(), c.route) << c.line;
  }
  // The faucet row comes last, so this is its POST, with an empty object as body.
  EXPECT_EQ(requests().back().body, "{}");
}

TEST_F(Queries, RawHexWithoutAllowHexSendsNothing) {
  const CommandRun r = run("balance {Ahex}");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.error.find("pass --allow-hex"), std::string::npos);
  EXPECT_TRUE(requests().empty());
}

TEST_F(Queries, FaucetPrintsOnlyTheHash) {
  // A hash that is missing or not a string prints as ?, and a newline inside one as \x0a, which
  // keeps the output on one line.
  struct Case {
    std::string answer;
    int status;
    std::string out_or_error;
  } const cases[] = {
      {R"({"tx_hash":"ab12","extra":1})", 0, "faucet sent coins, tx ab12\n"},
      {R"({"tx":"ab12"})", 0, "faucet sent coins, tx ?\n"},
      {R"({"tx_hash":5})", 0, "faucet sent coins, tx ?\n"},
      {R"({"tx_hash":"a\nb"})", 0, "faucet sent coins, tx a\\x0ab\n"},
      {R"({"error":"too many faucet requests from this address; try again later"})", 1,
       "the node refused the faucet request: too many faucet requests from this address; try again later"},
  };
  for (const Case& c : cases) {
    TestServer node([&](const SeenRequest&) { return testing::reply(200, c.answer); });
    const CommandRun r = run("faucet {A} --rpc " + node.url());
    EXPECT_EQ(r.status, c.status) << c.answer;
    EXPECT_EQ(c.status == 0 ? r.out : r.error, c.out_or_error) << c.answer;
  }
}

}  // namespace
}  // namespace qvl::cli
