/*
 * Moves received messages between threads through one bounded FIFO, q_, with its state guarded by
 * mu_. Each push path copies on_push_ and the waiting state under the lock, then notifies a
 * consumer and runs the callback after releasing it. Successful pops and close end in wake_room,
 * which restarts blocked and parked producers.
 */
#include <utility>

#include "p2p/net.h"

namespace qvl::p2p {

bool Inbox::try_push(Inbound& m) {
  std::function<void()> notify;
  bool waiting = false;
  {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(m));
    notify = on_push_;
    waiting = consumers_waiting_ > 0;
  }
  if (waiting) not_empty_.notify_one();
  if (notify) notify();
  return true;
}

size_t Inbox::try_push_some(std::vector<Inbound>& ms, size_t first) {
  std::function<void()> notify;
  bool waiting = false;
  size_t n = 0;
  {
    std::lock_guard lk(mu_);
    if (closed_) return 0;
    // A caller resumes from first + n: with cap_ 10000, 9998 queued and five messages from first
    // 0, n is 2 and ms[2] goes next. Earlier entries stay behind moved-from.
    for (size_t i = first; i < ms.size() && q_.size() < cap_; ++i, ++n) q_.push_back(std::move(ms[i]));
    if (n == 0) return 0;
    notify = on_push_;
    waiting = consumers_waiting_ > 0;
  }
  if (waiting) not_empty_.notify_one();
  if (notify) notify();
  return n;
}

bool Inbox::push(Inbound m) {
  std::function<void()> notify;
  bool waiting = false;
  {
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return closed_ || q_.size() < cap_; });
    if (closed_) return false;
    q_.push_back(std::move(m));
    notify = on_push_;
    waiting = consumers_waiting_ > 0;
  }
  if (waiting) not_empty_.notify_one();
  if (notify) notify();
  return true;
}

// Needs lk held and returns with it released. Waiters run unlocked because they may call try_push,
// which locks mu_ again. All are woken even for one free slot, so a loser has to park again.
void Inbox::wake_room(std::unique_lock<std::mutex>& lk) {
  std::vector<std::function<void()>> waiters;
  waiters.swap(room_waiters_);
  lk.unlock();
  not_full_.notify_all();
  for (auto& w : waiters) w();
}

std::optional<Inbound> Inbox::try_pop() {
  std::unique_lock lk(mu_);
  if (q_.empty()) return std::nullopt;
  Inbound m = std::move(q_.front());
  q_.pop_front();
  wake_room(lk);
  return m;
}

bool Inbox::wait_not_empty(std::unique_lock<std::mutex>& lk, std::chrono::milliseconds timeout) {
  if (!q_.empty()) return true;
  if (closed_) return false;
  // Raised under mu_ before the wait releases it, so a push that locks afterwards sees this
  // consumer and notifies.
  ++consumers_waiting_;
  const bool got = not_empty_.wait_for(lk, timeout, [&] { return !q_.empty() || closed_; });
  --consumers_waiting_;
  return got && !q_.empty();
}

std::optional<Inbound> Inbox::pop_for(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  if (!wait_not_empty(lk, timeout)) return std::nullopt;
  Inbound m = std::move(q_.front());
  q_.pop_front();
  wake_room(lk);
  return m;
}

size_t Inbox::pop_some(size_t max, std::chrono::milliseconds timeout, std::vector<Inbound>* out) {
  std::unique_lock lk(mu_);
  if (!wait_not_empty(lk, timeout)) return 0;
  size_t n = 0;
  do {
    out->push_back(std::move(q_.front()));
    q_.pop_front();
  } while (++n < max && !q_.empty());
  wake_room(lk);
  return n;
}

void Inbox::when_room(std::function<void()> wake) {
  {
    std::lock_guard lk(mu_);
    // Testing and parking under one lock stops a pop from making room in between, which would
    // leave wake parked unnoticed.
    if (!closed_ && q_.size() >= cap_) {
      room_waiters_.push_back(std::move(wake));
      return;
    }
  }
  wake();
}

void Inbox::on_push(std::function<void()> notify) {
  std::lock_guard lk(mu_);
  on_push_ = std::move(notify);
}

void Inbox::close() {
  std::unique_lock lk(mu_);
  closed_ = true;
  wake_room(lk);
  not_empty_.notify_all();
}

bool Inbox::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

size_t Inbox::size() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

}  // namespace qvl::p2p
