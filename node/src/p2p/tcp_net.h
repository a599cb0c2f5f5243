// The peer network over TCP: the listener, the diallers, one connection
// task per peer, and the Net that the node sends through.
//
// Start-up (the node's, in this order):
//
//   auto inbox = std::make_shared<Inbox>();
//   auto net = TcpNet::create(io.get_executor(), inbox, Msg::Hello{chain, genesis_hex, height});
//   net->trust_peers(cfg.peers);               // resolves; never fails
//   QVL_TRY(net->listen(cfg.listen));          // binds now; a bind failure fails start-up
//   for (const auto& p : cfg.peers) net->dial_forever(p);
//   ... io.run() on one or more threads ...
//   net->stop();                               // ends every task; io.run() then returns
//
// Each connection runs on a strand of its own: the handler (hello
// handshake, then read, charge, decode, forward), its writer and its
// keepalive. Inbound connections are admitted or refused before any byte
// is read (Admission); their protocol violations are charged to their
// address. Dialled peers are trusted and redialled 3 s after every end.
//
// Limits, per connection: the hello within 10 s and 4096 bytes; later frames
// under 8 MiB (256 MiB for a snapshot we asked for) and their kind's limit;
// 500 messages/s (burst 2000), 16 MiB/s (burst 64 MiB), and 48 MiB/s
// (burst 128 MiB) for all untrusted connections together (a trusted one,
// dialled or from a configured peer's address, keeps only its own two
// buckets, so that strangers who use up the shared one cannot make the
// honest peers wait behind them, and may send 5000 messages/s, burst
// 20000, since it carries all the gossip); closed after 60 s without a
// useful message (600 s while a snapshot is awaited), and an untrusted one
// after 20 s in which it took none of what it was sent. A frame is paid for
// from its declared length, before its payload is read, so that frames
// waiting for the budget hold no memory; the shared budget is served in
// turns (SharedBucket), one frame at a time, a small frame never behind
// more than one large one; and at most 4 strangers' frames above 128 KiB are
// read and decoded at once. Per peer, at most 4096
// frames and 32 MiB wait to be written, and 256 MiB for all untrusted
// peers together.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "p2p/admission.h"
#include "p2p/bucket.h"
#include "p2p/decode_memo.h"
#include "p2p/dial_log.h"
#include "p2p/net.h"
#include "p2p/notifier.h"
#include "util/clock.h"
#include "util/result.h"

namespace qvl::p2p {

// The network's settings. The defaults are the protocol's; tests shorten
// the timings.
struct NetConfig {
  // Where to listen ("host:port"; empty: no listener) and the peers to keep
  // a connection to; used by start().
  std::string listen;
  std::vector<std::string> peers;
  std::chrono::milliseconds idle_timeout{60000};
  std::chrono::milliseconds snapshot_idle_timeout{600000};
  std::chrono::milliseconds hello_timeout{10000};
  // An untrusted peer that takes none of what it is sent for this long is
  // closed.
  std::chrono::milliseconds write_stall{20000};
  std::chrono::milliseconds keepalive{20000};
  std::chrono::milliseconds redial{3000};
  std::chrono::milliseconds accept_pause{1000};
  // Read-rate buckets: per connection (messages, payload bytes) and shared
  // by all untrusted connections (payload bytes).
  double message_rate = 500;
  double message_burst = 2000;
  // A trusted connection (a configured peer, or one this node dialled)
  // carries every transaction its side gossips, one frame each, beside the
  // votes and proposals that wait behind them: at full blocks of 250 ms that
  // is about 800 frames a second, which the stranger's 500 would hold back
  // by seconds. Ten times the stranger's allowance leaves room for the
  // fastest chain a genesis can set.
  double trusted_message_rate = 5000;
  double trusted_message_burst = 20000;
  double byte_rate = 16777216;
  double byte_burst = 67108864;
  double shared_byte_rate = 50331648;
  double shared_byte_burst = 134217728;
  // Bytes queued to all untrusted peers together.
  uint64_t untrusted_send_budget = 256ull * 1024 * 1024;
  AdmissionLimits admission;
  // Buckets, scores and bans read this clock (timers sleep in real time).
  const MonotonicClock* clock = &SystemMonotonicClock::instance();
  // The time of the dial failures that no_peer_reachable reports.
  const WallClock* wall_clock = &SystemWallClock::instance();
};

inline constexpr size_t kPeerQueueFrames = 4096;
inline constexpr uint64_t kQueueLimit = 32ull * 1024 * 1024;
inline constexpr uint64_t kSnapshotQueueLimit = 288ull * 1024 * 1024;
inline constexpr uint64_t kHelloLimit = 4096;
// Frames above kDefaultLimit that untrusted connections may read and decode
// at once.
inline constexpr size_t kLargeReads = 4;

// The count of bytes queued to a set of peers, against one budget.
struct SendBudget {
  explicit SendBudget(uint64_t limit) : limit(limit) {}
  const uint64_t limit;
  std::atomic<uint64_t> queued{0};
};

// The frames waiting to be written to one peer, shared by the senders and
// the peer's writer task. Every byte in it is counted in `queued_bytes`
// and, for an untrusted peer, in the budget that all untrusted peers share,
// from when it is held or queued until it is written or the queue closes.
class PeerQueue {
 public:
  // `shared`: the budget of all untrusted peers, or null for a trusted one.
  explicit PeerQueue(boost::asio::any_io_executor ex, std::shared_ptr<SendBudget> shared = nullptr)
      : ready_(ex), shared_(std::move(shared)) {}

  enum class Hold : uint8_t { held, over_peer, over_shared };
  // Counts `n` more bytes, unless that takes the queue over `limit` or the
  // shared budget over its limit (then nothing is counted). `force`: count
  // them past the shared budget (our hello on connect).
  Hold hold(uint64_t n, uint64_t limit, bool force = false);
  // Uncounts `n` bytes held or written (never below 0).
  void release(uint64_t n);

  // Queues a reference under `limit` bytes queued (the frame included) and
  // the shared budget; never waits. Over a limit: logged and dropped; full
  // or closed: dropped silently.
  void push_limit(const Frame& f, uint64_t limit, std::string_view addr);
  // Queues, in order, the frames of `batch` whose `except` is not `self`,
  // each as push_limit would (over the limit: dropped, one log line for the
  // lot), and wakes the writer at most once.
  void push_batch(const std::vector<Relay>& batch, PeerId self, uint64_t limit, std::string_view addr);
  // Queues a frame whose bytes are already held; false when full or closed
  // (the bytes stay held).
  bool try_push(const Frame& f);
  // Moves up to `max_bytes` (at least one frame) of waiting frames into `out`.
  void pop_some(std::vector<Frame>& out, size_t max_bytes);
  // Ends the queue: what waits is dropped and uncounted.
  void close();
  bool closed() const;

  Notifier& ready() { return ready_; }
  bool shared() const { return shared_ != nullptr; }
  std::atomic<uint64_t> queued_bytes{0};
  std::atomic<bool> asked_snapshot{false};

 private:
  mutable std::mutex mu_;
  std::deque<Frame> q_;
  bool closed_ = false;
  Notifier ready_;
  std::shared_ptr<SendBudget> shared_;
};

class TcpNet final : public Net, public std::enable_shared_from_this<TcpNet> {
 public:
  static std::shared_ptr<TcpNet> create(boost::asio::any_io_executor ex, std::shared_ptr<Inbox> inbox,
                                        Msg hello, NetConfig cfg = {});
  ~TcpNet() override;

  // The start-up in one call: trust_peers(config().peers), listen(config().listen)
  // unless it is empty, then dial_forever for each peer in order.
  Status start();

  // Adds every address the configured peers resolve to to the trusted set;
  // a name that does not resolve is logged at DEBUG and skipped. "localhost"
  // (and any name under .localhost) stands for both 127.0.0.1 and ::1.
  void trust_peers(const std::vector<std::string>& peers);
  // Binds the listen address ("host:port", "[v6]:port"; port 0 for any)
  // and starts accepting. Fails with a message naming the address when it
  // cannot resolve or bind; once bound, accepting never stops before stop().
  Status listen(const std::string& addr);
  // The port actually bound by listen() (0 before).
  uint16_t listen_port() const { return listen_port_.load(); }
  // Starts a task that keeps one connection to `addr`, redialling after
  // every end or failure.
  void dial_forever(const std::string& addr);
  // Ends the listener, the diallers and every connection. Thread-safe;
  // tasks finish on the executor shortly after.
  void stop();

  // Net.
  void send(PeerId peer, const Msg& m) override;
  void send_frame(PeerId peer, Frame f) override;
  void broadcast_except(const Msg& m, std::optional<PeerId> except) override;
  void send_body(PeerId peer, const Msg::Body& body) override;
  void broadcast_body_except(const Msg::Body& body, std::optional<PeerId> except) override;
  void broadcast_frames(const std::vector<Relay>& batch) override;
  Room reserve(PeerId peer, uint64_t bytes) override;
  void send_in_room(PeerId peer, Frame f, const Room& room) override;
  void credit(PeerId peer) override;
  void disconnect(PeerId peer) override;
  std::vector<std::string> peer_addrs() const override;
  std::optional<NoPeerReachable> no_peer_reachable() const override;
  void set_hello(Msg hello) override;

  // (chain id, genesis hash) of the current hello; two empty texts when it
  // is not a hello.
  std::pair<std::string, std::string> identity() const;
  Admission& admission() { return admission_; }
  size_t peer_count() const;
  // Connections open (registered or still in their handshake).
  size_t connection_count() const;
  // Milliseconds since this Net was built, on its clock.
  uint64_t now_ms() const;
  const NetConfig& config() const { return cfg_; }
  // The frames that every connection decodes through (figures and tests).
  const DecodeMemo& decode_memo() const { return memo_; }
  // Bytes queued to untrusted peers now, of NetConfig::untrusted_send_budget.
  uint64_t untrusted_queued() const { return send_budget_->queued.load(); }

  // Runs one connection (the handler of a dialled or admitted peer); ends
  // with success only when the inbox is closed. `registered`, when given,
  // is set to whether the peer's hello was accepted. Public for tests that
  // connect a scripted peer directly.
  boost::asio::awaitable<Result<void, PeerError>> handle(boost::asio::ip::tcp::socket s, std::string addr,
                                                         std::optional<Admission::Slot> slot,
                                                         bool* registered = nullptr);

 private:
  struct Conn;
  struct Peer {
    std::string addr;
    std::shared_ptr<PeerQueue> frames;
    std::shared_ptr<Notifier> kick;
    // When the peer last brought something new (credit); an inbound one's
    // is its slot's, which eviction reads.
    std::shared_ptr<std::atomic<uint64_t>> given_ms;
  };

  TcpNet(boost::asio::any_io_executor ex, std::shared_ptr<Inbox> inbox, Msg hello, NetConfig cfg);

  Frame hello_frame() const;
  boost::asio::awaitable<void> accept_loop(std::shared_ptr<boost::asio::ip::tcp::acceptor> acc);
  boost::asio::awaitable<void> inbound(boost::asio::ip::tcp::socket s, boost::asio::ip::tcp::endpoint remote,
                                       Admission::Slot slot);
  boost::asio::awaitable<void> dial_loop(std::string addr);
  boost::asio::awaitable<Result<boost::asio::ip::tcp::socket, Error>> connect(const std::string& addr);
  boost::asio::awaitable<void> writer(std::shared_ptr<Conn> c);
  boost::asio::awaitable<void> keepalive(std::shared_ptr<Conn> c);
  boost::asio::awaitable<void> watch_kick(std::shared_ptr<Conn> c);
  boost::asio::awaitable<void> watch_deadline(std::shared_ptr<Conn> c);
  boost::asio::awaitable<bool> forward(std::shared_ptr<Conn> c, Inbound m);
  // Moves every message of `ms` into the inbox in order, waiting for room as
  // forward does, and clears `ms`; false (the rest left) as forward.
  boost::asio::awaitable<bool> forward_all(std::shared_ptr<Conn> c, std::vector<Inbound>& ms);
  boost::asio::awaitable<void> charge_shared(std::shared_ptr<Conn> c, double n);
  boost::asio::awaitable<void> sleep(std::shared_ptr<Conn> c, Duration d);
  boost::asio::awaitable<Result<void, PeerError>> run(std::shared_ptr<Conn> c);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<Inbox> inbox_;
  NetConfig cfg_;
  Instant started_;
  std::atomic<uint64_t> next_id_{1};
  std::atomic<bool> stopping_{false};
  std::atomic<uint16_t> listen_port_{0};

  mutable std::mutex peers_mu_;
  std::map<PeerId, Peer> peers_;
  mutable std::mutex hello_mu_;
  Msg hello_;
  Admission admission_;
  DecodeMemo memo_;
  // Bytes queued to all untrusted peers (NetConfig::untrusted_send_budget).
  // With the per-peer 32 MiB alone, what strangers who never read can make
  // this node hold grows with their number (64 slots: 2 GiB).
  std::shared_ptr<SendBudget> send_budget_;

  // The read-rate limit shared by all untrusted connections, served in
  // turns, each held for its take and its sleep.
  SharedBucket read_bucket_;
  // The places in which untrusted connections read frames larger than
  // kDefaultLimit (tokens in a channel, taken in arrival order).
  using Places = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct LargeRead;
  Places large_reads_;
  // What the diallers met since one last reached a peer.
  DialLog dials_;

  // Everything stop() must end.
  mutable std::mutex live_mu_;
  std::set<std::shared_ptr<Conn>> conns_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> timers_;
};

}  // namespace qvl::p2p
