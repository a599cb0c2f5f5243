// The supervisor against a fake node program: back-off, restarts, spawn
// failures, stopping, the exit descriptions and one-off commands.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "desktop/src/node/supervisor.h"
#include "desktop_support.h"

namespace qvl::desktop {
namespace {

using namespace std::chrono_literals;
using testing::FakeNode;
using testing::StepClock;
using testing::wait_exited;
using testkit::read_text;
using testkit::TempDir;

TEST(ExitDescription, TheTextsOfEveryKindOfEnd) {
  const std::vector<std::pair<int, std::string>> cases = {
      {W_EXITCODE(0, 0), "exit status: 0"},
      {W_EXITCODE(101, 0), "exit status: 101"},
      {W_EXITCODE(0, SIGKILL), "signal: 9 (SIGKILL)"},
      {W_EXITCODE(0, SIGTERM), "signal: 15 (SIGTERM)"},
      {W_EXITCODE(0, SIGABRT) | WCOREFLAG, "signal: 6 (SIGABRT) (core dumped)"},
      {W_EXITCODE(0, SIGIO), "signal: 29 (SIGIO)"},
      {W_EXITCODE(0, 16), "signal: 16"},  // SIGSTKFLT has no name part
      {W_EXITCODE(0, 34), "signal: 34"},
      {W_STOPCODE(SIGSTOP), "stopped (not terminated) by signal: 19 (SIGSTOP)"},
      {W_STOPCODE(SIGTSTP), "stopped (not terminated) by signal: 20 (SIGTSTP)"},
      {0xffff, "continued (WIFCONTINUED)"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(exit_description(status), text) << status;
}

class NodeSupervision : public ::testing::Test {
 protected:
  SupervisorPaths paths() {
    std::filesystem::create_directories(data_.path("node"));
    std::filesystem::create_directories(data_.path("logs"));
    return {data_.path(""), data_.path("node"), data_.path("logs/node.log"), node_.program(), data_.path("settings.json")};
  }
  // Supervise steps one second of the clock apart until `done` holds;
  // the seconds that took.
  template <typename Done>
  int tick_until(NodeSupervisor& s, Done done, int limit = 200) {
    for (int t = 1; t <= limit; ++t) {
      clock_.advance(std::chrono::seconds(1));
      s.supervise_step();
      if (done()) return t;
    }
    return -1;
  }
  // The seconds from now until the next spawn, once the running child ended.
  int next_restart(NodeSupervisor& s) {
    const NodeRunState before = s.run_state();
    EXPECT_EQ(before.phase, NodePhase::running);
    EXPECT_TRUE(wait_exited(static_cast<pid_t>(*before.pid)));
    EXPECT_EQ(tick_until(s, [&] { return s.run_state().phase == NodePhase::restarting; }), 1);
    return 1 + tick_until(s, [&] { return s.run_state().phase == NodePhase::running; });
  }

  TempDir data_;
  FakeNode node_;
  StepClock clock_;
};

TEST_F(NodeSupervision, BackOffDoublesToAMinuteAndResetsAfterALongRun) {
  node_.set_mode("exit");
  NodeSupervisor s(paths(), clock_);
  s.start();
  ASSERT_EQ(s.run_state().phase, NodePhase::running);
  // Each exit is seen at the next tick; the spawn follows after the delay.
  std::vector<int> delays;
  for (int i = 0; i < 7; ++i) {
    delays.push_back(next_restart(s) - 1);
    EXPECT_EQ(s.run_state().restarts, static_cast<uint32_t>(i + 1));
  }
  EXPECT_EQ(delays, (std::vector<int>{2, 4, 8, 16, 32, 60, 60}));
  EXPECT_EQ(s.run_state().last_exit, "node exited (exit status: 3)");

  // A run of exactly 120 seconds keeps the doubled delay; one of 120 s and
  // a nanosecond brings it back to 2 s.
  ASSERT_TRUE(wait_exited(static_cast<pid_t>(*s.run_state().pid)));
  EXPECT_EQ(node_.runs(), 8);
  node_.set_mode("sleep");
  ASSERT_EQ(next_restart(s) - 1, 60);
  for (auto [ran, delay] : {std::pair{Duration(std::chrono::seconds(120)), 60},
                            std::pair{Duration(std::chrono::seconds(120) + std::chrono::nanoseconds(1)), 2}}) {
    const NodeRunState running = s.run_state();
    // The tick that sees the exit comes `ran` after the spawn.
    clock_.advance(ran - std::chrono::seconds(1));
    ::kill(static_cast<pid_t>(*running.pid), SIGKILL);
    ASSERT_TRUE(wait_exited(static_cast<pid_t>(*running.pid)));
    EXPECT_EQ(tick_until(s, [&] { return s.run_state().phase == NodePhase::restarting; }), 1);
    EXPECT_EQ(s.run_state().last_exit, "node exited (signal: 9 (SIGKILL))");
    EXPECT_EQ(tick_until(s, [&] { return s.run_state().phase == NodePhase::running; }), delay);
  }
}

TEST_F(NodeSupervision, RestartSkipsAPendingDelay) {
  node_.set_mode("exit");
  NodeSupervisor s(paths(), clock_);
  s.start();
  for (int i = 0; i < 6; ++i) next_restart(s);  // the next delay is 60 s
  ASSERT_TRUE(wait_exited(static_cast<pid_t>(*s.run_state().pid)));
  ASSERT_EQ(tick_until(s, [&] { return s.run_state().phase == NodePhase::restarting; }), 1);
  node_.set_mode("sleep");
  s.restart();
  ASSERT_TRUE(testkit::eventually([&] { return s.run_state().phase == NodePhase::running; }, 10s));
  EXPECT_TRUE(testkit::eventually([&] { return node_.runs() == 8; }, 5s));
}

TEST_F(NodeSupervision, AProgramThatCannotStartIsRetriedEveryTenSeconds) {
  SupervisorPaths p = paths();
  p.node_program = data_.path("missing/quorveler-node");
  NodeSupervisor s(p, clock_);
  s.start();
  NodeRunState st = s.run_state();
  EXPECT_EQ(st.phase, NodePhase::error);
  EXPECT_EQ(st.last_exit, "cannot start the node (" + p.node_program + "): No such file or directory");
  EXPECT_EQ(st.restarts, 0u);
  // The failed spawn is the only attempt until ten seconds have passed.
  std::filesystem::create_directories(data_.path("missing"));
  std::filesystem::create_symlink(node_.program(), p.node_program);
  EXPECT_EQ(tick_until(s, [&] { return s.run_state().phase == NodePhase::running; }), 10);
  EXPECT_EQ(s.run_state().last_exit, st.last_exit);  // kept after the spawn

  // A log file that cannot be opened: the system's text alone.
  SupervisorPaths bad = paths();
  bad.log_file = data_.path("no-such-folder/node.log");
  NodeSupervisor t(bad, clock_);
  t.start();
  EXPECT_EQ(t.run_state().phase, NodePhase::error);
  EXPECT_EQ(t.run_state().last_exit, "No such file or directory");
}

TEST_F(NodeSupervision, AFailedExitCarriesTheNodesReasonAndHowToRepairIt) {
  const std::string node = data_.path("node");
  const std::string store_hint = "The node's chain data in " + node +
                                 "/data is damaged. To repair: quit Quorveler, move everything in that folder "
                                 "except sign_state.json and lock_state.json into another folder, and start "
                                 "Quorveler again; the node then fetches the chain from its peers.";
  struct Case {
    std::string output;  // what the child writes to the log
    int status;
    std::optional<std::string> problem;
    std::string hint;  // the start of the hint; empty: no hint
    std::string config = "";
  };
  const std::vector<Case> cases = {
      {"2026-01-01T00:00:00.000000Z  INFO opening the store\n"
       "Error: block file data/blocks/000000000042.zst is corrupt: Unknown frame descriptor\n",
       1, "block file data/blocks/000000000042.zst is corrupt: Unknown frame descriptor", store_hint},
      {"Error: stored block 7 is invalid; the data directory is corrupt: commit is for a different height\n", 1,
       "stored block 7 is invalid; the data directory is corrupt: commit is for a different height", store_hint},
      {"Error: cannot read snapshot " + node + "/data/snapshots/000000000500.json: Input/output error\n", 1,
       "cannot read snapshot " + node + "/data/snapshots/000000000500.json: Input/output error", store_hint},
      // node.json names another data folder: the hint names that one.
      {"Error: block file chain/blocks/000000000001.zst is corrupt: Truncated frame\n", 1,
       "block file chain/blocks/000000000001.zst is corrupt: Truncated frame",
       "The node's chain data in " + node + "/chain is damaged.", R"({"data_dir": "chain"})"},
      {"Error: cannot read data/sign_state.json: Input/output error\n", 1,
       "cannot read data/sign_state.json: Input/output error",
       "A double-sign guard file in " + node + "/data is damaged; never delete it"},
      {"Error: reading node.json: invalid type: string, expected u64 at line 3 column 20\n", 1,
       "reading node.json: invalid type: string, expected u64 at line 3 column 20",
       "The node refuses its configuration. To repair: quit Quorveler and move " + node + "/node.json"},
      // A halt is logged, not printed after "Error: ".
      {"2026-01-01T00:00:00.000000Z ERROR HALTED: two valid commits at height 9\n", 3,
       "HALTED: two valid commits at height 9", "The node's log " + data_.path("logs/node.log") + " tells more"},
      // Nothing said: no reason is made up.
      {"2026-01-01T00:00:00.000000Z  INFO starting\n", 1, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    std::filesystem::remove(data_.path("node/node.json"));
    if (!c.config.empty()) testing::write_file(data_.path("node/node.json"), c.config);
    node_.set_failure(c.output, c.status);
    NodeSupervisor s(paths(), clock_);
    s.start();
    ASSERT_TRUE(wait_exited(static_cast<pid_t>(*s.run_state().pid)));
    ASSERT_EQ(tick_until(s, [&] { return s.run_state().phase == NodePhase::restarting; }), 1);
    const NodeRunState st = s.run_state();
    EXPECT_EQ(st.last_exit, fmt::format("node exited (exit status: {})", c.status));
    EXPECT_EQ(st.problem, c.problem);
    if (c.hint.empty()) {
      EXPECT_EQ(st.repair, std::nullopt);
    } else {
      ASSERT_TRUE(st.repair);
      EXPECT_EQ(st.repair->rfind(c.hint, 0), 0u) << *st.repair;
    }
  }
  // The log still holds the earlier children's lines: only what this child
  // wrote counts, and an end by a signal clears the reason.
  node_.set_mode("sleep");
  NodeSupervisor s(paths(), clock_);
  s.start();
  ASSERT_EQ(::kill(static_cast<pid_t>(*s.run_state().pid), SIGKILL), 0);
  ASSERT_TRUE(wait_exited(static_cast<pid_t>(*s.run_state().pid)));
  ASSERT_EQ(tick_until(s, [&] { return s.run_state().phase == NodePhase::restarting; }), 1);
  EXPECT_EQ(s.run_state().problem, std::nullopt);
  EXPECT_EQ(s.run_state().repair, std::nullopt);
}

TEST_F(NodeSupervision, TheChildsFilesAndEnvironment) {
  NodeSupervisor s(paths(), clock_);
  s.start();
  const NodeRunState st = s.run_state();
  ASSERT_EQ(st.phase, NodePhase::running);
  ASSERT_TRUE(testing::wait_sleeping(static_cast<pid_t>(*st.pid)));
  EXPECT_EQ(read_text(data_.path("node.pid")), std::to_string(*st.pid));  // digits only
  EXPECT_EQ(read_text(node_.path("runs")), "run " + std::to_string(*st.pid) + "\n");
  EXPECT_EQ(std::filesystem::read_symlink(fmt::format("/proc/{}/cwd", *st.pid)), data_.path("node"));
  // Its output goes to the log, its input comes from /dev/null, and it has
  // no descriptor of the app's beyond those three.
  EXPECT_EQ(std::filesystem::read_symlink(fmt::format("/proc/{}/fd/0", *st.pid)), "/dev/null");
  EXPECT_EQ(std::filesystem::read_symlink(fmt::format("/proc/{}/fd/1", *st.pid)), data_.path("logs/node.log"));
  EXPECT_EQ(std::filesystem::read_symlink(fmt::format("/proc/{}/fd/2", *st.pid)), data_.path("logs/node.log"));
  // (Counted once the exec has closed the shell's own descriptors: the name
  // changes a moment before.)
  auto fds = [&] {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", *st.pid))) ++n;
    return n;
  };
  EXPECT_TRUE(testkit::eventually([&] { return fds() == 3; }, 5s)) << fds();
  s.start();  // already running: nothing more
  EXPECT_EQ(s.run_state().pid, st.pid);
  EXPECT_EQ(node_.runs(), 1);
}

TEST_F(NodeSupervision, StopEndsTheChildWithTermOrAfterTenSecondsWithKill) {
  NodeSupervisor s(paths(), clock_);
  s.stop();  // no child: stopped at once, nothing else changes
  EXPECT_EQ(s.run_state(), NodeRunState{});

  for (const char* mode : {"sleep", "ignore-term"}) {
    node_.set_mode(mode);
    s.start();
    const auto pid = static_cast<pid_t>(*s.run_state().pid);
    ASSERT_TRUE(testing::wait_sleeping(pid));
    const Instant began = clock_.now();
    s.stop();
    const Duration took = clock_.now() - began;
    EXPECT_TRUE(testing::has_ended(pid)) << mode;
    EXPECT_EQ(s.run_state().phase, NodePhase::stopped);
    EXPECT_FALSE(s.run_state().pid);
    if (std::string_view(mode) == "sleep") {
      EXPECT_LT(took, std::chrono::seconds(10)) << mode;
    } else {
      EXPECT_GE(took, std::chrono::seconds(10));
      EXPECT_LE(took, std::chrono::seconds(10) + std::chrono::milliseconds(100));
    }
    // Not wanted any more: no step spawns again.
    clock_.advance(std::chrono::minutes(5));
    s.supervise_step();
    EXPECT_EQ(s.run_state().phase, NodePhase::stopped);
  }
  EXPECT_EQ(s.run_state().last_exit, std::nullopt);  // stop records no exit
  EXPECT_EQ(node_.runs(), 2);
}

TEST_F(NodeSupervision, AnExitWhileNotWantedIsStopped) {
  node_.set_mode("exit");
  NodeSupervisor s(paths(), clock_);
  s.start();
  const auto pid = static_cast<pid_t>(*s.run_state().pid);
  ASSERT_TRUE(wait_exited(pid));
  s.stop();
  EXPECT_EQ(s.run_state().phase, NodePhase::stopped);
  EXPECT_EQ(s.run_state().restarts, 0u);
}

TEST_F(NodeSupervision, ShutdownOutlastsARestartAndRefusesStarts) {
  node_.set_mode("ignore-term");
  auto s = std::make_unique<NodeSupervisor>(paths(), clock_);
  s->start();
  const auto first = static_cast<pid_t>(*s->run_state().pid);
  ASSERT_TRUE(testing::wait_sleeping(first));
  // The restart thread is still waiting out the first child's grace when
  // the app exits: no node may be spawned after that, none may remain.
  s->restart();
  std::this_thread::sleep_for(20ms);
  s->shutdown();
  EXPECT_EQ(s->run_state().phase, NodePhase::stopped);
  EXPECT_FALSE(s->run_state().pid);
  s->start();
  s->supervise_step();
  EXPECT_EQ(s->run_state().phase, NodePhase::stopped);
  EXPECT_EQ(node_.runs(), 1);
  EXPECT_TRUE(testing::has_ended(first));
}

TEST_F(NodeSupervision, RunCaptureAndKeyAddress) {
  NodeSupervisor s(paths(), clock_);
  auto address = key_address(s, "/some/key.json");
  ASSERT_TRUE(address.ok()) << address.error().message();
  EXPECT_EQ(*address, "tqvlr1fakeaddress");
  auto out = s.run_capture({"address", "--key", "x"});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "address: tqvlr1fakeaddress");  // without its line feed

  node_.set_init("fail");
  auto failed = s.run_capture({"init-node", "--dir", data_.path("n")});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "`init-node` failed: init-node: bad genesis");

  SupervisorPaths p = paths();
  p.node_program = data_.path("absent");
  NodeSupervisor none(p, clock_);
  EXPECT_EQ(none.run_capture({"address"}).error().message(),
            "cannot run the node program (" + p.node_program + "): No such file or directory");
  EXPECT_EQ(key_address(none, "k").error().message(), none.run_capture({"address"}).error().message());
}

}  // namespace
}  // namespace qvl::desktop
