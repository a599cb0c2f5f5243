// The loop, exit and dialog logic every shell shares, driven through the
// fake the way the app's own main drives the real shell: run() on a thread
// of its own, the test acting as the user and the platform.
#include "desktop/src/shell/shell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "shell/fake_shell.h"
#include "util/fault.h"

namespace qvl::shell {
namespace {

using testing::FakeShell;

// run() on a thread of its own, as the app's main would call it.
class RunningApp {
 public:
  // `shell` is held by reference and must outlive this object, and so must whatever the set-up
  // captures. The constructor returns once the shell reports that it runs, so a test can play the
  // user straight away.
  RunningApp(FakeShell& shell, std::function<Status()> setup)
      : code_(std::async(std::launch::async, [&shell, setup] { return shell.run(setup); })) {
    shell.wait_until_running();
  }
  // Blocks until run() returns. The future gives its value once, so a test may call this a single
  // time.
  int exit_code() { return code_.get(); }
  // A wait of zero seconds only looks at the state, so it can show that the app is still running
  // without holding up the test.
  bool ended() { return code_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

 private:
  // A future from std::async waits in its destructor, so a test that leaves without ending the app
  // would hang here.
  std::future<int> code_;
};

WindowSpec main_window() {
  WindowSpec shape;
  shape.label = "main";
  shape.url = app_url("/wallet.html");
  return shape;
}

TEST(Shell, SetUpRunsFirstThenPostedWorkInOrderOnTheMainThread) {
  FakeShell shell;
  std::vector<std::string> order;
  // Written by the set-up, which runs before any posted work, so the tasks can compare against it
  // without a lock. `order` needs none either, as long as the tasks share that one thread, which
  // off_main checks.
  std::thread::id setup_thread;
  std::atomic<int> off_main{0};
  shell.post([&] { order.push_back("posted before run"); });
  RunningApp app(shell, [&] {
    setup_thread = std::this_thread::get_id();
    order.push_back("setup");
    return Status{};
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        shell.post([&, t, i] {
          if (std::this_thread::get_id() != setup_thread) ++off_main;
          order.push_back(std::to_string(t) + ":" + std::to_string(i));
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  // The posting threads have been joined, so their 300 tasks are queued ahead of the exit request.
  shell.play_exit_request(0);
  EXPECT_EQ(app.exit_code(), 0);
  // One entry from the set-up, one posted before run() and 3 x 100 from the threads.
  ASSERT_EQ(order.size(), 302u);
  EXPECT_EQ(order[0], "setup");
  EXPECT_EQ(order[1], "posted before run");
  EXPECT_EQ(off_main.load(), 0);
  // Threads may interleave freely, but each one's own numbers must rise by one. For thread 1 the
  // entry "1:42" passes the prefix test, substr(2) gives 42, and the entry of that thread before
  // it must have been 41.
  for (int t = 0; t < 3; ++t) {
    int last = -1;
    for (const auto& entry : order) {
      if (entry.rfind(std::to_string(t) + ":", 0) != 0) continue;
      const int i = std::stoi(entry.substr(2));
      EXPECT_EQ(i, last + 1);
      last = i;
    }
  }
}

TEST(Shell, AFailedSetUpEndsTheAppWithItsTextAfterTheExitEvent) {
  FakeShell shell;
  int exiting = 0;
  RunEvents events;
  events.exiting = [&] { ++exiting; };
  shell.set_run_events(events);
  ::testing::internal::CaptureStderr();
  // Called on the test's own thread, without RunningApp: a failed set-up makes run() return by
  // itself, so nobody is needed to end it.
  const int code =
      shell.run([] { return Status(fail("cannot create the data directory /x: Permission denied")); });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "error: cannot create the data directory /x: Permission denied\n");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(exiting, 1) << "children the set-up started are stopped as at any exit";
}

TEST(Shell, ExitRequestsAreTheAppsToCancel) {
  FakeShell shell;
  std::vector<std::optional<int>> asked;
  int exiting = 0;
  bool keep_running = true;
  RunEvents events;
  // Returning true lets the exit happen. keep_running stays true throughout, so a request without
  // a code is cancelled and one with a code passes.
  events.exit_requested = [&](std::optional<int> code) {
    asked.push_back(code);
    return code.has_value() || !keep_running;
  };
  events.exiting = [&] { ++exiting; };
  shell.set_run_events(events);
  RunningApp app(shell, [&] {
    auto w = shell.create_window(main_window());
    return w.ok() ? Status{} : Status(w.error());
  });

  // The last window closes: an exit without a code, which the app cancels.
  EXPECT_TRUE(shell.play_close_request("main"));
  // The window is gone and the exit it caused was cancelled, so run() must not have returned.
  EXPECT_FALSE(app.ended());
  EXPECT_TRUE(shell.record().windows.empty());
  // A request with a code (the "quit" item) goes through.
  shell.play_exit_request(3);
  EXPECT_EQ(app.exit_code(), 3);
  EXPECT_EQ(asked, (std::vector<std::optional<int>>{std::nullopt, 3}));
  EXPECT_EQ(exiting, 1);
}

TEST(Shell, TheLastWindowClosingEndsTheAppWhenNothingCancels) {
  FakeShell shell;
  RunningApp app(shell, [&] {
    auto w = shell.create_window(main_window());
    if (!w.ok()) return Status(w.error());
    // The handler keeps the window once, then lets it close.
    auto keep = std::make_shared<bool>(true);
    (*w)->set_close_handler(
        [keep] { return std::exchange(*keep, false) ? CloseDecision::keep : CloseDecision::close; });
    return Status{};
  });
  // The first request finds the flag true, swaps it to false and answers keep. The second finds
  // false and lets the window close.
  EXPECT_FALSE(shell.play_close_request("main"));
  EXPECT_EQ(shell.record().windows.count("main"), 1u);
  EXPECT_TRUE(shell.play_close_request("main"));
  // No run events are set here, so nothing cancels the exit that follows the last window, and its
  // missing code becomes 0.
  EXPECT_EQ(app.exit_code(), 0);
  EXPECT_EQ(shell.record().closed_windows, std::vector<std::string>{"main"});
}

TEST(Shell, ABackgroundThreadWaitsForTheDialogAndTheMainThreadNever) {
  FakeShell shell;
  RunningApp app(shell, [] { return Status{}; });
  const DialogSpec shape{"Become a testnet validator?", "text", "Become a validator", "Cancel"};

  auto answer = std::async(std::launch::async, [&] { return shell.ask(shape); });
  // Waits up to 200 x 5 ms, one second, for the dialog to open, since an answer given earlier
  // would find none.
  for (int i = 0; i < 200 && shell.record().dialogs_open == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(shell.answer_dialog("Become a validator"));
  auto got = answer.get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->button, "Become a validator");

  // On the main thread it would wait for itself: it fails at once.
  std::promise<Result<DialogAnswer>> on_main;
  // The promise carries the result back from the main thread, and get() below waits until the
  // posted task has run.
  shell.post([&] { on_main.set_value(shell.ask(shape)); });
  auto refused = on_main.get_future().get();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "a dialog cannot be waited for on the main thread");

  // A dialog still open when the app ends answers its waiter as dismissed.
  auto pending = std::async(std::launch::async, [&] { return shell.ask(shape); });
  // The dialog must be open before the exit is requested. Otherwise the question could arrive
  // after the end, which is the separate case checked last.
  for (int i = 0; i < 200 && shell.record().dialogs_open == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  shell.play_exit_request(0);
  EXPECT_EQ(app.exit_code(), 0);
  auto dismissed = pending.get();
  ASSERT_TRUE(dismissed.ok());
  EXPECT_FALSE(dismissed->button.has_value());
  // After the exit nothing is shown: the waiter is answered at once.
  auto late = shell.ask(shape);
  ASSERT_TRUE(late.ok());
  EXPECT_FALSE(late->button.has_value());
}

TEST(Shell, EveryPageCallGetsOneAnswer) {
  FakeShell shell;
  std::vector<BridgeReply> held;
  std::vector<BridgeCall> calls;
  // The handler owns the reply it is given. It may answer at once, move it to another thread to
  // answer later, or let it be destroyed.
  shell.set_bridge_handler([&](BridgeCall call, BridgeReply reply) {
    calls.push_back(call);
    if (call.command == "now") reply.resolve(R"({"a":1})");
    if (call.command == "fails") reply.reject("unknown setting");
    if (call.command == "later") {
      std::thread([r = std::move(reply)]() mutable { r.resolve("null"); }).detach();
    }
    // "dropped": the reply goes unanswered.
  });
  RunningApp app(shell, [] { return Status{}; });
  const BridgeCall base{"main", "", "{}", true, std::string(kAppOrigin)};
  auto call = [&](const std::string& command) {
    BridgeCall c = base;
    c.command = command;
    return shell.play_bridge_call(c);
  };
  EXPECT_EQ(call("now"), (BridgeAnswer{true, R"({"a":1})"}));
  EXPECT_EQ(call("fails"), (BridgeAnswer{false, "unknown setting"}));
  EXPECT_EQ(call("later"), (BridgeAnswer{true, "null"}));
  // No branch touches this reply, so it is destroyed when the handler returns, and that alone must
  // produce the rejection the page sees.
  EXPECT_EQ(call("dropped"), (BridgeAnswer{false, std::string(BridgeReply::kUnanswered)}));
  EXPECT_EQ(calls.size(), 4u);
  shell.play_exit_request(0);
  EXPECT_EQ(app.exit_code(), 0);
}

TEST(Shell, WindowCallsOffTheMainThreadAreFaults) {
  FakeShell shell;
  auto elsewhere = std::async(std::launch::async, [&] {
    // The fault is caught inside the task and turned into text, so the test can compare the exact
    // message. run() has not been called, so the check has to work before the loop starts.
    try {
      (void)shell.create_window(main_window());
    } catch (const InternalFault& f) {
      return std::string(f.what());
    }
    return std::string("no fault");
  });
  EXPECT_EQ(elsewhere.get(), "Shell::create_window called off the main thread");
}

}  // namespace
}  // namespace qvl::shell
