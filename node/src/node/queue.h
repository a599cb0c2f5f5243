// BoundedQueue: the node's queues between tasks (peer messages, gossiped
// transactions, events, timer events).
//
// Many senders, one receiver, delivery in the order of sending. `send` waits
// for room; `try_send` does not. Once closed (the receiver is gone, or the
// last sender said so) every send fails and hands the item back untouched,
// while the receiver still drains what was queued before the close.
//
// Wake-ups cost a thread switch each, so they are given only when someone
// can be waiting for them: the receiver's condition only while it waits,
// the on_ready callback only when the queue turns from empty to not empty
// (and on close), a sender's condition only while one waits for room. A
// receiver that takes a batch (`recv_some`) is therefore woken once for all
// the items that arrived while it was busy.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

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
    wait_room(lock);
    if (closed_) return false;
    const bool was_empty = items_.empty();
    items_.push_back(std::move(item));
    pushed(lock, was_empty);
    return true;
  }
  [[nodiscard]] bool send(T&& item) { return send(item); }

  // Queues `item` when there is room now; false when full or closed
  // (`item` is then left as it was).
  [[nodiscard]] bool try_send(T& item) {
    std::unique_lock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    const bool was_empty = items_.empty();
    items_.push_back(std::move(item));
    pushed(lock, was_empty);
    return true;
  }
  [[nodiscard]] bool try_send(T&& item) { return try_send(item); }

  // Sends every item of `items` in order as `send` would, waiting for room
  // as often as needed, with one wake-up of the receiver per stretch queued
  // without waiting. Returns how many were queued (all of them unless the
  // queue closed; the rest are left in `items` as they were).
  size_t send_all(std::vector<T>& items) {
    size_t sent = 0;
    std::unique_lock lock(mu_);
    while (sent < items.size()) {
      wait_room(lock);
      if (closed_) break;
      const bool was_empty = items_.empty();
      while (sent < items.size() && items_.size() < capacity_) items_.push_back(std::move(items[sent++]));
      pushed(lock, was_empty);
      lock.lock();
    }
    return sent;
  }

  // Queues each item of `items` in order for which there is room now, like
  // try_send; `refused` is called (outside the lock) for each one that is
  // not, which is left as it was. One wake-up for the lot.
  template <typename F>
  void try_send_all(std::vector<T>& items, F&& refused) {
    size_t sent = 0;
    {
      std::unique_lock lock(mu_);
      const bool was_empty = items_.empty();
      const bool closed = closed_;
      while (!closed && sent < items.size() && items_.size() < capacity_)
        items_.push_back(std::move(items[sent++]));
      if (sent > 0) {
        pushed(lock, was_empty);
      }
    }
    for (size_t i = sent; i < items.size(); ++i) refused(items[i]);
  }

  // Waits for the next item; nothing once the queue is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(mu_);
    wait_ready(lock);
    return take(lock);
  }

  // Waits for at least one item, then moves up to `max` (at least 1) of the
  // queued items, oldest first, onto the end of `*out`. False, with nothing
  // moved, once the queue is closed and drained.
  bool recv_some(size_t max, std::vector<T>* out) {
    std::unique_lock lock(mu_);
    wait_ready(lock);
    if (items_.empty()) return false;
    size_t n = 0;
    do {
      out->push_back(std::move(items_.front()));
      items_.pop_front();
    } while (++n < max && !items_.empty());
    made_room(n);
    return true;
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
    ++receivers_waiting_;
    ready_.wait_until(lock, deadline, [&] { return closed_ || !items_.empty(); });
    --receivers_waiting_;
    return take(lock);
  }

  // Fails every later send and wakes every waiter. Items already queued
  // stay for the receiver.
  void close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    room_.notify_all();
    ready_.notify_all();
    wake_watcher(lock);
  }

  // Calls `wake` when an item is queued into the empty queue and on close,
  // from the sending (or closing) thread, outside the queue's lock: lets a
  // receiver that waits on several queues at once learn that one of them
  // has news. Such a receiver must look at (take from) the queue after every
  // wake and before it waits again: a queue it left not empty does not call
  // again. One callback; a second call replaces the first.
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
  void wait_room(std::unique_lock<std::mutex>& lock) {
    if (closed_ || items_.size() < capacity_) return;
    ++senders_waiting_;
    room_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    --senders_waiting_;
  }

  void wait_ready(std::unique_lock<std::mutex>& lock) {
    if (closed_ || !items_.empty()) return;
    ++receivers_waiting_;
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    --receivers_waiting_;
  }

  // After items were queued (the queue empty before when `was_empty`):
  // wakes a waiting receiver, releases `lock`, then calls the watcher if
  // the queue had been empty.
  void pushed(std::unique_lock<std::mutex>& lock, bool was_empty) {
    if (receivers_waiting_ > 0) ready_.notify_one();
    if (was_empty) {
      wake_watcher(lock);
    } else {
      lock.unlock();
    }
  }

  // Releases `lock`, then wakes the receiver's watcher.
  void wake_watcher(std::unique_lock<std::mutex>& lock) {
    std::shared_ptr<const std::function<void()>> w = wake_;
    lock.unlock();
    if (w && *w) (*w)();
  }

  // `n` items were taken. Every waiting sender is woken whatever the queue
  // held before: one woken earlier may not have run yet.
  void made_room(size_t n) {
    if (senders_waiting_ == 0) return;
    if (n == 1) {
      room_.notify_one();
    } else {
      room_.notify_all();
    }
  }

  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    made_room(1);
    return out;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
  size_t receivers_waiting_ = 0;
  size_t senders_waiting_ = 0;
  std::shared_ptr<const std::function<void()>> wake_;
};

}  // namespace qvl::node
