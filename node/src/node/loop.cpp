/*
 * Each call to run_one takes at most one input and returns its kind. Once an input leaves a halt
 * reason, later calls return none and whatever is queued stays there.
 */
#include "node/loop.h"

namespace qvl::node {

ConsensusLoop::Input ConsensusLoop::run_one(uint64_t now) {
  if (halt_) return Input::none;
  if (!timers_.empty()) {
    Event ev = std::move(timers_.front());
    timers_.pop_front();
    node_.handle(std::move(ev));
    node_.process_rules();
    node_.publish(false);
    after_input();
    return Input::timer;
  }
  if (now >= next_tick_ms_) {
    // Steps from the due time, not from now: due at 1000 and called at 3500, ticks run for 1000,
    // 2000 and 3000.
    next_tick_ms_ += kTickMs;
    node_.regossip();
    node_.sync_tick();
    waits_.tick(node_, now);
    node_.publish(false);
    std::erase_if(node_.served, [&](const auto& kv) { return now - kv.second >= kThrottleExpiryMs; });
    std::erase_if(node_.sync_asked, [&](const auto& kv) { return now - kv.second >= kThrottleExpiryMs; });
    after_input();
    return Input::tick;
  }
  if (!events_.empty()) {
    Event ev = std::move(events_.front());
    events_.pop_front();
    node_.handle(std::move(ev));
    node_.process_rules();
    node_.publish(false);
    after_input();
    return Input::event;
  }
  return Input::none;
}

void ConsensusLoop::after_input() {
  if (node_.halted) {
    halt_ = std::move(node_.halted);
    // A moved-from optional still holds a value, so the reset is what clears it.
    node_.halted.reset();
  }
}

}  // namespace qvl::node
