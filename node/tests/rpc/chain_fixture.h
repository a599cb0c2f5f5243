// The fixture chain of the route tests: the generator's world with its
// setup (vesting, names, new validators and delegations, assets with a
// frozen holder, open contracts, vaults with delayed actions), then blocks
// that propose a recovery, claim a contract and move coins, stored with
// their commits; snapshots at heights 1, 2 and 4; blocks 1 and 2 pruned into
// the history; the active validator set stored.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "rpc_fixture.h"
#include "state/active_set.h"

namespace qvl::rpctest {

class RichNode {
 public:
  RichNode() : chain(txgen::Options{.actors = 24, .seed = 1, .setup = true}), node(chain) {
    node.peers = {"10.0.0.1:7000", "10.0.0.2:7000"};
    txgen::World& w = chain.w;
    const auto& A = w.actors;
    claim_preimage = w.preimages.at(chain.state.content.htlcs.find(w.htlc_claimable)->hash_sha256);
    claim_hash = chain.state.content.htlcs.find(w.htlc_claimable)->hash_sha256;
    // 1: a recovery of actor 13 proposed by its guardian 16, and the
    // claimable contract claimed by its recipient (actor 10).
    node.advance(
        {chain.tx(16, types::ProposeRecovery{A[13], types::AccountKey{Alg::MlDsa44, w.keys[5].public_key}}),
         chain.tx(10, types::HtlcClaim{w.htlc_claimable, claim_preimage})});
    snapshot();
    node.advance({chain.tx(1, types::Transfer{A[2], 123'456'789})});
    snapshot();
    node.advance({chain.tx(2, types::Transfer{A[3], 5})});
    node.advance();
    snapshot();
    node.advance();
    store::Store& st = node.handle.store;
    st.history = true;
    (void)st.prune_below(3);
    const auto set = state::validator_set(chain.state);
    if (!st.save_valset(set).ok()) fault("valset");
    valset_hash = hex::encode(types::validators_hash(set));
    node.publish();
  }

  void snapshot() {
    // The snapshot of the chain's current height, with its block's header.
    auto b = node.handle.store.load(chain.state.height);
    if (!b.ok() || !*b) fault("snapshot: no block");
    store::Snapshot s{(*b)->block.header, chain.state.clone(), (*b)->commit};
    if (!node.handle.store.save_snapshot(s).ok()) fault("snapshot");
  }

  std::string hex_of(size_t actor) const { return chain.w.actors[actor].to_hex(); }

  blocktest::Chain chain;
  TestNode node;
  Hash claim_preimage{};
  Hash claim_hash{};
  std::string valset_hash;
};

// Golden answers under node/tests/rpc/golden/. QVL_UPDATE_GOLDEN=1 writes
// them instead of comparing.
inline std::string golden_path(const std::string& name) {
  return std::string(QVL_SOURCE_DIR) + "/node/tests/rpc/golden/" + name + ".json";
}

inline void expect_golden(const std::string& name, const std::string& body) {
  const std::string path = golden_path(name);
  if (std::getenv("QVL_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << body << "\n";
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << "no golden file " << path << " (run with QVL_UPDATE_GOLDEN=1)";
  std::stringstream ss;
  ss << in.rdbuf();
  std::string want = ss.str();
  if (!want.empty() && want.back() == '\n') want.pop_back();
  EXPECT_EQ(body, want) << "answer differs from " << path;
}

// Whether every object's members are in ascending byte order of their
// names, at every depth.
inline bool sorted_everywhere(const json::Value& v) {
  if (v.is_array()) {
    for (const json::Value& e : v.as_array())
      if (!sorted_everywhere(e)) return false;
  } else if (v.is_object()) {
    const auto members = v.as_object();
    for (size_t i = 0; i < members.size(); ++i) {
      if (i > 0 && !(members[i - 1].name < members[i].name)) return false;
      if (!sorted_everywhere(members[i].value)) return false;
    }
  }
  return true;
}

}  // namespace qvl::rpctest
