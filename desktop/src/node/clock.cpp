/*
 * Backs Clock with the standard steady clock and thread sleep, sharing one static instance built
 * on first use.
 */
#include "desktop/src/node/clock.h"

#include <thread>

namespace qvl::desktop {

Instant SystemClock::now() const { return std::chrono::steady_clock::now(); }

void SystemClock::sleep_for(Duration d) const { std::this_thread::sleep_for(d); }

const SystemClock& SystemClock::instance() {
  static const SystemClock clock;
  return clock;
}

}  // namespace qvl::desktop
