// Waiting in tests for something another thread or process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace qvl::testkit {

// Asks `pred` every `poll` until it holds or `timeout` has passed, then once
// more: true when it held. A test on a real node over HTTP polls less often
// than one on in-process threads.
template <typename P>
bool eventually(P pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(poll);
  }
  return pred();
}

}  // namespace qvl::testkit
