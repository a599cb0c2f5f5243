// Clocks the node's threads read time from, injectable so that tests never
// sleep.
//
// MonotonicClock: instants for measuring intervals (rate limits, timers);
// never goes back, unrelated to the calendar. WallClock: milliseconds since
// the Unix epoch, as block timestamps are written; may jump.
//
// The real clocks read the operating system. The manual clocks stand still
// until a test moves them; they may be read and moved from any thread.
// Every clock is safe to share between threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qvl {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual Instant now() const = 0;
};

class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual uint64_t now_ms() const = 0;
};

class SystemMonotonicClock final : public MonotonicClock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  // One shared instance: the clock has no state.
  static const SystemMonotonicClock& instance() {
    static const SystemMonotonicClock clock;
    return clock;
  }
};

class SystemWallClock final : public WallClock {
 public:
  uint64_t now_ms() const override {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
  }
  // One shared instance: the clock has no state.
  static const SystemWallClock& instance() {
    static const SystemWallClock clock;
    return clock;
  }
};

// Starts at an arbitrary fixed instant; advance() moves it forward only.
class ManualMonotonicClock final : public MonotonicClock {
 public:
  Instant now() const override {
    return Instant(std::chrono::nanoseconds(ns_.load(std::memory_order_acquire)));
  }
  void advance(std::chrono::nanoseconds d) {
    if (d.count() > 0) ns_.fetch_add(d.count(), std::memory_order_acq_rel);
  }

 private:
  std::atomic<int64_t> ns_{int64_t{1'000'000'000} * 3600};
};

class ManualWallClock final : public WallClock {
 public:
  explicit ManualWallClock(uint64_t start_ms = 0) : ms_(start_ms) {}
  uint64_t now_ms() const override { return ms_.load(std::memory_order_acquire); }
  void set(uint64_t ms) { ms_.store(ms, std::memory_order_release); }
  void advance(uint64_t ms) { ms_.fetch_add(ms, std::memory_order_acq_rel); }

 private:
  std::atomic<uint64_t> ms_;
};

}  // namespace qvl
