// The node's view of the peer network.
//
// The consensus node talks to its peers only through `Net`, and hears from
// them only through an `Inbox`:
//
//   - outbound: `send`, `send_frame` and `broadcast_except` queue a frame to
//     connected peers and never wait; a peer that does not read loses frames
//     instead of slowing the caller. `disconnect` drops a peer, `peer_addrs`
//     lists the connected ones, `set_hello` replaces the hello that new
//     connections and keepalives carry.
//   - inbound: every message a peer sends arrives as an `Inbound` (peer id,
//     message) in the node's `Inbox`, a bounded queue of 10,000 entries. The
//     network waits for room before it reads the next frame from that peer,
//     so a slow node slows its peers through TCP flow control rather than by
//     buffering.
//
// The TCP implementation is TcpNet (tcp_net.h). Net and Inbox use no Asio
// and no threads of their own, so a simulated network in one thread can
// implement Net by pushing straight into the other nodes' inboxes with
// `try_push`.
//
// All operations are safe to call from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "p2p/msg.h"

namespace qvl::p2p {

// A frame to queue to every connected peer but `except` (to all when none).
struct Relay {
  Frame frame;
  std::optional<PeerId> except;
};

// Bytes held in one peer's send queue for an answer that is still to be
// read from disk (Net::reserve). The room goes back when its last copy is
// dropped, unless an answer was queued in it first (Net::send_in_room).
class SendRoom {
 public:
  virtual ~SendRoom() = default;
};
using Room = std::shared_ptr<SendRoom>;

// A configured peer that this node could not reach, and why, in words.
struct DialFailure {
  std::string address;  // as configured, "host:port"
  std::string error;
  bool operator==(const DialFailure&) const = default;
};

// What a node that reaches no peer can tell: since when (Unix ms) no dial
// has reached one, and the newest failure of each address it tried.
struct NoPeerReachable {
  uint64_t since_ms = 0;
  std::vector<DialFailure> tried;
  bool operator==(const NoPeerReachable&) const = default;
};

// A peer that still has more than this queued has not read the answers it
// was sent: it gets no room for another (Net::reserve).
inline constexpr uint64_t kReplyBacklog = 256 * 1024;

class Net {
 public:
  virtual ~Net() = default;

  // Queues the message to the peer when it is connected (nothing happens
  // otherwise): under 32 MiB of queued bytes for that peer, 288 MiB for a
  // Snapshot. A frame over the limit is dropped with a log line, one for a
  // full queue silently. A GetSnapshot marks the peer as asked, so that its
  // Snapshot answer may be larger than other frames.
  virtual void send(PeerId peer, const Msg& m) = 0;
  // Queues an already encoded frame (a blocks reply) like send, under 32 MiB.
  virtual void send_frame(PeerId peer, Frame f) = 0;
  // Encodes once and queues the frame to every connected peer but `except`
  // (to all when none), each under its 32 MiB limit. Reports nothing.
  virtual void broadcast_except(const Msg& m, std::optional<PeerId> except) = 0;
  // send and broadcast_except for a message's kind alone (the node's own
  // variant of the kinds), so that the caller need not copy it into a Msg.
  virtual void send_body(PeerId peer, const Msg::Body& body) = 0;
  virtual void broadcast_body_except(const Msg::Body& body, std::optional<PeerId> except) = 0;
  // Queues the frames of `batch` in order, each to every connected peer but
  // its `except`, under the same limits as broadcast_except frame by frame;
  // a peer's writer is woken once for all of them and writes them together.
  virtual void broadcast_frames(const std::vector<Relay>& batch) = 0;
  // Room for an answer of up to `bytes` to the peer, held until the answer
  // is queued in it: only while the peer has at most kReplyBacklog queued
  // (it reads what it is sent), within its queue's 32 MiB and, for a peer
  // that is not trusted, within the budget that all such peers share.
  // Null when there is no room or no such peer, so that the answer is not
  // even read. By default (a network with no queues) always a room.
  virtual Room reserve(PeerId peer, uint64_t bytes) {
    (void)peer;
    (void)bytes;
    return std::make_shared<SendRoom>();
  }
  // Queues the frame in the room `reserve` gave for it; bytes beyond the
  // room are charged as send_frame charges them.
  virtual void send_in_room(PeerId peer, Frame f, const Room& room) {
    (void)room;
    send_frame(peer, std::move(f));
  }
  // Notes that the peer brought something new and valid (a transaction, a
  // vote or proposal this node relays, blocks it applied): inbound slots
  // are kept for peers that do, when a newcomer needs one. By default
  // nothing.
  virtual void credit(PeerId peer) { (void)peer; }
  // Drops a connected peer, logging at WARN "disconnecting peer {}: it sent
  // an invalid signature"; nothing for a peer that is not connected.
  virtual void disconnect(PeerId peer) = 0;
  // The address texts of the connected peers.
  virtual std::vector<std::string> peer_addrs() const = 0;
  // Nothing while a peer is connected or no dial has failed yet; else
  // since when no dial has reached a peer and what each address met. By
  // default (a network that does not dial) nothing.
  virtual std::optional<NoPeerReachable> no_peer_reachable() const { return std::nullopt; }
  // Replaces the hello (a Msg::Hello) sent on connect and as keepalive.
  virtual void set_hello(Msg hello) = 0;
};

// Raised by whoever passes a gossiped transaction on (the node's tx
// worker): the network then drops later copies of the very same bytes as
// it reads them (see DecodeMemo). Shared by every copy of those bytes.
using PassedFlag = std::shared_ptr<std::atomic<bool>>;

// One received message and the peer that sent it; a transaction comes with
// the flag of its bytes (null for anything else).
struct Inbound {
  PeerId from = 0;
  Msg msg;
  PassedFlag passed = nullptr;
};

// The bounded queue of received messages. Any number of producers, one or
// more consumers; FIFO. Closing it ends every producer's wait: pushes then
// fail, and what is queued may still be popped.
class Inbox {
 public:
  static constexpr size_t kCapacity = 10000;

  explicit Inbox(size_t capacity = kCapacity) : cap_(capacity) {}
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Queues without waiting; false (and `m` untouched) when full or closed.
  bool try_push(Inbound& m);
  bool try_push(Inbound&& m) { return try_push(m); }
  // Queues `ms[first]`, `ms[first + 1]` ... in order while there is room,
  // moving each one queued, with one wake-up of the consumer for the lot;
  // how many were queued (0 when full or closed).
  size_t try_push_some(std::vector<Inbound>& ms, size_t first);
  // Blocks the calling thread until there is room; false when closed.
  bool push(Inbound m);

  std::optional<Inbound> try_pop();
  // Waits up to `timeout` for a message; nothing when none came in time or
  // the inbox is closed and empty.
  std::optional<Inbound> pop_for(std::chrono::milliseconds timeout);
  // Waits up to `timeout` for a message, then moves up to `max` (at least
  // 1) of the waiting ones, oldest first, onto the end of `*out`: one wake-up
  // and one lock for a burst. How many were moved (0: none came in time, or
  // the inbox is closed and empty).
  size_t pop_some(size_t max, std::chrono::milliseconds timeout, std::vector<Inbound>* out);

  // Calls `wake` once, from whichever thread makes room, when the queue is
  // no longer full (at once, from this thread, if it has room or is
  // closed). A producer that cannot block a thread (an Asio task) parks on
  // this and retries try_push when woken.
  void when_room(std::function<void()> wake);
  // Called (outside the lock, from the pushing thread) after every push
  // (once for the messages of one try_push_some): lets a consumer's event
  // loop learn that a message is waiting.
  void on_push(std::function<void()> notify);

  void close();
  bool closed() const;
  size_t size() const;
  size_t capacity() const { return cap_; }

 private:
  void wake_room(std::unique_lock<std::mutex>& lk);
  // Waits (up to `timeout`) until a message is queued; whether one is.
  bool wait_not_empty(std::unique_lock<std::mutex>& lk, std::chrono::milliseconds timeout);

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<Inbound> q_;
  std::vector<std::function<void()>> room_waiters_;
  std::function<void()> on_push_;
  bool closed_ = false;
  // Consumers inside a wait on not_empty_: a push wakes one only then.
  size_t consumers_waiting_ = 0;
};

}  // namespace qvl::p2p
