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

}  // namespace qvl::p2p
