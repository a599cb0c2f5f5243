// The status thread: once a second it lets the supervisor reap or restart
// the node, and every second tick it polls the node's HTTP API, decides
// whether the node is on the profile's chain and in sync, finds the user's
// validator, holds or releases the sleep assertion, writes all of it into
// Core's StatusRecord and shows the status line.
//
// One poll asks the local node's /status, a reference node's /status (at
// most every 10 seconds while its answers are good: same genesis hash, an
// unsigned height), and, when the node directory holds validator.key.json,
// the local /validators and /account/{address}: at most four requests of at
// most 4 seconds each. Every HTTP failure is silent and the next poll tries
// again. All requests, the `address` run of the node program and the sleep
// assertion happen on this thread, so the window and the menu never wait
// for a slow node; `desktop_status` reads only what this thread wrote.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "desktop/src/main/core.h"
#include "desktop/src/main/platform.h"

namespace qvl::desktop {

inline constexpr std::chrono::seconds kTick{1};
inline constexpr std::chrono::seconds kReferenceInterval{10};
// The reference node may be this many blocks ahead of an in-sync node.
inline constexpr uint64_t kSyncSlack = 3;
// A node that answers with no peer for this long reaches none, whether or
// not it says so itself (a node without `no_peer_reachable` in /status, or
// one that has not finished its first round of dialling): its seeds take a
// few seconds to answer, and a peer that drops comes back within a few.
inline constexpr std::chrono::seconds kNoPeerBound{30};

// Where the status line goes: the text of the menu's status item, and
// "Quorveler\n{line}" as the tooltip of the menu-bar icon "main". Called on
// the status thread after every poll; an implementation that touches the
// window hands the change to the main thread.
class StatusSink {
 public:
  virtual ~StatusSink() = default;
  virtual void show_status_line(const std::string& line) = 0;
};

// `balance_units` of GET {api_base}/account/{address} when it is an
// unsigned integer or a text of decimal digits (an optional '+', within 64
// bits); otherwise the units of its `balance` coins; 0 when neither can be
// read or the node cannot be asked.
uint64_t account_balance_units(const std::string& api_base, const std::string& address);

// The units (1 coin = 100,000,000) of an amount member: its text, or its
// JSON rendering for any other value; the whole part and the first 8
// fraction digits, each an unsigned decimal (a '+' allowed); a part that is
// empty, holds anything else, or does not fit counts as 0.
uint64_t amount_units(const json::Value& object, std::string_view key);

// The node's own `no_peer_reachable` of a /status answer when it is an
// object: its `since_ms` (0 when not an unsigned integer) and each entry of
// `tried` that names an `address` (an `error` that is not a text is null).
std::optional<NoPeerReachable> no_peer_of(const json::Value& status);

// The entry of a /validators answer whose `address` or `display` is
// `address`; null when the answer lists none (or is not such an answer).
const json::Value* find_validator(const json::Value& validators, const std::string& address);

// The status thread's work and its own state, without the thread (tests
// drive it tick by tick).
class StatusPoller {
 public:
  // `sink` may be null.
  StatusPoller(std::shared_ptr<Core> core, Platform& platform, StatusSink* sink);
  ~StatusPoller();

  // One tick without its sleep: a supervise step, and a poll on every even
  // tick (the first included).
  void tick();
  void poll();

 private:
  void update_power_assertion(bool wanted);
  // The record while the node answers with `peers` peers (kNoPeerBound).
  std::optional<NoPeerReachable> no_peer_reachable(const json::Value& local, uint64_t peers, const Profile* profile);

  std::shared_ptr<Core> core_;
  Platform& platform_;
  StatusSink* sink_;
  uint64_t ticks_ = 0;
  Instant last_reference_query_;
  bool reference_ok_ = false;
  uint64_t reference_height_ = 0;
  // Since when the node has answered with no peer (its clock and Unix ms).
  std::optional<Instant> no_peers_since_;
  uint64_t no_peers_since_ms_ = 0;
  std::unique_ptr<PowerAssertion> assertion_;
};

// The thread itself: ticks, sleeping kTick of the platform's clock after
// each. The app never ends it; the destructor (for tests) asks it to end
// and joins it, which takes up to a tick and the poll in progress.
class StatusThread {
 public:
  // Throws std::system_error when the thread cannot be started.
  StatusThread(std::shared_ptr<Core> core, Platform& platform, StatusSink* sink);
  ~StatusThread();
  StatusThread(const StatusThread&) = delete;
  StatusThread& operator=(const StatusThread&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qvl::desktop
