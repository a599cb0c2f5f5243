// Crash safety with real processes: a child saves blocks, snapshots and
// guard points in a loop and is killed with SIGKILL at a random moment;
// after each kill the store opens, every block the child reported saved
// loads with its whole commit, the newest snapshot reads, and the guard's
// last point is never below the last one reported.
//
// 20 kills by default; QVL_CRASH_KILLS sets another number (100 for the
// long run).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>
#include <thread>

#include "store/sign_guard.h"
#include "store_fixtures.h"

namespace qvl::store {
namespace {

using namespace testing;

// One child process, killed and reaped by its pid when this goes, on every
// path out of the test.
class Child {
 public:
  Child(const std::string& program, const std::string& dir) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      execl(program.c_str(), program.c_str(), dir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    kill_and_reap();
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // SIGKILL, then wait for it; returns its wait status.
  int kill_and_reap() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status_;
  }
  // Waits (up to `ms`) until the child has written a first whole line, so
  // that each kill lands while it is busy writing.
  bool wait_for_line(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got_.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      got_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Everything the child wrote (call after it is gone: reads to the end).
  std::string output() {
    char buf[4096];
    for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;) got_.append(buf, static_cast<size_t>(n));
    return got_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = 0;
  std::string got_;
};

struct Reported {
  uint64_t block = 0, snapshot = 0, guard = 0;
};

Reported parse(const std::string& out) {
  Reported r;
  std::istringstream in(out);
  std::string kind;
  uint64_t h;
  while (in >> kind >> h) {
    if (kind == "block") r.block = h;
    if (kind == "snapshot") r.snapshot = h;
    if (kind == "guard") r.guard = h;
  }
  return r;
}

TEST(CrashSafety, KilledWriterLeavesAConsistentStore) {
  int kills = 20;
  if (const char* env = std::getenv("QVL_CRASH_KILLS")) kills = std::atoi(env);
  TempDir t;
  const std::string dir = t.sub("data");
  std::mt19937_64 rng(std::random_device{}());
  Reported seen;  // the highest reported so far, over all runs
  int kills_done = 0;
  for (int round = 0; round < kills; ++round) {
    SCOPED_TRACE(fmt::format("kill {}", round + 1));
    Child child(QVL_CRASH_CHILD, dir);
    ASSERT_TRUE(child.wait_for_line(20'000)) << "the child wrote nothing";
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40'000));
    const int status = child.kill_and_reap();
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own: " << child.output();
    ++kills_done;
    const Reported r = parse(child.output());
    if (r.block) seen.block = std::max(seen.block, r.block);
    if (r.snapshot) seen.snapshot = std::max(seen.snapshot, r.snapshot);
    if (r.guard) seen.guard = std::max(seen.guard, r.guard);

    auto store = Store::open(dir, 1);
    ASSERT_TRUE(store.ok()) << store.error().message();
    auto lock = lock_data_dir(dir);  // a killed holder leaves no lock behind
    ASSERT_TRUE(lock.ok()) << lock.error().message();
    for (uint64_t h = 1; h <= seen.block; ++h) {
      auto b = store->load(h);
      ASSERT_TRUE(b.ok()) << h << ": " << b.error().message();
      ASSERT_TRUE(*b) << "block " << h << " was reported saved and is missing";
      ASSERT_EQ((*b)->block, block_at(h, 20, 3309)) << h;
      ASSERT_EQ((*b)->commit, commit_for(h, 20, 3309)) << h;
    }
    if (seen.snapshot) {
      auto snap = store->latest_snapshot();
      ASSERT_TRUE(snap.ok()) << snap.error().message();
      ASSERT_TRUE(*snap);
      ASSERT_GE((*snap)->header.height, seen.snapshot);
    }
    auto guard = SignGuard::open(dir);
    ASSERT_TRUE(guard.ok()) << guard.error().message();
    ASSERT_GE(guard->last.height, seen.guard);
  }
  EXPECT_EQ(kills_done, kills);
  EXPECT_GT(seen.block, 0u) << "the child never reported a block";
}

}  // namespace
}  // namespace qvl::store
