// View: the copy of the node's position and last final state that the
// consensus loop publishes for readers (the HTTP API, the transaction
// screening worker). One writer (the loop), many readers; readers copy what
// they need under the read lock and work on the copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "crypto/address.h"
#include "node/step.h"
#include "p2p/net.h"
#include "state/state.h"

namespace qvl::node {

struct View {
  std::string chain_id;
  std::string genesis_hash;
  std::shared_ptr<const State> state;
  uint64_t height = 0;
  uint32_t round = 0;
  Step step = Step::Propose;
  std::vector<std::string> peers;
  // Set while the node reaches no peer, once a dial has failed.
  std::optional<p2p::NoPeerReachable> no_peer_reachable;
  size_t mempool = 0;
  std::optional<Address> validator;
  std::optional<Address> faucet;
};

// The View as start-up sets it, before the loop's first publish: the
// rebuilt state at its height, round 0, step "propose", no peers, an empty
// pool.
inline View initial_view(const State& state, std::string genesis_hash, std::optional<Address> validator,
                         std::optional<Address> faucet) {
  View v;
  v.chain_id = state.chain_id;
  v.genesis_hash = std::move(genesis_hash);
  v.state = std::make_shared<const State>(state.clone());
  v.height = state.height;
  v.validator = validator;
  v.faucet = faucet;
  return v;
}

// The View behind its read-write lock. Lock order: while holding the write
// lock the loop may take the peer network's peer-table lock, never the other
// way round.
class SharedView {
 public:
  View read() const {
    std::shared_lock lock(mu_);
    return view_;
  }
  // The shared state alone: what a reader that needs nothing else takes.
  std::shared_ptr<const State> state() const {
    std::shared_lock lock(mu_);
    return view_.state;
  }
  template <typename F>
  void write(F&& f) {
    std::unique_lock lock(mu_);
    f(view_);
  }

 private:
  mutable std::shared_mutex mu_;
  View view_;
};

}  // namespace qvl::node
