/*
 * Holds what the RPC handlers share and the switch that hands a matched request to its handler.
 * client_of finds the address that rate_limit charges and standing_of looks up, both in the
 * context's one limiter. rate_limit and pay_work return an empty optional to let the request go
 * on, or the finished refusal. dispatch tries the routes that need no waiting first and awaits the
 * rest.
 */
#include "rpc/api.h"

#include <spdlog/spdlog.h>

#include <thread>

#include "rpc/format.h"

namespace qvl::rpc {

namespace {

const SystemMonotonicClock kMonotonic;
const SystemWallClock kWall;

}  // namespace

// Options left null fall back to the system clocks above, the limiter of the admission module and
// permits derived from the processor count. hardware_concurrency may return 0 when the count is
// unknown, so verify_permits has to accept 0.
Context::Context(node::Handle h, const std::optional<std::vector<std::string>>& cors_origins,
                 const Options& o, boost::asio::io_context& blocking)
    : handle(std::move(h)),
      cors(cors_origins),
      opts(o),
      clock(o.clock ? *o.clock : kMonotonic),
      wall(o.wall ? *o.wall : kWall),
      limiter(o.limiter ? *o.limiter : admission::limiter()),
      fx(o.verify_permits ? *o.verify_permits : verify_permits(std::thread::hardware_concurrency())),
      blocking(blocking) {}

// Takes the state from the view just read, not from a second read, so the two belong together. The
// pointer is copied before the view is moved away.
std::pair<node::View, std::shared_ptr<const State>> view(const node::Handle& h) {
  node::View v = h.view->read();
  std::shared_ptr<const State> s = v.state;
  return {std::move(v), std::move(s)};
}

// Joins repeated header lines with commas in the order received, so "a" and "b, c" become "a,b,
// c". One line that fails visible_or_blank makes the whole header count as absent; a request
// without a peer has no client.
std::optional<IpAddress> client_of(const Request& req) {
  if (!req.peer) return std::nullopt;
  const std::vector<std::string_view> lines = req.header_all("x-forwarded-for");
  std::optional<std::string> joined;
  bool readable = !lines.empty();
  for (std::string_view l : lines) readable = readable && visible_or_blank(l);
  if (readable) {
    joined.emplace();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) joined->push_back(',');
      joined->append(lines[i]);
    }
  }
  return admission::client_ip(*req.peer, joined ? std::optional<std::string_view>(*joined) : std::nullopt);
}

// A request without a client address passes uncharged. The cost depends on method and target, with
// an empty target priced as "/".
std::optional<Response> rate_limit(Context& cx, const Request& req) {
  const std::optional<IpAddress> client = client_of(req);
  if (!client) return std::nullopt;
  const std::string_view target = req.target.empty() ? std::string_view("/") : std::string_view(req.target);
  const double cost = admission::cost(req.method, target);
  if (cx.limiter.take(*client, cx.clock.now(), cost)) return std::nullopt;
  Response r = err(429, "too many requests from your address; slow down");
  r.set_header("retry-after", "1");
  return r;
}

// Without a client address the result is kCapacity, in line with rate_limit, which charges such a
// request nothing.
double standing_of(Context& cx, const Request& req) {
  const std::optional<IpAddress> client = client_of(req);
  return client ? cx.limiter.standing(*client, cx.clock.now()) : admission::Limiter::kCapacity;
}

// Without a work budget in the context everything is admitted; otherwise the caller is suspended
// until take decides, and a refusal becomes a 503 with a retry hint.
awaitable<std::optional<Response>> pay_work(Context& cx, double cost, double standing) {
  if (!cx.work) co_return std::nullopt;
  if (co_await cx.work->take(cost, standing)) co_return std::nullopt;
  Response r = err(503, kWorkBusy);
  r.set_header("retry-after", "1");
  co_return r;
}

// Cuts each path in a message down to its last part, word by word. With dir "/var/db/", "open
// /var/db/blocks/7.dat: denied" becomes "open 7.dat: denied": the colon is set aside, the text up
// to the last slash dropped, and the colon put back.
std::string without_paths(std::string_view message, std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  const auto ends_path = [](char ch) { return ch == ':' || ch == ',' || ch == ';' || ch == ')' || ch == '.'; };
  std::string out;
  size_t i = 0;
  while (i <= message.size()) {
    // The last word has no space after it, so npos is clamped to the message's end. Double spaces
    // yield an empty word and survive unchanged.
    const size_t end = std::min(message.find(' ', i), message.size());
    const std::string_view word = message.substr(i, end - i);
    size_t k = 0;  // the punctuation after a path, kept
    while (k < word.size() && ends_path(word[word.size() - 1 - k])) ++k;
    const std::string_view path = word.substr(0, word.size() - k);
    // Catches a relative dir, which the leading-slash test misses. The slash required right after
    // it keeps dir "data" from matching "database/x".
    const bool under = !dir.empty() && path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
    if (under || (path.size() > 1 && path.front() == '/')) {
      out.append(path.substr(path.rfind('/') + 1));
      out.append(word.substr(word.size() - k));
    } else {
      out.append(word);
    }
    if (end == message.size()) break;
    out.push_back(' ');
    i = end + 1;
  }
  return out;
}

// The log gets the full message with its paths; the client gets the shortened one.
Response store_failure(const Context& cx, std::string_view what, const Error& e) {
  spdlog::warn("{}: {}", what, e.message());
  return err(500, without_paths(e.message(), cx.handle.store.dir));
}

// The match must already carry the number and parameters that its route reads here.
awaitable<Response> dispatch(Call& c) {
  Context& cx = c.cx;
  Match& m = c.m;
  const auto p = [&](size_t i) -> const std::string& { return m.params.at(i); };
  // The routes answered from the state and the caches run here without
  // waiting, and are measured here; the others measure their own work on
  // the blocking pool.
  {
    // The meter's scope closes before the second switch, so time spent suspended in an awaited
    // handler is not added here.
    WorkMeter meter;
    std::optional<Response> now;
    switch (m.route) {
      case RouteId::status: now = status(cx); break;
      case RouteId::account: now = account(cx, p(0), m.query); break;
      case RouteId::validators: now = validators_cached(cx, m.query); break;
      case RouteId::supply: now = supply_cached(cx); break;
      case RouteId::assets: now = assets(cx); break;
      case RouteId::asset: now = asset(cx, *m.number); break;
      case RouteId::name: now = name(cx, p(0)); break;
      case RouteId::proof_asset: now = proof_asset(cx, *m.number, p(1)); break;
      case RouteId::proof: now = proof(cx, p(0), p(1)); break;
      // Leaves `now` empty, which sends the route on to the second switch.
      default: break;
    }
    if (now) {
      c.work_us += meter.elapsed_us();
      co_return std::move(*now);
    }
  }
  switch (m.route) {
    case RouteId::block: co_return co_await block(c, *m.number);
    case RouteId::validators_at: co_return co_await validators_at(c, *m.number);
    case RouteId::tx: co_return co_await submit(c);
    case RouteId::faucet: co_return co_await faucet(cx, c.req, p(0));
    case RouteId::recent: co_return co_await recent(c);
    case RouteId::checkpoints: co_return co_await checkpoints_cached(c);
    case RouteId::htlc: co_return co_await htlc(c, *m.number);
    case RouteId::htlcs: co_return co_await htlcs(c);
    case RouteId::header: co_return co_await header_cached(c, p(0));
    case RouteId::stripped: co_return co_await stripped(c, *m.number);
    case RouteId::validator_set: co_return co_await validator_set(c, p(0));
    default: break;
  }
  // Reached by a route that neither switch names.
  co_return empty(404);
}

}  // namespace qvl::rpc
