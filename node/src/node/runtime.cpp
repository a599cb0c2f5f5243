#include "node/runtime.h"

#include <algorithm>
#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "admission/checks.h"
#include "admission/rejected.h"
#include "admission/verified_tx.h"
#include "node/adapters.h"
#include "node/guards.h"
#include "node/loop.h"

namespace qvl::node {

namespace asio = boost::asio;

namespace {

// A timer that finds the timer queue full tries again after this long.
constexpr uint64_t kTimerRetryMs = 5;
// How long the router waits on an empty inbox before it looks whether the
// inbox was closed.
constexpr auto kRouterPoll = std::chrono::milliseconds(100);

}  // namespace

RealEnv::RealEnv(asio::any_io_executor ex, std::shared_ptr<TimerQueue> timers)
    : ex_(std::move(ex)), timers_(std::move(timers)), origin_(std::chrono::steady_clock::now()) {}

uint64_t RealEnv::now_ms() { return node::now_ms(); }

uint64_t RealEnv::mono_ms() {
  const auto d = std::chrono::steady_clock::now() - origin_;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void RealEnv::schedule(Event ev, uint64_t delay_ms) { arm(std::make_shared<Event>(std::move(ev)), delay_ms); }

void RealEnv::arm(std::shared_ptr<Event> ev, uint64_t delay_ms) {
  auto timer = std::make_shared<asio::steady_timer>(ex_, std::chrono::milliseconds(delay_ms));
  timer->async_wait([this, timer, ev, queue = timers_](const boost::system::error_code& ec) {
    if (ec) return;  // the io_context is shutting down
    if (queue->try_send(*ev)) return;
    if (queue->closed()) return;
    arm(ev, kTimerRetryMs);
  });
}

void PoolBlocking::spawn(std::function<void(Outbox&)> task) {
  asio::post(pool_, [this, task = std::move(task)] {
    try {
      task(outbox_);
    } catch (...) {
    }
  });
}

void PoolBlocking::NetOutbox::send(PeerId peer, const PeerMsg& msg) { net_.send(peer, to_net(msg)); }
void PoolBlocking::NetOutbox::send_frame(PeerId peer, const p2p::Frame& frame) {
  net_.send_frame(peer, frame);
}

void run_router(p2p::Inbox& inbox, TxQueue& txs, EventQueue& events, TaskStats& stats) {
  for (;;) {
    std::optional<p2p::Inbound> in = inbox.pop_for(kRouterPoll);
    if (!in) {
      if (inbox.closed() && inbox.size() == 0) break;
      continue;
    }
    if (auto* tx = std::get_if<p2p::Msg::Tx>(&in->msg.body)) {
      TxItem item{in->from, std::move(tx->tx)};
      if (!txs.try_send(item)) stats.dropped_txs.fetch_add(1);
      continue;
    }
    std::optional<PeerMsg> msg = from_net(in->msg);
    if (!msg) continue;  // a kind the consensus node does not take
    Event ev = PeerEvent{in->from, std::move(*msg)};
    if (!events.send(ev)) break;
    stats.routed_events.fetch_add(1);
  }
  txs.close();
}

namespace {

enum class Screened { passed, cheap, signature };

struct Outcome {
  Screened verdict = Screened::passed;
  admission::Remember remember = admission::Remember::never;
};

}  // namespace

void run_tx_worker(TxQueue& txs, const SharedView& view, EventQueue& events, asio::thread_pool& blocking,
                   const WallClock& clock, TaskStats& stats) {
  // The witness hashes of the last transactions passed, forgotten oldest
  // first: the same bounded set the rejected cache is.
  admission::Rejected recent(kRecentPassed);
  for (;;) {
    std::optional<TxItem> item = txs.recv();
    if (!item) break;
    const std::shared_ptr<const State> state = view.state();
    if (!state) continue;
    const admission::TxRef vtx = admission::make_verified(std::move(item->tx), state->genesis_hash);
    if (recent.contains(vtx->hash)) {
      stats.duplicates.fetch_add(1);
      continue;
    }
    if (admission::was_rejected(*state, *vtx)) {
      stats.known_rejected.fetch_add(1);
      continue;
    }
    const uint64_t now = std::max(clock.now_ms(), state->last_timestamp_ms);

    // The checks verify post-quantum signatures: off this thread, on the
    // blocking pool. A job that ends abnormally drops the transaction.
    // The pool holds the only reference to the job: a job the pool drops
    // unrun breaks its promise instead of leaving this thread waiting.
    auto job = std::make_shared<std::packaged_task<Outcome()>>([&] {
      if (!admission::cheap_checks(*state, vtx->tx, now).ok()) return Outcome{Screened::cheap, {}};
      auto sigs = admission::check_signatures(*state, vtx->tx);
      if (!sigs.ok()) return Outcome{Screened::signature, sigs.error().remember};
      return Outcome{};
    });
    std::future<Outcome> done = job->get_future();
    asio::post(blocking, [job = std::move(job)] { (*job)(); });
    stats.checked.fetch_add(1);
    Outcome out;
    try {
      out = done.get();
    } catch (...) {
      continue;
    }

    switch (out.verdict) {
      case Screened::signature:
        switch (out.remember) {
          case admission::Remember::by_hash: admission::rejected().insert(vtx->hash); break;
          case admission::Remember::with_keys:
            admission::rejected().insert(
                admission::rejection_key(vtx->hash, admission::keys_digest(*state, vtx->tx)));
            break;
          case admission::Remember::never: break;
        }
        // Counted once remembered: whoever sees the count sees the cache entry.
        stats.failed_signature.fetch_add(1);
        continue;
      case Screened::cheap: stats.failed_cheap.fetch_add(1); continue;
      case Screened::passed: break;
    }
    recent.insert(vtx->hash);
    stats.passed.fetch_add(1);
    // Stamped with the keys it was verified under: the pool does not verify
    // it a second time.
    Event ev = ScreenedTxEvent{item->peer, admission::with_stamp(*vtx, *state)};
    if (!events.send(ev)) break;
  }
}

std::optional<std::string> run_consensus_loop(Node& node, TimerQueue& timers, EventQueue& events,
                                              Wakeup& wake, const std::function<uint64_t()>& mono) {
  // However the loop ends, no event waits in its queue afterwards: the
  // queue is closed and what it still holds is dropped unhandled, which
  // closes the reply channel of every request in it.
  struct CloseOnEnd {
    EventQueue& q;
    ~CloseOnEnd() {
      q.close();
      while (q.try_recv()) {
      }
    }
  } close_on_end{events};
  ConsensusLoop loop(node, mono());
  for (;;) {
    // One item at a time from each queue, so that each keeps its bound and
    // a waiting sender feels the loop's pace; the loop's own order then
    // decides between them (timer, tick, event).
    if (loop.queued_timers() == 0)
      if (std::optional<Event> t = timers.try_recv()) loop.post_timer(std::move(*t));
    if (loop.queued_events() == 0)
      if (std::optional<Event> e = events.try_recv()) loop.post_event(std::move(*e));
    const uint64_t now = mono();
    const ConsensusLoop::Input in = loop.run_one(now);
    if (std::optional<std::string> halt = loop.halt_reason()) return halt;
    if (in != ConsensusLoop::Input::none) continue;
    if (loop.queued_events() == 0 && events.drained()) return std::nullopt;
    const uint64_t next = loop.next_tick_ms();
    wake.wait_for(std::chrono::milliseconds(next > now ? next - now : 0));
  }
}

}  // namespace qvl::node
