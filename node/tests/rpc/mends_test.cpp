// The API's answers where a plain reading of its rules would be unsafe:
// scans that outlive their clients, failures cached or answered as
// successes, and a forwarded-for line that a proxy cannot override.
#include <gtest/gtest.h>

#include <fstream>

#include "chain_fixture.h"
#include "raw_socket.h"

namespace qvl::rpctest {
namespace {

// A client that starts a long scan and goes away, in a loop, can neither
// run more than four scans at once nor keep scans running after it left.
TEST(RpcMends, AbandonedScansStopAndGiveTheirPermitsBack) {
  auto fs = std::make_shared<SlowFs>();
  blocktest::Chain chain(txgen::Options{.actors = 24, .seed = 1, .setup = true});
  TestNode node(chain, 1000, fs);
  node.index = false;  // no settlement index: settled contracts are found by scanning
  const auto& w = chain.w;
  const Hash pre = w.preimages.at(chain.state.content.htlcs.find(w.htlc_claimable)->hash_sha256);
  node.advance({chain.tx(10, types::HtlcClaim{w.htlc_claimable, pre})});
  for (int i = 0; i < 40; ++i) node.advance();
  auto& server = node.start();
  fs->block_delay_ms = 25;  // a full scan of 40 blocks takes a second

  const std::string path = "/htlc/" + std::to_string(w.htlc_claimable) + "?from_height=2";
  for (int i = 0; i < 20; ++i) {
    node.rest();
    RawConn c(node.port());
    ASSERT_TRUE(c.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }  // each connection is closed at once
  // Every scan notices its client is gone at its next block.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (server.context().fx.scans.available() < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.context().fx.scans.available(), 4u);
  EXPECT_LE(fs->most_in_flight.load(), 4);
  EXPECT_LT(fs->block_opens.load(), 20u * 40u / 4u) << "scans ran on after their clients left";

  // A client that stays gets its whole answer.
  fs->block_delay_ms = 0;
  node.rest();
  Reply r = node.client().get(path);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().find("status")->as_string(), "settled");
}

// A scan's watch for a departed client must not take a readiness report
// left over from the request's own bytes for a close: each of these fresh
// connections stays and must get its answer. Under load the old watch
// dropped about one in a thousand.
TEST(RpcMends, ScansAnswerClientsThatStay) {
  blocktest::Chain chain;
  TestNode node(chain, 1000);
  for (int i = 0; i < 3; ++i) node.advance();
  node.start();
  for (int i = 0; i < 600; ++i) {
    node.rest();
    Reply r = node.client().get(i % 2 ? "/blocks/recent" : "/htlcs");
    ASSERT_EQ(r.status, 200) << "request " << i << ": " << r.body;
  }
}

TEST(RpcMends, CheckpointFailureIsAnErrorAndNotCached) {
  auto fs = std::make_shared<SlowFs>();
  blocktest::Chain chain;
  TestNode node(chain, 1000, fs);
  node.advance();
  auto b = node.handle.store.load(1);
  ASSERT_TRUE(b.ok() && *b);
  ASSERT_TRUE(
      node.handle.store.save_snapshot(store::Snapshot{(*b)->block.header, chain.state, (*b)->commit}).ok());
  node.start();
  Client c = node.client();
  fs->fail_snapshots = true;
  Reply failed = c.get("/checkpoints");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.error(), "the checkpoint listing could not be computed");
  fs->fail_snapshots = false;
  Reply ok = c.get("/checkpoints");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json().find("checkpoints")->as_array().size(), 1u);
}

TEST(RpcMends, LatestHeaderCachesOnlyServedHeaders) {
  blocktest::Chain chain;
  TestNode node(chain);
  node.advance();
  node.advance();
  node.start();
  Client c = node.client();
  const std::string path = node.handle.store.path(2);
  std::string good;
  {
    std::ifstream in(path, std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "not zstd";
  Reply broken = c.get("/header/latest");
  EXPECT_EQ(broken.status, 404);
  EXPECT_EQ(broken.error(), "no block yet");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << good;
  Reply fixed = c.get("/header/latest");
  ASSERT_EQ(fixed.status, 200) << fixed.body;
  EXPECT_EQ(fixed.json().find("height")->as_u64(), 2u);
  // Now served from the cache, even if the file breaks again.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "not zstd";
  EXPECT_EQ(c.get("/header/latest").body, fixed.body);
}

// A stored file that cannot be read is the server's failure. Its answer
// names the file but none of the node's paths, which the log keeps.
TEST(RpcMends, StoreFailuresNameTheFileButNoPath) {
  blocktest::Chain chain;
  TestNode node(chain);
  node.advance();
  node.advance();
  store::Store& st = node.handle.store;
  auto b = st.load(1);
  ASSERT_TRUE(b.ok() && *b);
  ASSERT_TRUE(st.save_snapshot(store::Snapshot{(*b)->block.header, chain.state, (*b)->commit}).ok());
  const auto set = state::validator_set(chain.state);
  ASSERT_TRUE(st.save_valset(set).ok());
  const std::string h = hex::encode(types::validators_hash(set));
  node.start();
  Client c = node.client();
  EXPECT_EQ(c.get("/validator_set/" + h).status, 200);
  std::ofstream(st.path(2), std::ios::binary | std::ios::trunc) << "not zstd";
  std::ofstream(st.snap_path(1), std::ios::trunc) << "{";
  std::ofstream(st.dir + "/valsets/" + h + ".json", std::ios::trunc) << "[{";
  const struct {
    std::string path, names;
  } cases[] = {
      {"/block/2", "block file 000000000002.zst is corrupt"},
      {"/stripped/2", "block file 000000000002.zst is corrupt"},
      {"/header/2", "block file 000000000002.zst is corrupt"},
      {"/validators/at/1", "reading snapshot 000000000001.json"},
      {"/validator_set/" + h, "reading validator set " + h + ".json"},
  };
  for (const auto& k : cases) {
    node.rest();
    Reply r = c.get(k.path);
    EXPECT_EQ(r.status, 500) << k.path;
    EXPECT_TRUE(r.error().starts_with(k.names)) << k.path << ": " << r.error();
    EXPECT_EQ(r.error().find('/'), std::string::npos) << k.path << ": " << r.error();
  }
}

TEST(RpcMends, PathsInMessagesAreCutToTheirNames) {
  const struct {
    std::string_view message, dir, want;
  } cases[] = {
      {"cannot read validator set /home/a/.q/data/valsets/ab.json: Permission denied", "/home/a/.q/data",
       "cannot read validator set ab.json: Permission denied"},
      {"block file data/blocks/000000000002.zst is corrupt: Unknown frame descriptor", "data/",
       "block file 000000000002.zst is corrupt: Unknown frame descriptor"},
      {"cannot list the folder /srv/q/snapshots", "/srv/q", "cannot list the folder snapshots"},
      {"block 5 refers to block 6 which is missing", "/srv/q", "block 5 refers to block 6 which is missing"},
      {"a / b and database/x", "data", "a / b and database/x"},
  };
  for (const auto& k : cases) EXPECT_EQ(rpc::without_paths(k.message, k.dir), k.want) << k.message;
}

// Behind a trusted proxy that appends its own x-forwarded-for line, the
// client's own (first) line does not decide whose faucet window is used.
TEST(RpcMends, ForwardedForLinesAreJoinedBeforeTheLastElementIsTaken) {
  admission::set_trust_proxy(true);
  admission::set_trusted_proxies({boost::asio::ip::make_address("127.0.0.1")});
  blocktest::Chain chain;
  TestNode node(chain);
  node.start();
  Client c = node.client();
  const std::string addr = chain.w.actors[3].to_hex();
  auto faucet = [&](std::vector<std::string> h) {
    node.rest();
    return c.send(Req{"POST", "/faucet/" + addr, std::move(h)}).status;
  };
  const std::vector<std::string> spoofed = {"X-Forwarded-For: 9.9.9.9", "X-Forwarded-For: 2.2.2.2"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(faucet(spoofed), 400);  // the node has no faucet
  EXPECT_EQ(faucet(spoofed), 429);
  EXPECT_EQ(faucet({"X-Forwarded-For: 7.7.7.7, 2.2.2.2"}), 429);  // the same client
  EXPECT_EQ(faucet({"X-Forwarded-For: 9.9.9.9"}), 400);           // another client
}

}  // namespace
}  // namespace qvl::rpctest
