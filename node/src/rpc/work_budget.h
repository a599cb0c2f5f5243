// The HTTP API's work, all clients together.
//
// The budget is processor time, in microseconds: every request pays what
// it cost the node into one bucket besides its address's own. The
// per-address buckets bound what one address may ask; this bounds what the
// API does for everyone at once, however many addresses a flood comes from.
// A request pays twice: `kRequestCost` (reading, routing and writing it)
// before it is routed, and the processor time its handler took once the
// answer is made (WorkMeter, on whichever thread did the work), before the
// answer is written. An answer copied from the per-block caches costs a few
// microseconds, a block read, a scan or a proof what it took.
//
// While the bucket has tokens a payment goes through at once. When it is
// spent, payments wait in a queue that serves first the client with the
// most tokens left in its own bucket (the one that has asked least lately),
// arrivals in order between equals, so that a light client is answered
// within a few requests' time while a flood waits behind it; a waiting
// request holds its connection (and a read's permit) without reading from
// it, so that a flood costs this node the work of the budget and no more. A
// payment larger than the burst is taken once the bucket is full and leaves
// it in debt. A payment that waits longer than `max_wait` is refused (the
// caller answers 503).
//
// Thread-safe: the queue is kept under a mutex (a leaf lock); a waiter is
// woken on its own executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "util/clock.h"

namespace qvl::rpc {

class WorkBudget {
 public:
  // `ex`: where the budget's own timer runs (it hands out refilled tokens);
  // `clock` must tell the time that timers wait in (the system's).
  WorkBudget(boost::asio::any_io_executor ex, double rate, double burst, std::chrono::milliseconds max_wait,
             const MonotonicClock& clock);
  ~WorkBudget();
  WorkBudget(const WorkBudget&) = delete;
  WorkBudget& operator=(const WorkBudget&) = delete;

  // Waits until `cost` is paid from the budget; `standing` orders the
  // waiters (more goes first). False when `max_wait` passed first.
  boost::asio::awaitable<bool> take(double cost, double standing);
  // Takes `cost` at once, into debt if need be: work already done for a
  // client that has gone.
  void charge(double cost);
  // Payments waiting now.
  size_t waiting() const;
  // Everything paid so far (taken and charged).
  double spent() const;

 private:
  struct Waiter {
    double cost;
    std::shared_ptr<boost::asio::steady_timer> timer;  // on the waiter's executor
    // 0 waiting, 1 given its tokens, 2 gave up
    std::shared_ptr<std::atomic<int>> state;
  };
  void refill(Instant now);
  // The tokens that must be there before `cost` is paid: all of it, or a
  // full bucket for a payment larger than the burst.
  double need(double cost) const { return cost < burst_ ? cost : burst_; }
  // Hands out what the bucket holds, in the queue's order; arms the timer
  // for the next waiter. Called with mu_ held.
  void serve_locked();
  void on_timer();

  const double rate_;
  const double burst_;
  const std::chrono::milliseconds max_wait_;
  const MonotonicClock& clock_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  mutable std::mutex mu_;  // leaf lock: guards everything below
  double tokens_;
  double spent_ = 0;
  Instant last_;
  uint64_t arrivals_ = 0;
  // Keyed by (-standing, arrival).
  std::map<std::pair<double, uint64_t>, Waiter> queue_;
  boost::asio::steady_timer timer_;
  bool armed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The budget of one node: half of the time of the processors it may run on
// (clamped to 2 to 16; 2 when unknown), as microseconds a second, a
// second's worth of burst, and 2 s of waiting at most. Whatever a flood
// asks, the API's measured work stays within half the machine.
double work_rate(unsigned processors);

// What a request pays before its handler runs, for what no meter sees:
// reading its header, routing it, the layers and writing the answer. Kept
// flat and low (a cached /status answer is about 64 µs of the process's
// time in all, 13-18 µs of it in its handler), so that honest cheap load is
// held only beyond what the processors can serve; requests refused for
// their address's rate are paced per connection instead (server.cpp).
inline constexpr double kRequestCost = 5;

// The processor time of the calling thread since the meter was made, in
// microseconds. Measures work that does not wait: a handler that runs
// without suspending, or a job on the blocking pool.
class WorkMeter {
 public:
  WorkMeter() : start_(now_us()) {}
  double elapsed_us() const { return now_us() - start_; }
  static double now_us();

 private:
  double start_;
};
// The processors this process may run on (its affinity; 0 when unknown).
unsigned usable_processors();

}  // namespace qvl::rpc
