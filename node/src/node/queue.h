// BoundedQueue: the node's queues between tasks (peer messages, gossiped
// transactions, events, timer events).
//
// Many senders, one receiver, delivery in the order of sending. `send` waits
// for room; `try_send` does not. Once closed (the receiver is gone, or the
// last sender said so) every send fails and hands the item back untouched,
// while the receiver still drains what was queued before the close.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace qvl::node {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room, then queues `item` (moved from only on success). False
  // when the queue is closed.
  [[nodiscard]] bool send(T& item) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    ready_.notify_one();
    notify(lock);
    return true;
  }
  [[nodiscard]] bool send(T&& item) { return send(item); }

  // Queues `item` when there is room now; false when full or closed
  // (`item` is then left as it was).
  [[nodiscard]] bool try_send(T& item) {
    std::unique_lock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    ready_.notify_one();
    notify(lock);
    return true;
  }
  [[nodiscard]] bool try_send(T&& item) { return try_send(item); }

  // Waits for the next item; nothing once the queue is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return take(lock);
  }

  // The next item if one is queued now.
  std::optional<T> try_recv() {
    std::unique_lock lock(mu_);
    return take(lock);
  }

  // Waits for the next item until `deadline`.
  template <typename Clock, typename Dur>
  std::optional<T> recv_until(std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock lock(mu_);
    ready_.wait_until(lock, deadline, [&] { return closed_ || !items_.empty(); });
    return take(lock);
  }

  // Fails every later send and wakes every waiter. Items already queued
  // stay for the receiver.
  void close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    room_.notify_all();
    ready_.notify_all();
    notify(lock);
  }

  // Calls `wake` after every item queued and on close, from the sending (or
  // closing) thread, outside the queue's lock: lets a receiver that waits on
  // several queues at once learn that one of them has news. One callback;
  // a second call replaces the first.
  void on_ready(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    wake_ = std::make_shared<const std::function<void()>>(std::move(wake));
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Closed with nothing left to take.
  bool drained() const {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  // Releases `lock`, then wakes the receiver's watcher.
  void notify(std::unique_lock<std::mutex>& lock) {
    std::shared_ptr<const std::function<void()>> w = wake_;
    lock.unlock();
    if (w && *w) (*w)();
  }

  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    room_.notify_one();
    return out;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
  std::shared_ptr<const std::function<void()>> wake_;
};

}  // namespace qvl::node
