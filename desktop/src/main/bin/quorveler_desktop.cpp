// quorveler-desktop: the desktop app. Its window shows the embedded wallet,
// its menu-bar icon the node's status, and the node it runs and watches
// stops when the app quits (app.h).
//
// "--background" (as start at login gives it) starts without the window;
// every other argument is ignored. SIGINT, SIGTERM and SIGHUP quit like the
// menu's "Quit" item.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/src/backends/page_backends.h"
#include "desktop/src/main/app.h"
#include "desktop/src/shell/gtk/gtk_shell.h"

int main(int argc, char** argv) {
  using namespace qvl::desktop;
  signal(SIGPIPE, SIG_IGN);
  AppOptions options;
  options.args.assign(argv + 1, argv + argc);
  std::error_code ec;
  options.cwd = std::filesystem::current_path(ec).string();
  options.backends = page_backends(builtin_update_source());

  SystemPlatform platform;
  qvl::shell::gtk::GtkShell shell;
  App app(shell, platform, std::move(options));
  const int status = app.run();
  std::fflush(stdout);
  std::fflush(stderr);
  // The status thread may be in a poll of the node: no static destructor
  // may run under it.
  ::_exit(status);
}
