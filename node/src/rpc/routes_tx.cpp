// POST /tx and POST /faucet/{address}.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "admission/checks.h"
#include "admission/rejected.h"
#include "admission/verified_tx.h"
#include "json/json.h"
#include "rpc/api.h"
#include "rpc/blocking.h"
#include "util/hex.h"

namespace qvl::rpc {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::milliseconds kVerifyWait{2000};

// Hands an event to the consensus loop: at once when the queue has room,
// else on the blocking pool, which may wait for room as long as it takes.
// False when the queue is closed.
awaitable<bool> post_event(Context& cx, node::Event ev) {
  if (cx.handle.events->try_send(ev)) co_return true;
  if (cx.handle.events->closed()) co_return false;
  auto q = cx.handle.events;
  auto send = [q, ev = std::make_shared<node::Event>(std::move(ev))]() mutable { return q->send(*ev); };
  auto ok = co_await on_blocking(cx, std::move(send));
  co_return ok&&* ok;
}

// A request waiting for the loop's answer. The timer is the request's own
// and is touched on the request's strand only; the loop's wake-up posts its
// cancellation there. `refused` is the status of a refusal that the
// submission's check answers itself (set before it answers, read after).
struct Waiter {
  asio::any_io_executor strand;
  asio::steady_timer* timer = nullptr;
  unsigned refused = 0;
  double work_us = 0;  // the signature check's processor time, set before it answers or posts
};

// The channel's wake-up: runs on the loop's thread, holds the waiter weakly
// so that a request that went away is not kept alive, and posts nothing
// once the server has closed its gate.
node::Reply::Wake wake_on_answer(Context& cx, const std::shared_ptr<Waiter>& w) {
  return [gate = cx.answers, weak = std::weak_ptr<Waiter>(w)] {
    std::lock_guard lock(gate->mu);
    if (!gate->open) return;
    std::shared_ptr<Waiter> waiter = weak.lock();
    if (!waiter) return;
    try {
      asio::post(waiter->strand, [waiter] {
        if (waiter->timer) waiter->timer->cancel();
      });
    } catch (const std::exception&) {
      // Out of memory: the request finds its answer at its next look.
    }
  };
}

// Waits for the loop's one answer without tying up a thread: asleep on a
// timer that the answer's wake-up cancels.
awaitable<std::optional<node::Answer>> await_answer(Context& cx, std::shared_ptr<Waiter> w,
                                                    std::future<node::Answer> f) {
  asio::steady_timer t(w->strand);
  w->timer = &t;
  struct Clear {
    Waiter& w;
    ~Clear() { w.timer = nullptr; }
  } clear{*w};
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    t.expires_after(cx.opts.answer_recheck);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  try {
    co_return f.get();
  } catch (const std::future_error&) {
    co_return std::nullopt;  // the event was dropped without an answer
  }
}

// A channel for one event, whose answer wakes the request on `strand`.
struct Asked {
  node::Reply reply;
  std::future<node::Answer> answer;
  std::shared_ptr<Waiter> waiter;
};
Asked answer_channel(Context& cx, const asio::any_io_executor& strand) {
  auto w = std::make_shared<Waiter>(Waiter{strand, nullptr});
  auto [reply, answer] = node::Reply::make(wake_on_answer(cx, w));
  return {std::move(reply), std::move(answer), std::move(w)};
}

// A submission's signature check, on the blocking pool: a refusal is
// remembered as admission decides and answered at once; a transaction that
// passes goes to the loop, stamped with the keys just verified under so
// that the pool does not verify the same signatures again while those keys
// stand, waiting for room in the queue as long as it takes.
void check_and_post(Permit permit, const State& state, const admission::VerifiedTx& tx, node::Reply reply,
                    Waiter& waiter, node::EventQueue& events) {
  Result<void, admission::SignatureRefusal> checked;
  const WorkMeter meter;
  try {
    checked = admission::check_signatures(state, tx.tx);
  } catch (...) {
    permit.release();
    waiter.work_us = meter.elapsed_us();
    waiter.refused = 500;
    reply.answer(Error("transaction check failed"));
    return;
  }
  permit.release();
  waiter.work_us = meter.elapsed_us();
  if (!checked.ok()) {
    const admission::SignatureRefusal& refusal = checked.error();
    admission::Rejected& cache = admission::rejected();
    switch (refusal.remember) {
      case admission::Remember::by_hash: cache.insert(tx.hash); break;
      case admission::Remember::with_keys:
        cache.insert(admission::rejection_key(tx.hash, admission::keys_digest(state, tx.tx)));
        break;
      case admission::Remember::never: break;
    }
    waiter.refused = 400;
    reply.answer(refusal.error);
    return;
  }
  node::Event ev = node::SubmitEvent{admission::with_stamp(tx, state), std::move(reply)};
  if (events.send(ev)) return;
  // Closed: the event, and its reply, are still here.
  waiter.refused = 503;
  std::get<node::SubmitEvent>(ev).reply.answer(Error("node is shutting down"));
}

}  // namespace

awaitable<Response> submit(Call& c) {
  Context& cx = c.cx;
  const Request& req = c.req;
  // Reading the body and the cheap checks run here without waiting, and
  // are measured here, whichever way they end.
  struct Measured {
    explicit Measured(Call& call) : c(call) {}
    ~Measured() { stop(); }
    void stop() {
      if (stopped) return;
      c.work_us += meter.elapsed_us();
      stopped = true;
    }
    Call& c;
    WorkMeter meter;
    bool stopped = false;
  } measured(c);
  auto decoded = json::from_text_tracked<types::Tx>(req.body);
  if (!decoded.ok()) {
    const json::ReadError& e = decoded.error();
    if (e.kind == json::ErrorKind::syntax)
      co_return plain(400, "Failed to parse the request body as JSON: " + e.text());
    // The record reader may stop at the first member that does not fit
    // before it has seen the whole text: a text that is no JSON at all is
    // still a syntax refusal.
    if (auto whole = json::parse(req.body); !whole.ok())
      co_return plain(400, "Failed to parse the request body as JSON: " + whole.error().text());
    co_return plain(422, "Failed to deserialize the JSON body into the target type: " + e.text());
  }
  auto [v, s] = view(cx.handle);
  if (!s) co_return not_ready();
  std::shared_ptr<const State> state = s;
  const admission::TxRef tx = admission::make_verified(std::move(*decoded), state->genesis_hash);
  if (admission::was_rejected(*state, *tx)) co_return err(400, admission::kAlreadyRejected);
  const uint64_t now_ms = std::max(cx.wall.now_ms(), state->last_timestamp_ms);
  if (Status ok = admission::cheap_checks(*state, tx->tx, now_ms); !ok.ok()) co_return err(400, ok.error());
  measured.stop();

  auto permit = co_await cx.fx.verify.take_within(kVerifyWait);
  if (!permit) co_return err(503, "busy: too many transactions being checked; retry shortly");
  // The check runs on the blocking pool and hands the transaction on to the
  // loop from there, so that the request wakes once, for the answer: the
  // loop's, or the check's own refusal. The permit goes with the check and
  // is given back when the check ends.
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  Asked asked = answer_channel(cx, strand);
  asio::post(cx.blocking, [p = std::move(*permit), state, tx, reply = std::move(asked.reply),
                           waiter = asked.waiter, events = cx.handle.events]() mutable {
    check_and_post(std::move(p), *state, *tx, std::move(reply), *waiter, *events);
  });
  auto got = co_await await_answer(cx, asked.waiter, std::move(asked.answer));
  c.work_us += asked.waiter->work_us;
  if (!got) co_return err(500, "no reply");
  if (!got->ok()) co_return err(asked.waiter->refused ? asked.waiter->refused : 400, got->error());
  const std::string id = hex::encode(tx->id);
  json::Value out = json::Value::object();
  out.add("tx_hash", json::Value(id));
  out.add("tx_id", json::Value(id));
  out.add("witness_hash", json::Value(**got));
  co_return json_ok(out);
}

bool faucet_ip_allowed(Context& cx, const IpAddress& client) {
  return cx.fx.faucet.allowed(client, cx.clock.now());
}

awaitable<Response> faucet(Context& cx, const Request& req, const std::string& address) {
  auto a = Address::parse_any(address);
  if (!a.ok()) co_return err(400, a.error());
  if (auto client = client_of(req))
    if (!faucet_ip_allowed(cx, *client))
      co_return err(429, "too many faucet requests from this address; try again later");
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  Asked asked = answer_channel(cx, strand);
  node::Event ev = node::FaucetEvent{*a, std::move(asked.reply)};
  const bool posted = co_await post_event(cx, std::move(ev));
  if (!posted) co_return err(503, "node is shutting down");
  auto got = co_await await_answer(cx, std::move(asked.waiter), std::move(asked.answer));
  if (!got) co_return err(500, "no reply");
  if (!got->ok()) co_return err(400, got->error());
  json::Value out = json::Value::object();
  out.add("tx_hash", json::Value(**got));
  co_return json_ok(out);
}

}  // namespace qvl::rpc
