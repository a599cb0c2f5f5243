/*
 * Checks what a node does once a block is final: it executes the block or takes a state already
 * computed for it, stores it, announces the new height and moves on, or else stays put or halts.
 * Blocks get there either through a proposal and votes followed by process_rules, or by a direct
 * finalize call with a hand-made commit. The ledgers count their applies, which is how reuse is
 * told from a second execution, since both should give the same state.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "exec/apply_block.h"
#include "fixture.h"
#include "json/json.h"
#include "node/adapters.h"
#include "store/fault_fs.h"
#include "support/temp_dir.h"

namespace qvl::nodetest {
namespace {

// The node has no key (std::nullopt) and only follows: decide() feeds it the leader's proposal and
// the precommits of validators 1, 2 and 3. Three of four equal weights pass the two thirds a
// commit needs, hence the 3 signatures in the log line.
TEST(Finalize, StoresPublishesAndSchedulesTheNextHeight) {
  NodeFixture f(4, std::nullopt);
  // An interval of 2 shows both outcomes: block 1 leaves no snapshot, block 2 leaves one at height
  // 2.
  f.attach_store(store::posix_fs(), 2);
  const Block b1 = f.decide();
  ASSERT_EQ(f.node->state.height, 1u);
  auto loaded = f.node->store->load(1);
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->block, b1);
  ASSERT_EQ(f.wire.hellos.size(), 1u);
  EXPECT_EQ(f.wire.hellos[0].height, 1u);
  EXPECT_EQ(f.node->view->read().state->height, 1u);
  EXPECT_EQ(f.node->view->read().height, 1u);
  ASSERT_FALSE(f.env.scheduled.empty());
  EXPECT_TRUE(std::holds_alternative<StartEvent>(f.env.scheduled.back().first));
  EXPECT_EQ(std::get<StartEvent>(f.env.scheduled.back().first).height, 2u);
  EXPECT_TRUE(f.logged("block 1 final: 0 txs, 3 signatures, hash " + short_hex(b1.header.hash())));
  EXPECT_TRUE(f.node->store->snapshot_heights().empty());
  f.decide();
  EXPECT_EQ(f.node->store->snapshot_heights(), std::vector<uint64_t>{2});
}

// Deciding a block whose proposal this node checked takes the state the
// check produced: the block runs once.
TEST(Finalize, TakesTheStateItsProposalCheckKept) {
  NodeFixture f(4, std::nullopt);
  const Block b = f.decide();
  ASSERT_EQ(f.node->state.height, 1u);
  EXPECT_EQ(f.node->state.last_block_hash, b.header.hash());
  EXPECT_EQ(FakeLedger::root_of(f.node->state), b.header.state_root);
  EXPECT_EQ(f.ledger.applied, 1u) << "checked once, not applied again";
}

// A kept state stands only for the block it was checked for (header and
// body alike) on the state it was checked on, and only with a ledger whose
// apply ignores the clock check; anything else is applied afresh.
TEST(Finalize, AppliesAfreshUnlessTheVeryBlockWasCheckedOnTheVeryState) {
  struct Case {
    std::string name;
    std::function<void(NodeFixture&)> before_check;
    std::function<void(NodeFixture&)> after_check;
    std::function<Block(NodeFixture&, const Block&)> final_block;
    uint64_t applies;  // of the check and of finalisation together
    uint64_t height;   // after finalisation
  };
  const auto same = [](NodeFixture&, const Block& b) { return b; };
  const auto nothing = [](NodeFixture&) {};
  // The check costs one apply, so 1 means reuse and 2 a fresh run. The second row's block has time
  // offset 2 against 1, which changes the header while both bodies stay empty. The reserve is not
  // part of the fake root, so that block still applies, but a reused state would miss the added 7.
  // Setting the previous time back leaves no trace in the result, because applying overwrites it;
  // there only the count tells.
  const std::vector<Case> cases = {
      {"the checked block", nothing, nothing, same, 1, 1},
      {"another header over the same body", nothing, nothing,
       [](NodeFixture& f, const Block&) { return f.block_for(0, 2); }, 2, 1},
      {"the same header over another body", nothing, nothing,
       [](NodeFixture& f, const Block& b) {
         // The transaction is added without resealing, so the header and its hash stay those of
         // the checked block while tx_root no longer fits the body. Matching by header hash alone
         // would wrongly take the kept state; the fresh apply refuses the block, so the height
         // stays 0.
         Block other = b;
         other.txs.push_back(Tx::make(f.st().chain_id, f.keys[1].address(), 0,
                                      types::Transfer{f.keys[2].address(), 1}, 1, Alg::MlDsa44));
         return other;
       },
       2, 0},
      {"the state changed since the check", nothing,
       [](NodeFixture& f) { f.node->state.content.reserve += 7; }, same, 2, 1},
      {"the previous block's time changed since the check", nothing,
       [](NodeFixture& f) { f.node->state.last_timestamp_ms -= 1; }, same, 2, 1},
      {"a ledger whose apply reads the clock check", [](NodeFixture& f) { f.ledger.reuse_checked = false; },
       nothing, same, 2, 1},
  };
  for (const Case& c : cases) {
    NodeFixture f(4, std::nullopt);
    c.before_check(f);
    const Block checked = f.block_for(0);
    ASSERT_TRUE(f.node->is_valid(checked)) << c.name;
    c.after_check(f);
    // Cloned only after after_check has run, so the expectation contains the change that the row
    // made to the state.
    State expected = f.st().clone();
    const Block b = c.final_block(f, checked);
    const bool valid = f.ledger.apply_block(expected, b, true).ok();
    --f.ledger.applied;  // the expectation's own apply
    // The commit carries no signatures: finalize takes it as already established. The key is
    // computed from the block being finalised, not from the checked one.
    f.node->finalize(b, Commit{1, 0, b.header.hash(), {}}, body_key(b));
    EXPECT_EQ(f.ledger.applied, c.applies) << c.name;
    ASSERT_EQ(f.node->state.height, c.height) << c.name;
    if (!valid) {
      EXPECT_TRUE(f.logged("failed to apply final block 1: bad tx root")) << c.name;
      continue;
    }
    EXPECT_EQ(f.node->state.sections(), expected.sections()) << c.name;
    EXPECT_EQ(f.node->state.last_block_hash, b.header.hash()) << c.name;
    EXPECT_EQ(f.node->state.last_timestamp_ms, b.header.timestamp_ms) << c.name;
  }
}

TEST(Finalize, KeptStatesAreBoundedAndDroppedAtTheNextHeight) {
  NodeFixture f(4, std::nullopt);
  Block bad = f.block_for(0);
  bad.header.proof = kBadProof;
  EXPECT_FALSE(f.node->is_valid(bad));
  EXPECT_TRUE(f.node->kept_states.empty()) << "nothing is kept of an invalid block";
  // One more valid block than is kept, each another time.
  std::vector<Block> blocks;
  // Offsets start at 1 because a block's time must be later than the previous one's, and different
  // times give different headers. With a bound of 4, for example, five blocks would be checked and
  // blocks[0] dropped, leaving blocks[1] at the front.
  for (uint64_t t = 1; t <= kMaxKeptStates + 1; ++t) {
    blocks.push_back(f.block_for(0, t));
    ASSERT_TRUE(f.node->is_valid(blocks.back()));
  }
  ASSERT_EQ(f.node->kept_states.size(), kMaxKeptStates);
  EXPECT_EQ(f.node->kept_states.front().key, body_key(blocks[1])) << "the oldest goes first";
  EXPECT_EQ(f.node->kept_states.back().key, body_key(blocks.back()));
  // The first block's state is gone: finalising it applies it again.
  const uint64_t checks = f.ledger.applied;
  f.node->finalize(blocks[0], Commit{1, 0, blocks[0].header.hash(), {}}, body_key(blocks[0]));
  ASSERT_EQ(f.node->state.height, 1u);
  EXPECT_EQ(f.ledger.applied, checks + 1);
  EXPECT_TRUE(f.node->kept_states.empty()) << "a new height drops every kept state";
}

// The real ledger, counting the applies (either entry) and the builds.
class CountingLedger final : public Ledger {
 public:
  // Both apply entries raise one counter, so a test need not know which the node uses. The calls
  // go to a separate ExecLedger object, so if one of its entries calls another, that does not come
  // back through this class and count twice.
  Status apply_block(State& s, const Block& b, bool check_clock) override {
    ++applied;
    return real.apply_block(s, b, check_clock);
  }
  Status apply_block_verified(State& s, const Block& b, bool check_clock, const exec::PreVerified* pre,
                              const types::TxHashes* hashes) override {
    ++applied;
    return real.apply_block_verified(s, b, check_clock, pre, hashes);
  }
  bool ignores_clock_check() const override { return real.ignores_clock_check(); }
  Result<Block> build_block(const State& s, const Address& p, uint64_t t, std::vector<Tx> c,
                            const std::optional<Commit>& lc, std::vector<types::Evidence> e,
                            std::vector<Commit> late) override {
    ++built;
    return real.build_block(s, p, t, std::move(c), lc, std::move(e), std::move(late));
  }
  Result<exec::BuiltBlock> build_block_state(const State& s, const Address& p, uint64_t t, std::vector<Tx> c,
                                             const std::optional<Commit>& lc, std::vector<types::Evidence> e,
                                             std::vector<Commit> late,
                                             const exec::PreVerified* pre) override {
    ++built;
    return real.build_block_state(s, p, t, std::move(c), lc, std::move(e), std::move(late), pre);
  }
  bool has_due_actions(const State& s, uint64_t now) override { return real.has_due_actions(s, now); }
  Status check_vote(const State& s, std::span<const ActiveValidator> set, const Vote& v) override {
    return real.check_vote(s, set, v);
  }
  ExecLedger real;
  uint64_t applied = 0;
  uint64_t built = 0;
};

// A signed transfer of keys[from] to the next key.
Tx transfer_of(const State& genesis, const std::vector<KeyPair>& keys, size_t from, uint64_t nonce,
               uint64_t amount) {
  // The recipient index wraps round: with four keys, index 3 pays index 0. The number after the
  // transfer follows the genesis base fee; a base fee of 100 would give 210.
  Tx tx = Tx::make(genesis.chain_id, keys[from].address(), nonce,
                   types::Transfer{keys[(from + 1) % keys.size()].address(), amount},
                   2 * genesis.content.base_fee + 10, keys[from].alg);
  return *Tx::sign(std::move(tx), keys[from], genesis.genesis_hash, nonce == 0);
}

// The real ledger: what finalisation takes from the proposal check is the
// state a fresh apply of the block gives, every section and the whole
// document alike.
TEST(Finalize, TheKeptStateOfTheRealLedgerIsThatOfAFreshApply) {
  std::vector<KeyPair> keys;
  for (uint64_t i = 1; i <= 4; ++i) keys.push_back(key_of(i));
  const State genesis = state_of(keys);
  TestEnv env;
  TestWire wire;
  CountingLedger ledger;
  FakePools pools;
  // Default options hold no key, so the test has to supply the block and the votes itself.
  Node node(genesis.clone(), std::nullopt, env, wire, ledger, pools, NodeOptions{});
  const auto transfer = [&](size_t from, uint64_t nonce, uint64_t amount) {
    return transfer_of(genesis, keys, from, nonce, amount);
  };
  // The schedule picks the leader, so its index has to be searched for. The loop ends because
  // these keys are the whole validator set.
  size_t leader = 0;
  while (keys[leader].address() != *node.leader(1, 0)) ++leader;
  const uint64_t time = genesis.last_timestamp_ms + 1;
  // Built through the ledger and not by the node, so the node has no build state to reuse and must
  // execute the block in its proposal check, the one apply expected below. Key 1 sends twice, with
  // nonces 0 and 1.
  const Block b =
      *ledger.build_block(genesis, keys[leader].address(), time,
                          {transfer(1, 0, 5), transfer(2, 0, 7), transfer(1, 1, 9)}, std::nullopt, {}, {});
  ASSERT_EQ(b.txs.size(), 3u);
  ASSERT_TRUE(node.accept_proposal(signed_proposal(genesis, keys[leader], 0, -1, b)).ok());
  for (size_t i : {0, 1, 2})
    ASSERT_TRUE(
        node.add_vote(signed_vote(genesis, keys[i], VoteType::Precommit, 1, 0, b.header.hash())).ok());
  env.now = time;
  node.process_rules();
  ASSERT_EQ(node.state.height, 1u);
  EXPECT_EQ(ledger.applied, 1u) << "the check's state was taken";

  // Called directly, past the counting ledger, and on a clone, because applying changes the state
  // it is given.
  State fresh = genesis.clone();
  ASSERT_TRUE(exec::apply_block(fresh, b).ok());
  EXPECT_EQ(node.state.sections(), fresh.sections());
  EXPECT_EQ(node.state.root(), b.header.state_root);
  EXPECT_EQ(json::to_text(node.state), json::to_text(fresh));
}

// The proposer's own block: the build's state stands for the proposal
// check and for finalisation, so the block runs once, in the build, and
// the state is that of a fresh apply.
TEST(Finalize, TheProposersOwnBlockRunsOnceInItsBuild) {
  std::vector<KeyPair> keys;
  for (uint64_t i = 1; i <= 4; ++i) keys.push_back(key_of(i));
  const State genesis = state_of(keys);
  TestEnv env;
  env.now = genesis.last_timestamp_ms + 10;
  TestWire wire;
  CountingLedger ledger;
  NodePools pools;
  testkit::TempDir dir;
  size_t leader = 0;
  {
    // The node under test has to be the leader, and its key must be set before it is built. A
    // throwaway node on the same genesis is therefore asked first; it is gone before the real one
    // exists.
    Node probe(genesis.clone(), std::nullopt, env, wire, ledger, pools, NodeOptions{});
    while (keys[leader].address() != *probe.leader(1, 0)) ++leader;
  }
  NodeOptions o;
  o.key = keys[leader];
  o.guard = *store::SignGuard::open(dir.path("."));
  Node node(genesis.clone(), std::nullopt, env, wire, ledger, pools, std::move(o));
  for (auto [from, nonce] : {std::pair<size_t, uint64_t>{1, 0}, {2, 0}, {1, 1}})
    ASSERT_TRUE(pools.admit(genesis, transfer_of(genesis, keys, from, nonce, 5 + nonce), env.now).ok());

  node.start_round(0);
  ASSERT_EQ(node.proposals.count(0), 1u) << "the leader proposed";
  const Block b = node.proposals.at(0).block;
  ASSERT_EQ(b.txs.size(), 3u);
  EXPECT_EQ(ledger.built, 1u);
  EXPECT_TRUE(node.is_valid(b));
  EXPECT_EQ(ledger.applied, 0u) << "its check is the build's";
  // The three other validators already hold more than two thirds, so the outcome does not hinge on
  // the leader's own precommit.
  for (size_t i = 0; i < 4; ++i) {
    if (i == leader) continue;
    ASSERT_TRUE(
        node.add_vote(signed_vote(genesis, keys[i], VoteType::Precommit, 1, 0, b.header.hash())).ok());
  }
  env.now = std::max(env.now, b.header.timestamp_ms);
  node.process_rules();
  ASSERT_EQ(node.state.height, 1u);
  EXPECT_EQ(ledger.applied, 0u) << "finalised on the build's state";

  State fresh = genesis.clone();
  ASSERT_TRUE(exec::apply_block(fresh, b).ok());
  EXPECT_EQ(node.state.sections(), fresh.sections());
  EXPECT_EQ(node.state.root(), b.header.state_root);
  EXPECT_EQ(json::to_text(node.state), json::to_text(fresh));
}

TEST(Finalize, AFaultOfTheFinalBlockHalts) {
  NodeFixture f(4, std::nullopt);
  Block b = f.block_for(0);
  // Set before the hash is taken, so the commit names the header as it is finalised. The fake
  // ledger raises this fault before it changes the state.
  b.header.proof = kFaultProof;
  f.node->finalize(b, Commit{1, 0, b.header.hash(), {}});
  ASSERT_TRUE(f.node->halted);
  EXPECT_EQ(
      *f.node->halted,
      "final block 1 (+2/3 committed) panicked when applied on this node: a divergence from the network");
  EXPECT_EQ(f.node->state.height, 0u);
}

TEST(Finalize, AnExecutionErrorLeavesEverythingInPlace) {
  NodeFixture f(4, std::nullopt);
  // Round 2 instead of the initial 0, so that a reset of the round would be noticed below.
  f.node->start_round(2);
  Block b = f.block_for(0);
  b.header.proof = kBadProof;
  f.node->finalize(b, Commit{1, 0, b.header.hash(), {}});
  // Unlike the fault in the test above, an error returned by the ledger is logged and does not
  // halt the node.
  EXPECT_FALSE(f.node->halted);
  EXPECT_EQ(f.node->state.height, 0u);
  EXPECT_EQ(f.node->round, 2u);
  EXPECT_TRUE(f.wire.hellos.empty());
  EXPECT_TRUE(f.logged("failed to apply final block 1: planted invalid block"));
}

// A certificate gathered live is held to the same preconditions as one
// that came with synced blocks: no block is made final on a head older than
// the unbonding period, nor at the trusted checkpoint's height any block but
// the trusted one.
TEST(Finalize, AStaleHeadOrAnotherBlockAtTheCheckpointIsNotFinal) {
  {
    NodeFixture f(4, std::nullopt);
    // One millisecond past the limit; a head exactly as old as the period still counts as fresh.
    f.env.now = f.st().last_timestamp_ms + f.st().params.unbonding_ms + 1;
    Block b = f.block_for(0);
    f.node->finalize(b, Commit{1, 0, b.header.hash(), {}});
    EXPECT_EQ(f.node->state.height, 0u);
    EXPECT_TRUE(f.wire.hellos.empty());
    EXPECT_FALSE(f.node->halted);
    // The switch lets the same block through.
    f.node->allow_stale = true;
    // Only the switch differs between the two calls, so the first refusal came from the head's age
    // and left the node able to finalise this block.
    f.node->finalize(b, Commit{1, 0, b.header.hash(), {}});
    EXPECT_EQ(f.node->state.height, 1u);
  }
  {
    NodeFixture f(4, std::nullopt);
    f.node->trusted_checkpoint = Checkpoint{1, std::string(64, 'a')};
    const uint64_t height_before = f.node->state.height;
    // Here the node gathers the commit itself from votes, whereas the first half hands it one
    // directly.
    f.decide();
    EXPECT_EQ(f.node->state.height, height_before);
    EXPECT_TRUE(f.wire.hellos.empty());
    bool refused = false;
    for (const Logged& l : f.logs)
      refused = refused || (l.level == LogLevel::error && l.line.rfind("block 1 ", 0) == 0 &&
                            l.line.find("is not the trusted checkpoint") != std::string::npos);
    EXPECT_TRUE(refused);
  }
}

// A final block that could not be written must not be built upon: the node
// halts at its height instead of advancing in memory.
TEST(Finalize, AFailedBlockWriteHaltsWithoutAdvancing) {
  NodeFixture f(4, std::nullopt);
  auto fs = std::make_shared<store::FaultFs>(f.dir.path("."));
  f.attach_store(fs);
  // Armed only after the store is open, so the fault strikes while the block is being stored and
  // not during the opening.
  fs->fail_any(1, EIO);
  f.decide();
  ASSERT_TRUE(f.node->halted);
  EXPECT_NE(f.node->halted->find("final block 1 could not be stored"), std::string::npos);
  EXPECT_EQ(f.node->state.height, 0u);
  EXPECT_TRUE(f.wire.hellos.empty());
  bool logged = false;
  for (const Logged& l : f.logs)
    logged = logged || (l.level == LogLevel::error && l.line.rfind("failed to store block 1: ", 0) == 0);
  EXPECT_TRUE(logged);
}

TEST(Finalize, ExtraPrecommitsOfThePreviousHeightMoveToTheLatePool) {
  NodeFixture f(4, std::nullopt);
  f.decide({0, 1, 2, 3});  // our certificate of block 1 has all four
  ASSERT_EQ(f.node->last_commit->sigs.size(), 4u);
  // Block 2 carries only three of them as its last commit; our own
  // certificate keeps the fourth.
  const Commit four = *f.node->last_commit;
  Commit three = four;
  three.sigs.pop_back();
  const Address left_out = four.sigs.back().validator;
  // block_for takes the last commit from the node, so the shortened copy stands in while the block
  // is built and the full one is then put back. Without that restoring step the node would no
  // longer hold the fourth signature, and nothing would be left to move to the late pool.
  f.node->last_commit = three;
  const Block b2 = f.block_for(0);
  f.node->last_commit = four;
  const Hash B2 = b2.header.hash();
  ASSERT_TRUE(f.node->accept_proposal(signed_proposal(f.st(), f.keys[f.leader_index(0)], 0, -1, b2)).ok());
  for (size_t i : {1, 2, 3}) ASSERT_TRUE(*f.node->add_vote(f.vote(i, VoteType::Precommit, 0, B2)));
  f.env.now = std::max(f.env.now, b2.header.timestamp_ms);
  f.node->process_rules();
  ASSERT_EQ(f.node->state.height, 2u);
  ASSERT_EQ(f.node->late_pool.count(1), 1u);
  ASSERT_EQ(f.node->late_pool.at(1).sigs.size(), 1u);
  EXPECT_EQ(f.node->late_pool.at(1).sigs[0].validator, left_out);
}

TEST(Finalize, BufferedMessagesOfTheNextHeightAreReplayed) {
  NodeFixture f(4, std::nullopt);
  const Hash x = testkit::hash_of(3);
  // A prevote for height 2 and one for height 3 while deciding height 1:
  // only height 2 (h + 2 with h = 0) is buffered.
  Vote v2 = signed_vote(f.st(), f.keys[1], VoteType::Prevote, 2, 0, x);
  // The signature covers the chain id and the genesis hash but not the rest of the state, so a
  // vote signed on the state of height 0 still verifies once its own height is being decided.
  Vote v3 = signed_vote(f.st(), f.keys[1], VoteType::Prevote, 3, 0, x);
  f.node->on_msg(7, VoteMsg{v2});
  f.node->on_msg(7, VoteMsg{v3});
  ASSERT_EQ(f.node->future_msgs.size(), 1u);
  f.decide();
  EXPECT_TRUE(f.node->future_msgs.empty());
  // Votes are filed by round and type, then by validator. Finding v2 here shows that it was
  // replayed as an ordinary vote and not just thrown away with the buffer.
  ASSERT_EQ(f.node->votes.count({0, VoteType::Prevote}), 1u);
  EXPECT_EQ(f.node->votes.at({0, VoteType::Prevote}).at(f.keys[1].address()), v2);
  EXPECT_TRUE(f.node->started) << "a new vote of the height starts round 0";
}

}  // namespace
}  // namespace qvl::nodetest
