/*
 * Checks how a node adopts a whole state from a snapshot under a trusted checkpoint, and when it
 * refuses to sync because its own head is too old. The snapshot tables start each row from
 * something that passes, plant a fault and compare the error text, which fixes both the wording
 * and the order of the checks. The check functions are called directly first; SnapFixture then
 * gives a node a checkpoint naming its snapshot, and the outcome is read from the node's fields,
 * log, sent messages and scheduled events. The stale-head tests move two clocks: env.now sets the
 * head's age, env.mono the spacing of log lines.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "sync_fixture.h"
#include "util/hex.h"

namespace qvl::nodetest {
namespace {

// Lies above height 0, where the fixture's node starts, so the snapshot is ahead of it. The log
// lines expected below spell out 1000 and must change with this value.
constexpr uint64_t kSnapHeight = 1000;
constexpr uint64_t kSnapTime = kGenesisTime + 1'000'000;

// Works on its own copy and changes only a to z, so the digits of a hex hash stay: "9af" becomes
// "9AF".
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// After a change to the header or the state, makes the header's state root,
// the block hash and the commit agree again, so that only the planted fault
// is left.
void reseal(store::Snapshot& s, const std::vector<KeyPair>& keys, bool root = true) {
  // The order matters: the root goes into the header before the header is hashed, and that hash
  // then goes into the state and the commit. Hashing first would leave both naming the header as
  // it was before.
  if (root) s.header.state_root = s.state.root();
  s.state.last_block_hash = s.header.hash();
  // Three of four keys sign. With equal weights that is 3/4, above the 2/3 a commit needs, while
  // two signers would give only 1/2.
  s.commit = commit_of(s.state, keys, {0, 1, 2}, s.header.height, 0, s.header.hash());
}

// The first row breaks the chain id and the genesis hash together and wants the chain message,
// which shows that the chain id is compared first.
TEST(StateMatchesGenesis, ChecksInOrder) {
  const std::vector<KeyPair> keys = {key_of(1), key_of(2), key_of(3), key_of(4)};
  const Genesis g = genesis_of(keys);
  struct Case {
    const char* name;
    std::function<void(State&)> change;
    std::string want;  // empty: matches
  } cases[] = {
      {"unchanged", [](State&) {}, ""},
      {"chain id and genesis hash",
       [](State& s) {
         s.chain_id = "other";
         s.genesis_hash[0] ^= 1;
       },
       "state is for a different chain"},
      {"genesis hash", [](State& s) { s.genesis_hash[0] ^= 1; }, "state is for another genesis"},
      {"genesis time", [](State& s) { s.genesis_time_ms += 1; },
       "state genesis time does not match the genesis file"},
      {"parameters", [](State& s) { s.params.heartbeat_ms += 1; },
       "state chain parameters do not match the genesis file"},
  };
  for (const Case& c : cases) {
    State s = state_of(keys);
    // The state and the genesis are built separately from the same keys. If they disagreed before
    // the change, a row could fail for a reason it did not plant.
    ASSERT_EQ(s.genesis_hash, g.hash());
    c.change(s);
    Status r = check_state_matches_genesis(s, g);
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.want) << c.name;
  }
}

// Every row plants one fault into a snapshot that passes; the message is
// the first check's that fails, so the rows that break two things at once
// show the order.
TEST(CheckSnapshot, EachContentCheckFailsFirst) {
  const std::vector<KeyPair> keys = {key_of(1), key_of(2), key_of(3), key_of(4)};
  const State base = state_of(keys);
  const GenesisFacts g = GenesisFacts::of(genesis_of(keys));
  using Snap = store::Snapshot;
  struct Case {
    const char* name;
    std::function<void(Snap&)> change;
    std::string want;
  } cases[] = {
      {"valid", [](Snap&) {}, ""},
      {"header chain", [](Snap& s) { s.header.chain_id = "other"; }, "snapshot is for a different chain"},
      {"state chain", [](Snap& s) { s.state.chain_id = "other"; }, "snapshot is for a different chain"},
      {"header genesis", [](Snap& s) { s.header.genesis_hash[3] ^= 1; },
       "snapshot header names another genesis"},
      // The state root would fail too; the genesis comparison comes first.
      {"genesis time", [](Snap& s) { s.state.genesis_time_ms += 1; },
       "state genesis time does not match the genesis file"},
      {"parameters", [](Snap& s) { s.state.params.block_time_ms += 1; },
       "state chain parameters do not match the genesis file"},
      {"state height", [](Snap& s) { s.state.height += 1; }, "snapshot state is for a different block"},
      {"last block hash", [](Snap& s) { s.state.last_block_hash[0] ^= 1; },
       "snapshot state is for a different block"},
      {"timestamp", [](Snap& s) { s.state.last_timestamp_ms += 1; },
       "snapshot timestamp does not match the checkpointed block"},
      // An altered snapshot file: a ledger value the header does not cover.
      {"contents", [](Snap& s) { s.state.content.base_fee += 1; },
       "snapshot contents do not match the state root"},
      {"validator set",
       [&](Snap& s) {
         // Altering the header changes its hash, so without the reseal the state's last block hash
         // would no longer match and the "different block" check would answer instead.
         s.header.next_validators_hash[0] ^= 1;
         reseal(s, keys);
       },
       "snapshot validator set does not match the checkpointed block"},
      {"supply",
       [&](Snap& s) {
         // Unlike the base_fee row, this one reseals: the header then carries the root of the
         // altered state, the contents check passes, and only the supply sum is left to fail.
         s.state.content.reserve += 1;
         reseal(s, keys);
       },
       "supply invariant broken"},
      {"commit height", [](Snap& s) { s.commit.height += 1; }, "commit is for a different height"},
      {"commit weight",
       [&](Snap& s) {
         // The height and hash are right and only the signers are too few: two of four is below
         // 2/3.
         s.commit = commit_of(s.state, keys, {0, 1}, s.header.height, 0, s.header.hash());
       },
       "snapshot commit certificate is invalid: commit lacks +2/3 of voting weight"},
      // Across an epoch change the set after the block differs from the one
      // that signed it; only prev_active may certify the block.
      {"signed by the set after the block",
       [&](Snap& s) {
         // Leaves one validator in prev_active while reseal still signs with keys 0, 1 and 2. The
         // active set is untouched, so a check against that set would wrongly accept the commit.
         s.state.content.prev_active = {s.state.content.active[3]};
         reseal(s, keys);
       },
       "snapshot commit certificate is invalid: "},
  };
  for (const Case& c : cases) {
    Snap s = snapshot_at(base.clone(), keys, kSnapHeight, kSnapTime);
    c.change(s);
    Status r = check_snapshot(s, g);
    // The valid row has no error to read, so it ends here. It also proves that the unaltered
    // snapshot passes, without which the other rows would say little about their planted faults.
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    // Compares only as many characters as the row gives, so the last row can stop after "invalid:
    // " and leave the detailed reason open.
    EXPECT_EQ(r.error().message().substr(0, c.want.size()), c.want) << c.name << ": " << r.error().message();
    EXPECT_EQ(r.error().code(), ErrorCode::corrupt) << c.name;
  }
}

// A node with a snapshot it would adopt as it stands. The checkpoint is taken from the header
// once, at construction: a later change to the header breaks the checkpoint match, while a change
// to the state alone gets past it and meets the content checks.
struct SnapFixture : NodeFixture {
  SnapFixture() : NodeFixture(4, std::nullopt) {
    snap = snapshot_at(st().clone(), keys, kSnapHeight, kSnapTime);
    node->trusted_checkpoint = Checkpoint{kSnapHeight, hex::encode(snap.header.hash())};
  }
  store::Snapshot snap;
};

TEST(AcceptSnapshot, CheckpointRulesComeFirst) {
  struct Case {
    const char* name;
    std::function<void(SnapFixture&)> change;
    std::string want;
  } cases[] = {
      {"no checkpoint", [](SnapFixture& f) { f.node->trusted_checkpoint.reset(); },
       "no trusted checkpoint configured"},
      {"at the checkpoint", [](SnapFixture& f) { f.node->state.height = kSnapHeight; },
       "already past the checkpoint"},
      {"another height", [](SnapFixture& f) { f.node->trusted_checkpoint->height = kSnapHeight + 1; },
       "snapshot does not match the trusted checkpoint"},
      {"another hash", [](SnapFixture& f) { f.node->trusted_checkpoint->hash[5] ^= 1; },
       "snapshot does not match the trusted checkpoint"},
      {"a shorter hash", [](SnapFixture& f) { f.node->trusted_checkpoint->hash.pop_back(); },
       "snapshot does not match the trusted checkpoint"},
      {"content", [](SnapFixture& f) { f.snap.state.content.base_fee += 1; },
       "snapshot contents do not match the state root"},
  };
  for (const Case& c : cases) {
    SnapFixture f;
    // A round other than 0 makes an unwanted reset visible, since adoption puts the round back to
    // 0.
    f.node->start_round(2);
    c.change(f);
    // Read after the change, because the "at the checkpoint" row sets the height itself.
    const uint64_t height = f.node->state.height;
    Status r = f.node->accept_snapshot(f.snap);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_EQ(f.node->state.height, height) << c.name;
    EXPECT_EQ(f.node->round, 2u) << c.name;
    EXPECT_FALSE(f.node->last_commit) << c.name;
  }
}

TEST(AcceptSnapshot, AdoptsStoresAndResetsTheHeight) {
  SnapFixture f;
  f.attach_store(store::posix_fs());
  f.node->start_round(2);
  // One entry goes into each container before adoption, so that the checks below can tell what is
  // cleared from what is kept.
  f.node->future_msgs.emplace_back(7, HelloMsg{});
  f.node->own_votes.push_back(f.vote(0, VoteType::Prevote, 2, std::nullopt));
  f.node->late_pool[1] = Commit{};
  f.node->served[{7, 0}] = 1;
  f.node->sync_asked[7] = 1;
  f.node->validity[Hash{}] = true;

  ASSERT_TRUE(f.node->accept_snapshot(f.snap).ok());
  Node& n = *f.node;
  EXPECT_EQ(n.state.height, kSnapHeight);
  EXPECT_EQ(n.state.last_block_hash, f.snap.header.hash());
  EXPECT_EQ(n.last_commit, f.snap.commit);
  EXPECT_EQ(n.round, 0u);
  EXPECT_FALSE(n.started);
  EXPECT_TRUE(n.future_msgs.empty());
  EXPECT_TRUE(n.own_votes.empty());
  EXPECT_TRUE(n.late_pool.empty());
  EXPECT_TRUE(n.validity.empty());
  EXPECT_EQ(n.served.size(), 1u);  // throttles stay
  EXPECT_EQ(n.sync_asked.size(), 1u);
  EXPECT_TRUE(f.logged("state synced from trusted checkpoint at height 1000"));
  EXPECT_EQ(n.view->read().height, kSnapHeight);
  ASSERT_FALSE(f.env.scheduled.empty());
  // Adoption leaves the node not started; this event, scheduled last, is what begins the next
  // height, 1001.
  EXPECT_EQ(std::get<StartEvent>(f.env.scheduled.back().first).height, kSnapHeight + 1);

  auto file = n.store->load_snapshot(kSnapHeight);
  ASSERT_TRUE(file.ok() && file->has_value());
  EXPECT_EQ((*file)->header, f.snap.header);
  // The validator set is stored on its own, under the hex of the hash the header gives for the
  // next validators.
  auto set = n.store->load_valset(hex::encode(f.snap.header.next_validators_hash));
  ASSERT_TRUE(set.ok() && set->has_value());

  // Once per checkpoint.
  EXPECT_EQ(n.accept_snapshot(f.snap).error().message(), "already past the checkpoint");
}

// A checkpoint pasted in capitals names the same block for adoption as for
// catch-up; otherwise every download would fail at the checkpoint match.
TEST(AcceptSnapshot, TheCheckpointHashInAnyCase) {
  SnapFixture f;
  f.node->trusted_checkpoint->hash = upper(f.node->trusted_checkpoint->hash);
  ASSERT_TRUE(f.node->accept_snapshot(f.snap).ok());
  EXPECT_EQ(f.node->state.height, kSnapHeight);
}

// After adopting, the node asks the peer that sent the snapshot for blocks from 1001 on. A
// rejected snapshot leaves the height at 0, logs the reason and asks for nothing.
TEST(AcceptSnapshot, APeersSnapshotMessage) {
  SnapFixture ok;
  ok.node->on_msg(5, SnapshotMsg{ok.snap});
  EXPECT_EQ(ok.node->state.height, kSnapHeight);
  auto asked = ok.wire.of<GetBlocksMsg>();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].from, kSnapHeight + 1);
  EXPECT_EQ(ok.wire.sent.back().to, PeerId{5});

  SnapFixture bad;
  bad.snap.state.last_timestamp_ms += 1;
  bad.node->on_msg(5, SnapshotMsg{bad.snap});
  EXPECT_EQ(bad.node->state.height, 0u);
  EXPECT_TRUE(bad.logged("rejected snapshot: snapshot timestamp does not match the checkpointed block"));
  EXPECT_TRUE(bad.wire.of<GetBlocksMsg>().empty());
}

TEST(MatchesCheckpoint, CaseInsensitiveAtItsHeightOnly) {
  SnapFixture f;
  const types::BlockHeader& at = f.snap.header;
  types::BlockHeader other = at;
  other.timestamp_ms += 1;
  // Its hash differs from the checkpoint's too, yet it must match: a header below the checkpoint's
  // height is not judged by it.
  types::BlockHeader below = at;
  below.height -= 1;

  f.node->trusted_checkpoint->hash = upper(f.node->trusted_checkpoint->hash);
  EXPECT_TRUE(f.node->matches_checkpoint(at));
  EXPECT_TRUE(f.node->matches_checkpoint(below));
  EXPECT_TRUE(f.logs.empty());
  EXPECT_FALSE(f.node->matches_checkpoint(other));
  EXPECT_TRUE(f.logged("block 1000 " + hex::encode(other.hash()) + " is not the trusted checkpoint " +
                       f.node->trusted_checkpoint->hash + "; not following it"));
  // With 63 digits even the right block is refused, so the hash is compared whole and not as a
  // prefix.
  f.node->trusted_checkpoint->hash.pop_back();
  EXPECT_FALSE(f.node->matches_checkpoint(at));
  f.node->trusted_checkpoint.reset();
  EXPECT_TRUE(f.node->matches_checkpoint(other));
}

TEST(StaleHead, BlockedOnlyWhenOlderThanUnbondingAndUnprotected) {
  // Seven days are 604,800,000 ms. It must equal the unbonding period of the fixture's state, as
  // the first two rows sit exactly on the limit and 1 ms past it.
  const uint64_t unbonding = 7 * 86'400'000ULL;
  struct Case {
    const char* name;
    uint64_t age;
    std::optional<uint64_t> checkpoint;  // its height
    uint64_t head_height;
    bool allow;
    bool blocked;
  } cases[] = {
      {"exactly unbonding old", unbonding, std::nullopt, 0, false, false},
      {"one ms older", unbonding + 1, std::nullopt, 0, false, true},
      {"a checkpoint above the head", 100 * unbonding, 50, 10, false, false},
      // A checkpoint vouches for nothing above itself.
      {"a checkpoint at the head", unbonding + 1, 10, 10, false, true},
      {"a checkpoint below the head", unbonding + 1, 5, 10, false, true},
      {"the stale switch", 100 * unbonding, std::nullopt, 0, true, false},
  };
  for (const Case& c : cases) {
    NodeFixture f(4, std::nullopt);
    f.node->state.height = c.head_height;
    if (c.checkpoint) f.node->trusted_checkpoint = Checkpoint{*c.checkpoint, std::string(64, '0')};
    f.node->allow_stale = c.allow;
    f.env.now = f.node->state.last_timestamp_ms + c.age;
    EXPECT_EQ(f.node->stale_head_blocked(), c.blocked) << c.name;
    f.node->request_sync(3, true);
    // A blocked node must send no block request, and one that is not blocked must send one, so
    // emptiness equals the expected verdict.
    EXPECT_EQ(f.wire.of<GetBlocksMsg>().empty(), c.blocked) << c.name;
  }
}

TEST(StaleHead, TheRefusalIsLoggedOnceAMinute) {
  NodeFixture f(4, std::nullopt);
  // Seven days and one hour: 168 h + 1 h gives the 169 h in the expected line.
  f.env.now = f.node->state.last_timestamp_ms + 7 * 86'400'000ULL + 3'600'000;
  const std::string start =
      "refusing to sync: this node's newest block (height 0) is 169 h old, older than the unbonding period "
      "(168 h). "
      "Validators from then may have withdrawn their stake";
  auto count = [&] {
    size_t n = 0;
    for (const Logged& l : f.logs) n += l.level == LogLevel::error && l.line.rfind(start, 0) == 0;
    return n;
  };
  EXPECT_TRUE(f.node->stale_head_blocked());
  f.env.mono += 30'000;
  EXPECT_TRUE(f.node->stale_head_blocked());
  EXPECT_EQ(count(), 1u);
  // Now 61 s after the first line, so a second one is due; at 30 s it was held back. Only the
  // monotonic clock moves, so the age in the text stays 169 h.
  f.env.mono += 31'000;
  EXPECT_TRUE(f.node->stale_head_blocked());
  EXPECT_EQ(count(), 2u);
  EXPECT_NE(f.logs.back().line.find("\"trusted_checkpoint\": {\"height\": <H>, \"hash\": \"<block hash>\"}"),
            std::string::npos);
}

TEST(StaleSwitch, OnlyTheExactValueOne) {
  const char* old = std::getenv("QUORVELER_ALLOW_STALE_SYNC");
  // Copied because setenv and unsetenv may invalidate the pointer from getenv; afterwards old only
  // tells whether the variable was set.
  const std::string saved = old ? old : "";
  struct Case {
    const char* value;  // nullptr: unset
    bool on;
  } cases[] = {{nullptr, false}, {"", false}, {"1", true}, {"true", false}, {"01", false}, {"1 ", false}};
  for (const Case& c : cases) {
    if (c.value)
      setenv("QUORVELER_ALLOW_STALE_SYNC", c.value, 1);
    else
      unsetenv("QUORVELER_ALLOW_STALE_SYNC");
    // EXPECT and not ASSERT, so that a failing row still reaches the restore below and later tests
    // in this process find the variable as it was.
    EXPECT_EQ(allow_stale_env(), c.on) << (c.value ? c.value : "unset");
  }
  if (old)
    setenv("QUORVELER_ALLOW_STALE_SYNC", saved.c_str(), 1);
  else
    unsetenv("QUORVELER_ALLOW_STALE_SYNC");
}

}  // namespace
}  // namespace qvl::nodetest
