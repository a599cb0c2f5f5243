// A monotonic clock that can be replaced in tests.
//
// Code that measures time (rate buckets, scores and bans, redial delays)
// takes a `const Clock&` instead of reading std::chrono::steady_clock
// itself, so that a test can drive it with ManualClock and never sleep.
// Instants are steady_clock time points; only differences between them mean
// anything.
#pragma once

#include <atomic>
#include <chrono>

namespace qvl {

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual Instant now() const = 0;
};

// The process's steady clock.
class RealClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  // One shared instance: it has no state.
  static const RealClock& instance() {
    static const RealClock c;
    return c;
  }
};

// A clock that moves only when told to. Safe to read from several threads
// while one thread advances it.
class ManualClock final : public Clock {
 public:
  ManualClock() : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count()) {}
  Instant now() const override {
    return Instant(std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(ns_.load())));
  }
  void advance(Duration d) { ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

 private:
  std::atomic<long long> ns_;
};

}  // namespace qvl
