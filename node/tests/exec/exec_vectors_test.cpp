// The independent reference executor's scripted sequence
// (node/tests/vectors/exec.tsv): one evolving state, every step's outcome
// (success or the exact refusal) and state root must agree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "exec/check_tx.h"
#include "exec/execute_tx.h"
#include "genesis/genesis.h"
#include "json/json.h"
#include "state/state.h"
#include "types/tx.h"
#include "util/hex.h"

namespace qvl {
namespace {

// Replays a tab-separated script against one State and compares each line's result, as text, with
// the result recorded in the file. A genesis line creates the state, transaction lines go through
// check_tx and then execute_tx, and the remaining lines set the height or read an account. Each
// line builds on the state left by those before it, so their order matters and the run stops once
// the two sides can no longer hold the same state.
const char* kFile = QVL_SOURCE_DIR "/node/tests/vectors/exec.tsv";

std::string root_hex(const State& s) { return hex::encode(s.root()); }

TEST(ExecVectors, ScriptedSequenceAgreesStepByStep) {
  if (!std::filesystem::exists(kFile)) GTEST_SKIP() << "no vector file at " << kFile;
  std::ifstream in(kFile);
  std::string line;
  size_t number = 0, steps = 0, mismatches = 0;
  // Empty until a genesis line succeeds; the other operations assert that it is filled.
  std::optional<State> state;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    // A line is operation, input and expected result. With no tab at all, t1 is npos and t1 + 1
    // wraps to 0, so the second search also finds nothing and the assertion below catches both
    // malformed shapes.
    const size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    ASSERT_NE(t2, std::string::npos) << "line " << number;
    const std::string op = line.substr(0, t1), input = line.substr(t1 + 1, t2 - t1 - 1),
                      expected = line.substr(t2 + 1);
    SCOPED_TRACE(testing::Message() << "exec.tsv line " << number << " (" << op << ")");
    std::string got;
    if (op == "exec.genesis") {
      auto g = json::from_text<Genesis>(input);
      ASSERT_TRUE(g.ok()) << g.error().text();
      auto s = State::from_genesis(*g);
      // The root is read here, before the state is moved out on the next line.
      got = s.ok() ? "ok:" + root_hex(*s) : "error:" + s.error().message();
      if (s.ok()) state = std::move(*s);
    } else if (op == "exec.tx") {
      ASSERT_TRUE(state.has_value());
      auto v = json::parse(input);
      ASSERT_TRUE(v.ok()) << v.error().text();
      const uint64_t now = *v->find("now_ms")->as_u64();
      auto proposer = Address::from_hex(v->find("proposer")->as_string());
      ASSERT_TRUE(proposer.ok());
      auto tx = types::read_tx_value(*v->find("tx"));
      ASSERT_TRUE(tx.ok()) << tx.error().text();
      const Hash before = state->root();
      Status r = exec::check_tx(*state, *tx, now);
      if (!r.ok()) {
        got = "error:" + r.error().message();
        EXPECT_EQ(state->root(), before) << "a refusal changed the state";
      } else {
        Status e = exec::execute_tx(*state, *tx, *proposer, now);
        // A failure after a passed check gets its own wording, so it cannot match a recorded
        // "error:" line by accident.
        got = e.ok() ? "ok:" + root_hex(*state) : "execution failed after the check: " + e.error().message();
        Status inv = state->check_invariant();
        EXPECT_TRUE(inv.ok()) << inv.error().message();
      }
      ++steps;
    } else if (op == "exec.height") {
      ASSERT_TRUE(state.has_value());
      auto v = json::parse(input);
      ASSERT_TRUE(v.ok());
      // No blocks are run here, so the height moves only when the script says so.
      state->height = *v->find("height")->as_u64();
      got = "ok";
    } else if (op == "exec.account") {
      ASSERT_TRUE(state.has_value());
      auto v = json::parse(input);
      ASSERT_TRUE(v.ok());
      auto a = Address::from_hex(v->find("address")->as_string());
      ASSERT_TRUE(a.ok());
      const types::Account* acct = state->content.accounts.find(*a);
      // The account is compared as its full JSON text, so every field written there must agree.
      got = acct ? json::to_text(*acct) : "none";
    } else {
      FAIL() << "unknown op " << op;
    }
    if (got != expected) {
      ++mismatches;
      ADD_FAILURE() << "expected " << expected << "\n     got " << got;
      // Carry on from the oracle's state of mind only where it can be
      // rebuilt; a root mismatch makes every later root differ, so stop.
      if (op == "exec.tx" && got.rfind("ok:", 0) == 0 && expected.rfind("ok:", 0) == 0) break;
      // One side executed and the other refused, so their states now differ. Two refusals with
      // different texts do not stop the run, since neither changed anything.
      if (op == "exec.tx" && (got.rfind("ok:", 0) == 0) != (expected.rfind("ok:", 0) == 0)) break;
    }
  }
  // Guards against a file without transaction lines, which would otherwise pass with nothing
  // tested.
  EXPECT_GT(steps, 0u);
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace qvl
