// The HTTP API's own asynchronous run time: worker threads that run the
// connections and requests, and a bounded pool for blocking work (block
// scans, snapshot reads, signature checks). Every thread is named "rpc".
//
// Each worker runs a context of its own and connections are dealt out to
// them in turn: a context shared by several threads wakes a second thread
// for nearly every completion (the one that ran the reactor hands it on),
// which cost the API about two dozen context switches a request.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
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

  // The first worker's context (the acceptor's), and the next one in turn
  // for a new connection.
  boost::asio::io_context& io() { return *ios_.front(); }
  boost::asio::io_context& next_io();
  boost::asio::io_context& blocking() { return blocking_; }
  const RuntimeSizes& sizes() const { return sizes_; }

  // Starts the threads (once).
  void start();
  // Stops both contexts and joins every thread; idempotent.
  void stop();

 private:
  RuntimeSizes sizes_;
  using Work = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  // Declared before the blocking pool, so destroyed after it: a job still
  // queued there holds a request whose socket lives in a worker's context.
  std::vector<std::unique_ptr<boost::asio::io_context>> ios_;
  boost::asio::io_context blocking_;
  std::vector<Work> work_;
  std::atomic<size_t> next_{0};
  std::vector<std::thread> threads_;
  bool started_ = false;
};

}  // namespace qvl::rpc
