// Child processes: the node program started by argument vector with
// posix_spawn, never through a shell.
//
// A bare program name (no '/') is looked up on the program search path, as
// the operating system does for exec; any other is used as it stands. The
// child gets the app's own environment, its working directory as asked,
// standard input from /dev/null, and default signal handling with nothing
// blocked (whatever the app's threads block or ignore). Every descriptor
// the app opened is closed in the child except the three given. A request
// may set variables of the child's environment over the app's.
//
// ChildProcess owns a started child until it has been waited for; it is not
// thread-safe (the supervisor keeps it under its child lock). Dropping a
// handle whose child has not been waited for kills and reaps it, so a child
// never outlives its owner unnoticed.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace qvl::desktop {

struct SpawnRequest {
  std::string program;
  std::vector<std::string> args;  // after the program name
  std::string working_dir;        // empty: the app's own
  int stdout_fd = -1;             // -1: /dev/null
  int stderr_fd = -1;
  std::vector<std::string> env;  // "NAME=value", over the app's own
};

class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_), reaped_(o.reaped_) { o.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }
  bool reaped() const { return reaped_; }

  // The wait status once the child has ended, without blocking; none while it
  // runs, and when the query fails.
  std::optional<int> try_wait();
  // Blocks until the child ends; its wait status, or none when waiting fails.
  std::optional<int> wait();
  // Sends `sig` unless the child is known to have ended; the result is ignored.
  void signal(int sig) const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Starts the child. The failure is the operating system's text (a missing
// program, one that is not executable, a working directory that is not
// there).
Result<ChildProcess> spawn(const SpawnRequest& request);

struct Captured {
  int wait_status = 0;
  std::string out;
  std::string err;
  bool succeeded() const;  // exited with status 0
};

// Runs the program to its end with both outputs captured. Fails with the
// operating system's text when it cannot be started or waited for.
Result<Captured> run_to_end(const std::string& program, const std::vector<std::string>& args,
                            const std::string& working_dir);

}  // namespace qvl::desktop
