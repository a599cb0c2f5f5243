// Hostile clients: slow headers, bodies that never end, thousands of idle
// connections, malformed escapes and bytes. The server must not crash,
// must keep its memory bounded and must still answer honest clients.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>

#include "raw_socket.h"
#include "rpc_fixture.h"
#include "support/eventually.h"

namespace qvl::rpctest {
namespace {

size_t rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  return 0;
}

class RpcHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    rpc::Options o;
    o.header_timeout = std::chrono::milliseconds(400);
    o.body_timeout = std::chrono::milliseconds(400);
    o.max_connections = 2000;
    node.start(std::nullopt, o);
  }
  bool honest_answered() {
    node.rest();
    Client c = node.client();
    return c.get("/status").status == 200;
  }
  blocktest::Chain chain;
  TestNode node{chain};
};

TEST_F(RpcHostile, SlowHeaderAndEndlessBodyAreCutOff) {
  RawConn slow(node.port());
  ASSERT_TRUE(slow.send("GET /status HTTP/1.1\r\nHost: x\r\n"));
  RawConn body(node.port());
  ASSERT_TRUE(body.send(
      "POST /tx HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 5000\r\n\r\n{\"a"));
  // One header byte every 100 ms does not keep the connection open.
  const auto t0 = std::chrono::steady_clock::now();
  bool closed = false;
  for (int i = 0; i < 30 && !closed; ++i) {
    closed = !slow.send("X") || slow.read_until_closed(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  std::string got;
  EXPECT_TRUE(body.read_until_closed(std::chrono::seconds(2), &got));
  EXPECT_TRUE(got.empty() || got.starts_with("HTTP/1.1 400")) << got;
  EXPECT_TRUE(honest_answered());
}

TEST_F(RpcHostile, MalformedEscapesAndBytes) {
  const std::vector<std::string> targets = {
      "/account/%",     "/account/%G1",       "/name/%ff%fe",
      "/htlcs?hash=%",  "/htlcs?hash=%ff",    "/blocks/recent?n=%%%",
      "/proof/%ff/%fe", "/validator_set/%00", "/block/%31",
      "/header/%2B7",   "/account/\xff\xfe",  "/status?\xff",
      "/%2e%2e/status", "//status",           "/name/" + std::string(8000, 'a'),
  };
  for (const std::string& t : targets) {
    SCOPED_TRACE(t);
    node.rest();
    RawConn c(node.port());
    ASSERT_TRUE(c.send("GET " + t + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string got;
    EXPECT_TRUE(c.read_until_closed(std::chrono::seconds(5), &got));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 4") || got.starts_with("HTTP/1.1 200")) << got.substr(0, 80);
  }
  // Garbage in place of a request line, and a header beyond the limit.
  for (const std::string& raw :
       {std::string("\x16\x03\x01\x02\x00\r\n\r\n"), std::string("GET / HTTP/9.9\r\n\r\n"),
        "GET /status HTTP/1.1\r\nX: " + std::string(40'000, 'x') + "\r\n\r\n"}) {
    RawConn c(node.port());
    ASSERT_TRUE(c.send(raw) || true);
    EXPECT_TRUE(c.read_until_closed(std::chrono::seconds(5)));
  }
  EXPECT_TRUE(honest_answered());
}

TEST_F(RpcHostile, TenThousandConnectionsAtOnce) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 14'000) GTEST_SKIP() << "needs 14,000 descriptors, the limit is " << lim.rlim_max;
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);

  const size_t before = rss_kib();
  std::vector<RawConn> conns;
  conns.reserve(10'000);
  for (int i = 0; i < 10'000; ++i) {
    // 32 from each address: as many as one address may hold.
    const int a = i / 32;
    const std::string from = fmt::format("127.3.{}.{}", a / 250, a % 250 + 1);
    conns.emplace_back(node.port(), true, from.c_str());
    // Half of them start a request they never finish.
    if (i % 2 == 0) (void)conns.back().send("GET /status HTTP/1.1\r\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(node.server->connections(), 2000u);
  // An honest client still gets in (the longest-waiting idle connection
  // makes room for it) and is answered.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(honest_answered()) << i;
  const size_t after = rss_kib();
  EXPECT_LT(after - std::min(after, before), 400u * 1024)
      << "memory grew from " << before << " to " << after << " KiB";
  conns.clear();
  // The idle ones are cut off by the header time-out; the server recovers.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_TRUE(honest_answered());
  EXPECT_LT(node.server->connections(), 100u);
}

// One address holds at most 32 connections: a newcomer beyond them is
// closed at once, while another address is served; one that closes makes
// room again.
TEST_F(RpcHostile, ThirtyTwoConnectionsPerAddress) {
  std::vector<RawConn> held;
  for (int i = 0; i < 32; ++i) held.emplace_back(node.port(), false, "127.4.0.1");
  ASSERT_TRUE(testkit::eventually([&] { return node.server->connections() >= 32; }, std::chrono::seconds(2)));
  RawConn over(node.port(), false, "127.4.0.1");
  EXPECT_TRUE(over.read_until_closed(std::chrono::seconds(2)));
  RawConn other(node.port(), false, "127.4.0.2");
  ASSERT_TRUE(other.send("GET /status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string got;
  EXPECT_TRUE(other.read_until_closed(std::chrono::seconds(5), &got));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 80);
  held.pop_back();
  ASSERT_TRUE(testkit::eventually([&] { return node.server->connections() < 32; }, std::chrono::seconds(2)));
  RawConn again(node.port(), false, "127.4.0.1");
  ASSERT_TRUE(again.send("GET /status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  got.clear();
  EXPECT_TRUE(again.read_until_closed(std::chrono::seconds(5), &got));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 80);
}

}  // namespace
}  // namespace qvl::rpctest
