// Clock: the time the desktop app's waits are measured in, with the sleep
// that goes with it.
//
// The supervisor's back-off and its ten-second kill, the wait for a node
// left over from an earlier run and the status thread's one-second tick all
// read `now` and sleep through one Clock, so that a test can run minutes of
// supervision in seconds (a clock that advances faster than the real one, or
// one that only moves when it sleeps). Instants are those of one monotonic
// clock; durations compare exactly (seconds and nanoseconds).
//
// Implementations are safe to share between threads.
#pragma once

#include <chrono>

#include "util/clock.h"

namespace qvl::desktop {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  // Returns once at least `d` of this clock's time has passed.
  virtual void sleep_for(Duration d) const = 0;
};

// The operating system's monotonic clock and sleep.
class SystemClock final : public Clock {
 public:
  Instant now() const override;
  void sleep_for(Duration d) const override;
  // One shared instance: the clock has no state.
  static const SystemClock& instance();
};

}  // namespace qvl::desktop
