// The supervisor's exits: in a real process of its own (node_exit_probe),
// a halted node ends with exit code 3 and a faulted consensus loop with 101,
// each after its ERROR line; in this process, with the exit recorded, a halt
// publishes the view for the event that caused it and handles nothing queued
// after it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixture.h"
#include "node/runtime.h"
#include "node/supervisor.h"
#include "support/temp_dir.h"

extern char** environ;

namespace qvl::nodetest {
namespace {

using namespace std::chrono_literals;

struct ProbeRun {
  int exit_code = -1;  // -1: killed after the time limit
  std::string err;
};

// Runs node_exit_probe (beside this test binary) with `mode`, its standard
// error in a file; kills it by its pid if it has not ended in 30 s.
ProbeRun run_probe(const std::string& mode, const testkit::TempDir& tmp) {
  const std::string probe =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "node_exit_probe").string();
  const std::string err_path = tmp.path("stderr.txt");
  const std::string dir = tmp.path("chain");
  std::filesystem::create_directory(dir);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {probe, mode, dir};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, probe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ProbeRun run;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << probe << ": " << std::strerror(spawned);
    return run;
  }
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the probe did not end in time";
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  std::ifstream in(err_path);
  std::stringstream ss;
  ss << in.rdbuf();
  run.err = ss.str();
  return run;
}

TEST(Supervisor, EndsTheProcessWithTheExitCodeOfHowTheLoopEnded) {
  struct Row {
    const char* mode;
    int code;
    const char* line;  // the last ERROR line
  };
  const Row rows[] = {
      {"halt", 3, "error HALTED: final block 2 (+2/3 committed) panicked when applied on this node"},
      {"fault", 101, "error consensus task panicked; exiting"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    testkit::TempDir tmp;
    const ProbeRun run = run_probe(row.mode, tmp);
    EXPECT_EQ(run.exit_code, row.code) << run.err;
    EXPECT_NE(run.err.find(row.line), std::string::npos) << run.err;
    // Block 1 was final before the planted fault.
    EXPECT_NE(run.err.find("info block 1 final"), std::string::npos) << run.err;
  }
}

// The recording exit of a test.
struct Exits {
  std::vector<int> codes;
  ExitFn fn() {
    return [this](int c) { codes.push_back(c); };
  }
};

TEST(Supervisor, ReportsEachEndOfTheLoop) {
  struct Row {
    const char* name;
    std::function<std::optional<std::string>()> loop;
    LoopEnd end;
    std::vector<int> codes;
  };
  const std::vector<Row> rows = {
      {"queue closed", [] { return std::optional<std::string>(); }, LoopEnd::stopped, {}},
      {"halt", [] { return std::optional<std::string>("two commits"); }, LoopEnd::halted, {kExitHalted}},
      {"fault", []() -> std::optional<std::string> { fault("planted"); }, LoopEnd::panicked, {kExitPanicked}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::packaged_task<std::optional<std::string>()> task(row.loop);
    LoopResult result = task.get_future();
    std::thread t(std::move(task));
    Exits exits;
    EXPECT_EQ(supervise(std::move(result), exits.fn()), row.end);
    EXPECT_EQ(exits.codes, row.codes);
    t.join();
  }
}

// A halt set while handling an event: the view is published for that event,
// the supervisor exits with 3, and the events queued behind it are never
// handled; their reply channels close.
TEST(Supervisor, AHaltPublishesThenEndsAndQueuedEventsAreNeverHandled) {
  NodeFixture f(4, std::nullopt);
  Block b = f.block_for(0);
  b.header.proof = kFaultProof;
  ASSERT_TRUE(f.node->accept_proposal(signed_proposal(f.st(), f.keys[f.leader_index(0)], 0, -1, b)).ok());
  for (size_t i : {1, 2}) ASSERT_TRUE(*f.node->add_vote(f.vote(i, VoteType::Precommit, 0, b.header.hash())));
  f.node->validity.clear();
  f.node->validity[body_key(b)] = true;  // only a fault during finalisation halts
  f.node->round = 0;
  f.node->view->write([](View& v) { v.round = 77; });

  EventQueue events(16);
  TimerQueue timers(16);
  ASSERT_TRUE(events.send(PeerEvent{1, VoteMsg{f.vote(3, VoteType::Precommit, 0, b.header.hash())}}));
  ASSERT_TRUE(events.send(PeerEvent{7, HelloMsg{f.st().chain_id, f.node->genesis_hex, 50}}));
  auto [reply, answer] = Reply::make();
  ASSERT_TRUE(events.send(SubmitEvent{Tx{}, std::move(reply)}));

  Wakeup wake;
  std::packaged_task<std::optional<std::string>()> task(
      [&] { return run_consensus_loop(*f.node, timers, events, wake, [&] { return f.env.mono; }); });
  LoopResult result = task.get_future();
  task();
  Exits exits;
  EXPECT_EQ(supervise(std::move(result), exits.fn()), LoopEnd::halted);
  EXPECT_EQ(exits.codes, std::vector<int>{kExitHalted});
  EXPECT_EQ(f.node->view->read().round, 0u) << "the view was not published for the halting event";
  EXPECT_TRUE(f.wire.of<GetBlocksMsg>().empty()) << "an event queued after the halt was handled";
  EXPECT_TRUE(events.drained());
  try {
    (void)answer.get();
    ADD_FAILURE() << "a request queued after the halt was answered";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
}

}  // namespace
}  // namespace qvl::nodetest
