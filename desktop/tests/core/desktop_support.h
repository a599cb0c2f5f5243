// Test doubles of the desktop core: clocks that run minutes in seconds, a
// platform whose environment and sleep guard a test sets, and a fake
// quorveler-node (a shell script whose behaviour a file beside it chooses).
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/src/main/core.h"
#include "desktop/src/main/platform.h"
#include "desktop/src/node/clock.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace qvl::desktop::testing {

using namespace std::chrono_literals;

// Time that moves only when a test advances it or someone sleeps on it. A
// sleep also waits a little real time (a hundredth, at most 2 ms), so that
// real processes get to act between the polls of a loop that sleeps: ten
// seconds of 100 ms polls give a child 100 ms of real time to end.
class StepClock final : public Clock {
 public:
  Instant now() const override { return Instant(std::chrono::nanoseconds(ns_.load())); }
  void sleep_for(Duration d) const override {
    ns_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    std::this_thread::sleep_for(std::min<Duration>(d / 100, 2ms));
  }
  void advance(Duration d) { ns_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()); }

 private:
  mutable std::atomic<int64_t> ns_{int64_t{3600} * 1'000'000'000};
};

// The real clock, `factor` times faster: now() runs ahead and sleeps are
// shorter by that factor.
class FastClock final : public Clock {
 public:
  explicit FastClock(int factor) : factor_(factor), start_(std::chrono::steady_clock::now()) {}
  Instant now() const override { return start_ + (std::chrono::steady_clock::now() - start_) * factor_; }
  void sleep_for(Duration d) const override { std::this_thread::sleep_for(d / factor_); }

 private:
  const int factor_;
  const Instant start_;
};

// Records what the status thread asks of it; `available` false makes every
// take fail, as where there is no system bus.
class RecordingSleepGuard final : public SleepGuard {
 public:
  struct Held final : PowerAssertion {
    explicit Held(RecordingSleepGuard& g) : guard(g) { ++guard.held; }
    ~Held() override { --guard.held; }
    RecordingSleepGuard& guard;
  };
  std::unique_ptr<PowerAssertion> take() override {
    ++takes;
    if (!available) return nullptr;
    return std::make_unique<Held>(*this);
  }
  std::atomic<bool> available{true};
  std::atomic<int> takes{0};
  std::atomic<int> held{0};
};

// The system platform with a test's own environment (nothing else of the
// process's), clock, sleep guard and executable path.
class TestPlatform final : public SystemPlatform {
 public:
  explicit TestPlatform(const Clock& clock = SystemClock::instance()) : clock_(&clock) {}
  std::optional<std::string> env(std::string_view name) const override {
    std::lock_guard lock(mu_);
    auto it = env_.find(std::string(name));
    if (it == env_.end()) return std::nullopt;
    return it->second;
  }
  void set_env(const std::string& name, const std::string& value) {
    std::lock_guard lock(mu_);
    env_[name] = value;
  }
  void unset_env(const std::string& name) {
    std::lock_guard lock(mu_);
    env_.erase(name);
  }
  std::optional<std::string> executable_path() const override { return exe_; }
  void set_executable(std::optional<std::string> exe) { exe_ = std::move(exe); }
  SleepGuard& sleep_guard() override { return sleep; }
  const Clock& clock() const override { return *clock_; }
  void warn(std::string_view message) override {
    std::lock_guard lock(mu_);
    warnings.emplace_back(message);
  }

  RecordingSleepGuard sleep;
  std::vector<std::string> warnings;

 private:
  const Clock* clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> env_;
  std::optional<std::string> exe_;
};

// Points an app at its data directory, node program, machine directory and
// profile source through the four variables it reads.
inline void point_app_at(TestPlatform& p, const std::string& data_dir, const std::string& node_program,
                         const std::string& machine_dir, const std::string& profile) {
  p.set_env("QUORVELER_DATA_DIR", data_dir);
  p.set_env("QUORVELER_NODE_BIN", node_program);
  p.set_env("QUORVELER_MACHINE_DIR", machine_dir);
  p.set_env("QUORVELER_PROFILE", profile);
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A quorveler-node stand-in. `address` prints an address; `init-node`
// succeeds with a node.json or fails with its standard error, as the file
// `init` beside the script says; `run` does what the file `mode` says:
//   exit         exits at once with status 3
//   sleep        sleeps until a signal ends it
//   ignore-term  ignores SIGTERM (only SIGKILL ends it)
// Every run appends "run <pid>" to the file `runs`.
class FakeNode {
 public:
  FakeNode() {
    write_file(program(), R"SH(#!/bin/sh
here=$(dirname "$0")
case "$1" in
  address) echo "$3" >> "$here/addresses"; echo "address: tqvlr1fakeaddress"; exit 0 ;;
  init-node)
    if [ "$(cat "$here/init" 2>/dev/null)" = fail ]; then echo "init-node: bad genesis" >&2; exit 1; fi
    mkdir -p "$3" && printf '{"listen": "0.0.0.0:26656", "rpc": "127.0.0.1:8545", "args": "%s"}' "$*" > "$3/node.json"
    exit 0 ;;
esac
echo "run $$" >> "$here/runs"
case "$(cat "$here/mode" 2>/dev/null)" in
  exit) exit 3 ;;
  fail) cat "$here/output"; exit "$(cat "$here/status")" ;;
  ignore-term) trap '' TERM; exec sleep 600 ;;
  *) exec sleep 600 ;;
esac
)SH");
    ::chmod(program().c_str(), 0755);
    set_mode("sleep");
  }
  std::string program() const { return dir_.path("quorveler-node"); }
  std::string path(std::string_view name) const { return dir_.path(name); }
  void set_mode(const std::string& mode) { write_file(dir_.path("mode"), mode); }
  void set_init(const std::string& init) { write_file(dir_.path("init"), init); }
  // `run` writes `output` (to the log) and exits with `status`.
  void set_failure(const std::string& output, int status) {
    write_file(dir_.path("output"), output);
    write_file(dir_.path("status"), std::to_string(status));
    set_mode("fail");
  }
  int runs() const { return lines("runs"); }
  int address_runs() const { return lines("addresses"); }
  int lines(const std::string& file) const {
    std::ifstream in(dir_.path(file));
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
  }

 private:
  testkit::TempDir dir_;
};

// A Core over a fresh data directory <dir>/data (its node/ and logs/
// folders made), its machine lock in <dir>/machine.
inline std::shared_ptr<Core> make_core(const testkit::TempDir& dir, const Clock& clock,
                                       const std::string& node_program, Settings settings = {}) {
  const DataPaths p = derive_paths(dir.path("data"), node_program);
  std::filesystem::create_directories(p.node_dir);
  std::filesystem::create_directories(dir.path("data/logs"));
  auto lock = take_instance_lock(p.data_dir);
  return std::make_shared<Core>(p, settings, std::move(lock.value()), dir.path("machine/validator.lock"), clock);
}

// Whether process `pid`, a child of this one, has ended; it is not reaped.
inline bool has_exited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Whether process `pid` has ended: reaped already, or a zombie.
inline bool has_ended(pid_t pid) { return ::kill(pid, 0) != 0 || has_exited(pid); }

// Waits until the fake node's `run` has become `sleep`, so that it acts on
// signals as its mode says.
inline bool wait_sleeping(pid_t pid) {
  return testkit::eventually([&] { return SystemPlatform().process_name(static_cast<uint32_t>(pid)) == "sleep"; }, 10s,
                             1ms);
}

inline bool wait_exited(pid_t pid, std::chrono::milliseconds limit = 10s) {
  return testkit::eventually([&] { return has_exited(pid); }, limit, 2ms);
}

}  // namespace qvl::desktop::testing
