// MainQueue: the work that other threads post to the main loop.
//
// Any thread pushes a task; the main thread runs them in the order pushed.
// `wake` is called, outside the queue's lock, each time a push finds the
// queue empty, so that the loop learns of work without polling; one wake
// covers every task pushed until the next run(). After close() the queue
// refuses and drops: a task pushed then is destroyed on the pushing thread.
//
// Thread-safe. Tasks run without the lock held, so a task may push.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace qvl::shell {

class MainQueue {
 public:
  using Task = std::function<void()>;
  explicit MainQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

  // False (and `task` dropped) once closed.
  bool push(Task task);
  // Ahead of everything queued.
  bool push_front(Task task);
  // Runs the tasks queued when it is called; those pushed meanwhile wait for
  // the next call (their push has woken the loop again). Returns how many ran.
  size_t run();
  // Drops every queued task and refuses new ones. Idempotent.
  void close();
  bool closed() const;
  // Nothing queued (or closed).
  bool empty() const;

 private:
  bool add(Task task, bool front);

  std::function<void()> wake_;
  mutable std::mutex mu_;  // guards tasks_, closed_
  std::deque<Task> tasks_;
  bool closed_ = false;
};

}  // namespace qvl::shell
