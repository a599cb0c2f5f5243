// Reading a node's API (tools::get) and the supply audit, against a scripted
// loopback server.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "http_stub.h"
#include "tools/audit.h"
#include "tools/http.h"

namespace qvl::tools {
namespace {

using testkit::StubNode;

// These tests drive tools::get and audit over real loopback HTTP against a StubNode with fixed
// routes. The get tests fold each Result into one string, the JSON text on success or "error "
// plus the message, so a table can list both outcomes as plain text. The audit tests fill a
// /supply body from a template, run the audit once against a fresh stub, and compare three things:
// the text printed, the final status and the paths requested. The paths show where an audit
// stopped, which the printed text alone cannot.
std::string get_verdict(const std::string& base, const std::string& path) {
  Result<json::Value> r = get(base, path);
  return r.ok() ? json::write(*r) : "error " + r.error().message();
}

// Only the beginning of the message is compared, because what follows the colon is the reason for
// the failed connection. rfind(text, 0) == 0 is a starts-with test.
TEST(ToolsGet, UnreachableNode) {
  const std::string base = StubNode::closed_base();
  Result<json::Value> r = get(base, "/status");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("cannot reach node at " + base + ": ", 0), 0u) << r.error().message();
}

// What makes an answer an error is the presence of an `error` member, not the HTTP status: a 200
// with "error":null fails, while a 503 without that member is returned as a normal value. The
// member is written back as JSON, so a text keeps its quotes and escapes in the message.
TEST(ToolsGet, AnswersAndErrorMembers) {
  StubNode node({
      {"/ok", {200, "{\"height\":5}"}},
      {"/text-error", {404, "{\"error\":\"no \\\"such\\\" block\"}"}},
      {"/null-error", {200, "{\"a\":1,\"error\":null}"}},
      {"/number-error", {500, "{\"error\":42}"}},
      {"/object-error", {400, "{\"error\":{\"why\":true}}"}},
      {"/error-status-without-error", {503, "{\"busy\":true}"}},
      {"/not-json", {200, "<html>"}},
  });
  struct Case {
    const char* path;
    std::string expected;
  };
  const Case cases[] = {
      {"/ok", "{\"height\":5}"},
      {"/text-error", "error \"no \\\"such\\\" block\""},
      {"/null-error", "error null"},
      {"/number-error", "error 42"},
      {"/object-error", "error {\"why\":true}"},
      {"/error-status-without-error", "{\"busy\":true}"},
  };
  for (const Case& c : cases) EXPECT_EQ(get_verdict(node.base(), c.path), c.expected) << c.path;
  // The parser's wording is not fixed here, only that the answer is refused and that some reason
  // follows the prefix.
  EXPECT_EQ(get_verdict(node.base(), "/not-json").rfind("error ", 0), 0u);
  EXPECT_NE(get_verdict(node.base(), "/not-json"), "error ");
}

// The big body is the limit plus two brackets, so it is two bytes over. Blanks inside an array are
// legal JSON, which leaves size as the only ground for refusal; the 1,002-byte body of the same
// shape reads as an empty array.
TEST(ToolsGet, AnAnswerTooLargeIsRefused) {
  StubNode node({{"/big", {200, "[" + std::string(kMaxAnswerBytes, ' ') + "]"}},
                 {"/fits", {200, "[" + std::string(1000, ' ') + "]"}}});
  EXPECT_EQ(get_verdict(node.base(), "/big"), "error the node's answer is larger than 67108864 bytes");
  EXPECT_EQ(get_verdict(node.base(), "/fits"), "[]");
}

// The only route has the double slash. Had get merged the slashes, the stub would have answered
// 404 with an `error` member and the verdict would differ.
TEST(ToolsGet, BaseAndPathAreJoinedAsTyped) {
  StubNode node({{"//supply", {200, "{}"}}});
  EXPECT_EQ(get_verdict(node.base() + "/", "/supply"), "{}");
  EXPECT_EQ(node.paths(), (std::vector<std::string>{"//supply"}));
}

// HOLDS stands without quotes, so this is not JSON until supply_body fills it in. The parts are
// deliberately out of alphabetical order, and unclaimed_delegator_rewards is a number instead of a
// text, to show how the audit prints such an amount.
const char* kSupplyBody = R"({"height":42,"parts":{
  "unbonding":"0.00000000","staked":"100000.00000000","reserve_unissued":"99800000.00000000",
  "account_balances":"100000.00000000","delegated":"0.00000000","held_in_delayed_transfers":"0.00000000",
  "locked_in_htlcs":"0.00000000","of_which_locked_by_vesting":"0.00000000",
  "unclaimed_delegator_rewards":7},
  "sum_of_all_parts":"100000000.00000000","cap":"100000000.00000000",
  "flows_since_genesis":{"issued_to_validators":"12.50000000","fees_returned_to_reserve":"0.25000000"},
  "invariant_holds":HOLDS})";

// The replacement goes in raw: true gives a JSON boolean, "\"true\"" a JSON string. The search is
// case sensitive, so the key invariant_holds is not matched.
std::string supply_body(const char* holds) {
  std::string s = kSupplyBody;
  s.replace(s.find("HOLDS"), 5, holds);
  return s;
}

// Expected print for kSupplyBody: parts sorted by key, underscores turned into blanks, amounts
// right-aligned. The numeric 7 leaves its amount column blank. The audit prints this before it
// judges the invariant, so broken runs expect it too.
const char* kSupplyLines =
    "Supply audit at height 42\n"
    "  account balances                        100000.00000000\n"
    "  delegated                                    0.00000000\n"
    "  held in delayed transfers                    0.00000000\n"
    "  locked in htlcs                              0.00000000\n"
    "  of which locked by vesting                   0.00000000\n"
    "  reserve unissued                      99800000.00000000\n"
    "  staked                                  100000.00000000\n"
    "  unbonding                                    0.00000000\n"
    "  unclaimed delegator rewards                            \n"
    "  SUM OF ALL PARTS                     100000000.00000000\n"
    "  CAP                                  100000000.00000000\n"
    "  issued to validators so far: 12.50000000\n"
    "  fees returned to the reserve: 0.25000000\n";

// Kept apart from kSupplyLines because it appears only when invariant_holds is the JSON value
// true.
const char* kOkLine = "OK: every coin is accounted for, and the total is exactly the 100,000,000 cap.\n";

struct AuditRun {
  std::string printed;
  std::string verdict;
  std::vector<std::string> paths;
};

// The stub lives for this one call. It records a path before it answers, so once audit has
// returned the list holds each request that got an answer.
AuditRun run_audit(std::map<std::string, StubNode::Answer> routes) {
  StubNode node(std::move(routes));
  std::ostringstream out;
  Status s = audit(node.base(), out);
  return {out.str(), s.ok() ? "ok" : s.error().message(), node.paths()};
}

// Assets are asked for in list order. The id "x" is not a number and is fetched as asset 0, whose
// missing members print as ? and null. Symbols are padded to 8 characters and supplies
// right-aligned in 20; longer ones are printed whole and push the line out. The 24-digit supply
// would not fit 64 bits, so it has to stay a text.
TEST(ToolsAudit, SortedPaddedPartsThenTheAssets) {
  AuditRun r = run_audit({
      {"/supply", {200, supply_body("true")}},
      {"/assets", {200, R"({"assets":[{"id":7},{"id":"x"},{"id":12}]})"}},
      {"/asset/7",
       {200, R"({"symbol":"GOLD","supply":"1000.00","issuer_powers":{"freeze":true,"clawback":false},
                           "audit":{"invariant_holds":true}})"}},
      {"/asset/0", {200, R"({"audit":{"invariant_holds":true}})"}},
      {"/asset/12",
       {200, R"({"symbol":"AVERYLONGSYMBOL","supply":"123456789012345678901234","issuer_powers":{},
                            "audit":{"invariant_holds":true}})"}},
  });
  EXPECT_EQ(r.verdict, "ok");
  EXPECT_EQ(r.printed,
            std::string(kSupplyLines) + kOkLine +
                "  asset 7 GOLD     supply              1000.00  issuer powers: freeze=true clawback=false\n"
                "  asset 0 ?        supply                    ?  issuer powers: freeze=null clawback=null\n"
                "  asset 12 AVERYLONGSYMBOL supply 123456789012345678901234  issuer powers: freeze=null "
                "clawback=null\n");
  EXPECT_EQ(r.paths, (std::vector<std::string>{"/supply", "/assets", "/asset/7", "/asset/0", "/asset/12"}));
}

TEST(ToolsAudit, BrokenInvariants) {
  // `requests` pins how far the audit got. With asset 2 broken it is 4: /supply, /assets, /asset/1
  // and /asset/2. Asset 3 has a route but is not asked for, while the line for asset 2 is printed
  // before its check fails.
  struct Case {
    const char* what;
    std::map<std::string, StubNode::Answer> routes;
    std::string printed;
    std::string verdict;
    size_t requests;
  };
  const std::string ok_asset =
      R"({"symbol":"A","supply":"1","issuer_powers":{"freeze":false,"clawback":false},
                                   "audit":{"invariant_holds":true}})";
  // The text "true" counts as broken, since just the boolean passes. A missing or empty assets
  // list is no error. For asset 9 the message comes from the stub's own 404 body, quoted because
  // get writes the member as JSON.
  const Case cases[] = {
      {"supply invariant false",
       {{"/supply", {200, supply_body("false")}}},
       kSupplyLines,
       "SUPPLY INVARIANT BROKEN",
       1},
      {"supply invariant a text",
       {{"/supply", {200, supply_body("\"true\"")}}},
       kSupplyLines,
       "SUPPLY INVARIANT BROKEN",
       1},
      {"an asset's audit broken stops the loop",
       {{"/supply", {200, supply_body("true")}},
        {"/assets", {200, R"({"assets":[{"id":1},{"id":2},{"id":3}]})"}},
        {"/asset/1", {200, ok_asset}},
        {"/asset/2", {200, R"({"symbol":"B","supply":"2","issuer_powers":{"freeze":false,"clawback":true},
                              "audit":{"invariant_holds":false}})"}},
        {"/asset/3", {200, ok_asset}}},
       std::string(kSupplyLines) + kOkLine +
           "  asset 1 A        supply                    1  issuer powers: freeze=false clawback=false\n"
           "  asset 2 B        supply                    2  issuer powers: freeze=false clawback=true\n",
       "ASSET 2 SUPPLY INVARIANT BROKEN",
       4},
      {"no assets member",
       {{"/supply", {200, supply_body("true")}}, {"/assets", {200, "{}"}}},
       std::string(kSupplyLines) + kOkLine,
       "ok",
       2},
      {"an empty assets list",
       {{"/supply", {200, supply_body("true")}}, {"/assets", {200, R"({"assets":[]})"}}},
       std::string(kSupplyLines) + kOkLine,
       "ok",
       2},
      {"no parts object",
       {{"/supply", {200, R"({"height":3,"parts":[1]})"}}},
       "Supply audit at height 3\n",
       "the node's /supply answer has no parts object",
       1},
      {"an error answer",
       {{"/supply", {503, R"({"error":"node is shutting down"})"}}},
       "",
       "\"node is shutting down\"",
       1},
      {"an asset route that fails",
       {{"/supply", {200, supply_body("true")}}, {"/assets", {200, R"({"assets":[{"id":9}]})"}}},
       std::string(kSupplyLines) + kOkLine,
       "\"no route /asset/9\"",
       3},
  };
  for (const Case& c : cases) {
    AuditRun r = run_audit(c.routes);
    EXPECT_EQ(r.printed, c.printed) << c.what;
    EXPECT_EQ(r.verdict, c.verdict) << c.what;
    EXPECT_EQ(r.paths.size(), c.requests) << c.what;
  }
}

// Nothing is printed, not even the heading, because the heading needs the height from the /supply
// answer.
TEST(ToolsAudit, UnreachableNode) {
  const std::string base = StubNode::closed_base();
  std::ostringstream out;
  Status s = audit(base, out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().rfind("cannot reach node at " + base, 0), 0u);
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace qvl::tools
