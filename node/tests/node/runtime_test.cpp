// The node's tasks with their real queues: the message router, the tx
// admission worker on a blocking pool, and the consensus loop fed from the
// timer and event queues.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "admission/checks.h"
#include "admission/verified_tx.h"
#include "fixture.h"
#include "node/adapters.h"
#include "node/runtime.h"

namespace qvl::nodetest {
namespace {

// A transfer from validator `k`'s account, signed with its genesis hash;
// its key is carried while the account has none on chain.
Tx transfer_from(const State& s, const KeyPair& k, uint64_t nonce, uint64_t amount) {
  Tx tx = Tx::make(s.chain_id, k.address(), nonce, types::Transfer{key_of(50).address(), amount},
                   2 * s.content.base_fee + 10, k.alg);
  const types::Account* acc = s.content.accounts.find(k.address());
  return *Tx::sign(std::move(tx), k, s.genesis_hash, !acc || !acc->key);
}

// `s` with the account of `k` at `nonce`: it has sent that many already.
void set_nonce(State& s, const KeyPair& k, uint64_t nonce) {
  types::Account acc = *s.content.accounts.find(k.address());
  acc.nonce = nonce;
  s.content.accounts.insert(k.address(), acc);
}

// Makes a copy of `s` the state the view's readers see.
void publish(SharedView& view, const State& s) {
  view.write([&](View& v) { v.state = std::make_shared<const State>(s.clone()); });
}

std::vector<Event> drain(EventQueue& q) {
  std::vector<Event> out;
  while (std::optional<Event> e = q.try_recv()) out.push_back(std::move(*e));
  return out;
}

// A tx worker over `view` on a one-thread blocking pool, fed one
// transaction at a time: `feed` returns once the worker has judged it, so
// that each is looked up in the caches only after the one before it.
struct TxWorkerRig {
  explicit TxWorkerRig(const SharedView& view) {
    worker = std::thread([this, &view] { run_tx_worker(txs, view, events, pool, clock, stats); });
  }
  ~TxWorkerRig() {
    if (worker.joinable()) stop();
  }
  uint64_t judged() const {
    return stats.known_rejected + stats.duplicates + stats.failed_cheap + stats.failed_signature +
           stats.passed;
  }
  void feed(const Tx& tx, uint64_t peer) {
    const uint64_t before = judged();
    ASSERT_TRUE(txs.send(TxItem{peer, tx}));
    while (judged() == before) std::this_thread::yield();
  }
  // Closes the queue and waits for the worker and its pool.
  void stop() {
    txs.close();
    worker.join();
    pool.join();
  }

  TxQueue txs{kTxQueueCapacity};
  EventQueue events{kEventQueueCapacity};
  TaskStats stats;
  boost::asio::thread_pool pool{1};
  SystemWallClock clock;
  std::thread worker;
};

TEST(Router, AFullTxQueueDropsTheTxAndAVoteStillReachesTheLoop) {
  NodeFixture f(4, std::nullopt);
  p2p::Inbox inbox;
  TxQueue txs(kTxQueueCapacity);
  EventQueue events(kEventQueueCapacity);
  TaskStats stats;
  for (size_t i = 0; i < kTxQueueCapacity; ++i) ASSERT_TRUE(txs.try_send(TxItem{1, Tx{}}));

  const Vote vote = f.vote(1, VoteType::Prevote, 0, std::nullopt);
  ASSERT_TRUE(
      inbox.try_push(p2p::Inbound{7, p2p::Msg{p2p::Msg::Tx{transfer_from(f.st(), f.keys[0], 0, 1)}}}));
  ASSERT_TRUE(inbox.try_push(p2p::Inbound{8, p2p::Msg{p2p::Msg::Vote{vote}}}));
  inbox.close();
  run_router(inbox, txs, events, stats);

  EXPECT_EQ(stats.dropped_txs.load(), 1u);
  EXPECT_EQ(txs.size(), kTxQueueCapacity);
  EXPECT_TRUE(txs.closed()) << "the router closes the tx queue when it ends";
  std::vector<Event> got = drain(events);
  ASSERT_EQ(got.size(), 1u);
  const auto* pe = std::get_if<PeerEvent>(&got[0]);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->peer, 8u);
  const auto* vm = std::get_if<VoteMsg>(&pe->msg);
  ASSERT_NE(vm, nullptr);
  EXPECT_EQ(vm->vote, vote);
}

TEST(Router, EndsWhenTheEventQueueIsGone) {
  NodeFixture f(4, std::nullopt);
  p2p::Inbox inbox;
  TxQueue txs(4);
  EventQueue events(4);
  TaskStats stats;
  events.close();
  ASSERT_TRUE(inbox.try_push(
      p2p::Inbound{8, p2p::Msg{p2p::Msg::Vote{f.vote(1, VoteType::Prevote, 0, std::nullopt)}}}));
  run_router(inbox, txs, events, stats);  // returns although the inbox is open
  EXPECT_TRUE(txs.closed());
}

// One gossiped transaction of each kind the worker tells apart, in this
// order: a bad signature, the same bytes again, a used nonce twice, and a
// good one.
TEST(TxWorker, ScreensWithTheRejectedCacheCheapChecksThenSignatures) {
  std::vector<KeyPair> keys = {key_of(61), key_of(62)};
  State s = state_of(keys);
  set_nonce(s, keys[1], 5);

  SharedView view;
  publish(view, s);

  Tx bad = transfer_from(s, keys[0], 0, 4242);
  bad.sig[10] ^= 0x01;
  const Tx used = transfer_from(s, keys[1], 2, 4243);
  const Tx good = transfer_from(s, keys[0], 0, 4244);

  TxWorkerRig w(view);
  const TaskStats& stats = w.stats;
  w.feed(bad, 1);
  EXPECT_EQ(stats.failed_signature.load(), 1u);
  EXPECT_TRUE(admission::was_rejected(s, *admission::make_verified(bad, s.genesis_hash)));
  w.feed(bad, 2);
  EXPECT_EQ(stats.known_rejected.load(), 1u);
  EXPECT_EQ(stats.checked.load(), 1u) << "the copy reached the blocking check";
  w.feed(used, 3);
  w.feed(used, 4);
  EXPECT_EQ(stats.failed_cheap.load(), 2u) << "a cheap-check refusal is judged afresh every time";
  EXPECT_EQ(stats.checked.load(), 3u);
  EXPECT_FALSE(admission::was_rejected(s, *admission::make_verified(used, s.genesis_hash)));
  w.feed(good, 5);
  w.feed(good, 6);
  EXPECT_EQ(stats.duplicates.load(), 1u) << "a relayed copy of a passed transaction is dropped unchecked";
  EXPECT_EQ(stats.checked.load(), 4u);
  w.stop();

  EXPECT_EQ(stats.passed.load(), 1u);
  std::vector<Event> got = drain(w.events);
  ASSERT_EQ(got.size(), 1u) << "only the good transaction reaches the loop";
  const auto& screened = std::get<ScreenedTxEvent>(got[0]);
  EXPECT_EQ(screened.peer, 5u);
  EXPECT_EQ(screened.tx->tx, good);
  EXPECT_TRUE(admission::same_keys(*screened.tx, s)) << "stamped, so the pool does not verify it again";
}

// A copy of a passed transaction is dropped before any check only when it
// is that transaction field for field: one that shares sender, nonce and
// signature with it but pays another tip is checked (and refused: the
// signature no longer covers it), and is not counted as a copy.
TEST(TxWorker, OnlyAnExactCopyOfAPassedTransactionSkipsTheChecks) {
  std::vector<KeyPair> keys = {key_of(63)};
  State s = state_of(keys);
  SharedView view;
  publish(view, s);
  const Tx good = transfer_from(s, keys[0], 0, 4245);
  Tx other_tip = good;
  other_tip.tip += 1;

  TxWorkerRig w(view);
  const TaskStats& stats = w.stats;
  w.feed(good, 1);
  w.feed(good, 2);
  EXPECT_EQ(stats.duplicates.load(), 1u);
  EXPECT_EQ(stats.checked.load(), 1u);
  w.feed(other_tip, 3);
  EXPECT_EQ(stats.duplicates.load(), 1u) << "the same sender, nonce and signature is not yet a copy";
  EXPECT_EQ(stats.failed_signature.load(), 1u);
  EXPECT_EQ(stats.checked.load(), 2u);
  w.feed(good, 4);
  EXPECT_EQ(stats.duplicates.load(), 2u);
  w.stop();
  EXPECT_EQ(stats.passed.load(), 1u);
  EXPECT_EQ(drain(w.events).size(), 1u);
}

// The same kinds queued at once, so that the worker takes them as one
// batch: each copy meets its first one's verdict as if it had come after
// it, and the passed ones reach the loop in the order they came.
TEST(TxWorker, ABatchIsJudgedAsIfItCameOneAtATime) {
  std::vector<KeyPair> keys = {key_of(63), key_of(64), key_of(65)};
  State s = state_of(keys);
  set_nonce(s, keys[1], 5);
  SharedView view;
  publish(view, s);

  Tx bad = transfer_from(s, keys[0], 0, 5242);
  bad.sig[10] ^= 0x01;
  const Tx used = transfer_from(s, keys[1], 2, 5243);
  const Tx good = transfer_from(s, keys[0], 0, 5244);
  const Tx other = transfer_from(s, keys[2], 0, 5245);

  TxQueue txs(kTxQueueCapacity);
  EventQueue events(kEventQueueCapacity);
  TaskStats stats;
  uint64_t peer = 1;
  // Each copy with a flag of its own, as the network gives them: the worker
  // raises those of the copies it passes or drops as copies of a passed one.
  std::vector<p2p::PassedFlag> flags;
  for (const Tx* tx : std::vector<const Tx*>{&bad, &good, &bad, &used, &good, &other, &used, &good}) {
    flags.push_back(std::make_shared<std::atomic<bool>>(false));
    ASSERT_TRUE(txs.send(TxItem{peer++, *tx, flags.back()}));
  }
  txs.close();
  boost::asio::thread_pool pool(2);
  SystemWallClock clock;
  run_tx_worker(txs, view, events, pool, clock, stats);
  pool.join();

  EXPECT_EQ(stats.failed_signature.load(), 1u);
  EXPECT_EQ(stats.known_rejected.load(), 1u) << "the second copy of the bad one meets the cache entry";
  EXPECT_EQ(stats.failed_cheap.load(), 2u) << "both copies of the used nonce are judged";
  EXPECT_EQ(stats.duplicates.load(), 2u) << "the later copies of the good one are dropped unchecked";
  EXPECT_EQ(stats.passed.load(), 2u);
  EXPECT_EQ(stats.checked.load(), 5u);
  std::vector<Event> got = drain(events);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<ScreenedTxEvent>(got[0]).peer, 2u);
  EXPECT_EQ(std::get<ScreenedTxEvent>(got[0]).tx->tx, good);
  EXPECT_EQ(std::get<ScreenedTxEvent>(got[1]).peer, 6u);
  EXPECT_EQ(std::get<ScreenedTxEvent>(got[1]).tx->tx, other);
  std::vector<bool> raised;
  for (const p2p::PassedFlag& f : flags) raised.push_back(f->load());
  EXPECT_EQ(raised, (std::vector<bool>{false, true, false, false, true, true, false, true}));
}

// With a timer event and a peer event both queued and the first tick due,
// the loop takes the timer, then the tick, then the peer event; it ends
// once the event queue is closed and drained.
TEST(LoopTask, TakesTimerThenTickThenEventFromTheRealQueues) {
  NodeFixture f(4, 0);
  EventQueue events(kEventQueueCapacity);
  TimerQueue timers(kTimerQueueCapacity);
  Wakeup wake;
  // A peer ahead of us: handling its hello asks it for blocks.
  ASSERT_TRUE(events.send(PeerEvent{7, HelloMsg{f.st().chain_id, f.node->genesis_hex, 5}}));
  // The propose timeout of the height: handling it casts a nil prevote.
  ASSERT_TRUE(timers.send(TimeoutEvent{1, 0, Step::Propose}));
  events.close();
  const auto end = run_consensus_loop(*f.node, timers, events, wake, [&] { return f.env.mono; });
  EXPECT_FALSE(end.has_value());

  // The timeout's prevote, the tick's regossip of it, then the peer's
  // blocks request: a tick before the timeout would have had nothing to
  // re-send, and the event before either would come first.
  std::vector<std::string> kinds;
  for (const Sent& s : f.wire.sent) {
    if (std::holds_alternative<VoteMsg>(s.msg)) kinds.push_back("vote");
    if (std::holds_alternative<GetBlocksMsg>(s.msg)) kinds.push_back("get_blocks");
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"vote", "vote", "get_blocks"}));
  EXPECT_EQ(f.node->view->read().step, Step::Prevote);
}

// A closed timer queue does not stop the loop: ticks and events go on.
TEST(LoopTask, AClosedTimerQueueLeavesTicksAndEvents) {
  NodeFixture f(4, 0);
  EventQueue events(kEventQueueCapacity);
  TimerQueue timers(kTimerQueueCapacity);
  timers.close();
  Wakeup wake;
  ASSERT_TRUE(events.send(PeerEvent{7, HelloMsg{f.st().chain_id, f.node->genesis_hex, 5}}));
  events.close();
  EXPECT_FALSE(run_consensus_loop(*f.node, timers, events, wake, [&] { return f.env.mono; }).has_value());
  EXPECT_EQ(f.wire.of<GetBlocksMsg>().size(), 1u);
}

}  // namespace
}  // namespace qvl::nodetest

namespace qvl::nodetest {
namespace {

// The pool's side of a screening: a transaction the API or the tx worker
// stamped is admitted on that stamp (its signatures are not verified a
// second time), a bare one is verified in full. The broken signature makes
// the difference visible: only the bare copy is refused for it.
TEST(NodePools, AStampedTransactionIsNotVerifiedAgain) {
  std::vector<KeyPair> keys = {key_of(71), key_of(72)};
  const State s = state_of(keys);
  Tx broken = transfer_from(s, keys[0], 0, 4300);
  broken.sig[5] ^= 0x01;
  const uint64_t now = s.last_timestamp_ms;

  NodePools bare;
  Result<Hash> refused = bare.admit(s, broken, now);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("signature"), std::string::npos) << refused.error().message();
  Result<Hash> unstamped = bare.admit(s, admission::make_verified(broken, s.genesis_hash), now);
  EXPECT_FALSE(unstamped.ok()) << "a reference without a stamp is verified in full";

  NodePools screened;
  const admission::TxRef stamped =
      admission::with_stamp(*admission::make_verified(broken, s.genesis_hash), s);
  Result<Hash> admitted = screened.admit(s, stamped, now);
  ASSERT_TRUE(admitted.ok()) << admitted.error().message();
  EXPECT_EQ(*admitted, stamped->hash);
}

}  // namespace
}  // namespace qvl::nodetest

namespace qvl::nodetest {
namespace {

// The peer network as the wire uses it: what was handed over, in order.
// Thread-safe, so that a loop on its own thread may send through it.
class RecordingNet final : public p2p::Net {
 public:
  struct Call {
    std::string kind;                // "broadcast", "batch" or "send"
    std::vector<p2p::Relay> frames;  // the frames of a batch, or the one frame
  };

  void send(PeerId, const p2p::Msg&) override {}
  void send_frame(PeerId, p2p::Frame) override {}
  void broadcast_except(const p2p::Msg&, std::optional<PeerId>) override {}
  void send_body(PeerId peer, const p2p::Msg::Body& body) override {
    record({"send", {{p2p::encode_body(body), peer}}});
  }
  void broadcast_body_except(const p2p::Msg::Body& body, std::optional<PeerId> except) override {
    record({"broadcast", {{p2p::encode_body(body), except}}});
  }
  void broadcast_frames(const std::vector<p2p::Relay>& batch) override { record({"batch", batch}); }
  void disconnect(PeerId) override {}
  std::vector<std::string> peer_addrs() const override { return {}; }
  void set_hello(p2p::Msg) override {}

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits up to `limit` for a call; whether one came.
  bool wait_call(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return !calls_.empty(); });
  }

 private:
  void record(Call c) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(c));
    }
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

bool same_relays(const std::vector<p2p::Relay>& a, const std::vector<p2p::Relay>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const p2p::Relay& x, const p2p::Relay& y) {
    return x.frame == y.frame && x.except == y.except;
  });
}

// Transactions wait for their batch (its age counted from the first) and
// leave together, as the frames broadcast would have written, ahead of
// the next message of any other kind, which is never held.
TEST(GossipBatch, TransactionsWaitAndAnyOtherKindTakesThemAlongAtOnce) {
  const std::vector<KeyPair> keys = {key_of(1)};
  const State s = state_of(keys);
  const TxMsg t1{transfer_from(s, keys[0], 0, 1)}, t2{transfer_from(s, keys[0], 1, 1)};
  const VoteMsg vote{signed_vote(s, keys[0], VoteType::Prevote, 1, 0, std::nullopt)};
  RecordingNet net;
  uint64_t mono = 100;
  NetWire wire(net, [&] { return mono; });
  EXPECT_FALSE(wire.due_ms());

  wire.broadcast(t1, PeerId{2});
  mono = 104;
  wire.broadcast(t2, std::nullopt);
  wire.send(PeerId{5}, t1);  // a direct answer is not gossip: it goes at once
  EXPECT_EQ(wire.due_ms(), 100 + kGossipLingerMs);
  ASSERT_EQ(net.calls().size(), 1u);
  EXPECT_EQ(net.calls()[0].kind, "send");

  wire.broadcast(vote, PeerId{3});
  EXPECT_FALSE(wire.due_ms());
  std::vector<RecordingNet::Call> calls = net.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].kind, "batch");
  EXPECT_TRUE(same_relays(calls[1].frames, {{p2p::encode_body(t1), PeerId{2}}, {p2p::encode_body(t2), {}}}));
  EXPECT_EQ(calls[2].kind, "broadcast");
  EXPECT_TRUE(same_relays(calls[2].frames, {{p2p::encode_body(vote), PeerId{3}}}));

  // flush() hands over what waits, and nothing when nothing does.
  wire.broadcast(t2, PeerId{1});
  EXPECT_EQ(wire.due_ms(), 104 + kGossipLingerMs);
  wire.flush();
  wire.flush();
  calls = net.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_TRUE(same_relays(calls[3].frames, {{p2p::encode_body(t2), PeerId{1}}}));
  EXPECT_FALSE(wire.due_ms());
}

TEST(GossipBatch, AFullBatchGoesAtOnce) {
  const std::vector<KeyPair> keys = {key_of(1)};
  const State s = state_of(keys);
  const TxMsg t{transfer_from(s, keys[0], 0, 1)};
  RecordingNet net;
  NetWire wire(net, [] { return uint64_t{0}; });
  for (size_t i = 0; i + 1 < kGossipBatchFrames; ++i) wire.broadcast(t, std::nullopt);
  EXPECT_TRUE(net.calls().empty());
  wire.broadcast(t, std::nullopt);
  ASSERT_EQ(net.calls().size(), 1u);
  EXPECT_EQ(net.calls()[0].frames.size(), kGossipBatchFrames);
  EXPECT_FALSE(wire.due_ms());
}

// The loop hands a waiting batch over once it is due, while its queues
// stay open and idle: an admitted submission reaches the peers without
// any later input to carry it.
TEST(GossipBatch, TheLoopHandsTheBatchOverOnceDue) {
  NodeFixture f(4, std::nullopt);
  RecordingNet net;
  const auto origin = std::chrono::steady_clock::now();
  auto mono = [origin] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - origin)
            .count());
  };
  NetWire wire(net, mono);
  Node node(state_of(f.keys), std::nullopt, f.env, wire, f.ledger, f.pools, NodeOptions{});
  EventQueue events(kEventQueueCapacity);
  TimerQueue timers(kTimerQueueCapacity);
  Wakeup wake;
  events.on_ready([&] { wake.notify(); });
  std::thread loop([&] { run_consensus_loop(node, timers, events, wake, mono, &wire); });

  const Tx tx = transfer_from(node.state, f.keys[0], 0, 1);
  auto [reply, answer] = Reply::make();
  ASSERT_TRUE(events.send(SubmitEvent{tx, std::move(reply)}));
  EXPECT_TRUE(answer.get().ok());
  EXPECT_TRUE(net.wait_call(std::chrono::seconds(10)));
  events.close();
  loop.join();
  const std::vector<RecordingNet::Call> calls = net.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, "batch");
  EXPECT_TRUE(same_relays(calls[0].frames, {{p2p::encode_body(TxMsg{tx}), std::nullopt}}));
}

}  // namespace
}  // namespace qvl::nodetest
