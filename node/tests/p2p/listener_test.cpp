// The listener and the diallers: binding, bans, accept errors, redialling
// and trusted peers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <map>

#include "harness.h"

namespace qvl::p2p::test {
namespace {

TEST(Listener, ABindFailureIsReturnedWithTheAddress) {
  IoThread io;
  Node a(io.ex()), b(io.ex());
  ASSERT_TRUE(a.listen().ok());
  const std::string taken = "127.0.0.1:" + std::to_string(a.port());
  Status s = b.listen(taken);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "cannot listen on " + taken + ": Address already in use");
  Status bad = b.listen("no-port");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "cannot listen on no-port: address no-port has no port");
  a.net->stop();
  b.net->stop();
}

TEST(Listener, ABannedPeerGetsNoByte) {
  LogCapture logs;
  IoThread io;
  Node node(io.ex());
  ASSERT_TRUE(node.listen().ok());
  node.net->admission().penalize(asio::ip::make_address("127.0.0.9"), 100);
  ScriptedPeer p;
  ASSERT_TRUE(p.connect(node.port(), "127.0.0.1", "127.0.0.9"));
  const uint16_t port = p.local_port();
  EXPECT_EQ(p.bytes_until_close(3000ms), std::optional<size_t>(0));
  EXPECT_TRUE(
      logs.wait_for(fmt::format("refusing inbound peer 127.0.0.9:{}: banned for misbehaviour", port)));
  // Another address is served.
  ScriptedPeer q;
  ASSERT_TRUE(q.connect(node.port(), "127.0.0.1", "127.0.0.10"));
  EXPECT_TRUE(q.read_frame());
  node.net->stop();
}

TEST(Listener, AcceptErrorsAreLoggedAndAcceptingResumes) {
  LogCapture logs;
  IoThread io;
  NetConfig cfg;
  cfg.accept_pause = 50ms;
  Node node(io.ex(), cfg);
  ASSERT_TRUE(node.listen().ok());

  // With no descriptor left, accept fails (EMFILE) until one is free again.
  ScriptedPeer p;
  boost::system::error_code ec;
  p.socket().open(tcp::v4(), ec);
  ASSERT_FALSE(ec);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  int highest = 0;
  for (int fd = 0; fd < 65536; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) highest = fd;
  }
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;  // the free numbers below the limit
  for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  p.socket().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), node.port()), ec);
  bool logged = logs.wait_for("accept error: ");
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_FALSE(ec);
  EXPECT_TRUE(logged);
  EXPECT_EQ(logs.level_of("accept error: "), spdlog::level::err);
  // The waiting connection is accepted after the pause and served.
  EXPECT_TRUE(p.read_frame());
  node.net->stop();
}

TEST(Dialler, RedialsThreeSecondsAfterAClose) {
  LogCapture logs;
  IoThread io;
  Node node(io.ex());
  asio::io_context own;
  tcp::acceptor acc(own, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string addr = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  node.net->dial_forever(addr);
  std::vector<std::chrono::steady_clock::time_point> connects, closes;
  for (int i = 0; i < 2; ++i) {
    tcp::socket s(own);
    acc.accept(s);
    connects.push_back(std::chrono::steady_clock::now());
    // The dialler speaks first: our hello.
    uint8_t head[4];
    asio::read(s, asio::buffer(head));
    std::vector<uint8_t> body((size_t{head[2]} << 8) | head[3]);
    asio::read(s, asio::buffer(body));
    s.close();
    closes.push_back(std::chrono::steady_clock::now());
  }
  auto gap = connects[1] - closes[0];
  EXPECT_GE(gap, 3000ms);
  EXPECT_LT(gap, 4500ms);
  EXPECT_EQ(logs.count("connected to peer " + addr), 2u);
  EXPECT_EQ(logs.level_of("connected to peer"), spdlog::level::info);
  EXPECT_TRUE(logs.wait_for("peer " + addr + " closed: unexpected end of stream"));
  EXPECT_EQ(logs.level_of("peer " + addr + " closed"), spdlog::level::debug);
  // The address connected to became trusted.
  EXPECT_TRUE(node.net->admission().is_trusted(asio::ip::make_address("127.0.0.1")));
  node.net->stop();
}

TEST(Dialler, FailuresAreLoggedAndRetried) {
  LogCapture logs;
  IoThread io;
  NetConfig cfg;
  cfg.redial = 50ms;
  Node node(io.ex(), cfg);
  // A port nobody listens on: bind one and close it.
  uint16_t port;
  {
    asio::io_context own;
    tcp::acceptor acc(own, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acc.local_endpoint().port();
  }
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  node.net->dial_forever(addr);
  EXPECT_TRUE(eventually(
      [&] {
        return logs.count("dial " + addr + " failed: connection refused: nothing listens on that port") >= 3;
      },
      5s, 2ms));
  EXPECT_EQ(logs.level_of("dial "), spdlog::level::debug);
  node.net->stop();
}

// Until a dial reaches a peer the network reports what each address met,
// in words: a port nobody listens on, a name that does not resolve, a node
// of another chain. A peer reached clears it; losing it starts anew.
TEST(Dialler, ReportsWhatItMetWhileNoPeerIsReached) {
  IoThread io;
  ManualWallClock wall(5000);
  NetConfig cfg;
  cfg.redial = 50ms;
  cfg.wall_clock = &wall;
  Node node(io.ex(), cfg);
  uint16_t closed;
  {
    asio::io_context own;
    tcp::acceptor acc(own, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed = acc.local_endpoint().port();
  }
  Node other(io.ex(), {}, test_hello(1, "other-chain"));
  ASSERT_TRUE(other.listen().ok());
  const std::string refused = "127.0.0.1:" + std::to_string(closed);
  const std::string foreign = "127.0.0.1:" + std::to_string(other.port());
  EXPECT_FALSE(node.net->no_peer_reachable()) << "nothing tried yet";
  node.net->dial_forever(refused);
  node.net->dial_forever("nosuch.invalid:26656");
  node.net->dial_forever(foreign);
  std::optional<NoPeerReachable> r;
  ASSERT_TRUE(eventually(
      [&] {
        r = node.net->no_peer_reachable();
        return r && r->tried.size() == 3;
      },
      5s, 5ms));
  EXPECT_EQ(r->since_ms, 5000u);
  std::map<std::string, std::string> why;
  for (const DialFailure& f : r->tried) why[f.address] = f.error;
  EXPECT_EQ(why[refused], "connection refused: nothing listens on that port");
  EXPECT_EQ(why[foreign], "connected, but the handshake failed: peer is on another chain (other-chain)");
  // The resolver's answer depends on the machine (no such name, or no DNS
  // at all); either is said in words.
  EXPECT_TRUE(why["nosuch.invalid:26656"].starts_with("the host name ")) << why["nosuch.invalid:26656"];

  // A peer of this chain: reached, nothing to report.
  Node good(io.ex());
  ASSERT_TRUE(good.listen().ok());
  node.net->dial_forever("127.0.0.1:" + std::to_string(good.port()));
  ASSERT_TRUE(eventually([&] { return !node.net->no_peer_reachable(); }, 5s, 5ms));
  // It goes away: the failures from then on are counted from then.
  wall.set(9000);
  good.net->stop();
  ASSERT_TRUE(eventually(
      [&] {
        r = node.net->no_peer_reachable();
        return r && r->tried.size() == 4;
      },
      5s, 5ms));
  EXPECT_EQ(r->since_ms, 9000u);
  node.net->stop();
  other.net->stop();
}

TEST(TrustPeers, ResolvesEveryAddressOfEveryPeer) {
  LogCapture logs;
  IoThread io;
  Node node(io.ex());
  node.net->trust_peers(
      {"localhost:9000", "[::ffff:1.2.3.4]:9000", "10.1.1.1:1", "nosuch.invalid:1", "noport"});
  auto& adm = node.net->admission();
  for (const char* a : {"127.0.0.1", "::1", "1.2.3.4", "::ffff:1.2.3.4", "10.1.1.1"}) {
    EXPECT_TRUE(adm.is_trusted(asio::ip::make_address(a))) << a;
  }
  EXPECT_FALSE(adm.is_trusted(asio::ip::make_address("127.0.0.2")));
  EXPECT_EQ(logs.count("cannot resolve configured peer nosuch.invalid:1: "), 1u);
  EXPECT_EQ(logs.count("cannot resolve configured peer noport: "), 1u);
  EXPECT_EQ(logs.level_of("cannot resolve"), spdlog::level::debug);
  // A trusted address is admitted past the per-address limit of 3.
  ASSERT_TRUE(node.listen().ok());
  std::vector<std::unique_ptr<ScriptedPeer>> ps;
  for (int i = 0; i < 16; ++i) {
    ps.push_back(std::make_unique<ScriptedPeer>());
    ASSERT_TRUE(ps.back()->connect(node.port()));
    ASSERT_TRUE(ps.back()->read_frame()) << i;
  }
  node.net->stop();
}

}  // namespace
}  // namespace qvl::p2p::test
