// The app's data directory and what the set-up step does in it before the
// node's folder is prepared: naming the directory and the node program,
// the per-directory instance lock, a node left over from an earlier run and
// the rotation of the node log.
//
//   settings.json         Settings (settings.h)
//   instance.lock         empty; its lock says one app uses this directory
//   node.pid              decimal pid of the last node child
//   network/network.json  the installed network profile
//   network/genesis.json  the profile's genesis, written at every start
//   node/                 the node's folder (node.json, keys, data)
//   node-<hash prefix>/   a node folder retired after a change of network
//   logs/node.log(.1)     the node's output and its previous generation
//
// Everything here runs once, on the main thread, before any other thread
// of the app exists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/main/platform.h"
#include "desktop/src/node/supervisor.h"
#include "util/file.h"
#include "util/result.h"

namespace qvl::desktop {

struct DataPaths {
  std::string data_dir;
  std::string node_dir;         // <data>/node
  std::string network_profile;  // <data>/network/network.json
  std::string genesis_file;     // <data>/network/genesis.json
  std::string settings_file;    // <data>/settings.json
  std::string node_log;         // <data>/logs/node.log
  std::string node_program;     // quorveler-node
  bool operator==(const DataPaths&) const = default;
};

DataPaths derive_paths(const std::string& data_dir, const std::string& node_program);
SupervisorPaths supervisor_paths(const DataPaths& paths);

// QUORVELER_DATA_DIR, unchanged, else the per-user app-data folder.
Result<std::string> choose_data_dir(const Platform& p);

// QUORVELER_NODE_BIN, else quorveler-node beside the app's executable, else
// the bare name (found on the program search path when run).
std::string choose_node_program(const Platform& p);

inline constexpr std::string_view kAlreadyRunning = "Quorveler Desktop is already running with this data directory";

// Opens <data>/instance.lock (created 0666 before the umask, never
// truncated) and takes its exclusive lock without waiting. The open file
// holds the lock for as long as it stays open. A lock held by another
// process fails with code `exists` and kAlreadyRunning; any other failure,
// of the open or of the lock, with the operating system's text.
Result<files::UniqueFd> take_instance_lock(const std::string& data_dir);

// The pid in node.pid: white space around it allowed, an optional '+', then
// decimal digits only, at most 4,294,967,295.
std::optional<uint32_t> parse_pid(std::string_view text);

inline constexpr int kLeftoverChecks = 100;
inline constexpr std::chrono::milliseconds kLeftoverPoll{100};

// Stops the node that node.pid names when it is still running: node.pid is
// deleted (unless it does not hold a pid), and a process whose name
// contains "quorveler-node" gets SIGTERM and up to 100 checks 100 ms apart
// (about 10 s) to end; no stronger signal is sent. Failures are ignored.
void stop_leftover_node(const std::string& data_dir, Platform& p);

inline constexpr uint64_t kMaxNodeLogBytes = 20 * 1024 * 1024;

// Renames logs/node.log to logs/node.log.1 (replacing it) when it is larger
// than 20 MiB. Failures are ignored.
void rotate_node_log(const DataPaths& paths);

}  // namespace qvl::desktop
