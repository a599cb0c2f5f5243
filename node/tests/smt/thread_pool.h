// A fixed set of worker threads behind the smt Executor interface, for the
// tests and benchmarks (the pure core starts no thread; whoever runs it
// brings the threads).
//
// run() queues its batch of jobs, wakes the workers and works on its own
// batch too, so it finishes even when every worker is busy elsewhere: a
// run() from inside a job (a nested flush), or from several threads at
// once, cannot deadlock. The workers take the oldest batch first. Jobs are
// coarse (a few per thread per flush), so they are handed out under one
// mutex.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "smt/executor.h"

namespace qvl::test {

class ThreadPool final : public smt::Executor {
 public:
  // `threads` counts the caller of run(): threads - 1 workers are started.
  explicit ThreadPool(size_t threads) {
    for (size_t i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  ~ThreadPool() override {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
  }
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  size_t width() const override { return workers_.size() + 1; }

  void run(size_t n, const std::function<void(size_t)>& job) override {
    if (n == 0) return;
    Batch b{&job, n};
    std::unique_lock<std::mutex> lock(mu_);
    queue_.push_back(&b);
    wake_.notify_all();
    while (b.next < b.n) run_one(b, lock);
    finished_.wait(lock, [&] { return b.done == b.n; });
  }

 private:
  struct Batch {
    const std::function<void(size_t)>* job;
    size_t n;
    size_t next = 0;  // the next index to hand out
    size_t done = 0;  // calls returned
  };

  // Precondition: lock held and b.next < b.n. Runs one job unlocked.
  void run_one(Batch& b, std::unique_lock<std::mutex>& lock) {
    const size_t i = b.next++;
    if (b.next == b.n) {
      for (auto it = queue_.begin(); it != queue_.end(); ++it)
        if (*it == &b) {
          queue_.erase(it);
          break;
        }
    }
    lock.unlock();
    (*b.job)(i);
    lock.lock();
    if (++b.done == b.n) finished_.notify_all();  // b may be gone once the lock is released
  }

  void work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      run_one(*queue_.front(), lock);
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, finished_;
  std::deque<Batch*> queue_;  // batches with indices still to hand out
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

// Installs an executor for the life of a scope and restores the inline one.
class ScopedExecutor {
 public:
  explicit ScopedExecutor(smt::Executor& e) { smt::set_executor(&e); }
  ~ScopedExecutor() { smt::set_executor(nullptr); }
  ScopedExecutor(const ScopedExecutor&) = delete;
  ScopedExecutor& operator=(const ScopedExecutor&) = delete;
};

}  // namespace qvl::test
