// Validator onboarding ("Earn"): the user's own node becomes a bonded
// test-network validator after one confirmation.
//
// `become_validator` asks for the confirmation in the window's two-button
// dialog and then starts one run on a thread of its own. The run checks
// that the node is set up and in sync, creates (or reuses)
// <node directory>/validator.key.json, takes the machine-wide validator
// lock, gets at least 1,000.1 coins onto the validator's address from the
// test-network faucet (directly, and when that falls short through a second
// grant to <data directory>/earn/funding.key.json), bonds 1,000 coins,
// turns validating on in node.json and settings.json and restarts the node.
// Every stage appends a sentence to Core's EarnProgress, which
// desktop_status shows; a failure ends the run with its message there.
// Nothing is rolled back: keys stay on disk, the lock stays held, coins stay
// where they went.
//
// Every chain operation is a run of the node program's own subcommands
// (keygen, address, send, bond through the supervisor's run_capture) or a
// call of the node's HTTP API (/account/, /validators, /faucet/); nothing
// here signs. An address that already holds its stake, or that /validators
// lists, is never bonded a second time: the run goes straight to turning
// validating on.
//
// Waits (node in sync 300 s, each grant 90 s, the bond 120 s, polled every
// 2 s) run on the platform's clock, so a test runs them on a stepped one.
// No lock of Core is held across a wait, a child process or a request.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/src/main/core.h"
#include "desktop/src/main/platform.h"
#include "desktop/src/shell/shell.h"
#include "json/value.h"
#include "util/result.h"

namespace qvl::desktop {

using namespace std::chrono_literals;

inline constexpr uint64_t kUnitsPerCoin = 100'000'000;
// The stake, as the node program's `bond` is given it, and in units.
inline constexpr std::string_view kBondAmount = "1000";
inline constexpr uint64_t kStakeUnits = 1000 * kUnitsPerCoin;
// The stake and 0.1 coin for fees.
inline constexpr uint64_t kBondThreshold = kStakeUnits + kUnitsPerCoin / 10;
inline constexpr uint64_t kFundingThreshold = kUnitsPerCoin;
// Left on the funding account when it sends.
inline constexpr uint64_t kFeeReserve = kUnitsPerCoin / 100;

inline constexpr Duration kSyncWait = 300s;
inline constexpr Duration kGrantWait = 90s;
inline constexpr Duration kBondWait = 120s;
inline constexpr Duration kWaitPoll = 2s;
inline constexpr std::chrono::milliseconds kPostLimit{20'000};
// The largest error body read for its message.
inline constexpr size_t kMaxErrorBody = size_t{10} << 20;

inline constexpr std::string_view kAlreadyInProgress = "already in progress";
inline constexpr std::string_view kCancelled = "cancelled";

// Whole coins, a point and exactly eight digits: 100,000,000,000 units read
// "1000.00000000", 99,000,000 read "0.99000000".
std::string format_coins(uint64_t units);

// At most 16 characters stay whole; a longer text becomes its first 10, "…"
// and its last 6.
std::string short_address(std::string_view address);

// One POST with an empty body within 20 seconds; a success answer read as
// JSON. Fails with the client's text, request_error_text for an error
// status, or the JSON reader's text.
Result<json::Value> post_json(const std::string& url);

// The test-network faucet's API base: the profile's `faucet_api`, else the
// app's own node (which answers only if it holds a faucet key).
std::string faucet_base(const Core& core);

// Asks the faucet base for coins for `address` on a thread of its own and
// answers `reply` there: the faucet's JSON answer ({"tx_hash": ...}), or the
// failure text of post_json. `address` is the caller's checked address text.
void ask_faucet_async(const Core& core, const std::string& address, shell::BridgeReply reply);

// <data directory>/earn/funding.key.json.
std::string funding_key_path(const DataPaths& paths);
// <node directory>/validator.key.json.
std::string validator_key_path(const DataPaths& paths);

// The window's two-button dialog, shown on the main thread; the caller (a
// thread other than the main one) waits for the answer. The shell's ask().
using shell::DialogAnswer;
using shell::DialogSpec;
using AskDialog = std::function<Result<DialogAnswer>(DialogSpec)>;

// The confirmation dialog: "Become a validator" and "Cancel".
DialogSpec become_validator_dialog();
// Accepted: the button labelled exactly "Become a validator", or a plain OK
// or Yes. Cancel, closing the dialog, a failed dialog: not accepted.
bool confirm_become_validator(const AskDialog& ask);

// The onboarding run on the calling thread; its outcome is in `core`'s
// EarnProgress (running true during, false after; done or error).
void run_earn(Core& core, const Platform& platform);

// The page commands' side of onboarding: at most one run at a time, each on
// a thread of its own that keeps `core` alive. The Platform (its clock and
// environment) and the Onboarding itself must outlive the threads, or the
// process end first (the app keeps one for its whole life).
class Onboarding {
 public:
  Onboarding(std::shared_ptr<Core> core, const Platform& platform, AskDialog ask);
  // The app's exit does not wait for a run: the threads are let go and end
  // with the process. Tests call join() first.
  ~Onboarding();
  Onboarding(const Onboarding&) = delete;
  Onboarding& operator=(const Onboarding&) = delete;

  // `become_validator` on the calling thread, which must not be the main
  // one (it waits for the dialog): "already in progress" when a run is under
  // way (before and after the dialog), "cancelled" when the user did not
  // accept; otherwise the run is started and this succeeds at once.
  Status become_validator();
  // The same on a short thread of its own; `done` gets the outcome there
  // (the page's answer: null, or the failure text). Returns at once, so the
  // main thread can show the dialog while the command waits. (`done` must
  // be copyable: a move-only reply goes in a shared_ptr.)
  void become_validator_async(std::function<void(Status)> done);

  // Waits for every thread started so far (the runs included).
  void join();
  // The threads not joined yet: those still working, and any that ended
  // since the last start (each start joins the ended ones).
  size_t threads_held();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  void start_thread(std::function<void()> work);

  const std::shared_ptr<Core> core_;
  const Platform& platform_;
  const AskDialog ask_;
  std::mutex threads_mu_;
  std::vector<Worker> threads_;
};

}  // namespace qvl::desktop
