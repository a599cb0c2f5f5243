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
};

class SystemWallClock final : public WallClock {
 public:
  uint64_t now_ms() const override {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
  }
};

// Starts at an arbitrary fixed instant; advance() moves it forward only.
class ManualMonotonicClock final : public MonotonicClock {
 public:
  Instant now() const override { return Instant(std::chrono::nanoseconds(ns_.load(std::memory_order_acquire))); }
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

// The peer network's single monotonic clock interface (rate buckets, scores,
// bans, redial delays): instants are steady_clock time points.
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
