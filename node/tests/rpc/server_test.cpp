// The server as a whole: binding, the route table's refusals, the layers.
#include <gtest/gtest.h>

#include "rpc_fixture.h"

namespace qvl::rpctest {
namespace {

TEST(RpcServer, StatusAnswersTheViewAndHeadHasNoBody) {
  blocktest::Chain chain;
  TestNode n(chain);
  n.start();
  Client c = n.client();
  Reply r = c.get("/status");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  json::Value v = r.json();
  EXPECT_EQ(v.find("chain_id")->as_string(), chain.state.chain_id);
  EXPECT_EQ(v.find("height")->as_u64(), 0u);
  EXPECT_TRUE(v.find("faucet")->is_null());
  EXPECT_TRUE(v.find("this_validator")->is_null());

  Reply h = c.send(Req{"HEAD", "/status", {}, std::nullopt});
  EXPECT_EQ(h.status, 200);
  EXPECT_TRUE(h.body.empty());
}

}  // namespace
}  // namespace qvl::rpctest
