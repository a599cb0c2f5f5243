#include <gtest/gtest.h>

#include "fixture.h"
#include "node/loop.h"

namespace qvl::nodetest {
namespace {

std::vector<std::pair<Event, uint64_t>> timers_due;

// Drives one node's loop on a manual clock: timers fire when due.
void run_until(NodeFixture& f, ConsensusLoop& loop, uint64_t until_mono) {
  while (f.env.mono <= until_mono) {
    std::vector<std::pair<Event, uint64_t>> due;
    for (auto& [ev, delay] : f.env.scheduled) due.emplace_back(std::move(ev), f.env.mono + delay);
    f.env.scheduled.clear();
    timers_due.insert(timers_due.end(), std::make_move_iterator(due.begin()),
                      std::make_move_iterator(due.end()));
    std::stable_sort(timers_due.begin(), timers_due.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    while (!timers_due.empty() && timers_due.front().second <= f.env.mono) {
      loop.post_timer(std::move(timers_due.front().first));
      timers_due.erase(timers_due.begin());
    }
    while (loop.run_one(f.env.mono) != ConsensusLoop::Input::none) {
    }
    if (!f.env.scheduled.empty()) continue;
    f.env.mono += 10;
    f.env.now += 10;
  }
}

// A lone validator decides a block at every block time, then restarts from
// its store at the same height and hash.
TEST(SingleValidator, DecidesAtTheBlockTimeAndRestartsWhereItStopped) {
  NodeFixture f(1, 0, 500);
  f.attach_store(store::posix_fs(), 3);
  f.node->schedule_start();
  ConsensusLoop loop(*f.node, 0);
  timers_due.clear();
  f.env.now = f.st().last_timestamp_ms;
  run_until(f, loop, 20'000);
  const uint64_t height = f.node->state.height;
  // An empty chain makes a block at the heartbeat (5 s) at the latest.
  EXPECT_GE(height, 3u);
  const Hash last = f.node->state.last_block_hash;

  auto restored = restore_from_store(f.ledger, state_of(f.keys, 500), *f.node->store);
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  EXPECT_EQ(restored->state.height, height);
  EXPECT_EQ(restored->state.last_block_hash, last);
  ASSERT_TRUE(restored->last_commit);
  EXPECT_EQ(restored->last_commit->height, height);

  // With transactions waiting, a block follows every block time.
  const uint64_t before = f.node->state.height;
  for (uint64_t i = 0; i < 8; ++i) {
    Tx tx = Tx::make(f.st().chain_id, f.keys[0].address(), i, types::Transfer{f.keys[0].address(), 1}, 1,
                     Alg::MlDsa44);
    (void)f.node->admit_tx(tx);
    run_until(f, loop, f.env.mono + 500);
  }
  EXPECT_GE(f.node->state.height, before + 6);
}

// A stored block whose certificate does not hold fails the restart.
TEST(SingleValidator, ACorruptStoredBlockFailsTheRestart) {
  NodeFixture f(4, std::nullopt);
  f.attach_store(store::posix_fs());
  const Block b = f.decide();
  Commit weak = *f.node->last_commit;
  weak.sigs.resize(2);
  ASSERT_TRUE(f.node->store->save(b, weak).ok());
  auto restored = restore_from_store(f.ledger, state_of(f.keys), *f.node->store);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().message(), "stored block 1 is invalid; the data directory is corrupt");
}

}  // namespace
}  // namespace qvl::nodetest
