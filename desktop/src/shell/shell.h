// Shell: the desktop app's window shell, the one interface through which the
// app reaches the platform's window system.
//
// What it offers: a main loop that runs the app's set-up step once it is
// ready, work posted to that loop from any thread, cancellable exit
// requests, one web-view window per label showing the app's pages from its
// own URI scheme (kAppScheme, a secure context), the page-to-app bridge, a
// menu-bar icon with its menu, a two-button message dialog, opening a link
// or folder with the system's opener, hand-over between two starts of the
// app on one data directory, and the start-at-login entry.
//
// Implementations: the GTK 3 + WebKitGTK + Ayatana AppIndicator shell
// (shell/gtk/gtk_shell.h) and the fake of the tests
// (desktop/tests/shell/fake_shell.h). Both share the loop, exit and dialog
// logic written here, so the app's tests see the same order of events as
// the real window does.
//
// Threads: the main thread is the one that constructed the shell, and once
// run() starts the one running it (the GTK shell needs both to be one).
// post(), poster(), ask() and on_main_thread() may be called from any
// thread; hand_over() before run(); everything else only on the main thread
// (a call from another thread is an InternalFault). Handlers the app gives
// are called on the main thread. Window* and Tray* pointers stay valid
// until the window is destroyed (a close that was let happen, or the exit);
// look them up again with window() and tray() rather than keeping them.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/src/shell/autostart.h"
#include "util/bytes.h"
#include "util/result.h"

namespace qvl::shell {

class MainQueue;

// The app's own URI scheme. Pages are served from kAppOrigin only; a request
// for another host of the scheme is answered "not found", so every page of
// the app shares one origin and one local storage.
inline constexpr std::string_view kAppScheme = "quorveler";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppOrigin = "quorveler://localhost";

// "quorveler://localhost" followed by `path`, which begins with "/".
std::string app_url(std::string_view path);

// The function that pages call in their own script world:
// `window.__quorvelerInvoke(command, args)` answers a promise that resolves
// with the app's JSON answer or rejects with exactly the app's failure text.
inline constexpr std::string_view kBridgeFunction = "__quorvelerInvoke";

struct Size {
  int width = 0;
  int height = 0;
};

// A request on the app's scheme: the whole URI, its path ("/wallet.html";
// "/" when empty; not percent-decoded), its HTTP method and the request's
// headers as the web view sent them (Accept, Sec-Fetch-Mode...).
struct SchemeRequest {
  std::string uri;
  std::string path;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (compared without case), "" when none.
  std::string_view header(std::string_view name) const;
};

// The answer to it. `headers` are sent as given (the content policy among
// them); `body` holds the bytes.
struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

// A page's call through the bridge. `top_frame` and `origin` are taken by the
// shell from the frame that made the call, not from anything the page
// writes: a command check may trust them.
struct BridgeCall {
  std::string window;   // the label of the window
  std::string command;  // as the page gave it
  std::string args;     // the arguments as JSON text ("{}" when none)
  bool top_frame = false;
  std::string origin;  // the calling frame's origin, as "quorveler://localhost"
};

// What the page receives: a JSON value (ok) or a failure text.
struct BridgeAnswer {
  bool ok = false;
  std::string text;  // JSON text when ok, else the failure message

  bool operator==(const BridgeAnswer&) const = default;
};

// The one answer to a BridgeCall. Move-only; answer it once, on any thread,
// now or later (a command that waits for a dialog answers after it). A reply
// destroyed unanswered rejects the call with kUnanswered, so that a page's
// promise never waits for ever. Answering a page that has gone is harmless.
class BridgeReply {
 public:
  using Sink = std::function<void(BridgeAnswer)>;
  static constexpr std::string_view kUnanswered = "the app did not answer";
  // The answer to every call when the app installed no bridge handler.
  static constexpr std::string_view kNoHandler = "the app takes no calls from its pages";

  BridgeReply() = default;
  explicit BridgeReply(Sink sink) : sink_(std::move(sink)) {}
  BridgeReply(BridgeReply&& o) noexcept : sink_(std::exchange(o.sink_, nullptr)) {}
  BridgeReply& operator=(BridgeReply&& o) noexcept;
  BridgeReply(const BridgeReply&) = delete;
  BridgeReply& operator=(const BridgeReply&) = delete;
  ~BridgeReply();

  // `json` is the answer's JSON text ("null" for none).
  void resolve(std::string json);
  void reject(std::string message);
  bool answered() const { return !sink_; }

 private:
  void send(BridgeAnswer answer);
  Sink sink_;
};

using BridgeHandler = std::function<void(BridgeCall, BridgeReply)>;

// A navigation the web view is about to make, in the top frame or a
// sub-frame (the web view does not tell which), or a request for a new
// window (a link with a target, window.open). A new-window request that is
// loaded comes back once more, as this window's navigation to the URL.
enum class NavigationKind { navigate, new_window };
struct NavigationRequest {
  std::string url;
  NavigationKind kind = NavigationKind::navigate;
};
// load: go ahead (a new-window request loads in this window); refuse: stay.
// Opening the link elsewhere is the handler's own business (Shell::open).
enum class NavigationDecision { load, refuse };
using NavigationHandler = std::function<NavigationDecision(const NavigationRequest&)>;

// The answer to a close request of the window (its close button, the
// window manager): close destroys it, keep leaves it as it is.
enum class CloseDecision { close, keep };
using CloseHandler = std::function<CloseDecision()>;

struct WindowSpec {
  std::string label;  // "main"
  std::string url;    // the first page
  std::string title;
  Size size{1120, 840};  // inner size, logical pixels
  Size min_size{420, 560};
  bool visible = true;  // false: created hidden
  // Run in the top frame of every page before the page's own scripts, in
  // the page's script world; never in sub-frames.
  std::string init_script;
  // The web view's persistent data (local storage, caches), private to the
  // app; created if missing. Local storage written by a page survives the
  // app's exit and is there for the next start on the same folder.
  std::filesystem::path data_dir;
  // The window's icon: the icon theme's `icon_name` ("quorveler-desktop",
  // as the installed app names it) when the theme has it, else `icon_png`
  // (empty: none).
  std::string icon_name;
  Bytes icon_png;
  NavigationHandler on_navigation;  // empty: every navigation loads
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual void show() = 0;
  virtual void unminimize() = 0;
  virtual void focus() = 0;
  virtual void hide() = 0;
  virtual bool visible() const = 0;

  virtual void load(const std::string& url) = 0;
  // The top frame's current URL ("" before the first load commits).
  virtual std::string url() const = 0;

  // Runs `body` in the top frame as the body of an async function, outside
  // the page's content policy, and gives its (awaited) return value as JSON
  // text ("null" for none) or the exception's text. `done` may be empty.
  using EvalDone = std::function<void(Result<std::string>)>;
  virtual void evaluate(const std::string& body, EvalDone done = {}) = 0;

  // The visible part of the page as a PNG image.
  virtual void snapshot_png(std::function<void(Result<Bytes>)> done) = 0;

  // Called on a close request; without a handler the window closes.
  virtual void set_close_handler(CloseHandler handler) = 0;
};

enum class MenuItemKind { plain, check, separator };

struct MenuItem {
  std::string id;  // what menu events carry; unique within the menu
  MenuItemKind kind = MenuItemKind::plain;
  std::string label;
  bool enabled = true;
  bool checked = false;  // check items

  bool operator==(const MenuItem&) const = default;
};

// The menu-bar icon. The platform's indicator shows no hover text: `title`
// is what panels and screen readers name it by, and a status line that must
// be seen belongs in a menu item.
struct TraySpec {
  std::string id;  // "main"
  std::string title;
  // The image: the icon theme's `icon_name` when the theme has it, else
  // `icon_png` written to `icon_file`, which the indicator reads (both
  // empty: a stock icon).
  std::string icon_name;
  Bytes icon_png;
  std::filesystem::path icon_file;
  std::vector<MenuItem> menu;
  // An item chosen by the user. A check item's mark is not changed by the
  // click: the handler sets it (set_checked) from the state it keeps.
  std::function<void(const std::string& item_id)> on_menu;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual void set_title(const std::string& title) = 0;
  // False when the menu has no item `id`. Setting a mark raises no menu event.
  virtual bool set_label(const std::string& id, const std::string& label) = 0;
  virtual bool set_checked(const std::string& id, bool checked) = 0;
  virtual bool set_enabled(const std::string& id, bool enabled) = 0;
};

// A message dialog with two buttons; `confirm` is the default one.
struct DialogSpec {
  std::string title;
  std::string message;
  std::string confirm;
  std::string cancel;
};
// The label of the button the user chose; none when the dialog was closed
// otherwise (its close button, Escape, the app ending).
struct DialogAnswer {
  std::optional<std::string> button;
};

// Application events, all on the main thread.
struct RunEvents {
  // An exit was asked for: with a code by request_exit (the "quit" item, a
  // termination signal), without one when the last window has closed.
  // Answer true to let the app exit, false to cancel.
  std::function<bool(std::optional<int> code)> exit_requested;
  // The app is ending; the loop waits for this to return (stop children
  // here). Runs once.
  std::function<void()> exiting;
  // The platform asks the running app to show itself again. The Linux
  // shells have no such event (a second start is handed over instead); the
  // fake raises it on request.
  std::function<void()> reopen;
};

// A second start of the app on the same data directory, handed over to the
// running one: its arguments (without the program) and working directory.
struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;

  bool operator==(const SecondStart&) const = default;
};

// The file of the single-instance hand-over, beside the instance lock.
std::filesystem::path instance_socket_path(const std::filesystem::path& data_dir);

class Shell {
 public:
  // `wake` tells the implementation's loop, from any thread, that posted
  // work waits. It may be called until the shell is gone, also while the
  // implementation is being destroyed, so it must not touch the shell.
  explicit Shell(std::function<void()> wake);
  virtual ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // --- Installed at start-up, before run() ---
  void set_run_events(RunEvents events);
  // Answers every request on kAppScheme of every window; without it every
  // request is answered not_found().
  void set_scheme_handler(SchemeHandler handler);
  static SchemeResponse not_found();
  // Receives every bridge call of every window; without it each is refused.
  void set_bridge_handler(BridgeHandler handler);

  // --- Single instance, per data directory ---
  // Before run(): offers this start to an app already serving `socket`.
  // True when one took it (this process should then end without touching
  // the data directory); false when none is running or it did not answer.
  virtual bool hand_over(const std::filesystem::path& socket, const SecondStart& start) = 0;
  // Once this process holds the instance lock: takes the hand-over of later
  // starts at `socket` (a stale file there is replaced), each passed to
  // `handler` on the main thread. The file is removed when the shell goes.
  virtual Status serve_second_starts(const std::filesystem::path& socket,
                                     std::function<void(SecondStart)> handler) = 0;

  // --- Start at login ---
  virtual void configure_autostart(AutostartEntry entry) = 0;
  // Whether the entry is on, as the system's files say now.
  virtual Result<bool> autostart_enabled() = 0;
  virtual Status set_autostart(bool on) = 0;

  // --- The loop ---
  // Connects to the window system (the display) on this thread, which then
  // is the main thread; the failure names the cause. Once: later calls
  // succeed at once. run() does it when it has not been done.
  Status start();
  // Runs the main loop on this thread: `setup` runs first, once, on the
  // loop; then posted work and events until the exit. Returns the exit
  // code: request_exit's, 0 after the last window closed, 1 when the
  // platform cannot start or `setup` failed ("error: <text>" on standard
  // error, after `exiting` ran).
  int run(std::function<Status()> setup);
  // Any thread: runs `task` on the main loop, in the order posted. Work
  // posted before run() waits for it; work posted after the exit is dropped.
  void post(std::function<void()> task);
  // A function that posts like post() and says whether the task was taken;
  // it may be kept and called from any thread, also after the shell has
  // gone (the task is then dropped and destroyed on the calling thread).
  using Poster = std::function<bool(std::function<void()>)>;
  Poster poster() const;
  bool on_main_thread() const;
  // Asks for the exit; see RunEvents::exit_requested.
  void request_exit(std::optional<int> code);

  // --- Windows, menu-bar icon, dialogs, opening ---
  // One window per label.
  virtual Result<Window*> create_window(WindowSpec shape) = 0;
  virtual Window* window(std::string_view label) = 0;
  virtual Result<Tray*> create_tray(TraySpec shape) = 0;
  virtual Tray* tray(std::string_view id) = 0;
  // Whether the desktop shows the menu-bar icon: none while it does (on
  // Linux: a status-notifier host owns org.kde.StatusNotifierWatcher on the
  // session bus), else why not, as a phrase ("no session bus"). It can
  // change while the app runs, as a host starts or stops.
  virtual std::optional<std::string> tray_unavailable() = 0;
  // Shows the dialog and returns at once; `done` runs on the main thread
  // with the answer (exactly once, also when the app ends first).
  virtual void show_dialog(DialogSpec shape, std::function<void(DialogAnswer)> done) = 0;
  // Any thread but the main one: shows the dialog on the main thread and
  // waits for the answer. On the main thread it fails at once (it would
  // wait for itself).
  Result<DialogAnswer> ask(DialogSpec shape);
  // Opens a URL or a path with the system's opener, without waiting for it.
  virtual Status open(std::string_view text) = 0;

 protected:
  // What an implementation provides to the loop.
  virtual Status start_platform() = 0;  // on the main thread, in run()
  virtual void run_loop() = 0;          // until quit_loop()
  virtual void quit_loop() = 0;
  virtual void prepare_exit() {}   // the exit begins, before `exiting`
  virtual void tear_down() = 0;    // after `exiting`: windows, icon, dialogs
  virtual void stop_platform() {}  // after the loop, on the main thread

  // Runs the work posted so far; the implementation calls it on the main
  // thread once woken.
  void run_posted();
  bool has_posted() const;
  // The implementation reports that a window was destroyed and none is left.
  void last_window_closed();
  // A misuse from another thread is an InternalFault.
  void require_main_thread(const char* what) const;

  const SchemeHandler& scheme_handler() const { return scheme_handler_; }
  const BridgeHandler& bridge_handler() const { return bridge_handler_; }
  const RunEvents& run_events() const { return events_; }
  bool exiting() const { return exiting_; }

 private:
  void finish_exit(int code);

  std::atomic<std::thread::id> main_thread_;
  std::shared_ptr<MainQueue> queue_;
  RunEvents events_;
  SchemeHandler scheme_handler_;
  BridgeHandler bridge_handler_;
  bool started_ = false;
  bool exiting_ = false;
  int exit_code_ = 0;
};

}  // namespace qvl::shell
