// SleepGuard: keeps the computer awake while the node validates.
//
// On Linux this is systemd-logind's inhibitor lock: Inhibit("sleep:idle",
// "Quorveler", "Quorveler validator is running", "block") over the system
// D-Bus, which answers with a descriptor; the lock lasts while the
// descriptor stays open. Where there is no system bus (a container, CI) or
// logind refuses, `take` gives nothing and the status shows that sleep is
// not prevented. The display may still sleep.
//
// An assertion is released by destroying it. Thread-safety: `take` may be
// called from any thread; the status thread is the only caller.
#pragma once

#include <memory>

namespace qvl::desktop {

class PowerAssertion {
 public:
  virtual ~PowerAssertion() = default;
};

class SleepGuard {
 public:
  virtual ~SleepGuard() = default;
  // A held assertion, or none when it could not be taken.
  virtual std::unique_ptr<PowerAssertion> take() = 0;
};

std::unique_ptr<SleepGuard> make_logind_sleep_guard();

}  // namespace qvl::desktop
