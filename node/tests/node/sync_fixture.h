// Helpers for the sync tests: chains of certified blocks, snapshots that
// pass every content check, and a blocking pool that holds its tasks until
// the test runs them.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"
#include "state/active_set.h"

namespace qvl::nodetest {

// Precommit signatures of `signers` (indexes into keys) for a block.
inline Commit commit_of(const State& s, const std::vector<KeyPair>& keys, const std::vector<size_t>& signers,
                        uint64_t height, uint32_t round, const Hash& block_hash) {
  Commit c{height, round, block_hash, {}};
  for (size_t i : signers)
    c.sigs.push_back(
        {keys[i].address(), signed_vote(s, keys[i], VoteType::Precommit, height, round, block_hash).sig});
  return c;
}

// `n` blocks continuing `from`, each built by the fake ledger and certified
// by validators 0, 1 and 2; `from` is advanced past them.
inline std::vector<store::StoredBlock> chain_after(FakeLedger& ledger, State& from,
                                                   const std::vector<KeyPair>& keys, size_t n) {
  std::vector<store::StoredBlock> out;
  std::optional<Commit> last;
  for (size_t i = 0; i < n; ++i) {
    Block b = *ledger.build_block(from, keys[0].address(), from.last_timestamp_ms + 1, {}, last, {}, {});
    Commit c = commit_of(from, keys, {0, 1, 2}, b.header.height, 0, b.header.hash());
    if (!ledger.apply_block(from, b, false).ok()) fault("chain_after: block does not apply");
    last = c;
    out.push_back({std::move(b), std::move(c)});
  }
  return out;
}

// A snapshot of `base` as the state after a block at `height`, made at
// `time`, whose header commits to everything in it and whose commit is
// signed by `signers` of the state's previous set.
inline store::Snapshot snapshot_at(State base, const std::vector<KeyPair>& keys, uint64_t height,
                                   uint64_t time, std::vector<size_t> signers = {0, 1, 2}) {
  State& s = base;
  s.height = height;
  s.last_timestamp_ms = time;
  s.content.prev_active = s.content.active;
  types::BlockHeader h;
  h.chain_id = s.chain_id;
  h.genesis_hash = s.genesis_hash;
  h.height = height;
  h.timestamp_ms = time;
  h.proposer = keys[0].address();
  h.state_root = s.root();
  h.validators_hash = state::validators_hash(s);
  h.next_validators_hash = state::validators_hash(s);
  s.last_block_hash = h.hash();
  Commit c = commit_of(s, keys, signers, height, 0, h.hash());
  return store::Snapshot{h, std::move(s), std::move(c)};
}

// Holds the tasks handed to it; run() runs them in order, answering through
// the given wire as the inline pool does.
class HeldBlocking : public Blocking {
 public:
  std::vector<std::function<void(Outbox&)>> tasks;
  void spawn(std::function<void(Outbox&)> task) override { tasks.push_back(std::move(task)); }
  void run(Wire& wire) {
    InlineBlocking now(wire);
    std::vector<std::function<void(Outbox&)>> todo = std::move(tasks);
    tasks.clear();
    for (auto& t : todo) now.spawn(std::move(t));
  }
};

}  // namespace qvl::nodetest
