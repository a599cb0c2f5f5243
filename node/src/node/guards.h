// Guards on what the node starts from and follows: the comparison of a
// ledger state with the genesis file, the environment switch that turns
// the long-range protection off, and the wall clock.
//
// check_state_matches_genesis is pure. allow_stale_env reads the process
// environment and is called once, by start-up. now_ms reads the system
// clock. The stale-head rule itself is Node::stale_head_blocked (node.h),
// which reads its clocks through the node's Env.
#pragma once

#include <cstdint>
#include <string_view>

#include "genesis/genesis.h"
#include "node/node.h"
#include "state/state.h"
#include "util/result.h"

namespace qvl::node {

inline constexpr std::string_view kAllowStaleVar = "QUORVELER_ALLOW_STALE_SYNC";
inline constexpr std::string_view kAllowStaleWarning =
    "QUORVELER_ALLOW_STALE_SYNC=1: long-range attack protection is OFF (devnets only)";
// The stale-head refusal is logged at most once per this many milliseconds.
inline constexpr uint64_t kStaleWarnEveryMs = 60'000;

// Success when `state` belongs to the chain `genesis` starts; else the first
// mismatch, checked in this order: "state is for a different chain" (chain
// id), "state is for another genesis" (genesis hash), "state genesis time
// does not match the genesis file", "state chain parameters do not match
// the genesis file" (the parameters compared as JSON values). The failure
// carries only its text; callers add their context.
Status check_state_matches_genesis(const State& state, const Genesis& genesis);

// True only when QUORVELER_ALLOW_STALE_SYNC is exactly "1"; it then logs
// kAllowStaleWarning at WARN into `log`. Unset, empty or any other value
// (" 1", "01", "true") gives false and logs nothing.
bool allow_stale_env(const LogSink& log);

// The system wall clock in milliseconds since the Unix epoch, rounded
// down. A clock set before the epoch is an internal fault: the node's
// timestamps and every comparison with them would be meaningless.
uint64_t now_ms();

}  // namespace qvl::node
