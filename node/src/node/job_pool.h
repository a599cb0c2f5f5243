// JobPool: a fixed set of worker threads behind the smt Executor
// interface. The pure core starts no thread; the node installs one of these
// for the flushes of its authenticated maps (install_job_pool), and the
// tests and benchmarks use it to run the same flushes on 1, 2, 4 or 8
// threads.
//
// run() queues its batch of jobs, wakes the workers and works on its own
// batch too, so it finishes even when every worker is busy elsewhere: a
// run() from inside a job (a nested flush), or from several threads at
// once, cannot deadlock. While it waits, the caller runs no job of another
// batch (the executor's contract: the caller may hold a map's lock that
// another batch's job needs). The workers take the oldest batch first.
// Jobs are coarse (a few per thread per flush), so they are handed out
// under one mutex.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "smt/executor.h"

namespace qvl::node {

class JobPool final : public smt::Executor {
 public:
  // `threads` counts the caller of run(): threads - 1 workers are started.
  explicit JobPool(size_t threads) {
    for (size_t i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  ~JobPool() override {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
  }
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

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

// Installs, once per process, a JobPool of `threads` threads (none for one,
// at most 8: a block's flushes are cut into a few jobs per thread, and
// beyond 8 the hand-out costs more than the work it spreads) as the
// executor of every map flush. Later calls change nothing. The pool is
// never destroyed: flushes may run until the process ends, which it does
// through _exit with no static destructor in the way.
inline void install_job_pool(size_t threads) {
  static const bool installed = [threads] {
    if (threads <= 1) return false;  // the inline executor is that one thread
    smt::set_executor(new JobPool(threads > 8 ? 8 : threads));
    return true;
  }();
  (void)installed;
}

}  // namespace qvl::node
