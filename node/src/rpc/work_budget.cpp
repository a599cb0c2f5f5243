/*
 * Shares out a budget of work that refills with time. A take pays at once when nobody queues and
 * the tokens suffice; otherwise its coroutine sleeps on a timer until it is granted or its time
 * limit passes. Newcomers and the refill timer both drive the queue under one mutex, while charge
 * only books work already done.
 */
#include "rpc/work_budget.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sched.h>
#include <time.h>

#include <algorithm>

namespace qvl::rpc {

namespace asio = boost::asio;

WorkBudget::WorkBudget(asio::any_io_executor ex, double rate, double burst,
                       std::chrono::milliseconds max_wait, const MonotonicClock& clock)
    : rate_(rate),
      burst_(burst),
      max_wait_(max_wait),
      clock_(clock),
      strand_(asio::make_strand(ex)),
      tokens_(burst),
      last_(clock.now()),
      timer_(strand_) {}

// Handlers still queued hold their own copy of the flag, so they can see that the budget is gone
// before touching it.
WorkBudget::~WorkBudget() { *alive_ = false; }

void WorkBudget::refill(Instant now) {
  if (now > last_) {
    tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
    last_ = now;
  }
}

asio::awaitable<bool> WorkBudget::take(double cost, double standing) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<asio::steady_timer> timer;
  std::shared_ptr<std::atomic<int>> state;
  {
    std::lock_guard lock(mu_);
    refill(clock_.now());
    if (queue_.empty() && tokens_ >= need(cost)) {
      tokens_ -= cost;
      spent_ += cost;
      co_return true;
    }
    timer = std::make_shared<asio::steady_timer>(ex);
    timer->expires_after(max_wait_);
    state = std::make_shared<std::atomic<int>>(0);
    // The smallest key is served first: standings 40 and 5 give -40 and -5, so 40 goes ahead, and
    // equal standings go by arrival.
    queue_.emplace(std::pair{-standing, arrivals_++}, Waiter{cost, timer, state});
    serve_locked();
  }
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  // Woken by its tokens, or by the time limit: whichever came first.
  int waiting = 0;
  // State 0 is waiting, 1 granted, 2 given up. The exchange fails only if a grant came first, so a
  // grant racing the time limit still counts as paid.
  co_return !state->compare_exchange_strong(waiting, 2);
}

void WorkBudget::serve_locked() {
  while (!queue_.empty()) {
    auto it = queue_.begin();
    Waiter& w = it->second;
    if (w.state->load() == 2) {
      queue_.erase(it);
      continue;
    }
    // An unaffordable head holds back cheaper waiters behind it, so they cannot starve it.
    if (tokens_ < need(w.cost)) break;
    int waiting = 0;
    if (w.state->compare_exchange_strong(waiting, 1)) {
      tokens_ -= w.cost;
      spent_ += w.cost;
      // Posted because the grant may come from within take itself, before its wait has begun; a
      // direct cancel would then wake nothing.
      asio::post(w.timer->get_executor(), [t = w.timer] { t->cancel(); });
    }
    queue_.erase(it);
  }
  if (queue_.empty() || armed_) return;
  armed_ = true;
  const double missing = std::max(0.0, need(queue_.begin()->second.cost) - tokens_);
  const auto wait = std::max(
      std::chrono::microseconds(100),
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(missing / rate_)));
  // The timer is only ever touched on its strand.
  asio::post(strand_, [this, wait, alive = alive_] {
    if (!*alive) return;
    timer_.expires_after(wait);
    timer_.async_wait([this, alive](boost::system::error_code ec) {
      if (ec || !*alive) return;
      on_timer();
    });
  });
}

void WorkBudget::on_timer() {
  std::lock_guard lock(mu_);
  armed_ = false;
  refill(clock_.now());
  serve_locked();
}

// May push the tokens below zero; later takes then wait until the refill has covered the debt.
void WorkBudget::charge(double cost) {
  std::lock_guard lock(mu_);
  refill(clock_.now());
  tokens_ -= cost;
  spent_ += cost;
}

size_t WorkBudget::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

double WorkBudget::spent() const {
  std::lock_guard lock(mu_);
  return spent_;
}

// Tokens per second: 4 processors give 2,000,000, and 1 counts as 2, giving 1,000,000.
double work_rate(unsigned processors) {
  const unsigned n = processors == 0 ? 2 : std::clamp(processors, 2u, 16u);
  return 500'000.0 * n;
}

double WorkMeter::now_us() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

}  // namespace qvl::rpc
