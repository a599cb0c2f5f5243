// A node under test among `n` validators of equal weight, the node itself
// validator `me` (or no validator at all), with the stand-ins of harness.h.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "store/fs.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"
#include "util/hex.h"

namespace qvl::nodetest {

struct Logged {
  LogLevel level;
  std::string line;
};

class NodeFixture {
 public:
  // `tune` may change the node's options before it is built.
  explicit NodeFixture(size_t n = 4, std::optional<size_t> me = 0, uint64_t block_time_ms = 1000,
                       const std::function<void(NodeOptions&)>& tune = {}) {
    for (size_t i = 0; i < n; ++i) keys.push_back(key_of(i + 1));
    State s = state_of(keys, block_time_ms);
    env.now = s.last_timestamp_ms + 10;
    NodeOptions o;
    if (me) {
      o.key = keys[*me];
      o.guard = *store::SignGuard::open(dir.path("."));
    }
    o.log = [this](LogLevel l, const std::string& line) { logs.push_back({l, line}); };
    if (tune) tune(o);
    node = std::make_unique<Node>(std::move(s), std::nullopt, env, wire, ledger, pools, std::move(o));
  }

  // Gives the node a real store in the scratch folder, over `fs`.
  void attach_store(std::shared_ptr<store::FileSystem> fs, uint64_t interval = 500) {
    node->store = *store::Store::open(dir.path("data"), interval, std::move(fs));
  }

  // Decides the height being decided with the leader's block of round 0
  // and precommits of `signers`; returns the block.
  Block decide(std::vector<size_t> signers = {1, 2, 3}, uint64_t time_offset = 1) {
    const size_t l = leader_index(0);
    Block b = block_for(0, time_offset);
    node->proposals.erase(0);
    auto r = node->accept_proposal(signed_proposal(st(), keys[l], 0, -1, b));
    if (!r.ok()) fault("decide: " + r.error().text);
    for (size_t i : signers) (void)node->add_vote(vote(i, VoteType::Precommit, 0, b.header.hash()));
    env.now = std::max(env.now, b.header.timestamp_ms);
    node->process_rules();
    return b;
  }

  const State& st() const { return node->state; }
  uint64_t h1() const { return node->state.height + 1; }

  // The leader's index of round r of the height being decided.
  size_t leader_index(uint32_t r) const {
    const Address a = *node->leader(h1(), r);
    for (size_t i = 0; i < keys.size(); ++i)
      if (keys[i].address() == a) return i;
    return SIZE_MAX;
  }
  // A valid block for the height, proposed by the leader of round r.
  Block block_for(uint32_t r, uint64_t time_offset = 1) {
    return *ledger.build_block(st(), keys[leader_index(r)].address(), st().last_timestamp_ms + time_offset,
                               {}, node->last_commit, {}, {});
  }
  Proposal proposal_for(uint32_t r, int64_t pol = -1) {
    return signed_proposal(st(), keys[leader_index(r)], r, pol, block_for(r));
  }
  Vote vote(size_t k, VoteType t, uint32_t r, std::optional<Hash> v) {
    return signed_vote(st(), keys[k], t, h1(), r, v);
  }
  bool logged(const std::string& line) const {
    for (const Logged& l : logs)
      if (l.line == line) return true;
    return false;
  }

  testkit::TempDir dir;
  std::vector<KeyPair> keys;
  TestEnv env;
  TestWire wire;
  FakeLedger ledger;
  FakePools pools;
  std::vector<Logged> logs;
  std::unique_ptr<Node> node;
};

}  // namespace qvl::nodetest
