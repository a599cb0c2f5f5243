// The supervisor: the one watcher of the consensus loop's task, and the only
// way the node ends its process.
//
// The loop ends in one of three ways. Its event queue closed (the node was
// stopped): the supervisor ends and the process goes on. A halt reason: the
// node must not go on from a state it cannot trust, so the supervisor logs
// "HALTED: {reason}" at ERROR and exits with kExitHalted. An abnormal end
// (an exception out of the loop: an internal fault of this program): it logs
// "consensus task panicked; exiting" at ERROR and exits with kExitPanicked.
//
// The exit goes through an injectable function so tests can watch it; the
// real one (exit_process) flushes the log and calls _exit, so that no static
// destructor races a thread that is still running.
#pragma once

#include <functional>
#include <future>
#include <optional>
#include <string>

namespace qvl::node {

// Exit codes of the `run` command set by the node.
inline constexpr int kExitHalted = 3;
inline constexpr int kExitPanicked = 101;

enum class LoopEnd { stopped, halted, panicked };

using ExitFn = std::function<void(int code)>;

// Flushes the default logger and ends the process at once with `code`.
[[noreturn]] void exit_process(int code);

// What the consensus loop's task gives: a halt reason, or none when it ended
// because its event queue closed; an exception for an abnormal end.
using LoopResult = std::future<std::optional<std::string>>;

// Waits for the loop to end, logs and calls `exit` as above; returns how it
// ended (when `exit` returns, as a test's does).
LoopEnd supervise(LoopResult loop, const ExitFn& exit);

}  // namespace qvl::node
