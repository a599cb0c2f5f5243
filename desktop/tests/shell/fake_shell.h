// FakeShell: the window shell of the app's tests. It records what the app
// asks of it (windows and what was done to them, the menu-bar icon and its
// menu, dialogs, texts opened, start at login, single instance, exit
// requests) and lets a test play what a user and the platform would do:
// page calls through the bridge, navigations, a close of the window, an
// exit request, the re-open event, a second start, a menu click, a dialog's
// answer. Its loop, exit and dialog-waiting logic is the real shell's
// (Shell), so the order of events is the one the app meets in its window.
//
// Two ways to use it:
//   - without run(): the test's thread is the main thread; the app's code
//     and the play_ calls run in place, one after another;
//   - with run() on a thread of its own (the app's main): call
//     wait_until_running() first; each play_ call and record() then runs on
//     the loop and waits for it (at most ten seconds, else the test fails
//     with an InternalFault). After run() has returned they run in place.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/shell/shell.h"

namespace qvl::shell::testing {

class FakeShell final : public Shell {
 public:
  struct WindowState {
    WindowSpec shape;
    bool visible = false;
    std::string url;
    // What the app did to the window, in order: "show", "unminimize",
    // "focus", "hide", "load <url>", "eval <body>".
    std::vector<std::string> ops;
  };
  struct TrayState {
    std::string id;
    std::string title;
    std::vector<MenuItem> menu;  // as it stands now
  };
  // A copy of everything recorded.
  struct Record {
    std::map<std::string, WindowState> windows;  // those that exist
    std::vector<std::string> closed_windows;     // labels, in order
    std::optional<TrayState> tray;
    std::vector<DialogSpec> dialogs;  // shown, in order
    size_t dialogs_open = 0;
    std::vector<std::string> opened;
    std::optional<AutostartEntry> autostart_entry;
    bool autostart_on = false;
    std::vector<SecondStart> handed_over;          // by hand_over()
    std::optional<std::filesystem::path> serving;  // serve_second_starts()
  };

  FakeShell();
  ~FakeShell() override;

  // --- What the fake answers (set before the app asks) ---
  bool instance_running = false;              // hand_over() takes the start
  std::optional<std::string> start_failure;   // start() fails so (no display)
  std::optional<std::string> window_failure;  // create_window() fails so
  std::optional<std::string> tray_failure;
  std::optional<std::string> autostart_failure;  // autostart reads and writes
  std::optional<std::string> open_failure;
  // tray_unavailable()'s answer (none: a host shows the icon); any thread,
  // also while the app runs, as a host that starts or stops.
  void set_tray_unavailable(std::optional<std::string> why);
  // evaluate()'s answer for a body; by default "null".
  std::function<Result<std::string>(const std::string& body)> eval_answer;

  // --- Playing ---
  void wait_until_running();
  Record record();
  // The app's answer, waited for also when it comes from another thread.
  BridgeAnswer play_bridge_call(BridgeCall call);
  // The window's navigation handler's verdict; a load becomes its url.
  NavigationDecision play_navigation(const std::string& label, NavigationRequest request);
  // True when the window closed (the handler let it).
  bool play_close_request(const std::string& label);
  void play_exit_request(std::optional<int> code);
  void play_reopen();
  void play_second_start(SecondStart start);
  // False when the menu has no such item or it is disabled.
  bool play_menu(const std::string& item_id);
  // Answers the oldest open dialog; false when none is open.
  bool answer_dialog(std::optional<std::string> button);
  // A request on the app's scheme, as a window would make it.
  SchemeResponse play_scheme_request(const std::string& path,
                                     std::vector<std::pair<std::string, std::string>> headers = {});

  // --- Shell ---
  bool hand_over(const std::filesystem::path& socket, const SecondStart& start) override;
  Status serve_second_starts(const std::filesystem::path& socket,
                             std::function<void(SecondStart)> handler) override;
  void configure_autostart(AutostartEntry entry) override;
  Result<bool> autostart_enabled() override;
  Status set_autostart(bool on) override;
  Result<Window*> create_window(WindowSpec shape) override;
  Window* window(std::string_view label) override;
  Result<Tray*> create_tray(TraySpec shape) override;
  Tray* tray(std::string_view id) override;
  std::optional<std::string> tray_unavailable() override;
  void show_dialog(DialogSpec shape, std::function<void(DialogAnswer)> done) override;
  Status open(std::string_view text) override;

 protected:
  Status start_platform() override;
  void run_loop() override;
  void quit_loop() override;
  void tear_down() override;
  void stop_platform() override;

 private:
  class FakeWindow;
  class FakeTray;
  struct Wake;
  enum class LoopState { idle, running, done };

  explicit FakeShell(std::shared_ptr<Wake> wake);
  // Runs `step` on the loop and waits for it (see the header comment).
  void on_loop(const std::function<void()>& step);

  std::shared_ptr<Wake> wake_;
  bool quit_ = false;
  std::map<std::string, std::unique_ptr<FakeWindow>> windows_;
  std::unique_ptr<FakeTray> tray_;
  struct OpenDialog {
    DialogSpec shape;
    std::function<void(DialogAnswer)> done;
  };
  std::deque<OpenDialog> open_dialogs_;
  std::function<void(SecondStart)> second_start_handler_;
  Record record_;
  std::mutex tray_host_mu_;
  std::optional<std::string> tray_unavailable_;
};

}  // namespace qvl::shell::testing
