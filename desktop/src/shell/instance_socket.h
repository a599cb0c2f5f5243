// Single-instance hand-over through a Unix socket beside the instance lock,
// one per data directory, with no session bus.
//
// The running app serves the socket (InstanceServer); a second start on the
// same data directory connects (hand_over), sends its working directory and
// arguments, waits for the answer "ok" and ends. A start that finds no
// socket, or a file that nobody answers on (an app that crashed), goes on as
// the first: it takes the instance lock and then replaces the stale file.
// Two data directories have two sockets and run side by side.
//
// On the wire: the working directory and each argument, each followed by a
// NUL byte, at most kMaxHandOverBytes, then the end of the stream; the
// server answers "ok" once it has passed the start on.
//
// A path longer than a socket address holds is reached through its folder
// (/proc/self/fd/<folder>/<name>), so a deep data directory works too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "desktop/src/shell/shell.h"
#include "util/file.h"
#include "util/result.h"

namespace qvl::shell {

inline constexpr size_t kMaxHandOverBytes = 64 * 1024;

// A start as it travels, and back; nothing when the bytes are not one.
std::string encode_hand_over(const SecondStart& start);
std::optional<SecondStart> decode_hand_over(std::string_view data);

// True when an app serving `socket` took the start. Blocks for at most
// `timeout` waiting for its answer; never creates or changes a file.
bool hand_over(const std::filesystem::path& socket, const SecondStart& start,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Serves `socket` on a thread of its own until destroyed. Each start that
// arrives whole is passed to `on_start` on that thread (the shell posts it to
// the main loop), which answers whether it took it; only then is the start
// told "ok". A connection that stays silent is dropped after a second, one
// that sends more than kMaxHandOverBytes at once.
class InstanceServer {
 public:
  using Handler = std::function<bool(SecondStart)>;

  // Precondition: this process holds the instance lock of the folder, so a
  // socket file already there is stale and is replaced.
  static Result<std::unique_ptr<InstanceServer>> start(const std::filesystem::path& socket, Handler on_start);

  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

 private:
  InstanceServer(std::filesystem::path path, files::UniqueFd listener, files::UniqueFd stop_read,
                 files::UniqueFd stop_write, dev_t dev, ino_t ino, Handler on_start);
  void serve();
  void answer(int fd);

  std::filesystem::path path_;
  files::UniqueFd listener_;
  files::UniqueFd stop_read_;
  files::UniqueFd stop_write_;
  dev_t dev_;
  ino_t ino_;
  Handler on_start_;
  std::thread thread_;
};

}  // namespace qvl::shell
