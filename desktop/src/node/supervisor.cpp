/*
 * Keeps one child process running. A supervision step reaps an exit, records why it happened and
 * sets the time of the next attempt; a later step spawns again once that time has come. Two atomic
 * flags and the child slot steer this: stop clears the wanted flag before it empties the slot, so
 * a step running alongside either spawns early enough for stop to take the child or sees the flag.
 * The remaining functions turn wait statuses and captured output into text for the user.
 */
#include "desktop/src/node/supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "desktop/src/node/node_problem.h"
#include "desktop/src/node/text.h"
#include "util/file.h"

namespace qvl::desktop {
namespace {

std::string_view signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";
    case SIGTTIN: return "SIGTTIN";
    case SIGTTOU: return "SIGTTOU";
    case SIGURG: return "SIGURG";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGWINCH: return "SIGWINCH";
    case SIGIO: return "SIGIO";
    default: return {};
  }
}

// A number that signal_name has no case for, such as a real-time signal, is printed bare: 9 gives
// "9 (SIGKILL)", 40 gives "40".
std::string with_name(int sig) {
  const std::string_view name = signal_name(sig);
  return name.empty() ? fmt::format("{}", sig) : fmt::format("{} ({})", sig, name);
}

// Best effort: a failed open or write does not fail the spawn. O_TRUNC matters when the new pid is
// shorter, as 987 written over 12345 would otherwise leave 98745.
void write_pid_file(const std::string& data_dir, pid_t pid) {
  const std::string path = data_dir + "/node.pid";
  files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.valid()) (void)files::write_all(fd.get(), as_bytes(std::to_string(pid)));
}

// What the log gained from byte `from` on, at most its last
// kNodeReasonTailBytes; empty when it cannot be read.
std::string log_since(const std::string& path, uint64_t from) {
  // O_NONBLOCK keeps the open from hanging if the path is a FIFO; the S_ISREG test then turns away
  // whatever is not a regular file.
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Covers a log that gained nothing and one cut shorter since the spawn, for which the unsigned
  // size - from would wrap around.
  if (size <= from) return {};
  // The later of the two starts wins. With a limit of 100 and a size of 1000, from = 950 stays
  // 950, while from = 200 moves up to 900.
  from = std::max(from, size > kNodeReasonTailBytes ? size - kNodeReasonTailBytes : 0);
  std::string out(static_cast<size_t>(size - from), '\0');
  size_t have = 0;
  while (have < out.size()) {
    const ssize_t n = ::pread(fd.get(), out.data() + have, out.size() - have, static_cast<off_t>(from + have));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  // The file may have shrunk since fstat, or a read may have failed; this drops the zero bytes
  // that were never filled.
  out.resize(have);
  return out;
}

}  // namespace

std::string_view phase_name(NodePhase phase) {
  switch (phase) {
    case NodePhase::stopped: return "stopped";
    case NodePhase::running: return "running";
    case NodePhase::restarting: return "restarting";
    case NodePhase::error: return "error";
  }
  return "stopped";
}

// On Linux a raw status of 256 gives "exit status: 1", and 139 (signal 11 plus the core flag 128)
// gives "signal: 11 (SIGSEGV) (core dumped)".
std::string exit_description(int st) {
  if (WIFEXITED(st)) return fmt::format("exit status: {}", WEXITSTATUS(st));
  if (WIFSIGNALED(st)) {
    return fmt::format("signal: {}{}", with_name(WTERMSIG(st)), WCOREDUMP(st) ? " (core dumped)" : "");
  }
  if (WIFSTOPPED(st)) return fmt::format("stopped (not terminated) by signal: {}", with_name(WSTOPSIG(st)));
  if (WIFCONTINUED(st)) return "continued (WIFCONTINUED)";
  return fmt::format("unknown wait status {}", st);
}

NodeSupervisor::NodeSupervisor(SupervisorPaths paths, const Clock& clock)
    : paths_(std::move(paths)), clock_(clock), next_attempt_(clock.now()) {}

NodeSupervisor::~NodeSupervisor() { shutdown(); }

void NodeSupervisor::start() {
  if (shutting_down_.load()) return;
  want_running_.store(true);
  {
    // An earlier exit may have put the next attempt up to 60 seconds ahead, and the step below
    // would then return without spawning. backoff_secs_ is left alone, so another early exit still
    // waits the longer delay. The lock must be released before the step, which takes it again.
    std::lock_guard lock(timing_mu_);
    next_attempt_ = clock_.now();
  }
  supervise_step();
}

void NodeSupervisor::supervise_step() {
  std::lock_guard child_lock(child_mu_);
  if (child_) {
    if (const std::optional<int> status = child_->try_wait()) {
      // The child has been reaped; emptying the slot is what lets a spawn happen again.
      child_.reset();
      // Read before the run-state lock, which only copies are taken under.
      std::optional<std::string> problem;
      std::optional<std::string> repair;
      if (WIFEXITED(*status) && WEXITSTATUS(*status) != 0)
        problem = node_reason(log_since(paths_.log_file, child_log_from_));
      if (problem) repair = repair_hint(*problem, paths_.node_dir, paths_.settings_file, paths_.log_file);
      std::lock_guard state_lock(state_mu_);
      state_.pid.reset();
      state_.last_exit = fmt::format("node exited ({})", exit_description(*status));
      state_.problem = std::move(problem);
      state_.repair = std::move(repair);
      if (want_running_.load()) {
        {
          std::lock_guard timing_lock(timing_mu_);
          const Instant now = clock_.now();
          // With backoff_secs_ at 16, a run of 121 seconds waits 2 and leaves 4 for the next exit;
          // a run of exactly 120 waits 16 and leaves 32.
          if (started_at_ && now - *started_at_ > kBackoffResetRun) backoff_secs_ = kFirstBackoffSecs;
          next_attempt_ = now + std::chrono::seconds(backoff_secs_);
          backoff_secs_ = std::min(backoff_secs_ * 2, kMaxBackoffSecs);
        }
        ++state_.restarts;
        state_.phase = NodePhase::restarting;
      } else {
        // stop has cleared the flag but this step reaped the child first; stop will find the slot
        // empty and has nothing to signal.
        state_.phase = NodePhase::stopped;
      }
    }
  }
  if (child_) return;
  // The exit's shutdown is checked under the child lock, which its stop
  // takes after setting the flag: a step either spawns before that stop
  // takes the child out, or sees the flag.
  if (!want_running_.load() || shutting_down_.load()) return;
  {
    std::lock_guard timing_lock(timing_mu_);
    if (clock_.now() < next_attempt_) return;
  }
  // Held across the whole spawn, so run_state never copies a new pid with an old phase.
  std::lock_guard state_lock(state_mu_);
  spawn_child(state_);
}

void NodeSupervisor::spawn_child(NodeRunState& state) {
  auto failed = [&](std::string message) {
    state.phase = NodePhase::error;
    state.last_exit = std::move(message);
    // The fixed retry delay does not touch backoff_secs_, so failed spawns do not lengthen the
    // waits after real exits.
    std::lock_guard timing_lock(timing_mu_);
    next_attempt_ = clock_.now() + kSpawnRetry;
  };
  files::UniqueFd out(::open(paths_.log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!out.valid()) return failed(files::os_error(errno));
  files::UniqueFd err(::fcntl(out.get(), F_DUPFD_CLOEXEC, 0));
  if (!err.valid()) return failed(files::os_error(errno));
  struct stat log_st {};
  // Measured before the spawn, so that even the child's first line counts as its own. If fstat
  // fails, 0 makes the search cover the tail of the whole log.
  const uint64_t log_from = ::fstat(out.get(), &log_st) == 0 ? static_cast<uint64_t>(log_st.st_size) : 0;
  // The log is a file: the node's logger is told so (NO_COLOR), so that it
  // holds no terminal colour codes whatever the node would choose.
  auto child = spawn({paths_.node_program, {"run", "--config", "node.json"}, paths_.node_dir, out.get(), err.get(),
                      {"NO_COLOR=1"}});
  if (!child.ok()) {
    return failed(fmt::format("cannot start the node ({}): {}", paths_.node_program, child.error().message()));
  }
  // The process exists from here on: returning before child_ holds it would leave stop with
  // nothing to end.
  write_pid_file(paths_.data_dir, child->pid());
  state.pid = static_cast<uint32_t>(child->pid());
  state.phase = NodePhase::running;
  {
    std::lock_guard timing_lock(timing_mu_);
    started_at_ = clock_.now();
  }
  child_.emplace(std::move(*child));
  child_log_from_ = log_from;
}

void NodeSupervisor::stop() {
  want_running_.store(false);
  std::optional<ChildProcess> child;
  {
    std::lock_guard lock(child_mu_);
    // Leaves child_ empty; from now on this thread alone signals and reaps that process.
    child.swap(child_);
  }
  if (child) {
    child->signal(SIGTERM);
    const Instant deadline = clock_.now() + kStopGrace;
    for (;;) {
      // Tested before the deadline, so a child that ended during the last sleep is reaped and not
      // sent SIGKILL.
      if (child->try_wait()) break;
      if (clock_.now() > deadline) {
        child->signal(SIGKILL);
        (void)child->wait();
        break;
      }
      clock_.sleep_for(kStopPoll);
    }
  }
  // Done without a child too, so a pending restart or a spawn error also ends as "stopped".
  std::lock_guard lock(state_mu_);
  state_.phase = NodePhase::stopped;
  state_.pid.reset();
}

void NodeSupervisor::restart() {
  {
    // Counted before the thread exists; if the thread counted itself, shutdown could see zero and
    // return while the thread was still about to use this object.
    std::lock_guard lock(restarts_mu_);
    ++restarts_in_flight_;
  }
  auto done = [this] {
    // Notifying with the lock held keeps shutdown from returning, and the supervisor from being
    // destroyed, before notify_all is through.
    std::lock_guard lock(restarts_mu_);
    --restarts_in_flight_;
    restarts_done_.notify_all();
  };
  try {
    // Nothing joins a detached thread, so the count takes the place of a join. `done` is captured
    // by value because restart's frame may be gone when it runs.
    std::thread([this, done] {
      stop();
      start();
      done();
    }).detach();
  } catch (const std::system_error&) {
    // No thread was started, so the count is taken back; shutdown would otherwise wait for ever.
    done();
  }
}

void NodeSupervisor::shutdown() {
  // Set before stop, so a restart thread that is past its own stop finds start refused and cannot
  // bring the node back.
  shutting_down_.store(true);
  stop();
  std::unique_lock lock(restarts_mu_);
  restarts_done_.wait(lock, [this] { return restarts_in_flight_ == 0; });
}

NodeRunState NodeSupervisor::run_state() const {
  std::lock_guard lock(state_mu_);
  return state_;
}

Result<std::string> NodeSupervisor::run_capture(const std::vector<std::string>& args) const {
  auto ran = run_to_end(paths_.node_program, args, paths_.node_dir);
  if (!ran.ok()) return fail("cannot run the node program ({}): {}", paths_.node_program, ran.error().message());
  const std::string out_text = lossy_utf8(ran->out);
  const std::string out(trim(out_text));
  if (ran->succeeded()) return out;
  const std::string err_text = lossy_utf8(ran->err);
  const std::string subcommand = args.empty() ? std::string() : args.front();
  const std::string message = fmt::format("`{}` failed: {} {}", subcommand, trim(err_text), out);
  // The outer trim removes the space left when `out` is empty: "bad key" on standard error gives
  // "`address` failed: bad key".
  return Error(std::string(trim(message)));
}

Result<std::string> key_address(const NodeSupervisor& supervisor, const std::string& key_file) {
  QVL_ASSIGN(const std::string out, supervisor.run_capture({"address", "--key", key_file}));
  const std::string_view s = trim(out);
  const size_t last_space = s.find_last_of(" \t\n\r\v\f");
  // `s` has no white space at its end, so the word is empty only if the whole output was.
  // "address: abc" gives "abc"; a single word is taken whole.
  const std::string_view word = last_space == std::string_view::npos ? s : s.substr(last_space + 1);
  if (word.empty()) return fail("no address printed");
  return std::string(word);
}

}  // namespace qvl::desktop
