// Four validators, each a node started with node::start in this process,
// over the real peer network on loopback ports the system picks: they
// finalise the same blocks with the transactions submitted through their
// handles, and one of them, stopped and started again, catches up.
#include <gtest/gtest.h>

#include <map>

#include "chain_dir.h"
#include "node/start.h"
#include "support/temp_dir.h"
#include "util/hex.h"

namespace qvl::nodetest {
namespace {

using namespace std::chrono_literals;

constexpr size_t kValidators = 4;
constexpr uint64_t kNetBlockMs = 150;
constexpr uint64_t kNetHeartbeatMs = 150;
constexpr uint64_t kHeights = 50;

// Every block each node made final, by height.
class Finals {
 public:
  StartOptions options(size_t node) {
    StartOptions o;
    o.log = logs_[node].sink();
    o.exit = [this, node](int code) {
      std::lock_guard lock(mu_);
      exits_.emplace_back(node, code);
    };
    o.on_final = [this, node](const Block& b, const Commit&) {
      std::lock_guard lock(mu_);
      blocks_[node][b.header.height] = b;
    };
    o.net.redial = 300ms;
    return o;
  }
  std::map<uint64_t, Block> of(size_t node) {
    std::lock_guard lock(mu_);
    return blocks_[node];
  }
  std::vector<std::pair<size_t, int>> exits() {
    std::lock_guard lock(mu_);
    return exits_;
  }
  const LogLines& logs(size_t node) const { return logs_[node]; }

 private:
  std::mutex mu_;
  std::map<size_t, std::map<uint64_t, Block>> blocks_;
  std::vector<std::pair<size_t, int>> exits_;
  LogLines logs_[kValidators];
};

uint64_t height_of(const Started& n) { return n.handle().view->read().height; }

// Submits `tx` through the node's handle and waits for the answer.
Answer submit(const Started& n, Tx tx) {
  auto [reply, answer] = Reply::make();
  if (!n.handle().events->send(SubmitEvent{std::move(tx), std::move(reply)}))
    return Error("the loop has ended");
  if (answer.wait_for(10s) != std::future_status::ready) return Error("no answer in time");
  return answer.get();
}

TEST(Network, FourValidatorsAgreeOverTcpAndARestartedOneCatchesUp) {
  testkit::TempDir tmp;
  ChainDir chain(tmp.path("."), kValidators, kNetBlockMs, kNetHeartbeatMs);
  Finals finals;
  std::vector<Config> configs;
  std::vector<std::optional<Started>> nodes(kValidators);
  std::vector<std::string> addrs;
  for (size_t i = 0; i < kValidators; ++i) {
    // Each node dials the ones started before it, so every pair is
    // connected once.
    configs.push_back(chain.config(i, addrs));
    auto n = start(configs[i], finals.options(i));
    ASSERT_TRUE(n.ok()) << n.error().message();
    addrs.push_back("127.0.0.1:" + std::to_string(n->p2p_port()));
    nodes[i].emplace(std::move(*n));
  }

  // Transfers from every validator's account, each account's through
  // another node (one node for all of an account's nonces, which must
  // arrive in order).
  const View first_view = nodes[0]->handle().view->read();
  const State& genesis_state = *first_view.state;
  size_t submitted = 0;
  for (uint64_t nonce = 0; nonce < 3; ++nonce) {
    for (size_t from = 0; from < kValidators; ++from) {
      const KeyPair& k = chain.keys[from];
      Tx tx = Tx::make(genesis_state.chain_id, k.address(), nonce,
                       types::Transfer{chain.keys[(from + 1) % kValidators].address(), 1000 + nonce},
                       2 * genesis_state.content.base_fee + 10, k.alg);
      Tx signed_tx = *Tx::sign(std::move(tx), k, genesis_state.genesis_hash, nonce == 0);
      const Answer a = submit(*nodes[(from + 1) % kValidators], signed_tx);
      ASSERT_TRUE(a.ok()) << a.error().message();
      EXPECT_EQ(*a, hex::encode(signed_tx.hash(genesis_state.genesis_hash)));
      ++submitted;
    }
  }

  auto min_height = [&](std::initializer_list<size_t> which) {
    uint64_t m = UINT64_MAX;
    for (size_t i : which) m = std::min(m, height_of(*nodes[i]));
    return m;
  };
  ASSERT_TRUE(eventually(
      [&] {
        return min_height({0, 1, 2, 3}) >= kHeights;
      },
      60s))
      << "heights " << height_of(*nodes[0]) << " " << height_of(*nodes[1]) << " " << height_of(*nodes[2])
      << " " << height_of(*nodes[3]);

  // The same block at every height on every node, carrying every submitted
  // transaction once.
  const std::map<uint64_t, Block> reference = finals.of(0);
  for (size_t i = 1; i < kValidators; ++i) {
    const std::map<uint64_t, Block> mine = finals.of(i);
    for (uint64_t h = 1; h <= kHeights; ++h) {
      ASSERT_TRUE(mine.count(h) && reference.count(h)) << "node " << i << " height " << h;
      EXPECT_EQ(mine.at(h).header.hash(), reference.at(h).header.hash()) << "node " << i << " height " << h;
    }
  }
  size_t included = 0;
  for (const auto& [h, b] : reference) included += b.txs.size();
  EXPECT_EQ(included, submitted);
  for (size_t from = 0; from < kValidators; ++from)
    EXPECT_EQ(nodes[1]->handle().view->read().state->content.accounts.find(chain.keys[from].address())->nonce,
              3u);

  // Validator 3 stops; the other three go on (three quarters of the
  // weight), and validator 3, started again on its folder, catches up and
  // decides with them.
  nodes[3]->stop();
  const uint64_t stopped_at = height_of(*nodes[3]);
  nodes[3].reset();
  ASSERT_TRUE(eventually(
      [&] {
        return min_height({0, 1, 2}) >= stopped_at + 5;
      },
      15s))
      << "the three went on to " << min_height({0, 1, 2});
  auto again = start(configs[3], finals.options(3));
  ASSERT_TRUE(again.ok()) << again.error().message();
  nodes[3].emplace(std::move(*again));
  EXPECT_TRUE(finals.logs(3).has(fmt::format("chain qvl-sim loaded at height {}", stopped_at)));
  const uint64_t target = min_height({0, 1, 2}) + 3;
  if (!eventually([&] { return height_of(*nodes[3]) >= target; }, 30s)) {
    std::string lines;
    for (const std::string& l : finals.logs(3).lines()) lines += "\n  " + l;
    FAIL() << "the restarted node is at " << height_of(*nodes[3]) << ", the others at "
           << min_height({0, 1, 2}) << "; its log:" << lines;
  }
  // Node 0 may be a moment behind the one that caught up.
  ASSERT_TRUE(eventually([&] { return height_of(*nodes[0]) >= target; }, 5s));
  const std::map<uint64_t, Block> caught = finals.of(3);
  const std::map<uint64_t, Block> ref = finals.of(0);
  for (uint64_t h = stopped_at + 1; h <= target; ++h) {
    ASSERT_TRUE(caught.count(h)) << "the restarted node skipped height " << h;
    ASSERT_TRUE(ref.count(h)) << "node 0 skipped height " << h;
    EXPECT_EQ(caught.at(h).header.hash(), ref.at(h).header.hash()) << "height " << h;
  }
  // The peers show up in the published views.
  EXPECT_FALSE(nodes[0]->handle().view->read().peers.empty());

  for (auto& n : nodes) n->stop();
  EXPECT_TRUE(finals.exits().empty()) << "a node halted or faulted";
}

}  // namespace
}  // namespace qvl::nodetest
