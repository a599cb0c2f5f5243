// quorveler-desktop: runs and watches the user's node.
//
// This build has no window yet: every start is what a "--background" start
// is, the node and the status thread without a window. The status line is
// printed whenever it changes; SIGINT or SIGTERM stops the node (SIGTERM,
// then SIGKILL after 10 seconds) and ends the app.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include "desktop/src/main/platform.h"
#include "desktop/src/main/setup.h"
#include "desktop/src/main/status_thread.h"

namespace {

using namespace qvl::desktop;

// Prints the status line when it changes.
class PrintedStatus final : public StatusSink {
 public:
  void show_status_line(const std::string& line) override {
    std::lock_guard lock(mu_);
    if (muted_ || line == last_) return;
    last_ = line;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  // The lines of a node being stopped say nothing new.
  void mute() {
    std::lock_guard lock(mu_);
    muted_ = true;
  }

 private:
  std::mutex mu_;
  std::string last_;
  bool muted_ = false;
};

[[noreturn]] void leave(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Threads still poll the node: no static destructor may run under them.
  ::_exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--background") != 0) {
      std::fprintf(stderr, "usage: quorveler-desktop [--background]\n");
      return 2;
    }
  }
  // Blocked here, so that every thread started later inherits the mask and
  // only sigwait below takes them; the node gets default handling.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  SystemPlatform platform;
  auto core = setup_core(platform);
  if (!core.ok()) {
    if (core.error().exit_quietly) {
      std::fprintf(stderr, "%s\n", core.error().message.c_str());
      leave(0);
    }
    std::fprintf(stderr, "Quorveler Desktop cannot start: %s\n", core.error().message.c_str());
    leave(1);
  }
  const auto& paths = (*core)->paths();
  std::printf("Quorveler Desktop %.*s, without a window: data in %s, node output in %s\n",
              static_cast<int>(kAppVersion.size()), kAppVersion.data(), paths.data_dir.c_str(),
              paths.node_log.c_str());
  if (const auto error = (*core)->status().setup_error) {
    std::fprintf(stderr, "The node was not started: %s\n", error->c_str());
  } else {
    std::printf("Node API at %s; Ctrl-C stops the app and its node\n", (*core)->api_base().c_str());
  }
  std::fflush(stdout);

  PrintedStatus printed;
  try {
    static StatusThread status(*core, platform, &printed);
    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0) {
    }
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Quorveler Desktop cannot start its status thread: %s\n", e.what());
    (*core)->supervisor().shutdown();
    leave(1);
  }
  printed.mute();
  std::printf("Stopping the node...\n");
  std::fflush(stdout);
  (*core)->supervisor().shutdown();
  std::printf("Stopped.\n");
  leave(0);
}
