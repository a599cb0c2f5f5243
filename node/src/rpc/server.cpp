#include "rpc/server.h"

#include "admission/limiter.h"
#include "rpc/format.h"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>

namespace qvl::rpc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<uint16_t> read_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// Evicted connections whose sockets may still be open at once.
constexpr size_t kEvictionsInFlight = 64;

// How long until the client of a refused request has the tokens it asked
// for, at most the second that the 429's retry-after names.
std::chrono::milliseconds refill_wait(Context& cx, const Request& req) {
  const std::optional<IpAddress> client = client_of(req);
  if (!client) return std::chrono::milliseconds(0);
  const std::string_view target = req.target.empty() ? std::string_view("/") : std::string_view(req.target);
  const double missing = admission::cost(req.method, target) - cx.limiter.standing(*client, cx.clock.now());
  const double ms = std::clamp(1000.0 * missing / admission::Limiter::kRefillPerSecond, 0.0, 1000.0);
  return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(ms)));
}

bool scan_route(RouteId r) {
  return r == RouteId::recent || r == RouteId::htlc || r == RouteId::htlcs || r == RouteId::validators_at;
}

}  // namespace

struct Session;

struct Server::Impl {
  Impl(std::unique_ptr<Runtime> rt, node::Handle h, const std::optional<std::vector<std::string>>& cors,
       const Options& o)
      : cx(std::move(h), cors, o, rt->blocking()),
        acceptor(std::make_unique<tcp::acceptor>(asio::make_strand(rt->io()))),
        rt_(std::move(rt)) {
    const double rate = o.work_rate > 0 ? o.work_rate : work_rate(usable_processors());
    cx.work =
        std::make_unique<WorkBudget>(rt_->io().get_executor(), rate, o.work_burst > 0 ? o.work_burst : rate,
                                     o.work_max_wait, SystemMonotonicClock::instance());
  }
  ~Impl() {
    stop();
    acceptor.reset();  // its service lives in the run time's context
    cx.work.reset();   // its timer too
    rt_.reset();       // destroys every pending task while the tables above still exist
  }

  void stop() {
    std::call_once(stopped_, [this] {
      stopping = true;
      cx.answers->close();
      asio::post(acceptor->get_executor(), [this] {
        boost::system::error_code ec;
        acceptor->close(ec);
      });
      rt_->stop();
    });
  }

  void admit(tcp::socket sock);
  Runtime& runtime() { return *rt_; }
  void set_idle(Session* s, bool idle);
  void forget(Session* s);

  Context cx;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::atomic<bool> stopping{false};
  std::atomic<size_t> open{0};
  std::atomic<size_t> closing{0};  // evicted connections whose close is still to run
  std::mutex mu;  // leaf lock: guards idle (sessions waiting for a request, oldest first) and per_address
  std::list<Session*> idle;
  std::map<IpAddress, size_t> per_address;  // open connections by address, trusted proxies not counted
  std::once_flag stopped_;
  std::unique_ptr<Runtime> rt_;
};

struct Session : std::enable_shared_from_this<Session> {
  Session(Server::Impl& srv, tcp::socket sock) : srv(srv), stream(std::move(sock)) {
    boost::system::error_code ec;
    auto ep = stream.socket().remote_endpoint(ec);
    if (!ec) peer = ep.address();
  }
  ~Session() { srv.forget(this); }

  Server::Impl& srv;
  beast::tcp_stream stream;
  beast::flat_buffer buf;
  std::optional<IpAddress> peer;
  std::list<Session*>::iterator idle_pos;
  bool in_idle = false;  // guarded by srv.mu
  bool counted = true;   // guarded by srv.mu: still counted in srv.open
  // The address counted in srv.per_address for this connection, if any.
  std::optional<IpAddress> counted_address;
};

void Server::Impl::set_idle(Session* s, bool want) {
  std::lock_guard lock(mu);
  if (want && !s->in_idle) {
    s->idle_pos = idle.insert(idle.end(), s);
    s->in_idle = true;
  } else if (!want && s->in_idle) {
    idle.erase(s->idle_pos);
    s->in_idle = false;
  }
}

void Server::Impl::forget(Session* s) {
  std::lock_guard lock(mu);
  if (s->in_idle) {
    idle.erase(s->idle_pos);
    s->in_idle = false;
  }
  if (s->counted) open.fetch_sub(1);
  if (s->counted_address) {
    auto it = per_address.find(*s->counted_address);
    if (it != per_address.end() && --it->second == 0) per_address.erase(it);
  }
}

namespace {

awaitable<void> write(Session& s, Context& cx, Response r, const Request& req, unsigned version, bool keep,
                      bool head) {
  cx.cors.decorate(r, req.header("origin"));
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  for (auto& [n, v] : r.headers) res.set(n, v);
  if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
  res.keep_alive(keep);
  res.body() = std::move(r.body);
  res.prepare_payload();
  if (head) res.body().clear();
  s.stream.expires_after(cx.opts.body_timeout);
  co_await http::async_write(s.stream, res, use_tuple);
}

// Notices a client that goes away while its scan runs, so that the scan
// stops at its next block and gives its permit back. A readiness report can
// be stale (left over from the request's own bytes, already read), so only a
// peek that sees the end of the stream or an error counts; anything else
// waits again until the scan is over. Runs on the session's strand, as the
// session does, so `watching` needs no lock.
void watch_for_close(std::shared_ptr<Session> s, std::shared_ptr<std::atomic<bool>> gone,
                     std::shared_ptr<bool> watching) {
  s->stream.socket().async_wait(tcp::socket::wait_read, [s, gone, watching](boost::system::error_code wec) {
    if (wec || !*watching) return;
    char byte = 0;
    const ssize_t n = ::recv(s->stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return;  // more bytes from a live client
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      gone->store(true);
      return;
    }
    watch_for_close(s, gone, watching);
  });
}

awaitable<void> run_session(std::shared_ptr<Session> s) {
  Context& cx = s->srv.cx;
  for (;;) {
    s->srv.set_idle(s.get(), true);
    http::request_parser<http::empty_body> hp;
    hp.header_limit(cx.opts.header_limit);
    hp.body_limit(boost::none);  // checked against the route below, after the content type
    s->stream.expires_after(cx.opts.header_timeout);
    auto [ec, n] = co_await http::async_read_header(s->stream, s->buf, hp, use_tuple);
    s->srv.set_idle(s.get(), false);
    if (ec) {
      // A header that does not parse or is too large is answered; a closed
      // or timed-out connection is simply dropped.
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        Request none;
        const unsigned status = ec == http::error::header_limit ? 431 : 400;
        co_await write(*s, cx, plain(status, "Bad Request"), none, 11, false, false);
      }
      break;
    }
    const auto& h = hp.get();
    Request req;
    req.method = std::string(h.method_string());
    req.target = std::string(h.target());
    for (const auto& f : h) req.headers.emplace_back(lower(f.name_string()), std::string(f.value()));
    req.peer = s->peer;
    const unsigned version = h.version();
    const bool has_body = h.chunked() || (h.has_content_length() && !hp.is_done());
    bool keep = h.keep_alive();
    const bool head = req.method == "HEAD";

    std::optional<Response> early;
    std::optional<Match> m;
    bool rate_refused = false;
    // The API's work for everyone first: while it is spent this request
    // waits, and its connection is not read, behind clients that have
    // asked less lately. Then the address's own allowance, preflights
    // included.
    const double standing = standing_of(cx, req);
    if (auto busy = co_await pay_work(cx, kRequestCost, standing)) {
      early = std::move(*busy);
      keep = false;
    } else if (auto refused = rate_limit(cx, req)) {
      early = std::move(*refused);
      rate_refused = true;
    } else if (req.method == "OPTIONS") {
      early = cx.cors.preflight(req.header("origin"));
    } else {
      auto routed = match(req.method, req.target);
      if (auto* r = std::get_if<Response>(&routed)) {
        early = std::move(*r);
      } else {
        m = std::move(std::get<Match>(routed));
      }
    }
    bool body_read = false;
    if (!early && m->route == RouteId::tx) {
      if (!is_json_content_type(req.header("content-type"))) {
        early = unsupported_media_type();
      } else if (h.has_content_length() && hp.content_length() && *hp.content_length() > kBodyLimit) {
        early = body_too_large();
      } else {
        http::request_parser<http::string_body> bp(std::move(hp));
        bp.body_limit(kBodyLimit);
        // Room for the whole declared body at once: the buffer otherwise
        // grows by 512 bytes a read, a dozen system calls for a transaction.
        if (bp.content_length()) s->buf.reserve(s->buf.size() + static_cast<size_t>(*bp.content_length()));
        s->stream.expires_after(cx.opts.body_timeout);
        auto [bec, bn] = co_await http::async_read(s->stream, s->buf, bp, use_tuple);
        if (bec == http::error::body_limit) {
          early = body_too_large();
        } else if (bec) {
          early = plain(400, "Failed to buffer the request body: " + bec.message());
        } else {
          req.body = std::move(bp.get().body());
          body_read = true;
        }
      }
    }
    if (has_body && !body_read) keep = false;  // the unread body ends the connection

    Response res;
    if (early) {
      res = std::move(*early);
    } else {
      Call call{cx, req, *m, standing};
      const bool watch = scan_route(m->route);
      auto watching = std::make_shared<bool>(watch);
      if (watch) watch_for_close(s, call.gone, watching);
      try {
        res = co_await dispatch(call);
      } catch (const std::exception&) {
        res = err(500, "internal error");
      }
      if (watch) {
        *watching = false;
        boost::system::error_code cec;
        s->stream.socket().cancel(cec);
      }
      if (call.gone->load()) {
        if (cx.work) cx.work->charge(call.work_us);
        break;
      }
      // The answer's work is paid before it is written, with the read's or
      // the scan's permit still held: a flood of expensive requests waits
      // here, behind lighter clients, and starts no more of that work.
      if (call.work_us > 0) {
        if (auto busy = co_await pay_work(cx, call.work_us, standing)) {
          res = std::move(*busy);
          keep = false;
        }
      }
    }
    co_await write(*s, cx, std::move(res), req, version, keep, head);
    if (!keep || s->srv.stopping) break;
    // A connection of its own whose client has spent its allowance is not
    // read again until the client could pay for a request: requests
    // pipelined into an empty bucket are refused at the bucket's pace, not
    // as fast as the server can write 429s (decision 418). A listed proxy's
    // connection carries other clients too and goes on at once.
    if (rate_refused && s->counted_address) {
      asio::steady_timer pause(s->stream.get_executor());
      pause.expires_after(refill_wait(cx, req));
      co_await pause.async_wait(use_tuple);
      if (s->srv.stopping) break;
    }
  }
  boost::system::error_code ec;
  s->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  s->stream.close();
}

}  // namespace

void Server::Impl::admit(tcp::socket sock) {
  boost::system::error_code ec;
  const tcp::endpoint remote = sock.remote_endpoint(ec);
  std::optional<IpAddress> address;
  if (!ec && !admission::trusted_proxy(remote.address())) address = remote.address();
  std::shared_ptr<Session> victim;
  {
    std::lock_guard lock(mu);
    const auto held = address ? per_address.find(*address) : per_address.end();
    if (held != per_address.end() && held->second >= cx.opts.max_per_address) {
      sock.close(ec);
      return;
    }
    if (open.load() >= cx.opts.max_connections) {
      // Make room by closing the connection that has waited longest for a
      // request; without one, refuse the newcomer. The victim's socket is
      // closed on its own strand, a little later (accept_loop waits while
      // too many such closes are still to run).
      while (!idle.empty() && !victim) {
        Session* v = idle.front();
        idle.pop_front();
        v->in_idle = false;
        victim = v->weak_from_this().lock();
        // Its place goes to the newcomer now, not when its task ends.
        if (victim) {
          v->counted = false;
          open.fetch_sub(1);
        }
      }
      if (!victim) {
        sock.close(ec);
        return;
      }
    }
    open.fetch_add(1);
    if (address) ++per_address[*address];
  }
  if (victim) {
    closing.fetch_add(1);
    asio::post(victim->stream.get_executor(), [this, victim] {
      victim->stream.socket().close();
      closing.fetch_sub(1);
    });
  }
  auto s = std::make_shared<Session>(*this, std::move(sock));
  s->counted_address = address;
  asio::co_spawn(s->stream.get_executor(), run_session(s), asio::detached);
}

namespace {

awaitable<void> accept_loop(Server::Impl* srv) {
  asio::steady_timer pause(srv->acceptor->get_executor());
  for (;;) {
    // Each eviction closes its victim on the victim's strand: while the
    // workers are behind a churn of newcomers, the next connection waits
    // in the kernel's queue rather than take one more descriptor, so that
    // the connections hold at most the limit and kEvictionsInFlight.
    while (srv->closing.load() >= kEvictionsInFlight && !srv->stopping) {
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(use_tuple);
    }
    auto [ec, sock] =
        co_await srv->acceptor->async_accept(asio::make_strand(srv->runtime().next_io()), use_tuple);
    if (srv->stopping) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted && !srv->acceptor->is_open()) co_return;
      if (ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
          ec == asio::error::connection_reset)
        continue;
      spdlog::error("accept error: {}", ec.message());
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    srv->admit(std::move(sock));
  }
}

}  // namespace

Result<std::vector<tcp::endpoint>> resolve(std::string_view addr) {
  boost::system::error_code ec;
  // An IP socket address: "1.2.3.4:80" or "[::1]:80".
  {
    const size_t colon = addr.rfind(':');
    if (colon != std::string_view::npos) {
      std::string host(addr.substr(0, colon));
      const std::string_view port_text = addr.substr(colon + 1);
      const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
      if (bracketed) host = host.substr(1, host.size() - 2);
      auto ip = asio::ip::make_address(host, ec);
      if (!ec && (bracketed || ip.is_v4())) {
        auto port = read_port(port_text);
        if (port) return std::vector<tcp::endpoint>{tcp::endpoint(ip, *port)};
      }
    }
  }
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("invalid socket address");
  const std::string host(addr.substr(0, colon));
  auto port = read_port(addr.substr(colon + 1));
  if (!port) return fail("invalid port value");
  asio::io_context io;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, std::to_string(*port), ec);
  if (ec) return fail("failed to lookup address information: {}", ec.message());
  std::vector<tcp::endpoint> out;
  for (const auto& r : results) out.push_back(r.endpoint());
  return out;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::start(std::string_view addr, node::Handle handle,
                                              const std::optional<std::vector<std::string>>& cors_origins,
                                              const Options& options) {
  QVL_ASSIGN(auto endpoints, resolve(addr));
  if (endpoints.empty()) return fail("could not resolve to any address");
  auto rt = std::make_unique<Runtime>(options.runtime ? *options.runtime : default_runtime_sizes());
  auto impl = std::make_unique<Impl>(std::move(rt), std::move(handle), cors_origins, options);
  boost::system::error_code ec;
  for (const tcp::endpoint& ep : endpoints) {
    ec.clear();
    tcp::acceptor& a = *impl->acceptor;
    if (a.is_open()) a.close();
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) break;
  }
  if (ec) return Error(ec.message(), ErrorCode::io);
  Impl* raw = impl.get();
  asio::co_spawn(raw->acceptor->get_executor(), accept_loop(raw), asio::detached);
  raw->rt_->start();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::port() const {
  boost::system::error_code ec;
  return impl_->acceptor->local_endpoint(ec).port();
}

size_t Server::connections() const { return impl_->open.load(); }
Context& Server::context() { return impl_->cx; }
void Server::stop() { impl_->stop(); }

Status serve(std::string_view addr, node::Handle handle, std::optional<std::vector<std::string>> cors_origins,
             std::stop_token stop, const Options& options) {
  QVL_ASSIGN(auto server, Server::start(addr, std::move(handle), cors_origins, options));
  spdlog::info("HTTP API on http://{}", addr);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::stop_callback on_stop(stop, [&] {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  server->stop();
  return {};
}

}  // namespace qvl::rpc
