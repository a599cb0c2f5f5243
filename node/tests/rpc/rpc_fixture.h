// A node for the HTTP API tests: a real store in a scratch folder filled
// from a fixture chain, a published view, and a thread standing in for the
// consensus loop that drains the event queue (submissions go through the
// real pool admission; faucet requests get the answer the test chooses).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "admission/limiter.h"
#include "exec/block_fixture.h"
#include "http_client.h"
#include "mempool/mempool.h"
#include "node/handle.h"
#include "rpc/server.h"
#include "store/store.h"
#include "support/temp_dir.h"
#include "util/hex.h"

namespace qvl::rpctest {

// The consensus loop's stand-in.
class FakeLoop {
 public:
  using FaucetAnswer = std::function<node::Answer(const Address&)>;

  FakeLoop(std::shared_ptr<node::EventQueue> q, std::function<std::shared_ptr<const State>()> state)
      : q_(std::move(q)), state_(std::move(state)) {
    thread_ = std::thread([this] { run(); });
  }
  ~FakeLoop() { stop(); }
  void stop() {
    q_->close();
    if (thread_.joinable()) thread_.join();
  }

  FaucetAnswer faucet = [](const Address&) { return node::Answer(Error("this node has no faucet")); };
  // When set, events are dropped without an answer.
  std::atomic<bool> drop{false};
  // When set, submissions are held (not answered) while it is true.
  std::atomic<bool> hold{false};
  std::atomic<size_t> submitted{0};
  std::atomic<size_t> faucet_requests{0};
  mempool::Mempool pool;

 private:
  void run() {
    while (auto e = q_->recv()) {
      if (drop.load()) continue;
      if (auto* s = std::get_if<node::SubmitEvent>(&*e)) {
        ++submitted;
        while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto st = state_();
        const uint64_t now = std::max<uint64_t>(st->last_timestamp_ms, 0);
        auto r = pool.admit(*st, s->ref(st->genesis_hash), now);
        if (r.ok()) {
          s->reply.answer(node::Answer(hex::encode(*r)));
        } else {
          s->reply.answer(node::Answer(r.error()));
        }
      } else if (auto* f = std::get_if<node::FaucetEvent>(&*e)) {
        ++faucet_requests;
        f->reply.answer(faucet(f->address));
      }
    }
  }

  std::shared_ptr<node::EventQueue> q_;
  std::function<std::shared_ptr<const State>()> state_;
  std::thread thread_;
};

// The real file system, slowed down and watched: every open of a block
// file sleeps `block_delay` and counts how many such opens overlap; opens of
// snapshot files throw while `fail_snapshots` is set.
class SlowFs final : public store::FileSystem {
 public:
  std::atomic<int> block_delay_ms{0};
  std::atomic<bool> fail_snapshots{false};
  std::atomic<int> in_flight{0}, most_in_flight{0};
  std::atomic<size_t> block_opens{0};

  int open(const std::string& path, int flags, mode_t mode, files::UniqueFd& out) override {
    if (fail_snapshots.load() && path.find("/snapshots/") != std::string::npos)
      throw std::runtime_error("injected snapshot read failure");
    if (path.find("/blocks/") != std::string::npos && block_delay_ms.load() > 0) {
      ++block_opens;
      const int now = ++in_flight;
      int seen = most_in_flight.load();
      while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(block_delay_ms.load()));
      --in_flight;
    }
    return real_->open(path, flags, mode, out);
  }
  int read(int fd, uint64_t offset, std::span<uint8_t> into, size_t& got) override {
    return real_->read(fd, offset, into, got);
  }
  int write(int fd, ByteView data) override { return real_->write(fd, data); }
  int fsync(int fd) override { return real_->fsync(fd); }
  int fstat(int fd, store::FileInfo& out) override { return real_->fstat(fd, out); }
  int stat(const std::string& path, store::FileInfo& out) override { return real_->stat(path, out); }
  int rename(const std::string& from, const std::string& to) override { return real_->rename(from, to); }
  int list(const std::string& dir, std::vector<std::string>& names) override {
    return real_->list(dir, names);
  }
  int remove(const std::string& path) override { return real_->remove(path); }
  int mkdir(const std::string& path, mode_t mode) override { return real_->mkdir(path, mode); }
  int lock(int fd) override { return real_->lock(fd); }

 private:
  std::shared_ptr<store::FileSystem> real_ = store::posix_fs();
};

// A node at the chain's current state, with its store and server.
class TestNode {
 public:
  explicit TestNode(blocktest::Chain& chain, uint64_t snapshot_interval = 1000,
                    std::shared_ptr<store::FileSystem> fs = store::posix_fs())
      : chain(chain) {
    auto s = store::Store::open(dir.path("data"), snapshot_interval, std::move(fs));
    if (!s.ok()) fault("store: " + s.error().message());
    handle.store = *s;
    handle.events = std::make_shared<node::EventQueue>(node::kEventQueueCapacity);
    handle.view = std::make_shared<node::SharedView>();
    publish();
    loop = std::make_unique<FakeLoop>(handle.events, [this] { return current(); });
  }
  ~TestNode() {
    server.reset();
    loop.reset();
  }

  // Publishes the chain's state as the node's view.
  void publish() {
    auto st = std::make_shared<const State>(chain.state.clone());
    handle.view->write([&](node::View& v) {
      v.chain_id = st->chain_id;
      v.genesis_hash = hex::encode(st->genesis_hash);
      v.state = st;
      v.height = st->height + 1;
      v.round = 0;
      v.step = node::Step::Propose;
      v.peers = peers;
      v.mempool = 0;
      v.validator = validator;
      v.faucet = faucet_address;
    });
  }
  std::shared_ptr<const State> current() const { return handle.view->read().state; }

  // Applies a block built from `txs` and stores it with its commit.
  types::Block advance(std::vector<types::Tx> txs = {}, bool keep = true) {
    types::Block b = chain.build(std::move(txs));
    Status st = chain.apply(b);
    if (!st.ok()) fault("advance: " + st.error().message());
    if (keep) {
      Status saved = handle.store.save(b, *chain.last_commit);
      if (!saved.ok()) fault("save: " + saved.error().message());
      if (index) (void)handle.store.index_htlc_settlements(b, chain.state.genesis_hash);
    }
    publish();
    return b;
  }

  // Starts the server on a free loopback port.
  rpc::Server& start(std::optional<std::vector<std::string>> cors = std::nullopt, rpc::Options o = {}) {
    if (!o.limiter) o.limiter = &limiter;
    if (!o.clock) o.clock = &clock;
    if (!o.runtime) o.runtime = rpc::RuntimeSizes{2, 4};
    auto s = rpc::Server::start("127.0.0.1:0", handle, cors, o);
    if (!s.ok()) fault("server: " + s.error().message());
    server = std::move(*s);
    return *server;
  }
  uint16_t port() const { return server->port(); }
  Client client() const { return Client(port()); }

  blocktest::Chain& chain;
  testkit::TempDir dir;
  node::Handle handle;
  std::vector<std::string> peers;
  bool index = true;  // fill the HTLC settlement index as blocks are stored
  std::optional<Address> validator;
  std::optional<Address> faucet_address;
  // A limiter and a clock of the node's own, so that tests do not share
  // buckets and can refill them (rest()).
  admission::Limiter limiter;
  ManualMonotonicClock clock;
  void rest() { clock.advance(std::chrono::seconds(10)); }
  std::unique_ptr<FakeLoop> loop;
  std::unique_ptr<rpc::Server> server;
};

}  // namespace qvl::rpctest
