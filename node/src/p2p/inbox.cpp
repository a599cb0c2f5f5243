#include <utility>

#include "p2p/net.h"

namespace qvl::p2p {

bool Inbox::try_push(Inbound& m) {
  std::function<void()> notify;
  {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(m));
    notify = on_push_;
  }
  not_empty_.notify_one();
  if (notify) notify();
  return true;
}

bool Inbox::push(Inbound m) {
  std::function<void()> notify;
  {
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return closed_ || q_.size() < cap_; });
    if (closed_) return false;
    q_.push_back(std::move(m));
    notify = on_push_;
  }
  not_empty_.notify_one();
  if (notify) notify();
  return true;
}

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

std::optional<Inbound> Inbox::pop_for(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  if (!not_empty_.wait_for(lk, timeout, [&] { return !q_.empty() || closed_; })) return std::nullopt;
  if (q_.empty()) return std::nullopt;
  Inbound m = std::move(q_.front());
  q_.pop_front();
  wake_room(lk);
  return m;
}

void Inbox::when_room(std::function<void()> wake) {
  {
    std::lock_guard lk(mu_);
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
