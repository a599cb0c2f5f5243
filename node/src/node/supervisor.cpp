#include "node/supervisor.h"

#include <unistd.h>

#include <spdlog/spdlog.h>

namespace qvl::node {

void exit_process(int code) {
  if (auto logger = spdlog::default_logger()) logger->flush();
  ::_exit(code);
}

LoopEnd supervise(LoopResult loop, const ExitFn& exit) {
  std::optional<std::string> halt;
  try {
    halt = loop.get();
  } catch (const std::future_error& e) {
    // The task was dropped before it ran to an end: the run time is going
    // away, which is no failure of the node.
    if (e.code() == std::future_errc::broken_promise) return LoopEnd::stopped;
    spdlog::error("consensus task panicked; exiting");
    exit(kExitPanicked);
    return LoopEnd::panicked;
  } catch (...) {
    spdlog::error("consensus task panicked; exiting");
    exit(kExitPanicked);
    return LoopEnd::panicked;
  }
  if (!halt) return LoopEnd::stopped;
  spdlog::error("HALTED: {}", *halt);
  exit(kExitHalted);
  return LoopEnd::halted;
}

}  // namespace qvl::node
