// What the route handlers share, and the handlers themselves.
//
// Each handler reads one copy of the published view (rpc::view) and answers
// from its one State, so an answer never mixes two blocks. Handlers that
// read many files or verify signatures do that work on the run time's
// blocking pool, never on a worker thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "admission/limiter.h"
#include "node/handle.h"
#include "rpc/cors.h"
#include "rpc/facilities.h"
#include "rpc/http.h"
#include "rpc/router.h"
#include "rpc/runtime.h"
#include "rpc/work_budget.h"
#include "util/clock.h"

namespace qvl::rpc {

using boost::asio::awaitable;

// Settings of one server. The defaults are the node's; tests shorten the
// time-outs and inject clocks and a limiter of their own.
struct Options {
  const MonotonicClock* clock = nullptr;  // default: the system's
  const WallClock* wall = nullptr;        // default: the system's
  admission::Limiter* limiter = nullptr;  // default: admission::limiter()
  // A request's header must arrive whole within this time of the first
  // byte being awaited (this is also the idle time of a kept-alive
  // connection), and a body within body_timeout of its header.
  std::chrono::milliseconds header_timeout{10'000};
  std::chrono::milliseconds body_timeout{20'000};
  // Open connections; at the limit a new one replaces the connection that
  // has waited longest for a request, or is closed when none is waiting.
  // The node takes it from its share of the open files (`run`).
  size_t max_connections = 4096;
  // Open connections from one address; a newcomer beyond it is closed at
  // once. A trusted proxy's connections are not counted.
  size_t max_per_address = 32;
  // The API's work for all clients together (WorkBudget): microseconds of
  // processor time a second (0: work_rate of the processor count), the
  // burst (0: a second's worth) and the longest a payment waits for it
  // before its 503.
  double work_rate = 0;
  double work_burst = 0;
  std::chrono::milliseconds work_max_wait{2000};
  // Bytes of a request line and header fields.
  uint32_t header_limit = 16 * 1024;
  // The run time's sizes; default: from the processor count.
  std::optional<RuntimeSizes> runtime;
  // The number of VERIFY permits; default: from the processor count.
  std::optional<size_t> verify_permits;
  // How long a request waiting for the consensus loop's answer sleeps
  // between looks at it when no wake-up comes (the answer always sends
  // one; this only bounds what a lost one would cost).
  std::chrono::milliseconds answer_recheck{100};
};

// Guards the wake-ups that the consensus loop sends to requests waiting
// for its answer: the server closes it before its run time stops, so that
// an answer that comes later posts nothing into a context being destroyed.
struct AnswerGate {
  std::mutex mu;     // leaf lock, held only to post one wake-up
  bool open = true;  // guarded by mu
  void close() {
    std::lock_guard lock(mu);
    open = false;
  }
};

struct Context {
  Context(node::Handle h, const std::optional<std::vector<std::string>>& cors_origins, const Options& o,
          boost::asio::io_context& blocking);

  node::Handle handle;
  Cors cors;
  Options opts;
  const MonotonicClock& clock;
  const WallClock& wall;
  admission::Limiter& limiter;
  Facilities fx;
  boost::asio::io_context& blocking;
  std::shared_ptr<AnswerGate> answers = std::make_shared<AnswerGate>();
  // Set by the server, which ends it before its run time.
  std::unique_ptr<WorkBudget> work;
};

// One request being answered: its context, the request, its route and a flag
// set when the client has gone away while the answer was being made (long
// jobs check it between units of work). The handler adds the processor time
// its answer took to `work_us`, and a read or a scan leaves its permit in
// `held`: the server pays the work from the budget, at the client's
// `standing` when it asked, before it writes the answer and gives the
// permit back.
struct Call {
  Context& cx;
  const Request& req;
  Match& m;
  double standing = 0;
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
  double work_us = 0;
  Permit held{};
};

// A private copy of the published view and its state (shared, not copied).
// The state is null before the node's first publication.
std::pair<node::View, std::shared_ptr<const State>> view(const node::Handle& h);

// The answer to a request that passed the layers and the route table.
awaitable<Response> dispatch(Call& call);

// The rate-limit layer's decision for a request (nothing: pass it on).
std::optional<Response> rate_limit(Context& cx, const Request& req);
// The tokens left in the client's own bucket (the limiter's capacity when
// the request names no client): how the budget orders its waiters.
double standing_of(Context& cx, const Request& req);
// Pays `cost` from the API's shared budget (cx.work), waiting for it behind
// clients that have asked less lately; the 503 to answer when the wait was
// too long (nothing: go on).
awaitable<std::optional<Response>> pay_work(Context& cx, double cost, double standing);

// ---- route handlers (routes_*.cpp)
Response status(Context& cx);
Response validators_cached(Context& cx, const Query& q);
awaitable<Response> validators_at(Call& c, uint64_t height);
awaitable<Response> validator_set(Call& c, const std::string& hash);
awaitable<Response> checkpoints_cached(Call& c);
Response account(Context& cx, const std::string& address, const Query& q);
Response name(Context& cx, const std::string& name);
Response proof(Context& cx, const std::string& kind, const std::string& key);
Response proof_asset(Context& cx, uint64_t id, const std::string& holder);
awaitable<Response> submit(Call& c);
awaitable<Response> faucet(Context& cx, const Request& req, const std::string& address);
awaitable<Response> block(Call& c, uint64_t height);
awaitable<Response> header_cached(Call& c, const std::string& which);
Response header(Context& cx, const std::string& which);
awaitable<Response> stripped(Call& c, uint64_t height);
awaitable<Response> recent(Call& c);
Response supply_cached(Context& cx);
Response assets(Context& cx);
Response asset(Context& cx, uint64_t id);
awaitable<Response> htlc(Call& c, uint64_t id);
awaitable<Response> htlcs(Call& c);

// The JSON bodies the handlers build, for other callers and tests.
json::Value validators_json(const State& state, bool keys);
json::Value supply_json(const State& state);
bool faucet_ip_allowed(Context& cx, const IpAddress& client);

// The client address a request is charged to: the peer, or the last
// forwarded-for element when proxies are trusted; all x-forwarded-for
// lines are joined in order first, so a proxy's appended line cannot
// leave an earlier line in control.
std::optional<IpAddress> client_of(const Request& req);

// The answer before the node has published a state.
Response not_ready();

// The 500 for a failure of the store: the client gets the store's message
// less the node's file-system paths (each cut to its file's name), the log
// (WARN) `what` and the whole message.
Response store_failure(const Context& cx, std::string_view what, const Error& e);
// `message` with each path under `dir`, and each absolute path, cut to its
// last element.
std::string without_paths(std::string_view message, std::string_view dir);

inline constexpr std::string_view kScansBusy = "busy: too many block scans in progress; retry shortly";
inline constexpr std::string_view kReadsBusy = "busy: too many block reads in progress; retry shortly";
inline constexpr std::string_view kWorkBusy = "busy: the node is answering too many requests; retry shortly";

}  // namespace qvl::rpc
