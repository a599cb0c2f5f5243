// The set-up steps that prepare and start the node, in this order (the
// window shell's set-up step runs them first, then starts the status thread
// and builds the menu and the window):
//
//   1  data directory: QUORVELER_DATA_DIR, else the app-data folder,
//      created with its parents                                   fatal
//   2  the directory restricted to its owner                      warning
//   3  the node program and the file paths
//   4  instance.lock taken without waiting                        open: fatal;
//      held by another process: exit 0 with kAlreadyRunning
//   5  settings.json read (defaults on any problem)
//   6  Core built, settings.json written back                     save ignored
//   7  the profile source: QUORVELER_PROFILE, else the resource
//      network/testnet.json                                       fatal
//   8  a node left over from an earlier run stopped               ignored
//   9  the node log rotated                                       ignored
//   10 prepare_node                                               recorded as
//      setup_error; the node is then not started
//   11 the ports and the profile published in Core, the validator key
//      decided (machine-wide lock; a refusal is recorded as lock_problem),
//      the node started
//
// Runs on the main thread before any other thread of the app exists.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "desktop/src/main/core.h"
#include "desktop/src/main/platform.h"
#include "desktop/src/main/prepare_node.h"

namespace qvl::desktop {

struct SetupFailure {
  // True: not a failure of the app but another app holding the data
  // directory; the process prints `message` and exits with status 0.
  bool exit_quietly = false;
  std::string message;
};

// Steps 1 to 11. A failure is fatal unless it says to exit quietly.
// `on_locked` runs right after step 4 has taken the instance lock (the
// window shell then takes later starts' hand-over).
Result<std::shared_ptr<Core>, SetupFailure> setup_core(
    Platform& p, const std::function<void(const DataPaths&)>& on_locked = {});

// Step 11 after a successful prepare_node.
void start_node(Core& core, PreparedNode prepared, const Platform& p);

}  // namespace qvl::desktop
