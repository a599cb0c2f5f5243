/*
 * Three independent checks run on each tick and turn the node's state into log lines about what it
 * is waiting for. Each check keeps its own memory of when its condition began or was last
 * reported, which limits how often it speaks and is cleared or replaced when the condition ends.
 * The idle check compares wall-clock times, because block timestamps use them, while the other two
 * measure intervals on the caller's monotonic clock. The text is built by static functions that
 * depend only on their arguments.
 */
#include "node/wait_notices.h"

#include <ctime>
#include <set>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace qvl::node {

std::string WaitNotices::idle_line(uint64_t next_block_ms, uint64_t wall_now_ms) {
  const auto secs = static_cast<std::time_t>(next_block_ms / 1000);
  // A due time already past counts as 0 instead of wrapping the unsigned subtraction. The wait is
  // rounded up below, so 1500 ms reads as 2 s.
  const uint64_t in_ms = next_block_ms > wall_now_ms ? next_block_ms - wall_now_ms : 0;
  return fmt::format("no transactions; the next empty block at {:%Y-%m-%dT%H:%M:%S}Z (in {} s)",
                     fmt::gmtime(secs), (in_ms + 999) / 1000);
}

std::string WaitNotices::quorum_line(size_t seen, size_t validators, u128 seen_weight, u128 total_weight) {
  // The division truncates, so exactly two thirds shows as 66%. A total weight of zero shows 0%
  // and avoids dividing by it.
  const auto percent = static_cast<unsigned>(total_weight == 0 ? 0 : seen_weight * 100 / total_weight);
  return fmt::format(
      "waiting for validators: {} of {} seen ({}% of the weight), a block needs more than two thirds", seen,
      validators, percent);
}

std::string WaitNotices::unreachable_line(const p2p::NoPeerReachable& report) {
  std::string tried;
  for (const p2p::DialFailure& f : report.tried)
    tried += fmt::format("{}{} ({})", tried.empty() ? "" : ", ", f.address, f.error);
  return fmt::format("no peer reachable: tried {}; still trying", tried);
}

void WaitNotices::tick(Node& node, uint64_t mono_now_ms) {
  idle_tick(node);
  quorum_tick(node, mono_now_ms);
  reach_tick(node, mono_now_ms);
}

void WaitNotices::reach_tick(Node& node, uint64_t now) {
  const std::optional<p2p::NoPeerReachable> report = node.wire().no_peer_reachable();
  // One tick with a peer reached forgets both times, so the next outage has to last kReachWaitMs
  // again before its first notice.
  if (!report) {
    unreached_since_.reset();
    unreached_told_.reset();
    return;
  }
  if (!unreached_since_) unreached_since_ = now;
  if (now - *unreached_since_ < kReachWaitMs) return;
  if (unreached_told_ && now - *unreached_told_ < kReachNoticeMs) return;
  unreached_told_ = now;
  node.log(LogLevel::warn, unreachable_line(*report));
}

void WaitNotices::idle_tick(Node& node) {
  const uint64_t height = node.state.height + 1;
  // The height is remembered only once the line is logged, so a node that is not idle yet is asked
  // again on the next tick.
  if (node.started || idle_told_ == height) return;
  const uint64_t now = node.env().now_ms();
  if (!node.idle(now)) return;
  idle_told_ = height;
  node.log(LogLevel::info, idle_line(node.state.last_timestamp_ms + node.state.params.heartbeat_ms, now));
}

void WaitNotices::quorum_tick(Node& node, uint64_t now) {
  const uint64_t height = node.state.height + 1;
  const std::optional<Address> me = node.own_address();
  if (!node.started || !me || !node.in_active_set(*me)) {
    under_way_.reset();
    warned_at_.reset();
    return;
  }
  // A new height restarts the wait, so the time spent on the previous block never counts towards
  // this one's warning.
  if (!under_way_ || under_way_->first != height) {
    under_way_ = {height, now};
    warned_at_.reset();
  }
  if (now - under_way_->second < kQuorumWarnMs) return;
  if (warned_at_ && now - *warned_at_ < kQuorumWarnMs) return;
  for (const auto& [peer, known] : node.peer_heights)
    if (known.height > node.state.height) return;  // catching up: the chain is elsewhere

  // A set, so a validator with several votes weighs once. At round 4 votes from round 3 on count;
  // round 0 has no previous round, and subtracting would wrap.
  std::set<Address> seen{*me};
  const uint32_t from = node.round == 0 ? 0 : node.round - 1;
  for (const auto& [key, by_validator] : node.votes)
    if (key.first >= from)
      for (const auto& [validator, vote] : by_validator) seen.insert(validator);
  u128 weight = 0;
  for (const Address& a : seen) weight += node.active_weight_of(a);
  const u128 total = node.active_weight();
  // With enough weight seen, warned_at_ stays untouched, so a later loss of validators at this
  // height can be reported on the next tick.
  if (total == 0 || weight * 3 > total * 2) return;
  warned_at_ = now;
  node.log(LogLevel::warn, quorum_line(seen.size(), node.state.content.active.size(), weight, total));
}

}  // namespace qvl::node
