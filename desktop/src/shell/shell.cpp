/*
 * Drives the app's life on top of a MainQueue and leaves the platform's own steps to virtual
 * methods. run() starts the platform, puts the set-up step ahead of work already posted and enters
 * run_loop(); an accepted exit request or a failed set-up leads to finish_exit(), which closes the
 * queue and quits the loop. ask() blocks another thread on a slot that the dialog's callback, or
 * the dropping of its task, fills.
 */
#include "desktop/src/shell/shell.h"

#include <fmt/format.h>

#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "desktop/src/shell/main_queue.h"
#include "util/fault.h"

namespace qvl::shell {

std::string app_url(std::string_view path) { return fmt::format("{}{}", kAppOrigin, path); }

// The returned view points into `headers`, so it must not outlive the request or a change to that
// list.
std::string_view SchemeRequest::header(std::string_view name) const {
  const auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      // tolower() is undefined for negative values other than EOF, hence the casts for bytes above
      // 127.
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    }
    return true;
  };
  for (const auto& [n, v] : headers) {
    if (same(n, name)) return v;
  }
  return {};
}

std::filesystem::path instance_socket_path(const std::filesystem::path& data_dir) {
  return data_dir / "instance.sock";
}

BridgeReply& BridgeReply::operator=(BridgeReply&& o) noexcept {
  if (this != &o) {
    // A call still pending in the target is rejected before its sink is overwritten; otherwise its
    // page would wait for ever.
    if (sink_) send({false, std::string(kUnanswered)});
    sink_ = std::exchange(o.sink_, nullptr);
  }
  return *this;
}

BridgeReply::~BridgeReply() {
  if (sink_) send({false, std::string(kUnanswered)});
}

void BridgeReply::resolve(std::string json) { send({true, std::move(json)}); }
void BridgeReply::reject(std::string message) { send({false, std::move(message)}); }

void BridgeReply::send(BridgeAnswer answer) {
  QVL_INVARIANT(sink_ != nullptr, "a bridge call answered twice");
  // The sink is cleared before it runs, so answered() is already true inside it and the destructor
  // sends no second answer.
  Sink sink = std::exchange(sink_, nullptr);
  sink(std::move(answer));
}

Shell::Shell(std::function<void()> wake)
    : main_thread_(std::this_thread::get_id()), queue_(std::make_shared<MainQueue>(std::move(wake))) {}

// Posters share the queue and may outlive the shell; closing it makes their later pushes return
// false.
Shell::~Shell() { queue_->close(); }

void Shell::set_run_events(RunEvents events) {
  require_main_thread("set_run_events");
  events_ = std::move(events);
}

void Shell::set_scheme_handler(SchemeHandler handler) {
  require_main_thread("set_scheme_handler");
  scheme_handler_ = std::move(handler);
}

SchemeResponse Shell::not_found() { return SchemeResponse{404, "text/plain", {}, "not found"}; }

void Shell::set_bridge_handler(BridgeHandler handler) {
  require_main_thread("set_bridge_handler");
  bridge_handler_ = std::move(handler);
}

Status Shell::start() {
  if (started_) return {};
  main_thread_ = std::this_thread::get_id();
  QVL_TRY(start_platform());
  // Set after success alone, so a failed start can be tried again.
  started_ = true;
  return {};
}

int Shell::run(std::function<Status()> setup) {
  // An exit asked for before the loop ever ran has ended the app already.
  if (exiting_) return exit_code_;
  main_thread_ = std::this_thread::get_id();
  if (Status started = start(); !started.ok()) {
    std::fprintf(stderr, "error: %s\n", started.error().message().c_str());
    return 1;
  }
  // Work may have been posted before run(); the front place makes set-up run ahead of it.
  queue_->push_front([this, setup = std::move(setup)] {
    if (Status done = setup(); !done.ok()) {
      std::fprintf(stderr, "error: %s\n", done.error().message().c_str());
      // Goes past exit_requested, so a handler cannot cancel the exit after a failed set-up.
      finish_exit(1);
    }
  });
  run_loop();
  queue_->close();
  stop_platform();
  return exit_code_;
}

void Shell::post(std::function<void()> task) { queue_->push(std::move(task)); }

bool Shell::on_main_thread() const { return main_thread_.load() == std::this_thread::get_id(); }

void Shell::run_posted() { queue_->run(); }
bool Shell::has_posted() const { return !queue_->empty(); }

Shell::Poster Shell::poster() const {
  // Captures the queue and not `this`, which is what lets the poster be called after the shell has
  // gone.
  return [queue = queue_](std::function<void()> task) { return queue->push(std::move(task)); };
}

void Shell::require_main_thread(const char* what) const {
  if (!on_main_thread()) faultf("Shell::{} called off the main thread", what);
}

void Shell::request_exit(std::optional<int> code) {
  require_main_thread("request_exit");
  if (exiting_) return;
  if (events_.exit_requested && !events_.exit_requested(code)) return;
  // An exit without a code, as after the last window closed, ends with 0.
  finish_exit(code.value_or(0));
}

void Shell::last_window_closed() {
  if (!exiting_) request_exit(std::nullopt);
}

void Shell::finish_exit(int code) {
  // Set before any handler or tear_down() runs, so that an exit request made from inside them
  // returns at once instead of starting a second exit.
  exiting_ = true;
  exit_code_ = code;
  prepare_exit();
  if (events_.exiting) events_.exiting();
  // Nothing posted from now on runs; a waiting ask() is answered as
  // dismissed when its task is dropped.
  queue_->close();
  tear_down();
  quit_loop();
}

namespace {

// The answer a waiting ask() receives, set once.
class AnswerSlot {
 public:
  void set(DialogAnswer answer) {
    std::lock_guard lock(mu_);
    // The first answer wins: the guard's later set({}) must not turn a chosen button into a
    // dismissal.
    if (answer_) return;
    answer_ = std::move(answer);
    cv_.notify_all();
  }
  DialogAnswer wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return answer_.has_value(); });
    return *answer_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<DialogAnswer> answer_;
};

// Held by the posted task and then by the dialog's callback: when the last
// of them goes, answered or dropped unanswered at the exit, the slot is set
// (to dismissed if nothing else set it).
struct AnswerGuard {
  std::shared_ptr<AnswerSlot> slot;
  ~AnswerGuard() { slot->set({}); }
};

}  // namespace

Result<DialogAnswer> Shell::ask(DialogSpec shape) {
  if (on_main_thread()) return fail("a dialog cannot be waited for on the main thread");
  auto slot = std::make_shared<AnswerSlot>();
  auto guard = std::make_shared<AnswerGuard>();
  guard->slot = slot;
  // On a closed queue the task is destroyed inside post(), and the slot is then set to dismissed
  // by the reset below.
  post([this, shape = std::move(shape), guard]() mutable {
    show_dialog(std::move(shape), [guard](DialogAnswer answer) { guard->slot->set(std::move(answer)); });
  });
  // Must come before the wait: while this thread held a share, a dropped task could not trigger
  // the guard's destructor and wait() would never return.
  guard.reset();
  return slot->wait();
}

}  // namespace qvl::shell
