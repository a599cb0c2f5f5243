/*
 * Brings a node up from its configuration and takes it down again. The start function loads the
 * genesis, locks the data directory, rebuilds the state through replay_data_dir, and then connects
 * queues, network, threads and the Node inside one heap-allocated Runtime that the returned
 * Started owns. Peer messages pass from the inbox through the router to the tx worker or the event
 * queue, and the consensus loop is woken for events and timers. The supervisor turns the loop's
 * result into the LoopEnd that wait and wait_for deliver. A step that fails returns its error, and
 * the half-built Runtime is taken down by its own stop.
 */
#include "node/start.h"

#include <pthread.h>

#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "exec/commit_verify.h"
#include "node/adapters.h"
#include "node/guards.h"
#include "node/heap_arenas.h"
#include "node/snapshot.h"
#include "state/active_set.h"
#include "store/sign_guard.h"
#include "types/key_file.h"
#include "util/fault.h"
#include "util/hex.h"

namespace qvl::node {

namespace asio = boost::asio;

namespace {

// A replay of many stored blocks reports its progress this often.
constexpr uint64_t kReplayProgressEvery = 1000;

// The line goes in as an argument of "{}" and not as the format string, because log texts can hold
// braces themselves, as the JSON sample in the message of Node::stale_head_blocked does.
LogSink spdlog_sink() {
  return [](LogLevel level, const std::string& line) {
    switch (level) {
      case LogLevel::error: spdlog::error("{}", line); break;
      case LogLevel::warn: spdlog::warn("{}", line); break;
      case LogLevel::info: spdlog::info("{}", line); break;
      case LogLevel::debug: spdlog::debug("{}", line); break;
    }
  };
}

// An empty sink drops the line, so replay_data_dir can be called without a logger.
void emit(const LogSink& log, LogLevel level, const std::string& line) {
  if (log) log(level, line);
}

// A local snapshot is checked as strictly as one received from a peer:
// start-up trusts nothing on disk, and a data directory can be damaged or
// edited. First whether it is of this chain and genesis at all, then that
// its state is what its header and commit say it is.
Status check_local_snapshot(const store::Snapshot& snap, const Genesis& genesis) {
  // check_state_matches_genesis would also catch this, but its message would then carry the
  // genesis file context; another chain gets the plain message.
  if (snap.state.chain_id != genesis.chain_id) return Error("snapshot is for a different chain");
  if (Status s = check_state_matches_genesis(snap.state, genesis); !s.ok())
    return s.error().with_context("local snapshot does not match the genesis file");
  // Reached only by a snapshot that fits the genesis, so a failure here means damaged contents and
  // is given ErrorCode::corrupt, with the height to tell which snapshot it was.
  if (Status s = check_snapshot(snap, genesis); !s.ok())
    return Error(
        fmt::format("local snapshot at height {} is damaged: {}", snap.header.height, s.error().message()),
        ErrorCode::corrupt);
  return {};
}

Status save_valset(const store::Store& store, const State& state) {
  return store.save_valset(state::validator_set(state));
}

}  // namespace

// The state starts from the genesis, is replaced by the newest local snapshot if there is one, and
// then advances block by block until the first height that is not stored. With a snapshot at 500
// and blocks up to 503, the replay applies 501 to 503, returns blocks = 3 and the commit of 503,
// and stops at 504.
Result<Replayed> replay_data_dir(const Genesis& genesis, const store::Store& store, Ledger& ledger,
                                 const LogSink& log) {
  QVL_ASSIGN(State state, State::from_genesis(genesis));
  QVL_TRY(save_valset(store, state));
  Replayed out;

  QVL_ASSIGN(std::optional<store::Snapshot> snap, store.latest_snapshot());
  if (snap) {
    // A bad snapshot ends the start-up with an error; there is no silent return to the genesis
    // state. The check must come before the moves below, which take the snapshot apart.
    QVL_TRY(check_local_snapshot(*snap, genesis));
    emit(log, LogLevel::info, fmt::format("starting from local snapshot at height {}", snap->header.height));
    out.snapshot_height = snap->header.height;
    state = std::move(snap->state);
    out.last_commit = std::move(snap->commit);
  }

  const uint64_t first = state.height + 1;
  for (uint64_t h = first;; ++h) {
    // Only a missing block ends the replay normally. A read error is returned to the caller, so an
    // unreadable block is not mistaken for the end of the chain.
    QVL_ASSIGN(std::optional<store::StoredBlock> stored, store.load(h));
    if (!stored) break;
    if (h == first) emit(log, LogLevel::info, fmt::format("replaying stored blocks from height {}", h));
    const std::string corrupt = fmt::format("stored block {} is invalid; the data directory is corrupt", h);
    // The signers of block h are the active set as it stands before h is applied. check_snapshot
    // holds the state after its block and therefore uses prev_active for the same check.
    const std::vector<ActiveValidator> before = state.content.active;
    const Hash hash = stored->block.header.hash();
    if (Status s = exec::verify_commit(state, before, stored->commit, hash); !s.ok())
      return Error(s.error().with_context(corrupt).message(), ErrorCode::corrupt);
    // verify_commit is handed the block hash but not h, so the height the commit itself states is
    // compared separately.
    if (stored->commit.height != h)
      return Error(corrupt + ": commit is for a different height", ErrorCode::corrupt);
    // Execution may fault on data no valid chain holds; on a block read
    // from disk that is corruption, not a fault of the node.
    try {
      // A failure may leave the state partly changed. That does no harm, because the state is
      // local and each failing path returns without handing it out.
      if (Status s = ledger.apply_block(state, stored->block, false); !s.ok())
        return Error(s.error().with_context(corrupt).message(), ErrorCode::corrupt);
    } catch (const InternalFault& f) {
      return Error(fmt::format("{}: internal fault while applying it: {}", corrupt, f.what()),
                   ErrorCode::corrupt);
    }
    QVL_TRY(save_valset(store, state));
    out.last_commit = std::move(stored->commit);
    ++out.blocks;
    if (out.blocks % kReplayProgressEvery == 0)
      emit(log, LogLevel::info, fmt::format("replayed stored blocks up to height {}", h));
  }
  out.state = std::move(state);
  return out;
}

// Everything a running node owns. Members are destroyed in reverse order:
// the data directory's lock is released last.
namespace {

// Names the calling thread (up to 15 characters) as profilers and
// /proc/<pid>/task/*/comm show it.
void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

// Lives on the heap and never moves: threads and callbacks hold pointers to it and to its members,
// while Started passes around only the owning pointer.
struct Started::Runtime {
  std::optional<store::DirLock> lock;
  StartOptions options;
  LogSink log;

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> io_threads;
  std::unique_ptr<asio::thread_pool> blocking;

  std::shared_ptr<EventQueue> events;
  std::shared_ptr<TimerQueue> timers;
  std::shared_ptr<p2p::Inbox> inbox;
  std::shared_ptr<TxQueue> txs;
  std::shared_ptr<SharedView> view;
  std::shared_ptr<p2p::TcpNet> net;

  // The node works through env, wire, ledger, pools and the serving port without owning them, so
  // they are declared before it and destroyed after it.
  std::unique_ptr<PoolBlocking> serving;
  std::unique_ptr<RealEnv> env;
  std::unique_ptr<NetWire> wire;
  std::shared_ptr<Ledger> ledger;
  std::unique_ptr<NodePools> pools;
  std::unique_ptr<Node> node;

  Wakeup wake;
  TaskStats stats;
  SystemWallClock wall;
  Handle handle;

  std::thread router;
  std::thread worker;
  std::thread loop;
  std::thread supervisor;

  // Guards `end`, which the supervisor sets once and the wait functions read.
  std::mutex end_mu;
  std::condition_variable end_cv;
  std::optional<LoopEnd> end;
  // Lets the destructor follow an explicit stop without repeating it. The flag is a plain bool, so
  // two threads must not call stop at the same time.
  bool stopped = false;

  // Destroying a std::thread that is still joinable terminates the process, so the threads are
  // joined before any member goes, also when start fails halfway.
  ~Runtime() { stop(); }

  void spawn_io() {
    // Without the work guard, io.run would return as soon as no handler was pending, and the io
    // threads would end while the node was idle.
    work.emplace(io.get_executor());
    const size_t n = options.io_threads == 0 ? 1 : options.io_threads;
    for (size_t i = 0; i < n; ++i)
      io_threads.emplace_back([this] {
        name_thread("p2p-io");
        io.run();
      });
  }

  void spawn_loop() {
    // The packaged task puts the loop's return value, or an exception that escapes it, into the
    // future, so the supervisor learns of both and a throw does not end the process from within
    // the thread.
    std::packaged_task<std::optional<std::string>()> task([this] {
      name_thread("consensus");
      return run_consensus_loop(
          *node, *timers, *events, wake, [this] { return env->mono_ms(); }, wire.get());
    });
    LoopResult result = task.get_future();
    loop = std::thread(std::move(task));
    supervisor = std::thread([this, result = std::move(result)]() mutable {
      name_thread("supervisor");
      // Blocks until the loop has ended, and so runs before the lock is taken; otherwise wait_for
      // could not return at its timeout.
      const LoopEnd how = supervise(std::move(result), options.exit);
      std::lock_guard lock(end_mu);
      end = how;
      end_cv.notify_all();
    });
  }

  // Also runs on a Runtime that start left half built, hence the null and joinable tests. It joins
  // the threads it ends, so it must not be called from one of them.
  void stop() {
    if (stopped) return;
    stopped = true;
    // The loop first, by its event queue: it handles what is queued and
    // ends without a halt.
    if (events) events->close();
    wake.notify();
    if (loop.joinable()) loop.join();
    if (supervisor.joinable()) supervisor.join();
    // Then the network and the tasks that feed the loop.
    if (net) net->stop();
    // Each queue is closed only after its producer has stopped: the network before the inbox, the
    // router before the tx queue. Closing the inbox is what lets the router finish and be joined.
    if (inbox) inbox->close();
    if (router.joinable()) router.join();
    if (txs) txs->close();
    if (worker.joinable()) worker.join();
    if (timers) timers->close();
    // Dropping the guard alone would leave run waiting for handlers still pending; io.stop makes
    // it return regardless.
    work.reset();
    io.stop();
    for (std::thread& t : io_threads)
      if (t.joinable()) t.join();
    // The pool comes last because the loop and the tx worker hand it tasks; with both joined, no
    // new ones arrive while it drains.
    if (blocking) blocking->join();
  }
};

Started::Started(std::unique_ptr<Runtime> rt) : rt_(std::move(rt)) {}
// The special members are defined here because destroying the owning pointer needs the complete
// Runtime. Assigning over a running Started destroys its old Runtime and thereby stops that node.
Started::Started(Started&&) noexcept = default;
Started& Started::operator=(Started&&) noexcept = default;
Started::~Started() = default;

const Handle& Started::handle() const { return rt_->handle; }
uint16_t Started::p2p_port() const { return rt_->net ? rt_->net->listen_port() : 0; }
const TaskStats& Started::stats() const { return rt_->stats; }

// The result stays set, so later calls return the same value at once, also after stop, which joins
// the supervisor.
LoopEnd Started::wait() {
  std::unique_lock lock(rt_->end_mu);
  rt_->end_cv.wait(lock, [&] { return rt_->end.has_value(); });
  return *rt_->end;
}

// An empty result means that the timeout passed and the loop has not ended yet.
std::optional<LoopEnd> Started::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(rt_->end_mu);
  if (!rt_->end_cv.wait_for(lock, timeout, [&] { return rt_->end.has_value(); })) return std::nullopt;
  return rt_->end;
}

// After a move there is no runtime and this does nothing. The other accessors use rt_ unchecked
// and need a Started that still owns one.
void Started::stop() {
  if (rt_) rt_->stop();
}

Result<Started> start(const Config& config, StartOptions options) {
  bound_heap();
  auto rt = std::make_unique<Started::Runtime>();
  rt->log = options.log ? options.log : spdlog_sink();
  const LogSink& log = rt->log;

  // 1-3: the genesis, the store, the lock. A failing step after the lock
  // releases it as `rt` goes.
  QVL_ASSIGN(Genesis genesis, Genesis::load(config.genesis));
  const Hash genesis_hash = genesis.hash();
  const std::string genesis_hex = hex::encode(genesis_hash);
  QVL_ASSIGN(store::Store store, store::Store::open(config.data_dir, config.snapshot_interval));
  store.history = config.history;
  store.log = log;
  QVL_ASSIGN(store::DirLock lock, store::lock_data_dir(config.data_dir));
  rt->lock.emplace(std::move(lock));

  // Values derived from the configuration, refused before anything runs.
  QVL_ASSIGN(uint64_t faucet_units, config.faucet_units());
  // Needs the genesis for its block time, so it cannot be checked together with the rest of the
  // configuration before the genesis is loaded.
  QVL_ASSIGN(Config::Retention retention, config.retention(genesis.params.block_time_ms));

  // 4-8: the state, from the genesis, the local snapshot and the stored
  // blocks.
  rt->ledger = options.ledger ? options.ledger : std::make_shared<ExecLedger>();
  QVL_ASSIGN(Replayed replayed, replay_data_dir(genesis, store, *rt->ledger, log));
  State state = std::move(replayed.state);
  emit(log, LogLevel::info, fmt::format("chain {} loaded at height {}", state.chain_id, state.height));
  // replay_data_dir saves a set for the genesis and after each replayed block, but not for the
  // snapshot's state; this covers a start where no block follows the snapshot.
  QVL_TRY(save_valset(store, state));

  // 9-11: the keys.
  NodeOptions node_options;
  // The key and its sign guard are set together, so the node gets both or neither. The guard is
  // opened under the data directory's lock.
  if (config.validator_key) {
    QVL_ASSIGN(KeyPair key, load_key_file(*config.validator_key));
    QVL_ASSIGN(store::SignGuard guard, store::SignGuard::open(config.data_dir));
    node_options.key = std::move(key);
    node_options.guard = std::move(guard);
  }
  if (config.faucet_key) {
    QVL_ASSIGN(KeyPair key, load_key_file(*config.faucet_key));
    node_options.faucet = std::make_pair(std::move(key), faucet_units);
  }
  if (node_options.key) {
    const Address me = node_options.key->address();
    // Affects only the log line: a node whose key is outside the active set starts in the same
    // way.
    bool active = false;
    for (const ActiveValidator& m : state.content.active) active = active || m.address == me;
    const std::string shown = me.display_for(state.chain_id);
    emit(log, LogLevel::info,
         active
             ? fmt::format("running as ACTIVE validator {}", shown)
             : fmt::format("validator key {} is not in the active set (bond stake to join at the next epoch)",
                           shown));
  }

  // 12-15: the queues and the peer network.
  rt->events = std::make_shared<EventQueue>(kEventQueueCapacity);
  rt->timers = std::make_shared<TimerQueue>(kTimerQueueCapacity);
  rt->inbox = std::make_shared<p2p::Inbox>(p2p::Inbox::kCapacity);
  // Hooked up before the network and the loop run, so no event or timer can arrive without a
  // wake-up.
  rt->events->on_ready([w = &rt->wake] { w->notify(); });
  rt->timers->on_ready([w = &rt->wake] { w->notify(); });
  p2p::NetConfig net_config = options.net;
  net_config.listen = config.listen;
  net_config.peers = config.peers;
  rt->net = p2p::TcpNet::create(rt->io.get_executor(), rt->inbox,
                                p2p::Msg::Hello{state.chain_id, genesis_hex, state.height}, net_config);
  rt->net->trust_peers(config.peers);
  QVL_TRY(rt->net->listen(config.listen));
  for (const std::string& peer : config.peers) rt->net->dial_forever(peer);
  // Handlers on io run only inside io.run, so this comes after listen: a port that cannot be
  // opened returns an error before any thread exists.
  rt->spawn_io();

  // 16: the published view.
  rt->view = std::make_shared<SharedView>();
  // Filled before the tx worker starts, which reads the view, and while state and node_options
  // still hold their values; both are moved into the Node further down.
  rt->view->write([&](View& v) {
    v = initial_view(
        state, genesis_hex,
        node_options.key ? std::optional<Address>(node_options.key->address()) : std::nullopt,
        node_options.faucet ? std::optional<Address>(node_options.faucet->first.address()) : std::nullopt);
  });

  // 17: the tx queue, the worker and the router.
  rt->options = std::move(options);
  rt->txs = std::make_shared<TxQueue>(kTxQueueCapacity);
  const size_t pool_threads = rt->options.blocking_threads == 0 ? 1 : rt->options.blocking_threads;
  rt->blocking = std::make_unique<asio::thread_pool>(pool_threads);
  {
    // One naming job per pool thread, each held until all have started, so
    // that every thread runs exactly one of them.
    auto started = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(pool_threads));
    // The jobs share ownership of the latch, so it lives until the last one has left it, even
    // though this block ends earlier.
    for (size_t i = 0; i < pool_threads; ++i)
      asio::post(*rt->blocking, [started] {
        name_thread("blocking");
        started->arrive_and_wait();
      });
  }
  // The raw pointer stays valid when rt is moved into Started, since the Runtime keeps its
  // address, and stop joins these threads before it is destroyed.
  Started::Runtime* r = rt.get();
  rt->worker = std::thread([r] {
    name_thread("tx-worker");
    run_tx_worker(*r->txs, *r->view, *r->events, *r->blocking, r->wall, r->stats);
  });
  rt->router = std::thread([r] {
    name_thread("router");
    run_router(*r->inbox, *r->txs, *r->events, r->stats);
  });

  // 18-19: retention, and the node.
  if (retention.raised_from)
    emit(log, LogLevel::warn,
         fmt::format("validators keep at least {} days of blocks for evidence; raising retain_days from {}",
                     kValidatorRetainDays, *retention.raised_from));
  // Copied and not moved, because the handle made at the end needs the store as well.
  node_options.store = store;
  node_options.retain_blocks = retention.blocks;
  node_options.trusted_checkpoint = config.trusted_checkpoint;
  node_options.genesis = GenesisFacts::of(genesis);
  node_options.allow_stale = allow_stale_env();
  if (node_options.allow_stale) emit(log, LogLevel::warn, std::string(kAllowStaleWarning));
  node_options.view = rt->view;
  node_options.log = log;
  // Read from rt->options, since the parameter was moved there above and is no longer usable.
  node_options.on_final = rt->options.on_final;
  rt->serving = std::make_unique<PoolBlocking>(*rt->blocking, *rt->net);
  node_options.blocking = rt->serving.get();
  rt->env = std::make_unique<RealEnv>(rt->io.get_executor(), rt->timers);
  rt->wire = std::make_unique<NetWire>(*rt->net, [env = rt->env.get()] { return env->mono_ms(); });
  rt->pools = std::make_unique<NodePools>();
  rt->node = std::make_unique<Node>(std::move(state), std::move(replayed.last_commit), *rt->env, *rt->wire,
                                    *rt->ledger, *rt->pools, std::move(node_options));

  // 20-21: the last own vote, the first height's start, the loop and its
  // supervisor.
  rt->node->restore_last_vote();
  // Must come before spawn_loop: until then this thread has the node to itself, and afterwards the
  // consensus thread drives it.
  rt->node->schedule_start();
  rt->spawn_loop();

  // 22: the handle.
  rt->handle = Handle{store, rt->events, rt->view};
  return Started(std::move(rt));
}

}  // namespace qvl::node
