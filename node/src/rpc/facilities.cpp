/*
 * Implements the limits and tables that concurrent requests share, each behind its own mutex. A
 * returned permit passes directly to the longest waiter and reaches the free count only when
 * nobody waits, so a free permit and a queue never exist together. That is why the non-waiting
 * take cannot overtake a waiter.
 */
#include "rpc/facilities.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace qvl::rpc {

namespace asio = boost::asio;

Permit& Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    release();
    p_ = std::exchange(o.p_, nullptr);
  }
  return *this;
}

void Permit::release() {
  // The pointer is cleared before the permit goes back, so a second release, or the destructor
  // after a release, does nothing.
  if (p_) std::exchange(p_, nullptr)->give();
}

std::optional<Permit> Permits::try_take() {
  std::lock_guard lock(mu_);
  if (free_ == 0) return std::nullopt;
  --free_;
  return Permit(this);
}

size_t Permits::available() const {
  std::lock_guard lock(mu_);
  return free_;
}

void Permits::give() {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    w = std::move(waiters_.front());
    waiters_.pop_front();
    // Set under the lock, before the wake-up is posted, so the waiter finds its grant even if its
    // timer expires first.
    w->granted = true;
  }
  // The timer belongs to the waiter's executor; wake it there.
  asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
}

asio::awaitable<std::optional<Permit>> Permits::take_within(std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu_);
    if (free_ > 0 && waiters_.empty()) {
      --free_;
      co_return Permit(this);
    }
    w = std::make_shared<Waiter>(ex);
    w->timer.expires_after(timeout);
    waiters_.push_back(w);
  }
  co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(mu_);
  // The flag decides, not how the wait ended: a grant may arrive just as the time-out fires, and
  // ignoring it would lose the permit for good.
  if (w->granted) co_return Permit(this);
  // Without this removal a later give() would grant a permit to a coroutine that has already left.
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
  co_return std::nullopt;
}

std::optional<json::Value> AnswerCache::get(const std::string& name, uint64_t tag) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end() || it->second.first != tag) return std::nullopt;
  return it->second.second;
}

void AnswerCache::put(const std::string& name, uint64_t tag, json::Value value) {
  std::lock_guard lock(mu_);
  entries_[name] = {tag, std::move(value)};
}

size_t AnswerCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool FaucetWindow::allowed(const IpAddress& client, Instant now) {
  std::lock_guard lock(mu_);
  // Every call sweeps all addresses, so the table holds none without a grant in the last hour. A
  // refused request is not recorded and so does not prolong the client's wait.
  for (auto it = seen_.begin(); it != seen_.end();) {
    auto& list = it->second;
    while (!list.empty() && now - list.front() >= kWindow) list.pop_front();
    it = list.empty() ? seen_.erase(it) : std::next(it);
  }
  auto it = seen_.find(client);
  if (it != seen_.end() && it->second.size() >= kPerHour) return false;
  seen_[client].push_back(now);
  return true;
}

size_t FaucetWindow::addresses() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

size_t verify_permits(unsigned processors) {
  if (processors == 0) return 4;
  return std::clamp<size_t>(processors, 2, 16);
}

}  // namespace qvl::rpc
