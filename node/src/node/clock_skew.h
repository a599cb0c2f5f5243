// ClockSkew: whether this node's wall clock agrees with its peers'.
//
// A validator whose clock is off by more than the drift its peers allow
// costs the network a round at every height it leads: ahead, its proposals
// are dated in the future and get nil prevotes; behind, it waits for the
// next height's start long after the others and proposes late (and
// prevotes nil on every proposal, which it sees as future-dated). Nothing
// else tells the operator, so the node compares the block time of every
// fresh proposal it accepts from a peer (a block the leader made just then,
// dated by the leader's clock) with its own clock when the proposal
// arrives. The median of the last `kSamples` offsets is this node's clock
// against its peers', give or take the time a proposal travels; one peer
// with a wrong clock moves the median little.
//
// see() returns the WARN line to log when the median of at least
// `kMinSamples` offsets is beyond the drift, at most once a minute. Pure:
// both clocks are passed in. Not thread-safe (the consensus loop's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace qvl::node {

class ClockSkew {
 public:
  static constexpr size_t kSamples = 9;
  static constexpr size_t kMinSamples = 5;
  static constexpr uint64_t kWarnEveryMs = 60'000;

  // `allowed_ms`: how far ahead of a node's clock a block may be dated and
  // still get its prevote.
  explicit ClockSkew(uint64_t allowed_ms) : allowed_ms_(allowed_ms) {}

  // A peer's fresh proposal dated `block_ms`, accepted at `now_ms` on this
  // node's wall clock and `mono_ms` on its monotonic clock.
  std::optional<std::string> see(uint64_t block_ms, uint64_t now_ms, uint64_t mono_ms);

  // The median offset (this node's clock minus the peers' block times, in
  // ms; positive: this clock is ahead), once there are kMinSamples.
  std::optional<int64_t> offset_ms() const;

 private:
  uint64_t allowed_ms_;
  std::deque<int64_t> offsets_;
  std::optional<uint64_t> warned_at_;  // monotonic ms
};

}  // namespace qvl::node
