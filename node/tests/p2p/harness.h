// Shared pieces of the network tests: an io_context on a thread of its
// own, a log capture, and a scripted peer on a plain blocking socket.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "p2p/msg.h"
#include "p2p/tcp_net.h"
#include "support/eventually.h"

namespace qvl::p2p::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

inline Msg::Hello test_hello(uint64_t height = 1, std::string chain = "test-chain") {
  std::string g;
  for (int i = 0; i < 32; ++i) g += "ab";
  return Msg::Hello{std::move(chain), g, height};
}

// Runs an io_context on `threads` threads until destroyed; the destructor
// lets the tasks finish (after the test stopped its Nets) and fails the test
// if they do not end within 5 s.
class IoThread {
 public:
  explicit IoThread(int threads = 1) : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) ts_.emplace_back([this] { io_.run(); });
  }
  ~IoThread() {
    guard_.reset();
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!io_.stopped() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    if (!io_.stopped()) {
      ADD_FAILURE() << "network tasks did not end after stop()";
      io_.stop();
    }
    for (auto& t : ts_) t.join();
  }
  asio::any_io_executor ex() { return io_.get_executor(); }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> ts_;
};

// Collects every log line (DEBUG and up) while it lives. It must outlive
// every thread that may log (declare it before the IoThread), since the
// logger it replaces back must not be swapped under a logging thread.
class LogCapture {
 public:
  LogCapture() {
    sink_ = std::make_shared<Sink>();
    old_ = spdlog::default_logger();
    auto l = std::make_shared<spdlog::logger>("test", sink_);
    l->set_level(spdlog::level::debug);
    spdlog::set_default_logger(l);
  }
  ~LogCapture() { spdlog::set_default_logger(old_); }

  std::vector<std::pair<spdlog::level::level_enum, std::string>> lines() const {
    std::lock_guard lk(sink_->mu2);
    return sink_->lines;
  }
  size_t count(const std::string& fragment) const {
    size_t n = 0;
    for (const auto& [lvl, t] : lines()) n += t.find(fragment) != std::string::npos;
    return n;
  }
  std::optional<spdlog::level::level_enum> level_of(const std::string& fragment) const {
    for (const auto& [lvl, t] : lines()) {
      if (t.find(fragment) != std::string::npos) return lvl;
    }
    return std::nullopt;
  }
  // Waits until a line containing `fragment` appears.
  bool wait_for(const std::string& fragment, std::chrono::milliseconds timeout = 5000ms) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (count(fragment) > 0) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex mu2;
    std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;
    void sink_it_(const spdlog::details::log_msg& m) override {
      std::lock_guard lk(mu2);
      lines.emplace_back(m.level, std::string(m.payload.data(), m.payload.size()));
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> old_;
};

using testkit::eventually;
// The peer tests' usual wait: five seconds on loopback, polled every 2 ms.
template <typename P>
bool eventually(P pred) {
  return testkit::eventually(pred, 5000ms, 2ms);
}

// A frame's 4-byte big-endian length prefix.
inline std::string be32(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

inline std::string frame_bytes(std::string_view json) {
  std::string out = be32(static_cast<uint32_t>(json.size()));
  out.append(json);
  return out;
}

// A peer played by the test over a blocking socket.
class ScriptedPeer {
 public:
  ScriptedPeer() : s_(io_) {}
  // Connects to `ip`:`port`, from the local address `from` when given
  // (any 127.x.y.z works on loopback, which lets a test be many addresses).
  bool connect(uint16_t port, const std::string& ip = "127.0.0.1", const std::string& from = "") {
    boost::system::error_code ec;
    if (!from.empty()) {
      s_.open(tcp::v4(), ec);
      s_.bind(tcp::endpoint(asio::ip::make_address(from), 0), ec);
      if (ec) return false;
    }
    s_.connect(tcp::endpoint(asio::ip::make_address(ip), port), ec);
    return !ec;
  }
  uint16_t local_port() {
    boost::system::error_code ec;
    return s_.local_endpoint(ec).port();
  }
  void send_raw(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(s_, asio::buffer(bytes.data(), bytes.size()), ec);
  }
  void send_json(std::string_view json) { send_raw(frame_bytes(json)); }
  void send(const Msg& m) {
    Frame f = encode(m);
    send_raw({reinterpret_cast<const char*>(f.data()), f.size()});
  }
  // Reads exactly n bytes within the timeout.
  std::optional<std::string> read_exact(size_t n, std::chrono::milliseconds timeout) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{s_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[65536];
      ssize_t got = ::recv(s_.native_handle(), buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) return std::nullopt;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  // The next frame's JSON.
  std::optional<std::string> read_frame(std::chrono::milliseconds timeout = 5000ms) {
    auto head = read_exact(4, timeout);
    if (!head) return std::nullopt;
    auto u = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>((*head)[i])); };
    uint32_t n = (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
    if (n == 0) return std::string();
    return read_exact(n, timeout);
  }
  // Whether the other side closes within the timeout (frames before the
  // close are skipped).
  bool closed_within(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{s_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[65536];
      ssize_t got = ::recv(s_.native_handle(), buf, sizeof buf, 0);
      if (got <= 0) return true;
    }
  }
  // Bytes available before the other side closed (nullopt: not closed in time).
  std::optional<size_t> bytes_until_close(std::chrono::milliseconds timeout) {
    size_t total = 0;
    auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{s_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[65536];
      ssize_t got = ::recv(s_.native_handle(), buf, sizeof buf, 0);
      if (got <= 0) return total;
      total += static_cast<size_t>(got);
    }
  }
  void close() {
    boost::system::error_code ec;
    s_.close(ec);
  }
  // Ends a send blocked on another thread without touching the descriptor
  // that thread is using (close() would race with it); close() after that
  // thread has finished.
  void shutdown() {
    boost::system::error_code ec;
    s_.shutdown(tcp::socket::shutdown_both, ec);
  }
  tcp::socket& socket() { return s_; }

 private:
  asio::io_context io_;
  tcp::socket s_;
};

// A TcpNet listening on 127.0.0.1 at a port the system chose.
struct Node {
  Node(asio::any_io_executor ex, NetConfig cfg = {}, Msg hello = test_hello(),
       size_t inbox_cap = Inbox::kCapacity)
      : inbox(std::make_shared<Inbox>(inbox_cap)), net(TcpNet::create(ex, inbox, std::move(hello), cfg)) {}
  Status listen(const std::string& addr = "127.0.0.1:0") { return net->listen(addr); }
  uint16_t port() const { return net->listen_port(); }
  std::optional<Inbound> next(std::chrono::milliseconds timeout = 5000ms) { return inbox->pop_for(timeout); }

  std::shared_ptr<Inbox> inbox;
  std::shared_ptr<TcpNet> net;
};

}  // namespace qvl::p2p::test
