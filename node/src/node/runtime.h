// The node's tasks on the real run time, between the peer network and the
// consensus loop:
//
//   peer network --(peer message queue, 10,000)--> message router
//   message router --(tx queue, 4,096, never waits)--> tx admission worker
//   router, worker, HTTP API --(event queue, 10,000, senders wait)--> loop
//   timer tasks --(timer queue, 10,000)--> loop
//
// The router, the worker and the loop are the receivers of blocking queues,
// so each runs on a thread of its own; timers are Asio timers on the node's
// io_context (shared with the peer network), and the worker's signature
// checks run on a bounded blocking pool. Every function here runs until its
// input queue closes (or, for the loop, a halt) and never throws except the
// consensus loop, whose exceptions are the abnormal end the supervisor
// turns into exit 101.
//
// Lock order: none of these holds two locks at once. The worker takes the
// view's read lock only to copy the state pointer and the rejected cache's
// lock only inside a lookup or an insertion, never across the check.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "node/handle.h"
#include "node/node.h"
#include "node/ports.h"
#include "node/queue.h"
#include "p2p/net.h"
#include "types/tx.h"
#include "util/clock.h"

namespace qvl::node {

class NetWire;

inline constexpr size_t kTimerQueueCapacity = 10'000;
inline constexpr size_t kTxQueueCapacity = 4'096;

using TimerQueue = BoundedQueue<Event>;

// A gossiped transaction, the peer it came from, and the flag of its bytes
// that the worker raises when it passes the transaction on (p2p::Inbound).
struct TxItem {
  PeerId peer = 0;
  types::Tx tx;
  p2p::PassedFlag passed = nullptr;
};
using TxQueue = BoundedQueue<TxItem>;

// One pending wake-up for a thread that waits on several sources: notify()
// before wait_until() makes the wait return at once.
class Wakeup {
 public:
  void notify() {
    {
      std::lock_guard lock(mu_);
      pending_ = true;
    }
    cv_.notify_one();
  }
  void wait_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return pending_; });
    pending_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// The node's Env on the real run time: the system clocks, and timers that
// post into the timer queue. A timer that finds the queue full tries again
// shortly after (a timer never waits on a thread of the io_context); one
// that finds it closed is dropped.
class RealEnv final : public Env {
 public:
  RealEnv(boost::asio::any_io_executor ex, std::shared_ptr<TimerQueue> timers);

  uint64_t now_ms() override;
  uint64_t mono_ms() override;
  void schedule(Event ev, uint64_t delay_ms) override;

 private:
  void arm(std::shared_ptr<Event> ev, uint64_t delay_ms);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<TimerQueue> timers_;
  const std::chrono::steady_clock::time_point origin_;
};

// The Blocking port of the real run time: serving tasks run on the node's
// blocking pool and answer through the peer network. A task that throws
// loses its answer and nothing else.
class PoolBlocking final : public Blocking {
 public:
  PoolBlocking(boost::asio::thread_pool& pool, p2p::Net& net) : pool_(pool), outbox_(net) {}
  void spawn(std::function<void(Outbox&)> task) override;

 private:
  class NetOutbox final : public Outbox {
   public:
    explicit NetOutbox(p2p::Net& net) : net_(net) {}
    void send(PeerId peer, const PeerMsg& msg) override;
    void send_frame(PeerId peer, const p2p::Frame& frame) override;
    void send_in_room(PeerId peer, const p2p::Frame& frame, const p2p::Room& room) override {
      net_.send_in_room(peer, frame, room);
    }

   private:
    p2p::Net& net_;
  };

  boost::asio::thread_pool& pool_;
  NetOutbox outbox_;
};

// Counters of what the router and the worker did with their input, for
// tests and figures; every field is only ever incremented.
struct TaskStats {
  std::atomic<uint64_t> routed_events{0};   // router: peer events sent to the loop
  std::atomic<uint64_t> dropped_txs{0};     // router: tx queue full or closed
  std::atomic<uint64_t> known_rejected{0};  // worker: dropped by the rejected cache
  std::atomic<uint64_t> duplicates{0};      // worker: a copy of a transaction it passed recently
  std::atomic<uint64_t> checked{0};         // worker: blocking checks run
  std::atomic<uint64_t> failed_cheap{0};
  std::atomic<uint64_t> failed_signature{0};
  std::atomic<uint64_t> passed{0};
};

// The message router: takes the waiting peer messages in batches (up to 64
// at once, one wake-up for a burst) and sends transactions to the tx queue without waiting (a full
// or closed queue drops them silently), every other kind the consensus
// node handles to the event queue as Event::Peer, waiting for room. Ends
// when the inbox is closed and drained or the event queue is closed; then
// closes the tx queue, which ends the worker once it has drained it.
void run_router(p2p::Inbox& inbox, TxQueue& txs, EventQueue& events, TaskStats& stats);

// The tx admission worker: every transaction checked on its own, against the
// state of the last published final block: the rejected cache, then on the
// blocking pool cheap_checks and, only if they pass, the signature checks.
// It takes what waits in its queue at once (up to 64) and hands the blocking
// checks of the lot to the pool in one hop (jobs of 8, so that the pool's
// threads share them), judging the batch as if it had come one transaction
// at a time (a copy after its first). A refusal
// of the signature checks enters the rejected cache as admission decides
// (what the bytes alone decide; never what the state decides); a cheap-check
// refusal is not remembered. A transaction that passes goes to the loop as
// a ScreenedTxEvent, stamped with the keys it was verified under.
//
// Gossip brings one transaction from every peer that relays it (two or
// three copies on a small network); the worker remembers the witness
// hashes of the last kRecentPassed transactions it passed and drops a
// later copy of one before any check (counted as `duplicates`): the first
// copy already reached the pool, or was refused there, and was relayed.
// It raises the flag of every copy it passes or drops as such a duplicate,
// so that the network drops further copies of those bytes as it reads them.
// Ends when the tx queue is closed and drained or the event queue is
// closed.
inline constexpr size_t kRecentPassed = 16'384;
// Of those, the last kPassedKept are also kept whole, so that a copy equal
// to one of them field for field is dropped before its hashes are computed
// (about five seconds of a full chain's transactions, 4 MiB of ML-DSA-44
// transfers).
inline constexpr size_t kPassedKept = 1024;
void run_tx_worker(TxQueue& txs, const SharedView& view, EventQueue& events,
                   boost::asio::thread_pool& blocking, const WallClock& clock, TaskStats& stats);

// The consensus loop on its own thread: feeds ConsensusLoop one item at a
// time from the timer queue and the event queue (so both keep their bounds
// and their back-pressure) and ticks on `mono`. Returns the halt reason, or
// none once the event queue is closed and drained. `wake` must be notified
// by both queues (on_ready). An exception (an internal fault) escapes.
// However it ends, it closes the event queue and drops what is left in it
// unhandled (their reply channels close).
//
// With `gossip` (the node's NetWire), the loop hands the waiting gossip
// batch to the network once it is due, waking for it when idle, and before
// it returns (not when an exception escapes).
std::optional<std::string> run_consensus_loop(Node& node, TimerQueue& timers, EventQueue& events,
                                              Wakeup& wake, const std::function<uint64_t()>& mono,
                                              NetWire* gossip = nullptr);

}  // namespace qvl::node
