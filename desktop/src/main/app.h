// App: `quorveler-desktop` as a windowed program, on any window shell (the
// GTK one in the program, the fake in the tests).
//
// run(), in this order:
//   1. a second start hands over: when an app already serves this data
//      directory's instance socket, this start is passed to it (which
//      brings its window forward) and run() returns 0 without touching the
//      data directory;
//   2. start at login is set up (the program's path, "--background");
//   3. the page-command handler is installed (command check, then the
//      dispatcher);
//   4. the app context is built on a thread with an 8 MiB stack (status
//      101 when it cannot be);
//   5. the window system is started: when it cannot be (no display), its
//      cause is written to standard error, then "error while building
//      Quorveler Desktop: the window system cannot start", status 101;
//   6. the scheme handler (the asset table) and the app events are
//      installed, and the shell's loop runs setup_app:
//        the set-up steps of setup_core (setup.h), serving second starts
//        once the instance lock is held; the status thread; the menu-bar
//        icon and its menu; the main window on wallet.html, hidden when
//        started with "--background".
//
// Failure classes of the set-up step: fatal (the shell prints "error:
// {text}" and run() returns 1), exit ("Quorveler Desktop is already running
// with this data directory" on standard error, run() returns 0), recorded
// (`setup_error`: no node, everything else as usual), warning ("warning:
// {text}"), ignored.
//
// App events: closing the window hides it while `keep_running_bg` is on
// and the desktop shows the menu-bar icon (the app and the node run on,
// the icon's menu brings the window back), else lets it close, which ends
// the app; an exit asked for with a code ("Quit") always ends it, one
// without (the last window closed) only when the window would not have
// been hidden; the exit stops the node (SIGTERM, SIGKILL after 10 s)
// before the loop ends. Without a menu-bar icon a hidden app could not be
// reached, so the setting is not applied (desktop_status says why).
//
// Threads: run() on the main thread; show_main_window from any. The App
// must outlive run(); destroying it stops the status thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/main/app_context.h"
#include "desktop/src/main/commands.h"
#include "desktop/src/main/core.h"
#include "desktop/src/main/platform.h"
#include "desktop/src/main/status_thread.h"
#include "desktop/src/shell/shell.h"

namespace qvl::desktop {

inline constexpr std::string_view kHandedOver =
    "Quorveler Desktop is already running with this data directory: its window is brought forward";

// True when one of the arguments is exactly "--background".
bool background_flag(const std::vector<std::string>& args);

// The icon theme's name of the app's icon (the window, the menu-bar icon,
// the .desktop and autostart entries).
inline constexpr std::string_view kIconName = "quorveler-desktop";
inline constexpr std::string_view kBuildFailed = "error while building Quorveler Desktop";

// The main window's first page.
inline constexpr std::string_view kFirstPage = "/wallet.html";

// The menu of the menu-bar icon, top to bottom.
std::vector<shell::MenuItem> menu_items(const Settings& settings, bool autostart);

struct AppOptions {
  std::vector<std::string> args;  // without the program
  std::string cwd;
  CommandBackends backends;  // empty members: unavailable_backends()
};

class App {
 public:
  App(shell::Shell& shell, Platform& platform, AppOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The process's exit status.
  int run();

  // Brings the main window forward (show, unminimise, focus) and, with a
  // page, asks the overlay to open it ("wallet", "earn"). Any thread.
  void show_main_window(std::optional<std::string> page);

  // Set by the set-up step; null before it and when it failed.
  std::shared_ptr<Core> core() const;

 private:
  class StatusLine;

  Status setup_app();
  Status create_tray();
  Status create_main_window();
  void on_page_call(shell::BridgeCall call, shell::BridgeReply reply);
  void on_menu(const std::string& id);
  void refresh_menu();
  shell::CloseDecision on_close_requested();
  // Whether closing the window only hides it.
  bool runs_on_in_background();
  bool on_exit_requested(std::optional<int> code);
  void on_exiting();
  CommandEnv env();

  shell::Shell& shell_;
  Platform& platform_;
  AppOptions options_;
  const bool background_;
  std::optional<AppContext> context_;
  mutable std::mutex core_mu_;
  std::shared_ptr<Core> core_;
  std::unique_ptr<StatusLine> status_line_;
  std::unique_ptr<StatusThread> status_thread_;
};

}  // namespace qvl::desktop
