// The HTTP API's work, all clients together.
//
// Every request pays its cost (admission::cost) into one bucket besides its
// address's own: the per-address buckets bound what one address may ask,
// this bounds what the API does for everyone at once, however many
// addresses a flood comes from. While the bucket has tokens a request goes
// on at once. When it is spent, requests wait in a queue that serves first
// the client with the most tokens left in its own bucket (the one that has
// asked least lately), arrivals in order between equals, so that a light
// client is answered within a few requests' time while a flood waits behind
// it; a waiting request holds its connection without reading from it, so
// that a flood costs this node the work of the budget and no more. A request
// that waits longer than `max_wait` is refused (the caller answers 503).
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
  // Requests waiting now.
  size_t waiting() const;

 private:
  struct Waiter {
    double cost;
    std::shared_ptr<boost::asio::steady_timer> timer;  // on the waiter's executor
    // 0 waiting, 1 given its tokens, 2 gave up
    std::shared_ptr<std::atomic<int>> state;
  };
  void refill(Instant now);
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
  Instant last_;
  uint64_t arrivals_ = 0;
  // Keyed by (-standing, arrival).
  std::map<std::pair<double, uint64_t>, Waiter> queue_;
  boost::asio::steady_timer timer_;
  bool armed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The budget of one node: 4,000 cost units a second per processor (the
// processors clamped to 2 to 16; 2 when unknown), a second's worth of burst,
// and 2 s of waiting at most. At about 20 µs of work for a cheap request,
// a flood takes the API to a tenth of the machine.
double work_rate(unsigned processors);
// The processors this process may run on (its affinity; 0 when unknown).
unsigned usable_processors();

}  // namespace qvl::rpc
