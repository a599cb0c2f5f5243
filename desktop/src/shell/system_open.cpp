/*
 * Starts the opener as a separate process and returns without waiting for it. The text is checked
 * first, then the signal state, session and standard input are prepared, and a detached thread
 * collects the child's exit status.
 */
#include "desktop/src/shell/system_open.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "util/file.h"

extern char** environ;

namespace qvl::shell {

namespace {

// Releases the spawn attributes and file actions on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Status open_with_system(std::string_view text, const std::string& opener) {
  if (text.empty()) return fail("nothing to open");
  if (text.find('\0') != std::string_view::npos) return fail("cannot open a text that holds a NUL character");
  if (text.front() == '-') return fail("cannot open {}: it would be read as an option", text);

  SpawnSetup setup;
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  // The mask and the default signals set above take effect through these flags; SETSID gives the
  // child its own session.
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);

  // A string_view need not end in NUL, so argv gets a copy that does.
  std::string arg(text);
  char* argv[] = {const_cast<char*>(opener.c_str()), arg.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, opener.c_str(), &setup.actions, &setup.attr, argv, environ);
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0) return fail(ErrorCode::io, "cannot start {}: {}", opener, files::os_error(rc));
  // Without waitpid the ended child would stay a zombie; a wait interrupted by a signal is
  // repeated.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace qvl::shell
