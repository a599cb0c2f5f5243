// The tests' and benchmarks' name for the node's job pool, and a scope
// that installs an executor for its life.
#pragma once

#include "node/job_pool.h"
#include "smt/executor.h"

namespace qvl::test {

using ThreadPool = node::JobPool;

// Installs an executor for the life of a scope and restores the inline one.
class ScopedExecutor {
 public:
  explicit ScopedExecutor(smt::Executor& e) { smt::set_executor(&e); }
  ~ScopedExecutor() { smt::set_executor(nullptr); }
  ScopedExecutor(const ScopedExecutor&) = delete;
  ScopedExecutor& operator=(const ScopedExecutor&) = delete;
};

}  // namespace qvl::test
