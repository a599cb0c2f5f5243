/*
 * Joins the shell's callbacks to one Core: page calls, menu choices, window closing and exit
 * requests arrive at App, which reads or changes Core and brings the tray and the window in line.
 * core_ stays null until setup_app fills it inside the shell's loop, so the menu, close and exit
 * handlers take a copy through core() and check it. create_tray and create_main_window use core_
 * unchecked, which holds because setup_app calls them after setting it. Status text takes its own
 * path, from the status thread through StatusLine and the shell's poster to the main thread.
 */
#include "desktop/src/main/app.h"

#include <pthread.h>

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "assets/assets.h"
#include "assets/handler.h"
#include "desktop/src/main/navigation.h"
#include "desktop/src/main/overlay.h"
#include "desktop/src/main/setup.h"
#include "json/json.h"

namespace qvl::desktop {
namespace {

using shell::MenuItem;
using shell::MenuItemKind;

constexpr size_t kContextStack = 8 * 1024 * 1024;
// The image of the window and of the menu-bar icon.
constexpr std::string_view kIconKey = "/icons/icon-192.png";

void print_error(std::string_view text) {
  // The precision bounds the read, because a string_view need not end in a zero byte.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

Bytes icon_png() {
  const auto icon = assets::lookup(kIconKey);
  // With no such asset the image is empty; the window and the tray still get kIconName.
  if (!icon) return {};
  return Bytes(icon->bytes.begin(), icon->bytes.end());
}

// The app context, built on a thread with an 8 MiB stack.
struct ContextBuild {
  // Starts as a failure, so a build that never wrote its result cannot read as success.
  Result<AppContext> context = fail("not built");
};

void* build_context(void* out) {
  // `out` is a ContextBuild on run()'s stack; it stays valid because run() joins this thread
  // before it reads the result or returns.
  static_cast<ContextBuild*>(out)->context = build_app_context();
  return nullptr;
}

// A request on the app's scheme, answered from the asset table.
shell::SchemeResponse serve_asset(const shell::SchemeRequest& request) {
  const auto path = assets::request_path(request.path);
  if (!path) return shell::Shell::not_found();
  const assets::Answer a = assets::answer(
      *path, assets::is_navigation(request.header("Sec-Fetch-Mode"), request.header("Sec-Fetch-Dest"),
                                   request.header("Accept")));
  shell::SchemeResponse r;
  r.status = static_cast<int>(a.status);
  for (const auto& [name, value] : a.headers) {
    // The response has a field of its own for the content type, so this header is taken out of the
    // list; the comparison is case-sensitive.
    if (name == "Content-Type") {
      r.content_type = value;
    } else {
      r.headers.emplace_back(name, value);
    }
  }
  r.body = std::string(a.body);
  return r;
}

}  // namespace

// The status line, from the status thread to the menu: the first item's
// label and the icon's title, changed on the main thread when it changed.
class App::StatusLine final : public StatusSink {
 public:
  explicit StatusLine(shell::Shell& shell) : shell_(shell), post_(shell.poster()) {}
  void show_status_line(const std::string& line) override {
    {
      // The lock covers only the comparison and the store, and is released before posting. last_
      // starts empty, so an empty first line counts as unchanged.
      std::lock_guard lock(mu_);
      if (line == last_) return;
      last_ = line;
    }
    // `line` is captured by copy, since the caller's reference may be gone when the task runs. The
    // tray is looked up inside the task, on the main thread.
    post_([this, line] {
      if (shell::Tray* tray = shell_.tray("main")) {
        (void)tray->set_label("status", line);
        tray->set_title("Quorveler\n" + line);
      }
    });
  }

 private:
  shell::Shell& shell_;
  shell::Shell::Poster post_;
  std::mutex mu_;
  std::string last_;
};

bool background_flag(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--background") return true;
  }
  return false;
}

std::vector<MenuItem> menu_items(const Settings& settings, bool autostart) {
  // The ids tie the menu to the code: on_menu compares them, refresh_menu sets the ticks by them
  // and StatusLine relabels "status".
  return {
      {"status", MenuItemKind::plain, "Node: starting\u2026", false, false},
      {"", MenuItemKind::separator, "", true, false},
      {"open", MenuItemKind::plain, "Open Quorveler", true, false},
      {"earn", MenuItemKind::plain, "Earn\u2026", true, false},
      {"", MenuItemKind::separator, "", true, false},
      {"keep_bg", MenuItemKind::check, "Keep running in background", true, settings.keep_running_bg},
      {"autostart", MenuItemKind::check, "Start at login", true, autostart},
      {"no_sleep", MenuItemKind::check, "Prevent sleep while validating", true, settings.prevent_sleep},
      {"", MenuItemKind::separator, "", true, false},
      {"quit", MenuItemKind::plain, "Quit Quorveler (stops the node)", true, false},
  };
}

// background_ reads the member options_.args, not the moved-from parameter. This relies on
// options_ being declared before background_, as members are initialised in declaration order.
App::App(shell::Shell& shell, Platform& platform, AppOptions options)
    : shell_(shell),
      platform_(platform),
      options_(std::move(options)),
      background_(background_flag(options_.args)),
      status_line_(std::make_unique<StatusLine>(shell)) {}

// The status thread was given a raw pointer to status_line_, so it has to go while that object
// still exists.
App::~App() { status_thread_.reset(); }

std::shared_ptr<Core> App::core() const {
  // Returns a copy made under the lock, so the caller keeps Core alive without holding core_mu_.
  std::lock_guard lock(core_mu_);
  return core_;
}

// Built anew for each page call, so it carries the Core of that moment, which is null before the
// set-up step has stored one.
CommandEnv App::env() { return CommandEnv{core(), shell_, platform_, [this] { refresh_menu(); }}; }

int App::run() {
  // A failed directory choice only skips the hand-over; start-up goes on.
  if (auto dir = choose_data_dir(platform_); dir.ok()) {
    if (shell_.hand_over(shell::instance_socket_path(*dir), shell::SecondStart{options_.args, options_.cwd})) {
      print_error(kHandedOver);
      return 0;
    }
  }
  // When the program's path is unknown the entry is configured with an empty one.
  shell_.configure_autostart(shell::AutostartEntry{"quorveler-desktop", "Quorveler",
                                                   platform_.executable_path().value_or(""),
                                                   {"--background"}, std::string(kIconName)});
  // on_page_call dereferences context_, which is still empty here. It is filled below, before the
  // loop runs setup_app and the window with its page is created.
  shell_.set_bridge_handler([this](shell::BridgeCall call, shell::BridgeReply reply) {
    on_page_call(std::move(call), std::move(reply));
  });

  ContextBuild built;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  // pthread_create returns its error number and does not set errno, so `started` itself is turned
  // into the message.
  const int started = pthread_create(&thread, &attr, &build_context, &built);
  pthread_attr_destroy(&attr);
  if (started != 0) {
    print_error(fmt::format("unable to create thread with 8MiB stack: {}", std::system_category().message(started)));
    return 101;
  }
  // The join must come before built.context is read: it ends the other thread's use of `built` and
  // makes its write visible here.
  pthread_join(thread, nullptr);
  if (!built.context.ok()) {
    print_error(fmt::format("the built-in app context cannot be created: {}", built.context.error().message()));
    return 101;
  }
  context_ = std::move(*built.context);

  if (Status started = shell_.start(); !started.ok()) {
    print_error(started.error().message());
    print_error(fmt::format("{}: the window system cannot start", kBuildFailed));
    return 101;
  }

  shell_.set_scheme_handler(&serve_asset);
  shell::RunEvents events;
  events.exit_requested = [this](std::optional<int> code) { return on_exit_requested(code); };
  events.exiting = [this] { on_exiting(); };
  events.reopen = [this] { show_main_window(std::nullopt); };
  shell_.set_run_events(std::move(events));
  return shell_.run([this] { return setup_app(); });
}

Status App::setup_app() {
  const auto on_locked = [this](const DataPaths& paths) {
    Status served = shell_.serve_second_starts(shell::instance_socket_path(paths.data_dir),
                                               [this](const shell::SecondStart&) { show_main_window(std::nullopt); });
    if (!served.ok()) platform_.warn(fmt::format("a second start cannot be handed over: {}", served.error().message()));
  };
  auto core = setup_core(platform_, on_locked);
  if (!core.ok()) {
    // Only a loud failure goes back to the shell as an error. A quiet one prints its message, asks
    // for exit code 0 and returns success, leaving core_ null.
    if (!core.error().exit_quietly) return fail("{}", core.error().message);
    print_error(core.error().message);
    shell_.request_exit(0);
    return {};
  }
  {
    std::lock_guard lock(core_mu_);
    core_ = *core;
  }

  // A std::thread that cannot start throws std::system_error; it is turned into a Status here so
  // that it does not escape into the shell's loop.
  try {
    status_thread_ = std::make_unique<StatusThread>(core_, platform_, status_line_.get());
  } catch (const std::system_error& e) {
    return fail("cannot start the status thread: {}", e.what());
  }
  QVL_TRY(create_tray());
  return create_main_window();
}

Status App::create_tray() {
  // A failed query is shown as an unticked "Start at login", here and in refresh_menu.
  const Result<bool> autostart = shell_.autostart_enabled();
  shell::TraySpec shape;
  shape.id = "main";
  shape.title = "Quorveler";
  shape.icon_name = std::string(kIconName);
  shape.icon_png = icon_png();
  shape.icon_file = core_->paths().data_dir + "/icon.png";
  shape.menu = menu_items(core_->settings(), autostart.ok() && *autostart);
  shape.on_menu = [this](const std::string& id) { on_menu(id); };
  auto tray = shell_.create_tray(std::move(shape));
  if (!tray.ok()) return tray.error();
  return {};
}

Status App::create_main_window() {
  shell::WindowSpec shape;
  shape.label = std::string(kMainWindow);
  shape.url = shell::app_url(kFirstPage);
  shape.title = "Quorveler";
  shape.size = {1120, 840};
  shape.min_size = {420, 560};
  shape.visible = !background_;
  shape.init_script = injected_text(core_->api_base(), overlay_script());
  shape.data_dir = core_->paths().data_dir + "/webview";
  shape.icon_name = std::string(kIconName);
  shape.icon_png = icon_png();
  shape.on_navigation = [this](const shell::NavigationRequest& r) {
    // A link meant for the browser is opened there and still refused here, so the window stays on
    // its page. A refuse verdict leaves the switch and reaches the last return.
    switch (allow_navigation(r.url)) {
      case NavigationVerdict::allow:
        return shell::NavigationDecision::load;
      case NavigationVerdict::open_in_browser:
        (void)shell_.open(r.url);
        return shell::NavigationDecision::refuse;
      case NavigationVerdict::refuse:
        break;
    }
    return shell::NavigationDecision::refuse;
  };
  auto window = shell_.create_window(std::move(shape));
  if (!window.ok()) return window.error();
  (*window)->set_close_handler([this] { return on_close_requested(); });
  return {};
}

void App::show_main_window(std::optional<std::string> page) {
  // Off the main thread the call posts itself and returns at once, so the window may come forward
  // later.
  if (!shell_.on_main_thread()) {
    shell_.post([this, page = std::move(page)] { show_main_window(page); });
    return;
  }
  shell::Window* w = shell_.window(kMainWindow);
  if (!w) return;
  w->show();
  w->unminimize();
  w->focus();
  // json::write makes the page a quoted JavaScript string: earn becomes
  // window.__quorvelerShow("earn"). The && skips the call on a page that has not defined the
  // function.
  if (page) w->evaluate("window.__quorvelerShow && window.__quorvelerShow(" + json::write(json::Value(*page)) + ")");
}

void App::on_page_call(shell::BridgeCall call, shell::BridgeReply reply) {
  // `reply` goes one way only: rejected here, or moved into run_command.
  if (Status allowed = check_command(*context_, call); !allowed.ok()) {
    reply.reject(allowed.error().message());
    return;
  }
  run_command(env(), options_.backends, call, std::move(reply));
}

void App::on_menu(const std::string& id) {
  const std::shared_ptr<Core> core = this->core();
  if (id == "open") {
    show_main_window("wallet");
  } else if (id == "earn") {
    show_main_window("earn");
  } else if (id == "keep_bg" || id == "no_sleep") {
    if (!core) return;
    core->update_settings([&](Settings& s) {
      // The flag is a reference into the Settings being updated, so reading and flipping happen in
      // the same update. The change is then saved, and the menu redrawn from the stored value.
      bool& flag = id == "keep_bg" ? s.keep_running_bg : s.prevent_sleep;
      flag = !flag;
    });
    save_settings(*core);
    refresh_menu();
  } else if (id == "autostart") {
    // An unknown state counts as off, so the click then tries to turn autostart on.
    const Result<bool> on = shell_.autostart_enabled();
    (void)shell_.set_autostart(!(on.ok() && *on));
    // Reads the state back, so the tick shows what is in force even when set_autostart failed.
    refresh_menu();
  } else if (id == "quit") {
    // Giving a code makes on_exit_requested agree even while background running is on.
    shell_.request_exit(0);
  }
}

void App::refresh_menu() {
  const std::shared_ptr<Core> core = this->core();
  if (!core) return;
  const Settings s = core->settings();
  shell::Tray* tray = shell_.tray("main");
  if (!tray) return;
  const Result<bool> autostart = shell_.autostart_enabled();
  (void)tray->set_checked("keep_bg", s.keep_running_bg);
  (void)tray->set_checked("no_sleep", s.prevent_sleep);
  (void)tray->set_checked("autostart", autostart.ok() && *autostart);
}

bool App::runs_on_in_background() {
  const std::shared_ptr<Core> core = this->core();
  return core && core->settings().keep_running_bg && !shell_.tray_unavailable();
}

shell::CloseDecision App::on_close_requested() {
  if (!runs_on_in_background()) return shell::CloseDecision::close;
  if (shell::Window* w = shell_.window(kMainWindow)) w->hide();
  return shell::CloseDecision::keep;
}

bool App::on_exit_requested(std::optional<int> code) {
  // Tests whether a code is present, not its value, so code 0 counts.
  if (code) return true;
  return !runs_on_in_background();
}

void App::on_exiting() {
  // Without a Core, as after a failed set-up, there is no supervisor to shut down.
  if (const std::shared_ptr<Core> core = this->core()) core->supervisor().shutdown();
}

}  // namespace qvl::desktop
