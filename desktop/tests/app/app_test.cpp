// The app on the fake window shell: the start-up order and its failure
// classes, the single-instance hand-over, the menu and the app events, the
// page commands' answers, the command check and the navigation rule. The
// node is the fake node program of the core's tests; clocks run ten times
// faster than the real one.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/desktop_support.h"
#include "desktop/src/backends/page_backends.h"
#include "desktop/src/main/app.h"
#include "desktop/src/main/app_context.h"
#include "desktop/src/main/navigation.h"
#include "desktop/src/main/overlay.h"
#include "assets/assets.h"
#include "assets/policy.h"
#include "shell/fake_shell.h"

namespace qvl::desktop {
namespace {

using namespace std::chrono_literals;
using shell::BridgeAnswer;
using shell::BridgeCall;
using shell::testing::FakeShell;
using testing::FakeNode;
using testing::FastClock;
using testing::TestPlatform;
using testing::write_file;
using testkit::eventually;
using testkit::read_text;
using testkit::TempDir;

// SetUp writes this text as profile.json, and the fatal-failure cases point their own platforms at
// the same file, so a change here reaches both.
std::string profile_json() {
  return R"({"profile_version": 1, "name": "Net", "chain_id": "c", "genesis_hash": "h1",
    "seed_peers": ["a:1"], "genesis": {"chain_id": "c"}})";
}

// The app's main thread: the shell and the app are made on it (the shell's
// main thread is the one that makes it) and run there until the exit.
class AppThread {
 public:
  // Returns as soon as the app object exists, while run may still be starting or may already have
  // ended; a test that needs the set-up finished calls running next. prepare is called before the
  // App is made, so a failure it plants is in place from the first step of the start. An empty
  // prepare is skipped.
  AppThread(Platform& platform, std::vector<std::string> args, CommandBackends backends = {},
            std::function<void(FakeShell&)> prepare = {}) {
    std::promise<void> made;
    // args and backends are moved in because the thread outlives this constructor. made, prepare
    // and platform are captured by reference, which holds because the constructor waits for made:
    // nothing after set_value may use them.
    thread_ = std::thread([&, args = std::move(args), backends = std::move(backends)]() mutable {
      shell_ = std::make_unique<FakeShell>();
      if (prepare) prepare(*shell_);
      app_ = std::make_unique<App>(*shell_, platform, AppOptions{std::move(args), "/home/u", std::move(backends)});
      // The promise puts the assignment of shell_ and app_ before the constructor's return, so the
      // test's thread may use both without a lock. It has to be set before run, which blocks until
      // the exit and would hold the constructor up for as long.
      made.set_value();
      code_ = app_->run();
    });
    made.get_future().wait();
  }
  // Ends an app that the test left running, also when a failed ASSERT cut the test short, by an
  // exit request with code 0. After exit_code the thread is no longer joinable, so there is
  // neither a request nor a second join.
  ~AppThread() {
    if (thread_.joinable()) {
      if (!ended_) shell_->play_exit_request(0);
      thread_.join();
    }
    // The App was built on *shell_, so it is destroyed while the shell still exists, and after the
    // join, when its own thread can no longer be using it.
    app_.reset();
  }
  // Waits for the set-up step.
  void running() { shell_->wait_until_running(); }
  // Blocks until run returns, so the test must first have caused the exit: a quit, a closed window
  // or a start that fails. Call it once, since joining the same thread twice throws. The join also
  // makes the write to code_ visible here.
  int exit_code() {
    thread_.join();
    ended_ = true;
    return code_;
  }
  // Stays valid after exit_code, because the shell lives as long as this object; tests read the
  // record of an app that has already ended.
  FakeShell& shell() { return *shell_; }
  App& app() { return *app_; }
  // Calls as the app's own page does: from the window main, its top frame and the app's origin. It
  // waits for the answer, also for commands that reply from another thread. Refusals by window,
  // frame or origin are tested on check_command directly.
  BridgeAnswer call(const std::string& command, const std::string& args = "{}") {
    return shell_->play_bridge_call(BridgeCall{"main", command, args, true, std::string(shell::kAppOrigin)});
  }

 private:
  std::thread thread_;
  std::unique_ptr<FakeShell> shell_;
  std::unique_ptr<App> app_;
  // Keeps -1 until run has returned, and is read after the join.
  int code_ = -1;
  bool ended_ = false;
};

// Each test gets a new folder, fake node and platform, so the node's run count and the settings
// file start from nothing. The fixture starts no app: a test makes its AppThread itself, once it
// has changed the platform or the folder as it needs.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data folder is only named here, not created; the second-start test relies on its
    // absence.
    testing::point_app_at(platform_, data(""), node_.program(), dir_.path("machine"), dir_.path("profile.json"));
    // The login entry is expected to repeat this path exactly.
    platform_.set_executable("/opt/quorveler/bin/quorveler-desktop");
    write_file(dir_.path("profile.json"), profile_json());
  }
  // data("") ends in a slash, and the folder that open_data_dir opens is compared with that same
  // text.
  std::string data(const std::string& rel) const { return dir_.path("data/" + rel); }
  // The first line of the main window's init script.
  static std::string first_line(const FakeShell::Record& r) {
    const std::string& s = r.windows.at("main").shape.init_script;
    // Without a newline find gives npos, and substr then returns the whole script.
    return s.substr(0, s.find('\n'));
  }

  // Members are destroyed from the last to the first, so the folder goes after the node, the clock
  // and the platform.
  TempDir dir_;
  FakeNode node_;
  FastClock clock_{10};
  // Built on clock_, so it must stay declared below it.
  TestPlatform platform_{clock_};
};

// Flattens a menu to one text per item, so that a single comparison covers order, marks and
// disabled items. A check item that is off and disabled, labelled "Earn", would give "[ ] Earn
// (off)"; a separator gives "-" whatever its label.
std::vector<std::string> labels(const std::vector<shell::MenuItem>& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu) {
    std::string mark = item.kind == shell::MenuItemKind::check ? (item.checked ? "[x] " : "[ ] ") : "";
    out.push_back(item.kind == shell::MenuItemKind::separator ? "-" : mark + item.label + (item.enabled ? "" : " (off)"));
  }
  return out;
}

TEST_F(AppTest, StartsTheNodeThenTheStatusThreadTheMenuAndTheWindow) {
  AppThread app(platform_, {});
  app.running();
  // A copy of the shell's state at this moment. Later events do not show in it, so a test that
  // acts further has to take a new record.
  const FakeShell::Record r = app.shell().record();
  ASSERT_TRUE(app.app().core());
  EXPECT_EQ(app.app().core()->supervisor().run_state().phase, NodePhase::running);
  // Polled, because the phase alone does not prove that the node program ran; the fake node counts
  // its own starts.
  EXPECT_TRUE(eventually([&] { return node_.runs() == 1; }, 5s));

  ASSERT_TRUE(r.tray);
  EXPECT_EQ(r.tray->id, "main");
  // Other tests address this menu by position: 0 is the status line, 5 keep running, 6 start at
  // login and 7 prevent sleep. An item added or moved shifts those indices.
  EXPECT_EQ(labels(r.tray->menu),
            (std::vector<std::string>{"Node: starting\u2026 (off)", "-", "Open Quorveler", "Earn\u2026", "-",
                                      "[x] Keep running in background", "[ ] Start at login",
                                      "[ ] Prevent sleep while validating", "-",
                                      "Quit Quorveler (stops the node)"}));
  ASSERT_EQ(r.windows.count("main"), 1u);
  const shell::WindowSpec& w = r.windows.at("main").shape;
  EXPECT_EQ(w.url, "quorveler://localhost/wallet.html");
  EXPECT_EQ(w.title, "Quorveler");
  EXPECT_EQ(w.size.width, 1120);
  EXPECT_EQ(w.size.height, 840);
  EXPECT_EQ(w.min_size.width, 420);
  EXPECT_EQ(w.min_size.height, 560);
  EXPECT_TRUE(w.visible);
  EXPECT_EQ(w.data_dir, data("webview"));
  EXPECT_FALSE(w.icon_png.empty());
  EXPECT_EQ(w.icon_name, "quorveler-desktop") << "the icon theme's name, as the install step puts it there";
  EXPECT_EQ(first_line(r),
            fmt::format("window.__QUORVELER_DESKTOP__ = {{ api: \"http://127.0.0.1:{}\" }};",
                        app.app().core()->api_port()));
  // Second starts are taken from the moment the lock is held.
  EXPECT_EQ(r.serving, std::filesystem::path(data("instance.sock")));
  // Start at login: this program, started in the background.
  ASSERT_TRUE(r.autostart_entry);
  EXPECT_EQ(r.autostart_entry->program, "/opt/quorveler/bin/quorveler-desktop");
  // The same argument makes the main window start hidden, as the background test shows.
  EXPECT_EQ(r.autostart_entry->args, std::vector<std::string>{"--background"});
  EXPECT_EQ(r.autostart_entry->icon, "quorveler-desktop");
}

// Two starts on one platform: the first finds an instance running and leaves, the second is an
// ordinary start on the same data folder and works, so the hand-over left nothing behind that
// blocks it.
TEST_F(AppTest, ASecondStartHandsOverAndExitsWithoutTouchingTheDataDirectory) {
  ::testing::internal::CaptureStderr();
  // The flag is set in prepare because the hand-over happens during the start, before the test
  // could reach the shell.
  AppThread second(platform_, {"--background", "x"}, {}, [](FakeShell& s) { s.instance_running = true; });
  // The join comes before the captured text is read, since stderr is captured for the whole
  // process and the app's thread might still be printing.
  EXPECT_EQ(second.exit_code(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(kHandedOver) + "\n");
  const FakeShell::Record r = second.shell().record();
  // The arguments go over unchanged, with the working directory that AppThread gives in
  // AppOptions.
  EXPECT_EQ(r.handed_over, (std::vector<shell::SecondStart>{{{"--background", "x"}, "/home/u"}}));
  EXPECT_FALSE(std::filesystem::exists(data(""))) << "the data directory is not even created";
  EXPECT_TRUE(r.windows.empty());
  EXPECT_EQ(node_.runs(), 0);

  // The running app, given a second start, brings its window forward and
  // leaves its page as it is, whatever the start's arguments say.
  AppThread first(platform_, {});
  first.running();
  first.shell().play_close_request("main");  // hidden: keep_running_bg
  first.shell().play_second_start({{"--background"}, "/elsewhere"});
  const FakeShell::Record after = first.shell().record();
  EXPECT_TRUE(after.windows.at("main").visible);
  // The hide belongs to the close, the other three to the second start. There is no eval entry,
  // unlike after the menu's "open", so the page being shown stays.
  EXPECT_EQ(after.windows.at("main").ops, (std::vector<std::string>{"hide", "show", "unminimize", "focus"}));
  EXPECT_EQ(after.windows.at("main").url, "quorveler://localhost/wallet.html");
}

// Here the shell reports no running instance, yet the lock is taken: nobody can receive the start,
// so the app prints its message and ends with 0 instead of handing over.
TEST_F(AppTest, ALockedDataDirectoryPrintsTheMessageAndExitsWithZero) {
  // Made by the test, because the settings file and the lock have to be there before the app
  // starts.
  std::filesystem::create_directories(data(""));
  write_file(data("settings.json"), R"({"prevent_sleep": true})");
  // held stays in scope to the end of the test, so the lock is still taken while the app starts.
  auto held = take_instance_lock(data(""));
  ASSERT_TRUE(held.ok());
  ::testing::internal::CaptureStderr();
  AppThread app(platform_, {});
  EXPECT_EQ(app.exit_code(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(kAlreadyRunning) + "\n");
  const FakeShell::Record r = app.shell().record();
  EXPECT_TRUE(r.windows.empty());
  EXPECT_FALSE(r.tray);
  // Compared as text and not as parsed JSON, so even a rewrite with equal values would fail.
  EXPECT_EQ(read_text(data("settings.json")), R"({"prevent_sleep": true})");
  EXPECT_FALSE(std::filesystem::exists(data("node")));
  EXPECT_EQ(node_.runs(), 0);
}

TEST_F(AppTest, AProfileThatCannotBeReadOpensTheWindowOnPort9555WithTheFailureRecorded) {
  // Replaces the path that SetUp gave, and has to come before the AppThread, whose start reads it.
  platform_.set_env("QUORVELER_PROFILE", dir_.path("nowhere.json"));
  AppThread app(platform_, {});
  app.running();
  const FakeShell::Record r = app.shell().record();
  EXPECT_EQ(r.windows.at("main").shape.url, "quorveler://localhost/wallet.html");
  EXPECT_TRUE(r.windows.at("main").visible);
  EXPECT_EQ(first_line(r), "window.__QUORVELER_DESKTOP__ = { api: \"http://127.0.0.1:9555\" };");
  const BridgeAnswer status = app.call("desktop_status");
  ASSERT_TRUE(status.ok) << status.text;
  const json::Value v = json::parse(status.text).value();
  EXPECT_EQ(v.find("status")->find("setup_error")->as_string(),
            "network profile missing: " + dir_.path("nowhere.json"));
  // A profile failure is not fatal: the window and the commands work, but the node is not started,
  // and the reason travels in setup_error.
  EXPECT_EQ(app.app().core()->supervisor().run_state().phase, NodePhase::stopped);
  EXPECT_EQ(node_.runs(), 0);
  // The status line reaches the menu's first item and the icon's title.
  EXPECT_TRUE(eventually(
      [&] {
        // t is a copy of one moment, so label and title are compared as they stood together. The
        // icon may not be there yet, hence the check of t first.
        const auto t = app.shell().record().tray;
        return t && t->menu[0].label == "Node: stopped" && t->title == "Quorveler\nNode: stopped";
      },
      10s));
}

// The argument changes the window's visibility and nothing else checked here: the window exists,
// the icon is there and the node runs.
TEST_F(AppTest, InTheBackgroundTheWindowIsMadeHiddenAndOpenShowsTheWallet) {
  AppThread app(platform_, {"--background"});
  app.running();
  FakeShell::Record r = app.shell().record();
  ASSERT_EQ(r.windows.count("main"), 1u);
  EXPECT_FALSE(r.windows.at("main").visible);
  EXPECT_TRUE(r.tray);
  EXPECT_EQ(app.app().core()->supervisor().run_state().phase, NodePhase::running);
  ASSERT_TRUE(app.shell().play_menu("open"));
  ASSERT_TRUE(app.shell().play_menu("earn"));
  r = app.shell().record();
  EXPECT_TRUE(r.windows.at("main").visible);
  // Each menu entry brings the window forward and then asks the page to switch view. The && makes
  // the script do nothing on a page that has not defined __quorvelerShow.
  EXPECT_EQ(r.windows.at("main").ops,
            (std::vector<std::string>{"show", "unminimize", "focus",
                                      "eval window.__quorvelerShow && window.__quorvelerShow(\"wallet\")", "show",
                                      "unminimize", "focus",
                                      "eval window.__quorvelerShow && window.__quorvelerShow(\"earn\")"}));
  EXPECT_FALSE(app.shell().play_menu("status")) << "the status item is disabled";
}

TEST_F(AppTest, FatalFailuresEndTheStartWithTheirText) {
  // prepare breaks the shell, env breaks the platform, and an empty function leaves that side
  // alone. error is compared as a prefix, so the operating system's text may follow "error: ". In
  // the data directory case profile.json is a regular file, so no folder can be made beneath it.
  const struct {
    std::string name;
    std::function<void(FakeShell&)> prepare;
    std::function<void(TestPlatform&)> env;
    std::string error;
  } cases[] = {
      {"no menu-bar icon", [](FakeShell& s) { s.tray_failure = "no indicator"; }, {}, "error: no indicator\n"},
      {"no window", [](FakeShell& s) { s.window_failure = "no display"; }, {}, "error: no display\n"},
      {"no data directory",
       {},
       [&](TestPlatform& p) { p.set_env("QUORVELER_DATA_DIR", dir_.path("profile.json") + "/data"); },
       "error: "},
      {"no resource folder",
       {},
       [](TestPlatform& p) {
         // Without the profile variable the app turns to the resource folder, which it finds from
         // its program's path: /nowhere/bin/quorveler-desktop leads to
         // /nowhere/share/quorveler-desktop.
         p.unset_env("QUORVELER_PROFILE");
         p.set_executable("/nowhere/bin/quorveler-desktop");
       },
       "error: the app's resource folder /nowhere/share/quorveler-desktop is missing\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder and a platform for each case, so that a lock, a settings file or a changed variable
    // cannot reach the next one. The name hides the fixture's data() inside the loop.
    TempDir data;
    TestPlatform p{clock_};
    testing::point_app_at(p, data.path("data"), node_.program(), data.path("machine"), dir_.path("profile.json"));
    // Applied after point_app_at, so the case's change wins over the common set-up.
    if (c.env) c.env(p);
    ::testing::internal::CaptureStderr();
    AppThread app(p, {}, {}, c.prepare);
    EXPECT_EQ(app.exit_code(), 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.substr(0, c.error.size()), c.error) << err;
    // A node started before the failure is stopped by the exit.
    if (auto core = app.app().core()) {
      // A start that failed before the core was made has none, and there is nothing to check.
      EXPECT_EQ(core->supervisor().run_state().phase, NodePhase::stopped);
    }
  }
}

TEST_F(AppTest, ClosingKeepsTheAppRunningInTheBackgroundUntilQuit) {
  AppThread app(platform_, {});
  app.running();
  // A shared owner of its own keeps the core readable after the app has ended, whatever the app
  // does with its pointer.
  std::shared_ptr<Core> core = app.app().core();
  // The process id is empty until the node has been started, so it is awaited before it is
  // dereferenced below.
  ASSERT_TRUE(eventually([&] { return core->supervisor().run_state().pid.has_value(); }, 5s));
  const auto pid = static_cast<pid_t>(*core->supervisor().run_state().pid);

  // False means that the close was turned into a hide; where closing ends the app, the same call
  // returns true.
  EXPECT_FALSE(app.shell().play_close_request("main")) << "kept, hidden";
  EXPECT_FALSE(app.shell().record().windows.at("main").visible);
  // A request without a code does not end the app here, whereas the one with code 0 that
  // AppThread's destructor sends does.
  app.shell().play_exit_request(std::nullopt);  // as when the last window has closed
  EXPECT_EQ(core->supervisor().run_state().phase, NodePhase::running);
  // Signal 0 delivers nothing and only asks whether the process exists; the answer 0 means the
  // node is still there.
  EXPECT_EQ(::kill(pid, 0), 0);
  ASSERT_TRUE(app.shell().play_menu("open"));
  EXPECT_TRUE(app.shell().record().windows.at("main").visible);

  // "Quit" ends the app even with keep_running_bg on, and stops the node.
  ASSERT_TRUE(app.shell().play_menu("quit"));
  EXPECT_EQ(app.exit_code(), 0);
  EXPECT_EQ(core->supervisor().run_state().phase, NodePhase::stopped);
  // Checked without waiting: the node has to be gone by the time run returns.
  EXPECT_TRUE(testing::has_ended(pid));
}

TEST_F(AppTest, WithKeepRunningOffClosingTheWindowEndsTheAppAndStopsTheNode) {
  AppThread app(platform_, {});
  app.running();
  std::shared_ptr<Core> core = app.app().core();
  // keep_running_bg is on by default, so one click turns it off. The checks that follow look at
  // the setting in memory, in the file and as the mark in the menu, which have to agree.
  ASSERT_TRUE(app.shell().play_menu("keep_bg"));
  EXPECT_FALSE(core->settings().keep_running_bg);
  EXPECT_EQ(json::parse(read_text(data("settings.json"))).value().find("keep_running_bg")->as_bool(), false);
  EXPECT_FALSE(app.shell().record().tray->menu[5].checked);
  ASSERT_TRUE(eventually([&] { return core->supervisor().run_state().pid.has_value(); }, 5s));
  const auto pid = static_cast<pid_t>(*core->supervisor().run_state().pid);
  EXPECT_TRUE(app.shell().play_close_request("main"));
  EXPECT_EQ(app.exit_code(), 0);
  EXPECT_TRUE(testing::has_ended(pid));
  EXPECT_EQ(app.shell().record().closed_windows, std::vector<std::string>{"main"});
}

TEST_F(AppTest, WithoutAMenuBarIconClosingTheWindowQuitsAndTheStatusSaysWhy) {
  // A desktop that shows no menu-bar icon: a hidden window could never be
  // brought back, so closing it quits the app and stops the node, whatever
  // keep_running_bg says; desktop_status tells the overlay why.
  AppThread app(platform_, {}, {}, [](FakeShell& s) { s.set_tray_unavailable("no session bus"); });
  app.running();
  std::shared_ptr<Core> core = app.app().core();
  // The setting is still on, so the close below is decided by the absent icon alone.
  EXPECT_TRUE(core->settings().keep_running_bg);
  const json::Value status = json::parse(app.call("desktop_status").text).value();
  // The shell's reason, "no session bus", is placed in the brackets of the text, so the whole
  // sentence depends on what set_tray_unavailable was given.
  EXPECT_EQ(status.find("background_unavailable")->as_string(),
            "Off on this desktop: it shows no menu-bar icon (no session bus), so a hidden window could not be "
            "brought back. Closing the window quits Quorveler and stops its node. (On GNOME, the AppIndicator "
            "extension adds menu-bar icons.)");
  ASSERT_TRUE(eventually([&] { return core->supervisor().run_state().pid.has_value(); }, 5s));
  const auto pid = static_cast<pid_t>(*core->supervisor().run_state().pid);
  EXPECT_TRUE(app.shell().play_close_request("main"));
  EXPECT_EQ(app.exit_code(), 0);
  EXPECT_TRUE(testing::has_ended(pid));
  EXPECT_TRUE(core->settings().keep_running_bg) << "the setting is kept for a desktop that shows the icon";
}

// The app asks for the icon at each close and does not remember the answer from the start: the
// same running app hides its window on the first close and quits on the second.
TEST_F(AppTest, AMenuBarIconThatComesAndGoesDecidesEachClose) {
  AppThread app(platform_, {});
  app.running();
  // Null stands for a desktop on which running in the background works; otherwise the field holds
  // the reason as text.
  EXPECT_EQ(json::parse(app.call("desktop_status").text).value().find("background_unavailable")->is_null(), true);
  EXPECT_FALSE(app.shell().play_close_request("main")) << "hidden: a host shows the icon";
  ASSERT_TRUE(app.shell().play_menu("open"));
  // The panel goes away (its host stops): the next close quits.
  app.shell().set_tray_unavailable("no status-notifier host");
  EXPECT_FALSE(json::parse(app.call("desktop_status").text).value().find("background_unavailable")->is_null());
  EXPECT_TRUE(app.shell().play_close_request("main"));
  EXPECT_EQ(app.exit_code(), 0);
}

// Unlike the fatal failures above, which end with 1 and one "error: " line, this one ends with 101
// and prints the shell's cause first, without a prefix, then the app's own line.
TEST_F(AppTest, AWindowSystemThatCannotStartEndsWithStatus101AfterItsCause) {
  ::testing::internal::CaptureStderr();
  AppThread app(platform_, {}, {}, [](FakeShell& s) {
    s.start_failure = "cannot open the display: neither DISPLAY nor WAYLAND_DISPLAY is set";
  });
  EXPECT_EQ(app.exit_code(), 101);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "cannot open the display: neither DISPLAY nor WAYLAND_DISPLAY is set\n"
            "error while building Quorveler Desktop: the window system cannot start\n");
  EXPECT_EQ(app.app().core(), nullptr) << "nothing of the data directory was touched";
  EXPECT_FALSE(std::filesystem::exists(data("settings.json")));
}

TEST_F(AppTest, MenuSwitches) {
  AppThread app(platform_, {});
  app.running();
  FakeShell& s = app.shell();
  // Takes a new record at each call, so the mark is the one shown after the latest click.
  auto checked = [&](size_t i) { return s.record().tray->menu[i].checked; };
  // Start at login: twice returns to the first state; the mark follows the
  // facility, not the click.
  ASSERT_TRUE(s.play_menu("autostart"));
  EXPECT_TRUE(s.record().autostart_on);
  EXPECT_TRUE(checked(6));
  ASSERT_TRUE(s.play_menu("autostart"));
  EXPECT_FALSE(s.record().autostart_on);
  EXPECT_FALSE(checked(6));
  // The failure stays until it is reset, so it meets both the change and the reading of the state
  // that follows it.
  s.autostart_failure = "read-only config folder";
  ASSERT_TRUE(s.play_menu("autostart"));
  EXPECT_FALSE(checked(6)) << "a state that cannot be read shows unchecked";
  s.autostart_failure.reset();
  // Prevent sleep: the setting, its file and its mark.
  ASSERT_TRUE(s.play_menu("no_sleep"));
  EXPECT_TRUE(app.app().core()->settings().prevent_sleep);
  EXPECT_TRUE(json::parse(read_text(data("settings.json"))).value().find("prevent_sleep")->as_bool());
  EXPECT_TRUE(checked(7));
}

TEST_F(AppTest, EveryPageCommandsAnswers) {
  // Atomic because the dialog's thread sets it while the test's thread polls it.
  std::atomic<bool> dialog_thread_done{false};
  CommandBackends backends;
  // An asynchronous command: the answer comes from another thread after a
  // dialog on the main thread, as onboarding's does.
  backends.become_validator = [&](const CommandEnv& env, shell::BridgeReply reply) {
    // The handler returns before the dialog is answered, so the thread owns the reply and takes
    // the shell's reference out of env instead of referring to env itself.
    std::thread([&shell = env.shell, reply = std::move(reply), &dialog_thread_done]() mutable {
      auto answer = shell.ask({"Become a testnet validator?", "text", "Become a validator", "Cancel"});
      // A dialog that fails goes the same way as Cancel: nothing but the exact label of the
      // confirming button resolves the call.
      if (answer.ok() && answer->button == "Become a validator") {
        // resolve takes JSON text, so this is the value null, while reject takes a plain message.
        reply.resolve("null");
      } else {
        reply.reject("cancelled");
      }
      dialog_thread_done = true;
    }).detach();
  };
  // Collects what reaches the faucet backend, so that the end of the test can tell refused
  // addresses from forwarded ones.
  std::vector<std::string> asked;
  backends.faucet = [&](const CommandEnv&, const std::string& address, shell::BridgeReply reply) {
    asked.push_back(address);
    std::thread([reply = std::move(reply)]() mutable { reply.resolve(R"({"tx_hash":"ab12"})"); }).detach();
  };
  // The app gets a copy of backends, but the functions in it refer to dialog_thread_done and
  // asked, so both must be declared before the app and outlive it.
  AppThread app(platform_, {}, backends);
  app.running();
  FakeShell& s = app.shell();
  std::shared_ptr<Core> core = app.app().core();
  auto ok = [](std::string json) { return BridgeAnswer{true, std::move(json)}; };
  auto refused = [](std::string text) { return BridgeAnswer{false, std::move(text)}; };

  // desktop_status: the record with the login item's state (its status
  // part is the status thread's, which may change between two reads).
  const BridgeAnswer status = app.call("desktop_status", "null");
  ASSERT_TRUE(status.ok);
  json::Value answered = json::parse(status.text).value();
  // The expected record comes from the app's own writer with the login item off, so this compares
  // the command's answer with the core's state and not with a fixed text.
  json::Value expected = json::parse(desktop_status_json(*core, false)).value();
  *answered.find("status") = nullptr;
  *expected.find("status") = nullptr;
  EXPECT_EQ(json::write(answered), json::write(expected));
  // Turns the login item on, which gives the later set_setting call for autostart something to
  // turn off.
  s.play_menu("autostart");
  EXPECT_EQ(json::parse(app.call("desktop_status").text).value().find("autostart")->as_bool(), true);

  // set_setting.
  const std::string settings_before = read_text(data("settings.json"));
  // Keys match exactly, so a capital or a trailing blank makes a key unknown. The text "true" is
  // not taken for a boolean, and an array in place of an object counts as having no key.
  const struct {
    std::string args;
    BridgeAnswer answer;
  } refusals[] = {
      {R"({"key": "validator_enabled", "value": true})", refused("unknown setting")},
      {R"({"key": "Prevent_sleep", "value": true})", refused("unknown setting")},
      {R"({"key": "prevent_sleep ", "value": true})", refused("unknown setting")},
      {R"({"key": "keep_running_bg"})", refused("set_setting needs `value` as a boolean")},
      {R"({"key": "keep_running_bg", "value": "true"})", refused("set_setting needs `value` as a boolean")},
      {R"({"value": true})", refused("set_setting needs `key` as text")},
      {R"([1, 2])", refused("set_setting needs `key` as text")},
  };
  for (const auto& c : refusals) EXPECT_EQ(app.call("set_setting", c.args), c.answer) << c.args;
  EXPECT_EQ(read_text(data("settings.json")), settings_before) << "nothing written";

  // A member that the command does not know, here extra, is ignored and not refused.
  EXPECT_EQ(app.call("set_setting", R"({"key": "prevent_sleep", "value": true, "extra": 1})"), ok("null"));
  EXPECT_TRUE(json::parse(read_text(data("settings.json"))).value().find("prevent_sleep")->as_bool());
  EXPECT_TRUE(s.record().tray->menu[7].checked);
  EXPECT_EQ(app.call("set_setting", R"({"key": "keep_running_bg", "value": false})"), ok("null"));
  EXPECT_FALSE(core->settings().keep_running_bg);
  EXPECT_FALSE(s.record().tray->menu[5].checked);
  EXPECT_EQ(app.call("set_setting", R"({"key": "autostart", "value": false})"), ok("null"));
  EXPECT_FALSE(s.record().autostart_on);
  EXPECT_FALSE(s.record().tray->menu[6].checked);
  // The login item's state belongs to the shell's facility and is not written to the settings
  // file, so there is no second copy that could disagree.
  EXPECT_EQ(read_text(data("settings.json")).find("autostart"), std::string::npos);
  s.autostart_failure = "cannot write /home/u/.config/autostart/quorveler-desktop.desktop: Permission denied";
  const std::string settings_now = read_text(data("settings.json"));
  // The shell's failure text comes back to the page unchanged.
  EXPECT_EQ(app.call("set_setting", R"({"key": "autostart", "value": true})"), refused(*s.autostart_failure));
  EXPECT_EQ(read_text(data("settings.json")), settings_now);
  s.autostart_failure.reset();

  // restart_node: null at once, the node comes back.
  ASSERT_TRUE(eventually([&] { return node_.runs() == 1; }, 5s));
  EXPECT_EQ(app.call("restart_node"), ok("null"));
  // The answer does not wait for the restart, so the second run is polled for. The wait for the
  // first run before the call fixes the number it counts from.
  EXPECT_TRUE(eventually([&] { return node_.runs() == 2; }, 10s));

  // open_data_dir: the folder, opened; null also when the opener fails.
  EXPECT_EQ(app.call("open_data_dir"), ok("null"));
  s.open_failure = "no opener";
  EXPECT_EQ(app.call("open_data_dir"), ok("null"));
  // Two entries, because the shell records the attempt that failed as well.
  EXPECT_EQ(s.record().opened, (std::vector<std::string>{data(""), data("")}));

  // The update commands without their module.
  EXPECT_EQ(app.call("check_update"),
            ok(R"j({"status":"unavailable","current":"0.1.0","reason":"updates are not configured in this build yet (no release signers)"})j"));
  EXPECT_EQ(app.call("download_update", R"({"name": "quorveler.tar.gz"})"), refused(std::string(kUpdatesNotConfigured)));
  // The argument is checked first: a name that is no text is refused for that reason, although no
  // update backend is set.
  EXPECT_EQ(app.call("download_update", R"({"name": 7})"), refused("download_update needs `name` as text"));

  // become_validator, answered after the dialog.
  std::thread answering([&] {
    // The test's own thread blocks in app.call until the reply, so another thread has to press the
    // buttons. A failed ASSERT in here leaves this lambda only and not the test.
    ASSERT_TRUE(eventually([&] { return s.record().dialogs_open == 1; }, 10s));
    s.answer_dialog("Cancel");
    ASSERT_TRUE(eventually([&] { return s.record().dialogs_open == 1; }, 10s));
    s.answer_dialog("Become a validator");
  });
  // The two calls meet the two answers in order, Cancel first and the confirmation second.
  EXPECT_EQ(app.call("become_validator"), refused("cancelled"));
  EXPECT_EQ(app.call("become_validator"), ok("null"));
  answering.join();
  EXPECT_TRUE(eventually([&] { return dialog_thread_done.load(); }, 5s));

  // faucet: the backend's answer, for an address that can go into a URL path as it is.
  const std::string bech = "tqvlr1qy3qk7z2n7utf36jla73tlpcypkl9gl8f8r377c8aul7j296v0k8xwgzqgr";
  EXPECT_EQ(app.call("faucet", R"({"address": ")" + bech + R"("})"), ok(R"({"tx_hash":"ab12"})"));
  // No address, a number, an empty text, then texts with a dot and slash, a query, capitals and a
  // blank: each is refused with the same message.
  for (const char* bad : {R"({})", R"({"address": 7})", R"({"address": ""})", R"({"address": "../status"})",
                          R"({"address": "abc?x=1"})", R"({"address": "ABC"})", R"({"address": "a b"})"}) {
    EXPECT_EQ(app.call("faucet", bad), refused("faucet needs `address` as an address")) << bad;
  }
  // One entry, the good address: the bad ones were turned away before the backend was called.
  EXPECT_EQ(asked, (std::vector<std::string>{bech}));

  // Names outside the eight, and a window-shell command, never reach it.
  EXPECT_EQ(app.call("close_window"), refused("command close_window not found"));
  // Command names are compared with their case, so this is an unknown command and not
  // desktop_status.
  EXPECT_EQ(app.call("Desktop_status"), refused("command Desktop_status not found"));
}

TEST_F(AppTest, WithoutTheirModulesOnboardingAndTheFaucetAnswerUnavailable) {
  AppThread app(platform_, {});
  app.running();
  EXPECT_EQ(app.call("become_validator"), (BridgeAnswer{false, std::string(kOnboardingUnavailable)}));
  // "ab" passes the address check, which looks at the characters and not at whether such an
  // address exists; otherwise the answer would be the refusal of the argument.
  EXPECT_EQ(app.call("faucet", R"({"address": "ab"})"), (BridgeAnswer{false, std::string(kFaucetUnavailable)}));
}

// The program's backends: the update check over the built-in (empty) signer
// list, and onboarding behind its confirmation dialog.
TEST_F(AppTest, TheProgramsBackendsAreTheUpdateCheckAndOnboarding) {
  // With the built-in signer list empty the update backend answers without the network, so this
  // test needs none.
  AppThread app(platform_, {}, page_backends(builtin_update_source()));
  app.running();
  FakeShell& s = app.shell();
  EXPECT_EQ(app.call("check_update"),
            (BridgeAnswer{true, R"j({"status":"unavailable","current":"0.1.0","reason":"updates are not configured in this build yet (no release signers)"})j"}));
  EXPECT_EQ(app.call("download_update", R"({"name": "quorveler.tar.gz"})"),
            (BridgeAnswer{false, std::string(kUpdatesNotConfigured)}));
  std::thread answering([&] {
    ASSERT_TRUE(eventually([&] { return s.record().dialogs_open == 1; }, 10s));
    s.answer_dialog("Cancel");
  });
  // This time "cancelled" is the text of the real onboarding backend, which stops at its dialog.
  EXPECT_EQ(app.call("become_validator"), (BridgeAnswer{false, "cancelled"}));
  answering.join();
}

TEST_F(AppTest, TheSchemeServesTheAssetTableWithItsPolicy) {
  AppThread app(platform_, {});
  app.running();
  FakeShell& s = app.shell();
  // The Accept header of a browser that is opening a page, as opposed to loading a script or an
  // image.
  const std::vector<std::pair<std::string, std::string>> page_load = {{"Accept", "text/html,*/*"}};
  // A path without an asset gives index.html when either header marks the request as a page load;
  // /missing.js, asked for with neither, gets 404. Escapes are decoded first, so %2E is a dot, and
  // a path that holds a zero byte gets 404 even as a page load.
  const struct {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string page;  // the page whose bytes and policy come back; "" none
  } cases[] = {
      {"/wallet.html", {}, 200, "/wallet.html"},
      {"/", {}, 200, "/index.html"},
      {"/wallet", page_load, 200, "/wallet.html"},
      {"/wallet%2Ehtml", {}, 200, "/wallet.html"},
      {"/no/such/page", page_load, 200, "/index.html"},
      {"/no/such/page", {{"sec-fetch-mode", "navigate"}}, 200, "/index.html"},
      {"/missing.js", {}, 404, ""},
      {"/%00", page_load, 404, ""},
  };
  for (const auto& c : cases) {
    const shell::SchemeResponse r = s.play_scheme_request(c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << c.path;
    // A 404 has no page to look up or compare.
    if (c.page.empty()) continue;
    EXPECT_EQ(r.content_type, "text/html; charset=utf-8") << c.path;
    EXPECT_EQ(r.body, std::string(assets::lookup(c.page)->bytes)) << c.path;
    ASSERT_EQ(r.headers.size(), 1u) << c.path;
    EXPECT_EQ(r.headers[0].first, "Content-Security-Policy");
    // The policy belongs to the page that is served and not to the path asked for: /wallet carries
    // the policy of /wallet.html.
    EXPECT_EQ(r.headers[0].second, assets::window_policy(c.page));
  }
  const shell::SchemeResponse script = s.play_scheme_request("/wallet/guard.js");
  EXPECT_EQ(script.status, 200);
  // rfind from position 0 tests for a prefix, so a charset may follow the type.
  EXPECT_EQ(script.content_type.rfind("text/javascript", 0), 0u) << script.content_type;
  EXPECT_TRUE(script.headers.empty()) << "the policy goes with pages";
}

TEST(CommandCheck, OnlyTheMainWindowsOwnTopFrame) {
  const AppContext context = build_app_context().value();
  const std::string app(shell::kAppOrigin);
  // Where several things are wrong, one reason is given: a frame with a foreign origin is refused
  // as a frame. Loopback origins are refused like other foreign ones, window labels match with
  // their case, and an empty command leaves two blanks in the message.
  const struct {
    std::string label;
    bool top;
    std::string origin;
    std::string command;
    std::string refusal;  // "" accepted
  } cases[] = {
      {"main", true, app, "desktop_status", ""},
      {"main", true, app, "set_setting", ""},
      {"main", true, app, "become_validator", ""},
      {"main", false, app, "desktop_status", "desktop_status not allowed from a frame inside the page"},
      {"main", true, "http://127.0.0.1:8545", "desktop_status", "desktop_status not allowed from http://127.0.0.1:8545"},
      {"main", true, "http://localhost:41000", "restart_node", "restart_node not allowed from http://localhost:41000"},
      {"main", true, "https://example.org", "open_data_dir", "open_data_dir not allowed from https://example.org"},
      {"main", true, "quorveler://other", "desktop_status", "desktop_status not allowed from quorveler://other"},
      {"main", true, "null", "desktop_status", "desktop_status not allowed from null"},
      {"main", false, "http://127.0.0.1:8545", "set_setting", "set_setting not allowed from a frame inside the page"},
      {"settings", true, app, "desktop_status", "desktop_status not allowed in the window settings"},
      {"Main", true, app, "desktop_status", "desktop_status not allowed in the window Main"},
      {"main", true, app, "window_close", "command window_close not found"},
      {"main", true, app, "", "command  not found"},
  };
  for (const auto& c : cases) {
    const Status s = check_command(context, BridgeCall{c.label, c.command, "{}", c.top, c.origin});
    EXPECT_EQ(s.ok() ? "" : s.error().message(), c.refusal) << c.label << " " << c.top << " " << c.origin;
  }
}

TEST(AppContextTest, DescribesTheProgramAndGrantsTheEightCommandsToMainAlone) {
  const AppContext c = build_app_context().value();
  EXPECT_EQ(c.product_name, "Quorveler");
  EXPECT_EQ(c.version, (SemVer{0, 1, 0, "", ""}));
  EXPECT_EQ(c.description, "Quorveler Desktop: wallet and full node in one app");
  EXPECT_EQ(c.package_name, "quorveler-desktop");
  EXPECT_EQ(c.identifier, "org.quorveler.desktop");
  std::vector<std::string> pairs;
  // Joins the three names into one text for comparison; underscores become hyphens in the
  // permission names, so set_setting gives allow-set-setting and deny-set-setting.
  for (const auto& p : c.permissions) pairs.push_back(p.command + " " + p.allow + " " + p.deny);
  EXPECT_EQ(pairs, (std::vector<std::string>{
                       "become_validator allow-become-validator deny-become-validator",
                       "check_update allow-check-update deny-check-update",
                       "desktop_status allow-desktop-status deny-desktop-status",
                       "download_update allow-download-update deny-download-update",
                       "faucet allow-faucet deny-faucet",
                       "open_data_dir allow-open-data-dir deny-open-data-dir",
                       "restart_node allow-restart-node deny-restart-node",
                       "set_setting allow-set-setting deny-set-setting",
                   }));
  ASSERT_EQ(c.grants.size(), 1u);
  EXPECT_EQ(c.grants[0].window, "main");
  // One for each of the eight commands, all in the single grant to main.
  EXPECT_EQ(c.grants[0].permissions.size(), 8u);

  // This parser refuses what the update check's parse_version reads leniently: "1..0" fails here
  // but gives [1, 0, 0] there. "1.0.0-01" fails on the leading zero of a numeric part, while the
  // hyphen inside "alpha-b" is allowed.
  const struct {
    std::string text;
    bool valid;
  } versions[] = {{"0.1.0", true},      {"1.2.3-rc.1+build.5", true}, {"10.20.30", true}, {"1.0.0-alpha-b", true},
                  {"0.1", false},       {"01.1.0", false},            {"1.0.0-01", false}, {"1.0.0-", false},
                  {"1.0.0+", false},    {"1..0", false},              {"v1.0.0", false},   {"1.0.0.0", false},
                  {"1.0.0-a..b", false}, {"", false}};
  for (const auto& v : versions) EXPECT_EQ(parse_semver(v.text).ok(), v.valid) << v.text;
}

TEST(Navigation, TheWindowShowsTheAppsOwnPagesAlone) {
  using V = NavigationVerdict;
  // Scheme and host are compared without regard to case, but a port, a user name or another host
  // after the app's scheme is refused. Web addresses go to the browser, loopback ones included.
  // "https:example.org" has no "//" and is refused, and a blob: address is judged by its own
  // scheme, not by the app address inside it.
  const struct {
    std::string url;
    V verdict;
  } cases[] = {
      {"quorveler://localhost/wallet.html", V::allow},
      {"quorveler://localhost/", V::allow},
      {"QUORVELER://LOCALHOST/explorer.html?x#y", V::allow},
      {"quorveler://localhost", V::allow},
      {"quorveler://other/wallet.html", V::refuse},
      {"quorveler://localhost:80/wallet.html", V::refuse},
      {"quorveler://evil@localhost/wallet.html", V::refuse},
      {"quorveler:/wallet.html", V::refuse},
      {"http://127.0.0.1:8545/status", V::open_in_browser},
      {"http://localhost:3000/", V::open_in_browser},
      {"http://[::1]:8545/", V::open_in_browser},
      {"http://192.168.1.10/", V::open_in_browser},
      {"https://example.org/elsewhere", V::open_in_browser},
      {"HTTPS://example.org/", V::open_in_browser},
      {"http://quorveler.localhost/", V::open_in_browser},
      {"mailto:someone@example.org", V::refuse},
      {"file:///etc/passwd", V::refuse},
      {"data:text/html,<script>1</script>", V::refuse},
      {"javascript:alert(1)", V::refuse},
      {"about:blank", V::refuse},
      {"blob:quorveler://localhost/1234", V::refuse},
      {"https:example.org", V::refuse},
      {"-x", V::refuse},
      {"", V::refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(allow_navigation(c.url), c.verdict) << c.url;
}

TEST_F(AppTest, ALinkOutsideTheAppOpensInTheBrowserAndTheWindowStays) {
  AppThread app(platform_, {});
  app.running();
  FakeShell& s = app.shell();
  using D = shell::NavigationDecision;
  // The decision says only that the window does not load the address; that it was opened in the
  // browser shows in the record below.
  EXPECT_EQ(s.play_navigation("main", {"https://example.org/x", shell::NavigationKind::navigate}), D::refuse);
  // A request for a new window is treated like a link: no second window, and the address goes to
  // the browser.
  EXPECT_EQ(s.play_navigation("main", {"http://127.0.0.1:8545/", shell::NavigationKind::new_window}), D::refuse);
  EXPECT_EQ(s.play_navigation("main", {"mailto:a@example.org", shell::NavigationKind::navigate}), D::refuse);
  EXPECT_EQ(s.play_navigation("main", {"quorveler://localhost/index.html", shell::NavigationKind::navigate}),
            D::load);
  const FakeShell::Record r = s.record();
  // The mailto address is absent, since it was refused without being opened anywhere.
  EXPECT_EQ(r.opened, (std::vector<std::string>{"https://example.org/x", "http://127.0.0.1:8545/"}));
  // The one load that was allowed has moved the window; the refused ones before it left no trace
  // in the address.
  EXPECT_EQ(r.windows.at("main").url, "quorveler://localhost/index.html");
}

TEST(Overlay, TheInjectedTextBeginsWithTheApiBase) {
  // The assignment stands first so that the overlay can read the address when it runs, and it ends
  // in a newline, on which the fixture's first_line relies.
  EXPECT_EQ(injected_text("http://127.0.0.1:41234", "overlay();"),
            "window.__QUORVELER_DESKTOP__ = { api: \"http://127.0.0.1:41234\" };\noverlay();");
}

// The browser tests run the page source; the window must inject exactly it.
TEST(Overlay, TheAppInjectsThePageSourceByteForByte) {
  // QVL_SOURCE_DIR is a string literal fixed when the test is built, so the source folder must
  // still be at that path when the test runs.
  EXPECT_EQ(overlay_script(), read_text(QVL_SOURCE_DIR "/desktop/web/overlay/overlay.js"));
}

}  // namespace
}  // namespace qvl::desktop
