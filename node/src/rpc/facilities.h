// What the request handlers share: the concurrency limits, the per-block
// answer cache and the faucet's grant window.
//
// There is one set of these per server, and the node runs one server, so in
// the node they are the process-wide tables of the HTTP API; a test gets
// fresh ones with each server it starts.
//
// Locks: each table has its own mutex, held only for a lookup, an insertion,
// a removal or a copy; none is held across a wait or together with another.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "json/value.h"
#include "rpc/http.h"
#include "util/clock.h"

namespace qvl::rpc {

class Permits;

// One permit of a Permits, given back when this value goes (it may move to
// another thread with the work it guards).
class Permit {
 public:
  Permit() = default;
  explicit Permit(Permits* p) : p_(p) {}
  Permit(Permit&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Permit& operator=(Permit&& o) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }
  void release();
  explicit operator bool() const { return p_ != nullptr; }

 private:
  Permits* p_ = nullptr;
};

// A counting semaphore with a non-waiting try and a timed asynchronous
// acquire; waiters are served in arrival order.
class Permits {
 public:
  explicit Permits(size_t n) : free_(n), total_(n) {}
  Permits(const Permits&) = delete;
  Permits& operator=(const Permits&) = delete;

  std::optional<Permit> try_take();
  // Waits up to `timeout` for a permit.
  boost::asio::awaitable<std::optional<Permit>> take_within(std::chrono::milliseconds timeout);
  size_t available() const;
  size_t total() const { return total_; }

 private:
  friend class Permit;
  struct Waiter {
    explicit Waiter(boost::asio::any_io_executor ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    bool granted = false;
  };
  void give();

  mutable std::mutex mu_;  // leaf lock: guards free_ and waiters_
  size_t free_;
  const size_t total_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// The per-block answer cache: name -> (tag, value). An entry is replaced,
// never removed.
class AnswerCache {
 public:
  std::optional<json::Value> get(const std::string& name, uint64_t tag) const;
  void put(const std::string& name, uint64_t tag, json::Value value);
  size_t size() const;

 private:
  mutable std::mutex mu_;  // leaf lock
  std::map<std::string, std::pair<uint64_t, json::Value>> entries_;
};

// rpc::cached: the cache's value for (name, tag), else compute() stored
// under that tag and returned. The tag is taken by the caller before
// compute runs; the lock is not held while computing, so two requests
// that miss at once both compute and the later store wins.
template <typename F>
json::Value cached(AnswerCache& cache, const std::string& name, uint64_t tag, F&& compute) {
  if (auto hit = cache.get(name, tag)) return std::move(*hit);
  json::Value v = compute();
  cache.put(name, tag, v);
  return v;
}

// The faucet's grant window: at most 5 requests per client address in any
// rolling hour.
class FaucetWindow {
 public:
  static constexpr size_t kPerHour = 5;
  static constexpr Duration kWindow = std::chrono::seconds(3600);

  // Whether `client` may ask now; a true answer records the request.
  bool allowed(const IpAddress& client, Instant now);
  size_t addresses() const;

 private:
  mutable std::mutex mu_;  // leaf lock: held for the whole of allowed()
  std::map<IpAddress, std::deque<Instant>> seen_;
};

// The number of concurrent signature checks of submitted transactions: the
// processor count clamped to 2..16 (4 when it cannot be read).
size_t verify_permits(unsigned processors);

struct Facilities {
  explicit Facilities(size_t verify) : verify(verify) {}
  Permits disk_reads{8};
  Permits scans{4};
  Permits verify;
  AnswerCache cache;
  FaucetWindow faucet;
};

}  // namespace qvl::rpc
