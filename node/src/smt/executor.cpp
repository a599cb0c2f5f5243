#include "smt/executor.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <vector>

namespace qvl::smt {
namespace {

InlineExecutor inline_executor;
std::atomic<Executor*> installed{nullptr};

}  // namespace

Executor& executor() {
  Executor* e = installed.load(std::memory_order_acquire);
  return e != nullptr ? *e : inline_executor;
}

void set_executor(Executor* e) { installed.store(e, std::memory_order_release); }

void run_jobs(Executor& ex, size_t n, const std::function<void(size_t)>& job) {
  if (n == 0) return;
  if (n == 1 || ex.width() <= 1) {
    // In order on this thread: the first exception is the lowest index's.
    for (size_t i = 0; i < n; ++i) job(i);
    return;
  }
  std::vector<std::exception_ptr> errors(n);
  ex.run(n, [&](size_t i) {
    try {
      job(i);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  });
  for (const auto& e : errors)
    if (e) std::rethrow_exception(e);
}

void for_ranges(Executor& ex, size_t n, size_t grain, const std::function<void(size_t, size_t)>& fn) {
  if (n == 0) return;
  const size_t width = ex.width();
  grain = std::max<size_t>(grain, 1);
  if (width <= 1 || n < 2 * grain) {
    fn(0, n);
    return;
  }
  // About four ranges per thread, so that a slow one does not hold up the rest.
  const size_t parts = std::min(n / grain, 4 * width);
  run_jobs(ex, parts, [&](size_t i) { fn(n * i / parts, n * (i + 1) / parts); });
}

}  // namespace qvl::smt
