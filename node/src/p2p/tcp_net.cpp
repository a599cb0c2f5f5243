#include "p2p/tcp_net.h"

#include <spdlog/spdlog.h>

#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "p2p/frame_reader.h"

namespace qvl::p2p {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr uint64_t kLargeFrame = 8 * 1024 * 1024;
// The most decoded messages a connection holds back to hand to the inbox
// together.
constexpr size_t kForwardBatch = 64;

// How a connection ends when the inbox no longer takes its messages: the
// watcher's reason if one closed it, else a plain end.
Result<void, PeerError> ended(const auto& c) {
  if (c.end) return *c.end;
  return Result<void, PeerError>{};
}

// "host:port" or "[v6]:port" into its parts.
Result<std::pair<std::string, std::string>> split_host_port(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size()) {
    return Error(fmt::format("address {} has no port", addr));
  }
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair{host, addr.substr(colon + 1)};
}

bool is_localhost_name(std::string host) {
  for (auto& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"));
}

// Why a dial failed, in words for the operator who reads the log or
// /status (the system's own texts are terse: "Host not found
// (authoritative)").
std::string dial_reason(const error_code& ec) {
  namespace e = asio::error;
  if (ec == e::connection_refused) return "connection refused: nothing listens on that port";
  if (ec == e::host_not_found) return "the host name does not resolve";
  if (ec == e::host_not_found_try_again) return "the host name could not be looked up (no answer from DNS)";
  if (ec == e::no_data) return "the host name has no address";
  if (ec == e::timed_out) return "no answer: the connection timed out";
  if (ec == e::network_unreachable) return "the network is unreachable";
  if (ec == e::host_unreachable) return "the host is unreachable";
  if (ec == e::connection_reset) return "the connection was reset";
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The addresses an address text stands for, in the resolver's order.
// "localhost" names both loopback addresses, whatever the hosts file says.
asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(const std::string& addr) {
  auto hp = split_host_port(addr);
  if (!hp.ok()) co_return hp.error();
  auto& [host, port] = *hp;
  std::vector<tcp::endpoint> out;
  if (is_localhost_name(host)) {
    uint16_t p = 0;
    auto [ptr, err] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (err != std::errc() || ptr != port.data() + port.size())
      co_return Error(fmt::format("bad port in {}", addr));
    out.emplace_back(asio::ip::address_v4::loopback(), p);
    out.emplace_back(asio::ip::address_v6::loopback(), p);
    co_return out;
  }
  tcp::resolver r(co_await asio::this_coro::executor);
  auto [ec, results] = co_await r.async_resolve(host, port, tcp::resolver::flags(), use_tuple);
  if (ec) co_return Error(dial_reason(ec), ErrorCode::io);
  for (const auto& e : results) out.push_back(e.endpoint());
  if (out.empty()) co_return Error("the host name has no address", ErrorCode::io);
  co_return out;
}

Result<std::vector<tcp::endpoint>> resolve_now(asio::any_io_executor ex, const std::string& addr) {
  auto hp = split_host_port(addr);
  if (!hp.ok()) return hp.error();
  auto& [host, port] = *hp;
  if (is_localhost_name(host)) {
    uint16_t p = 0;
    auto [ptr, err] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (err != std::errc() || ptr != port.data() + port.size())
      return Error(fmt::format("bad port in {}", addr));
    return std::vector<tcp::endpoint>{{asio::ip::address_v4::loopback(), p},
                                      {asio::ip::address_v6::loopback(), p}};
  }
  tcp::resolver r(ex);
  error_code ec;
  auto results = r.resolve(host, port, tcp::resolver::flags(), ec);
  if (ec) return Error(ec.message(), ErrorCode::io);
  std::vector<tcp::endpoint> out;
  for (const auto& e : results) out.push_back(e.endpoint());
  if (out.empty()) return Error("no address", ErrorCode::io);
  return out;
}

std::string endpoint_text(const tcp::endpoint& e) {
  IpAddr ip = canonical(e.address());
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), e.port());
  return fmt::format("{}:{}", ip.to_string(), e.port());
}

}  // namespace

// ------------------------------------------------------------ PeerQueue

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// Lowers `n` by up to `by`, never below 0; by how much it did.
uint64_t lower(std::atomic<uint64_t>& n, uint64_t by) {
  uint64_t cur = n.load();
  while (!n.compare_exchange_weak(cur, cur > by ? cur - by : 0)) {
  }
  return cur > by ? by : cur;
}

}  // namespace

PeerQueue::Hold PeerQueue::hold(uint64_t n, uint64_t limit, bool force) {
  const uint64_t prev = queued_bytes.fetch_add(n);
  if (saturating_add(prev, n) > limit) {
    queued_bytes.fetch_sub(n);
    return Hold::over_peer;
  }
  if (shared_) {
    const uint64_t all = shared_->queued.fetch_add(n);
    if (!force && saturating_add(all, n) > shared_->limit) {
      shared_->queued.fetch_sub(n);
      queued_bytes.fetch_sub(n);
      return Hold::over_shared;
    }
  }
  return Hold::held;
}

void PeerQueue::release(uint64_t n) {
  const uint64_t done = lower(queued_bytes, n);
  if (shared_) lower(shared_->queued, done);
}

bool PeerQueue::try_push(const Frame& f) {
  bool was_empty;
  {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= kPeerQueueFrames) return false;
    was_empty = q_.empty();
    q_.push_back(f);
  }
  if (was_empty) ready_.notify();
  return true;
}

void PeerQueue::push_limit(const Frame& f, uint64_t limit, std::string_view addr) {
  const uint64_t n = f.size();
  const Hold h = hold(n, limit);
  if (h == Hold::over_peer && limit > kQueueLimit) {
    spdlog::error("cannot queue a {}-byte snapshot for peer {}; it will not be able to state-sync from us", n,
                  addr);
    return;
  }
  if (h != Hold::held) {
    if (!addr.empty()) spdlog::debug("peer {} is not reading; dropping a message", addr);
    return;
  }
  if (!try_push(f)) release(n);
}

void PeerQueue::push_batch(const std::vector<Relay>& batch, PeerId self, uint64_t limit,
                           std::string_view addr) {
  size_t over = 0;
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    const bool was_empty = q_.empty();
    for (const Relay& r : batch) {
      if (r.except && *r.except == self) continue;
      const uint64_t n = r.frame.size();
      if (hold(n, limit) != Hold::held) {
        ++over;
        continue;
      }
      if (q_.size() >= kPeerQueueFrames) {
        release(n);
        continue;
      }
      q_.push_back(r.frame);
    }
    wake = was_empty && !q_.empty();
  }
  if (wake) ready_.notify();
  if (over > 0 && !addr.empty()) spdlog::debug("peer {} is not reading; dropping {} messages", addr, over);
}

void PeerQueue::pop_some(std::vector<Frame>& out, size_t max_bytes) {
  std::lock_guard lk(mu_);
  size_t bytes = 0;
  while (!q_.empty() && (out.empty() || bytes + q_.front().size() <= max_bytes)) {
    bytes += q_.front().size();
    out.push_back(std::move(q_.front()));
    q_.pop_front();
  }
}

void PeerQueue::close() {
  uint64_t dropped = 0;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (const Frame& f : q_) dropped += f.size();
    q_.clear();
  }
  release(dropped);
  ready_.notify();
}

bool PeerQueue::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

// ------------------------------------------------------------ connection state

// One of the places in which strangers' large frames are read: given back
// when it goes.
struct TcpNet::LargeRead {
  explicit LargeRead(Places& p) : places(p) {}
  LargeRead(const LargeRead&) = delete;
  LargeRead& operator=(const LargeRead&) = delete;
  ~LargeRead() { places.try_send(error_code{}); }
  Places& places;
};

struct TcpNet::Conn {
  Conn(asio::any_io_executor strand, tcp::socket s)
      : ex(strand),
        sock(std::move(s)),
        keepalive_timer(strand),
        deadline_timer(strand),
        sleep_timer(strand),
        room(std::make_shared<Notifier>(strand)),
        turn(std::make_shared<Notifier>(strand)) {}

  void close_socket() {
    error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  asio::any_io_executor ex;
  tcp::socket sock;
  std::string addr;
  PeerId id = 0;
  std::shared_ptr<PeerQueue> queue;
  std::shared_ptr<std::atomic<uint64_t>> last_useful_ms;
  std::shared_ptr<std::atomic<uint64_t>> given_ms;  // inbound only
  std::shared_ptr<Notifier> kick;
  std::optional<Admission::Slot> slot;
  asio::steady_timer keepalive_timer;
  asio::steady_timer deadline_timer;
  asio::steady_timer sleep_timer;
  std::shared_ptr<Notifier> room;
  // Woken when the shared read budget's turn is this connection's.
  std::shared_ptr<Notifier> turn;
  std::chrono::steady_clock::time_point hello_deadline;
  // Dialled, or admitted from a trusted address: not charged to the shared
  // read bucket.
  bool trusted = false;
  // Touched only on the connection's strand.
  // When the writer last got a piece of its batch out (0: nothing to write).
  uint64_t writing_since_ms = 0;
  bool registered = false;
  bool in_read = false;
  bool done = false;
  std::optional<PeerError> end;  // why a watcher closed the socket
};

// ------------------------------------------------------------ TcpNet

std::shared_ptr<TcpNet> TcpNet::create(asio::any_io_executor ex, std::shared_ptr<Inbox> inbox, Msg hello,
                                       NetConfig cfg) {
  return std::shared_ptr<TcpNet>(new TcpNet(std::move(ex), std::move(inbox), std::move(hello), cfg));
}

TcpNet::TcpNet(asio::any_io_executor ex, std::shared_ptr<Inbox> inbox, Msg hello, NetConfig cfg)
    : ex_(ex),
      inbox_(std::move(inbox)),
      cfg_(cfg),
      started_(cfg.clock->now()),
      hello_(std::move(hello)),
      admission_(*cfg.clock, started_, ex, cfg.admission),
      send_budget_(std::make_shared<SendBudget>(cfg.untrusted_send_budget)),
      read_bucket_(cfg.shared_byte_rate, cfg.shared_byte_burst, kDefaultLimit, *cfg.clock),
      large_reads_(ex, kLargeReads),
      dials_(*cfg.wall_clock) {
  for (size_t i = 0; i < kLargeReads; ++i) large_reads_.try_send(error_code{});
}

TcpNet::~TcpNet() = default;

uint64_t TcpNet::now_ms() const {
  auto d = cfg_.clock->now() - started_;
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

Frame TcpNet::hello_frame() const {
  std::lock_guard lk(hello_mu_);
  return encode(hello_);
}

std::pair<std::string, std::string> TcpNet::identity() const {
  std::lock_guard lk(hello_mu_);
  if (const auto* h = hello_.get_if<Msg::Hello>()) return {h->chain_id, h->genesis_hash};
  return {};
}

void TcpNet::set_hello(Msg hello) {
  std::lock_guard lk(hello_mu_);
  hello_ = std::move(hello);
}

void TcpNet::send(PeerId peer, const Msg& m) { send_body(peer, m.body); }

void TcpNet::send_body(PeerId peer, const Msg::Body& body) {
  // Encoded before the lock: a large message must not hold up the other
  // senders and the connection tasks.
  Frame f = encode_body(body);
  std::lock_guard lk(peers_mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  if (std::holds_alternative<Msg::GetSnapshot>(body)) it->second.frames->asked_snapshot.store(true);
  uint64_t limit = std::holds_alternative<Msg::Snapshot>(body) ? kSnapshotQueueLimit : kQueueLimit;
  it->second.frames->push_limit(f, limit, it->second.addr);
}

void TcpNet::send_frame(PeerId peer, Frame f) {
  std::lock_guard lk(peers_mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  it->second.frames->push_limit(f, kQueueLimit, it->second.addr);
}

void TcpNet::broadcast_except(const Msg& m, std::optional<PeerId> except) {
  broadcast_body_except(m.body, except);
}

void TcpNet::broadcast_body_except(const Msg::Body& body, std::optional<PeerId> except) {
  Frame f = encode_body(body);
  std::lock_guard lk(peers_mu_);
  for (auto& [id, p] : peers_) {
    if (except && *except == id) continue;
    p.frames->push_limit(f, kQueueLimit, p.addr);
  }
}

void TcpNet::broadcast_frames(const std::vector<Relay>& batch) {
  if (batch.empty()) return;
  std::lock_guard lk(peers_mu_);
  for (auto& [id, p] : peers_) p.frames->push_batch(batch, id, kQueueLimit, p.addr);
}

namespace {

// Room held in one peer's queue for an answer (TcpNet::reserve). Used by
// one serving task at a time.
struct QueueRoom final : SendRoom {
  QueueRoom(std::shared_ptr<PeerQueue> q, uint64_t n) : queue(std::move(q)), held(n) {}
  ~QueueRoom() override {
    if (held) queue->release(held);
  }
  std::shared_ptr<PeerQueue> queue;
  uint64_t held;
};

}  // namespace

Room TcpNet::reserve(PeerId peer, uint64_t bytes) {
  std::lock_guard lk(peers_mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return nullptr;
  PeerQueue& q = *it->second.frames;
  // A peer that leaves our earlier answers unread gets no more of them:
  // what it costs is what it reads.
  if (q.queued_bytes.load() > kReplyBacklog) return nullptr;
  if (q.hold(bytes, kQueueLimit) != PeerQueue::Hold::held) return nullptr;
  return std::make_shared<QueueRoom>(it->second.frames, bytes);
}

void TcpNet::send_in_room(PeerId peer, Frame f, const Room& room) {
  auto* r = dynamic_cast<QueueRoom*>(room.get());
  if (!r) return send_frame(peer, std::move(f));
  std::lock_guard lk(peers_mu_);
  auto it = peers_.find(peer);
  // A peer that is gone, or a room already used: the room goes back when
  // it is dropped.
  if (it == peers_.end() || it->second.frames != r->queue || r->held == 0) return;
  const uint64_t n = f.size();
  if (n > r->held) {
    if (r->queue->hold(n - r->held, kQueueLimit) != PeerQueue::Hold::held) {
      spdlog::debug("peer {} is not reading; dropping a message", it->second.addr);
      return;
    }
  } else {
    r->queue->release(r->held - n);
  }
  r->held = n;
  if (r->queue->try_push(f)) r->held = 0;
}

void TcpNet::credit(PeerId peer) {
  const uint64_t now = now_ms();
  std::lock_guard lk(peers_mu_);
  auto it = peers_.find(peer);
  if (it != peers_.end() && it->second.given_ms) it->second.given_ms->store(now);
}

void TcpNet::disconnect(PeerId peer) {
  std::lock_guard lk(peers_mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  spdlog::warn("disconnecting peer {}: it sent an invalid signature", it->second.addr);
  it->second.kick->notify();
  peers_.erase(it);
}

std::vector<std::string> TcpNet::peer_addrs() const {
  std::lock_guard lk(peers_mu_);
  std::vector<std::string> out;
  out.reserve(peers_.size());
  for (const auto& [id, p] : peers_) out.push_back(p.addr);
  return out;
}

std::optional<NoPeerReachable> TcpNet::no_peer_reachable() const {
  if (peer_count() > 0) return std::nullopt;
  return dials_.report();
}

size_t TcpNet::peer_count() const {
  std::lock_guard lk(peers_mu_);
  return peers_.size();
}

size_t TcpNet::connection_count() const {
  std::lock_guard lk(live_mu_);
  return conns_.size();
}

Status TcpNet::start() {
  trust_peers(cfg_.peers);
  if (!cfg_.listen.empty()) QVL_TRY(listen(cfg_.listen));
  for (const auto& p : cfg_.peers) dial_forever(p);
  return {};
}

void TcpNet::trust_peers(const std::vector<std::string>& peers) {
  for (const auto& p : peers) {
    auto eps = resolve_now(ex_, p);
    if (!eps.ok()) {
      spdlog::debug("cannot resolve configured peer {}: {}", p, eps.error().message());
      continue;
    }
    for (const auto& e : *eps) admission_.trust(e.address());
  }
}

Status TcpNet::listen(const std::string& addr) {
  auto eps = resolve_now(ex_, addr);
  if (!eps.ok())
    return Error(fmt::format("cannot listen on {}: {}", addr, eps.error().message()), ErrorCode::io);
  auto strand = asio::make_strand(ex_);
  error_code last;
  for (const auto& e : *eps) {
    auto acc = std::make_shared<tcp::acceptor>(strand);
    error_code ec;
    if (acc->open(e.protocol(), ec); ec) {
      last = ec;
      continue;
    }
    acc->set_option(tcp::acceptor::reuse_address(true), ec);
    if (acc->bind(e, ec); ec) {
      last = ec;
      continue;
    }
    if (acc->listen(asio::socket_base::max_listen_connections, ec); ec) {
      last = ec;
      continue;
    }
    listen_port_.store(acc->local_endpoint(ec).port());
    spdlog::info("p2p listening on {}", addr);
    {
      std::lock_guard lk(live_mu_);
      acceptors_.push_back(acc);
    }
    asio::co_spawn(
        strand, [self = shared_from_this(), acc] { return self->accept_loop(acc); }, asio::detached);
    return {};
  }
  return Error(fmt::format("cannot listen on {}: {}", addr, last.message()), ErrorCode::io);
}

asio::awaitable<void> TcpNet::accept_loop(std::shared_ptr<tcp::acceptor> acc) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!stopping_.load()) {
    auto [ec, sock] = co_await acc->async_accept(use_tuple);
    if (stopping_.load()) break;
    if (ec) {
      // A failure of that one connection is no reason to pause.
      if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
          ec == asio::error::connection_refused) {
        continue;
      }
      spdlog::error("accept error: {}", ec.message());
      pause.expires_after(cfg_.accept_pause);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    error_code rec;
    tcp::endpoint remote = sock.remote_endpoint(rec);
    if (rec) continue;
    if (admission_.banned(remote.address())) {
      spdlog::debug("refusing inbound peer {}: banned for misbehaviour", endpoint_text(remote));
      sock.close(rec);
      continue;
    }
    auto slot = admission_.slot(remote.address());
    if (!slot) {
      spdlog::debug("refusing inbound peer {}: connection limit reached", endpoint_text(remote));
      sock.close(rec);
      continue;
    }
    asio::co_spawn(
        asio::make_strand(ex_),
        [self = shared_from_this(), s = std::move(sock), remote, sl = std::move(*slot)]() mutable {
          return self->inbound(std::move(s), remote, std::move(sl));
        },
        asio::detached);
  }
  error_code ignored;
  acc->close(ignored);
}

asio::awaitable<void> TcpNet::inbound(tcp::socket s, tcp::endpoint remote, Admission::Slot slot) {
  std::string text = endpoint_text(remote);
  auto r = co_await handle(std::move(s), text, std::move(slot));
  if (!r.ok()) {
    if (const Violation* v = r.error().violation()) admission_.penalize(remote.address(), v->points);
    spdlog::debug("inbound peer {} closed: {}", text, r.error().text());
  }
}

void TcpNet::dial_forever(const std::string& addr) {
  asio::co_spawn(
      asio::make_strand(ex_), [self = shared_from_this(), addr] { return self->dial_loop(addr); },
      asio::detached);
}

asio::awaitable<Result<tcp::socket, Error>> TcpNet::connect(const std::string& addr) {
  auto eps = co_await resolve(addr);
  if (!eps.ok()) co_return eps.error();
  error_code last;
  for (const auto& e : *eps) {
    tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect(e, use_tuple);
    if (!ec) co_return std::move(s);
    last = ec;
  }
  co_return Error(dial_reason(last), ErrorCode::io);
}

asio::awaitable<void> TcpNet::dial_loop(std::string addr) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  {
    std::lock_guard lk(live_mu_);
    timers_.push_back(timer);
  }
  while (!stopping_.load()) {
    auto s = co_await connect(addr);
    if (stopping_.load()) break;
    if (!s.ok()) {
      spdlog::debug("dial {} failed: {}", addr, s.error().message());
      dials_.failed(addr, s.error().message());
    } else {
      spdlog::info("connected to peer {}", addr);
      error_code ec;
      tcp::endpoint remote = s->remote_endpoint(ec);
      if (!ec) admission_.trust(remote.address());
      bool registered = false;
      auto r = co_await handle(std::move(*s), addr, std::nullopt, &registered);
      if (!r.ok()) spdlog::debug("peer {} closed: {}", addr, r.error().text());
      if (registered) {
        dials_.reached();
      } else if (!r.ok() && !stopping_.load()) {
        // Connected, but not to a peer of this chain (or not to a node).
        const Violation* v = r.error().violation();
        dials_.failed(addr,
                      fmt::format("connected, but the handshake failed: {}", v ? v->what : r.error().text()));
      }
    }
    if (stopping_.load()) break;
    timer->expires_after(cfg_.redial);
    co_await timer->async_wait(use_tuple);
  }
}

void TcpNet::stop() {
  stopping_.store(true);
  large_reads_.close();
  std::lock_guard lk(live_mu_);
  for (auto& acc : acceptors_) {
    asio::post(acc->get_executor(), [acc] {
      error_code ec;
      acc->cancel(ec);
      acc->close(ec);
    });
  }
  for (auto& t : timers_) {
    asio::post(t->get_executor(), [t] { t->cancel(); });
  }
  for (auto& c : conns_) {
    c->kick->notify();
    c->room->notify();
  }
}

// ------------------------------------------------------------ one connection

asio::awaitable<Result<void, PeerError>> TcpNet::handle(tcp::socket s, std::string addr,
                                                        std::optional<Admission::Slot> slot,
                                                        bool* registered) {
  auto ex = co_await asio::this_coro::executor;
  error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  if (ec) co_return PeerError(Error(ec.message(), ErrorCode::io));

  tcp::endpoint remote = s.remote_endpoint(ec);
  const bool trusted = !slot || (!ec && admission_.is_trusted(remote.address()));
  auto c = std::make_shared<Conn>(ex, std::move(s));
  c->addr = std::move(addr);
  c->trusted = trusted;
  c->queue = std::make_shared<PeerQueue>(ex, trusted ? nullptr : send_budget_);
  if (slot) {
    c->last_useful_ms = slot->last_useful_ms();
    c->given_ms = slot->given_ms();
    c->kick = slot->kick();
    c->slot = std::move(slot);
  } else {
    c->last_useful_ms = std::make_shared<std::atomic<uint64_t>>(now_ms());
    c->kick = std::make_shared<Notifier>(ex);
  }
  c->id = next_id_.fetch_add(1);
  {
    // Our hello goes first whatever strangers hold: a newcomer that never
    // got one could not tell a busy node from a dead one.
    Frame hello = hello_frame();
    c->queue->hold(hello.size(), UINT64_MAX, true);
    if (!c->queue->try_push(hello)) c->queue->release(hello.size());
  }
  {
    std::lock_guard lk(live_mu_);
    conns_.insert(c);
  }
  if (stopping_.load()) c->kick->notify();
  c->hello_deadline = std::chrono::steady_clock::now() + cfg_.hello_timeout;

  auto self = shared_from_this();
  asio::co_spawn(
      ex, [self, c] { return self->writer(c); }, asio::detached);
  asio::co_spawn(
      ex, [self, c] { return self->keepalive(c); }, asio::detached);
  asio::co_spawn(
      ex, [self, c] { return self->watch_kick(c); }, asio::detached);
  asio::co_spawn(
      ex, [self, c] { return self->watch_deadline(c); }, asio::detached);

  auto r = co_await run(c);
  if (registered) *registered = c->registered;

  c->done = true;
  {
    std::lock_guard lk(peers_mu_);
    auto it = peers_.find(c->id);
    if (it != peers_.end()) peers_.erase(it);
  }
  c->queue->close();
  c->keepalive_timer.cancel();
  c->deadline_timer.cancel();
  c->sleep_timer.cancel();
  c->kick->notify();  // ends the kick watcher
  c->close_socket();
  c->slot.reset();
  {
    std::lock_guard lk(live_mu_);
    conns_.erase(c);
  }
  co_return r;
}

asio::awaitable<bool> TcpNet::forward(std::shared_ptr<Conn> c, Inbound m) {
  while (true) {
    if (inbox_->try_push(m)) co_return true;
    if (inbox_->closed() || c->end || stopping_.load()) co_return false;
    inbox_->when_room([room = c->room] { room->notify(); });
    co_await c->room->wait();
  }
}

asio::awaitable<bool> TcpNet::forward_all(std::shared_ptr<Conn> c, std::vector<Inbound>& ms) {
  size_t done = 0;
  while (done < ms.size()) {
    done += inbox_->try_push_some(ms, done);
    if (done == ms.size()) break;
    if (inbox_->closed() || c->end || stopping_.load()) co_return false;
    inbox_->when_room([room = c->room] { room->notify(); });
    co_await c->room->wait();
  }
  ms.clear();
  co_return true;
}

asio::awaitable<void> TcpNet::sleep(std::shared_ptr<Conn> c, Duration d) {
  if (d <= Duration::zero() || c->done) co_return;
  c->sleep_timer.expires_after(d);
  co_await c->sleep_timer.async_wait(use_tuple);
}

asio::awaitable<void> TcpNet::charge_shared(std::shared_ptr<Conn> c, double n) {
  if (!read_bucket_.enter(static_cast<uint64_t>(n), [turn = c->turn] { turn->notify(); }))
    co_await c->turn->wait();
  // A connection kicked while it waited still takes its turn, to hand it
  // on, but pays nothing.
  if (!c->end) co_await sleep(c, read_bucket_.take(n));
  read_bucket_.leave();
}

asio::awaitable<Result<void, PeerError>> TcpNet::run(std::shared_ptr<Conn> c) {
  FrameReader reader(c->sock);

  // Handshake: the first frame must be our chain's hello.
  c->in_read = true;
  auto first = co_await reader.read(kHelloLimit);
  c->in_read = false;
  if (c->end) co_return *c->end;
  if (!first.ok()) co_return first.error();
  auto [chain_id, genesis_hash] = identity();
  auto decoded = decode(*first);
  if (!decoded.ok()) co_return violation(50, "bad hello: " + decoded.error().message());
  const auto* hello = decoded->get_if<Msg::Hello>();
  if (!hello) co_return violation(40, "the first message must be a hello");
  if (hello->chain_id != chain_id || hello->genesis_hash != genesis_hash) {
    co_return violation(10, fmt::format("peer is on another chain ({})", hello->chain_id));
  }

  // Registration.
  {
    std::lock_guard lk(peers_mu_);
    peers_.emplace(c->id, Peer{c->addr, c->queue, c->kick, c->given_ms});
  }
  c->registered = true;
  uint64_t best_height = hello->height;
  // (Named first: GCC 12 mishandles temporaries in co_await arguments.)
  Inbound first_in{c->id, std::move(*decoded)};
  bool forwarded = co_await forward(c, std::move(first_in));
  if (!forwarded) {
    if (c->end) co_return *c->end;
    co_return Result<void, PeerError>{};
  }
  Bucket messages(c->trusted ? cfg_.trusted_message_rate : cfg_.message_rate,
                  c->trusted ? cfg_.trusted_message_burst : cfg_.message_burst, *cfg_.clock);
  Bucket bytes(cfg_.byte_rate, cfg_.byte_burst, *cfg_.clock);
  // Decoded messages not yet in the inbox (see the end of the loop).
  std::vector<Inbound> held;

  while (true) {
    // The cap is taken when the frame's length has arrived, not before the
    // wait: a GetSnapshot sent while this connection waits for a frame must
    // raise the cap for the answer it prompts.
    c->in_read = true;
    auto declared = co_await reader.read_head(
        [q = c->queue.get()] { return q->asked_snapshot.load() ? kSnapshotReadCap : kLargeFrame; });
    c->in_read = false;
    if (c->end) co_return *c->end;
    if (!declared.ok()) {
      co_await forward_all(c, held);
      co_return declared.error();
    }
    // The frame is paid for by its declared length before its payload is
    // read: while it waits for the buckets it holds nothing but its head.
    const double n = static_cast<double>(*declared);
    // What is held goes on before any wait for the buckets, so that no
    // message waits for a later one's charge.
    Duration wait = messages.take(1);
    if (wait > Duration::zero() && !held.empty()) {
      const bool ok = co_await forward_all(c, held);
      if (!ok) co_return ended(*c);
    }
    co_await sleep(c, wait);
    wait = bytes.take(n);
    if (wait > Duration::zero() && !held.empty()) {
      const bool ok = co_await forward_all(c, held);
      if (!ok) co_return ended(*c);
    }
    co_await sleep(c, wait);
    // The shared bucket is served in turns, sleeps included: a trusted
    // peer's vote must not wait there behind strangers' 8 MiB frames, or a
    // few untrusted connections could stall consensus.
    std::optional<LargeRead> large;
    if (!c->trusted) {
      const bool ok = co_await forward_all(c, held);
      if (!ok) co_return ended(*c);
      co_await charge_shared(c, n);
      if (c->end) co_return *c->end;
      // Paid for, a large frame still waits for one of the few places in
      // which strangers' large frames are read and decoded, so that what
      // they cost in memory does not grow with their number (the shared
      // bucket's burst alone lets 16 such frames through at once).
      if (*declared > kDefaultLimit) {
        auto [ec] = co_await large_reads_.async_receive(use_tuple);
        if (ec) co_return ended(*c);
        large.emplace(large_reads_);
        if (c->end) co_return *c->end;
      }
    }
    c->in_read = true;
    auto f = co_await reader.read_payload(*declared);
    c->in_read = false;
    if (c->end) co_return *c->end;
    if (!f.ok()) {
      co_await forward_all(c, held);
      co_return f.error();
    }

    const size_t frame_size = f->size();
    auto d = memo_.decode(std::move(*f));
    if (!d.ok()) {
      co_await forward_all(c, held);
      co_return violation(50, "bad message: " + d.error().message());
    }
    std::optional<Msg>& m = d->msg;
    bool useful = true;
    if (const auto* h = m ? m->get_if<Msg::Hello>() : nullptr) {
      useful = h->height > best_height;
      best_height = std::max(best_height, h->height);
    }
    if (useful) c->last_useful_ms->store(now_ms());
    // A copy of a transaction already passed on is dropped here, unread.
    if (m) {
      if (m->is<Msg::Snapshot>()) {
        c->queue->asked_snapshot.store(false);
      } else if (frame_size > kLargeFrame) {
        co_await forward_all(c, held);
        co_return violation(60, "a large frame that is not the snapshot we asked for");
      }
      held.push_back(Inbound{c->id, std::move(*m), std::move(d->passed)});
    }
    // The frames of one read (a peer's gossip batch) reach the inbox
    // together, waking its consumer once; nothing is held while the next
    // frame has yet to arrive.
    if (reader.has_frame() && held.size() < kForwardBatch) continue;
    const bool ok = co_await forward_all(c, held);
    if (!ok) co_return ended(*c);
  }
}

asio::awaitable<void> TcpNet::writer(std::shared_ptr<Conn> c) {
  std::vector<Frame> batch;
  std::vector<asio::const_buffer> bufs;
  while (!c->done) {
    batch.clear();
    c->queue->pop_some(batch, 1 << 20);
    if (batch.empty()) {
      if (c->queue->closed()) break;
      co_await c->queue->ready().wait();
      continue;
    }
    bufs.clear();
    for (const auto& f : batch) bufs.emplace_back(f.data(), f.size());
    // Written piece by piece, each piece the peer takes counting as
    // progress, so that one that reads slowly is told from one that has
    // stopped reading (watch_deadline).
    // The watcher sleeps until the idle limit: told that writing starts, it
    // looks at the stall limit too.
    if (!c->trusted) c->deadline_timer.cancel();
    c->writing_since_ms = now_ms();
    bool failed = false;
    while (!bufs.empty()) {
      auto [ec, n] = co_await c->sock.async_write_some(bufs, use_tuple);
      if (ec || n == 0) {
        failed = true;
        break;
      }
      c->writing_since_ms = now_ms();
      size_t whole = 0;
      while (whole < bufs.size() && n >= bufs[whole].size()) n -= bufs[whole++].size();
      bufs.erase(bufs.begin(), bufs.begin() + static_cast<std::ptrdiff_t>(whole));
      if (!bufs.empty()) bufs.front() += n;
    }
    c->writing_since_ms = 0;
    // Written or not, these frames are no longer queued.
    for (const auto& f : batch) c->queue->release(f.size());
    if (failed) break;
  }
  c->queue->close();
  if (!c->done) {
    error_code ec;
    c->sock.shutdown(tcp::socket::shutdown_send, ec);
  }
}

asio::awaitable<void> TcpNet::keepalive(std::shared_ptr<Conn> c) {
  while (!c->done) {
    c->keepalive_timer.expires_after(cfg_.keepalive);
    auto [ec] = co_await c->keepalive_timer.async_wait(use_tuple);
    if (ec || c->done) break;
    c->queue->push_limit(hello_frame(), kQueueLimit, {});
  }
}

asio::awaitable<void> TcpNet::watch_kick(std::shared_ptr<Conn> c) {
  co_await c->kick->wait();
  if (c->done) co_return;
  c->end = PeerError(Error(c->registered ? "disconnected" : "evicted"));
  c->close_socket();
  c->room->notify();
}

asio::awaitable<void> TcpNet::watch_deadline(std::shared_ptr<Conn> c) {
  using namespace std::chrono;
  while (!c->done && !c->end) {
    steady_clock::duration remaining;
    milliseconds limit = cfg_.idle_timeout;
    if (!c->registered) {
      remaining = c->hello_deadline - steady_clock::now();
    } else {
      if (c->queue->asked_snapshot.load()) limit = std::max(limit, cfg_.snapshot_idle_timeout);
      uint64_t due = c->last_useful_ms->load() + static_cast<uint64_t>(limit.count());
      uint64_t now = now_ms();
      // A stranger that takes none of what it is sent for write_stall is
      // cut off: its queue would otherwise hold what it was sent for as
      // long as it kept asking, out of the budget that all strangers share.
      if (!c->trusted && c->writing_since_ms != 0) {
        const uint64_t stalled = c->writing_since_ms + static_cast<uint64_t>(cfg_.write_stall.count());
        if (stalled <= now) {
          c->end = PeerError(
              Error(fmt::format("not reading what it is sent for {} s", cfg_.write_stall.count() / 1000)));
          c->close_socket();
          c->room->notify();
          break;
        }
        due = std::min(due, stalled);
      }
      remaining = milliseconds(due > now ? due - now : 0);
    }
    if (remaining > steady_clock::duration::zero()) {
      c->deadline_timer.expires_after(remaining);
      co_await c->deadline_timer.async_wait(use_tuple);
      continue;
    }
    if (!c->in_read) {
      // The deadline is looked at only while the handler waits for a frame.
      c->deadline_timer.expires_after(milliseconds(50));
      co_await c->deadline_timer.async_wait(use_tuple);
      continue;
    }
    c->end = PeerError(Error(c->registered ? fmt::format("no useful message for {} s", limit.count() / 1000)
                                           : std::string("no hello")));
    c->close_socket();
    break;
  }
}

}  // namespace qvl::p2p
