#include "rpc/runtime.h"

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

RuntimeSizes default_runtime_sizes() { return runtime_sizes(std::thread::hardware_concurrency()); }

Runtime::Runtime(RuntimeSizes sizes)
    : sizes_(sizes), io_(static_cast<int>(std::max<size_t>(sizes.workers, 1))), blocking_(1) {}

Runtime::~Runtime() { stop(); }

void Runtime::start() {
  if (started_) return;
  started_ = true;
  io_work_.emplace(io_.get_executor());
  blocking_work_.emplace(blocking_.get_executor());
  auto spawn = [this](boost::asio::io_context& ctx) {
    threads_.emplace_back([&ctx] {
      pthread_setname_np(pthread_self(), "rpc");
      ctx.run();
    });
  };
  for (size_t i = 0; i < std::max<size_t>(sizes_.workers, 1); ++i) spawn(io_);
  for (size_t i = 0; i < std::max<size_t>(sizes_.blocking, 1); ++i) spawn(blocking_);
}

void Runtime::stop() {
  io_work_.reset();
  blocking_work_.reset();
  io_.stop();
  blocking_.stop();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace qvl::rpc
