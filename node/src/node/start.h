// Node start-up: a loaded node.json turned into a running node.
//
//   Result<Started> node = node::start(config);
//   if (!node.ok()) { print node.error().message(); exit 1; }
//   ... serve the HTTP API with node->handle ...
//   node->wait();   // returns when the consensus loop has ended
//
// start() rebuilds the ledger state from the genesis file and the data
// directory and trusts nothing on disk: the newest local snapshot must pass
// the same checks as a snapshot received from a peer, and every stored block
// after it is verified against its commit and executed again. It then loads
// the keys, starts the peer network (listener, then one dialler per
// configured peer, in order) and the node's tasks (runtime.h), and returns
// once they run. It waits for nothing but the binding of the listen address
// and the name resolution of the configured peers.
//
// Failures, each returned as the error (start-up then leaves no task
// running and releases the data directory):
//   - the genesis file's, the store's and the key files' own errors;
//   - a data directory in use: "data directory {dir} is in use by another
//     quorveler process (lock file {dir}/LOCK); stop it first";
//   - "snapshot is for a different chain"; "local snapshot does not match
//     the genesis file: {why}" (and the content checks of a snapshot);
//   - "stored block {h} is invalid; the data directory is corrupt: {why}";
//   - a faucet_coins or retain_days too large for 64 bits;
//   - "cannot listen on {addr}: {reason}".
//
// The process ends (through StartOptions::exit) when the node halts
// ("HALTED: {}" at ERROR, kExitHalted) or its consensus loop fails
// ("consensus task panicked; exiting", kExitPanicked); see supervisor.h.
//
// Started is the running node: its Handle for the HTTP API, and stop(),
// which closes the event queue (the loop handles what was queued and ends
// without a halt), then ends the network and the tasks and releases the
// data directory. The destructor stops the node. Started's own members are
// not thread-safe; the Handle is (handle.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "node/config.h"
#include "node/handle.h"
#include "node/node.h"
#include "node/ports.h"
#include "node/runtime.h"
#include "node/supervisor.h"
#include "p2p/tcp_net.h"
#include "util/result.h"

namespace qvl::node {

struct StartOptions {
  // The peer network's timings and limits; `listen` and `peers` are taken
  // from the Config.
  p2p::NetConfig net;
  // Threads of the io_context (peer network and timers) and of the blocking
  // pool (transaction signature checks).
  size_t io_threads = 2;
  size_t blocking_threads = 2;
  // How the supervisor ends the process (tests record the code instead).
  ExitFn exit = exit_process;
  // Block execution and building; the real one when absent (tests plant
  // faults through it).
  std::shared_ptr<Ledger> ledger;
  // Where the node's log lines go; spdlog's default logger when absent.
  LogSink log;
  // Told of every block made final (tools and tests), from the loop's thread.
  std::function<void(const types::Block&, const types::Commit&)> on_final;
};

class Started {
 public:
  struct Runtime;

  explicit Started(std::unique_ptr<Runtime> rt);
  Started(Started&&) noexcept;
  Started& operator=(Started&&) noexcept;
  ~Started();

  // The HTTP API's shared state.
  const Handle& handle() const;
  // The port the peer network listens on (the one bound for port 0).
  uint16_t p2p_port() const;
  // Waits until the consensus loop has ended and the supervisor has seen
  // it; how it ended.
  LoopEnd wait();
  // The same, giving up after `timeout` (none then).
  std::optional<LoopEnd> wait_for(std::chrono::milliseconds timeout);
  // Stops the node as described above. Idempotent.
  void stop();
  // What the router and the worker did, for tests and figures.
  const TaskStats& stats() const;

 private:
  std::unique_ptr<Runtime> rt_;
};

Result<Started> start(const Config& config, StartOptions options = {});

// Start-up's replay of the data directory, step by step, for tests and
// tools: the genesis state, the newest local snapshot (checked), then every
// stored block after it verified and executed, saving each validator set.
struct Replayed {
  State state;
  std::optional<types::Commit> last_commit;
  std::optional<uint64_t> snapshot_height;  // the local snapshot started from
  uint64_t blocks = 0;                      // stored blocks replayed
};
Result<Replayed> replay_data_dir(const Genesis& genesis, const store::Store& store, Ledger& ledger,
                                 const LogSink& log);

}  // namespace qvl::node
