// DialLog: what the diallers met since a dial last reached a peer, so that
// a node that reaches none can say so, naming the addresses it tried and
// why each failed (its log, GET /status).
//
// A dial reaches a peer when the peer's hello is accepted; a connection
// refused, a name that does not resolve or a peer on another chain is a
// failure. Each address keeps only its newest failure, and at most
// kMaxTried addresses are kept (the one least recently heard of goes
// first), so that the report stays small whatever the configuration holds.
//
// Thread-safe: every dialler writes here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "p2p/net.h"
#include "util/clock.h"

namespace qvl::p2p {

inline constexpr size_t kMaxTried = 8;

class DialLog {
 public:
  explicit DialLog(const WallClock& clock) : clock_(clock) {}

  // A dial of `address` failed for `error` (words for people).
  void failed(const std::string& address, std::string error);
  // A dial reached a peer: what was met before is forgotten.
  void reached();
  // Since when no dial has reached a peer and the failures since; nothing
  // when none failed since the last dial that reached one.
  std::optional<NoPeerReachable> report() const;

 private:
  struct Entry {
    DialFailure failure;
    uint64_t heard = 0;  // the order in which failures came in
  };
  const WallClock& clock_;
  mutable std::mutex mu_;
  std::optional<uint64_t> since_ms_;
  std::vector<Entry> tried_;  // in the order the addresses first failed
  uint64_t next_ = 0;
};

}  // namespace qvl::p2p
