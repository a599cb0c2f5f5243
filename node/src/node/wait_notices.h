// WaitNotices: what a node says while it waits, so that an operator looking
// at a quiet node knows why it is quiet.
//
// - An idle height: when the node waits for its heartbeat (Node::idle: no
//   transaction, no evidence, no action due), once for that height, INFO
//   "no transactions; the next empty block at {time} (in {n} s)", the time
//   in UTC.
// - Too few validators: when a height has been under way for
//   kQuorumWarnMs with no block final, and the validators this node hears
//   from weigh two thirds of the active weight or less, WARN every
//   kQuorumWarnMs "waiting for validators: {k} of {n} seen ({p}% of the
//   weight), a block needs more than two thirds". A validator is seen when
//   it is this node, or when the node holds a vote of it for the current or
//   the previous round (every running validator votes in each round and
//   re-sends its votes every tick). A node whose peers report later heights
//   is catching up and says nothing of the kind, and neither does a node
//   that is not an active validator: it waits for blocks, not for votes.
// - No peer: while the node reaches no peer and a dial has failed
//   (Wire::no_peer_reachable), from kReachWaitMs after the first failure
//   on (by then every dialler has met its first answer), WARN every
//   kReachNoticeMs "no peer reachable: tried {address} ({why}), ...; still
//   trying", each address with its newest failure.
//
// The consensus loop calls `tick` once a second; nothing here changes the
// node. Not thread-safe: it lives on the loop, as the node does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "node/node.h"

namespace qvl::node {

inline constexpr uint64_t kQuorumWarnMs = 10'000;
inline constexpr uint64_t kReachWaitMs = 3'000;
inline constexpr uint64_t kReachNoticeMs = 60'000;

class WaitNotices {
 public:
  // Logs through the node what the node waits for at monotonic time
  // `mono_now_ms`.
  void tick(Node& node, uint64_t mono_now_ms);

  // The lines, made from their facts (for the tests).
  static std::string idle_line(uint64_t next_block_ms, uint64_t wall_now_ms);
  static std::string quorum_line(size_t seen, size_t validators, u128 seen_weight, u128 total_weight);
  static std::string unreachable_line(const p2p::NoPeerReachable& report);

 private:
  void idle_tick(Node& node);
  void quorum_tick(Node& node, uint64_t mono_now_ms);
  void reach_tick(Node& node, uint64_t mono_now_ms);

  std::optional<uint64_t> idle_told_;  // the height whose idle wait was told
  // The height under way and since when (monotonic ms), and the last warning.
  std::optional<std::pair<uint64_t, uint64_t>> under_way_;
  std::optional<uint64_t> warned_at_;
  // Since when (monotonic ms) no peer is reached, and the last notice.
  std::optional<uint64_t> unreached_since_;
  std::optional<uint64_t> unreached_told_;
};

}  // namespace qvl::node
