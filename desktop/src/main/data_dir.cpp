/*
 * Names the files of the data directory and does the start-up work on them: locking it, stopping a
 * node left from an earlier run and rotating the node log. The instance lock has to be held before
 * stop_leftover_node runs, or node.pid could name the live node of another app. The log is best
 * rotated before a node opens it, since a process that has the file open keeps writing to the
 * renamed one.
 */
#include "desktop/src/main/data_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>

#include "desktop/src/node/text.h"
#include "util/text.h"

namespace qvl::desktop {

DataPaths derive_paths(const std::string& data_dir, const std::string& node_program) {
  DataPaths p;
  p.data_dir = data_dir;
  p.node_dir = data_dir + "/node";
  p.network_profile = data_dir + "/network/network.json";
  p.genesis_file = data_dir + "/network/genesis.json";
  p.settings_file = data_dir + "/settings.json";
  p.node_log = data_dir + "/logs/node.log";
  p.node_program = node_program;
  return p;
}

// Filled by position and all strings, so a swapped pair would still compile; keep the order of
// SupervisorPaths.
SupervisorPaths supervisor_paths(const DataPaths& paths) {
  return {paths.data_dir, paths.node_dir, paths.node_log, paths.node_program, paths.settings_file};
}

Result<std::string> choose_data_dir(const Platform& p) {
  if (auto dir = p.env("QUORVELER_DATA_DIR")) return *dir;
  return app_data_folder(p);
}

std::string choose_node_program(const Platform& p) {
  if (auto bin = p.env("QUORVELER_NODE_BIN")) return *bin;
  if (auto exe = p.executable_path()) {
    const std::filesystem::path folder = std::filesystem::path(*exe).parent_path();
    if (!folder.empty()) return (folder / "quorveler-node").string();
  }
  return "quorveler-node";
}

Result<files::UniqueFd> take_instance_lock(const std::string& data_dir) {
  const std::string path = data_dir + "/instance.lock";
  // O_CLOEXEC keeps the descriptor out of programs the app executes. A flock belongs to the open
  // file, so an inherited copy would hold the lock after the app had ended.
  files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) return files::os_failure(errno);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Only a lock that another process holds means another app; any other
    // refusal (a file system without locks, no memory) is the system's.
    if (errno == EWOULDBLOCK) return Error(std::string(kAlreadyRunning), ErrorCode::exists);
    return Error(files::os_error(errno), ErrorCode::io);
  }
  return fd;
}

// " 4242\n" gives 4242; "-1", "12x" and 4294967296 give none.
std::optional<uint32_t> parse_pid(std::string_view text) {
  const std::optional<uint64_t> pid = text::plus_decimal(trim(text), UINT32_MAX);
  if (!pid) return std::nullopt;
  return static_cast<uint32_t>(*pid);
}

void stop_leftover_node(const std::string& data_dir, Platform& p) {
  const std::string pid_file = data_dir + "/node.pid";
  auto text = files::read_file<std::string>(pid_file, 4096);
  if (!text.ok()) return;
  const std::optional<uint32_t> pid = parse_pid(*text);
  if (!pid) return;
  ::unlink(pid_file.c_str());
  // kill() reads 0 as "my process group" and a value past INT_MAX as a
  // negative group: neither can name a node.
  if (*pid == 0 || *pid > static_cast<uint32_t>(INT_MAX)) return;
  // The pid may since have passed to an unrelated process, so the name is checked before any
  // signal is sent.
  const std::optional<std::string> name = p.process_name(*pid);
  if (!name || name->find("quorveler-node") == std::string::npos) return;
  const auto target = static_cast<pid_t>(*pid);
  ::kill(target, SIGTERM);
  for (int i = 0; i < kLeftoverChecks; ++i) {
    // Signal 0 delivers nothing and only tests whether the process can be signalled; a failure
    // normally means it has gone.
    if (::kill(target, 0) != 0) return;
    p.clock().sleep_for(kLeftoverPoll);
  }
}

void rotate_node_log(const DataPaths& paths) {
  struct stat st {};
  if (::stat(paths.node_log.c_str(), &st) != 0) return;
  // The limit itself is still allowed: 20,971,520 bytes stay, one more byte rotates.
  if (static_cast<uint64_t>(st.st_size) <= kMaxNodeLogBytes) return;
  std::rename(paths.node_log.c_str(), (paths.node_log + ".1").c_str());
}

}  // namespace qvl::desktop
