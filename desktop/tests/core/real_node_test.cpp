// The main path against this tree's own quorveler-node: a one-validator
// local chain, a profile for it, and the core preparing, starting and
// watching a node that joins it, on a clock ten times faster than the real
// one.
#include <gtest/gtest.h>
#include <unistd.h>

#include "desktop/src/main/setup.h"
#include "desktop/src/main/status_thread.h"
#include "desktop_support.h"
#include "local_chain.h"
#include "util/file.h"

namespace qvl::desktop {
namespace {

using namespace std::chrono_literals;
using testing::FastClock;
using testing::TestPlatform;
using testkit::eventually;
using testkit::read_text;
using testkit::TempDir;

// The state letter of /proc/<pid>/stat ('T' stopped, 'Z' a zombie), 0 when
// the process is gone (also when it goes during the read, which fails then).
char process_state(pid_t pid) {
  const auto read = files::read_file<std::string>(fmt::format("/proc/{}/stat", pid), 4096);
  if (!read.ok()) return 0;
  const std::string& stat = *read;
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

class Lines final : public StatusSink {
 public:
  void show_status_line(const std::string& line) override {
    std::lock_guard lock(mu_);
    last_ = line;
  }
  std::string last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  std::string last_;
};

TEST(RealNode, PreparesStartsWatchesRestartsAndStops) {
  TempDir dir;
  // The chain: one validator on ports of the system's choosing, 2 s blocks.
  const testing::LocalChain chain(dir, QVL_NODE_BIN);
  const std::string& peer = chain.peer;
  const std::string& hash = chain.genesis_hash;

  FastClock clock(10);
  TestPlatform platform(clock);
  platform.set_env("QUORVELER_DATA_DIR", dir.path("app"));
  platform.set_env("QUORVELER_PROFILE", chain.profile_path());
  platform.set_env("QUORVELER_NODE_BIN", QVL_NODE_BIN);
  platform.set_env("QUORVELER_MACHINE_DIR", dir.path("machine"));
  auto setup = setup_core(platform);
  ASSERT_TRUE(setup.ok()) << setup.error().message;
  std::shared_ptr<Core> core = *setup;
  ASSERT_EQ(core->status().setup_error, std::nullopt);
  EXPECT_EQ(read_text(dir.path("app/node/.network-genesis-hash")), hash);
  const json::Value cfg = json::parse(read_text(dir.path("app/node/node.json"))).value();
  EXPECT_EQ(cfg.find("rpc")->as_string(), fmt::format("127.0.0.1:{}", core->api_port()));
  EXPECT_EQ(json::write(*cfg.find("peers")), "[\"" + peer + "\"]");

  Lines lines;
  auto log = [&] { return read_text(dir.path("app/logs/node.log")); };
  {
    StatusThread thread(core, platform, &lines);
    uint64_t seen = 0;
    ASSERT_TRUE(eventually(
        [&] {
          const StatusRecord s = core->status();
          seen = s.height;
          return s.synced && s.matches == true && s.height >= 2;
        },
        60s, 100ms))
        << log();
    EXPECT_TRUE(eventually([&] { return core->status().height > seen; }, 30s, 100ms));
    // The node's log is a file, not a terminal: no colour codes in it,
    // whatever the environment the app was started in.
    EXPECT_NE(log().find("INFO"), std::string::npos);
    EXPECT_EQ(log().find('\x1b'), std::string::npos) << log().substr(0, 400);
    const StatusRecord s = core->status();
    EXPECT_EQ(s.phase, "running");
    EXPECT_EQ(s.chain_id, chain.chain_id);
    EXPECT_TRUE(s.network_height);
    // The line is shown right after the record is written.
    EXPECT_TRUE(eventually([&] { return lines.last().rfind("Node: in sync \u00b7 height ", 0) == 0; }, 5s))
        << lines.last();

    // Killed: restarted after the first back-off, at the next tick.
    const NodeRunState before = core->supervisor().run_state();
    const Instant killed = clock.now();
    ::kill(static_cast<pid_t>(*before.pid), SIGKILL);
    ASSERT_TRUE(eventually(
        [&] {
          const NodeRunState r = core->supervisor().run_state();
          return r.phase == NodePhase::running && r.pid != before.pid;
        },
        30s, 5ms));
    // Not before the back-off; after it, up to a tick and the ticks' own
    // work, which on this clock counts ten times (each poll asks two
    // sanitized nodes over HTTP). The exact timing is the supervisor
    // test's, on a stepped clock, and the benchmark's, on the real one.
    const Duration restart = clock.now() - killed;
    EXPECT_GE(restart, 2s);
    EXPECT_LE(restart, 10s) << std::chrono::duration<double>(restart).count() << " s";
    EXPECT_EQ(core->supervisor().run_state().last_exit, "node exited (signal: 9 (SIGKILL))");
    EXPECT_EQ(core->supervisor().run_state().restarts, 1u);
    ASSERT_TRUE(eventually([&] { return core->status().synced; }, 60s, 100ms)) << log();

    // A node that does not act on SIGTERM (stopped, so the signal waits) is
    // killed 10 s (of the clock) after the stop began: the moment it leaves
    // the stopped state is when SIGKILL came. Its reaping comes after that
    // and costs a sanitized node tens of milliseconds, ten times over here.
    const auto pid = static_cast<pid_t>(*core->supervisor().run_state().pid);
    ::kill(pid, SIGSTOP);
    ASSERT_TRUE(eventually([&] { return process_state(pid) == 'T'; }, 5s, 1ms));
    std::atomic<bool> watching{true};
    std::optional<Instant> killed_at;
    std::thread watcher([&] {
      // Looked at once more after the stop has returned: on a loaded
      // machine this thread may not have run between the kill and then.
      for (bool last = false; !last; std::this_thread::sleep_for(1ms)) {
        last = !watching.load();
        if (process_state(pid) != 'T') {
          killed_at = clock.now();
          return;
        }
      }
    });
    const Instant stopping = clock.now();
    core->supervisor().stop();
    const Duration took = clock.now() - stopping;
    watching.store(false);
    watcher.join();
    ASSERT_TRUE(killed_at);
    EXPECT_GE(*killed_at - stopping, 10s) << std::chrono::duration<double>(*killed_at - stopping).count() << " s";
    // One poll of 100 ms late at most, and this watcher's millisecond, both
    // ten times over; a sleep that overruns on a loaded machine counts so
    // too. The exact bound is the supervisor test's, on a stepped clock.
    EXPECT_LE(*killed_at - stopping, 10s + 100ms + 600ms)
        << std::chrono::duration<double>(*killed_at - stopping).count() << " s";
    EXPECT_GE(took, *killed_at - stopping);
    EXPECT_TRUE(testing::has_ended(pid));
    EXPECT_EQ(core->supervisor().run_state().phase, NodePhase::stopped);
    EXPECT_TRUE(eventually([&] { return core->status().phase == "stopped"; }, 5s));
    EXPECT_TRUE(eventually([&] { return lines.last() == "Node: stopped"; }, 5s)) << lines.last();
  }
}

}  // namespace
}  // namespace qvl::desktop
