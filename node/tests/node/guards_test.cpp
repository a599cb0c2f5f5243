/*
 * Checks the guards around a node's starting state and its syncing: the state must belong to the
 * genesis in use, and a head older than the unbonding period is refused unless something exempts
 * it. The first three tests are tables whose row names are traced, so a failure tells its row. The
 * last follows one node over time; ages come from moving the fake clock, not from waiting.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "fixture.h"
#include "node/snapshot.h"

namespace qvl::nodetest {
namespace {

// Each row changes one thing (or two, to show which is compared first) of a
// state built from the genesis; the first mismatch is the answer.
TEST(GenesisGuard, NamesTheFirstMismatch) {
  const std::vector<KeyPair> keys = {key_of(1), key_of(2)};
  const Genesis g = genesis_of(keys);
  struct Row {
    const char* name;
    std::function<void(State&)> change;
    const char* error;  // nullptr: matches
  };
  const std::vector<Row> rows = {
      {"unchanged", [](State&) {}, nullptr},
      {"chain id", [](State& s) { s.chain_id = "other"; }, "state is for a different chain"},
      {"chain id before genesis hash",
       [](State& s) {
         s.chain_id = "other";
         s.genesis_hash[0] ^= 1;
       },
       "state is for a different chain"},
      {"genesis hash", [](State& s) { s.genesis_hash[0] ^= 1; }, "state is for another genesis"},
      {"genesis time before parameters",
       [](State& s) {
         s.genesis_time_ms += 1;
         s.params.heartbeat_ms += 1;
       },
       "state genesis time does not match the genesis file"},
      {"block time", [](State& s) { s.params.block_time_ms += 1; },
       "state chain parameters do not match the genesis file"},
      {"downtime window", [](State& s) { s.params.downtime_window = 20; },
       "state chain parameters do not match the genesis file"},
      // The height and the ledger contents are not the genesis file's
      // business: a state far along the chain still matches it.
      {"a later state", [](State& s) { s.height = 1000; }, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new state for each row, because the change is made in place and would otherwise carry
    // over.
    State s = state_of(keys);
    row.change(s);
    const Status r = check_state_matches_genesis(s, g);
    if (row.error == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), row.error);
    }
  }
}

// Only the exact value "1" turns the protection off.
TEST(StaleSwitch, OnlyTheDigitOneTurnsTheProtectionOff) {
  struct Row {
    const char* value;  // nullptr: unset
    bool on;
  };
  // "01" rules out parsing the value as a number, and the two values with a space rule out
  // trimming.
  const Row rows[] = {{nullptr, false}, {"", false},   {"true", false}, {"01", false},
                      {"1 ", false},    {" 1", false}, {"0", false},    {"1", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value ? row.value : "(unset)");
    // The variable belongs to the whole process, so each row sets or removes it, and it is removed
    // again after the loop lest it reach later tests.
    if (row.value)
      ::setenv("QUORVELER_ALLOW_STALE_SYNC", row.value, 1);
    else
      ::unsetenv("QUORVELER_ALLOW_STALE_SYNC");
    EXPECT_EQ(allow_stale_env(), row.on);
  }
  ::unsetenv("QUORVELER_ALLOW_STALE_SYNC");
}

// The head's age against the unbonding period, and what exempts a stale
// head: the switch, or a checkpoint still above the head.
TEST(StaleHead, FreshStaleAndExemptions) {
  // 604,800,000 ms. This must equal unbonding_ms in genesis_of, since the rows at the limit differ
  // by one millisecond.
  const uint64_t unbonding = 7 * 86'400'000ULL;
  struct Row {
    const char* name;
    uint64_t age_ms;
    std::optional<uint64_t> checkpoint_height;
    uint64_t head_height;
    bool allow_stale;
    bool blocked;
  };
  // With a checkpoint at 500, only the head at 499 is still below it and exempt, even at ten times
  // the period; 500 and 900 are not. The last row shows that having passed the checkpoint does not
  // block by itself: the head must be stale too.
  const Row rows[] = {
      {"exactly the unbonding period old is fresh", unbonding, std::nullopt, 0, false, false},
      {"one millisecond older is stale", unbonding + 1, std::nullopt, 0, false, true},
      {"the switch exempts a stale head", unbonding + 1, std::nullopt, 0, true, false},
      {"a checkpoint above the head exempts it", unbonding * 10, 500, 499, false, false},
      {"a checkpoint at the head no longer does", unbonding + 1, 500, 500, false, true},
      {"nor does one below the head", unbonding + 1, 500, 900, false, true},
      {"a fresh head past its checkpoint is not blocked", 1000, 500, 900, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NodeFixture f(4, std::nullopt);
    f.node->state.height = row.head_height;
    f.node->allow_stale = row.allow_stale;
    if (row.checkpoint_height)
      f.node->trusted_checkpoint = Checkpoint{*row.checkpoint_height, std::string(64, 'a')};
    f.env.now = f.st().last_timestamp_ms + row.age_ms;
    EXPECT_EQ(f.node->stale_head_blocked(), row.blocked);
  }
}

TEST(StaleHead, TheRefusalIsLoggedOnceAMinute) {
  NodeFixture f(4, std::nullopt);
  f.node->state.height = 42;
  // 8 days are 192 h and 5 more make 197, against a period of 7 days or 168 h.
  f.env.now = f.st().last_timestamp_ms + 8 * 86'400'000ULL + 5 * 3'600'000ULL;  // 197 h
  auto refusals = [&] {
    size_t n = 0;
    for (const Logged& l : f.logs)
      n += l.line.rfind("refusing to sync", 0) == 0 && l.level == LogLevel::error;
    return n;
  };
  // The pause between log lines runs on the monotonic clock and the age on now, so moving only
  // mono below keeps the age at 197 h.
  f.env.mono = 1'000'000;
  EXPECT_TRUE(f.node->stale_head_blocked());
  ASSERT_EQ(refusals(), 1u);
  // A reference into the log vector: use it only before the node logs again, since growth may move
  // the elements.
  const std::string& line = f.logs.back().line;
  EXPECT_NE(line.find("newest block (height 42) is 197 h old, older than the unbonding period (168 h)"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("\"trusted_checkpoint\": {\"height\": <H>, \"hash\": \"<block hash>\"}"),
            std::string::npos)
      << line;
  // After 30 s the head is still refused, but silently: the limit is on the message, not on the
  // answer.
  f.env.mono += 30'000;
  EXPECT_TRUE(f.node->stale_head_blocked());
  EXPECT_EQ(refusals(), 1u);
  f.env.mono += 31'000;  // 61 s after the first
  EXPECT_TRUE(f.node->stale_head_blocked());
  EXPECT_EQ(refusals(), 2u);
}

}  // namespace
}  // namespace qvl::nodetest
