// A read-rate token bucket whose balance may go negative.
//
// `take(n)` refills the bucket for the time passed since the last take (up
// to its capacity), subtracts n and answers how long the caller must sleep
// before going on: zero while the balance is not negative, else exactly the
// time that repays the debt at the bucket's rate. The balance is not
// changed after the sleep; the next take refills from this take's time.
//
//   Bucket b(500, 2000, clock);   // 2000 takes of 1 pass at once,
//   b.take(1) ...                 // the 2001st answers 2 ms
//
// A bucket is not thread-safe: a shared one is used behind a lock held for
// the take and the sleep both, so that overdrawing readers are served one
// after another.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "util/clock.h"

namespace qvl::p2p {

class Bucket {
 public:
  Bucket(double rate, double capacity, const MonotonicClock& clock)
      : rate_(rate), capacity_(capacity), tokens_(capacity), last_(clock.now()), clock_(&clock) {}

  Duration take(double n);
  double tokens() const { return tokens_; }

 private:
  double rate_;
  double capacity_;
  double tokens_;
  Instant last_;
  const MonotonicClock* clock_;
};

// A bucket that many connections share, served in turns, one frame at a
// time: the holder of a turn pays the bucket and sleeps off its debt before
// it ends the turn, so that frames go through at the bucket's rate and never
// two large ones at once. Large frames take their turns in arrival order;
// after each, every small one (at most `small` bytes: votes, requests,
// transactions) that waited meanwhile goes first, so that a small frame
// waits for the frame in its turn and the small ones ahead of it, not for
// all the large ones that others have queued, and large frames still get
// every other turn at least.
//
// Thread-safe: the order is kept under a mutex (a leaf lock); wake-ups are
// called outside it.
class SharedBucket {
 public:
  SharedBucket(double rate, double capacity, uint64_t small, const MonotonicClock& clock)
      : bucket_(rate, capacity, clock), small_(small) {}

  // Asks for the turn of a frame of `n` bytes. True: it is the caller's
  // now. False: `wake` is called once it is, from the thread that ends the
  // turn before it. Every turn given must be ended with leave().
  bool enter(uint64_t n, std::function<void()> wake);
  // For the holder of the turn: pays `n` tokens; how long to sleep before
  // leave().
  Duration take(double n);
  // Ends the holder's turn and hands it to the next waiter.
  void leave();
  size_t waiting() const;

 private:
  mutable std::mutex mu_;
  Bucket bucket_;
  const uint64_t small_;
  bool busy_ = false;
  bool holder_large_ = false;
  // Small frames owed their turn before the next large one.
  size_t small_due_ = 0;
  std::deque<std::function<void()>> small_waits_, large_waits_;
};

}  // namespace qvl::p2p
