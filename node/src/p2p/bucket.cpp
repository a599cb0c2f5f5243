#include "p2p/bucket.h"

#include <algorithm>
#include <chrono>

namespace qvl::p2p {

Clock::Duration Bucket::take(double n) {
  Clock::Instant now = clock_->now();
  double elapsed = 0;
  if (now > last_) elapsed = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(tokens_ + elapsed * rate_, capacity_);
  last_ = now;
  tokens_ -= n;
  if (tokens_ >= 0) return Clock::Duration::zero();
  return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(-tokens_ / rate_));
}

}  // namespace qvl::p2p
