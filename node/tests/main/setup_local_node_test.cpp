// The set-up commands against a running local node (`run` in a child
// process): three operators sign, merge and verify a checkpoint of its
// chain; the supply audit and the airdrop read it; a main-network genesis
// starts a node of its own. Ports are free ones picked for the test.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include "checkpoint/checkpoint.h"
#include "json/json.h"
#include "main/node_client.h"
#include "process.h"
#include "support/eventually.h"
#include "support/ports.h"
#include "tools/files.h"
#include "tools/mainnet_fixture.h"
#include "types/key_file.h"
#include "util/hex.h"

namespace qvl::cli {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::Finished;
using testing::run_program;
using testkit::eventually;
using testkit::unused_loopback_port;

// Runs the node program both as short commands and as a long-lived child, and passes state between
// them through files in one scratch directory. Each test first has a command write a node.json,
// then moves it to free ports, starts the child and polls /status until it answers; nothing may
// query the node before that. Later commands take the node's API base as --rpc or read files that
// earlier ones wrote. Expected values come from the node's own answers where the chain decides
// them, and each test interrupts the child and waits for it before the directory is removed.
std::string slurp_local(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Gives each test an empty directory and the helpers to run commands in it. The usual order is cli
// to create a configuration, free_ports to edit it, start to launch it, then status until it
// answers.
class SetupLocalNode : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart. Tests within one process
    // share the path, so whatever is left there is removed before the directory is made again.
    dir_ = std::filesystem::temp_directory_path() / ("qvl-setup-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& rel) const { return (dir_ / rel).string(); }
  // NO_COLOR keeps colour codes out of the output, because the tests compare whole lines of it
  // exactly.
  Finished cli(const std::vector<std::string>& args) {
    return run_program(QVL_NODE_BIN, args, 60s, {"NO_COLOR=1"});
  }

  // Moves a node.json onto free ports; the API base comes back.
  std::string free_ports(const std::string& config) {
    // The file is edited as text, so the patterns rely on exactly one space after each colon. A
    // key written in another layout would not match and would keep its old port.
    std::string text = slurp_local(config);
    const std::string api = "127.0.0.1:" + std::to_string(unused_loopback_port());
    text = std::regex_replace(text, std::regex("\"listen\": \"[^\"]*\""),
                              "\"listen\": \"127.0.0.1:" + std::to_string(unused_loopback_port()) + "\"");
    text = std::regex_replace(text, std::regex("\"rpc\": \"[^\"]*\""), "\"rpc\": \"" + api + "\"");
    // This has to be EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which a
    // function returning a string cannot do.
    EXPECT_TRUE(tools::write_plain(config, text).ok());
    return "http://" + api;
  }
  // The caller owns the child. The config must already have been through free_ports, since the
  // node reads its ports from that file.
  std::unique_ptr<Child> start(const std::string& config) {
    return std::make_unique<Child>(QVL_NODE_BIN, std::vector<std::string>{"run", "--config", config},
                                   std::vector<std::string>{"NO_COLOR=1"});
  }
  // A failed request becomes an empty optional and not a test failure, so this can be polled while
  // the node is still starting and refuses connections.
  std::optional<json::Value> status(const std::string& rpc) {
    auto s = get(rpc, "/status");
    if (!s.ok()) return std::nullopt;
    return std::move(*s);
  }

  std::filesystem::path dir_;
};

TEST_F(SetupLocalNode, CheckpointsAuditAndAirdropAgainstARunningChain) {
  const Finished init =
      cli({"init-local", "--validators", "1", "--heartbeat-secs", "2", "--dir", path("net")});
  ASSERT_EQ(init.status, 0) << init.err;
  const std::string config = path("net/node0/node.json");
  const std::string rpc = free_ports(config);
  auto node = start(config);
  std::optional<json::Value> st;
  // Block 2 is signed below, so the chain must have reached it first. A missing or non-numeric
  // height counts as 0 and keeps the wait going.
  ASSERT_TRUE(eventually(
      [&] {
        // The result goes into the outer variable, so the last good status is still there after
        // the wait for the chain id and genesis hash.
        st = status(rpc);
        return st && st->find("height") && st->find("height")->as_u64().value_or(0) >= 2;
      },
      40s, 100ms))
      << node->out() << node->err();

  // Three operators sign block 2 as their node serves it.
  checkpoint::OperatorSet set;
  // The operator set is tied to this very chain by the id and genesis hash the node reports; both
  // differ from run to run or network to network, so they are not written out here.
  set.chain_id = std::string(st->find("chain_id")->as_string());
  set.genesis_hash = *json::from_value(*st->find("genesis_hash"), json::hex32);
  // Two signatures would be enough, but all three operators sign, which is why the verify output
  // below reads 3 of 3.
  set.threshold = 2;
  std::vector<std::string> merge = {"checkpoint-merge", "--into", path("pub/checkpoints.json")};
  for (int i = 0; i < 3; ++i) {
    const std::string key = path("op" + std::to_string(i) + ".json");
    ASSERT_EQ(cli({"keygen", "--out", key}).status, 0);
    set.operators.push_back(load_key_file(key).value().address());
    const Finished signed_cp = cli({"checkpoint-sign", "--rpc", rpc, "--key", key, "--height", "2"});
    ASSERT_EQ(signed_cp.status, 0) << signed_cp.err;
    const std::string file = path("signed" + std::to_string(i) + ".json");
    // The command's standard output is the signed checkpoint itself, so it is saved as it stands
    // and becomes one input of the merge.
    ASSERT_TRUE(tools::write_plain(file, signed_cp.out).ok());
    merge.push_back(file);
  }
  const Finished merged = cli(merge);
  ASSERT_EQ(merged.status, 0) << merged.err;
  // Three files give one entry, because all three signatures are for the same block at the same
  // height.
  EXPECT_EQ(merged.out, "1 checkpoints in " + path("pub/checkpoints.json") + "\n");
  ASSERT_TRUE(tools::write_json(path("operators.json"), set).ok());
  const Finished verified = cli(
      {"checkpoint-verify", "--operators", path("operators.json"), "--file", path("pub/checkpoints.json")});
  ASSERT_EQ(verified.status, 0) << verified.err;
  // The expected hash is asked from the node separately, so the verified checkpoint is compared
  // with the chain and not with its own file.
  auto header = get(rpc, "/header/2");
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(verified.out, "height 2: 3 of 3 operators: OK\nnewest valid: height 2 hash " +
                              std::string(header->find("hash")->as_string()) + "\n");

  // Another block at height 2, as a dishonest node would serve it: the
  // merge refuses it and the list keeps its bytes.
  auto forged = json::from_text<checkpoint::SignedCheckpoint>(slurp_local(path("signed0.json"))).value();
  // Flipping one bit is enough for a different block hash, while the height stays 2 and so
  // collides with the merged entry.
  forged.statement.block_hash[0] ^= 1;
  ASSERT_TRUE(tools::write_json(path("forged.json"), forged).ok());
  const std::string before = slurp_local(path("pub/checkpoints.json"));
  const Finished refused =
      cli({"checkpoint-merge", "--into", path("pub/checkpoints.json"), path("forged.json")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(
      refused.err,
      "Error: CONFLICT: a different block was already signed at height 2; investigate before publishing\n");
  EXPECT_EQ(slurp_local(path("pub/checkpoints.json")), before);

  // The supply audit of the running chain.
  const Finished audited = cli({"audit", "--rpc", rpc});
  EXPECT_EQ(audited.status, 0) << audited.out << audited.err;
  EXPECT_NE(
      audited.out.find("OK: every coin is accounted for, and the total is exactly the 100,000,000 cap.\n"),
      std::string::npos)
      << audited.out;
  EXPECT_NE(audited.out.find("  SUM OF ALL PARTS "), std::string::npos);

  // The airdrop of its one validator, approved, with a contributor.
  auto validators = get(rpc, "/validators");
  ASSERT_TRUE(validators.ok());
  // The chain was created with one validator, so index 0 is the only entry.
  const std::string v =
      std::string(validators->find("validators")->as_array()[0].find("address")->as_string());
  const std::string contributor = set.operators[0].to_hex();
  ASSERT_TRUE(tools::write_plain(
                  path("rules.json"),
                  R"({"pool_coins":1000,"cap_coins":600,"min_signed_blocks":1,"points_per_coin_block":1,
                                     "contributors":[{"address":")" +
                      contributor + R"(","points":5,"reason":"docs"}]})")
                  .ok());
  // The approval names the validator by the same hex address that /validators reported.
  ASSERT_TRUE(tools::write_plain(path("approved.json"), R"({"operators":{"local":[")" + v + R"("]}})").ok());
  const Finished drop = cli({"airdrop", "--rpc", rpc, "--rules", path("rules.json"), "--operators",
                             path("approved.json"), "--out", path("airdrop.json")});
  ASSERT_EQ(drop.status, 0) << drop.err;
  // Searching backwards from position 0 tests for a prefix. The height after it is left open, as
  // the chain goes on growing while the commands run.
  EXPECT_EQ(drop.out.rfind("Airdrop from " + set.chain_id + " at height ", 0), 0u) << drop.out;
  EXPECT_NE(drop.out.find("written to " + path("airdrop.json") + "\n"), std::string::npos);
  auto list = json::from_text<tools::AirdropList>(slurp_local(path("airdrop.json")));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->testnet_chain_id, set.chain_id);
  EXPECT_FALSE(list->recipients.empty());

  // An interrupt must lead to an orderly exit with status 0. Waiting here also ends the node
  // before TearDown deletes the directory it was set up in.
  node->kill(SIGINT);
  EXPECT_EQ(node->wait_for(20s).status, 0);
}

TEST_F(SetupLocalNode, MainnetGenesisStartsANode) {
  testkit::TempDir files;
  testkit::MainnetFixture f;
  const auto p = f.write(files);
  // The genesis time given here is in the past, so the chain's start has already come when the
  // node is launched.
  const Finished made = cli({"genesis-mainnet", "--airdrop", p.airdrop, "--rules", p.rules, "--operators",
                             p.operators, "--foundation", f.foundation, "--foundation-validator-key", p.key,
                             "--genesis-time-ms", "1700000000000", "--out", path("genesis-mainnet.json")});
  ASSERT_EQ(made.status, 0) << made.err;
  const Finished hash = cli({"genesis-hash", "--genesis", path("genesis-mainnet.json")});
  ASSERT_EQ(hash.status, 0) << hash.err;
  // The test starts nothing at this peer address, so the node has to come up and answer without
  // reaching a peer.
  const Finished joined = cli({"init-node", "--dir", path("node"), "--genesis", path("genesis-mainnet.json"),
                               "--peer", "127.0.0.1:1"});
  ASSERT_EQ(joined.status, 0) << joined.err;
  const std::string rpc = free_ports(path("node/node.json"));
  auto node = start(path("node/node.json"));
  std::optional<json::Value> st;
  // Any answer will do here: unlike the test above, this one does not wait for blocks.
  ASSERT_TRUE(eventually([&] { return (st = status(rpc)).has_value(); }, 30s, 100ms))
      << node->out() << node->err();
  EXPECT_EQ(std::string(st->find("chain_id")->as_string()), "quorveler-1");
  // The genesis-hash command ends its output with a newline, which is added to the node's value
  // before comparing.
  EXPECT_EQ(std::string(st->find("genesis_hash")->as_string()) + "\n", hash.out);
  node->kill(SIGINT);
  node->wait_for(20s);
}

}  // namespace
}  // namespace qvl::cli
