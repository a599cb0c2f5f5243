#include "node/runtime.h"

#include <algorithm>
#include <deque>
#include <future>
#include <map>
#include <vector>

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
// The most peer messages the router takes from the inbox at once, and the
// most transactions the worker takes from its queue at once. Small next to
// both queues' bounds, so that back-pressure still reaches the network.
constexpr size_t kRouterBatch = 64;
constexpr size_t kTxBatch = 64;
// Transactions checked by one job on the blocking pool: a batch is split
// into jobs this large, so that several pool threads share a large batch.
constexpr size_t kCheckJob = 8;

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

void PoolBlocking::NetOutbox::send(PeerId peer, const PeerMsg& msg) { net_.send_body(peer, msg); }
void PoolBlocking::NetOutbox::send_frame(PeerId peer, const p2p::Frame& frame) {
  net_.send_frame(peer, frame);
}

void run_router(p2p::Inbox& inbox, TxQueue& txs, EventQueue& events, TaskStats& stats) {
  std::vector<p2p::Inbound> batch;
  std::vector<TxItem> tx_batch;
  std::vector<Event> event_batch;
  for (;;) {
    batch.clear();
    if (inbox.pop_some(kRouterBatch, kRouterPoll, &batch) == 0) {
      if (inbox.closed() && inbox.size() == 0) break;
      continue;
    }
    tx_batch.clear();
    event_batch.clear();
    for (p2p::Inbound& in : batch) {
      if (auto* tx = std::get_if<p2p::Msg::Tx>(&in.msg.body)) {
        tx_batch.push_back(TxItem{in.from, std::move(tx->tx), std::move(in.passed)});
        continue;
      }
      // Moved, not copied: a proposal is a whole block.
      event_batch.push_back(PeerEvent{in.from, std::move(in.msg.body)});
    }
    if (!tx_batch.empty()) txs.try_send_all(tx_batch, [&](TxItem&) { stats.dropped_txs.fetch_add(1); });
    if (event_batch.empty()) continue;
    const size_t sent = events.send_all(event_batch);
    stats.routed_events.fetch_add(sent);
    if (sent < event_batch.size()) break;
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

namespace {

struct Candidate {
  PeerId peer = 0;
  admission::TxRef vtx;
  p2p::PassedFlag passed = nullptr;
};

// Raises a copy's flag: its bytes are a transaction the worker passed.
void raise(const p2p::PassedFlag& f) {
  if (f) f->store(true);
}

// Runs the blocking checks of every candidate on the pool, in jobs of at
// most kCheckJob, and waits for all of them. A job that ends abnormally
// (or that the pool drops unrun) leaves its candidates' outcomes empty.
std::vector<std::optional<Outcome>> check_on_pool(asio::thread_pool& blocking, const State& state,
                                                  const std::vector<Candidate>& cands, uint64_t now) {
  std::vector<std::optional<Outcome>> out(cands.size());
  std::vector<std::future<void>> done;
  done.reserve((cands.size() + kCheckJob - 1) / kCheckJob);
  for (size_t first = 0; first < cands.size(); first += kCheckJob) {
    const size_t last = std::min(first + kCheckJob, cands.size());
    // The pool holds the only reference to the job: a job the pool drops
    // unrun breaks its promise instead of leaving this thread waiting.
    auto job = std::make_shared<std::packaged_task<void()>>([&, first, last] {
      for (size_t i = first; i < last; ++i) {
        const types::Tx& tx = cands[i].vtx->tx;
        if (!admission::cheap_checks(state, tx, now).ok()) {
          out[i] = Outcome{Screened::cheap, {}};
          continue;
        }
        auto sigs = admission::check_signatures(state, tx);
        out[i] = sigs.ok() ? Outcome{} : Outcome{Screened::signature, sigs.error().remember};
      }
    });
    done.push_back(job->get_future());
    asio::post(blocking, [job = std::move(job)] { (*job)(); });
  }
  // Every job is waited for, also after one failed: they all read `cands`.
  for (std::future<void>& d : done) {
    try {
      d.get();
    } catch (...) {
    }
  }
  return out;
}

// The transactions the worker passed last, kept whole, so that a gossiped
// copy of one is known before its id and witness hash are computed (two
// SHA3 passes over the whole transaction, most of the worker's time when
// every peer relays every transaction). A copy is recognised only when it
// equals a kept transaction field for field, so it has the same witness
// hash and `recent` would have dropped it the same way; anything else,
// including a transaction that shares the looked-up fields with a kept one,
// takes the full path. Looked up by sender, nonce and the signature's first
// bytes; an ordered map, so no peer can choose colliding buckets.
class PassedTxs {
 public:
  explicit PassedTxs(size_t capacity) : cap_(capacity) {}

  bool holds(const types::Tx& tx) const {
    auto [first, last] = by_key_.equal_range(key(tx));
    for (auto it = first; it != last; ++it)
      if (it->second->tx == tx) return true;
    return false;
  }

  void insert(const admission::TxRef& v) {
    if (cap_ == 0) return;
    if (order_.size() == cap_) {
      auto [first, last] = by_key_.equal_range(key(order_.front()->tx));
      for (auto it = first; it != last; ++it)
        if (it->second == order_.front()) {
          by_key_.erase(it);
          break;
        }
      order_.pop_front();
    }
    by_key_.emplace(key(v->tx), v);
    order_.push_back(v);
  }

 private:
  static uint64_t key(const types::Tx& tx) {
    uint64_t k = tx.nonce;
    for (size_t i = 0; i < 8 && i < tx.sig.size(); ++i) k = (k << 8 | k >> 56) ^ tx.sig[i];
    for (size_t i = 1; i < 9; ++i) k = (k << 8 | k >> 56) ^ tx.from.bytes[i];
    return k;
  }

  const size_t cap_;
  std::multimap<uint64_t, admission::TxRef> by_key_;
  std::deque<admission::TxRef> order_;
};

bool same_hash(const std::vector<Candidate>& v, const Hash& h) {
  return std::any_of(v.begin(), v.end(), [&](const Candidate& c) { return c.vtx->hash == h; });
}

}  // namespace

void run_tx_worker(TxQueue& txs, const SharedView& view, EventQueue& events, asio::thread_pool& blocking,
                   const WallClock& clock, TaskStats& stats) {
  // The witness hashes of the last transactions passed, forgotten oldest
  // first: the same bounded set the rejected cache is.
  admission::Rejected recent(kRecentPassed);
  PassedTxs passed_txs(kPassedKept);
  std::vector<TxItem> items;
  std::vector<types::Tx> fresh;
  std::vector<Candidate> pending, round, later;
  std::vector<Event> passed;
  for (;;) {
    items.clear();
    if (!txs.recv_some(kTxBatch, &items)) break;
    const std::shared_ptr<const State> state = view.state();
    if (!state) continue;
    pending.clear();
    fresh.clear();
    for (TxItem& item : items) {
      if (passed_txs.holds(item.tx)) {
        raise(item.passed);
        stats.duplicates.fetch_add(1);
        continue;
      }
      fresh.push_back(std::move(item.tx));
      pending.push_back(Candidate{item.peer, nullptr, std::move(item.passed)});
    }
    // Their ids and witness hashes, four at a time.
    std::vector<admission::TxRef> made = admission::make_verified_all(std::move(fresh), state->genesis_hash);
    for (size_t i = 0; i < made.size(); ++i) pending[i].vtx = std::move(made[i]);
    passed.clear();
    // The batch is judged as if its transactions had come one at a time:
    // a second copy of one waits for a later round, where it meets the
    // first one's verdict (passed, or remembered as rejected) as it would
    // have had it come after it.
    while (!pending.empty()) {
      round.clear();
      later.clear();
      for (Candidate& c : pending) {
        if (recent.contains(c.vtx->hash)) {
          raise(c.passed);
          stats.duplicates.fetch_add(1);
        } else if (same_hash(round, c.vtx->hash)) {
          later.push_back(std::move(c));
        } else if (admission::was_rejected(*state, *c.vtx)) {
          stats.known_rejected.fetch_add(1);
        } else {
          round.push_back(std::move(c));
        }
      }
      pending.swap(later);
      if (round.empty()) continue;
      const uint64_t now = std::max(clock.now_ms(), state->last_timestamp_ms);
      // The checks verify post-quantum signatures: off this thread, on the
      // blocking pool, the batch in one hop. A job that ends abnormally
      // drops its transactions.
      stats.checked.fetch_add(round.size());
      const std::vector<std::optional<Outcome>> outcomes = check_on_pool(blocking, *state, round, now);
      for (size_t i = 0; i < round.size(); ++i) {
        if (!outcomes[i]) continue;
        const admission::TxRef& vtx = round[i].vtx;
        switch (outcomes[i]->verdict) {
          case Screened::signature:
            switch (outcomes[i]->remember) {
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
        passed_txs.insert(vtx);
        raise(round[i].passed);
        stats.passed.fetch_add(1);
        // Stamped with the keys it was verified under: the pool does not
        // verify it a second time.
        passed.push_back(ScreenedTxEvent{round[i].peer, admission::with_stamp(*vtx, *state)});
      }
    }
    if (!passed.empty() && events.send_all(passed) < passed.size()) break;
  }
}

std::optional<std::string> run_consensus_loop(Node& node, TimerQueue& timers, EventQueue& events,
                                              Wakeup& wake, const std::function<uint64_t()>& mono,
                                              NetWire* gossip) {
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
    if (std::optional<std::string> halt = loop.halt_reason()) {
      if (gossip) gossip->flush();
      return halt;
    }
    // When the waiting gossip batch must go; UINT64_MAX when none waits.
    uint64_t gossip_due = UINT64_MAX;
    if (gossip) gossip_due = gossip->due_ms().value_or(UINT64_MAX);
    if (gossip_due != UINT64_MAX && gossip_due <= mono()) {
      gossip->flush();
      gossip_due = UINT64_MAX;
    }
    if (in != ConsensusLoop::Input::none) continue;
    if (loop.queued_events() == 0 && events.drained()) {
      if (gossip) gossip->flush();
      return std::nullopt;
    }
    const uint64_t next = std::min(loop.next_tick_ms(), gossip_due);
    wake.wait_for(std::chrono::milliseconds(next > now ? next - now : 0));
  }
}

}  // namespace qvl::node
