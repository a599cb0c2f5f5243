// Downtime jailing at the edge of the window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block_fixture.h"
#include "exec/downtime.h"

namespace qvl {
namespace {

using blocktest::Chain;
using blocktest::message;

TEST(Downtime, TheWindowsLastBlockDecides) {
  struct Case {
    const char* name;
    uint64_t signed_in_window;
    bool already_jailed;
    bool jailed_after;
    bool slashed;
  };
  const std::vector<Case> cases = {
      {"5 of 100 signed: 95 missed", 5, false, true, true},
      {"6 of 100 signed: 94 missed", 6, false, false, false},
      {"already jailed", 0, true, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    blocktest::LogCapture log;
    Chain c;  // downtime_window 100
    State s = c.state.clone();
    const Address v = c.w.actors[1];
    ValidatorInfo& info = *s.content.validators.get_mut(v);
    info.window_expected = 99;
    info.window_signed = k.signed_in_window;
    info.jailed = k.already_jailed;
    const uint64_t stake = info.stake;
    ASSERT_EQ(message(exec::count_downtime(s, s.content.prev_active)), "ok");
    const ValidatorInfo& after = s.content.validators.at(v);
    EXPECT_EQ(after.window_expected, 0u);
    EXPECT_EQ(after.window_signed, 0u);
    EXPECT_EQ(after.jailed, k.jailed_after);
    EXPECT_EQ(after.downtime_jailed, k.slashed);
    EXPECT_EQ(after.stake, k.slashed ? stake - stake / 1000 : stake);
    EXPECT_EQ(
        log.count(exec::LogLevel::warn,
                  fmt::format("validator {} jailed for downtime (95 of 100 blocks missed); slashed {} units",
                              v, stake / 1000)),
        k.slashed ? 1u : 0u);
    EXPECT_EQ(message(s.check_invariant()), "ok");
    // The other members only counted one more block.
    EXPECT_EQ(s.content.validators.at(c.w.actors[0]).window_expected, 1u);
  }
}

TEST(Downtime, OnlyMembersOfThePreviousSetCount) {
  Chain c;
  State s = c.state.clone();
  ASSERT_EQ(message(exec::count_downtime(s, {})), "ok");
  for (const ActiveValidator& m : s.content.active)
    EXPECT_EQ(s.content.validators.at(m.address).window_expected, 0u);
}

// Blocks signed by three of the four validators jail the fourth exactly at
// the end of its first window.
TEST(Downtime, AValidatorThatNeverSignsIsJailedAtTheWindowsEnd) {
  Chain c;
  const Address silent = c.w.actors[2];
  std::vector<Address> others = Chain::members(c.state.content.active);
  std::erase(others, silent);
  c.fixed_proposer = others[0];
  // Block 1 has no commit; blocks 2 .. 101 count a window of 100.
  for (int i = 0; i < 101; ++i) {
    ASSERT_EQ(message(c.advance({}, {}, {}, 1000, others)), "ok") << i;
    if (i < 100) {
      ASSERT_FALSE(c.state.content.validators.at(silent).jailed) << i;
    }
  }
  EXPECT_TRUE(c.state.content.validators.at(silent).jailed);
  EXPECT_TRUE(c.state.content.validators.at(silent).downtime_jailed);
  // Jailed validators leave the active set when the epoch changes, not before.
  EXPECT_NE(exec::member(c.state.content.active, silent), nullptr);
}

}  // namespace
}  // namespace qvl
