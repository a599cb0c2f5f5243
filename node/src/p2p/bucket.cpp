/*
 * Turns elapsed time into tokens and debt into sleep, and passes one turn at a time between a
 * queue of small frames and a queue of large ones. A caller goes through enter, take, its sleep
 * and leave. The busy mark stays set while a turn is handed over, so a newcomer cannot slip in
 * ahead of the waiter being woken.
 */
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

bool SharedBucket::enter(uint64_t n, std::function<void()> wake) {
  std::lock_guard lk(mu_);
  if (!busy_) {
    busy_ = true;
    holder_large_ = n > small_;
    return true;
  }
  (n > small_ ? large_waits_ : small_waits_).push_back(std::move(wake));
  return false;
}

Duration SharedBucket::take(double n) {
  std::lock_guard lk(mu_);
  return bucket_.take(n);
}

void SharedBucket::leave() {
  std::function<void()> wake;
  {
    std::lock_guard lk(mu_);
    // Counted once, as a large turn ends: with 3 small and 1 large waiting, the 3 go and then the
    // large one, even if more small frames arrive meanwhile.
    if (holder_large_) small_due_ = small_waits_.size();
    if (!small_waits_.empty() && (small_due_ > 0 || large_waits_.empty())) {
      if (small_due_ > 0) --small_due_;
      wake = std::move(small_waits_.front());
      small_waits_.pop_front();
      holder_large_ = false;
    } else if (!large_waits_.empty()) {
      wake = std::move(large_waits_.front());
      large_waits_.pop_front();
      holder_large_ = true;
    } else {
      busy_ = false;
      return;
    }
  }
  wake();
}

size_t SharedBucket::waiting() const {
  std::lock_guard lk(mu_);
  return small_waits_.size() + large_waits_.size();
}

}  // namespace qvl::p2p
