#include "p2p/bucket.h"

#include <algorithm>
#include <chrono>

namespace qvl::p2p {

Duration Bucket::take(double n) {
  Instant now = clock_->now();
  double elapsed = 0;
  if (now > last_) elapsed = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(tokens_ + elapsed * rate_, capacity_);
  last_ = now;
  tokens_ -= n;
  if (tokens_ >= 0) return Duration::zero();
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(-tokens_ / rate_));
}

}  // namespace qvl::p2p
