#include "rpc/runtime.h"

#include "rpc/work_budget.h"

#include <pthread.h>

#include <algorithm>

namespace qvl::rpc {

RuntimeSizes runtime_sizes(unsigned processors) {
  RuntimeSizes s;
  if (processors == 0) {
    s.workers = 2;
    s.blocking = 12;
    return s;
  }
  s.workers = std::clamp<size_t>(processors / 2, 2, 8);
  s.blocking = std::clamp<size_t>(processors, 2, 16) + 8;
  return s;
}

RuntimeSizes default_runtime_sizes() {
  // The processors this process may run on: a node confined to two of the
  // machine's processors (taskset, a container's set) gets two workers, not
  // one per pair of the machine's, which would take turns on them.
  const unsigned usable = usable_processors();
  return runtime_sizes(usable ? usable : std::thread::hardware_concurrency());
}

Runtime::Runtime(RuntimeSizes sizes) : sizes_(sizes), blocking_(1) {
  for (size_t i = 0; i < std::max<size_t>(sizes.workers, 1); ++i)
    ios_.push_back(std::make_unique<boost::asio::io_context>(1));
}

Runtime::~Runtime() { stop(); }

boost::asio::io_context& Runtime::next_io() {
  return *ios_[next_.fetch_add(1, std::memory_order_relaxed) % ios_.size()];
}

void Runtime::start() {
  if (started_) return;
  started_ = true;
  for (auto& io : ios_) work_.emplace_back(io->get_executor());
  work_.emplace_back(blocking_.get_executor());
  auto spawn = [this](boost::asio::io_context& ctx) {
    threads_.emplace_back([&ctx] {
      pthread_setname_np(pthread_self(), "rpc");
      ctx.run();
    });
  };
  for (auto& io : ios_) spawn(*io);
  for (size_t i = 0; i < std::max<size_t>(sizes_.blocking, 1); ++i) spawn(blocking_);
}

void Runtime::stop() {
  work_.clear();
  for (auto& io : ios_) io->stop();
  blocking_.stop();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace qvl::rpc
