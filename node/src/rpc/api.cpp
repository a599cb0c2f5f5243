#include "rpc/api.h"

#include <thread>

#include "rpc/format.h"

namespace qvl::rpc {

namespace {

const SystemMonotonicClock kMonotonic;
const SystemWallClock kWall;

}  // namespace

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

std::pair<node::View, std::shared_ptr<const State>> view(const node::Handle& h) {
  node::View v = h.view->read();
  std::shared_ptr<const State> s = v.state;
  return {std::move(v), std::move(s)};
}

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

awaitable<std::optional<Response>> pay_work(Context& cx, const Request& req) {
  if (!cx.work) co_return std::nullopt;
  const std::optional<IpAddress> client = client_of(req);
  const std::string_view target = req.target.empty() ? std::string_view("/") : std::string_view(req.target);
  const double cost = admission::cost(req.method, target);
  const double standing = client ? cx.limiter.standing(*client, cx.clock.now()) : 0;
  if (co_await cx.work->take(cost, standing)) co_return std::nullopt;
  Response r = err(503, kWorkBusy);
  r.set_header("retry-after", "1");
  co_return r;
}

awaitable<Response> dispatch(Call& c) {
  Context& cx = c.cx;
  Match& m = c.m;
  const auto p = [&](size_t i) -> const std::string& { return m.params.at(i); };
  switch (m.route) {
    case RouteId::status: co_return status(cx);
    case RouteId::block: co_return block(cx, *m.number);
    case RouteId::account: co_return account(cx, p(0), m.query);
    case RouteId::validators: co_return validators_cached(cx, m.query);
    case RouteId::validators_at: co_return co_await validators_at(cx, *m.number, m.query, c.gone);
    case RouteId::tx: co_return co_await submit(cx, c.req);
    case RouteId::faucet: co_return co_await faucet(cx, c.req, p(0));
    case RouteId::recent: co_return co_await recent(cx, m.query, c.gone);
    case RouteId::checkpoints: co_return co_await checkpoints_cached(cx);
    case RouteId::supply: co_return supply_cached(cx);
    case RouteId::assets: co_return assets(cx);
    case RouteId::asset: co_return asset(cx, *m.number);
    case RouteId::htlc: co_return co_await htlc(cx, *m.number, m.query, c.gone);
    case RouteId::htlcs: co_return co_await htlcs(cx, m.query, c.gone);
    case RouteId::header: co_return header_cached(cx, p(0));
    case RouteId::name: co_return name(cx, p(0));
    case RouteId::proof_asset: co_return proof_asset(cx, *m.number, p(1));
    case RouteId::proof: co_return proof(cx, p(0), p(1));
    case RouteId::stripped: co_return stripped(cx, *m.number);
    case RouteId::validator_set: co_return validator_set(cx, p(0));
  }
  co_return empty(404);
}

}  // namespace qvl::rpc
