// ConsensusLoop: the consensus loop's body, free of any run time.
//
// It holds the timer queue and the event queue and the one-second tick, and
// takes its inputs in a fixed priority, the first ready one winning: timer
// events, then a due tick, then events. Each input is handled completely
// (an event: handle, rules, publish; a tick: regossip, the sync tick, the
// wait notices, publish, throttle expiry) before the next is taken. The real run time
// feeds the queues from its tasks; the simulation feeds them on simulated
// time.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "node/event.h"
#include "node/node.h"
#include "node/wait_notices.h"

namespace qvl::node {

inline constexpr uint64_t kTickMs = 1000;
inline constexpr uint64_t kThrottleExpiryMs = 60'000;

class ConsensusLoop {
 public:
  enum class Input { none, timer, tick, event };

  // The first tick is due at `mono_now_ms`.
  ConsensusLoop(Node& node, uint64_t mono_now_ms) : node_(node), next_tick_ms_(mono_now_ms) {}

  void post_timer(Event ev) { timers_.push_back(std::move(ev)); }
  void post_event(Event ev) { events_.push_back(std::move(ev)); }

  // Handles the first ready input; `none` when nothing is ready. Ticks
  // missed while busy come one after the other, one per missed second.
  Input run_one(uint64_t mono_now_ms);

  // The halt reason, taken out of the node after the input that set it.
  std::optional<std::string> halt_reason() const { return halt_; }
  bool pending() const { return !timers_.empty() || !events_.empty(); }
  uint64_t next_tick_ms() const { return next_tick_ms_; }
  size_t queued_events() const { return events_.size(); }
  size_t queued_timers() const { return timers_.size(); }

 private:
  void after_input();

  Node& node_;
  std::deque<Event> timers_;
  std::deque<Event> events_;
  uint64_t next_tick_ms_;
  std::optional<std::string> halt_;
  WaitNotices waits_;
};

}  // namespace qvl::node
