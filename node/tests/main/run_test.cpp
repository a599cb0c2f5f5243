// `run` for real: a one-validator local chain in a child process, used by
// the wallet commands like a person would, stopped with SIGINT and started
// again. Ports are free ones picked for the test, never the defaults, so
// that other nodes on the machine are not disturbed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "json/json.h"
#include "main/args.h"
#include "main/node_client.h"
#include "process.h"
#include "support/eventually.h"

namespace qvl::cli {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::Finished;
using testing::run_program;
using testkit::eventually;

const std::string kBin = QVL_NODE_BIN;

// A listening socket on a free loopback port, held until it goes.
struct HeldPort {
  int fd = -1;
  int port = 0;
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~HeldPort() { release(); }
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

int free_port() { return HeldPort().port; }

class RunNode : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("qvl-run-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    const Finished init =
        cli({"init-local", "--validators", "1", "--heartbeat-secs", "2", "--dir", path("net")});
    ASSERT_EQ(init.status, 0) << init.err;
    p2p_port_ = free_port();
    api_port_ = free_port();
    rpc_ = "http://127.0.0.1:" + std::to_string(api_port_);
    // The same node on ports of its own.
    const std::string cfg = path("net/node0/node.json");
    std::ifstream in(cfg);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    text = std::regex_replace(text, std::regex("127\\.0\\.0\\.1:26656"),
                              "127.0.0.1:" + std::to_string(p2p_port_));
    text = std::regex_replace(text, std::regex("127\\.0\\.0\\.1:8545"),
                              "127.0.0.1:" + std::to_string(api_port_));
    std::ofstream(cfg) << text;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& rel) const { return (dir_ / rel).string(); }
  Finished cli(const std::vector<std::string>& args) { return run_program(kBin, args, 30s, {"NO_COLOR=1"}); }
  std::unique_ptr<Child> start_node() {
    return std::make_unique<Child>(kBin,
                                   std::vector<std::string>{"run", "--config", path("net/node0/node.json")},
                                   std::vector<std::string>{"NO_COLOR=1"});
  }

  // The node's height, or nullopt while it does not answer.
  std::optional<uint64_t> height() {
    auto s = get(rpc_, "/status");
    if (!s.ok() || !s->find("height")) return std::nullopt;
    return s->find("height")->as_u64();
  }
  std::optional<uint64_t> balance_units(const std::string& addr) {
    auto a = get(rpc_, "/account/" + addr);
    if (!a.ok() || !a->find("balance_units")) return std::nullopt;
    const json::Value* b = a->find("balance_units");
    if (b->is_string()) return std::stoull(std::string(b->as_string()));
    return b->as_u64();
  }
  std::string hex_address(const std::string& key) {
    const Finished f = cli({"address", "--key", key, "--hex"});
    return f.out.substr(0, f.out.find('\n'));
  }

  std::filesystem::path dir_;
  int p2p_port_ = 0, api_port_ = 0;
  std::string rpc_;
};

TEST_F(RunNode, ServesMovesCoinsStopsOnSigintAndResumes) {
  auto node = start_node();
  std::optional<uint64_t> first;
  ASSERT_TRUE(eventually([&] { return (first = height()).has_value(); }, 20s, 100ms))
      << node->out() << node->err();
  ASSERT_TRUE(eventually(
      [&] {
        auto h = height();
        return h && *h > *first;
      },
      10s, 100ms))
      << "the height does not rise";

  // A wallet: coins from the faucet, then a transfer by the wallet commands.
  ASSERT_EQ(cli({"keygen", "--out", path("alice.json")}).status, 0);
  ASSERT_EQ(cli({"keygen", "--out", path("bob.json")}).status, 0);
  const std::string alice = cli({"address", "--key", path("alice.json")}).out;
  const std::string bob = cli({"address", "--key", path("bob.json")}).out;
  const Finished faucet = cli({"faucet", alice.substr(0, alice.size() - 1), "--rpc", rpc_});
  ASSERT_EQ(faucet.status, 0) << faucet.err;
  EXPECT_EQ(faucet.out.rfind("faucet sent coins, tx ", 0), 0u);
  ASSERT_TRUE(
      eventually([&] { return balance_units(hex_address(path("alice.json"))).value_or(0) > 0; }, 20s, 100ms));
  const Finished send = cli({"send", "--key", path("alice.json"), "--to", bob.substr(0, bob.size() - 1),
                             "--amount", "1.5", "--rpc", rpc_});
  ASSERT_EQ(send.status, 0) << send.err;
  EXPECT_EQ(send.out.rfind("submitted ", 0), 0u) << send.out;
  const std::string bob_hex = hex_address(path("bob.json"));
  ASSERT_TRUE(eventually([&] { return balance_units(bob_hex) == 150'000'000u; }, 20s, 100ms));
  // Block execution's lines reach the node's log: an issued asset.
  const Finished issued = cli({"asset-issue", "--key", path("alice.json"), "--name", "Gold", "--symbol",
                               "GLD", "--clawback", "--rpc", rpc_});
  ASSERT_EQ(issued.status, 0) << issued.err;
  ASSERT_TRUE(eventually([&] { return get(rpc_, "/asset/1").ok(); }, 20s, 100ms));
  const Finished shown = cli({"balance", bob.substr(0, bob.size() - 1), "--rpc", rpc_});
  EXPECT_NE(shown.out.find("\"balance_units\": \"150000000\""), std::string::npos) << shown.out;
  // The node's refusal reads as a sentence, its own words unquoted.
  const Finished zero = cli({"send", "--key", path("alice.json"), "--to", bob.substr(0, bob.size() - 1),
                             "--amount", "0", "--rpc", rpc_});
  EXPECT_EQ(zero.status, 1);
  EXPECT_EQ(zero.err, "Error: the node refused the transaction: zero transfer\n");
  // The status shows the faucet's and the validator's addresses as they
  // are typed, beside their hex.
  const Finished status = cli({"status", "--rpc", rpc_});
  ASSERT_EQ(status.status, 0) << status.err;
  for (const auto& [member, key] : {std::pair{"faucet", path("net/faucet.key.json")},
                                    std::pair{"this_validator", path("net/node0/validator.key.json")}}) {
    const std::string typed = cli({"address", "--key", key}).out;
    EXPECT_NE(status.out.find("\"" + std::string(member) + "\": \"" + hex_address(key) + "\",\n  \"" +
                              member + "_display\": \"" + typed.substr(0, typed.size() - 1) + "\""),
              std::string::npos)
        << status.out;
  }

  node->kill(SIGINT);
  const Finished stopped = node->wait_for(20s);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_NE(stopped.out.find(" INFO HTTP API on http://127.0.0.1:" + std::to_string(api_port_)),
            std::string::npos);
  EXPECT_EQ(stopped.out.find("\x1b["), std::string::npos) << "NO_COLOR leaves out the colour codes";
  EXPECT_TRUE(std::regex_search(
      stopped.out, std::regex("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z  INFO ")))
      << stopped.out;
  std::smatch m;
  uint64_t last_final = 0;
  const std::regex final_re("block ([0-9]+) final");
  for (auto it = std::sregex_iterator(stopped.out.begin(), stopped.out.end(), final_re);
       it != std::sregex_iterator(); ++it) {
    last_final = std::stoull((*it)[1]);
  }
  ASSERT_GT(last_final, 0u) << stopped.out;
  EXPECT_NE(stopped.out.find(" INFO asset 1 (GLD) issued by " + hex_address(path("alice.json")) + "\n"),
            std::string::npos)
      << stopped.out;

  auto again = start_node();
  ASSERT_TRUE(eventually([&] { return height().has_value(); }, 20s, 100ms)) << again->out() << again->err();
  EXPECT_NE(again->out().find("loaded at height " + std::to_string(last_final)), std::string::npos)
      << again->out();
  EXPECT_EQ(balance_units(bob_hex), 150'000'000u);
  again->kill(SIGINT);
  EXPECT_EQ(again->wait_for(20s).status, 0);
}

// A validator of two started alone says why nothing happens: first that
// its height waits for the heartbeat (once), then, with the height under
// way, that it sees one validator of two. A node beside it that is not a
// validator and reaches no peer says that instead. Restarted, the
// validator refuses to sign again what it signed, in words.
TEST_F(RunNode, SaysWhatItWaitsFor) {
  ASSERT_EQ(cli({"init-local", "--validators", "2", "--heartbeat-secs", "6", "--dir", path("pair")}).status,
            0);
  const std::string cfg = path("pair/node0/node.json");
  std::ifstream in(cfg);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Its own ports, and a peer port nothing listens on.
  const int absent = free_port();
  for (const auto& [from, to] :
       {std::pair{26656, p2p_port_}, std::pair{26657, absent}, std::pair{8545, api_port_}})
    text = std::regex_replace(text, std::regex("127\\.0\\.0\\.1:" + std::to_string(from)),
                              "127.0.0.1:" + std::to_string(to));
  std::ofstream(cfg) << text;
  // Beside it, a node that follows the chain without a validator key, whose
  // only peer is a port nothing listens on.
  const std::string follower_cfg = path("pair/node1/node.json");
  std::ifstream fin(follower_cfg);
  std::string ftext((std::istreambuf_iterator<char>(fin)), {});
  const int lonely = free_port(), follower_api = free_port();
  const std::string unreachable = "127.0.0.1:" + std::to_string(free_port());
  ftext = std::regex_replace(ftext, std::regex("127\\.0\\.0\\.1:26656"), unreachable);
  ftext =
      std::regex_replace(ftext, std::regex("127\\.0\\.0\\.1:26657"), "127.0.0.1:" + std::to_string(lonely));
  ftext = std::regex_replace(ftext, std::regex("127\\.0\\.0\\.1:8546"),
                             "127.0.0.1:" + std::to_string(follower_api));
  ftext = std::regex_replace(ftext, std::regex("\"validator_key\": \"[^\"]*\""), "\"validator_key\": null");
  std::ofstream(follower_cfg) << ftext;
  const uint64_t started_ms = now_ms();
  Child node(kBin, {"run", "--config", cfg}, {"NO_COLOR=1"});
  Child follower(kBin, {"run", "--config", follower_cfg}, {"NO_COLOR=1"});
  const std::string warning =
      " WARN waiting for validators: 1 of 2 seen (50% of the weight), a block needs more than two thirds\n";
  ASSERT_TRUE(eventually([&] { return node.out().find(warning) != std::string::npos; }, 40s, 200ms))
      << node.out() << node.err();
  // The follower names the peer it tried and why it failed, in its log and
  // its /status; it waits for blocks, not for validators, and says nothing
  // of them (its height has been under way as long as the validator's).
  const std::string no_peer = " WARN no peer reachable: tried " + unreachable +
                              " (connection refused: nothing listens on that port); still trying\n";
  EXPECT_TRUE(eventually([&] { return follower.out().find(no_peer) != std::string::npos; }, 5s, 100ms))
      << follower.out();
  auto status = get("http://127.0.0.1:" + std::to_string(follower_api), "/status");
  ASSERT_TRUE(status.ok()) << status.error().message;
  const json::Value* reach = status->find("no_peer_reachable");
  ASSERT_TRUE(reach && reach->is_object()) << json::write(*status);
  const uint64_t since = reach->find("since_ms")->as_u64().value_or(0);
  EXPECT_GE(since, started_ms);
  EXPECT_LE(since, now_ms());
  EXPECT_EQ(json::write(*reach->find("tried")),
            "[{\"address\":\"" + unreachable +
                "\",\"error\":\"connection refused: nothing listens on that port\"}]");
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(follower.out().find("waiting for validators"), std::string::npos) << follower.out();
  follower.kill(SIGINT);
  EXPECT_EQ(follower.wait_for(20s).status, 0);
  node.kill(SIGINT);
  const Finished stopped = node.wait_for(20s);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  const std::regex idle(" INFO no transactions; the next empty block at [0-9T:-]+Z \\(in [0-9]+ s\\)\n");
  EXPECT_EQ(std::distance(std::sregex_iterator(stopped.out.begin(), stopped.out.end(), idle),
                          std::sregex_iterator()),
            1)
      << "once for the height, not every tick:\n"
      << stopped.out;
  EXPECT_LT(stopped.out.find(" INFO no transactions;"), stopped.out.find(warning));

  // Started again, the validator does not sign again what it signed before
  // the stop, and says so plainly: the guard at work is no error.
  std::ifstream guard_in(path("pair/node0/data/sign_state.json"));
  const std::string guard_text((std::istreambuf_iterator<char>(guard_in)), {});
  auto guard = json::parse(guard_text);
  ASSERT_TRUE(guard.ok()) << guard_text;
  const json::Value* last = guard->find("last");
  const uint64_t round = *last->find("round")->as_u64(), step = *last->find("step")->as_u64();
  ASSERT_EQ(*last->find("height")->as_u64(), 1u) << guard_text;
  const std::string refusal =
      round == 0 && step == 2
          ? " INFO already signed the prevote of height 1 round 0 before the restart; not signing it again\n"
          : fmt::format(
                " INFO already signed the {} of height 1 round {} before the restart; not signing the "
                "earlier prevote of height 1 round 0\n",
                step == 1   ? "proposal"
                : step == 2 ? "prevote"
                            : "precommit",
                round);
  Child again(kBin, {"run", "--config", cfg}, {"NO_COLOR=1"});
  EXPECT_TRUE(eventually([&] { return again.out().find(refusal) != std::string::npos; }, 20s, 100ms))
      << refusal << again.out();
  again.kill(SIGINT);
  const Finished restarted = again.wait_for(20s);
  EXPECT_EQ(restarted.status, 0);
  EXPECT_EQ(restarted.out.find(" ERROR "), std::string::npos) << restarted.out;
}

TEST_F(RunNode, MissingConfigAndBusyPortFailWithoutHanging) {
  const Finished missing = run_program(kBin, {"run", "--config", path("none.json")}, 20s);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "Error: reading " + path("none.json") + "\n\nCaused by:\n    No such file or directory\n");
  EXPECT_EQ(missing.out, "");

  HeldPort busy;
  const std::string cfg = path("net/node0/node.json");
  std::ifstream in(cfg);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  text = std::regex_replace(text, std::regex("127\\.0\\.0\\.1:" + std::to_string(api_port_)),
                            "127.0.0.1:" + std::to_string(busy.port));
  std::ofstream(cfg) << text;
  const Finished f = run_program(kBin, {"run", "--config", cfg}, 30s, {"NO_COLOR=1"});
  EXPECT_EQ(f.status, 1) << f.out << f.err;
  EXPECT_NE(f.out.find("loaded at height"), std::string::npos) << "the node started first";
  EXPECT_EQ(f.err.rfind("Error: ", 0), 0u) << f.err;
  EXPECT_NE(f.err.find("in use"), std::string::npos) << f.err;
}

}  // namespace
}  // namespace qvl::cli
