// Concurrency: HTTP handler threads and the peer transaction worker screen
// transactions (limiter, client address, rejected cache, cheap and
// signature checks) against the published state while the consensus loop
// admits what they pass, builds blocks from the candidates, prunes and
// publishes the next state. Run under ThreadSanitizer by `make tsan`; the
// invariants are checked at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "admission/checks.h"
#include "admission/limiter.h"
#include "admission/rejected.h"
#include "exec/check_tx.h"
#include "exec/execute_tx.h"
#include "mempool/mempool.h"
#include "mempool/pool_fixture.h"
#include "util/clock.h"

namespace qvl::mempool {
namespace {

using namespace pooltest;
using namespace std::chrono_literals;

// The queue from the screening threads to the consensus loop.
class Inbox {
 public:
  void push(admission::TxRef tx) {
    {
      std::lock_guard lock(mu_);  // leaf lock
      q_.push_back(std::move(tx));
    }
    cv_.notify_one();
  }
  // Waits for an item or for the end of input; nullptr at the end.
  admission::TxRef pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return nullptr;
    admission::TxRef tx = std::move(q_.front());
    q_.pop_front();
    return tx;
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<admission::TxRef> q_;
  bool closed_ = false;
};

// The published state: the loop is the only writer.
class Published {
 public:
  explicit Published(State s) : s_(std::make_shared<const State>(std::move(s))) {}
  std::shared_ptr<const State> get() const {
    std::lock_guard lock(mu_);  // leaf lock
    return s_;
  }
  void set(State s) {
    auto next = std::make_shared<const State>(std::move(s));
    std::lock_guard lock(mu_);
    s_ = std::move(next);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const State> s_;
};

TEST(Stress, ScreeningAdmissionBlocksAndPrunesAtOnce) {
  constexpr uint64_t kPerSender = 16;
  constexpr size_t kSenders = 10;
  const State genesis = exectest::first_state();

  // Signed ahead: every sender's transfers in nonce order, and for the
  // peer worker spoiled transactions of the two fresh keys (sponsored, so
  // that they pass the cheap checks whatever the blocks do).
  std::vector<types::Tx> good, spoiled;
  for (uint64_t n = 0; n < kPerSender; ++n)
    for (size_t k = 0; k < kSenders; ++k)
      good.push_back(transfer(genesis, k, n, 1000 + n, n % 3, std::nullopt, (k + 1) % kSenders));
  for (size_t k : {exectest::kFresh0, exectest::kFresh1})
    for (uint64_t amount = 1; amount <= 4; ++amount) {
      types::Tx bad = transfer(genesis, k, 0, amount, 0, 0);
      bad.sig[7] ^= 1;
      spoiled.push_back(std::move(bad));
    }

  Published view(genesis);
  Inbox inbox;
  ManualMonotonicClock mono;
  admission::Limiter limiter;
  std::atomic<size_t> screened{0}, limited{0}, refused_sig{0};
  const uint64_t t0 = kNow;

  // Screening roads: each handler takes every third good transaction and
  // screens it against the state published at the time, over and over
  // (a transaction refused for its nonce now may pass once its
  // predecessor is in a block).
  // A proxy on 127.0.0.1 speaks for the first handler's clients.
  const admission::ProxyTrust local_proxy{true, std::vector{boost::asio::ip::make_address("127.0.0.1")}};
  const auto handler = [&](size_t id) {
    const auto peer = boost::asio::ip::make_address(id == 0 ? "127.0.0.1" : "198.51.100.9");
    for (int round = 0; round < 5; ++round)
      for (size_t i = id; i < good.size(); i += 3) {
        const auto client = admission::client_ip(peer, "203.0.113.5", local_proxy);
        if (!limiter.take(client, mono.now(), admission::cost("POST", "/tx"))) {
          limited.fetch_add(1);
          mono.advance(1s);
          continue;
        }
        mono.advance(50ms);
        const auto state = view.get();
        auto r = admission::screen(*state, admission::make_verified(good[i], state->genesis_hash), t0);
        if (r.ok()) {
          screened.fetch_add(1);
          inbox.push(*r);
        }
      }
  };
  const auto peer_worker = [&] {
    for (int round = 0; round < 4; ++round)
      for (const types::Tx& tx : spoiled) {
        const auto state = view.get();
        auto r = admission::screen(*state, admission::make_verified(tx, state->genesis_hash), t0);
        if (!r.ok()) refused_sig.fetch_add(1);
      }
  };

  // The consensus loop: the pool's only user.
  Mempool pool;
  State head = genesis;
  size_t admitted = 0, included = 0;
  std::atomic<bool> loop_done{false};
  std::thread loop([&] {
    uint64_t now = t0;
    size_t since_block = 0;
    const auto block = [&] {
      // Take up to 7 candidates that pass, execute them, prune, publish.
      size_t taken = 0;
      for (const admission::TxRef& tx : pool.candidates()) {
        if (taken == 7) break;
        if (exec::check_tx(head, tx->tx, now, exec::Signatures::trusted).ok() &&
            exec::execute_tx(head, tx->tx, who(0), now).ok())
          ++taken;
      }
      included += taken;
      head.height += 1;
      now += 1000;
      pool.prune(head, now);
      view.set(head);
    };
    while (admission::TxRef tx = inbox.pop()) {
      if (pool.admit(head, tx, now).ok()) ++admitted;
      if (++since_block == 9) {
        since_block = 0;
        block();
      }
    }
    while (!pool.empty() && head.height < 1000) block();
    loop_done = true;
  });

  std::vector<std::thread> threads;
  for (size_t id = 0; id < 3; ++id) threads.emplace_back(handler, id);
  threads.emplace_back(peer_worker);
  for (auto& t : threads) t.join();
  inbox.close();
  loop.join();

  ASSERT_TRUE(loop_done);
  EXPECT_TRUE(pool.check_invariants().ok()) << text(pool.check_invariants());
  EXPECT_TRUE(pool.empty());
  EXPECT_EQ(refused_sig.load(), 4 * spoiled.size());
  for (const types::Tx& tx : spoiled)
    EXPECT_TRUE(admission::rejected().contains(tx.hash(genesis.genesis_hash)));
  // Every sender's included transactions advanced its nonce one by one:
  // the final nonces add up to what the blocks took.
  uint64_t nonces = 0;
  for (size_t k = 0; k < kSenders; ++k) nonces += head.content.accounts.at(who(k)).nonce;
  EXPECT_EQ(nonces, included);
  EXPECT_GT(included, 0u);
  EXPECT_LE(admitted, screened.load());
  EXPECT_TRUE(head.check_invariant().ok());
  RecordProperty("screened", static_cast<int>(screened.load()));
  RecordProperty("included", static_cast<int>(included));
  std::printf("screened %zu, limited %zu, admitted %zu, included %zu of %zu, blocks %lu\n", screened.load(),
              limited.load(), admitted, included, good.size(), static_cast<unsigned long>(head.height));
}

}  // namespace
}  // namespace qvl::mempool
