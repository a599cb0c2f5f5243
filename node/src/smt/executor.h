// Executor: how the tree's flushes may spread their independent work over
// several threads without the pure core ever starting one.
//
// The core only describes work: "run these n independent jobs and return
// when all are done". Whoever owns threads (the node, a benchmark, a test)
// implements Executor and installs it with set_executor(); until then, and
// always in WebAssembly, the inline executor runs the jobs one after another
// on the calling thread. Results never depend on the executor: each job
// writes only its own outputs, and the caller combines them in a fixed
// order, so a root is the same on one thread or many, in any schedule.
//
// Contract of an implementation:
// - run(n, job) calls job(i) exactly once for every i in [0, n), on any
//   threads in any order, and returns only after every call has returned
//   (its effects then happen before the return).
// - run may be called from several threads at once, and from inside a job
//   (a nested flush); it must not deadlock then. Running the nested jobs on
//   the calling thread is enough.
// - While it waits, the calling thread runs no job of another run call: the
//   caller may hold a map's lock, and a job of another call may be a flush
//   that needs it (the state flushes its maps as jobs, decision 440).
// - Jobs do not throw: run_jobs() below catches inside each job and
//   rethrows on the calling thread.
#pragma once

#include <cstddef>
#include <functional>

namespace qvl::smt {

class Executor {
 public:
  virtual ~Executor() = default;
  // How many jobs may usefully run at once (1 for the inline executor);
  // callers split work into a few times this many jobs.
  virtual size_t width() const = 0;
  virtual void run(size_t n, const std::function<void(size_t)>& job) = 0;
};

// Runs every job on the calling thread, in index order.
class InlineExecutor final : public Executor {
 public:
  size_t width() const override { return 1; }
  void run(size_t n, const std::function<void(size_t)>& job) override {
    for (size_t i = 0; i < n; ++i) job(i);
  }
};

// The executor the maps' flushes use: the one installed last, else the
// inline one. set_executor(nullptr) restores the inline one. The installed
// executor must outlive every flush that may still use it; install it once
// at start-up, before the maps are shared between threads.
Executor& executor();
void set_executor(Executor* e);

// job(i) for i in [0, n) through `ex`. When jobs throw (an InternalFault),
// the exception of the lowest index among them is rethrown here once all
// have returned, so the failure reported does not depend on the schedule.
// (On the inline executor the jobs after a throwing one are not run.)
void run_jobs(Executor& ex, size_t n, const std::function<void(size_t)>& job);

// Splits [0, n) into consecutive ranges of at least `grain` items (a few
// per unit of the executor's width) and calls fn(begin, end) for each,
// through run_jobs. A range that small, or an executor of width 1, runs as
// one call on the calling thread.
void for_ranges(Executor& ex, size_t n, size_t grain, const std::function<void(size_t, size_t)>& fn);

}  // namespace qvl::smt
