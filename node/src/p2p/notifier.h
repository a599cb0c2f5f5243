// A wake-up that is kept until someone waits for it.
//
// `notify` may be called from any thread; a wake-up given while nobody
// waits is stored (one at most) and consumed by the next `wait`. It is how
// the node and the listener tell a connection task to close (its kick), and
// how a writer task learns that its queue has frames.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace qvl::p2p {

class Notifier {
 public:
  explicit Notifier(boost::asio::any_io_executor ex) : ch_(ex, 1) {}

  void notify() { ch_.try_send(boost::system::error_code{}); }
  // Returns once a wake-up is (or was already) given. Cancellable.
  boost::asio::awaitable<void> wait() {
    co_await ch_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  // Consumes a pending wake-up without waiting; whether there was one.
  bool take() {
    bool got = false;
    ch_.try_receive([&](boost::system::error_code) { got = true; });
    return got;
  }
  // Ends every wait with an error (used when the owner goes away).
  void close() { ch_.close(); }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

}  // namespace qvl::p2p
