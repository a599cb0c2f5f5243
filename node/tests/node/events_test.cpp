#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include "fixture.h"
#include "node/loop.h"
#include "store/fault_fs.h"

namespace qvl::nodetest {
namespace {

TEST(HandleTimeout, OnlyCurrentTimeoutsAct) {
  struct Case {
    std::string name;
    uint32_t node_round;
    Step node_step;
    TimeoutEvent ev;
    uint32_t round_after;
    Step step_after;
  };
  const std::vector<Case> cases = {
      {"precommit timeout starts the next round even after precommitting",
       0,
       Step::Precommit,
       {1, 0, Step::Precommit},
       1,
       Step::Propose},
      {"prevote timeout after precommitting is ignored",
       0,
       Step::Precommit,
       {1, 0, Step::Prevote},
       0,
       Step::Precommit},
      {"prevote timeout in prevote precommits nil",
       0,
       Step::Prevote,
       {1, 0, Step::Prevote},
       0,
       Step::Precommit},
      {"propose timeout in propose prevotes nil", 2, Step::Propose, {1, 2, Step::Propose}, 2, Step::Prevote},
      {"propose timeout of an earlier round is ignored",
       2,
       Step::Propose,
       {1, 1, Step::Propose},
       2,
       Step::Propose},
      {"timeout of another height is ignored", 0, Step::Propose, {2, 0, Step::Propose}, 0, Step::Propose},
  };
  for (const Case& c : cases) {
    NodeFixture f(4, 1);
    f.node->start_round(c.node_round);
    f.node->step = c.node_step;
    f.node->handle(c.ev);
    EXPECT_EQ(f.node->round, c.round_after) << c.name;
    EXPECT_EQ(f.node->step, c.step_after) << c.name;
  }
}

TEST(HandleStart, IdleHeightsWaitForWorkOrTheHeartbeat) {
  NodeFixture f(4, std::nullopt);
  const uint64_t last = f.st().last_timestamp_ms;
  f.env.now = last + 1000;
  f.node->handle(StartEvent{1});
  EXPECT_FALSE(f.node->started);
  ASSERT_EQ(f.env.scheduled.size(), 1u);
  EXPECT_EQ(f.env.scheduled[0].second, kIdleRecheckMs);
  // A transaction makes the next re-check start round 0.
  Tx tx = Tx::make(f.st().chain_id, f.keys[1].address(), 0, types::Transfer{f.keys[2].address(), 5}, 1,
                   Alg::MlDsa44);
  ASSERT_TRUE(f.node->admit_tx(tx).ok());
  f.node->handle(StartEvent{1});
  EXPECT_TRUE(f.node->started);
  // With empty pools, the heartbeat starts the height anyway.
  NodeFixture g(4, std::nullopt);
  g.env.now = g.st().last_timestamp_ms + g.st().params.heartbeat_ms;
  g.node->handle(StartEvent{1});
  EXPECT_TRUE(g.node->started);
  // A start for another height, or once started, is ignored.
  g.env.scheduled.clear();
  g.node->handle(StartEvent{1});
  g.node->handle(StartEvent{5});
  EXPECT_TRUE(g.env.scheduled.empty());
}

TEST(HandleSubmit, AnswersOnceAndBroadcastsOnlyWhatWasAdmitted) {
  NodeFixture f(4, std::nullopt);
  Tx ok = Tx::make(f.st().chain_id, f.keys[1].address(), 0, types::Transfer{f.keys[2].address(), 5}, 1,
                   Alg::MlDsa44);
  Tx refused = ok;
  refused.tip = kRefusedTip;
  Tx faulty = ok;
  faulty.tip = kFaultTip;
  struct Case {
    Tx tx;
    bool admitted;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{ok, true, hex::encode(ok.hash(f.st().genesis_hash))},
                                         {refused, false, "transaction refused by the test pool"},
                                         {faulty, false, "transaction check failed (arithmetic overflow)"}}) {
    f.wire.sent.clear();
    auto [reply, answer] = Reply::make();
    f.node->handle(SubmitEvent{c.tx, std::move(reply)});
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    Answer a = answer.get();
    EXPECT_EQ(a.ok(), c.admitted);
    EXPECT_EQ(a.ok() ? *a : a.error().message(), c.text);
    EXPECT_EQ(f.wire.of<TxMsg>().size(), c.admitted ? 1u : 0u);
  }
  // A halted node answers nothing: the channel closes.
  f.node->halted = "stop";
  auto [reply, answer] = Reply::make();
  f.node->handle(SubmitEvent{ok, std::move(reply)});
  EXPECT_THROW(static_cast<void>(answer.get()), std::future_error);
}

// A channel's wake-up runs once, after its answer (or its broken promise)
// is in the future, however the sending end ends.
TEST(Reply, WakesItsReceiverOnceWhenAnsweredOrDropped) {
  struct Case {
    std::string name;
    std::function<void(Reply&)> end;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"answered", [](Reply& r) { r.answer(Answer(std::string("id"))); }, true},
      {"answered twice",
       [](Reply& r) {
         r.answer(Answer(std::string("id")));
         r.answer(Answer(std::string("again")));
       },
       true},
      {"dropped unanswered", [](Reply& r) { Reply gone = std::move(r); }, false},
      {"replaced by another channel", [](Reply& r) { r = Reply::make().first; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int wakes = 0;
    bool ready_at_wake = false;
    std::future<Answer>* seen = nullptr;
    auto [reply, answer] = Reply::make([&] {
      ++wakes;
      ready_at_wake = seen->wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    seen = &answer;
    c.end(reply);
    reply = Reply();  // a moved-from or answered end wakes no one again
    EXPECT_EQ(wakes, 1);
    EXPECT_TRUE(ready_at_wake);
    if (c.answered) {
      EXPECT_EQ(*answer.get(), "id");
    } else {
      EXPECT_THROW(static_cast<void>(answer.get()), std::future_error);
    }
  }
}

// Timer events come before the tick, and the tick before peer events.
TEST(ConsensusLoop, FixedPriority) {
  NodeFixture f(4, std::nullopt);
  ConsensusLoop loop(*f.node, 0);
  loop.post_event(PeerEvent{1, HelloMsg{f.st().chain_id, f.node->genesis_hex, 0}});
  loop.post_timer(TimeoutEvent{9, 0, Step::Propose});
  std::vector<ConsensusLoop::Input> order;
  for (ConsensusLoop::Input in; (in = loop.run_one(0)) != ConsensusLoop::Input::none;) order.push_back(in);
  EXPECT_EQ(order, (std::vector<ConsensusLoop::Input>{ConsensusLoop::Input::timer, ConsensusLoop::Input::tick,
                                                      ConsensusLoop::Input::event}));
  // Ticks missed while busy come one per missed second.
  order.clear();
  for (ConsensusLoop::Input in; (in = loop.run_one(3500)) != ConsensusLoop::Input::none;) order.push_back(in);
  EXPECT_EQ(order.size(), 3u);
  // Throttle entries 59 s old survive a tick; at 60 s they go.
  f.node->sync_asked[1] = 10'000;
  f.node->sync_asked[2] = 10'001;
  ConsensusLoop l2(*f.node, 70'000);
  (void)l2.run_one(70'000);
  EXPECT_EQ(f.node->sync_asked.count(1), 0u);
  EXPECT_EQ(f.node->sync_asked.count(2), 1u);
}

TEST(ConsensusLoop, AHaltEndsTheLoopAfterPublishing) {
  NodeFixture f(4, std::nullopt);
  ConsensusLoop loop(*f.node, 5000);
  Block b = f.block_for(0);
  b.header.proof = kFaultProof;
  ASSERT_TRUE(f.node->accept_proposal(signed_proposal(f.st(), f.keys[f.leader_index(0)], 0, -1, b)).ok());
  for (size_t i : {1, 2}) ASSERT_TRUE(*f.node->add_vote(f.vote(i, VoteType::Precommit, 0, b.header.hash())));
  // The block was judged invalid by the proposal check (the fault), so the
  // commit rule skips it: only a fault during finalisation halts. Force it.
  f.node->validity.clear();
  f.node->validity[body_key(b)] = true;
  loop.post_event(PeerEvent{1, VoteMsg{f.vote(3, VoteType::Precommit, 0, b.header.hash())}});
  (void)loop.run_one(5000);  // the tick
  EXPECT_EQ(loop.run_one(5000), ConsensusLoop::Input::event);
  ASSERT_TRUE(loop.halt_reason());
  EXPECT_NE(loop.halt_reason()->find("panicked when applied on this node"), std::string::npos);
  loop.post_event(PeerEvent{1, HelloMsg{}});
  EXPECT_EQ(loop.run_one(5000), ConsensusLoop::Input::none) << "no event is handled after a halt";
}

// The guard refuses, after a restart, every signature at or below the
// point it reached before; the restored vote and lock come back.
TEST(Guard, RestartRestoresAndRefuses) {
  NodeFixture f(4, 0);
  f.node->start_round(0);
  if (f.node->proposals.count(0) == 0) {
    ASSERT_TRUE(f.node->accept_proposal(f.proposal_for(0)).ok());
  }
  const Hash H = f.node->proposals.at(0).block.header.hash();
  for (size_t i = 1; i < 4; ++i) ASSERT_TRUE(*f.node->add_vote(f.vote(i, VoteType::Prevote, 0, H)));
  f.node->process_rules();
  ASSERT_EQ(f.node->step, Step::Precommit);

  // A new node on the same guard files, same height.
  NodeOptions o;
  o.key = f.keys[0];
  o.guard = *store::SignGuard::open(f.dir.path("."));
  std::vector<Logged> logs;
  o.log = [&](LogLevel l, const std::string& line) { logs.push_back({l, line}); };
  TestWire wire;
  Node again(state_of(f.keys), std::nullopt, f.env, wire, f.ledger, f.pools, std::move(o));
  again.restore_last_vote();
  ASSERT_TRUE(again.locked);
  EXPECT_EQ(again.locked->second.header.hash(), H);
  ASSERT_EQ(again.own_votes.size(), 1u);
  EXPECT_EQ(again.own_votes[0].vtype, VoteType::Precommit);
  EXPECT_EQ(again.votes.at({0, VoteType::Precommit}).size(), 1u);
  auto has = [&](const std::string& s, LogLevel level = LogLevel::info) {
    for (const Logged& l : logs)
      if (l.line == s) return l.level == level;
    return false;
  };
  EXPECT_TRUE(has("restoring the lock for height 1 from before restart"));
  EXPECT_TRUE(has("restoring our Precommit for 1/0 from before restart"));
  // Round 0 again: neither the precommit signed before nor the prevote
  // below it is signed, and the refusals say so in words, at INFO: the
  // guard doing its work after a restart is no error.
  again.start_round(0);
  again.cast(VoteType::Precommit, H);
  again.cast(VoteType::Prevote, std::nullopt);
  EXPECT_TRUE(
      has("already signed the precommit of height 1 round 0 before the restart; not signing it again"));
  EXPECT_TRUE(
      has("already signed the precommit of height 1 round 0 before the restart; not signing the earlier "
          "prevote of height 1 round 0"));
  EXPECT_TRUE(wire.of<VoteMsg>().empty());
  // Once this run has signed, a refusal is of its own doing: a warning.
  again.round = 1;
  again.cast(VoteType::Prevote, std::nullopt);
  ASSERT_EQ(wire.of<VoteMsg>().size(), 1u);
  again.cast(VoteType::Prevote, std::nullopt);
  EXPECT_TRUE(has("already signed the prevote of height 1 round 1; not signing it again", LogLevel::warn));
}

// A guard file that cannot be written withholds the vote, and the error
// says which file, why, and what was withheld.
TEST(Guard, AFailedWriteNamesTheFileAndWithholdsTheVote) {
  struct Case {
    uint64_t write;  // the failing write: 1 records the point, 2 the vote
    std::string line;
  };
  const std::string guard_file = "cannot write the double-sign guard ";
  const std::vector<Case> cases = {
      {1, "{}: " + files::os_error(ENOSPC) + "; the vote for 1/0 is withheld"},
      {2, "cannot persist vote, not sending it: {}: " + files::os_error(ENOSPC)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write);
    NodeFixture f(4, 0);
    auto fs = std::make_shared<store::FaultFs>(f.dir.path("."));
    f.node->guard = *store::SignGuard::open(f.dir.path("."), fs);
    fs->fail(store::Op::write, c.write, ENOSPC);
    f.node->cast(VoteType::Prevote, std::nullopt);
    const std::string path = f.node->guard->path;
    EXPECT_TRUE(f.logged(fmt::format(fmt::runtime(c.line), guard_file + path))) << f.logs.back().line;
    EXPECT_TRUE(f.wire.of<VoteMsg>().empty());
    EXPECT_TRUE(f.node->own_votes.empty());
  }
}

TEST(LatePrecommits, PoolAndRelay) {
  NodeFixture f(4, std::nullopt);
  const Block b1 = f.decide({1, 2, 3});
  const Hash B1 = b1.header.hash();
  const uint32_t r = f.node->last_commit->round;
  auto late = [&](size_t k, uint32_t round, std::optional<Hash> v) {
    return signed_vote(f.st(), f.keys[k], VoteType::Precommit, 1, round, v);
  };
  f.wire.sent.clear();
  // Already in the certificate; another round; nil: dropped, not relayed.
  f.node->on_msg(5, VoteMsg{late(1, r, B1)});
  f.node->on_msg(5, VoteMsg{late(0, r + 1, B1)});
  f.node->on_msg(5, VoteMsg{late(0, r, std::nullopt)});
  EXPECT_TRUE(f.wire.sent.empty());
  EXPECT_EQ(f.node->last_commit->sigs.size(), 3u);
  // Validator 0's precommit joins the certificate, sorted, relayed to all
  // but the sender.
  f.node->on_msg(5, VoteMsg{late(0, r, B1)});
  ASSERT_EQ(f.node->last_commit->sigs.size(), 4u);
  for (size_t i = 1; i < 4; ++i)
    EXPECT_TRUE(f.node->last_commit->sigs[i - 1].validator.bytes <
                f.node->last_commit->sigs[i].validator.bytes);
  ASSERT_EQ(f.wire.sent.size(), 1u);
  EXPECT_EQ(f.wire.sent[0].except, std::optional<PeerId>(5));
}

TEST(FutureBuffer, CapsAndChecks) {
  NodeFixture f(4, std::nullopt);
  const State& s = f.st();
  const Hash x = testkit::hash_of(4);
  auto v = [&](size_t k, uint64_t h, uint32_t r, VoteType t = VoteType::Prevote) {
    return VoteMsg{signed_vote(s, f.keys[k], t, h, r, x)};
  };
  f.node->on_msg(3, v(1, 3, 0));  // height h + 3: dropped, nothing asked
  EXPECT_TRUE(f.node->future_msgs.empty());
  EXPECT_TRUE(f.wire.of<GetBlocksMsg>().empty());
  f.node->on_msg(3, v(1, 2, 0));
  ASSERT_EQ(f.node->future_msgs.size(), 1u);
  ASSERT_EQ(f.wire.of<GetBlocksMsg>().size(), 1u);
  EXPECT_EQ(f.wire.of<GetBlocksMsg>()[0].from, 1u);
  // Rounds 2 and 3 taken, 4 dropped, 0 again fine; a second copy dropped.
  f.node->on_msg(3, v(1, 2, 2));
  f.node->on_msg(3, v(1, 2, 3));
  f.node->on_msg(3, v(1, 2, 4));
  f.node->on_msg(3, v(1, 2, 0, VoteType::Precommit));
  f.node->on_msg(3, v(1, 2, 0, VoteType::Precommit));
  EXPECT_EQ(f.node->future_msgs.size(), 4u);
  // A bad signature is dropped.
  VoteMsg bad = v(2, 2, 0);
  bad.vote.sig[0] ^= 1;
  f.node->on_msg(3, bad);
  EXPECT_EQ(f.node->future_msgs.size(), 4u);
  // Proposals: rounds 0 and 1 kept, round 2 and a second round 0 dropped.
  State next = s.clone();
  next.height = 1;
  auto prop = [&](uint32_t r) {
    const Address lead = next.content.schedule[(2 + r) % next.content.schedule.size()];
    size_t k = 0;
    while (f.keys[k].address() != lead) ++k;
    Block b = *f.ledger.build_block(next, lead, next.last_timestamp_ms + 1, {}, std::nullopt, {}, {});
    return ProposalMsg{signed_proposal(s, f.keys[k], r, -1, b)};
  };
  f.node->on_msg(3, prop(2));
  f.node->on_msg(3, prop(0));
  f.node->on_msg(3, prop(0));
  f.node->on_msg(3, prop(1));
  EXPECT_EQ(f.node->future_msgs.size(), 6u);
  // The buffer holds at most 2,000; past that the sender is still asked.
  f.node->future_msgs.resize(kMaxFutureMsgs, f.node->future_msgs.front());
  f.wire.sent.clear();
  f.env.mono += 5000;
  f.node->on_msg(3, v(3, 2, 0));
  EXPECT_EQ(f.node->future_msgs.size(), kMaxFutureMsgs);
  EXPECT_EQ(f.wire.of<GetBlocksMsg>().size(), 1u);
}

TEST(ProposalRequests, ServedOncePerPeerAndRoundOnlyForHeldRounds) {
  NodeFixture f(4, std::nullopt);
  ASSERT_TRUE(f.node->accept_proposal(f.proposal_for(0)).ok());
  f.node->on_msg(1, GetProposalMsg{1, 0});
  f.node->on_msg(1, GetProposalMsg{1, 0});
  EXPECT_EQ(f.wire.of<ProposalMsg>().size(), 1u);
  // Made-up rounds are neither answered nor remembered: they cannot fill
  // the table and turn serving off for everyone.
  for (uint32_t r = 1; r < 20'000; ++r) f.node->on_msg(2, GetProposalMsg{1, r});
  EXPECT_EQ(f.node->proposal_served.size(), 1u);
  f.node->on_msg(3, GetProposalMsg{1, 0});
  EXPECT_EQ(f.wire.of<ProposalMsg>().size(), 2u);
  // have_proposal: round + 1 is asked for once a second, further rounds
  // are not.
  f.node->on_msg(4, HaveProposalMsg{1, 1, {}});
  f.node->on_msg(4, HaveProposalMsg{1, 1, {}});
  f.node->on_msg(4, HaveProposalMsg{1, 2, {}});
  EXPECT_EQ(f.wire.of<GetProposalMsg>().size(), 1u);
  f.env.mono += 1000;
  f.node->on_msg(4, HaveProposalMsg{1, 1, {}});
  EXPECT_EQ(f.wire.of<GetProposalMsg>().size(), 2u);
}

TEST(PeerMessages, BadSignaturesDisconnectOtherRefusalsDoNot) {
  NodeFixture f(4, std::nullopt);
  Vote forged = f.vote(1, VoteType::Prevote, 0, std::nullopt);
  forged.sig[3] ^= 1;
  f.node->on_msg(8, VoteMsg{forged});
  Proposal p = f.proposal_for(0);
  p.sig[3] ^= 1;
  f.node->on_msg(9, ProposalMsg{p});
  f.node->on_msg(10, VoteMsg{signed_vote(f.st(), key_of(77), VoteType::Prevote, 1, 0, std::nullopt)});
  EXPECT_EQ(f.wire.disconnected, (std::vector<PeerId>{8, 9}));
  // An accepted proposal is relayed to the others and starts round 0.
  f.node->on_msg(11, ProposalMsg{f.proposal_for(0)});
  EXPECT_TRUE(f.node->started);
  ASSERT_FALSE(f.wire.of<ProposalMsg>().empty());
  EXPECT_EQ(f.wire.sent.front().except, std::optional<PeerId>(11));
  // Only the peer that brought something new is credited (inbound slots
  // are kept for such peers): the forgers and the outsider are not, nor is
  // a peer repeating a vote already held.
  EXPECT_EQ(f.wire.credited, std::vector<PeerId>{11});
  f.node->on_msg(12, VoteMsg{f.vote(1, VoteType::Prevote, 0, std::nullopt)});
  f.node->on_msg(13, VoteMsg{f.vote(1, VoteType::Prevote, 0, std::nullopt)});
  EXPECT_EQ(f.wire.credited, (std::vector<PeerId>{11, 12}));
}

}  // namespace
}  // namespace qvl::nodetest
