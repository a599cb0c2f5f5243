#include "desktop/src/shell/main_queue.h"

#include <utility>

namespace qvl::shell {

bool MainQueue::push(Task task) { return add(std::move(task), false); }
bool MainQueue::push_front(Task task) { return add(std::move(task), true); }

bool MainQueue::add(Task task, bool front) {
  bool was_empty = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    was_empty = tasks_.empty();
    if (front) {
      tasks_.push_front(std::move(task));
    } else {
      tasks_.push_back(std::move(task));
    }
  }
  if (was_empty && wake_) wake_();
  return true;
}

size_t MainQueue::run() {
  std::deque<Task> batch;
  {
    std::lock_guard lock(mu_);
    if (closed_) return 0;
    batch.swap(tasks_);
  }
  size_t ran = 0;
  while (!batch.empty()) {
    Task task = std::move(batch.front());
    batch.pop_front();
    // A task may close the queue (the exit): the rest of the batch is
    // dropped with it.
    if (closed()) break;
    task();
    ++ran;
  }
  return ran;
}

void MainQueue::close() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(tasks_);
  }
  // Destroyed here, outside the lock: a task's captures may push.
}

bool MainQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool MainQueue::empty() const {
  std::lock_guard lock(mu_);
  return tasks_.empty();
}

}  // namespace qvl::shell
