// NodeSupervisor: the one quorveler-node child of the app, kept running.
//
// `start` asks for the node to run and spawns it at once; `supervise_step`,
// which the status thread calls every second, notices an exit and spawns
// again once the back-off has passed; `stop` ends the child (SIGTERM, then
// SIGKILL after 10 seconds of the clock). The child is `run --config
// node.json` in the node directory, its output appended to the node log, and
// its pid written to node.pid in the data directory after every spawn.
//
// Delays after exits are 2, 4, 8, 16, 32, 60, 60, ... seconds; a run of more
// than 120 seconds brings the next one back to 2. A spawn that fails (log
// file, program, working directory) puts the phase in "error" and is tried
// again after 10 seconds. last_exit keeps describing the last exit or
// failure, also after a successful spawn; restarts counts the exits that
// were followed by a scheduled restart.
//
// `shutdown` is the app's exit: from then on `start` does nothing, and it
// returns only once the child has ended, also one that a restart thread was
// stopping. The destructor shuts down, so a supervisor never leaves a node
// behind.
//
// Thread-safety: every member may be called from any thread. The child lock
// is held for a whole supervise step, so two steps never spawn twice; `stop`
// holds it only to take the child out and waits without it. Lock order: the
// child lock, then the run-state lock, then the timing lock (started_at,
// backoff and next_attempt). No lock is held across a sleep.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/node/clock.h"
#include "desktop/src/node/process.h"
#include "util/result.h"

namespace qvl::desktop {

enum class NodePhase { stopped, running, restarting, error };

// "stopped", "running", "restarting", "error".
std::string_view phase_name(NodePhase phase);

struct NodeRunState {
  NodePhase phase = NodePhase::stopped;
  std::optional<std::string> last_exit;
  std::optional<uint32_t> pid;
  uint32_t restarts = 0;
  // After an exit with a failure status: the node's own reason, as the
  // child wrote it to the log (node_reason), and what to do about it
  // (repair_hint). Cleared by any other exit; kept across spawns.
  std::optional<std::string> problem;
  std::optional<std::string> repair;
  bool operator==(const NodeRunState&) const = default;
};

struct SupervisorPaths {
  std::string data_dir;      // node.pid is written here
  std::string node_dir;      // the child's working directory, holds node.json
  std::string log_file;      // the child's standard output and error
  std::string node_program;  // quorveler-node
  std::string settings_file;  // named in a repair hint
};

// The text inside "node exited ({})" for a wait status: "exit status: 1",
// "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)", "stopped (not
// terminated) by signal: 19 (SIGSTOP)", "continued (WIFCONTINUED)".
std::string exit_description(int wait_status);

inline constexpr uint64_t kFirstBackoffSecs = 2;
inline constexpr uint64_t kMaxBackoffSecs = 60;
inline constexpr std::chrono::seconds kBackoffResetRun{120};
inline constexpr std::chrono::seconds kSpawnRetry{10};
inline constexpr std::chrono::seconds kStopGrace{10};
inline constexpr std::chrono::milliseconds kStopPoll{100};

class NodeSupervisor {
 public:
  // `clock` must outlive the supervisor.
  NodeSupervisor(SupervisorPaths paths, const Clock& clock);
  ~NodeSupervisor();
  NodeSupervisor(const NodeSupervisor&) = delete;
  NodeSupervisor& operator=(const NodeSupervisor&) = delete;

  const SupervisorPaths& paths() const { return paths_; }

  // Wants the node running, skips any pending delay and runs a step now.
  // Does nothing once shutdown has begun.
  void start();
  // Wants it stopped and ends the child; blocks until it has ended (about
  // 10 s at most, then the final wait). Phase "stopped", pid cleared;
  // last_exit and restarts are kept.
  void stop();
  // stop then start on a thread of its own; returns at once.
  void restart();
  // One pass of supervision; never blocks on the child.
  void supervise_step();
  // The app's exit: start refused from now on, then stop, then a wait for
  // every restart thread still stopping the node.
  void shutdown();

  NodeRunState run_state() const;

  // Runs the node program once with `args` in the node directory, its
  // outputs captured. The trimmed standard output on exit status 0; else
  // "`{args[0]}` failed: {stderr} {stdout}" (both trimmed); "cannot run the
  // node program ({program}): {reason}" when it cannot be started or waited
  // for. Touches no supervisor state.
  Result<std::string> run_capture(const std::vector<std::string>& args) const;

 private:
  // The step's spawn, with the child and run-state locks held.
  void spawn_child(NodeRunState& state);

  const SupervisorPaths paths_;
  const Clock& clock_;

  std::mutex child_mu_;
  std::optional<ChildProcess> child_;
  uint64_t child_log_from_ = 0;  // the log's size when the child was spawned

  mutable std::mutex state_mu_;
  NodeRunState state_;

  std::mutex timing_mu_;
  Instant next_attempt_;
  std::optional<Instant> started_at_;
  uint64_t backoff_secs_ = kFirstBackoffSecs;

  std::atomic<bool> want_running_{false};
  std::atomic<bool> shutting_down_{false};

  std::mutex restarts_mu_;
  std::condition_variable restarts_done_;
  int restarts_in_flight_ = 0;
};

// The address of a key file: the last word that the node program's
// `address --key {file}` prints; "no address printed" when it prints none,
// run_capture's message when it fails.
Result<std::string> key_address(const NodeSupervisor& supervisor, const std::string& key_file);

}  // namespace qvl::desktop
