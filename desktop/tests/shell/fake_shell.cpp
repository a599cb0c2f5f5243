/*
 * Plays the platform for the app's tests, keeping windows, the tray and dialogs as plain records
 * in memory. Each play function wraps its action in a step for on_loop(), which runs it in place
 * on the main thread or while no loop runs, and otherwise posts it and blocks until it has run.
 * That is why the windows, the tray and the open dialogs have no lock of their own. Wake carries
 * wake-ups and the loop's state between threads under its mutex. The state moves from idle to
 * running in start_platform() and to done in stop_platform(), and on_loop() chooses its way by it.
 */
#include "shell/fake_shell.h"

#include <chrono>
#include <future>

#include "util/fault.h"

namespace qvl::shell::testing {

namespace {

// Bounds each wait for the loop or for an answer, so a stuck app ends in a fault and not in a test
// that hangs.
constexpr auto kStepLimit = std::chrono::seconds(10);

}  // namespace

// The loop's wake-up and its state, shared with the wake function (which
// may run on any thread while the fake is being destroyed).
struct FakeShell::Wake {
  std::mutex mu;
  std::condition_variable cv;
  // Remembers a wake that arrives while the loop is busy; with the condition variable alone it
  // would be lost and the loop would sleep on.
  bool woken = false;
  LoopState state = LoopState::idle;

  void wake() {
    std::lock_guard lock(mu);
    woken = true;
    // The loop waiting for woken and a test waiting for a state share this variable, so all
    // waiters are notified and each checks its own condition.
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return woken; });
    woken = false;
  }
  void set_state(LoopState s) {
    std::lock_guard lock(mu);
    state = s;
    cv.notify_all();
  }
  LoopState get_state() {
    std::lock_guard lock(mu);
    return state;
  }
};

class FakeShell::FakeWindow final : public Window {
 public:
  FakeWindow(FakeShell& shell, WindowSpec shape) : shell_(shell) {
    // Both values are copied out of the shape before it is moved into the state; label() then
    // reads the moved copy.
    state.visible = shape.visible;
    state.url = shape.url;
    state.shape = std::move(shape);
  }

  const std::string& label() const override { return state.shape.label; }
  void show() override {
    state.visible = true;
    state.ops.push_back("show");
  }
  void unminimize() override { state.ops.push_back("unminimize"); }
  void focus() override { state.ops.push_back("focus"); }
  void hide() override {
    state.visible = false;
    state.ops.push_back("hide");
  }
  bool visible() const override { return state.visible; }
  void load(const std::string& url) override {
    state.url = url;
    state.ops.push_back("load " + url);
  }
  std::string url() const override { return state.url; }
  // No script runs: the body is recorded and the answer is handed to done before this returns.
  // eval_answer is looked up on each call, so a test may change it between two calls.
  void evaluate(const std::string& body, EvalDone done) override {
    state.ops.push_back("eval " + body);
    Result<std::string> answer = shell_.eval_answer ? shell_.eval_answer(body) : Result<std::string>("null");
    if (done) done(std::move(answer));
  }
  void snapshot_png(std::function<void(Result<Bytes>)> done) override {
    done(fail("the fake shell draws no pixels"));
  }
  void set_close_handler(CloseHandler handler) override { on_close = std::move(handler); }

  WindowState state;
  CloseHandler on_close;

 private:
  FakeShell& shell_;
};

class FakeShell::FakeTray final : public Tray {
 public:
  explicit FakeTray(TraySpec shape) : on_menu(std::move(shape.on_menu)) {
    state.id = shape.id;
    state.title = shape.title;
    state.menu = std::move(shape.menu);
  }
  void set_title(const std::string& title) override { state.title = title; }
  bool set_label(const std::string& id, const std::string& label) override {
    MenuItem* item = find(id);
    if (!item) return false;
    item->label = label;
    return true;
  }
  bool set_checked(const std::string& id, bool checked) override {
    MenuItem* item = find(id);
    if (!item || item->kind != MenuItemKind::check) return false;
    item->checked = checked;
    return true;
  }
  bool set_enabled(const std::string& id, bool enabled) override {
    MenuItem* item = find(id);
    if (!item) return false;
    item->enabled = enabled;
    return true;
  }
  // The pointer goes into state.menu itself, so the setters change what record() will copy.
  // Separators are passed over, and of two items with the same id the first is found.
  MenuItem* find(const std::string& id) {
    for (auto& item : state.menu) {
      if (item.id == id && item.kind != MenuItemKind::separator) return &item;
    }
    return nullptr;
  }

  TrayState state;
  std::function<void(const std::string&)> on_menu;
};

FakeShell::FakeShell() : FakeShell(std::make_shared<Wake>()) {}

// The base class is built before wake_ and needs the wake function at once, so Wake is made ahead
// and passed in. The function holds its own share, which keeps Wake alive for a late call.
FakeShell::FakeShell(std::shared_ptr<Wake> wake) : Shell([wake] { wake->wake(); }), wake_(std::move(wake)) {}

FakeShell::~FakeShell() = default;

Status FakeShell::start_platform() {
  // The text goes in as an argument, so braces in it are not taken for format fields.
  if (start_failure) return fail("{}", *start_failure);
  wake_->set_state(LoopState::running);
  return {};
}

void FakeShell::run_loop() {
  while (!quit_) {
    run_posted();
    // A task may have called quit_loop(), which wakes nobody; without this second check the loop
    // could go to sleep for good.
    if (quit_) break;
    wake_->wait();
  }
}

void FakeShell::quit_loop() { quit_ = true; }

void FakeShell::stop_platform() { wake_->set_state(LoopState::done); }

void FakeShell::tear_down() {
  windows_.clear();
  tray_.reset();
  // The list is emptied before the first callback runs, so a callback that touches open_dialogs_
  // does not disturb the iteration.
  for (auto& dialog : std::exchange(open_dialogs_, {})) dialog.done({});
}

void FakeShell::on_loop(const std::function<void()>& step) {
  // On the main thread, posting and waiting would block the very loop that has to run the step.
  if (on_main_thread() || wake_->get_state() != LoopState::running) {
    step();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  post([step, done] {
    step();
    done->set_value();
  });
  if (ran.wait_for(kStepLimit) != std::future_status::ready)
    fault("the fake shell's loop did not run a test's step");
  try {
    ran.get();
  } catch (const std::future_error&) {
    fault("the app exited before a test's step ran");
  }
}

void FakeShell::wait_until_running() {
  {
    // The inner block frees the mutex before on_loop(), which locks it again to read the state. A
    // loop that is already done also ends the wait.
    std::unique_lock lock(wake_->mu);
    if (!wake_->cv.wait_for(lock, kStepLimit, [&] { return wake_->state != LoopState::idle; })) {
      fault("the fake shell's loop did not start");
    }
  }
  // The set-up step is the loop's first task: this runs after it.
  on_loop([] {});
}

FakeShell::Record FakeShell::record() {
  Record out;
  on_loop([&] {
    // record_ holds the histories; the windows, the tray and the open dialog count are filled in
    // from the live objects at this moment.
    out = record_;
    for (const auto& [label, w] : windows_) out.windows[label] = w->state;
    if (tray_) out.tray = tray_->state;
    out.dialogs_open = open_dialogs_.size();
  });
  return out;
}

BridgeAnswer FakeShell::play_bridge_call(BridgeCall call) {
  auto answer = std::make_shared<std::promise<BridgeAnswer>>();
  auto answered = answer->get_future();
  on_loop([&] {
    BridgeReply reply([answer](BridgeAnswer a) { answer->set_value(std::move(a)); });
    if (!bridge_handler()) {
      reply.reject(std::string(BridgeReply::kNoHandler));
      return;
    }
    // The handler may keep the reply and answer after this step has ended, which is why the
    // promise is shared with it.
    bridge_handler()(std::move(call), std::move(reply));
  });
  // An answer that only a later step would give (a dialog's) is waited for
  // by the caller's thread; the loop runs on meanwhile.
  if (!on_main_thread() && answered.wait_for(kStepLimit) != std::future_status::ready) {
    fault("the app did not answer a page call");
  }
  // On the main thread the wait above is skipped, since it would hold up the loop; the answer must
  // then be there already.
  if (answered.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    fault("the app did not answer a page call at once (play it from another thread than the loop's)");
  }
  return answered.get();
}

NavigationDecision FakeShell::play_navigation(const std::string& label, NavigationRequest request) {
  NavigationDecision verdict = NavigationDecision::load;
  on_loop([&] {
    auto it = windows_.find(label);
    if (it == windows_.end()) faultf("no window labelled {}", label);
    FakeWindow& w = *it->second;
    if (w.state.shape.on_navigation) verdict = w.state.shape.on_navigation(request);
    // Only a load changes the url, and ops stays as it is, because that list is for what the app
    // did itself.
    if (verdict == NavigationDecision::load) w.state.url = request.url;
  });
  return verdict;
}

bool FakeShell::play_close_request(const std::string& label) {
  bool closed = false;
  on_loop([&] {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    if (it->second->on_close && it->second->on_close() == CloseDecision::keep) return;
    // The window is gone before last_window_closed() runs, so window() no longer finds it there.
    // With two windows open, closing the first does not make that call.
    windows_.erase(it);
    record_.closed_windows.push_back(label);
    closed = true;
    if (windows_.empty()) last_window_closed();
  });
  return closed;
}

void FakeShell::play_exit_request(std::optional<int> code) {
  on_loop([&] { request_exit(code); });
}

void FakeShell::play_reopen() {
  on_loop([&] {
    if (run_events().reopen) run_events().reopen();
  });
}

void FakeShell::play_second_start(SecondStart start) {
  on_loop([&] {
    if (!second_start_handler_) fault("the app serves no second starts");
    second_start_handler_(std::move(start));
  });
}

bool FakeShell::play_menu(const std::string& item_id) {
  bool played = false;
  on_loop([&] {
    if (!tray_) return;
    MenuItem* item = tray_->find(item_id);
    if (!item || !item->enabled) return;
    // A click on an enabled item counts even without a menu handler. The check mark is not toggled
    // here; that takes a set_checked() call.
    played = true;
    if (tray_->on_menu) tray_->on_menu(item_id);
  });
  return played;
}

bool FakeShell::answer_dialog(std::optional<std::string> button) {
  bool answered = false;
  on_loop([&] {
    if (open_dialogs_.empty()) return;
    OpenDialog dialog = std::move(open_dialogs_.front());
    // Taken off the queue before its callback runs, so a dialog opened by the callback joins a
    // queue that no longer holds this one.
    open_dialogs_.pop_front();
    answered = true;
    dialog.done(DialogAnswer{std::move(button)});
  });
  return answered;
}

SchemeResponse FakeShell::play_scheme_request(const std::string& path,
                                              std::vector<std::pair<std::string, std::string>> headers) {
  SchemeResponse response;
  on_loop([&] {
    response = scheme_handler() ? scheme_handler()(SchemeRequest{app_url(path), path, "GET", std::move(headers)})
                                : not_found();
  });
  return response;
}

bool FakeShell::hand_over(const std::filesystem::path&, const SecondStart& start) {
  // The flag alone decides; the socket path is not used, and a refused start is not recorded.
  if (!instance_running) return false;
  record_.handed_over.push_back(start);
  return true;
}

Status FakeShell::serve_second_starts(const std::filesystem::path& socket,
                                      std::function<void(SecondStart)> handler) {
  require_main_thread("serve_second_starts");
  record_.serving = socket;
  second_start_handler_ = std::move(handler);
  return {};
}

void FakeShell::configure_autostart(AutostartEntry entry) {
  require_main_thread("configure_autostart");
  record_.autostart_entry = std::move(entry);
}

Result<bool> FakeShell::autostart_enabled() {
  require_main_thread("autostart_enabled");
  if (autostart_failure) return fail("{}", *autostart_failure);
  // Asking before configure_autostart() is an error, not "off".
  if (!record_.autostart_entry) return fail("start at login is not set up");
  return record_.autostart_on;
}

Status FakeShell::set_autostart(bool on) {
  require_main_thread("set_autostart");
  if (autostart_failure) return fail("{}", *autostart_failure);
  if (!record_.autostart_entry) return fail("start at login is not set up");
  record_.autostart_on = on;
  return {};
}

Result<Window*> FakeShell::create_window(WindowSpec shape) {
  require_main_thread("create_window");
  if (window_failure) return fail("{}", *window_failure);
  if (windows_.count(shape.label)) return fail("a window labelled {} exists already", shape.label);
  // Copied first, because the shape is moved into the window while the label is still needed as
  // the map key.
  const std::string label = shape.label;
  auto& slot = windows_[label];
  slot = std::make_unique<FakeWindow>(*this, std::move(shape));
  return slot.get();
}

Window* FakeShell::window(std::string_view label) {
  require_main_thread("window");
  auto it = windows_.find(std::string(label));
  return it == windows_.end() ? nullptr : it->second.get();
}

Result<Tray*> FakeShell::create_tray(TraySpec shape) {
  require_main_thread("create_tray");
  if (tray_failure) return fail("{}", *tray_failure);
  if (tray_) return fail("the menu-bar icon exists already");
  tray_ = std::make_unique<FakeTray>(std::move(shape));
  return tray_.get();
}

Tray* FakeShell::tray(std::string_view id) {
  require_main_thread("tray");
  return tray_ && tray_->state.id == id ? tray_.get() : nullptr;
}

void FakeShell::set_tray_unavailable(std::optional<std::string> why) {
  // Tests may set this from any thread while the app reads it on the main one, so it has a mutex
  // of its own and does not go through on_loop().
  std::lock_guard lock(tray_host_mu_);
  tray_unavailable_ = std::move(why);
}

std::optional<std::string> FakeShell::tray_unavailable() {
  require_main_thread("tray_unavailable");
  std::lock_guard lock(tray_host_mu_);
  return tray_unavailable_;
}

void FakeShell::show_dialog(DialogSpec shape, std::function<void(DialogAnswer)> done) {
  require_main_thread("show_dialog");
  // The history keeps a copy for good, while the queue entry below goes once it is answered; done
  // is not called here.
  record_.dialogs.push_back(shape);
  open_dialogs_.push_back(OpenDialog{std::move(shape), std::move(done)});
}

Status FakeShell::open(std::string_view text) {
  require_main_thread("open");
  // Recorded before the failure check, so a text whose opening failed is listed too.
  record_.opened.emplace_back(text);
  if (open_failure) return fail("{}", *open_failure);
  return {};
}

}  // namespace qvl::shell::testing
