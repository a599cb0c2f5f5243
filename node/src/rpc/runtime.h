// The HTTP API's own asynchronous run time: worker threads that run the
// connections and requests, and a bounded pool for blocking work (block
// scans, snapshot reads, signature checks). Every thread is named "rpc".
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

namespace qvl::rpc {

struct RuntimeSizes {
  size_t workers = 2;
  size_t blocking = 12;
};

// Half the processors clamped to 2..8 workers (2 when the count is unknown,
// i.e. 0); the processors clamped to 2..16, plus 8, blocking threads (12
// when unknown).
RuntimeSizes runtime_sizes(unsigned processors);
RuntimeSizes default_runtime_sizes();

class Runtime {
 public:
  explicit Runtime(RuntimeSizes sizes = default_runtime_sizes());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::io_context& blocking() { return blocking_; }
  const RuntimeSizes& sizes() const { return sizes_; }

  // Starts the threads (once).
  void start();
  // Stops both contexts and joins every thread; idempotent.
  void stop();

 private:
  RuntimeSizes sizes_;
  boost::asio::io_context io_;
  boost::asio::io_context blocking_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> io_work_,
      blocking_work_;
  std::vector<std::thread> threads_;
  bool started_ = false;
};

}  // namespace qvl::rpc
