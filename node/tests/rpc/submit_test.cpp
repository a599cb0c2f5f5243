// POST /tx and POST /faucet/{address} against the stand-in consensus loop,
// which admits submissions into a real pool.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "admission/checks.h"
#include "admission/rejected.h"
#include "json/json.h"
#include "rpc_fixture.h"

namespace qvl::rpctest {
namespace {

class RpcSubmit : public ::testing::Test {
 protected:
  void SetUp() override { node.start(std::nullopt, options()); }
  virtual rpc::Options options() { return {}; }
  Reply post_tx(const types::Tx& tx) {
    node.rest();
    Client c = node.client();
    return c.post("/tx", json::to_text(tx));
  }
  Reply post_faucet(const std::string& addr, std::vector<std::string> headers = {}) {
    node.rest();
    Client c = node.client();
    return c.send(Req{"POST", "/faucet/" + addr, std::move(headers)});
  }
  const Address& actor(size_t i) const { return chain.w.actors[i]; }

  blocktest::Chain chain;
  TestNode node{chain};
};

TEST_F(RpcSubmit, AcceptedTransactionAnswersItsIdNotItsWitnessHash) {
  const types::Tx tx = chain.tx(1, types::Transfer{actor(2), 1000});
  Reply r = post_tx(tx);
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value v = r.json();
  const std::string id = hex::encode(tx.id(chain.state.genesis_hash));
  const std::string witness = hex::encode(tx.hash(chain.state.genesis_hash));
  EXPECT_EQ(v.find("tx_hash")->as_string(), id);
  EXPECT_EQ(v.find("tx_id")->as_string(), id);
  EXPECT_EQ(v.find("witness_hash")->as_string(), witness);
  EXPECT_NE(id, witness);
  EXPECT_EQ(node.loop->pool.size(), 1u);

  // The same body again while it waits in the pool: the loop's refusal.
  Reply again = post_tx(tx);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.error(), "already in mempool");
}

TEST_F(RpcSubmit, BadSignatureIsRememberedAndLowNonceIsNot) {
  types::Tx bad = chain.tx(3, types::Transfer{actor(2), 1000});
  bad.sig[10] ^= 1;
  Reply r = post_tx(bad);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "bad signature");
  Reply again = post_tx(bad);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.error(), "this exact transaction was already rejected (bad signature)");
  EXPECT_EQ(node.loop->submitted.load(), 0u);

  // A nonce below the account's is an inexpensive refusal, never remembered.
  ASSERT_TRUE(chain.advance({chain.tx(4, types::Transfer{actor(2), 1})}).ok());
  node.publish();
  types::Tx low = txgen::make_tx(chain.w, chain.state, 4, types::Transfer{actor(2), 7});
  low.nonce = 0;
  low = txgen::sign_as(chain.w, chain.state, low, 4);
  for (int i = 0; i < 2; ++i) {
    Reply l = post_tx(low);
    EXPECT_EQ(l.status, 400);
    EXPECT_EQ(l.error(), "nonce 0 already used");
  }
  EXPECT_FALSE(
      admission::was_rejected(chain.state, *admission::make_verified(low, chain.state.genesis_hash)));
}

TEST_F(RpcSubmit, ClosedQueueAndLostReply) {
  node.loop->drop = true;
  Reply lost = post_tx(chain.tx(5, types::Transfer{actor(2), 1000}));
  EXPECT_EQ(lost.status, 500);
  EXPECT_EQ(lost.error(), "no reply");
  Reply lost_faucet = post_faucet(actor(6).to_hex());
  EXPECT_EQ(lost_faucet.status, 500);
  EXPECT_EQ(lost_faucet.error(), "no reply");

  node.loop->stop();
  Reply r = post_tx(chain.tx(6, types::Transfer{actor(2), 1000}));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.error(), "node is shutting down");
  Reply f = post_faucet(actor(7).to_hex());
  EXPECT_EQ(f.status, 503);
  EXPECT_EQ(f.error(), "node is shutting down");
}

// With the fallback look at the answer an hour away, only the loop's
// wake-up can end a request's wait: answered, refused and dropped events
// each end theirs at once.
class RpcSubmitWoken : public RpcSubmit {
 protected:
  rpc::Options options() override {
    rpc::Options o;
    o.answer_recheck = std::chrono::hours(1);
    return o;
  }
};

TEST_F(RpcSubmitWoken, TheLoopsAnswerWakesTheRequest) {
  const auto started = std::chrono::steady_clock::now();
  const types::Tx tx = chain.tx(1, types::Transfer{actor(2), 1000});
  EXPECT_EQ(post_tx(tx).status, 200);
  EXPECT_EQ(post_tx(tx).error(), "already in mempool");
  // The check's own refusal, answered on the blocking pool (a transaction
  // of its own: the rejected cache is the process's).
  types::Tx bad = chain.tx(3, types::Transfer{actor(5), 1717});
  bad.sig[20] ^= 1;
  Reply refused = post_tx(bad);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.error(), "bad signature");
  node.loop->drop = true;
  EXPECT_EQ(post_tx(chain.tx(2, types::Transfer{actor(2), 1000})).error(), "no reply");
  EXPECT_EQ(post_faucet(actor(6).to_hex()).error(), "no reply");
  node.loop->stop();
  Reply closed = post_tx(chain.tx(4, types::Transfer{actor(2), 1000}));
  EXPECT_EQ(closed.status, 503);
  EXPECT_EQ(closed.error(), "node is shutting down");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// A server stopped while a request waits for the loop: the answer that
// comes afterwards wakes no one and touches nothing of the server.
TEST_F(RpcSubmitWoken, AnAnswerAfterTheServerStoppedIsHarmless) {
  node.loop->hold = true;
  const types::Tx tx = chain.tx(1, types::Transfer{actor(2), 1000});
  std::thread client([&] {
    Client c = node.client();
    Req r{"POST", "/tx", {"Content-Type: application/json"}, json::to_text(tx)};
    r.timeout_ms = 5000;
    EXPECT_THROW(c.send(r), std::runtime_error);  // the connection closes unanswered
  });
  while (node.loop->submitted.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  node.server.reset();
  node.loop->hold = false;
  client.join();
  node.loop->stop();
  EXPECT_EQ(node.loop->pool.size(), 1u);
}

class RpcSubmitBusy : public RpcSubmit {
 protected:
  rpc::Options options() override {
    rpc::Options o;
    o.verify_permits = 2;
    return o;
  }
};

TEST_F(RpcSubmitBusy, NoVerificationPermitWithinTwoSeconds) {
  auto& fx = node.server->context().fx;
  std::vector<rpc::Permit> held;
  held.push_back(*fx.verify.try_take());
  held.push_back(*fx.verify.try_take());
  const auto t0 = std::chrono::steady_clock::now();
  Reply r = post_tx(chain.tx(7, types::Transfer{actor(2), 1000}));
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.error(), "busy: too many transactions being checked; retry shortly");
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  // A permit given back within the wait is taken by the waiting request.
  std::thread give([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    held.pop_back();
  });
  Reply ok = post_tx(chain.tx(7, types::Transfer{actor(2), 1000}));
  give.join();
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(fx.verify.available(), 1u);
}

TEST_F(RpcSubmit, FaucetWindowOfFivePerHour) {
  node.loop->faucet = [](const Address&) { return node::Answer(std::string(64, 'f')); };
  Reply bad = post_faucet("nope");
  EXPECT_EQ(bad.status, 400);
  for (int i = 0; i < 5; ++i) {
    Reply r = post_faucet(actor(8).to_hex());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json().find("tx_hash")->as_string(), std::string(64, 'f'));
  }
  Reply sixth = post_faucet(actor(8).to_hex());
  EXPECT_EQ(sixth.status, 429);
  EXPECT_EQ(sixth.error(), "too many faucet requests from this address; try again later");
  EXPECT_FALSE(sixth.has("retry-after"));
  EXPECT_EQ(node.loop->faucet_requests.load(), 5u);
  // rest() moved the clock 10 s before each request; one hour after the
  // first, a place is free again.
  node.clock.advance(std::chrono::seconds(3600 - 60));
  Reply again = post_faucet(actor(8).to_hex());
  EXPECT_EQ(again.status, 200) << again.body;
  // Without the clock moving, the window is full again.
  Client c = node.client();
  EXPECT_EQ(c.send(Req{"POST", "/faucet/" + actor(8).to_hex()}).status, 429);
}

TEST_F(RpcSubmit, FaucetRefusalOfTheNodeStillCounts) {
  for (int i = 0; i < 5; ++i) {
    Reply r = post_faucet(actor(9).to_hex());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.error(), "this node has no faucet");
  }
  EXPECT_EQ(post_faucet(actor(9).to_hex()).status, 429);
}

}  // namespace
}  // namespace qvl::rpctest
