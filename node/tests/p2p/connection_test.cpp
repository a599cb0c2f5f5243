// Connections against a scripted peer over real loopback sockets: how a
// connection ends, with its texts and points, and what keeps it open.
#include <gtest/gtest.h>

#include <functional>

#include "harness.h"
#include "p2p/frame_reader.h"
#include "support/fixtures.h"

namespace qvl::p2p::test {
namespace {

// A node with short timeouts listens on loopback, and scripted peers connect to it, each from an
// address the test picks, and send well-formed or broken frames. Results are read in three places:
// messages the node passes on come from node.next(), the reason for a close from the captured log,
// and the points charged from the admission score of the peer's address. Since next() hands
// messages out in arrival order, a test takes the peer's hello out before it looks for what
// follows. Socket and log work runs on another thread, so outcomes are waited for with a deadline
// instead of being checked at once.
NetConfig quick() {
  NetConfig cfg;
  cfg.hello_timeout = 300ms;
  cfg.idle_timeout = 1000ms;
  return cfg;
}

// Members are destroyed in reverse order: the node goes before the thread that runs it, and the
// log capture goes last. TearDown stops the network while that thread is still running. Each test
// gets a fresh node, so scores and bans do not carry over between tests that use the same address.
struct ConnectionTest : ::testing::Test {
  LogCapture logs;
  IoThread io;
  Node node{io.ex(), quick()};
  void SetUp() override { ASSERT_TRUE(node.listen().ok()); }
  void TearDown() override { node.net->stop(); }
  // A scripted peer from `from`, which has read our hello.
  std::unique_ptr<ScriptedPeer> peer_from(const std::string& from) {
    // Reading our hello here proves the connection was admitted and leaves the stream at whatever
    // the node sends next. The checks are EXPECT because ASSERT can't be used in a function that
    // returns a value.
    auto p = std::make_unique<ScriptedPeer>();
    EXPECT_TRUE(p->connect(node.port(), "127.0.0.1", from));
    auto first = p->read_frame();
    EXPECT_TRUE(first && first->starts_with(R"({"msg":"hello")")) << first.value_or("<nothing>");
    return p;
  }
};

TEST_F(ConnectionTest, HowAnInboundConnectionEnds) {
  const std::string ours = encode(test_hello()).json().data();
  auto hello = [](ScriptedPeer& p) { p.send(test_hello()); };
  struct Case {
    const char* name;
    std::function<void(ScriptedPeer&)> script;
    std::string text;  // the start of the logged reason
    uint32_t points;
  };
  // Only the genesis hash differs, so the refusal still names test-chain, the same chain id as
  // ours.
  Msg::Hello other_genesis = test_hello();
  other_genesis.genesis_hash = std::string(64, 'c');
  const Case cases[] = {
      {"silent peer", [](ScriptedPeer&) {}, "no hello", 0},
      {"hello too large", [](ScriptedPeer& p) { p.send_raw(be32(4097)); },
       "message too large (4097 bytes, limit 4096)", 0},
      {"garbage hello", [](ScriptedPeer& p) { p.send_json("{"); }, "bad hello: ", 50},
      {"not a hello first", [](ScriptedPeer& p) { p.send(Msg::GetBlocks{1}); },
       "the first message must be a hello (+40 points)", 40},
      {"another chain", [](ScriptedPeer& p) { p.send(test_hello(1, "other")); },
       "peer is on another chain (other) (+10 points)", 10},
      {"another genesis", [&](ScriptedPeer& p) { p.send(other_genesis); },
       "peer is on another chain (test-chain) (+10 points)", 10},
      {"peer hangs up",
       [&](ScriptedPeer& p) {
         hello(p);
         p.close();
       },
       "unexpected end of stream", 0},
      {"empty frame",
       [&](ScriptedPeer& p) {
         hello(p);
         p.send_json("");
       },
       "bad message: ", 50},
      {"undecodable frame",
       [&](ScriptedPeer& p) {
         hello(p);
         p.send_json(R"({"msg":"nope"})");
       },
       "bad message: ", 50},
      {"vote over its limit",
       [&](ScriptedPeer& p) {
         hello(p);
         // Only the length and the start of the body are sent. The close therefore shows that the
         // kind is read from the first bytes and its limit applied without waiting for 70000
         // bytes.
         p.send_raw(be32(70000) + R"({"msg":"vote")");
       },
       "vote message too large (70000 bytes, limit 65536) (+60 points)", 60},
      {"frame over the read cap",
       [&](ScriptedPeer& p) {
         hello(p);
         // One byte above 8 MiB (8388608). No body follows, so the length alone must be enough for
         // the refusal.
         p.send_raw(be32(8388609));
       },
       "message too large (8388609 bytes) (+60 points)", 60},
      {"only unchanged hellos",
       [&](ScriptedPeer& p) {
         hello(p);
         // 15 hellos 100 ms apart span 1.5 s, past the 1 s idle limit. They repeat the same
         // height, so they do not count as useful and the connection still ends.
         for (int i = 0; i < 15; ++i) {
           std::this_thread::sleep_for(100ms);
           hello(p);
         }
       },
       "no useful message for 1 s", 0},
  };
  int n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = fmt::format("127.0.0.{}", ++n);
    auto p = peer_from(from);
    // Taken before the script runs, because a script may close the socket and the port is needed
    // for the log line.
    const uint16_t port = p->local_port();
    c.script(*p);
    // The text is matched as a part of the logged line, so a case such as "bad message: " leaves
    // the decoder's own wording open.
    const std::string line = fmt::format("inbound peer {}:{} closed: {}", from, port, c.text);
    EXPECT_TRUE(logs.wait_for(line)) << line << "\n"
                                     << [&] {
                                          std::string all;
                                          for (const auto& [lvl, t] : logs.lines()) all += t + "\n";
                                          return all;
                                        }();
    // The peer that hung up has closed its own socket and has no end of stream to wait for.
    if (p->socket().is_open()) {
      EXPECT_TRUE(p->closed_within(3000ms));
    }
    auto score = node.net->admission().score(asio::ip::make_address(from));
    // The tolerance covers decay between the charge and this read: at a half-life of 600 s, 60
    // points lose about 0.007 in 100 ms. An address without an entry counts as 0.
    EXPECT_NEAR(score ? score->points : 0.0, c.points, 0.01);
    EXPECT_EQ(logs.level_of(line), spdlog::level::debug);
  }
  // The peer can see its socket close before the node has dropped the connection from its table,
  // so the count is polled.
  EXPECT_TRUE(eventually([&] { return node.net->connection_count() == 0; }, 5s, 2ms));
  EXPECT_EQ(node.net->peer_count(), 0u);
}

TEST_F(ConnectionTest, GreaterHellosAndOtherMessagesKeepItOpen) {
  auto p = peer_from("127.0.0.2");
  // The height rises each time, which is what makes these hellos useful, unlike the repeated ones
  // in the test above.
  for (uint64_t h = 1; h <= 8; ++h) {
    p->send(test_hello(h));
    std::this_thread::sleep_for(200ms);  // 1.6 s in all, past the 1 s idle limit
  }
  EXPECT_EQ(node.net->peer_count(), 1u);
  // Every hello, the later ones included, reaches the node.
  for (uint64_t h = 1; h <= 8; ++h) {
    auto m = node.next();
    ASSERT_TRUE(m && m->msg.is<Msg::Hello>());
    EXPECT_EQ(m->msg.get_if<Msg::Hello>()->height, h);
  }
  EXPECT_EQ(logs.count("closed"), 0u);
}

// Frames that arrive in one read reach the inbox together, in order; those
// before a refused frame of the same read still arrive, and the refusal is
// charged as before.
TEST_F(ConnectionTest, AReadsFramesArriveTogetherAndBeforeARefusal) {
  auto p = peer_from("127.0.0.4");
  p->send(test_hello());
  ASSERT_TRUE(node.next());
  std::string burst;
  // The 100 frames are joined and sent in one write, so that many of them can arrive in a single
  // read.
  for (uint64_t i = 1; i <= 100; ++i) burst += frame_bytes(encode(Msg::GetBlocks{i}).json());
  p->send_raw(burst);
  for (uint64_t i = 1; i <= 100; ++i) {
    auto m = node.next();
    ASSERT_TRUE(m && m->msg.is<Msg::GetBlocks>()) << i;
    EXPECT_EQ(m->msg.get_if<Msg::GetBlocks>()->from, i);
  }
  // The last frame of a read is not held for the next one.
  p->send(Msg::GetBlocks{101});
  // Nothing is sent after frame 101, so if it waited for another read to push it out, this call
  // would time out.
  auto last = node.next(2000ms);
  ASSERT_TRUE(last && last->msg.is<Msg::GetBlocks>());
  EXPECT_EQ(last->msg.get_if<Msg::GetBlocks>()->from, 101u);

  // The good frame and the refused one share a write. Message 102 must come out although the
  // connection is closed right behind it.
  p->send_raw(frame_bytes(encode(Msg::GetBlocks{102}).json()) + frame_bytes(R"({"msg":"nope"})"));
  auto before = node.next();
  ASSERT_TRUE(before && before->msg.is<Msg::GetBlocks>());
  EXPECT_EQ(before->msg.get_if<Msg::GetBlocks>()->from, 102u);
  EXPECT_TRUE(logs.wait_for(fmt::format("inbound peer 127.0.0.4:{} closed: bad message: ", p->local_port())));
  auto score = node.net->admission().score(asio::ip::make_address("127.0.0.4"));
  EXPECT_NEAR(score ? score->points : 0.0, 50, 0.01);
}

// The same transaction's bytes from two peers: both copies reach the node
// with one flag; once it is raised (the worker passed the transaction), a
// further copy from either is dropped as it is read, and the connection
// goes on.
TEST_F(ConnectionTest, ACopyOfAPassedTransactionIsDroppedAsItIsRead) {
  auto a = peer_from("127.0.0.5");
  auto b = peer_from("127.0.0.6");
  for (auto* p : {a.get(), b.get()}) {
    p->send(test_hello());
    ASSERT_TRUE(node.next());
  }
  types::Tx tx = types::Tx::make("test-chain", testkit::addr(0x01, 0x11), 3,
                                 types::Transfer{testkit::addr(0x01, 0x22), 5}, 2, Alg(Alg::MlDsa44));
  // Filler bytes of the ML-DSA-44 signature length. The message reaches the node all the same, so
  // decoding does not verify the signature.
  tx.sig.assign(2420, 9);
  const Msg m = Msg::Tx{tx};
  a->send(m);
  // Waiting for a's copy before b sends fixes which message is first and which is second.
  auto first = node.next();
  b->send(m);
  auto second = node.next();
  ASSERT_TRUE(first && second && first->passed);
  EXPECT_EQ(second->passed, first->passed);
  EXPECT_EQ(std::get<Msg::Tx>(second->msg.body).tx, tx);

  // The test plays the worker's part here. Both messages share this flag, so raising it through
  // the first also covers copies from b.
  first->passed->store(true);
  b->send(m);
  a->send(m);
  // A marker behind b's copy on the same connection: if it comes out first, that copy gave no
  // message. The copy from a travels on its own connection, so the empty 300 ms wait below covers
  // that one.
  b->send(Msg::GetBlocks{7});
  auto next = node.next();
  ASSERT_TRUE(next && next->msg.is<Msg::GetBlocks>());
  EXPECT_FALSE(node.next(300ms));
  EXPECT_EQ(node.net->decode_memo().dropped(), 2u);
  EXPECT_EQ(node.net->peer_count(), 2u);
}

TEST_F(ConnectionTest, DisconnectKicksOnceAndLogsOnce) {
  auto p = peer_from("127.0.0.3");
  p->send(test_hello());
  auto first = node.next();
  ASSERT_TRUE(first);
  node.net->disconnect(first->from);
  node.net->disconnect(first->from);  // gone already: nothing
  node.net->disconnect(999);
  EXPECT_TRUE(p->closed_within(3000ms));
  // Waiting for the close line first means the counts below are taken after the connection has
  // ended, when a second kick would already have been logged.
  EXPECT_TRUE(logs.wait_for("closed: disconnected"));
  EXPECT_EQ(logs.count("disconnecting peer 127.0.0.3:"), 1u);
  EXPECT_EQ(logs.level_of("disconnecting peer"), spdlog::level::warn);
  EXPECT_EQ(logs.count("it sent an invalid signature"), 1u);
}

TEST_F(ConnectionTest, ALargeSnapshotOnlyWhenAskedFor) {
  // A snapshot frame above 8 MiB: its JSON padded with white space.
  store::Snapshot snap;
  snap.header.proposer.bytes[0] = 0x01;
  snap.header.height = 77;
  std::string json(encode(Msg::Snapshot{snap}).json());
  // The spaces go in before the closing brace, where JSON allows them, so the snapshot decodes
  // unchanged while the frame grows to more than 9 MiB (9437184 bytes of padding).
  json.insert(json.size() - 1, std::string(9 * 1024 * 1024, ' '));

  auto asked = peer_from("127.0.0.4");
  asked->send(test_hello());
  auto h = node.next();
  ASSERT_TRUE(h);
  // Sending this request is what lets one larger snapshot through from this peer. Reading it on
  // the peer's side below ensures it went out before the answer is sent.
  node.net->send(h->from, Msg::GetSnapshot{77});
  auto req = asked->read_frame();
  ASSERT_TRUE(req);
  EXPECT_EQ(*req, R"({"msg":"get_snapshot","height":77})");
  asked->send_json(json);
  auto got = node.next();
  ASSERT_TRUE(got) << [&] {
    std::string all;
    for (const auto& [lvl, t] : logs.lines()) all += t + "\n";
    return all;
  }();
  ASSERT_TRUE(got->msg.is<Msg::Snapshot>());
  EXPECT_EQ(got->msg.get_if<Msg::Snapshot>()->snapshot->header.height, 77u);
  // The flag is cleared by the answer: a second one is refused.
  std::thread w([&] { asked->send_json(json); });
  EXPECT_TRUE(logs.wait_for(fmt::format("closed: message too large ({} bytes) (+60 points)", json.size())));
  asked->shutdown();
  w.join();

  auto unasked = peer_from("127.0.0.5");
  unasked->send(test_hello());
  std::thread w2([&] { unasked->send_json(json); });
  // The address and port are part of the match because the first peer has already logged a line
  // with the same ending.
  EXPECT_TRUE(
      logs.wait_for("127.0.0.5:" + std::to_string(unasked->local_port()) + " closed: message too large"));
  unasked->shutdown();
  w2.join();
}

TEST(Eviction, AnIdleInboundPeerMakesRoomForANewcomer) {
  LogCapture logs;
  IoThread io;
  NetConfig cfg;
  // With a single slot and no minimum idle time, the first peer fills the node and can be evicted
  // at once, without the ten seconds of bringing nothing new.
  cfg.admission.untrusted_total = 1;
  cfg.admission.evict_min_idle = 0ms;
  // Nobody protected: the one connection may go.
  cfg.admission.protect_subnets = 0;
  cfg.admission.protect_giving = 0;
  Node node(io.ex(), cfg);
  ASSERT_TRUE(node.listen().ok());
  ScriptedPeer first, second;
  ASSERT_TRUE(first.connect(node.port(), "127.0.0.1", "127.0.0.6"));
  // Our hello shows that the first peer holds the slot before the second connects. Without this
  // wait the two could be admitted in the other order.
  ASSERT_TRUE(first.read_frame());
  ASSERT_TRUE(second.connect(node.port(), "127.0.0.1", "127.0.0.7"));
  ASSERT_TRUE(second.read_frame());  // admitted: it gets our hello
  EXPECT_TRUE(first.closed_within(3000ms));
  EXPECT_TRUE(logs.wait_for("inbound slots full: evicting 127.0.0.6"));
  EXPECT_TRUE(logs.wait_for(fmt::format("inbound peer 127.0.0.6:{} closed: evicted", first.local_port())));
  // There is no fixture to do this here, so the test stops the network itself while the io thread
  // still runs.
  node.net->stop();
}

}  // namespace
}  // namespace qvl::p2p::test
