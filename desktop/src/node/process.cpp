/*
 * Starts children and follows them to their end. A request is turned into file actions, signal
 * settings, an argument list and an environment, and the pid that comes back goes into a handle
 * that owns the child. The handle remembers whether the child has been reaped, and signalling and
 * destruction depend on that flag. Running a program to its end builds on this: two pipes are
 * drained until both close, and only then is the exit status collected.
 */
#include "desktop/src/node/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <string_view>

#include "util/file.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace qvl::desktop {
namespace {

// posix_spawn's file actions and attributes, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // A copy would destroy the same actions and attributes twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // The child held so far moves into `old`, whose destructor kills and reaps it at the end of
    // this block, after the new pid is in place.
    ChildProcess old(std::move(*this));
    pid_ = o.pid_;
    reaped_ = o.reaped_;
    o.pid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  // A reaped child's pid may already belong to another process, so it must not be signalled.
  if (!valid() || reaped_) return;
  ::kill(pid_, SIGKILL);
  (void)wait();
}

std::optional<int> ChildProcess::try_wait() {
  if (!valid()) return std::nullopt;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  // Zero means still running and -1 a failure; both leave `reaped_` unset, so the destructor still
  // ends the child.
  if (r != pid_) return std::nullopt;
  reaped_ = true;
  return status;
}

std::optional<int> ChildProcess::wait() {
  if (!valid()) return std::nullopt;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    // A signal handled by the app can interrupt the wait without the child having ended.
    if (r < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
  reaped_ = true;
  return status;
}

void ChildProcess::signal(int sig) const {
  if (valid() && !reaped_) ::kill(pid_, sig);
}

Result<ChildProcess> spawn(const SpawnRequest& request) {
  SpawnSetup s;
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  for (const auto& [fd, target] : {std::pair{request.stdout_fd, 1}, std::pair{request.stderr_fd, 2}}) {
    if (fd >= 0) {
      // The child performs the actions in the order they are added, so the duplication must
      // precede the closing of descriptors from 3 up, or its source would be gone. The duplicate
      // does not inherit close-on-exec, so a pipe opened with that flag still reaches the program.
      posix_spawn_file_actions_adddup2(&s.actions, fd, target);
    } else {
      posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null", O_WRONLY, 0);
    }
  }
  // Descriptors the app did not open close-on-exec (inherited ones, or a
  // library's) must not reach the node either.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (!request.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&s.actions, request.working_dir.c_str());
  }
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Exec resets caught signals by itself but keeps ignored ones ignored; an ignored SIGPIPE, say,
  // would otherwise pass to the child.
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  // Without these flags the mask and the default set above would have no effect.
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The pointers borrow the request's strings, which outlive the spawn call. The two extra places
  // are for the program name and the closing null.
  std::vector<char*> argv;
  argv.reserve(request.args.size() + 2);
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const std::string& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The app's environment less the variables the request sets, then those.
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    // The name keeps its '=', so setting "PATH=/x" replaces PATH but not PATH_EXTRA. An entry
    // without '=' gives an empty name and is passed on.
    const std::string_view name = entry.substr(0, eq == std::string_view::npos ? 0 : eq + 1);
    const bool replaced = !name.empty() && std::any_of(request.env.begin(), request.env.end(), [&](const std::string& set) {
      return set.starts_with(name);
    });
    if (!replaced) envp.push_back(*e);
  }
  for (const std::string& set : request.env) envp.push_back(const_cast<char*>(set.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const bool search = request.program.find('/') == std::string::npos;
  const int rc = search ? ::posix_spawnp(&pid, request.program.c_str(), &s.actions, &s.attr, argv.data(), envp.data())
                        : ::posix_spawn(&pid, request.program.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return Error(files::os_error(rc), ErrorCode::io);
  return ChildProcess(pid);
}

// The exit code has meaning only after a normal exit; a child ended by a signal counts as failed.
bool Captured::succeeded() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

Result<Captured> run_to_end(const std::string& program, const std::vector<std::string>& args,
                            const std::string& working_dir) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return files::os_failure(errno);
  files::UniqueFd out_r(out[0]), out_w(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return files::os_failure(errno);
  files::UniqueFd err_r(err[0]), err_w(err[1]);
  // The app's write ends are closed straight after the start: while it held them, the pipes would
  // not report end of file and the loop below would not finish.
  QVL_ASSIGN(ChildProcess child, spawn({program, args, working_dir, out_w.get(), err_w.get(), {}}));
  (void)out_w.close();
  (void)err_w.close();

  // Both pipes are drained together, so a child that fills one while the
  // app waits on the other cannot stall.
  Captured c;
  pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
  std::string* sinks[2] = {&c.out, &c.err};
  int open_count = 2;
  char buf[16384];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return files::os_failure(errno);
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up is read as well, since output may still be waiting in the pipe.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, so a finished pipe drops out while the other goes on.
        // An interrupted read leaves its pipe in place for the next round.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  // Closed outputs do not prove that the child has ended, so this may still block.
  const std::optional<int> status = child.wait();
  if (!status) return files::os_failure(errno);
  c.wait_status = *status;
  return c;
}

}  // namespace qvl::desktop
