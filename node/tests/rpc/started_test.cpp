// The HTTP API in front of a node started by node::start: a lone
// validator deciding blocks on the real run time, the faucet's transfer
// submitted through the API and included, and blocks still decided at the
// block time while the API is under load.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http_client.h"
#include "node/chain_dir.h"
#include "node/start.h"
#include "rpc/server.h"
#include "support/temp_dir.h"

namespace qvl::rpctest {
namespace {

using namespace std::chrono_literals;

template <typename F>
bool within(std::chrono::milliseconds limit, F f) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

TEST(RpcStartedNode, ServesTheRunningNode) {
  testkit::TempDir tmp;
  nodetest::ChainDir dir(tmp.path("."), 1, 200, 200);
  const node::Config cfg = dir.config(0, {}, true, true);
  node::StartOptions so;
  so.exit = [](int) {};
  so.log = [](node::LogLevel, const std::string&) {};
  auto n = node::start(cfg, so);
  ASSERT_TRUE(n.ok()) << n.error().message();
  // The load below comes "through a proxy" on 127.0.0.1 from many addresses.
  admission::set_trust_proxy(true);
  admission::set_trusted_proxies({boost::asio::ip::make_address("127.0.0.1")});
  admission::Limiter limiter;
  rpc::Options o;
  o.limiter = &limiter;
  auto server = rpc::Server::start("127.0.0.1:0", n->handle(), std::nullopt, o);
  ASSERT_TRUE(server.ok()) << server.error().message();
  Client c((*server)->port());
  auto height = [&] { return n->handle().view->read().state->height; };
  ASSERT_TRUE(within(10s, [&] { return height() >= 2; }));
  json::Value st = c.get("/status").json();
  EXPECT_GE(st.find("height")->as_u64().value_or(0), 2u);
  EXPECT_EQ(st.find("faucet")->as_string(), dir.faucet.address().to_hex());
  EXPECT_EQ(st.find("this_validator")->as_string(), dir.keys[0].address().to_hex());
  EXPECT_EQ(c.get("/header/latest").status, 200);

  // The faucet's transfer goes through the loop's pool into a block.
  Address fresh;
  fresh.bytes.fill(7);
  fresh.bytes[0] = 1;
  Reply f = c.send(Req{"POST", "/faucet/" + fresh.to_hex()});
  ASSERT_EQ(f.status, 200) << f.body;
  EXPECT_EQ(f.json().find("tx_hash")->as_string().size(), 64u);
  EXPECT_TRUE(within(10s, [&] {
    return c.get("/account/" + fresh.to_hex()).json().find("balance_units")->as_string() != "0";
  }));

  // Under load from four clients, blocks keep coming at the block time: five
  // blocks take no more than three times what five took just before without
  // the load (so that a busy machine slows both alike), plus a second.
  const auto five_blocks = [&] {
    const uint64_t from = height();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(within(30s, [&] { return height() >= from + 5; }));
    return std::chrono::steady_clock::now() - start;
  };
  const auto quiet = five_blocks();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> served{0};
  std::vector<std::thread> load;
  for (int t = 0; t < 4; ++t)
    load.emplace_back([&] {
      Client lc((*server)->port());
      while (!stop.load())
        if (lc.send(Req{"GET", "/status", {"X-Forwarded-For: 10.0.0." + std::to_string(served % 250)}})
                .status == 200)
          ++served;
    });
  const auto loaded = five_blocks();
  stop = true;
  for (std::thread& t : load) t.join();
  using ms = std::chrono::milliseconds;
  const auto quiet_ms = std::chrono::duration_cast<ms>(quiet).count();
  const auto loaded_ms = std::chrono::duration_cast<ms>(loaded).count();
  EXPECT_LE(loaded_ms, 3 * quiet_ms + 1000)
      << "five blocks took " << loaded_ms << " ms under load, " << quiet_ms << " ms without; "
      << served.load() << " requests served";
  EXPECT_GT(served.load(), 0u);
  RecordProperty("status_requests_in_five_blocks", static_cast<int>(served.load()));
  RecordProperty("five_blocks_ms_loaded", static_cast<int>(loaded_ms));
  server->reset();
  n->stop();
}

}  // namespace
}  // namespace qvl::rpctest
